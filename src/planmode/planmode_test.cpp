#include "planmode/planmode.h"

#include <gtest/gtest.h>

namespace tw::planmode {
namespace {

TEST(PlanModeTest, LaterMarkHidesEarlier) {
  EXPECT_FALSE(Active(Background()));
  Context on = WithActive(Background(), true);
  EXPECT_TRUE(Active(on));
  EXPECT_FALSE(Active(WithActive(on, false)));
  EXPECT_TRUE(Active(on));
}

}  // namespace
}  // namespace tw::planmode
