/*
 * Checks the JSON text of a view first with the optional parts missing and then with them filled
 * in, and reads the second text back.
 */
#include "goal/view.h"

#include <gtest/gtest.h>

namespace tw::goal {
namespace {

TEST(ViewTest, WritesTheDocumentForm) {
  View v;
  v.id = "g1";
  v.revision = 2;
  v.objective = "ship it";
  v.phase = "active";
  v.rounds_started = 1;
  // A whole second is written without a fraction, and 123 ms as ".123".
  v.created_at = FromUnixMillis(1700000000000);
  v.updated_at = FromUnixMillis(1700000000123);
  v.activation = "armed";
  EXPECT_EQ(*json::Marshal(v),
            R"({"id":"g1","revision":2,"objective":"ship it","phase":"active","maxGoalRounds":null,)"
            R"("roundsStarted":1,"createdAt":"2023-11-14T22:13:20Z","updatedAt":"2023-11-14T22:13:20.123Z",)"
            R"("activation":"armed"})");

  v.max_goal_rounds = 5;
  v.work_duration_ms = 42;
  v.phase = "blocked";
  v.blocked_reason = BlockReason{"budget", "out of budget"};
  v.stop_reason = "blocked";
  const std::string text = *json::Marshal(v);
  // One search over neighbouring members also fixes their order.
  EXPECT_NE(text.find(R"("maxGoalRounds":5,"roundsStarted":1,"workDurationMs":42,)"
                      R"("blockedReason":{"code":"budget","message":"out of budget"})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("stopReason":"blocked"})"), std::string::npos) << text;

  // An equal view shows that no field got lost and that the times kept their milliseconds.
  Result<View> back = json::Unmarshal<View>(text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, v);
}

}  // namespace
}  // namespace tw::goal
