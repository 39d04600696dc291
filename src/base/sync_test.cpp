#include "base/sync.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tw {
namespace {

using std::chrono::seconds;

constexpr auto kSafetyLimit = seconds(10);

// Waits (yielding) until cond holds; false after kSafetyLimit of real time,
// which only a broken lock reaches.
template <class Cond>
bool Eventually(Cond cond) {
  auto give_up = std::chrono::steady_clock::now() + kSafetyLimit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(RWMutexTest, ReadersShareWritersExclude) {
  RWMutex mu;
  {
    std::shared_lock<RWMutex> r(mu);
    std::jthread other([&] {
      EXPECT_TRUE(mu.ReaderTryLock());
      mu.ReaderUnlock();
      EXPECT_FALSE(mu.TryLock());
    });
  }
  {
    std::unique_lock<RWMutex> w(mu);
    std::jthread other([&] {
      EXPECT_FALSE(mu.ReaderTryLock());
      EXPECT_FALSE(mu.TryLock());
    });
  }
  EXPECT_TRUE(mu.TryLock());
  mu.Unlock();
}

TEST(RWMutexTest, AWaitingWriterBlocksNewReaders) {
  // A reader holds the lock while a writer waits for it and eight threads
  // keep taking the read lock. Once the writer waits, only the reads already
  // under way (one per reader thread at most) may finish before it gets in.
  RWMutex mu;
  constexpr int kReaders = 8;
  std::atomic<int64_t> reads{0};
  std::atomic<bool> writer_done{false};
  std::atomic<bool> holding{false};
  std::atomic<bool> release_hold{false};
  std::jthread holder([&] {
    mu.ReaderLock();
    holding = true;
    while (!release_hold) std::this_thread::yield();
    mu.ReaderUnlock();
  });
  ASSERT_TRUE(Eventually([&] { return holding.load(); }));
  std::vector<std::jthread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      while (!writer_done) {
        mu.ReaderLock();
        reads.fetch_add(1);
        mu.ReaderUnlock();
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return reads.load() >= 100 * kReaders; }));

  int64_t reads_when_writer_got_in = -1;
  std::jthread writer([&] {
    mu.Lock();
    reads_when_writer_got_in = reads.load();
    mu.Unlock();
    writer_done = true;
  });
  // A failed try shows the writer waiting: with no writer it always succeeds.
  ASSERT_TRUE(Eventually([&] {
    if (!mu.ReaderTryLock()) return true;
    mu.ReaderUnlock();
    return false;
  })) << "a waiting writer does not hold back new readers";
  int64_t reads_when_writer_waited = reads.load();
  release_hold = true;
  writer.join();
  readers.clear();
  holder.join();
  EXPECT_LE(reads_when_writer_got_in - reads_when_writer_waited, kReaders);
}

TEST(RWMutexTest, WritersSeeConsistentStateUnderLoopingReaders) {
  RWMutex mu;
  int64_t a = 0, b = 0;  // guarded by mu, always equal outside a write
  std::atomic<bool> stop{false};
  std::atomic<int64_t> torn{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        std::shared_lock<RWMutex> r(mu);
        if (a != b) torn.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    std::lock_guard<RWMutex> w(mu);
    ++a;
    ++b;
  }
  stop = true;
  readers.clear();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, 200);
}

TEST(SemaphoreTest, CountsPermitsReleasedByAnyThread) {
  Semaphore sem(3);
  EXPECT_TRUE(sem.TryAcquire());
  EXPECT_TRUE(sem.TryAcquire());
  sem.Acquire();
  EXPECT_FALSE(sem.TryAcquire());
  std::jthread([&] { sem.Release(); }).join();
  EXPECT_TRUE(sem.TryAcquire());
  EXPECT_FALSE(sem.TryAcquire());
  for (int i = 0; i < 3; ++i) std::jthread([&] { sem.Release(); }).join();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sem.TryAcquire());
  EXPECT_FALSE(sem.TryAcquire());
}

TEST(SemaphoreTest, WaitersAreServedInArrivalOrder) {
  Semaphore sem(1);
  sem.Acquire();
  constexpr int kWaiters = 6;
  std::mutex order_mu;
  std::vector<int> order;  // guarded by order_mu
  std::vector<std::jthread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      // Half wait with a context, half without: both queue the same way.
      if (i % 2 == 0) {
        sem.Acquire();
      } else {
        ASSERT_FALSE(sem.Acquire(Background()));
      }
      std::lock_guard<std::mutex> l(order_mu);
      order.push_back(i);
    });
    ASSERT_TRUE(Eventually([&] { return sem.Waiters() == static_cast<size_t>(i + 1); }));
  }
  for (int i = 0; i < kWaiters; ++i) {
    // A permit given back goes to the oldest waiter, not to a newcomer.
    sem.Release();
    EXPECT_FALSE(sem.TryAcquire());
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> l(order_mu);
      return order.size() == static_cast<size_t>(i + 1);
    }));
  }
  waiters.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  sem.Release();
  EXPECT_TRUE(sem.TryAcquire());
}

TEST(SemaphoreTest, AnEndedContextTakesNothing) {
  Semaphore sem(1);
  {
    // A done context fails at once even when a permit is free.
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    EXPECT_TRUE(Is(sem.Acquire(ctx), kErrCanceled));
    EXPECT_TRUE(sem.TryAcquire());
  }
  // The permit is held: a cancelled waiter leaves the queue and the waiter
  // behind it gets the permit; the permit count is unchanged afterwards.
  FakeClock clock;
  auto [cancel_ctx, cancel] = WithCancel(Background());
  auto [deadline_ctx, release_timer] = WithTimeout(Background(), seconds(5), clock);
  Error cancelled, timed_out;
  std::atomic<bool> last_got_it{false};
  std::jthread a([&] { cancelled = sem.Acquire(cancel_ctx); });
  ASSERT_TRUE(Eventually([&] { return sem.Waiters() == 1; }));
  std::jthread b([&] { timed_out = sem.Acquire(deadline_ctx); });
  ASSERT_TRUE(Eventually([&] { return sem.Waiters() == 2; }));
  std::jthread c([&] {
    sem.Acquire();
    last_got_it = true;
  });
  ASSERT_TRUE(Eventually([&] { return sem.Waiters() == 3; }));
  cancel();
  a.join();
  clock.Advance(seconds(5));
  b.join();
  EXPECT_TRUE(Is(cancelled, kErrCanceled));
  EXPECT_TRUE(Is(timed_out, kErrDeadlineExceeded));
  EXPECT_EQ(sem.Waiters(), 1u);
  sem.Release();
  c.join();
  EXPECT_TRUE(last_got_it.load());
  EXPECT_FALSE(sem.TryAcquire());
  sem.Release();
  EXPECT_TRUE(sem.TryAcquire());
  EXPECT_FALSE(sem.TryAcquire());
  release_timer();
}

TEST(SemaphoreTest, CancellationRacesWithRelease) {
  // Whichever comes first, a waiter either holds a permit or took nothing:
  // the count comes out exact (checked by the sanitizers for the wake-up).
  Semaphore sem(1);
  for (int i = 0; i < 500; ++i) {
    sem.Acquire();
    auto [ctx, cancel] = WithCancel(Background());
    Error err;
    std::jthread waiter([&] { err = sem.Acquire(ctx); });
    std::jthread releaser([&] { sem.Release(); });
    std::jthread canceller([&cancel] { cancel(); });
    waiter.join();
    releaser.join();
    if (err) {
      EXPECT_TRUE(Is(err, kErrCanceled));
      EXPECT_TRUE(sem.TryAcquire());
    }
    EXPECT_FALSE(sem.TryAcquire());
    sem.Release();
  }
}

TEST(OwnerlessMutexTest, UnlockedByAnotherThread) {
  OwnerlessMutex mu("hand-off");
  std::lock_guard<OwnerlessMutex> first(mu);  // unlocked at the end by this thread
  EXPECT_FALSE(mu.TryLock());
  std::jthread([&] { mu.Unlock(); }).join();
  std::jthread([&] { EXPECT_TRUE(mu.TryLock()); }).join();  // left locked by that thread
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([&cancel] { cancel(); });
  EXPECT_TRUE(Is(mu.Lock(ctx), kErrCanceled));
  canceller.join();
  std::jthread([&] { mu.Unlock(); }).join();
  EXPECT_FALSE(mu.Lock(Background()));
  EXPECT_FALSE(mu.TryLock());
  mu.Unlock();
  mu.Lock();
}

TEST(LockDeathTest, ReleasingMoreThanTakenAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        OwnerlessMutex mu("job slot");
        mu.Unlock();
      },
      "Semaphore \"job slot\": released more often than acquired");
}

#if TW_LOCK_RANKS
TEST(LockRankTest, RisingRanksAndAnyReleaseOrderPass) {
  Mutex outer("outer", LockRank{10});
  RWMutex middle("middle", LockRank{20});
  Semaphore slots(2, "slots", LockRank{30});
  Mutex inner("inner", LockRank{40});
  Mutex unranked;
  for (int round = 0; round < 2; ++round) {
    outer.Lock();
    unranked.Lock();
    middle.ReaderLock();
    slots.Acquire();
    inner.Lock();
    outer.Unlock();  // released out of order
    inner.Unlock();
    slots.Release();
    middle.ReaderUnlock();
    unranked.Unlock();
  }
  // A try may take a lower rank (it cannot wait), and what follows it is
  // checked against it.
  inner.Lock();
  EXPECT_TRUE(outer.TryLock());
  outer.Unlock();
  inner.Unlock();
}

TEST(LockRankDeathTest, WrongOrderAbortsNamingBothLocks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Mutex session("session state", LockRank{20});
  Mutex sink("log sink", LockRank{10});
  Mutex peer("peer state", LockRank{20});
  RWMutex table("table", LockRank{15});
  Semaphore slots(2, "slots", LockRank{5});
  EXPECT_DEATH(
      {
        session.Lock();
        sink.Lock();
      },
      "taking \"log sink\" \\(rank 10\\) while holding \"session state\" \\(rank 20\\)");
  EXPECT_DEATH(
      {
        session.Lock();
        peer.Lock();
      },
      "taking \"peer state\" \\(rank 20\\) while holding \"session state\" \\(rank 20\\)");
  EXPECT_DEATH(
      {
        slots.Acquire();
        sink.Lock();
        table.ReaderLock();
        session.Lock();
        slots.Acquire();
      },
      "taking \"slots\" \\(rank 5\\) while holding \"session state\" \\(rank 20\\)");
  EXPECT_DEATH(
      {
        sink.Lock();
        EXPECT_TRUE(session.TryLock());
        table.Lock();
      },
      "taking \"table\" \\(rank 15\\) while holding \"session state\" \\(rank 20\\)");
}

TEST(LockRankDeathTest, RecursiveTakesAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RWMutex cache("cache");
  Mutex mu("registry", LockRank{10});
  EXPECT_DEATH(
      {
        cache.ReaderLock();
        cache.ReaderLock();
      },
      "lock \"cache\" \\(rank 0\\) taken again by the thread that holds it");
  EXPECT_DEATH(
      {
        cache.Lock();
        cache.ReaderTryLock();
      },
      "lock \"cache\" \\(rank 0\\) taken again");
  EXPECT_DEATH(
      {
        mu.Lock();
        mu.Lock();
      },
      "lock \"registry\" \\(rank 10\\) taken again");
  EXPECT_DEATH(
      {
        std::jthread([&] { mu.Lock(); }).join();
        mu.Unlock();
      },
      "lock \"registry\": released by a thread that does not hold it");
}
#endif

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
