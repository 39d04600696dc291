/*
 * Checks that plan-mode marks nest through child contexts and that the policy refuses only the
 * unsafe kind, with its exact message.
 */
#include "planmode/planmode.h"

#include <gtest/gtest.h>

namespace tw::planmode {
namespace {

TEST(PlanModeTest, LaterMarkHidesEarlier) {
  EXPECT_FALSE(Active(Background()));
  Context on = WithActive(Background(), true);
  EXPECT_TRUE(Active(on));
  EXPECT_FALSE(Active(WithActive(on, false)));
  // Marking a child false leaves the parent context active.
  EXPECT_TRUE(Active(on));
}

TEST(PlanModeTest, PolicyRefusesOnlyToolsUnsafeForPlanning) {
  Policy p;
  struct Case {
    ToolKind kind;
    bool blocked;
  };
  for (Case c : {Case{ToolKind::kUnclassified, false}, Case{ToolKind::kSafe, false}, Case{ToolKind::kUnsafe, true}}) {
    // The spaces around the name show that the message quotes the trimmed form.
    auto [blocked, message] = p.Decide(" write_file ", c.kind);
    EXPECT_EQ(blocked, c.blocked);
    EXPECT_EQ(message, c.blocked ? "blocked: \"write_file\" is not available during the planning workflow. Finish "
                                   "or exit Plan mode before calling it."
                                 : "");
  }
  // The name is quoted with escapes.
  EXPECT_EQ(p.Decide("a\"b", ToolKind::kUnsafe).second.substr(0, 15), "blocked: \"a\\\"b\"");
}

}  // namespace
}  // namespace tw::planmode
