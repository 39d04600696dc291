/*
 * Exercises both lock layers, using spawned child processes for contention on the file and threads
 * for contention on the in-process key. A child takes its lock, signals that it is ready and
 * sleeps until killed, so the parent controls exactly when the file lock goes away. Where the
 * polling itself is tested, a fake clock replaces real waiting: the test waits until the expected
 * timers exist and then advances time. After each test the fixture checks that no in-process entry
 * remains, which also catches failure paths that forget to give back a reference.
 */
#include "filelock/filelock.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <future>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::filelock {
namespace {

using ::testing::HasSubstr;

// Holds a lock on args[0] in mode args[1] ("shared" or "exclusive") until killed.
TW_TEST_HELPER(HoldFileLock) {
  const Mode mode = args.at(1) == "shared" ? Mode::kShared : Mode::kExclusive;
  // The non-waiting form makes a contended child exit with code 3 at once, so a wrong setup does
  // not hang.
  auto release = TryAcquireModeWithKey(args.at(0), args.at(0), mode);
  if (!release.ok()) return 3;
  // Sent only once the lock is held; the parent relies on this order.
  tw::testing::SignalReady();
  // The release is never called: the kernel drops the flock when the killed process's descriptor
  // is closed.
  pause();
  return 0;
}

tw::testing::ChildProcess HoldInChild(const std::string& path, const char* mode) {
  tw::testing::ChildProcess child = tw::testing::SpawnSelf("HoldFileLock", {path, mode});
  EXPECT_TRUE(child.WaitReady()) << "the child could not take the lock";
  return child;
}

class FileLockTest : public ::testing::Test {
 protected:
  // Runs after the test body, so each lock taken must be released within the test itself.
  void TearDown() override { EXPECT_EQ(internal::LocalEntryCount(), 0u) << "a test left a lock behind"; }

  tw::testing::TempDir dir_;
  std::string lock_ = dir_.Join("writer.lock");
};

// This process holds nothing under the key, so the in-process layer succeeds and the refusal must
// come from flock. Both modes are tried because an exclusive holder excludes shared ones too.
TEST_F(FileLockTest, TryFailsWithSentinelWhileAnotherProcessHoldsTheLock) {
  tw::testing::ChildProcess child = HoldInChild(lock_, "exclusive");
  for (Mode mode : {Mode::kExclusive, Mode::kShared}) {
    auto r = TryAcquireModeWithKey(lock_, lock_, mode);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().SameAs(kErrLockHeld));
    EXPECT_EQ(r.error().Message(), "file lock held");
  }
  child.Kill(SIGKILL);
  // Waiting for the child's exit ensures that its descriptor is closed before the next attempt.
  child.Wait();
  auto after = TryAcquireModeWithKey(lock_, lock_, Mode::kExclusive);
  ASSERT_TRUE(after.ok()) << after.error().Message();
  (*after)();
}

// Three shared holders, two here and one in the child, exist together; a writer then has to
// outlast both layers.
TEST_F(FileLockTest, SharedHoldersInAndAcrossProcessesCoexistAndExcludeWriters) {
  auto a = TryAcquireModeWithKey(lock_, lock_, Mode::kShared);
  auto b = AcquireModeWithKey(Background(), lock_, lock_, Mode::kShared);
  ASSERT_TRUE(a.ok() && b.ok());
  tw::testing::ChildProcess child = HoldInChild(lock_, "shared");
  EXPECT_TRUE(TryAcquireModeWithKey(lock_, lock_, Mode::kExclusive).error().SameAs(kErrLockHeld));

  FakeClock clock;
  auto writer = std::async(std::launch::async, [&] {
    return internal::AcquireWithKey(Background(), lock_, lock_, Duration::zero(), Mode::kExclusive, clock);
  });
  (*a)();
  (*b)();
  // The writer got past the in-process layer and now polls the file, which
  // the child still holds.
  ASSERT_TRUE(clock.AwaitTimers(1));
  // One interval makes the writer try again. A new timer appearing afterwards proves that this
  // attempt failed and that it went back to sleep.
  clock.Advance(kPollInterval);
  ASSERT_TRUE(clock.AwaitTimers(1));
  EXPECT_EQ(writer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  child.Kill(SIGKILL);
  child.Wait();
  clock.Advance(kPollInterval);
  auto held = writer.get();
  ASSERT_TRUE(held.ok()) << held.error().Message();
  (*held)();
}

TEST_F(FileLockTest, ExternalTimeoutEndsTheFileWaitAndIgnoresTheCallersContext) {
  tw::testing::ChildProcess child = HoldInChild(lock_, "exclusive");
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  auto waiter = std::async(std::launch::async, [&, ctx = ctx] {
    return internal::AcquireWithKey(ctx, lock_, lock_, std::chrono::milliseconds(100), Mode::kExclusive, clock);
  });
  ASSERT_TRUE(clock.AwaitTimers(2));  // the timeout and the first poll
  // Two timers are pending by now, so the writer is past the in-process layer, where this context
  // would still have counted. Cancelling it must not end the file wait.
  cancel();
  // Five steps of 20 ms reach the 100 ms timeout. Waiting for both timers before each step keeps
  // the clock from running ahead of the waiter.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clock.AwaitTimers(2));
    clock.Advance(kPollInterval);
  }
  auto r = waiter.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "acquire file lock: context deadline exceeded");
  EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded));
  EXPECT_FALSE(Is(r.error(), kErrCanceled));
}

// The shared waiter is stopped by the exclusive holder of the same key and never gets to the file.
TEST_F(FileLockTest, WaiterInProcessReturnsWhenItsContextEnds) {
  auto holder = TryAcquireModeWithKey(lock_, "key", Mode::kExclusive);
  ASSERT_TRUE(holder.ok());
  auto [ctx, cancel] = WithCancel(Background());
  auto waiter =
      std::async(std::launch::async, [&, ctx = ctx] { return AcquireModeWithKey(ctx, lock_, "key", Mode::kShared); });
  // The waiter may not have started yet; the result is the same, because an ended context is
  // noticed before the lock is tested.
  cancel();
  auto r = waiter.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "acquire file lock: context canceled");
  EXPECT_TRUE(Is(r.error(), kErrCanceled));
  (*holder)();
}

TEST_F(FileLockTest, WaitingWriterBlocksNewReaders) {
  auto reader = TryAcquireModeWithKey(lock_, "k", Mode::kShared);
  ASSERT_TRUE(reader.ok());
  auto writer =
      std::async(std::launch::async, [&] { return AcquireModeWithKey(Background(), lock_, "k", Mode::kExclusive); });
  // Until the writer queues, another reader still gets in.
  while (true) {
    // Probing with the non-waiting form detects the queued writer without joining the queue. Since
    // the only lasting holder is a reader, a refused probe means that a writer is waiting.
    auto probe = TryAcquireModeWithKey(lock_, "k", Mode::kShared);
    if (!probe.ok()) {
      EXPECT_TRUE(probe.error().SameAs(kErrLockHeld));
      break;
    }
    (*probe)();
    std::this_thread::yield();
  }
  (*reader)();
  auto w = writer.get();
  ASSERT_TRUE(w.ok()) << w.error().Message();
  (*w)();
}

TEST_F(FileLockTest, ReleaseActsOnce) {
  auto a = TryAcquireModeWithKey(lock_, "k", Mode::kShared);
  auto b = TryAcquireModeWithKey(lock_, "k", Mode::kShared);
  ASSERT_TRUE(a.ok() && b.ok());
  (*a)();
  (*a)();
  // The second call of the first release must not count: the readers go from 2 to 1, and the
  // remaining one still excludes a writer.
  EXPECT_TRUE(TryAcquireModeWithKey(lock_, "k", Mode::kExclusive).error().SameAs(kErrLockHeld));
  (*b)();
  auto c = TryAcquireModeWithKey(lock_, "k", Mode::kExclusive);
  ASSERT_TRUE(c.ok());
  (*c)();
  (*c)();
}

// The directory "sub" does not exist, which does not matter because ".." is resolved in the text
// and not on disk.
TEST_F(FileLockTest, RelativeAndSpacedPathsNameTheCanonicalLock) {
  char old[PATH_MAX];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  auto held = Acquire(Background(), "  ./sub/../writer.lock ");
  // Restored before the result is asserted, so a failure does not leave later tests in the
  // temporary directory. The lock is unaffected, as its path was made absolute when it was taken.
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(held.ok()) << held.error().Message();
  auto again = TryAcquireModeWithKey(lock_, lock_, Mode::kExclusive);
  EXPECT_TRUE(again.error().SameAs(kErrLockHeld));
  (*held)();
}

TEST_F(FileLockTest, ArgumentAndOpenErrors) {
  const Context bg;
  EXPECT_EQ(AcquireModeWithKey(bg, lock_, "", Mode::kShared).error().Message(), "file lock local key is empty");
  EXPECT_EQ(TryAcquireModeWithKey(lock_, "", Mode::kShared).error().Message(), "file lock local key is empty");
  EXPECT_EQ(AcquireWithExternalTimeout(bg, lock_, Duration::zero()).error().Message(),
            "external file lock timeout must be positive");
  // Both arguments are bad here; the timeout is checked before the key.
  EXPECT_EQ(AcquireWithExternalTimeoutAndKey(bg, lock_, "", Duration(-1)).error().Message(),
            "external file lock timeout must be positive");
  EXPECT_EQ(Acquire(bg, "  ").error().Message(), "file lock path is empty");

  const std::string missing = dir_.Join("no/such/dir.lock");
  // The in-process layer is taken before the open fails, so TearDown also verifies that it was
  // given back.
  auto t = TryAcquireModeWithKey(missing, missing, Mode::kExclusive);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), "try acquire file lock: open " + missing + ": no such file or directory");
  EXPECT_TRUE(Is(t.error(), kErrNotExist));
  // A missing directory is no contention, so this fails at the first attempt and does not use up
  // the second allowed.
  auto w = AcquireWithExternalTimeout(bg, missing, std::chrono::seconds(1));
  ASSERT_FALSE(w.ok());
  EXPECT_THAT(w.error().Message(), HasSubstr("acquire file lock: open " + missing));
}

TEST_F(FileLockTest, LockFileIsCreatedPrivate) {
  auto held = Acquire(Background(), lock_);
  ASSERT_TRUE(held.ok());
  struct stat st;
  ASSERT_EQ(::stat(lock_.c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  (*held)();
}

}  // namespace
}  // namespace tw::filelock
