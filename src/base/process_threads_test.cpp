#include "base/process_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/sync.h"

namespace tw {
namespace {

TEST(ProcessThreadsTest, JoiningWaitsForTheThreadsAndWhatTheyHold) {
  // A task holding the last reference to its component destroys it on the
  // thread; the join returns only after that.
  struct Component {
    explicit Component(std::atomic<bool>* d) : destroyed(d) {}
    ~Component() { *destroyed = true; }
    std::atomic<bool>* destroyed;
  };
  std::atomic<bool> destroyed{false};
  auto release = std::make_shared<Notification>();
  {
    auto c = std::make_shared<Component>(&destroyed);
    GoProcessThread([c, release] { release->Wait(); });
  }
  std::thread adopted([release] { release->Wait(); });
  AdoptProcessThread(std::move(adopted));
  EXPECT_FALSE(adopted.joinable());
  // Both are still running: a short wait leaves them.
  EXPECT_EQ(JoinProcessThreads(std::chrono::milliseconds(1)), 2);
  EXPECT_FALSE(destroyed.load());
  release->Notify();
  EXPECT_EQ(JoinProcessThreads(std::chrono::hours(1)), 0);
  EXPECT_TRUE(destroyed.load());
  // Threads start again afterwards.
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) GoProcessThread([&ran] { ran.fetch_add(1); });
  EXPECT_EQ(JoinProcessThreads(std::chrono::hours(1)), 0);
  EXPECT_EQ(ran.load(), 20);
}

TEST(ProcessThreadsTest, ATaskRunsOnAThreadThatWaitsForOne) {
  ASSERT_EQ(JoinProcessThreads(std::chrono::hours(1)), 0);
  std::thread::id first, second;
  Notification ran;
  GoProcessThread([&] {
    first = std::this_thread::get_id();
    ran.Notify();
  });
  ran.Wait();
  // Its task ended: the thread waits for the next one.
  while (IdleProcessThreadsForTesting() == 0) std::this_thread::yield();
  Notification again;
  GoProcessThread([&] {
    second = std::this_thread::get_id();
    again.Notify();
  });
  again.Wait();
  EXPECT_EQ(first, second);
  // A join ends the idle threads at once.
  while (IdleProcessThreadsForTesting() == 0) std::this_thread::yield();
  EXPECT_EQ(JoinProcessThreads(std::chrono::hours(1)), 0);
  EXPECT_EQ(IdleProcessThreadsForTesting(), 0);
}

TEST(ProcessThreadsTest, ThreadsStartedIdleTakeTheNextTasks) {
  ASSERT_EQ(JoinProcessThreads(std::chrono::hours(1)), 0);
  // Listed as waiting before they have even run.
  StartIdleProcessThreads(2);
  EXPECT_EQ(IdleProcessThreadsForTesting(), 2);
  Notification release;
  std::atomic<int> ran{0};
  GoProcessThread([&] {
    ran.fetch_add(1);
    release.Wait();
  });
  GoProcessThread([&] {
    ran.fetch_add(1);
    release.Wait();
  });
  EXPECT_EQ(IdleProcessThreadsForTesting(), 0);
  GoProcessThread(nullptr);  // an empty task does nothing
  release.Notify();
  EXPECT_EQ(JoinProcessThreads(std::chrono::hours(1)), 0);
  EXPECT_EQ(ran.load(), 2);
}

TEST(ProcessThreadsTest, FinishingBeforeTheExitWaitsForTasksAndLeavesTheIdleThreads) {
  ASSERT_EQ(JoinProcessThreads(std::chrono::hours(1)), 0);
  StartIdleProcessThreads(1);
  auto release = std::make_shared<Notification>();
  std::atomic<bool> done{false};
  GoProcessThread([release, &done] {
    release->Wait();
    done = true;
  });
  EXPECT_EQ(FinishProcessThreadTasks(std::chrono::milliseconds(1)), 1);
  release->Notify();
  EXPECT_EQ(FinishProcessThreadTasks(std::chrono::hours(1)), 0);
  EXPECT_TRUE(done.load());
  // The thread that ran the task waits for the next one, and still takes it.
  EXPECT_EQ(IdleProcessThreadsForTesting(), 1);
  Notification again;
  GoProcessThread([&] { again.Notify(); });
  again.Wait();
  EXPECT_EQ(JoinProcessThreads(std::chrono::hours(1)), 0);
  EXPECT_EQ(IdleProcessThreadsForTesting(), 0);
}

TEST(ProcessThreadsTest, AProcessThreadIsJoinedByItsOwner) {
  ProcessThread none;
  EXPECT_FALSE(none.joinable());
  none.join();  // nothing to wait for

  // The join returns once the function returned and what it held is gone.
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  Notification release;
  std::atomic<bool> done{false};
  ProcessThread t([h = std::move(held), &release, &done] {
    release.Wait();
    done = true;
  });
  EXPECT_TRUE(t.joinable());
  EXPECT_FALSE(done.load());
  release.Notify();
  t.join();
  EXPECT_FALSE(t.joinable());
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(watch.expired());

  // Assigning over a running one joins it first; destruction joins.
  std::atomic<int> ends{0};
  Notification go;
  ProcessThread a([&] {
    go.Wait();
    ends.fetch_add(1);
  });
  std::thread opener([&] { go.Notify(); });
  a = ProcessThread([&] { ends.fetch_add(1); });
  EXPECT_GE(ends.load(), 1);
  opener.join();
  {
    ProcessThread moved = std::move(a);
    EXPECT_FALSE(a.joinable());
  }
  EXPECT_EQ(ends.load(), 2);
}

}  // namespace
}  // namespace tw
