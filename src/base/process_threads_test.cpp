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

}  // namespace
}  // namespace tw
