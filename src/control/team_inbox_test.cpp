// Team deliveries against the real team service over a temporary team
// directory: what a team inbox item runs as, refused when its work has
// settled, under the delivery's ceiling, settled once with the answer.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "control/controller.h"
#include "control/team_inbox.h"
#include "event/recorder_for_test.h"
#include "gtest/gtest.h"
#include "provider/message.h"
#include "sandbox/confinement.h"
#include "sessioninbox/records.h"
#include "team/seat.h"
#include "teamroster/exchanges.h"
#include "teamroster/roster.h"
#include "testing/team_fakes.h"
#include "testing/team_panes.h"
#include "testing/temp_home.h"
#include "tool/bindings.h"
#include "tool/errors.h"
#include "tool/team.h"

namespace tw::control {
namespace {

// Runs team inbox items through a real controller and team service, with scripted panes catching
// what the service delivers. Setup registers Ann and Bob and seats one controller as Bob; Ann has
// none, so her side is played by direct service calls. The fixture tests turn a delivery into an
// envelope and hand it to runTeamInbox with a lambda in place of the model's turn, which lets them
// look at the turn's state while it runs and again once it has ended. The last two tests call the
// plain helper functions without the fixture.
class TeamInboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    team::ServiceOptions so;
    so.store = teamroster::Store{tmp_.Join("team")};
    so.panes = panes_;
    service_ = std::make_shared<team::Service>(std::move(so));
    // The roster has to be written first: it fills ann_ and bob_, and the seat below is made from
    // bob_.
    auto r = teamroster::Update(Background(), service_->store(), [&](teamroster::Roster& r) {
      testing::AddAnnAndBob(r, ann_, bob_);
      return Error();
    });
    ASSERT_TRUE(r.ok()) << r.error().Message();
    Options o;
    o.sink = rec_;
    o.team_seat = std::make_shared<team::Seat>(team::Seat::Of(service_, {bob_, ""}));
    // The link is shared with the controller so that a test can reach the directory Bob's team
    // tools use.
    o.team_link = link_;
    bob_c_ = Controller::New(o);
  }
  void TearDown() override { bob_c_->Close(); }

  // Ann's message to Bob: the exchange.
  std::string AnnAsks(std::string text = "review this") {
    // The caller is made by hand, in place of the one a directory would build from a running turn.
    team::Caller ann;
    ann.Agent = ann_;
    ann.Turn = "t1";
    team::MessageRequest req;
    req.To = bob_;
    req.Message = std::move(text);
    auto r = service_->MessageAgent(Background(), ann, req);
    // EXPECT, not ASSERT, because a gtest ASSERT returns void and cannot stand in a function with
    // a result; a failure yields an empty id.
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? r->Exchange : "";
  }
  teamroster::Exchange ExchangeOf(const std::string& id) {
    auto book = teamroster::Exchanges(service_->store());
    EXPECT_TRUE(book.ok());
    for (const auto& x : *book) {
      if (x.ID == id) return x;
    }
    ADD_FAILURE() << "no exchange " << id;
    return {};
  }
  // Only the extra keys are filled, through the same function DeliverTeam uses, so the encoding
  // under test is the real one.
  static sessioninbox::PromptEnvelope Envelope(const team::Delivery& d) {
    sessioninbox::PromptEnvelope e;
    e.extra = teamDeliveryExtra(d);
    return e;
  }

  tw::testing::TempDir tmp_;
  std::shared_ptr<tw::testing::ScriptedPanes> panes_ = std::make_shared<tw::testing::ScriptedPanes>();
  std::shared_ptr<team::Service> service_;
  std::string ann_, bob_;
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
  std::shared_ptr<tool::TeamLink> link_ = std::make_shared<tool::TeamLink>();
  std::shared_ptr<Controller> bob_c_;
};

// An error that is no refusal keeps its message in the text, so a failed comparison shows what
// came instead.
std::string RefusalText(const Error& err) {
  const tool::Refusal* r = As<tool::Refusal>(err);
  return r ? r->code + " | " + r->message : "<no refusal: " + err.Message() + ">";
}

TEST_F(TeamInboxTest, AnItemWithoutTeamKeysRunsAsItCame) {
  int runs = 0;
  Error err = bob_c_->runTeamInbox(
      Background(),
      [&](const Context& ctx) {
        ++runs;
        EXPECT_FALSE(teamInput(ctx));
        EXPECT_EQ(tool::ExecutionCeiling(ctx), "");
        return Error::New("body result");
      },
      sessioninbox::PromptEnvelope{});
  // The body's own error must come back unchanged, not recoded as a team refusal.
  EXPECT_EQ(err.Message(), "body result");
  EXPECT_EQ(runs, 1);
}

TEST_F(TeamInboxTest, SettledOrUnknownWorkNeverRuns) {
  const std::string x = AnnAsks();
  team::Settlement done;
  done.Serving = {x};
  done.Outcome = "completed";
  done.FinalText = "Looks fine.";
  // Settling before the item runs is what makes it stale. An Error is true when it holds a
  // failure, hence ASSERT_FALSE.
  ASSERT_FALSE(service_->Settled(Background(), {bob_, ""}, done));
  team::Delivery d;
  d.Kind = "message";
  d.From = ann_;
  d.Exchange = x;
  int runs = 0;
  auto body = [&](const Context&) {
    ++runs;
    return Error();
  };
  Error err = bob_c_->runTeamInbox(Background(), body, Envelope(d));
  EXPECT_EQ(RefusalText(err), "team.interrupted | This queued team work has already settled.");
  // The exchange is still the settled one, yet the refusal changes to team.invalid: an unknown
  // kind is refused as such, whatever the state of its work.
  d.Kind = "gossip";
  err = bob_c_->runTeamInbox(Background(), body, Envelope(d));
  EXPECT_EQ(RefusalText(err), "team.invalid | Unknown team delivery kind.");
  EXPECT_EQ(runs, 0);

  // A controller without a seat refuses team items and deliveries.
  Options o;
  std::shared_ptr<Controller> plain = Controller::New(o);
  // A known kind, so that the refusal can only come from the absent seat.
  d.Kind = "schedule";
  err = plain->runTeamInbox(Background(), body, Envelope(d));
  EXPECT_EQ(RefusalText(err), "team.disabled | this session is not an agent on the user's team");
  // DeliverTeam checks the seat before it enqueues, so nothing is left in the inbox.
  EXPECT_EQ(RefusalText(plain->DeliverTeam(d)), "team.disabled | this session is not an agent on the user's team");
  EXPECT_EQ(runs, 0);
  plain->Close();
}

TEST_F(TeamInboxTest, AReplyContinuesTheWorkItServedAndTakesInTheAnswer) {
  team::Delivery d;
  d.Kind = "reply";
  d.From = ann_;
  d.Exchange = "e3";
  d.Serving = {"e1", "e2"};
  // Copied inside the body, since the controller's team turn is emptied when the run ends.
  teamTurn during;
  (void)bob_c_->runTeamInbox(
      Background(),
      [&](const Context& ctx) {
        EXPECT_TRUE(teamInput(ctx));
        during = bob_c_->currentTeamTurn();
        return Error();
      },
      Envelope(d));
  // Serving travels as the text "e1,e2" and must come back as two ids, while the reply's own
  // exchange, e3, counts as consumed and not as served.
  EXPECT_EQ(during.serving, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(during.consumed, (std::vector<std::string>{"e3"}));
  EXPECT_TRUE(during.steps.empty());
  const teamTurn after = bob_c_->currentTeamTurn();
  EXPECT_TRUE(after.serving.empty());
  EXPECT_TRUE(after.consumed.empty());
}

TEST_F(TeamInboxTest, TheDeliveryCeilingBoundsTheTurnAndIsLiftedAfter) {
  // A wide session mode, so that a read-only result can only stem from the delivery.
  bob_c_->ApplyToolApprovalMode("danger-full-access");
  tool::TeamDirectory& dir = *link_->Directory();
  team::Delivery d;
  d.Kind = "schedule";
  d.From = "user";
  d.Ceiling = "read-only";
  std::string ceiling, preset;
  Error err = bob_c_->runTeamInbox(
      Background(),
      [&](const Context& ctx) {
        ceiling = tool::ExecutionCeiling(ctx);
        preset = sandbox::PermissionPresetFrom(ctx);
        // Bob's own calls carry the bounded mode on.
        Result<tool::TeamReceipt> r = dir.MessageAgent(ctx, {"Ann", "during"});
        // A refused message becomes the body's error and so fails the check after the run.
        return r.ok() ? Error() : r.error();
      },
      Envelope(d));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ceiling, "read-only");
  EXPECT_EQ(preset, "read-only");
  // Outside the run the team turn has no ceiling left, so the caller gets the session's own mode.
  ASSERT_TRUE(dir.MessageAgent(Background(), {"Ann", "after"}).ok());
  const std::vector<team::Delivery> got = panes_->Deliveries({ann_, ""});
  // ASSERT guards the indexing below when fewer deliveries arrived.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Ceiling, "read-only");
  EXPECT_EQ(got[1].Ceiling, "danger-full-access");
}

TEST_F(TeamInboxTest, AThrowingBodyIsSettledAsFailedAndRethrown) {
  // A real exchange is needed here, because its stored state is read back after the throw.
  const std::string x = AnnAsks();
  team::Delivery d;
  d.Kind = "message";
  d.From = ann_;
  d.Exchange = x;
  // The lambda names its return type because a body that only throws would deduce void.
  EXPECT_THROW((void)bob_c_->runTeamInbox(
                   Background(), [](const Context&) -> Error { throw std::runtime_error("boom"); }, Envelope(d)),
               std::runtime_error);
  const teamroster::Exchange settled = ExchangeOf(x);
  EXPECT_EQ(settled.State, "failed");
  EXPECT_TRUE(bob_c_->currentTeamTurn().serving.empty());
}

// Step, group and ceiling are left unset; comparing whole maps makes a dropped empty key fail as
// much as a wrong value.
TEST(TeamDeliveryExtra, AllSevenKeysEmptyValuesIncluded) {
  team::Delivery d;
  d.Kind = "reply";
  d.From = "agent-a";
  d.Exchange = "x3";
  d.Serving = {"x1", "x2"};
  const std::map<std::string, std::string> want = {
      {"team.kind", "reply"}, {"team.from", "agent-a"}, {"team.exchange", "x3"}, {"team.serving", "x1,x2"},
      {"team.step", ""},      {"team.group", ""},       {"team.ceiling", ""},
  };
  EXPECT_EQ(teamDeliveryExtra(d), want);
}

TEST(TeamFinalAnswer, TheLastAnswerAfterTheLastUserMessage) {
  auto msg = [](std::string role, std::string id, std::string content) {
    provider::Message m;
    m.role = std::move(role);
    m.id = std::move(id);
    m.content = SharedText(content);
    return m;
  };
  using pair = std::pair<std::string, std::string>;
  EXPECT_EQ(teamFinalAnswer({}), pair());
  // Walking back from the end, a2 is blank and t1 is no assistant message, so a1 answers, with its
  // surrounding spaces kept.
  EXPECT_EQ(teamFinalAnswer({msg("user", "u1", "hi"), msg("assistant", "a1", " Done. "), msg("tool", "t1", "x"),
                             msg("assistant", "a2", "  \n")}),
            pair("a1", " Done. "));
  // The walk meets u1 first and stops, so a1, the answer to an earlier input, is not taken for
  // this turn's.
  EXPECT_EQ(teamFinalAnswer({msg("assistant", "a1", "old"), msg("user", "u1", "again")}), pair());
}

}  // namespace
}  // namespace tw::control
