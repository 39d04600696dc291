// Termination plans against the real session store: a cancelled turn's
// plan is parked and committed in the turn's own terminal batch, a plan
// without an open turn is a repair batch of its own, and a turn whose cancel
// grace expired is cut back to what the log holds.

#include <regex>

#include "control/compose.h"
#include "control/termination.h"
#include "control/termination_test_fixture.h"
#include "provider/message.h"

namespace tw::control {
namespace {

std::vector<std::string> IDs(const json::Value& list) {
  std::vector<std::string> out;
  for (const json::Value& v : list.Elements()) out.emplace_back(v.AsString());
  return out;
}

TEST(TerminationPlanTest, EventsAreTheDiffOfTheStoredForms) {
  const provider::Message u = Msg("user", "u1", "hi");
  const provider::Message a = Msg("assistant", "a1", "hello");
  const provider::Message b = Msg("assistant", "b1", "more");
  {
    // Only dropped messages: one retract (ids sorted), one replacement.
    Result<TerminationPlan> p = buildTerminationPlan({u, b, a}, {u});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    ASSERT_EQ(p->Events.size(), 2u);
    EXPECT_EQ(p->Events[0].kind, "message/retract");
    EXPECT_TRUE(p->Events[0].required);
    EXPECT_EQ(p->Events[0].payload.str(), R"({"messageIds":["a1","b1"],"reason":"interrupted-turn-cleanup"})");
    EXPECT_EQ(p->Events[1].kind, "model/context-replace");
    json::Value replace = json::Value::Parse(p->Events[1].payload.str()).value();
    EXPECT_EQ(replace.Find("reason")->AsString(), "interrupted-turn-cleanup");
    EXPECT_EQ(replace.Find("messages")->Elements().size(), 1u);
  }
  {
    // An empty new list retracts everything and replaces with [].
    Result<TerminationPlan> p = buildTerminationPlan({u, a}, {});
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(p->Events.size(), 2u);
    EXPECT_EQ(IDs(*json::Value::Parse(p->Events[0].payload.str())->Find("messageIds")),
              (std::vector<std::string>{"a1", "u1"}));
    EXPECT_EQ(p->Events[1].payload.str(), R"({"messages":[],"reason":"interrupted-turn-cleanup"})");
  }
  {
    // A field the stored form leaves out makes the message an upsert, and
    // the plan's copy no longer carries it; local-only records stay out of
    // the model's context.
    provider::Message with_images = u;
    with_images.images = {"data:image/png;base64,AAAA"};
    provider::Message record = Msg("tool", "r1", "partial");
    record.local_only = true;
    Result<TerminationPlan> p = buildTerminationPlan({with_images, a}, {with_images, a, record});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    ASSERT_EQ(p->Events.size(), 3u);
    EXPECT_EQ(p->Events[0].kind, "message/upsert");
    EXPECT_EQ(p->Events[1].kind, "message/upsert");
    EXPECT_EQ(json::Value::Parse(p->Events[1].payload.str())->Find("message")->Find("id")->AsString(), "r1");
    EXPECT_TRUE(p->Messages[0].images.empty());
    EXPECT_EQ(json::Value::Parse(p->Events[2].payload.str())->Find("messages")->Elements().size(), 2u);
  }
  {
    Result<TerminationPlan> p = buildTerminationPlan({u}, {Msg("user", "", "x")});
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message(), "termination message has no stable identity");
  }
  // The same events give the same digest (the repair batch's id).
  Result<TerminationPlan> p1 = buildTerminationPlan({u, a}, {u});
  Result<TerminationPlan> p2 = buildTerminationPlan({u, a}, {u});
  ASSERT_TRUE(p1.ok() && p2.ok());
  EXPECT_EQ(terminationEventsDigest(p1->Events), terminationEventsDigest(p2->Events));
  EXPECT_TRUE(std::regex_match(terminationEventsDigest(p1->Events), std::regex("[0-9a-f]{64}")));
}

TEST_F(TerminationSessionTest, ACancelMidStreamCommitsThePlanWithTheTurnsEnd) {
  Start();
  const std::string composed = withPlanModeNotice("go");
  std::vector<provider::Message> before_end;
  runner_->script = [&](const Context& ctx) -> Error {
    provider::Message u = Msg("user", "u1", composed);
    u.created_at = NowMillis();
    Add(u, true);
    event::Event delta;
    delta.kind = event::Kind::kText;
    delta.message_id = "a1";
    delta.text = "partial answer";
    c_->Sink()->Emit(delta);
    Add(Msg("assistant", "a1", "partial answer"), false);
    c_->Cancel();
    return ctx.Err();
  };
  Error err = c_->Run(Background(), composed);
  ASSERT_TRUE(err);

  std::optional<session::Commit> fin = Batch("turn-finalize:");
  ASSERT_TRUE(fin);
  // The turn's optional provider diagnostic, the plan's events, then the
  // turn's own closing events.
  ASSERT_EQ(Kinds(*fin), (std::vector<std::string>{"diagnostic/provider", "message/upsert", "message/upsert",
                                                   "model/context-replace", "turn/end"}));
  fin->events.erase(fin->events.begin());
  json::Value user = Payload(fin->events[0]).Find("message").value();
  EXPECT_EQ(user.Find("id")->AsString(), "u1");
  EXPECT_EQ(user.Find("content")->AsString(), "go");
  json::Value record = Payload(fin->events[1]).Find("message").value();
  EXPECT_EQ(record.Find("id")->AsString(), "a1");
  EXPECT_EQ(record.Find("role")->AsString(), "tool");
  EXPECT_TRUE(record.Find("local_only")->AsBool());
  json::Value turn = record.Find("interrupted_turn").value();
  EXPECT_TRUE(turn.Find("pending")->AsBool());
  EXPECT_TRUE(turn.Find("dropped_partial_text")->AsBool());
  EXPECT_EQ(Payload(fin->events[2]).Find("reason")->AsString(), "interrupted-turn-cleanup");
  // The model's context holds the user's own words and no display record.
  EXPECT_EQ(Payload(fin->events[2]).Find("messages")->Elements().size(), 1u);
  EXPECT_EQ(fin->events[3].payload.str(), R"({"status":"interrupted"})");

  // The conversation is the plan's.
  const std::vector<provider::Message> now = Messages();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].content, "go");
  EXPECT_TRUE(now[1].local_only);
  ASSERT_TRUE(now[1].interrupted_turn);
  EXPECT_EQ(now[1].interrupted_turn->cause, "runtime_restart");
  // Nothing else was committed for the cancel.
  EXPECT_EQ(CountBatches("turn-repair:"), 0u);
}

TEST_F(TerminationSessionTest, AParkedPlanChangesTheConversationOnlyWithTheTerminalBatch) {
  Start();
  size_t parked_size = 0;
  std::vector<provider::Message> parked_view;
  runner_->script = [&](const Context&) -> Error {
    provider::Message u = Msg("user", "u1", "go");
    u.created_at = NowMillis();
    Add(u, false);
    Add(Msg("assistant", "a1", "done"), true);
    c_->stripTurnMessagesAfter(1);
    parked_size = Messages().size();
    parked_view = c_->terminationMessages();
    return Error();
  };
  ASSERT_FALSE(c_->Run(Background(), "go"));
  EXPECT_EQ(parked_size, 2u) << "the conversation changed before the terminal batch";
  ASSERT_EQ(parked_view.size(), 1u);
  EXPECT_EQ(parked_view[0].id, "u1");
  std::optional<session::Commit> fin = Batch("turn-finalize:");
  ASSERT_TRUE(fin);
  // The kept user message was never durable: its upsert comes first; the
  // message the turn committed is retracted as the turn's own.
  const std::vector<std::string> kinds = Kinds(*fin);
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds[0], "message/upsert");
  EXPECT_EQ(fin->events[1].kind, "message/retract");
  EXPECT_EQ(fin->events[1].payload.str(), R"({"messageIds":["a1"],"reason":"synthetic-turn-interrupted"})");
  EXPECT_EQ(kinds.back(), "turn/end");
  EXPECT_EQ(fin->events.back().payload.str(), R"({"status":"completed"})");
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Messages()[0].id, "u1");
  EXPECT_EQ(CountBatches("turn-repair:"), 0u);
}

TEST_F(TerminationSessionTest, WithoutAnOpenTurnThePlanIsARepair) {
  Start();
  runner_->script = [&](const Context&) -> Error {
    provider::Message u = Msg("user", "u1", "go");
    u.created_at = NowMillis();
    Add(u, true);
    Add(Msg("assistant", "a1", "done"), true);
    return Error();
  };
  ASSERT_FALSE(c_->Run(Background(), "go"));
  const std::vector<provider::Message> before = Messages();
  ASSERT_EQ(before.size(), 2u);
  c_->replaceSessionAfterCancelFromScoped(before, {before[0]}, true);
  std::optional<session::Commit> repair = Batch("turn-repair:");
  ASSERT_TRUE(repair);
  EXPECT_TRUE(std::regex_match(repair->operation_id, std::regex("turn-repair:[0-9a-f]{64}"))) << repair->operation_id;
  EXPECT_TRUE(repair->turn_id.empty());
  EXPECT_EQ(Kinds(*repair), (std::vector<std::string>{"message/retract", "model/context-replace"}));
  ASSERT_EQ(Messages().size(), 1u);
  // The same plan again is the same batch: a replay, no second repair.
  c_->replaceSessionAfterCancelFromScoped(before, {before[0]}, true);
  EXPECT_EQ(CountBatches("turn-repair:"), 1u);
  EXPECT_EQ(Batch("turn-repair:")->operation_id, repair->operation_id);
  EXPECT_FALSE(c_->turnEventLedgerError());
  // The session log agrees once reopened.
  ASSERT_EQ(Session()->ExecutionSnapshot().projection.model_messages.size(), 1u);
}

TEST_F(TerminationSessionTest, AnExpiredCancelGraceCutsTheTurnBackToTheLog) {
  Start();
  c_->SetCancelGraceForTest(std::chrono::milliseconds(50));
  runner_->script = [&](const Context&) -> Error {
    provider::Message u = Msg("user", "u1", "go");
    u.created_at = NowMillis();
    Add(u, true);
    Add(Msg("assistant", "a1", "half"), true);
    c_->Cancel();
    // This runner ignores the cancel until the watchdog ended the turn.
    EXPECT_TRUE(EventuallyTrue([&] { return front_->Count(event::Kind::kTurnDone) > 0; }));
    return Error();
  };
  (void)c_->Run(Background(), "go");

  std::vector<event::Event> seen = front_->Seen();
  const event::Event* done = nullptr;
  for (const event::Event& e : seen) {
    if (e.kind == event::Kind::kTurnDone && !done) done = &e;
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "recovery_required");
  ASSERT_TRUE(done->recovery);
  EXPECT_EQ(done->recovery->phase, "cancellation_grace_expired");
  EXPECT_TRUE(done->recovery->requires_user_decision);

  std::optional<session::Commit> fin = Batch("turn-finalize:");
  ASSERT_TRUE(fin);
  const std::vector<std::string> kinds = Kinds(*fin);
  ASSERT_EQ(kinds, (std::vector<std::string>{"message/upsert", "message/retract", "model/context-replace",
                                             "runtime/recovery", "turn/end"}));
  // The composed user message of the turn stands in for the turn; what the
  // turn committed is retracted.
  EXPECT_EQ(Payload(fin->events[0]).Find("message")->Find("content")->AsString(), "go");
  EXPECT_EQ(IDs(*Payload(fin->events[1]).Find("messageIds")), (std::vector<std::string>{"a1", "u1"}));
  json::Value recovery = Payload(fin->events[3]);
  EXPECT_EQ(recovery.Find("phase")->AsString(), "cancellation_grace_expired");
  EXPECT_EQ(fin->events[4].payload.str(), R"({"status":"recovery_required"})");
  EXPECT_EQ(c_->Phase(), "recovery_required");

  // The turn is finalized and the log needs recovery: a later plan writes
  // nothing and leaves the conversation alone.
  const size_t commits = Commits().size();
  const std::vector<provider::Message> kept = Messages();
  c_->stripTurnMessagesAfter(0);
  EXPECT_EQ(Commits().size(), commits);
  EXPECT_EQ(Messages().size(), kept.size());
}

TEST_F(TerminationSessionTest, AnExpiredGraceOfASyntheticTurnKeepsNoUserMessage) {
  Start();
  c_->SetCancelGraceForTest(std::chrono::milliseconds(50));
  runner_->script = [&](const Context&) -> Error {
    // The turn pipeline records a synthetic turn's boundary.
    c_->noteTerminationBoundary(false, Msg("user", "fallback", "synthetic prompt"));
    provider::Message u = Msg("user", "u1", "synthetic prompt");
    u.created_at = NowMillis();
    Add(u, true);
    Add(Msg("assistant", "a1", "half"), true);
    c_->Cancel();
    EXPECT_TRUE(EventuallyTrue([&] { return front_->Count(event::Kind::kTurnDone) > 0; }));
    return Error();
  };
  (void)c_->Run(Background(), "synthetic prompt");
  std::optional<session::Commit> fin = Batch("turn-finalize:");
  ASSERT_TRUE(fin);
  ASSERT_EQ(Kinds(*fin), (std::vector<std::string>{"message/retract", "message/retract", "model/context-replace",
                                                   "runtime/recovery", "turn/end"}));
  EXPECT_EQ(fin->events[0].payload.str(), R"({"messageIds":["a1","u1"],"reason":"synthetic-turn-interrupted"})");
  EXPECT_EQ(Payload(fin->events[2]).Find("messages")->Elements().size(), 0u);
  EXPECT_EQ(Messages().size(), 0u);
}

TEST(TerminationWithoutSession, ACancelReplacesTheConversationInMemory) {
  tw::testing::TempHome home;
  tw::testing::ScriptedServer server;
  auto p = tw::testing::ScriptedChatProvider(server.url());
  ASSERT_TRUE(p.ok());
  agent::AgentOptions ao;
  ao.system_prompt = "S";
  auto a = agent::Agent::New(*p, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
  a->Session()->Add(Msg("user", "u1", "go"));
  a->Session()->Add(Msg("assistant", "a1", "half"));
  Options o;
  o.sink = std::make_shared<terminationFrontSink>();
  o.executor = a;
  auto c = Controller::New(o);
  c->stripTurnMessagesAfter(1);
  ASSERT_EQ(a->Session()->Len(), 1u);
  EXPECT_EQ(a->Session()->Snapshot()[0].id, "u1");
  c->Close();
  server.Stop();
}

}  // namespace
}  // namespace tw::control
