#include "base/sync.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tw {
namespace {

using std::chrono::seconds;

constexpr auto kSafetyLimit = seconds(10);

TEST(NotificationTest, ReleasesPresentAndFutureWaiters) {
  Notification n;
  EXPECT_FALSE(n.HasBeenNotified());
  EXPECT_FALSE(n.WaitFor(Duration::zero()));
  std::vector<std::jthread> waiters;
  std::atomic<int> released{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      n.Wait();
      released.fetch_add(1);
    });
  }
  n.Notify();
  n.Notify();
  waiters.clear();
  EXPECT_EQ(released.load(), 4);
  EXPECT_TRUE(n.HasBeenNotified());
  EXPECT_TRUE(n.WaitFor(Duration::zero()));
  n.Wait();
}

TEST(NotificationTest, WaitWithAContext) {
  {
    Notification n;
    auto [ctx, cancel] = WithCancel(Background());
    std::jthread canceller([&cancel] { cancel(); });
    EXPECT_TRUE(Is(n.Wait(ctx), kErrCanceled));
  }
  {
    Notification n;
    std::jthread notifier([&] { n.Notify(); });
    EXPECT_FALSE(n.Wait(Background()));
  }
  {
    // Nothing is consumed, so a notification beats a context that is also done.
    Notification n;
    n.Notify();
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    EXPECT_FALSE(n.Wait(ctx));
  }
}

TEST(NotificationTest, ContextWaitRacesWithDestruction) {
  // The context's wake-up callback may still be starting when Wait returns;
  // the notification is destroyed right after (checked by the sanitizers).
  for (int i = 0; i < 1000; ++i) {
    auto n = std::make_unique<Notification>();
    auto [ctx, cancel] = WithCancel(Background());
    std::jthread notifier([&n, i] {
      if (i % 2 == 0) n->Notify();
    });
    std::jthread canceller([&cancel] { cancel(); });
    Error err = n->Wait(ctx);
    notifier.join();
    EXPECT_TRUE(!err || Is(err, kErrCanceled));
    n.reset();
  }
}

TEST(WakeSignalTest, WakesCoalesceAndAreConsumedOnce) {
  WakeSignal s;
  EXPECT_FALSE(s.TryConsume());
  s.Wake();
  s.Wake();
  s.Wake();
  EXPECT_TRUE(s.TryConsume());
  EXPECT_FALSE(s.TryConsume());

  s.Wake();
  EXPECT_FALSE(s.Wait(Background()));
  EXPECT_FALSE(s.TryConsume());

  std::jthread waker([&] { s.Wake(); });
  EXPECT_FALSE(s.Wait(Background()));
}

TEST(WakeSignalTest, ADoneContextConsumesNothing) {
  WakeSignal s;
  auto [ctx, cancel] = WithCancel(Background());
  {
    std::jthread canceller([&cancel] { cancel(); });
    EXPECT_TRUE(Is(s.Wait(ctx), kErrCanceled));
  }
  s.Wake();
  EXPECT_TRUE(Is(s.Wait(ctx), kErrCanceled));
  EXPECT_TRUE(s.TryConsume());
}

TEST(WaitGroupTest, WaitsForCountedAndOwnedTasks) {
  std::atomic<int> done{0};
  WaitGroup wg;
  wg.Wait();  // nothing to wait for
  for (int i = 0; i < 50; ++i) wg.Go([&] { done.fetch_add(1); });
  wg.Add(2);
  std::jthread a([&] {
    done.fetch_add(1);
    wg.Done();
  });
  std::jthread b([&] {
    done.fetch_add(1);
    wg.Done();
  });
  wg.Wait();
  EXPECT_EQ(done.load(), 52);
  // Finished threads are joined as new ones start.
  for (int i = 0; i < 200; ++i) wg.Go([&] { done.fetch_add(1); });
  wg.Wait();
  EXPECT_EQ(done.load(), 252);
}

TEST(WaitGroupTest, DestructorJoinsItsThreads) {
  std::atomic<bool> finished{false};
  Notification release;
  {
    WaitGroup wg;
    wg.Go([&] {
      release.Wait();
      finished = true;
    });
    release.Notify();
  }
  EXPECT_TRUE(finished.load());
}

TEST(WaitGroupDeathTest, NegativeCountAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        WaitGroup wg;
        wg.Done();
      },
      "negative task count");
}

}  // namespace
}  // namespace tw
