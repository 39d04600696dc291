/*
 * Drives the goal state machine through its public calls and checks the outcome in the returned
 * view, a fresh Get or the encoded document. Calls such as Pause, Edit and Complete take a Ref,
 * which refOf builds from an earlier view. A test therefore needs a new view after a step that
 * raises the revision, and may reuse the old one after a step that does not. Refusals are told
 * apart by error code, and by message where the wording matters.
 */
#include "goal/machine.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/json.h"

namespace tw::goal {
namespace {

// A machine with a clock that moves one second per reading and counted ids.
struct Fixture {
  // The first reading is 1'700'000'000 and the next is one second later, so two time stamps are
  // equal only when they come from one reading.
  int64_t seconds = 1'700'000'000;
  int ids = 0;
  // Both functions capture `this`, so the fixture has to stay where it was built. The counters are
  // declared before the machine so that they are initialized first.
  Machine m{[this] { return WallTime(std::chrono::seconds(seconds++)); },
            [this] { return "id" + std::to_string(++ids); }};
};

std::string codeOf(const tw::Error& e) {
  return ErrorCodeOf(e);
}

Ref refOf(const View& v) {
  return Ref{v.id, v.revision};
}

// The top-level keys already stand in ascending byte order (current, extraKey, version), so the
// output of Encode can be compared with this text byte for byte.
constexpr std::string_view kActive =
    R"({"current":{"id":"g1","revision":2,"objective":"ship it","phase":"active","maxGoalRounds":5,)"
    R"("roundsStarted":1,"createdAt":"2026-01-02T03:04:05Z","updatedAt":"2026-01-02T03:04:06.5Z"},)"
    R"("extraKey":{"kept":[1,2]},"version":1})";

TEST(GoalMachineTest, RestoredGoalIsDisarmedAndDisarmKeepsItsRevision) {
  Machine m;
  EXPECT_FALSE(m.Get());
  EXPECT_FALSE(m.Disarm("cancelled"));
  Result<std::optional<View>> v = m.Restore(kActive);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  ASSERT_TRUE(*v);
  EXPECT_EQ((*v)->activation, "disarmed");
  EXPECT_EQ((*v)->stop_reason, "cold-restore");
  EXPECT_EQ((*v)->revision, 2u);
  // The reason is trimmed and replaces "cold-restore": an active goal that is already disarmed
  // still takes a new stop reason.
  std::optional<View> d = m.Disarm("  persistence-error ");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->stop_reason, "persistence-error");
  EXPECT_EQ(d->revision, 2u);
  EXPECT_EQ(m.Get(), d);
  // The stored document comes back with its unknown key, keys sorted.
  Result<std::string> doc = m.Encode();
  // The stop reason set above must not show up here, because run-time state is not stored.
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(*doc, R"({"current":{"id":"g1","revision":2,"objective":"ship it","phase":"active","maxGoalRounds":5,)"
                  R"("roundsStarted":1,"createdAt":"2026-01-02T03:04:05Z","updatedAt":"2026-01-02T03:04:06.5Z"},)"
                  R"("extraKey":{"kept":[1,2]},"version":1})");
}

TEST(GoalMachineTest, DisarmLeavesAGoalThatIsNotActiveAlone) {
  Machine m;
  ASSERT_TRUE(m.Restore(R"({"version":1,"current":{"id":"g","revision":1,"objective":"o","phase":"paused",)"
                        R"("maxGoalRounds":null,"roundsStarted":0,"createdAt":"2026-01-01T00:00:00Z",)"
                        R"("updatedAt":"2026-01-01T00:00:00Z"}})")
                  .ok());
  // The call still returns the view, but a paused goal keeps its earlier stop reason instead of
  // taking "cancelled".
  std::optional<View> d = m.Disarm("cancelled");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->stop_reason, "cold-restore");
}

TEST(GoalMachineTest, RefusedDocumentsLeaveTheMachineAsItWas) {
  struct row {
    std::string doc;
    std::string code;
    std::string message;
  };
  const std::string good_times = R"("createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z")";
  auto goal = [&](std::string members) {
    return R"({"version":1,"current":{"id":"g","revision":1,"objective":"o","roundsStarted":0,)" + members + "}}";
  };
  // A missing version counts as 0. A bad block reason or round limit reports the code of its own
  // rule, not GOAL_UNSUPPORTED_VERSION.
  const std::vector<row> rows = {
      {"not json", "GOAL_UNSUPPORTED_VERSION", "decode goal state: "},
      {R"({"schemaVersion":1,"goal":"x"})", "GOAL_UNSUPPORTED_VERSION", "unsupported goal state version 0"},
      {R"({"version":2,"current":null})", "GOAL_UNSUPPORTED_VERSION", "unsupported goal state version 2"},
      {goal(R"("phase":"active","workDurationMs":-1,)" + good_times), "GOAL_UNSUPPORTED_VERSION",
       "goal state has negative work duration"},
      {goal(R"("phase":"blocked",)" + good_times), "GOAL_INVALID_BLOCK_REASON",
       "blocked goal requires a code and message"},
      {goal(R"("phase":"active","blockedReason":{"code":"c","message":"m"},)" + good_times), "GOAL_UNSUPPORTED_VERSION",
       "non-blocked goal contains blockedReason"},
      {goal(R"("phase":"done",)" + good_times), "GOAL_UNSUPPORTED_VERSION", "unsupported goal phase \"done\""},
      {goal(R"("phase":"active","maxGoalRounds":0,)" + good_times), "GOAL_INVALID_MAX_ROUNDS",
       "max goal rounds must be positive and not below admitted rounds"},
      {goal(R"("phase":"active","createdAt":"2026-01-02T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z")"),
       "GOAL_UNSUPPORTED_VERSION", "goal state has invalid timestamps"},
  };
  for (const row& r : rows) {
    Machine m;
    // A goal with the id "g1" is in place first; the refused documents use "g", so one that was
    // installed by mistake would show in the id.
    ASSERT_TRUE(m.Restore(kActive).ok());
    Result<std::optional<View>> v = m.Restore(r.doc);
    ASSERT_FALSE(v.ok()) << r.doc;
    const Error* g = As<Error>(v.error());
    ASSERT_NE(g, nullptr) << r.doc;
    EXPECT_EQ(g->code, r.code) << r.doc;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the decode message may go on after its colon.
    EXPECT_EQ(v.error().Message().rfind(r.message, 0), 0u) << v.error().Message();
    ASSERT_TRUE(m.Get());
    EXPECT_EQ(m.Get()->id, "g1");
  }
}

TEST(GoalMachineTest, CreateRefusesAnUnfinishedGoalAndReplacesACompleteOne) {
  Fixture f;
  Result<View> g = f.m.Create({"  write notes ", 3});
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->objective, "write notes");
  EXPECT_EQ(g->revision, 1u);
  EXPECT_EQ(g->activation, "armed");
  // Equal although the clock moves with each reading, so both stamps come from a single one.
  EXPECT_EQ(g->created_at, g->updated_at);
  Result<View> p = f.m.Pause(refOf(*g));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->stop_reason, "user-paused");
  Result<View> again = f.m.Create({"other", std::nullopt});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(codeOf(again.error()), "GOAL_ALREADY_EXISTS");
  EXPECT_EQ(again.error().Message(), "an unfinished goal already exists");
  ASSERT_TRUE(f.m.Resume(refOf(*p), true).ok());
  View cur = *f.m.Get();
  ASSERT_TRUE(f.m.Complete(refOf(cur)).ok());
  Result<View> next = f.m.Create({"other", std::nullopt});
  ASSERT_TRUE(next.ok());
  // The refused Create above used up no identifier, so this is still the second one.
  EXPECT_EQ(next->id, "id2");
  Result<std::string> doc = f.m.Encode();
  ASSERT_TRUE(doc.ok());
  // Creating over a complete goal leaves no cleared reference, unlike Replace.
  EXPECT_EQ(doc->find("cleared"), std::string::npos);
  for (const CreateRequest& bad : {CreateRequest{" \t\n", std::nullopt}, CreateRequest{"x", 0}}) {
    Fixture e;
    Result<View> r = e.m.Create(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(codeOf(r.error()), bad.objective == "x" ? "GOAL_INVALID_MAX_ROUNDS" : "GOAL_INVALID_OBJECTIVE");
  }
}

TEST(GoalMachineTest, ReplaceRecordsTheOldGoalAsCleared) {
  Fixture f;
  ASSERT_TRUE(f.m.Replace({"first", std::nullopt}).ok());
  Result<View> second = f.m.Replace({"second", std::nullopt});
  ASSERT_TRUE(second.ok());
  Result<std::string> doc = f.m.Encode();
  ASSERT_TRUE(doc.ok());
  EXPECT_NE(doc->find(R"("cleared":{"id":"id1","revision":1})"), std::string::npos) << *doc;
  // Clearing and replacing without a goal keeps the last cleared reference.
  ASSERT_FALSE(f.m.Clear(refOf(*second)));
  EXPECT_FALSE(f.m.Get());
  ASSERT_TRUE(f.m.Replace({"third", std::nullopt}).ok());
  doc = f.m.Encode();
  EXPECT_NE(doc->find(R"("cleared":{"id":"id2","revision":1})"), std::string::npos) << *doc;
}

TEST(GoalMachineTest, RoundLimitReachedByAnEditStopsAdmissionButKeepsTheGoalArmed) {
  Fixture f;
  View g = *f.m.Create({"o", 5});
  // One reference serves both rounds, because admitting a round changes neither the revision nor
  // the update time.
  for (int i = 0; i < 2; ++i) {
    Result<View> a = f.m.AdmitRound(refOf(g));
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->revision, g.revision);
    EXPECT_EQ(a->updated_at, g.updated_at);
  }
  // The flag says that the limit is being edited, and the value beside it is the new limit. 2 is
  // accepted because it is not below the 2 rounds already admitted, but it leaves no further
  // round.
  Result<View> e = f.m.Edit(refOf(g), EditRequest{std::nullopt, {true, 2}});
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->revision, 2u);
  // The limit is used up as well, yet the outdated revision is what gets reported.
  Result<View> stale = f.m.AdmitRound(refOf(g));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(codeOf(stale.error()), "GOAL_STALE_REVISION");
  Result<View> a = f.m.AdmitRound(refOf(*e));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(codeOf(a.error()), "GOAL_ROUND_LIMIT");
  EXPECT_EQ(a.error().Message(), "goal exhausted its configured round limit");
  EXPECT_EQ(f.m.Get()->phase, "active");
  EXPECT_EQ(f.m.Get()->activation, "armed");
  EXPECT_EQ(f.m.Get()->rounds_started, 2u);
  // A limit below the admitted rounds, or 0 beside a good objective, changes nothing.
  Result<View> low = f.m.Edit(refOf(*e), EditRequest{"new", {true, 1}});
  ASSERT_FALSE(low.ok());
  EXPECT_EQ(codeOf(low.error()), "GOAL_INVALID_MAX_ROUNDS");
  EXPECT_EQ(f.m.Get()->objective, "o");
  Result<View> none = f.m.Edit(refOf(*e), EditRequest{});
  EXPECT_EQ(codeOf(none.error()), "GOAL_INVALID_EDIT");
  // The flag without a value removes the limit. The reference from `e` still fits, since the
  // refused calls made no new revision.
  Result<View> unlimited = f.m.Edit(refOf(*e), EditRequest{std::nullopt, {true, std::nullopt}});
  ASSERT_TRUE(unlimited.ok());
  EXPECT_FALSE(unlimited->max_goal_rounds);
  EXPECT_TRUE(f.m.AdmitRound(refOf(*unlimited)).ok());
}

TEST(GoalMachineTest, ResumeNeedsTheUserFlagFirstAndAResumablePhase) {
  Fixture f;
  View g = *f.m.Create({"o", std::nullopt});
  Result<View> armed = f.m.Resume(refOf(g), true);
  ASSERT_FALSE(armed.ok());
  EXPECT_EQ(armed.error().Message(), "goal cannot be resumed from active/armed");
  f.m.Disarm("cancelled");
  // Disarming kept revision 1, so `g` still names the goal here and in the next call.
  Result<View> no_user = f.m.Resume(refOf(g), false);
  EXPECT_EQ(codeOf(no_user.error()), "GOAL_USER_AUTHORITY_REQUIRED");
  Result<View> r = f.m.Resume(refOf(g), true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->revision, 2u);
  EXPECT_EQ(r->activation, "armed");
  View c = *f.m.Complete(refOf(*r));
  EXPECT_EQ(c.stop_reason, "complete");
  Result<View> done = f.m.Resume(refOf(c), true);
  EXPECT_EQ(done.error().Message(), "goal cannot be resumed from complete/disarmed");
  // A complete goal can be edited, but that does not reopen it: the phase stays "complete", so the
  // Pause below is refused.
  Result<View> edited = f.m.Edit(refOf(c), EditRequest{"again", {}});
  ASSERT_TRUE(edited.ok());
  EXPECT_EQ(edited->revision, c.revision + 1);
  EXPECT_EQ(codeOf(f.m.Pause(refOf(*edited)).error()), "GOAL_INVALID_TRANSITION");
  // The reference is checked before the phase, so a wrong id counts as stale even though this goal
  // could not be paused anyway.
  EXPECT_EQ(codeOf(f.m.Pause(Ref{"nope", 1}).error()), "GOAL_STALE_REVISION");
  Fixture empty;
  EXPECT_EQ(codeOf(empty.m.Pause(Ref{"nope", 1}).error()), "GOAL_NOT_FOUND");
}

TEST(GoalMachineTest, BlockChecksTheReasonBeforeTheRoundMinimum) {
  Fixture f;
  View g = *f.m.Create({"o", std::nullopt});
  ASSERT_TRUE(f.m.AdmitRound(refOf(g)).ok());
  ASSERT_TRUE(f.m.AdmitRound(refOf(g)).ok());
  // This call is wrong twice, with a blank code and 2 admitted rounds where 3 are needed; the
  // blank code is what gets reported.
  Result<View> empty = f.m.Block(refOf(g), {" ", "m"}, false, 3);
  EXPECT_EQ(codeOf(empty.error()), "GOAL_INVALID_BLOCK_REASON");
  Result<View> early = f.m.Block(refOf(g), {"c", "m"}, false, 3);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(codeOf(early.error()), "GOAL_BLOCKED_TOO_EARLY");
  EXPECT_EQ(early.error().Message(), "automatic blocking requires at least 3 admitted rounds");
  // A direct user may block below the minimum, here with 2 rounds out of 3. The trimmed code also
  // becomes the stop reason.
  Result<View> b = f.m.Block(refOf(g), {" needs-key ", " no key "}, true, 3);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->phase, "blocked");
  EXPECT_EQ(b->stop_reason, "needs-key");
  EXPECT_EQ(b->blocked_reason, (BlockReason{"needs-key", "no key"}));
  Result<View> r = f.m.Resume(refOf(*b), true);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->blocked_reason);
}

TEST(GoalMachineTest, WorkDurationSaturates) {
  Fixture f;
  View g = *f.m.Create({"o", std::nullopt});
  // A negative amount is not an error; the view comes back with the total unchanged.
  EXPECT_EQ(f.m.AddWorkDuration(refOf(g), -5)->work_duration_ms, 0);
  EXPECT_EQ(f.m.AddWorkDuration(refOf(g), 10)->work_duration_ms, 10);
  const int64_t max = std::numeric_limits<int64_t>::max();
  // 10 + (max - 3) would pass the largest value by 7, so the total stops at max instead of
  // overflowing.
  Result<View> v = f.m.AddWorkDuration(refOf(g), max - 3);
  EXPECT_EQ(v->work_duration_ms, max);
  EXPECT_EQ(v->revision, 1u);
}

TEST(GoalMachineTest, CloneIsIndependentAndInheritNeedsTheSameSnapshot) {
  Fixture f;
  View g = *f.m.Create({"o", std::nullopt});
  std::unique_ptr<Machine> c = f.m.Clone();
  // The clone holds the same goal, so the reference fits it too; the round counted there must not
  // appear in the original.
  ASSERT_TRUE(c->AdmitRound(refOf(g)).ok());
  EXPECT_EQ(f.m.Get()->rounds_started, 0u);
  Machine restored;
  ASSERT_TRUE(restored.Restore(*f.m.Encode()).ok());
  // Id, revision, phase and rounds survive the trip through the document, so the goal that came
  // back disarmed may take over "armed".
  ASSERT_FALSE(restored.InheritRuntimeFrom(&f.m));
  EXPECT_EQ(restored.Get()->activation, "armed");
  // The clone has 1 round started and the restored goal 0, so the snapshots differ although id and
  // revision agree.
  tw::Error differ = restored.InheritRuntimeFrom(c.get());
  EXPECT_EQ(codeOf(differ), "GOAL_STALE_REVISION");
  EXPECT_EQ(differ.Message(), "cannot inherit activation across different goal snapshots");
  Machine a, b;
  EXPECT_FALSE(a.InheritRuntimeFrom(&b));
  // The fallback, "goal-" and a 19-digit time, would have 24 characters, so this also shows that
  // the random source answered.
  EXPECT_EQ(RandomID().size(), 32u);
}

}  // namespace
}  // namespace tw::goal
