/*
 * Checks how a goalMachine moves between its stopped, running and blocked states, and what it
 * writes out and reads back as JSON. Each test builds its own machines, so no test depends on
 * another. A machine gets its state from set or restoreGoalEvent, is moved on by pauseFor, stop or
 * resume, and is then read through snapshot, runtimeView or eventState. The last two tests cover
 * free functions that shape notice texts and merge progress evidence.
 */
#include "control/goal_machine.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/strings.h"

namespace tw::control {
namespace {

// An id is "goal-" followed by 32 lowercase hex digits, 5 + 32 = 37 characters. The size is
// checked first, so substr(5) cannot throw.
bool isScopeID(const std::string& id) {
  if (id.size() != 37 || id.rfind("goal-", 0) != 0) return false;
  for (char c : id.substr(5)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(GoalMachineStateTest, SetTrimsArmsAndClears) {
  goalMachine m(1000);
  EXPECT_EQ(m.statusForDisplay(), "stopped");
  // The budget of 1000 does not show in the event yet; tokensLimit appears only after a goal has
  // been set.
  EXPECT_EQ(*m.eventState(), R"({"schemaVersion":1,"deliveryCheckpoint":{}})");
  EXPECT_TRUE(m.set("  write notes \n"));
  EXPECT_EQ(m.snapshot(), std::make_pair(std::string("write notes"), std::string("running")));
  EXPECT_TRUE(m.active());
  EXPECT_TRUE(isScopeID(m.deliveryState().scope_id)) << m.deliveryState().scope_id;
  EXPECT_FALSE(m.deliveryState().work_observed);
  EXPECT_EQ(m.tokensLimit(), 1000);
  const uint64_t epoch = m.continuationEpoch();
  // The stored text is already trimmed, so this counts as the same running goal: set reports no
  // change and the epoch stays.
  EXPECT_FALSE(m.set("write notes"));
  EXPECT_EQ(m.continuationEpoch(), epoch);
  // Text that trims to nothing clears the goal. The delivery checkpoint goes with it, but the
  // token ceiling stays.
  EXPECT_TRUE(m.set(" \t "));
  EXPECT_EQ(m.snapshot(), std::make_pair(std::string(), std::string("stopped")));
  EXPECT_EQ(m.deliveryState(), evidence::DeliveryCheckpoint{});
  EXPECT_EQ(m.tokensLimit(), 1000);
  EXPECT_EQ(*m.eventState(), R"({"schemaVersion":1,"status":"stopped","deliveryCheckpoint":{},"tokensLimit":1000})");
  // With a zero budget no tokensLimit is written, and clearing a machine that had no goal still
  // counts as a change.
  goalMachine never(0);
  EXPECT_TRUE(never.set(""));
  EXPECT_EQ(*never.eventState(), R"({"schemaVersion":1,"status":"stopped","deliveryCheckpoint":{}})");
}

TEST(GoalMachineStateTest, RestoredGoalIsDisarmedAndSetArmsItKeepingCounters) {
  goalMachine m(0);
  // The checkpoint names another scope than the goal, so it is replaced by a bare one for goal-x
  // and its workObserved is lost. Of the evidence only one "a" survives: the entries are trimmed,
  // and duplicate, empty and 129-character ones are dropped.
  ASSERT_FALSE(m.restoreGoalEvent(R"({"schemaVersion":1,"goal":" g ","status":"running","scopeID":"goal-x",)"
                                  R"("deliveryCheckpoint":{"scopeID":"goal-other","workObserved":true},)"
                                  R"("turnsUsed":4,"progressEvidence":[" a ","a","",")" +
                                  std::string(129, 'x') + R"("],"zExtra":[1, 2]})"));
  EXPECT_FALSE(m.active());
  EXPECT_EQ(m.snapshot().second, "stopped");
  EXPECT_EQ(m.statusForDisplay(), "stopped");
  EXPECT_EQ(m.deliveryState(), evidence::DeliveryCheckpoint{"goal-x"});
  // The stored status stays "running" although the machine shows "stopped", and the unknown zExtra
  // comes back with its spacing untouched.
  EXPECT_EQ(*m.eventState(), R"({"deliveryCheckpoint":{"scopeID":"goal-x"},"goal":"g","progressEvidence":["a"],)"
                             R"("schemaVersion":1,"scopeID":"goal-x","status":"running","turnsUsed":4,)"
                             R"("zExtra":[1, 2]})");
  // The text is unchanged, but the goal was disarmed, so set arms it and returns true.
  EXPECT_TRUE(m.set("g"));
  EXPECT_TRUE(m.active());
  EXPECT_EQ(m.runtimeView().turns_used, 4);
  for (const char* empty : {"", "  null \n"}) {
    goalMachine e(0);
    ASSERT_FALSE(e.restoreGoalEvent(empty));
    EXPECT_EQ(e.snapshot(), std::make_pair(std::string(), std::string("stopped")));
  }
}

TEST(GoalMachineStateTest, RefusedPayloadsLeaveTheMachineAsItWas) {
  // An empty message means that only the failure is checked, not its wording.
  struct row {
    std::string payload, message;
  };
  const std::vector<row> rows = {
      {R"({"schemaVersion":2})", "unsupported goal schema: 2"},
      {R"({"schemaVersion":1,"todo":[],"strict":true})", "retired goal field: strict"},
      {R"({"schemaVersion":1,"turnsUsed":"four"})", ""},
      {R"({"version":2,"current":null})", "unsupported goal state version 2"},
      {"[1]", ""},
  };
  for (const row& r : rows) {
    goalMachine m(0);
    ASSERT_TRUE(m.set("keep"));
    Error err = m.restoreGoalEvent(r.payload);
    ASSERT_TRUE(err) << r.payload;
    if (!r.message.empty()) {
      EXPECT_EQ(err.Message(), r.message);
    }
    EXPECT_EQ(m.goalText(), "keep");
    EXPECT_TRUE(m.active());
  }
  goalMachine m(0);
  ASSERT_TRUE(m.set("keep"));
  // A null current is a valid payload under version 1, so it does replace the goal, here with
  // none.
  ASSERT_FALSE(m.restoreGoalEvent(R"({"version":1,"current":null})"));
  EXPECT_EQ(m.goalText(), "");
}

// After "budget_spend" the new ceiling is the tokens used plus one budget, 400 + 1000 = 1400.
// After another cause the restored 5000 stays, and a zero budget takes the ceiling to 0. In the
// last row 2^62 + 2^62 would be 2^63, one past the int64 maximum, so it saturates.
TEST(GoalMachineStateTest, ResumeRenewsTheTokenCeiling) {
  struct row {
    int64_t budget;
    std::string cause;
    int64_t limit;
  };
  const int64_t big = int64_t{1} << 62;
  const std::vector<row> rows = {{1000, "budget_spend", 1400},
                                 {1000, "manual", 5000},
                                 {0, "budget_spend", 0},
                                 {big, "budget_spend", std::numeric_limits<int64_t>::max()}};
  for (const row& r : rows) {
    goalMachine m(r.budget);
    const std::string used = r.budget == big ? std::to_string(big) : "400";
    ASSERT_FALSE(m.restoreGoalEvent(R"({"schemaVersion":1,"goal":"g","status":"blocked","tokensUsed":)" + used +
                                    R"(,"tokensLimit":5000,"stopCause":")" + r.cause + "\"}"));
    EXPECT_TRUE(m.resume());
    EXPECT_EQ(m.tokensLimit(), r.limit) << r.budget << " " << r.cause;
    EXPECT_TRUE(m.active());
    EXPECT_EQ(m.runtimeView().stop_cause, "");
  }
  goalMachine done(0);
  ASSERT_FALSE(done.restoreGoalEvent(R"({"schemaVersion":1,"goal":"g","status":"complete"})"));
  EXPECT_FALSE(done.resume());
  goalMachine blank(0);
  EXPECT_FALSE(blank.resume());
}

TEST(GoalMachineStateTest, StopAndPauseChangeOnlyARunningGoal) {
  goalMachine m(0);
  m.set("g");
  m.pauseFor("manual", "paused by the user");
  EXPECT_EQ(m.statusForDisplay(), "blocked");
  EXPECT_EQ(m.runtimeView().stop_cause, "manual");
  // Stopping a blocked goal leaves its status alone but clears the stop cause.
  m.stop("stopped");
  EXPECT_EQ(m.statusForDisplay(), "blocked");
  EXPECT_EQ(m.runtimeView().stop_cause, "");
  EXPECT_FALSE(m.consumeExplicitStart());
  m.markExplicitStart();
  // The mark is used up by the first read, so one explicit start cannot count twice.
  EXPECT_TRUE(m.consumeExplicitStart());
  EXPECT_FALSE(m.consumeExplicitStart());
}

TEST(GoalMachineStateTest, NoticeTexts) {
  // Times round to the nearest second, and from a minute on to the nearest minute: 59500 ms gives
  // 60 s, shown as "1m", and 59.5 minutes become "1h". Negative input counts as zero, and the
  // largest value must not overflow while rounding.
  const std::vector<std::pair<int64_t, std::string>> durations = {
      {0, "0s"},       {1, "1s"},
      {1499, "1s"},    {1500, "2s"},
      {59499, "59s"},  {59500, "1m"},
      {3570000, "1h"}, {5400000, "1h 30m"},
      {-5, "0s"},      {std::numeric_limits<int64_t>::max(), "2562047788015h 13m"}};
  for (const auto& [ms, text] : durations) EXPECT_EQ(GoalWorkDurationText(ms), text) << ms;
  EXPECT_EQ(ShortGoalForNotice("  one\n\n  two  "), "one two");
  const std::string exact(160, 'a');
  EXPECT_EQ(ShortGoalForNotice(exact), exact);
  std::string long_text;
  // Each of these characters takes two bytes. The limit counts characters, so 160 of them, 320
  // bytes, are kept before the dots.
  for (int i = 0; i < 161; ++i) long_text += "\xc3\xa9";
  EXPECT_EQ(ShortGoalForNotice(long_text), long_text.substr(0, 320) + "...");
}

TEST(GoalMachineStateTest, ProgressEvidenceMerge) {
  // The second result tells whether something new was added; a merge of known entries alone gives
  // false.
  auto [merged, took] = mergeGoalProgressEvidence({"a", "b"}, {" b ", " c ", std::string(129, 'x'), ""});
  EXPECT_EQ(merged, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(took);
  std::tie(merged, took) = mergeGoalProgressEvidence({"a", "b"}, {"b"});
  EXPECT_EQ(merged, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(took);
  std::vector<std::string> many;
  for (int i = 0; i < 600; ++i) many.push_back("e" + std::to_string(i));
  std::tie(merged, took) = mergeGoalProgressEvidence({}, many);
  // The list keeps its newest 512 entries, so 600 - 512 = 88 are dropped from the front and e88
  // comes first.
  ASSERT_EQ(merged.size(), 512u);
  EXPECT_EQ(merged.front(), "e88");
  EXPECT_EQ(merged.back(), "e599");
}

}  // namespace
}  // namespace tw::control
