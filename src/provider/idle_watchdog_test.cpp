/*
 * Drives the watchdog with a fake clock through its three endings: a stall, a Stop and the end of
 * the context.
 */
#include "provider/idle_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/sync.h"

namespace tw::provider {
namespace {

using std::chrono::seconds;

TEST(IdleWatchdogTest, ActivityPostponesTheStall) {
  FakeClock clock;
  std::atomic<int> aborts{0};
  IdleWatchdog w(Background(), seconds(300), clock, [&] { ++aborts; });
  clock.Advance(seconds(200));
  w.Activity();
  clock.Advance(seconds(200));
  EXPECT_FALSE(w.stalled());
  EXPECT_EQ(aborts.load(), 0);
  // The timer fired at 300 s, saw 100 s of idleness and was armed again for 200 s, so the stall
  // falls at 500 s.
  clock.Advance(seconds(100));
  EXPECT_TRUE(w.stalled());
  EXPECT_EQ(aborts.load(), 1);
  clock.Advance(seconds(600));
  EXPECT_EQ(aborts.load(), 1);
}

TEST(IdleWatchdogTest, StopPreventsTheAbort) {
  FakeClock clock;
  std::atomic<int> aborts{0};
  IdleWatchdog w(Background(), seconds(300), clock, [&] { ++aborts; });
  w.Stop();
  clock.Advance(seconds(600));
  EXPECT_FALSE(w.stalled());
  EXPECT_EQ(aborts.load(), 0);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(IdleWatchdogTest, TheEndOfTheContextAborts) {
  FakeClock clock;
  Notification aborted;
  auto [ctx, cancel] = WithCancel(Background());
  IdleWatchdog w(ctx, seconds(300), clock, [&] { aborted.Notify(); });
  cancel();
  // The abort may run on another thread, so wait for it; a cancelled context is no stall.
  aborted.Wait();
  EXPECT_FALSE(w.stalled());
}

}  // namespace
}  // namespace tw::provider
