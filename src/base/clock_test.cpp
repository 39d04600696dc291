/*
 * Exercises the fake clock's time and timer rules, then the shared real clock, then the conversion
 * between wall time and Unix milliseconds. Fake timers fire on the test thread inside Advance, so
 * plain locals can record what ran and be read as soon as Advance returns. Real timers fire on the
 * clock's own thread, so those tests pass results through a mutex, an atomic or a promise and wait
 * on a future before reading them.
 */
#include "base/clock.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tw {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Real-time bound on waiting for a future, so that a lost callback fails the test instead of
// hanging it. A passing run stops waiting as soon as the future is ready.
constexpr auto kSafetyLimit = seconds(10);

TEST(FakeClockTest, AdvanceMovesBothClocks) {
  FakeClock clock(FromUnixMillis(1'000));
  MonoTime mono = clock.Monotonic();
  EXPECT_EQ(UnixMillis(clock.Now()), 1'000);
  clock.Advance(milliseconds(250));
  EXPECT_EQ(UnixMillis(clock.Now()), 1'250);
  EXPECT_EQ(clock.Monotonic() - mono, milliseconds(250));
  clock.Advance(milliseconds(-5));  // never backwards
  EXPECT_EQ(clock.Monotonic() - mono, milliseconds(250));
}

TEST(FakeClockTest, FiresDueTimersInDeadlineOrderAtTheirDeadlines) {
  FakeClock clock;
  MonoTime start = clock.Monotonic();
  std::vector<std::pair<int, Duration>> fired;  // (timer, Monotonic() seen by its callback)
  // The inner lambda copies id, because the parameter is gone once record returns. It reads the
  // clock while the callback runs, which gives the timer's own deadline rather than the time
  // Advance is heading for.
  auto record = [&](int id) { return [&, id] { fired.emplace_back(id, clock.Monotonic() - start); }; };
  clock.AfterFunc(seconds(3), record(3));
  clock.AfterFunc(seconds(1), record(1));
  clock.AfterFunc(seconds(2), record(21));
  clock.AfterFunc(seconds(2), record(22));  // same deadline: arming order
  clock.AfterFunc(seconds(9), record(9));
  EXPECT_EQ(clock.PendingTimers(), 5u);

  clock.Advance(milliseconds(999));
  EXPECT_TRUE(fired.empty());
  // 999 ms plus 2,001 ms is exactly 3 s, so the 3 s timer is due right on the boundary and only
  // the 9 s one stays pending.
  clock.Advance(seconds(2) + milliseconds(1));
  std::vector<std::pair<int, Duration>> want = {{1, seconds(1)}, {21, seconds(2)}, {22, seconds(2)}, {3, seconds(3)}};
  EXPECT_EQ(fired, want);
  EXPECT_EQ(clock.Monotonic() - start, seconds(3));
  EXPECT_EQ(clock.PendingTimers(), 1u);
}

TEST(FakeClockTest, TimersArmedByCallbacksFireInTheSameAdvanceWhenDue) {
  FakeClock clock;
  std::vector<std::string> fired;
  clock.AfterFunc(seconds(1), [&] {
    fired.push_back("first");
    // Armed at 1 s, these three fall due at 1 s, 2 s and 6 s, so an Advance that ends at 2 s fires
    // the first two.
    clock.AfterFunc(Duration::zero(), [&] { fired.push_back("now"); });
    clock.AfterFunc(seconds(1), [&] { fired.push_back("one later"); });
    clock.AfterFunc(seconds(5), [&] { fired.push_back("too late"); });
  });
  clock.Advance(seconds(2));
  EXPECT_EQ(fired, (std::vector<std::string>{"first", "now", "one later"}));
  EXPECT_EQ(clock.PendingTimers(), 1u);
}

TEST(FakeClockTest, ZeroDelayWaitsForTheNextAdvance) {
  FakeClock clock;
  bool fired = false;
  clock.AfterFunc(Duration::zero(), [&] { fired = true; });
  EXPECT_FALSE(fired);
  clock.Advance(Duration::zero());
  EXPECT_TRUE(fired);
}

TEST(FakeClockTest, StopReportsWhetherItPreventedTheCall) {
  FakeClock clock;
  int runs = 0;
  auto stopped = clock.AfterFunc(seconds(1), [&] { ++runs; });
  auto fired = clock.AfterFunc(seconds(1), [&] { ++runs; });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(seconds(1));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(fired->Stop());
}

TEST(FakeClockTest, StopFromACallbackOfTheSameAdvance) {
  FakeClock clock;
  std::shared_ptr<TimerHandle> second;
  bool second_ran = false;
  bool stop_result = false;
  // Captures second by reference because it is assigned only on the next statement. At 1 s this
  // stops a timer due at 2 s although one Advance covers both, so Advance may not commit to its
  // due timers up front.
  clock.AfterFunc(seconds(1), [&] { stop_result = second->Stop(); });
  second = clock.AfterFunc(seconds(2), [&] { second_ran = true; });
  clock.Advance(seconds(5));
  EXPECT_TRUE(stop_result);
  EXPECT_FALSE(second_ran);
}

TEST(FakeClockTest, DestroyingTheClockDropsPendingTimers) {
  auto clock = std::make_unique<FakeClock>();
  bool ran = false;
  auto t = clock->AfterFunc(seconds(1), [&] { ran = true; });
  clock.reset();
  // The handle outlives its clock and must still answer. The callback was already dropped with the
  // clock, so this call prevented nothing and returns false.
  EXPECT_FALSE(t->Stop());
  EXPECT_FALSE(ran);
}

TEST(FakeClockTest, AwaitTimersSeesTimersArmedByAnotherThread) {
  FakeClock clock;
  std::promise<void> fired;
  // Declared after clock and fired, so its joining destructor runs before either is destroyed,
  // even when the assertion below returns early.
  std::jthread worker([&] { clock.AfterFunc(seconds(30), [&] { fired.set_value(); }); });
  ASSERT_TRUE(clock.AwaitTimers(1));
  EXPECT_FALSE(clock.AwaitTimers(2, milliseconds(1)));
  clock.Advance(seconds(30));
  EXPECT_EQ(fired.get_future().wait_for(kSafetyLimit), std::future_status::ready);
}

TEST(RealClockTest, RunsTimersOnTheTimerThreadInDeadlineOrder) {
  Clock& clock = RealClock();
  std::mutex mu;
  std::vector<int> order;
  auto last = std::make_shared<std::promise<std::thread::id>>();
  // Armed first with the longest delay, so arming order and deadline order differ. The inner block
  // releases mu before set_value wakes the test, which may then leave and destroy mu.
  clock.AfterFunc(milliseconds(30), [&mu, &order, last] {
    {
      std::lock_guard<std::mutex> l(mu);
      order.push_back(30);
    }
    last->set_value(std::this_thread::get_id());
  });
  clock.AfterFunc(milliseconds(-1), [&] {
    std::lock_guard<std::mutex> l(mu);
    order.push_back(0);
  });
  clock.AfterFunc(milliseconds(10), [&] {
    std::lock_guard<std::mutex> l(mu);
    order.push_back(10);
  });
  auto f = last->get_future();
  ASSERT_EQ(f.wait_for(kSafetyLimit), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 10, 30}));
}

TEST(RealClockTest, StopRacesWithFiringExactlyOnce) {
  // Each timer either runs or is stopped, never both and never neither.
  constexpr int kTimers = 2000;
  std::atomic<int> ran{0};
  int stopped = 0;
  std::vector<std::shared_ptr<TimerHandle>> timers;
  for (int i = 0; i < kTimers; ++i) {
    // Delays cycle from 0 to 49 microseconds, so firing can overlap both this loop and the Stop
    // calls below.
    timers.push_back(RealClock().AfterFunc(std::chrono::microseconds(i % 50), [&] { ran.fetch_add(1); }));
  }
  for (auto& t : timers) stopped += t->Stop() ? 1 : 0;
  auto drained = std::make_shared<std::promise<void>>();
  // Due after all the timers above, which were armed earlier with shorter delays. Callbacks run
  // one after another in deadline order, so once this one has run, ran no longer changes.
  RealClock().AfterFunc(milliseconds(1), [drained] { drained->set_value(); });
  ASSERT_EQ(drained->get_future().wait_for(kSafetyLimit), std::future_status::ready);
  EXPECT_EQ(ran.load() + stopped, kTimers);
}

TEST(RealClockTest, NowTracksTheSystemClock) {
  auto before = std::chrono::system_clock::now();
  auto now = RealClock().Now();
  // Two direct readings bracket the clock's own, which holds as long as the system time is not set
  // back in between.
  EXPECT_LE(before, now);
  EXPECT_LE(now, std::chrono::system_clock::now());
}

TEST(UnixMillisTest, RoundTripsAndRoundsDown) {
  // Rounding down shows in the last two cases: 1,999 microseconds give 1, and -1 microsecond gives
  // -1, where cutting towards zero would give 0.
  struct Case {
    WallTime t;
    int64_t ms;
  } cases[] = {
      {WallTime(), 0},
      {WallTime(milliseconds(1'700'000'000'123)), 1'700'000'000'123},
      {WallTime(std::chrono::microseconds(1'999)), 1},
      {WallTime(std::chrono::microseconds(-1)), -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnixMillis(c.t), c.ms);
    // Starts from the milliseconds, because t may carry a finer part that the conversion drops.
    EXPECT_EQ(UnixMillis(FromUnixMillis(c.ms)), c.ms);
  }
  EXPECT_EQ(FromUnixMillis(1'500), WallTime(milliseconds(1'500)));
}

}  // namespace
}  // namespace tw
