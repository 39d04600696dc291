/*
 * Drives messages between agents through a real Service over a team directory in a temporary
 * folder, with scripted panes standing in for the seats and a clock that moves only when a test
 * moves it. A test sends with send(), which goes through MessageAgent, and then reports finished
 * turns with Settled(), as a seat would. Results are read from three places: the returned receipt
 * or error, the deliveries the panes recorded, and the exchange ledger in the store. Limits depend
 * on the clock, so the order of tick() and send() calls is part of each case.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/path.h"
#include "team/seat.h"
#include "testing/team_panes.h"
#include "testing/temp_home.h"

namespace tw::team {
namespace {

using teamroster::Exchange;
using teamroster::Roster;

// Members are initialised in the order they are declared, and service_ is built from options(),
// which reads tmp_ and panes_. Those two, and the clock and counter its callbacks reach through
// this, must therefore stay above service_.
class MessagesTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  std::shared_ptr<testing::ScriptedPanes> panes_ = std::make_shared<testing::ScriptedPanes>();
  Time clock_ = *Time::ParseRFC3339("2026-05-04T10:00:00Z");
  int changes_ = 0;
  std::shared_ptr<Service> service_ = std::make_shared<Service>(options());
  std::string ann_, bob_, cid_, dan_, group_;

  // Runs once while the fixture is still being constructed, and again in the end-to-end test to
  // open a second service over the same directory. Both services then share the clock and the
  // change counter, because the callbacks capture this.
  ServiceOptions options() {
    ServiceOptions o;
    o.store = teamroster::Store{tmp_.Join("team")};
    o.panes = panes_;
    o.now = [this] { return clock_; };
    o.on_change = [this] { ++changes_; };
    return o;
  }
  // Writes the roster straight to the store, not through the service, in a single update. Ann is
  // the main agent, and Dan is left out of the group so that tests have someone who is not a
  // member.
  void SetUp() override {
    auto r = teamroster::Update(Background(), service_->store(), [&](Roster& r) {
      // Returns the id by value, so the tests address agents by the ids the roster gave them and
      // use names only where name lookup is being tested.
      auto add = [&](std::string name, bool main) {
        teamroster::Agent a;
        a.name = std::move(name);
        a.main = main;
        a.createdBy = "user";
        return r.AddAgent(a).id;
      };
      ann_ = add("Ann", true);
      bob_ = add("Bob", false);
      cid_ = add("Cid", false);
      dan_ = add("Dan", false);
      teamroster::Group g;
      g.name = "Build";
      g.members = {ann_, bob_, cid_};
      g.mode = "everyone";
      g.createdBy = "user";
      group_ = r.AddGroup(g).id;
      return Error();
    });
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }

  void tick(int seconds) { clock_ = clock_.Add(std::chrono::seconds(seconds)); }
  // The serving list names the exchanges the caller's turn is working on; a message sent with it
  // becomes their child. An empty turn means the send is not tied to a turn.
  Caller as(const std::string& agent, std::string turn = "", std::vector<std::string> serving = {}) {
    Caller c;
    c.Agent = agent;
    c.Turn = std::move(turn);
    c.Serving = std::move(serving);
    return c;
  }
  Result<MessageReceipt> send(const Caller& c, const std::string& to, std::string text = "Please look at this",
                              std::string request_id = "") {
    MessageRequest req;
    req.To = to;
    req.Message = std::move(text);
    req.RequestID = std::move(request_id);
    return service_->MessageAgent(Background(), c, req);
  }
  // Reads the ledger again on every call, so the result shows the state at that moment. An unknown
  // id records a failure and yields an empty Exchange, so the test goes on and later checks on it
  // may fail as well.
  Exchange exchange(const std::string& id) {
    auto book = teamroster::Exchanges(service_->store());
    for (const auto& e : *book) {
      if (e.ID == id) return e;
    }
    ADD_FAILURE() << "no exchange " << id;
    return {};
  }
  // An exchange written straight into the ledger.
  std::string open(const std::string& from, const std::string& to, const std::string& parent = "",
                   std::string_view state = "delivered") {
    Exchange e;
    e.From = from;
    e.To = to;
    e.ReplyTo = "me";
    e.Parent = parent;
    // Bypasses MessageAgent and with it the rate, chain and upstream checks, so a test can set up
    // a history that sending would refuse.
    auto o = teamroster::OpenExchange(Background(), service_->store(), "work", e);
    EXPECT_TRUE(o.ok()) << o.error().Message();
    if (state != "queued") {
      EXPECT_TRUE(teamroster::SetExchangeState(Background(), service_->store(), o->exchange.ID, state).ok());
    }
    return o->exchange.ID;
  }
  // With no group this names the agent's private seat; with one, the same agent's separate seat in
  // that group.
  SeatRef seat(const std::string& agent, const std::string& group = "") { return SeatRef{agent, group}; }
};

TEST_F(MessagesTest, LengthAndEmptiness) {
  std::string longest;
  for (size_t i = 0; i < kMaxMessageChars; ++i) longest += "\xc3\xa9";  // 8000 code points, 16000 bytes
  // The limit counts code points, not bytes: 16000 bytes pass here because they are 8000
  // characters, and a single extra letter below tips it over.
  EXPECT_TRUE(send(as(ann_), bob_, longest).ok());
  auto too_long = send(as(ann_), bob_, longest + "e");
  EXPECT_TRUE(Is(too_long.error(), kErrMessageTooLong));
  EXPECT_EQ(too_long.error().Message(), "message is too long");
  // An invalid byte counts as one code point.
  EXPECT_TRUE(Is(send(as(ann_), bob_, std::string(kMaxMessageChars, '\xff') + "x").error(), kErrMessageTooLong));
  // Text made only of white space counts as empty.
  auto empty = send(as(ann_), bob_, " \n");
  EXPECT_TRUE(Is(empty.error(), kErrMessageEmpty));
  EXPECT_EQ(empty.error().Message(), "message is empty");
  EXPECT_TRUE(Is(send(as(ann_), ann_).error(), kErrSelfMessage));
  // The same error covers an unknown receiver here and an unknown sender on the next line.
  EXPECT_TRUE(Is(send(as(ann_), "Eve").error(), teamroster::kErrNoSuchAgent));
  EXPECT_TRUE(Is(send(as("a-00000000000000ff"), bob_).error(), teamroster::kErrNoSuchAgent));
}

TEST_F(MessagesTest, RateAndTurnLimits) {
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(send(as(ann_), bob_).ok()) << i;
    // Puts the first send at second 0 and the other eleven at second 5, so that they leave the
    // 60-second window at different times.
    if (i == 0) tick(5);
  }
  // The thirteenth send inside the window: twelve are already counted.
  auto fast = send(as(ann_), bob_);
  EXPECT_TRUE(Is(fast.error(), kErrSendingTooFast));
  EXPECT_EQ(fast.error().Message(), "this agent is sending messages too fast");
  tick(55);  // the first send is 60 seconds old now
  // Only the first send has left the window, which frees one place, and this send takes it. The
  // window then holds eleven sends from second 5 plus this one, so the next is refused.
  EXPECT_TRUE(send(as(ann_), bob_).ok());
  EXPECT_TRUE(Is(send(as(ann_), bob_).error(), kErrSendingTooFast));  // the second is only 55 s old

  for (int i = 0; i < 8; ++i) {
    // Ten seconds between sends keeps Cid far below twelve a minute. The refusal after eight sends
    // must then come from the limit per turn, although the error is the same.
    tick(10);
    ASSERT_TRUE(send(as(cid_, "turn-1"), dan_).ok()) << i;
  }
  tick(10);
  EXPECT_TRUE(Is(send(as(cid_, "turn-1"), dan_).error(), kErrSendingTooFast));
  // A send without a turn is not held to the turn's limit, and a new turn starts its own count.
  EXPECT_TRUE(send(as(cid_, ""), dan_).ok());
  EXPECT_TRUE(send(as(cid_, "turn-2"), dan_).ok());
}

TEST_F(MessagesTest, UnansweredLimit) {
  std::vector<std::string> sent;
  for (int i = 0; i < 16; ++i) {
    // At six seconds apart no more than ten sends fall within 60 seconds, so the rate limit stays
    // out of the way and the sixteen unanswered exchanges are what blocks the next one.
    tick(6);
    auto r = send(as(ann_), bob_);
    ASSERT_TRUE(r.ok()) << i << r.error().Message();
    sent.push_back(r->Exchange);
  }
  tick(6);
  auto more = send(as(ann_), bob_);
  EXPECT_TRUE(Is(more.error(), kErrTooManyUnanswered));
  EXPECT_EQ(more.error().Message(), "too many messages from this agent are still unanswered");
  // Settled is not enough: the answer must have reached the sender.
  ASSERT_TRUE(teamroster::SetExchangeState(Background(), service_->store(), sent[0], "replied").ok());
  EXPECT_TRUE(Is(send(as(ann_), bob_).error(), kErrTooManyUnanswered));
  // Marking the answer as returned frees one of the sixteen places. The check just before shows
  // that the state "replied" alone does not.
  ASSERT_FALSE(teamroster::MarkReturned(Background(), service_->store(), sent[0]));
  EXPECT_TRUE(send(as(ann_), bob_).ok());
}

TEST_F(MessagesTest, ChainsOfHandedOnWork) {
  // Five exchanges from the user, each opened while serving the one before.
  std::vector<std::string> chain;
  // chain[0] has no parent, and each later entry names the one before it, so chain[4] has been
  // handed on four times and chain[5] five times.
  for (int i = 0; i < 6; ++i) chain.push_back(open("user", ann_, chain.empty() ? "" : chain.back()));
  // Serving chain[4] makes this the fifth handing-on, the last one allowed. Serving chain[5] below
  // would make a sixth, which is refused.
  auto fifth = send(as(ann_, "t", {chain[4]}), bob_);
  ASSERT_TRUE(fifth.ok()) << fifth.error().Message();
  EXPECT_EQ(exchange(fifth->Exchange).Parent, chain[4]);
  auto sixth = send(as(ann_, "t", {chain[5]}), bob_);
  EXPECT_TRUE(Is(sixth.error(), kErrHandedOnTooOften));
  EXPECT_EQ(sixth.error().Message(), "this work has been handed on as many times as allowed");

  // Cid asked Ann, who asked Bob for part of it; Bob serves Ann's message.
  const std::string from_cid = open(cid_, ann_);
  const std::string from_ann = open(ann_, bob_, from_cid);
  // Both are upstream of Bob: Ann sent the exchange he serves, and Cid is found one step further
  // along its Parent. A message to either would ask someone who is already waiting for Bob's
  // answer.
  for (const std::string& upstream : {ann_, cid_}) {
    auto r = send(as(bob_, "t2", {from_ann}), upstream);
    EXPECT_TRUE(Is(r.error(), kErrUpstream)) << upstream;
    EXPECT_EQ(r.error().Message(), "that agent is waiting on this work; answer it instead of messaging it");
  }
  // Dan is waiting on nothing in this chain, so Bob may still hand work to him.
  EXPECT_TRUE(send(as(bob_, "t2", {from_ann}), dan_).ok());
}

TEST_F(MessagesTest, DeliveryToThePrivateSeatAndDuplicates) {
  // The caller sits in the group with a ceiling of its own, to show which of these reach the
  // delivery and which stay in the ledger.
  Caller c = as(ann_, "t1");
  c.Group = group_;
  c.Ceiling = "read-only";
  // The receiver is found by name whatever the case and surrounding spaces; the receipt carries
  // the resolved id and the stored spelling.
  auto r = send(c, " BOB ", "Review the patch", "req-1");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->State, "delivered");
  EXPECT_EQ(r->To, bob_);
  EXPECT_EQ(r->ToName, "Bob");
  auto got = panes_->Deliveries(seat(bob_));
  ASSERT_EQ(got.size(), 1u);
  const Delivery& d = got[0];
  EXPECT_EQ(d.Key, "team-" + r->Exchange);
  EXPECT_EQ(d.Kind, "message");
  EXPECT_EQ(d.From, ann_);
  EXPECT_EQ(d.Exchange, r->Exchange);
  EXPECT_EQ(d.Serving, (std::vector<std::string>{r->Exchange}));
  EXPECT_EQ(d.Ceiling, "read-only");
  EXPECT_EQ(d.Display, "message from Ann");
  // The group is where the sender spoke, not where the message goes. Bob gets it in his private
  // seat, while the ledger entry keeps the group.
  EXPECT_TRUE(d.Group.empty());
  EXPECT_NE(d.Text.find("Review the patch"), std::string::npos);
  EXPECT_TRUE(panes_->Deliveries(seat(bob_, group_)).empty());
  Exchange x = exchange(r->Exchange);
  EXPECT_EQ(x.State, "delivered");
  EXPECT_EQ(x.Group, group_);
  EXPECT_EQ(x.Ceiling, "read-only");
  EXPECT_EQ(x.OpenedAt.value, clock_);

  // The first send named " BOB " and this one gives his id, yet it counts as the same request, so
  // the comparison does not depend on how the receiver was written. The receipt points to the
  // first exchange and nothing is delivered again.
  auto again = send(c, bob_, "Review the patch", "req-1");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->State, "duplicate");
  EXPECT_EQ(again->Exchange, r->Exchange);
  EXPECT_EQ(panes_->Deliveries(seat(bob_)).size(), 1u);
  // The same request id with other text is an error, not a duplicate; otherwise the sender would
  // believe the new text had been sent.
  auto reused = send(c, bob_, "Review the other patch", "req-1");
  EXPECT_TRUE(Is(reused.error(), teamroster::kErrRequestReused));
  EXPECT_TRUE(Is(send(c, bob_, "x", "bad id!").error(), teamroster::kErrInvalid));

  // From the group seat only members can be reached; the private seat may.
  EXPECT_TRUE(Is(send(c, dan_).error(), teamroster::kErrNotMember));
  EXPECT_TRUE(send(as(ann_), dan_).ok());
  // Six sends were made through the service by here, counting three refusals and one duplicate.
  // The bound is a minimum, so extra notifications do not fail the test.
  EXPECT_GE(changes_, 6);
}

TEST_F(MessagesTest, AnUnreachableSeatFailsTheExchange) {
  panes_->Unreachable(seat(bob_), Error::New("seat is closed"));
  auto r = send(as(ann_), bob_);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), kErrUnavailable));
  EXPECT_EQ(r.error().Message(), "that agent's session could not be reached: seat is closed");
  // The exchange is kept in the ledger as failed, not removed, so the attempt can still be seen.
  auto book = *teamroster::Exchanges(service_->store());
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book[0].State, "failed");
  EXPECT_TRUE(book[0].Returned);  // the sender was told by its own call

  // This seat can be reached but turns the delivery down. The sender gets the same wording, with
  // the pane's own reason at the end.
  panes_->Pane(seat(cid_))->Refuse(Error::New("inbox full"));
  auto refused = send(as(ann_), cid_);
  EXPECT_EQ(refused.error().Message(), "that agent's session could not be reached: inbox full");
}

TEST_F(MessagesTest, PendingChecksAndStop) {
  auto r = send(as(ann_), bob_);
  ASSERT_TRUE(r.ok());
  // Pending holds for the seat that received the message and only until the exchange settles.
  // Another agent's seat, an unknown id and a stopped exchange all give false.
  EXPECT_TRUE(*service_->MessagePending(seat(bob_), r->Exchange));
  EXPECT_FALSE(*service_->MessagePending(seat(cid_), r->Exchange));
  EXPECT_FALSE(*service_->MessagePending(seat(bob_), "x-00000000000000ff"));
  ASSERT_TRUE(teamroster::SetExchangeState(Background(), service_->store(), r->Exchange, "stopped").ok());
  EXPECT_FALSE(*service_->MessagePending(seat(bob_), r->Exchange));

  teamroster::RoundState round;
  // Puts Bob in the speaking slot by hand. The turn is identified by its whole key, so an older
  // number or another member's seat does not match.
  round.Speaking = teamroster::SpeakingSlot{bob_, "mention", "user", "", "turn-" + group_ + "-3", {}, {}};
  ASSERT_FALSE(teamroster::SaveRound(Background(), service_->store(), group_, round));
  EXPECT_TRUE(*service_->GroupTurnPending(seat(bob_, group_), "turn-" + group_ + "-3"));
  EXPECT_FALSE(*service_->GroupTurnPending(seat(bob_, group_), "turn-" + group_ + "-2"));
  EXPECT_FALSE(*service_->GroupTurnPending(seat(cid_, group_), "turn-" + group_ + "-3"));

  // Bob's private seat has taken a message and receives one cancel. Dan's was never sent anything,
  // so Stop has nothing to report.
  EXPECT_TRUE(service_->Stop(bob_));
  EXPECT_EQ(panes_->Pane(seat(bob_))->Cancels(), 1);
  EXPECT_FALSE(service_->Stop(dan_));
}

// A user's configuration change waits for a message being delivered.
TEST_F(MessagesTest, ConfigureWaitsForADelivery) {
  std::promise<void> in_delivery, release;
  std::shared_future<void> released = release.get_future().share();
  bool configured_during_delivery = false;
  // Written by the user thread while the test thread reads it, hence atomic. The plain flag above
  // is touched by the test thread alone.
  std::atomic<bool> configured{false};
  // Holds the sender inside the delivery until release is set. The hook can run only once, as
  // setting a promise a second time throws.
  panes_->Pane(seat(bob_))->OnDeliver([&] {
    in_delivery.set_value();
    released.wait();
  });
  std::thread sender([&] { EXPECT_TRUE(send(as(ann_), bob_).ok()); });
  // Configure must not start before the sender is inside the delivery, or it could finish first
  // without having had anything to wait for.
  in_delivery.get_future().wait();
  std::promise<void> configuring;
  std::thread user([&] {
    configuring.set_value();
    EXPECT_FALSE(service_->Configure(Background(), [&] {
      configured = true;
      return Error();
    }));
  });
  configuring.get_future().wait();
  // Sampled while the delivery is still held, so true here would mean Configure had run its
  // callback in the middle of it.
  configured_during_delivery = configured;
  release.set_value();
  // Both threads use locals of this test by reference, so they are joined before the final checks
  // and before those locals go away.
  sender.join();
  user.join();
  EXPECT_FALSE(configured_during_delivery);
  EXPECT_TRUE(configured);
}

TEST_F(MessagesTest, AnswersFlowBackDownTheChain) {
  // Ann asks Bob; Bob hands two parts on to Cid and Dan.
  auto to_bob = send(as(ann_, "ta"), bob_, "Build it");
  ASSERT_TRUE(to_bob.ok());
  const std::string x1 = to_bob->Exchange;
  // Serving x1 makes both parts children of Ann's exchange, which is why it cannot settle until
  // both are accounted for.
  auto to_cid = send(as(bob_, "tb", {x1}), cid_, "Part one");
  auto to_dan = send(as(bob_, "tb", {x1}), dan_, "Part two");
  ASSERT_TRUE(to_cid.ok() && to_dan.ok());
  // Bob's turn completes while both still owe their answers.
  ASSERT_FALSE(service_->Settled(Background(), seat(bob_), {{x1}, {}, {}, "completed", "", "Waiting."}));
  EXPECT_EQ(exchange(x1).State, "waiting_children");
  EXPECT_TRUE(panes_->Deliveries(seat(ann_)).empty());

  // Cid answers: the reply reaches Bob's seat, serving Ann's exchange.
  ASSERT_FALSE(service_->Settled(Background(), seat(cid_), {{to_cid->Exchange}, {}, {}, "completed", "", "One."}));
  auto bob_got = panes_->Deliveries(seat(bob_));
  // The first delivery is Ann's message and the second is Cid's reply.
  ASSERT_EQ(bob_got.size(), 2u);
  EXPECT_EQ(bob_got[1].Kind, "reply");
  EXPECT_EQ(bob_got[1].Key, "team-reply-" + to_cid->Exchange);
  // The reply serves Ann's exchange, not Cid's, so the turn Bob spends on it counts as work on
  // what Ann asked.
  EXPECT_EQ(bob_got[1].Serving, (std::vector<std::string>{x1}));
  EXPECT_EQ(bob_got[1].Display, "reply from Cid");
  // Bob's turn on Cid's reply still owes Dan's answer.
  ASSERT_FALSE(service_->Settled(Background(), seat(bob_), {{x1}, {to_cid->Exchange}, {}, "completed", "", "Half."}));
  EXPECT_EQ(exchange(x1).State, "waiting_children");
  EXPECT_TRUE(exchange(to_cid->Exchange).Returned);

  // Dan's turn is cancelled: Bob hears "stopped"; Bob's next turn settles Ann's.
  ASSERT_FALSE(
      service_->Settled(Background(), seat(dan_), {{to_dan->Exchange}, {}, {}, "cancelled", "turn.cancelled", "x"}));
  EXPECT_EQ(exchange(to_dan->Exchange).State, "stopped");
  auto stopped = panes_->Deliveries(seat(bob_)).back();
  EXPECT_NE(stopped.Text.find("status=\"stopped\" code=\"turn.cancelled\""), std::string::npos) << stopped.Text;
  // Nothing is owed any more, so this turn's text becomes the answer. The earlier texts "Waiting."
  // and "Half." were never sent to Ann: she has a single delivery.
  ASSERT_FALSE(service_->Settled(Background(), seat(bob_),
                                 {{x1}, {to_dan->Exchange}, {}, "completed", "", "Done: one and two."}));
  EXPECT_EQ(exchange(x1).State, "replied");
  auto ann_got = panes_->Deliveries(seat(ann_));
  ASSERT_EQ(ann_got.size(), 1u);
  EXPECT_NE(ann_got[0].Text.find("Done: one and two."), std::string::npos);
  // Ann was serving nothing when she asked, so the answer puts no exchange on her next turn.
  EXPECT_TRUE(ann_got[0].Serving.empty());
  // A repeated report changes nothing for a settled exchange.
  ASSERT_FALSE(service_->Settled(Background(), seat(bob_), {{x1}, {}, {}, "failed", "turn.failed", ""}));
  EXPECT_EQ(exchange(x1).State, "replied");
  EXPECT_EQ(panes_->Deliveries(seat(ann_)).size(), 1u);
  // Ann's turn takes the answer in; an unknown consumed id is ignored.
  ASSERT_FALSE(service_->Settled(Background(), seat(ann_), {{}, {x1, "x-00000000000000ff"}, {}, "completed", "", ""}));
  EXPECT_TRUE(exchange(x1).Returned);
}

// A delivery that failed leaves no answer owed: the sender's own exchange
// still settles and its requester gets the answer.
TEST_F(MessagesTest, AFailedChildDoesNotHoldItsParent) {
  auto to_bob = send(as(ann_, "ta"), bob_, "Build it");
  ASSERT_TRUE(to_bob.ok());
  panes_->Unreachable(seat(cid_), Error::New("gone"));
  // The failed send still leaves a child of Ann's exchange in the ledger, and counting that child
  // as owed would keep the exchange waiting for good.
  auto to_cid = send(as(bob_, "tb", {to_bob->Exchange}), cid_, "Part one");
  EXPECT_TRUE(Is(to_cid.error(), kErrUnavailable));
  ASSERT_FALSE(
      service_->Settled(Background(), seat(bob_), {{to_bob->Exchange}, {}, {}, "completed", "", "Built it myself."}));
  // One report is enough: the state goes directly to replied, not to waiting_children.
  EXPECT_EQ(exchange(to_bob->Exchange).State, "replied");
  auto ann_got = panes_->Deliveries(seat(ann_));
  ASSERT_EQ(ann_got.size(), 1u);
  EXPECT_NE(ann_got[0].Text.find("Built it myself."), std::string::npos);
}

TEST_F(MessagesTest, RepliesToTheUserAndUnreachableSenders) {
  MessageRequest req;
  req.To = bob_;
  req.Message = "Tell the user";
  // Sends the answer to the user instead of the sender, so Ann's seat hears nothing and the
  // exchange counts as returned without a turn of hers.
  req.ReplyTo = "user";
  auto r = service_->MessageAgent(Background(), as(ann_), req);
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(service_->Settled(Background(), seat(bob_), {{r->Exchange}, {}, {}, "completed", "", "Hi user"}));
  EXPECT_TRUE(exchange(r->Exchange).Returned);
  EXPECT_TRUE(panes_->Deliveries(seat(ann_)).empty());

  // Dan asked Cid (from the group-less seat), Cid asked Bob; Cid's seat is
  // gone when Bob answers: Cid's exchange is interrupted and Dan is told.
  auto to_cid = send(as(dan_, "td"), cid_, "Find out");
  auto to_bob = send(as(cid_, "tc", {to_cid->Exchange}), bob_, "Do you know?");
  ASSERT_TRUE(to_cid.ok() && to_bob.ok());
  // Cid's seat is lost only after it passed the question on, so both exchanges are already
  // delivered and the break happens on the way back.
  panes_->Unreachable(seat(cid_), Error::New("closed"));
  // The error tells the caller that the reply could not be handed over. Cid's own exchange is
  // settled all the same, so that Dan is not left waiting.
  Error err = service_->Settled(Background(), seat(bob_), {{to_bob->Exchange}, {}, {}, "completed", "", "Yes"});
  EXPECT_TRUE(Is(err, kErrUnavailable));
  EXPECT_EQ(exchange(to_cid->Exchange).State, "interrupted");
  auto dan_got = panes_->Deliveries(seat(dan_));
  ASSERT_EQ(dan_got.size(), 1u);
  EXPECT_NE(dan_got[0].Text.find("status=\"interrupted\" code=\"team.reply_unavailable\""), std::string::npos)
      << dan_got[0].Text;
  // Bob's answer never reached Cid, so it must not be counted as returned.
  EXPECT_FALSE(exchange(to_bob->Exchange).Returned);
}

// Ann messages Bob, Bob hands part of it to Cid: the ledger holds each
// exchange's states in order, each seat got one delivery, and a second
// service over the directory sees the same book.
TEST_F(MessagesTest, EndToEndOverTheTeamDirectory) {
  auto to_bob = send(as(ann_, "ta"), "Bob", "Build the release");
  ASSERT_TRUE(to_bob.ok());
  tick(1);
  auto to_cid = send(as(bob_, "tb", {to_bob->Exchange}), "cid", "Write the notes");
  ASSERT_TRUE(to_cid.ok());
  std::vector<std::pair<std::string, std::string>> states;
  // Reads the raw file because Exchanges() would show one entry per exchange with its latest
  // state, while each change of state has its own line here.
  Error err = teamroster::internal::readJSONL(JoinPath(service_->store().Dir, "exchanges.jsonl"),
                                              [&](std::string_view line) -> Error {
                                                Exchange e;
                                                TW_TRY(json::UnmarshalInto(line, e));
                                                states.emplace_back(e.ID, e.State);
                                                return Error();
                                              });
  ASSERT_FALSE(err);
  const std::string x1 = to_bob->Exchange, x2 = to_cid->Exchange;
  // The queued line comes before the delivered one for each exchange, so the ledger knows of a
  // message before its seat does.
  EXPECT_EQ(states, (std::vector<std::pair<std::string, std::string>>{
                        {x1, "queued"}, {x1, "delivered"}, {x2, "queued"}, {x2, "delivered"}}));
  EXPECT_EQ(panes_->Deliveries(seat(bob_)).size(), 1u);
  EXPECT_EQ(panes_->Deliveries(seat(cid_)).size(), 1u);
  EXPECT_TRUE(panes_->Deliveries(seat(ann_)).empty());
  EXPECT_EQ(exchange(x2).Parent, x1);

  auto other_panes = std::make_shared<testing::ScriptedPanes>();
  ServiceOptions o = options();
  o.panes = other_panes;
  Service second(o);
  // The second service has fresh panes that never took a delivery, so it can know about x2 only
  // from the shared directory.
  EXPECT_TRUE(*second.MessagePending(seat(cid_), x2));
  auto mine = *teamroster::Exchanges(service_->store());
  auto theirs = *teamroster::Exchanges(second.store());
  ASSERT_EQ(mine.size(), theirs.size());
  for (size_t i = 0; i < mine.size(); ++i) EXPECT_EQ(*json::Marshal(mine[i]), *json::Marshal(theirs[i]));
}

}  // namespace
}  // namespace tw::team
