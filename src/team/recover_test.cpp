/*
 * Runs restart recovery over exchanges and rounds that were written by hand or by real service
 * calls, then checks the ledger, the log and what each seat was sent. A restart is played by
 * building a second Service from the fixture's options, so it works on the same stored state while
 * the first one stays alive. One test needs no restart and settles a cancelled turn directly. The
 * scripted panes keep their deliveries, so a reply counts as returned only once a test settles the
 * turn that received it.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include "team/group_fixture_test.h"

namespace tw::team {
namespace {

using teamroster::Exchange;

// The helpers go to the ledger through the store, so a test can set up an exchange in a given
// state without running the turns that would lead there.
class RecoverTest : public GroupTest {
 protected:
  // An exchange written straight into the ledger.
  std::string open(const std::string& from, const std::string& to, std::string_view state, bool returned = false,
                   const std::string& group = "") {
    Exchange e;
    e.From = from;
    e.To = to;
    e.ReplyTo = "me";
    e.Group = group;
    auto o = teamroster::OpenExchange(Background(), service_->store(), "work", e);
    EXPECT_TRUE(o.ok()) << o.error().Message();
    // An exchange is already queued when it is opened, so only another state needs a second write.
    if (state != "queued") {
      EXPECT_TRUE(teamroster::SetExchangeState(Background(), service_->store(), o->exchange.ID, state).ok());
    }
    if (returned) {
      EXPECT_FALSE(teamroster::MarkReturned(Background(), service_->store(), o->exchange.ID));
    }
    return o->exchange.ID;
  }
  Exchange exchange(const std::string& id) {
    auto book = teamroster::Exchanges(service_->store());
    for (const auto& e : *book) {
      if (e.ID == id) return e;
    }
    // This records a failure without stopping the test; the empty exchange returned below then
    // fails the caller's own checks too.
    ADD_FAILURE() << "no exchange " << id;
    return {};
  }
  // Gives one line per exchange in ledger order, with agent ids replaced by names in angle
  // brackets, so that the expected text does not depend on generated ids.
  std::string states() {
    std::string out;
    auto book = teamroster::Exchanges(service_->store());
    for (const auto& e : *book) {
      out += named(e.From) + ">" + named(e.To) + " " + e.State + (e.Returned ? " returned" : "") + "\n";
    }
    return out;
  }
  // Linux lists each thread of the process as an entry in this directory; names starting with a
  // dot are the directory's own entries and are left out.
  static int threads() {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
  }
};

TEST_F(RecoverTest, OpenExchangesAreInterruptedAndSendersTold) {
  const std::string delivered = open(ann_, bob_, "delivered");
  const std::string unreturned = open(cid_, bob_, "replied");
  open(ann_, cid_, "replied", true);
  open("user", bob_, "queued");
  // Dan writes from his seat in the group, not from his own one, so the notice has to find its way
  // back to the group seat.
  open(dan_, ann_, "waiting_children", false, group_);
  Service restarted(options());
  // An Error is true when it is set, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(restarted.Recover(Background()));
  // Settled exchanges keep their state. The user's is marked returned by recovery itself, while
  // those of Ann, Cid and Dan stay unreturned, because their notices are delivered but no turn has
  // settled them yet.
  EXPECT_EQ(states(), R"(<Ann>><Bob> interrupted
<Cid>><Bob> replied
<Ann>><Cid> replied returned
user><Bob> interrupted returned
<Dan>><Ann> interrupted
)");
  auto ann_got = panes_->Deliveries(seat(ann_));
  ASSERT_EQ(ann_got.size(), 1u);
  EXPECT_EQ(ann_got[0].Key, "team-reply-" + delivered);
  EXPECT_EQ(ann_got[0].Kind, "reply");
  EXPECT_EQ(ann_got[0].From, bob_);
  EXPECT_NE(ann_got[0].Text.find("status=\"interrupted\" code=\"team.interrupted\""), std::string::npos);
  // Cid's exchange was replied but not returned. The ledger still says replied, yet the notice
  // carries the interrupted status, with a code that tells this case from a turn that was cut.
  auto cid_got = panes_->Deliveries(seat(cid_));
  ASSERT_EQ(cid_got.size(), 1u);
  EXPECT_EQ(cid_got[0].Key, "team-reply-" + unreturned);
  EXPECT_NE(cid_got[0].Text.find("status=\"interrupted\" code=\"team.reply_unavailable\""), std::string::npos)
      << cid_got[0].Text;
  // The reply goes to the very seat the message came from.
  EXPECT_EQ(panes_->Deliveries(seat(dan_, group_)).size(), 1u);
  EXPECT_TRUE(panes_->Deliveries(seat(dan_)).empty());
  EXPECT_FALSE(*restarted.MessagePending(seat(bob_), delivered));
}

// A turn that is cancelled settles its exchange at once, answers of its
// children outstanding or not.
TEST_F(RecoverTest, ACancelledTurnDoesNotWaitForChildren) {
  Caller ann;
  ann.Agent = ann_;
  MessageRequest req;
  req.To = bob_;
  req.Message = "Build it";
  auto to_bob = service_->MessageAgent(Background(), ann, req);
  ASSERT_TRUE(to_bob.ok());
  Caller bob;
  bob.Agent = bob_;
  // Serving ties the message to Cid to Ann's exchange, so Bob has a child outstanding when his
  // turn is cancelled.
  bob.Serving = {to_bob->Exchange};
  req.To = cid_;
  req.Message = "Part one";
  ASSERT_TRUE(service_->MessageAgent(Background(), bob, req).ok());
  const Delivery to_bob_delivery = panes_->Deliveries(seat(bob_)).back();
  ASSERT_FALSE(service_->Settled(Background(), seat(bob_),
                                 testing::SettlementOf(to_bob_delivery, "cancelled", "", "turn.cancelled")));
  // The outcome "cancelled" is kept in the ledger as the state "stopped", and the reply to Ann
  // uses the same word.
  EXPECT_EQ(exchange(to_bob->Exchange).State, "stopped");
  auto ann_got = panes_->Deliveries(seat(ann_));
  ASSERT_EQ(ann_got.size(), 1u);
  EXPECT_NE(ann_got[0].Text.find("status=\"stopped\" code=\"turn.cancelled\""), std::string::npos);
}

// A round that cannot be read and a sender that cannot be reached are
// reported together; everything else is still recovered.
TEST_F(RecoverTest, RecoveryGoesOnPastFailures) {
  const std::string to_bob = open(ann_, bob_, "delivered");
  const std::string to_ann = open(cid_, ann_, "delivered");
  tmp_.WriteFile("team/groups/" + group_ + "/round.json", "{not json", 0600);
  // Ann cannot be told about her message to Bob, but she is only the receiver of Cid's message, so
  // Cid's notice still gets through.
  panes_->Unreachable(seat(ann_), Error::New("seat is closed"));
  Service restarted(options());
  Error err = restarted.Recover(Background());
  // Recover joins its errors, so both causes can be found in the one value it returns.
  EXPECT_TRUE(Is(err, teamroster::kErrCorrupt)) << err.Message();
  EXPECT_TRUE(Is(err, kErrUnavailable)) << err.Message();
  EXPECT_NE(err.Message().find("that agent's session could not be reached: seat is closed"), std::string::npos);
  EXPECT_EQ(exchange(to_bob).State, "interrupted");
  EXPECT_FALSE(exchange(to_bob).Returned);  // the next recovery tries again
  EXPECT_EQ(exchange(to_ann).State, "interrupted");
  ASSERT_EQ(panes_->Deliveries(seat(cid_)).size(), 1u);

  // An empty Error makes the seat reachable again, and the valid round file below removes the
  // other cause, so the second recovery can succeed.
  panes_->Unreachable(seat(ann_), Error());
  tmp_.WriteFile("team/groups/" + group_ + "/round.json", "{}", 0600);
  Service again(options());
  ASSERT_FALSE(again.Recover(Background()));
  // Ann's exchange is already interrupted by now. It is picked up again as a settled one that was
  // not returned.
  EXPECT_EQ(panes_->Deliveries(seat(ann_)).size(), 1u);
  EXPECT_EQ(panes_->Deliveries(seat(cid_)).size(), 2u);  // still not returned: told again
}

// The whole way through the team directory: a user's post, a hand-on, a
// message from a group seat and its answer, then a restart.
TEST_F(RecoverTest, EndToEnd) {
  // Taken before any work, so that the comparison at the end shows whether the services left
  // threads running.
  const int threads_before = threads();
  Posted p = service_->UserPostWithID(Background(), group_, "Ship the release", false, std::nullopt, "req-0001");
  ASSERT_FALSE(p.err) << p.err.Message();
  EXPECT_EQ(p.line.Seq, 1);
  EXPECT_EQ(p.line.From, "user");
  EXPECT_EQ(round().Round, 1);
  auto ann_turn = turns(ann_);
  ASSERT_EQ(ann_turn.size(), 1u);
  EXPECT_NE(ann_turn[0].Text.find("<line seq=\"1\" from=\"user\">\nShip the release\n</line>\n"), std::string::npos);
  EXPECT_NE(ann_turn[0].Text.find("No one is waiting to speak after you."), std::string::npos);

  // The hand is only noted here. Bob is queued and started when Ann's turn is settled on the next
  // line.
  ASSERT_FALSE(service_->HandTurn({"Bob", "Cid"}, turnOf(ann_)));
  ASSERT_FALSE(endTurn(ann_, "completed", "Bob, check the build; Cid after."));
  EXPECT_EQ(speaker(), "<Bob>");
  Caller bob = turnOf(bob_);
  bob.Turn = "bob-turn-1";
  MessageRequest req;
  req.To = "Cid";
  req.Message = "Are the tests green?";
  auto sent = service_->MessageAgent(Background(), bob, req);
  ASSERT_TRUE(sent.ok()) << sent.error().Message();
  auto cid_got = panes_->Deliveries(seat(cid_));
  ASSERT_EQ(cid_got.size(), 1u);
  ASSERT_FALSE(
      service_->Settled(Background(), seat(cid_), testing::SettlementOf(cid_got[0], "completed", "All green")));
  // Bob's group seat has now had two deliveries, his group turn and Cid's answer, because he wrote
  // to Cid from inside that turn.
  auto bob_got = turns(bob_);
  ASSERT_EQ(bob_got.size(), 2u);
  EXPECT_EQ(bob_got[1].Kind, "reply");
  EXPECT_EQ(bob_got[1].From, cid_);
  EXPECT_NE(bob_got[1].Text.find("All green"), std::string::npos);
  // Delivering the answer is not enough: the exchange is returned only when the turn that took the
  // answer settles.
  EXPECT_FALSE(exchange(sent->Exchange).Returned);
  // This settles the reply alone. Bob still holds the group turn, which is what the restart finds
  // and cuts.
  ASSERT_FALSE(
      service_->Settled(Background(), inGroup(bob_), testing::SettlementOf(bob_got[1], "completed", "Noted.")));
  EXPECT_TRUE(exchange(sent->Exchange).Returned);

  // A second message stays delivered when the process goes.
  req.Message = "And the docs?";
  auto left = service_->MessageAgent(Background(), bob, req);
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(
      log(),
      R"({"seq":1,"from":"user","kind":"post","text":"Ship the release","requestId":"req-0001","requestDigest":"1744a13e619ac2b7e47860fdfcbd90766a3acd37bfdb847bc3a3596ffc532718"}
{"seq":2,"from":"<Ann>","kind":"post","text":"Bob, check the build; Cid after.","mentions":["<Bob>","<Cid>"]}
)");

  // Fresh panes hold only what the recovery sends, so the count below is not mixed with earlier
  // deliveries.
  auto other = std::make_shared<testing::ScriptedPanes>();
  ServiceOptions o = options();
  o.panes = other;
  Service restarted(o);
  ASSERT_FALSE(restarted.Recover(Background()));
  EXPECT_EQ(exchange(left->Exchange).State, "interrupted");
  auto told = other->Deliveries(inGroup(bob_));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].Key, "team-reply-" + left->Exchange);
  EXPECT_NE(told[0].Text.find("code=\"team.interrupted\""), std::string::npos);
  EXPECT_EQ(log().substr(log().rfind("{\"seq\":3")),
            R"({"seq":3,"from":"<Bob>","kind":"event","event":"cut","code":"team.interrupted"}
)");
  // Seen is keyed by agent id, so its order is the ids'.
  const std::string round_file = file("round.json");
  // Ann's turn was step 1 and Bob's step 2, the one relay so far. The cut leaves nobody speaking
  // and moves Cid's waiting slot from the queue to the parked ones. The seen map is cut off here
  // and checked below.
  EXPECT_EQ(round_file.substr(0, round_file.find("  \"seen\"")), R"({
  "round": 1,
  "step": 2,
  "queue": null,
  "working": null,
  "relays": 1,
  "parked": [
    {
      "member": "<Cid>",
      "cause": "hand",
      "by": "<Ann>"
    }
  ],
)");
  EXPECT_EQ(round().Seen, (std::map<std::string, int64_t>{{ann_, 1}, {bob_, 2}}));
  // Bob's old turn settling now writes nothing.
  ASSERT_FALSE(
      restarted.Settled(Background(), inGroup(bob_), testing::SettlementOf(bob_got[0], "completed", "Too late")));
  EXPECT_EQ(lines().size(), 3u);
  EXPECT_EQ(threads(), threads_before);
}

}  // namespace
}  // namespace tw::team
