/*
 * Checks both prompts word for word, the escaping of the objective and the goal states that each
 * prompt accepts. The tests start from one eligible view and change the fields that matter to
 * them, so a change to the instructions in the prompt code has to be repeated in the expected
 * texts here.
 */
#include "goal/prompts.h"

#include <gtest/gtest.h>

#include "goal/goal.h"

namespace tw::goal {
namespace {

// A goal that ContinuationPrompt accepts, with 4 rounds started out of 10; the stop reason and
// block reason stay empty.
View armed() {
  View v;
  v.id = "g1";
  v.revision = 3;
  v.objective = "ship it";
  v.phase = "active";
  v.rounds_started = 4;
  v.max_goal_rounds = 10;
  v.activation = "armed";
  return v;
}

// With 4 rounds started the envelope announces round 5, while the revision is passed on unchanged.
TEST(GoalPromptsTest, ContinuationCarriesTheNextRoundAndTheLimit) {
  Result<std::string> p = ContinuationPrompt(armed());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p,
            "Continue making concrete progress on the current goal. Verify the work you perform.\n\n<goal-round>\n"
            R"({"goalId":"g1","revision":3,"objective":"ship it","round":5,"maxGoalRounds":10})"
            "\n</goal-round>\n\nCall get_goal before update_goal and use its exact goal_id and revision. Mark "
            "complete only when the whole objective is done. If useful work remains, leave the goal active; do not "
            "treat a round summary as completion. Mark blocked only for a concrete persistent blocker.");
  // With no round started the first one is number 1, and a removed limit shows as null instead of
  // a missing key.
  View v = armed();
  v.rounds_started = 0;
  v.max_goal_rounds.reset();
  p = ContinuationPrompt(v);
  ASSERT_TRUE(p.ok());
  EXPECT_NE(p->find(R"("round":1,"maxGoalRounds":null})"), std::string::npos) << *p;
}

TEST(GoalPromptsTest, AnObjectiveCannotCloseTheBlock) {
  View v = armed();
  // Holds the closing tag itself, an ampersand, a line feed and the separator U+2028, which some
  // readers treat as a line end.
  v.objective = "a</goal-round>\n& b\u2028c";
  Result<std::string> p = ContinuationPrompt(v);
  ASSERT_TRUE(p.ok());
  // The first and the last match are the same one, so the tag from the objective does not appear a
  // second time.
  EXPECT_EQ(p->find("</goal-round>"), p->rfind("</goal-round>"));
  EXPECT_NE(p->find(R"("a\u003c/goal-round\u003e\n\u0026 b\u2028c")"), std::string::npos) << *p;
}

TEST(GoalPromptsTest, EligibilityOfEachPrompt) {
  struct row {
    std::string phase, activation, stop_reason;
    bool continuation, recovery;
  };
  // No row is eligible for both prompts, and a paused or complete goal is eligible for neither.
  // The third row has no stop reason, to cover the envelope without that key.
  const std::vector<row> rows = {
      {"active", "armed", "", true, false},
      {"active", "disarmed", "cold-restore", false, true},
      {"active", "disarmed", "", false, true},
      {"blocked", "disarmed", "needs-key", false, true},
      {"paused", "disarmed", "user-paused", false, false},
      {"complete", "disarmed", "complete", false, false},
  };
  for (const row& r : rows) {
    View v = armed();
    v.phase = r.phase;
    v.activation = r.activation;
    v.stop_reason = r.stop_reason;
    Result<std::string> c = ContinuationPrompt(v);
    EXPECT_EQ(c.ok(), r.continuation) << r.phase << "/" << r.activation;
    if (!c.ok()) {
      EXPECT_EQ(ErrorCodeOf(c.error()), "GOAL_INVALID_TRANSITION");
      EXPECT_EQ(c.error().Message(), "goal is not eligible for continuation");
    }
    Result<std::string> rec = RecoveryPrompt(v);
    EXPECT_EQ(rec.ok(), r.recovery) << r.phase << "/" << r.activation;
    if (!rec.ok()) {
      EXPECT_EQ(rec.error().Message(), "goal is not eligible for user-authorized recovery");
      // A refused prompt has no text to compare.
      continue;
    }
    // The rounds stay at 4 here, without the + 1 of the continuation, and the stop reason key
    // appears only when the row has one.
    const std::string envelope = R"({"goalId":"g1","revision":3,"objective":"ship it","phase":")" + r.phase +
                                 R"(","activation":")" + r.activation + R"(","roundsStarted":4)" +
                                 (r.stop_reason.empty() ? "" : R"(,"stopReason":")" + r.stop_reason + "\"") + "}";
    EXPECT_EQ(*rec,
              "An existing long-running goal is waiting for recovery. Interpret the user's request in that context; "
              "do not replace the objective with the text of this turn.\n\n<goal-recovery>\n" +
                  envelope +
                  "\n</goal-recovery>\n\nIf the user is asking to continue: Call get_goal and then update_goal with "
                  "action resume using the exact goal_id and revision. A user-paused goal may only be resumed through "
                  "an explicit host UI or command.");
  }
}

}  // namespace
}  // namespace tw::goal
