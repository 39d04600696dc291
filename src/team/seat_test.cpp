#include "team/seat.h"

#include <gtest/gtest.h>

namespace tw::team {
namespace {

WallTime At(int64_t ms) {
  return FromUnixMillis(ms);
}

TEST(RoundBookTest, ToolCallsAndActivityOfASeat) {
  Service s;
  const SeatRef seat{"a1", "g1"};
  EXPECT_EQ(s.Seen(seat), SeatActivity{});
  s.Observed(seat, {"tool_started", At(1000)});
  s.Observed(seat, {"tool_started", At(2000)});  // a second call keeps the first start
  EXPECT_EQ(s.Seen(seat), (SeatActivity{At(2000), At(1000)}));
  s.Observed(seat, {"event", At(3000)});
  EXPECT_EQ(s.Seen(seat), (SeatActivity{At(3000), At(1000)}));
  s.Observed(seat, {"tool_finished", At(4000)});  // one finish clears it
  EXPECT_EQ(s.Seen(seat), (SeatActivity{At(4000), WallTime{}}));
  // Seats are told apart by member and group; a seat without a group is
  // not recorded.
  EXPECT_EQ(s.Seen(SeatRef{"a1", "g2"}), SeatActivity{});
  s.Observed(SeatRef{"a1", ""}, {"event", At(5000)});
  EXPECT_EQ(s.Seen(SeatRef{"a1", ""}), SeatActivity{});
  s.Reset(seat);
  EXPECT_EQ(s.Seen(seat), SeatActivity{});
}

}  // namespace
}  // namespace tw::team
