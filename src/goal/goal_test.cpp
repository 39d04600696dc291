/*
 * Pins the exact JSON text of a goal snapshot and of a reference, and checks that a goal error
 * keeps its code when wrapped.
 */
#include "goal/goal.h"

#include <gtest/gtest.h>

namespace tw::goal {
namespace {

TEST(GoalRecordsTest, SnapshotRoundTripsWithoutViewMembers) {
  Snapshot s;
  s.id = "g1";
  s.revision = 3;
  s.objective = "ship";
  s.phase = "blocked";
  s.max_goal_rounds = 4;
  s.rounds_started = 2;
  // The work duration stays 0, so the expected text has no workDurationMs member.
  s.blocked_reason = BlockReason{"model-blocked", "needs a key"};
  s.created_at = FromUnixMillis(1700000000000);
  // The extra 500 ms must appear as ".5", while the whole second in createdAt gets no fraction.
  s.updated_at = FromUnixMillis(1700000000500);
  const std::string text = *json::Marshal(s);
  EXPECT_EQ(text, R"({"id":"g1","revision":3,"objective":"ship","phase":"blocked","maxGoalRounds":4,"roundsStarted":2,)"
                  R"("blockedReason":{"code":"model-blocked","message":"needs a key"},)"
                  R"("createdAt":"2023-11-14T22:13:20Z","updatedAt":"2023-11-14T22:13:20.5Z"})");
  Snapshot back;
  ASSERT_FALSE(json::UnmarshalInto(text, back));
  EXPECT_EQ(back, s);
}

TEST(GoalRecordsTest, RefAndErrorText) {
  EXPECT_EQ(*json::Marshal(Ref{"g", 7}), R"({"id":"g","revision":7})");
  // Wrapping prefixes the text only; the typed error must still be found underneath.
  tw::Error err = Error{"GOAL_NOT_FOUND", "no goal is set"}.ToError().Wrap("update goal");
  EXPECT_EQ(err.Message(), "update goal: no goal is set");
  const Error* g = As<Error>(err);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->code, "GOAL_NOT_FOUND");
}

}  // namespace
}  // namespace tw::goal
