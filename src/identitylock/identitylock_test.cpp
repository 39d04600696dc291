/*
 * Checks that different spellings of one lock path act as one lock, within this process and
 * against a child process, and that failures carry their exact texts. Each test works in a
 * temporary directory where link points at real, which gives every lock file there two access
 * paths. Some tests install a volume or a hook that outlives the test body, so the fixture's
 * TearDown takes both out again before it checks that no in-process entry remains. A successful
 * acquisition hands back a release function, and a test has to call it before it ends or that
 * check fails.
 */
#include "identitylock/identitylock.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <future>

#include "filelock/filelock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pathidentity/pathidentity.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::identitylock {
namespace {

namespace fs = std::filesystem;

// Runs in the child process. Readiness is signalled only once the lock is taken, so the parent
// never tests against a lock that is not yet held; exit code 3 means it could not be taken. pause
// keeps the process, and with it the lock, alive until a signal arrives.
TW_TEST_HELPER(HoldIdentityLock) {
  auto release = TryAcquireMode(args.at(0), Mode::kExclusive);
  if (!release.ok()) return 3;
  tw::testing::SignalReady();
  pause();
  return 0;
}

// Calls every directory case-insensitive, so the folding of names can be tested whatever file
// system the test runs on.
class InsensitiveVolume : public pathidentity::Volume {
 public:
  Result<std::string> TypeName(const std::string&) override { return std::string("apfs"); }
  Result<bool> CaseSensitive(const std::string&) override { return false; }
};

// The system's answers, counted.
class CountingVolume : public pathidentity::Volume {
 public:
  Result<std::string> TypeName(const std::string& dir) override {
    ++calls;
    return pathidentity::SystemVolume().TypeName(dir);
  }
  Result<bool> CaseSensitive(const std::string& dir) override {
    ++calls;
    return pathidentity::SystemVolume().CaseSensitive(dir);
  }
  // Both questions add to this one counter, so working out one key costs 2.
  int calls = 0;
};

class IdentityLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.Join("real"));
    fs::create_directory_symlink(dir_.Join("real"), dir_.Join("link"));
  }
  // The installed volume is a local of the test body and is already destroyed here, so the pointer
  // must be cleared before anything else takes a lock. The count of 0 covers failed attempts as
  // well as released locks.
  void TearDown() override {
    internal::SetVolumeForTest(nullptr);
    internal::SetAfterResolveHookForTest(nullptr);
    EXPECT_EQ(filelock::internal::LocalEntryCount(), 0u);
  }

  tw::testing::TempDir dir_;
};

TEST_F(IdentityLockTest, SentinelIsFilelocksOwn) {
  EXPECT_TRUE(kErrLockHeld.SameAs(filelock::kErrLockHeld));
}

TEST_F(IdentityLockTest, SpellingsThroughALinkAreOneLockInProcess) {
  auto held = TryAcquireMode(dir_.Join("link/writer.lock"), Mode::kExclusive);
  ASSERT_TRUE(held.ok()) << held.error().Message();
  // Shared mode is refused too, because the holder is exclusive.
  auto other = TryAcquireMode(dir_.Join("real/writer.lock"), Mode::kShared);
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().SameAs(kErrLockHeld));

  // A waiting request waits on the in-process layer until its context ends.
  auto [ctx, cancel] = WithCancel(Background());
  // The init capture gives the lambda its own ctx; in C++17 a structured binding cannot be
  // captured by name.
  auto waiter = std::async(std::launch::async, [&, ctx = ctx] {
    return AcquireMode(ctx, dir_.Join("real/./writer.lock"), Mode::kExclusive);
  });
  cancel();
  // The waiter is joined while the first lock is still held. If the lock were released earlier,
  // the waiter might get it instead of seeing the cancellation.
  auto r = waiter.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "acquire file lock: context canceled");
  (*held)();
}

// The blanks around the name are dropped as well: " state.lock " creates real/state.lock.
TEST_F(IdentityLockTest, RelativePathUsesTheCurrentDirectoryOfTheCall) {
  char old[PATH_MAX];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir_.Join("link").c_str()), 0);
  auto held = TryAcquireMode(" state.lock ", Mode::kExclusive);
  // The old directory is restored before the result is asserted, so a failed assertion does not
  // leave later tests inside the temporary directory.
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(held.ok()) << held.error().Message();
  EXPECT_TRUE(fs::exists(dir_.Join("real/state.lock")));
  EXPECT_TRUE(TryAcquireMode(dir_.Join("real/state.lock"), Mode::kExclusive).error().SameAs(kErrLockHeld));
  (*held)();
}

// On a case-sensitive disk these two names are separate files that would not block each other, so
// the conflict can come only from the folded in-process key.
TEST_F(IdentityLockTest, CaseSpellingsAreOneLockOnCaseInsensitiveVolumes) {
  InsensitiveVolume volume;
  internal::SetVolumeForTest(&volume);
  auto held = TryAcquireMode(dir_.Join("real/Team.LOCK"), Mode::kExclusive);
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(TryAcquireMode(dir_.Join("real/team.lock"), Mode::kExclusive).error().SameAs(kErrLockHeld));
  (*held)();
}

// In-process keys do not reach across processes, so here the refusal comes from the lock on the
// file itself, which both paths lead to.
TEST_F(IdentityLockTest, AnotherProcessHoldingThroughALinkExcludesTheRealPath) {
  tw::testing::ChildProcess child = tw::testing::SpawnSelf("HoldIdentityLock", {dir_.Join("link/inbox.lock")});
  ASSERT_TRUE(child.WaitReady());
  auto r = TryAcquireMode(dir_.Join("real/inbox.lock"), Mode::kShared);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().SameAs(kErrLockHeld));
  child.Kill(SIGKILL);
  child.Wait();
}

// The hook swaps the file after its identity was first computed. Opening the path then follows the
// new link to elsewhere.lock, and the second computation gives a different identity.
TEST_F(IdentityLockTest, LockFileSwappedForALinkIsGivenBack) {
  const std::string lock = dir_.Join("real/swap.lock");
  dir_.WriteFile("real/swap.lock", "");
  dir_.WriteFile("real/elsewhere.lock", "");
  internal::SetAfterResolveHookForTest([&] {
    fs::remove(lock);
    fs::create_symlink(dir_.Join("real/elsewhere.lock"), lock);
  });
  auto r = TryAcquireMode(lock, Mode::kExclusive);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "file lock identity changed while acquiring");
  internal::SetAfterResolveHookForTest(nullptr);
  // Nothing is left locked.
  auto again = filelock::TryAcquireModeWithKey(dir_.Join("real/elsewhere.lock"), "probe", Mode::kExclusive);
  // The key "probe" is unrelated to the one used above, so this success shows that the lock on
  // elsewhere.lock itself was given back, not just the in-process entry.
  ASSERT_TRUE(again.ok());
  (*again)();
}

TEST_F(IdentityLockTest, AnUnchangedPathAsksTheVolumeOncePerAcquisition) {
  CountingVolume volume;
  internal::SetVolumeForTest(&volume);
  const std::string lock = dir_.Join("link/once.lock");
  for (int i = 0; i < 2; ++i) {
    volume.calls = 0;
    // The first round takes the path that never waits, the second the waiting one. Both must cost
    // 2 calls, so the second round also shows that no answer is kept from the first.
    auto r = i == 0 ? TryAcquireMode(lock, Mode::kExclusive) : AcquireMode(Background(), lock, Mode::kShared);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // The key's two questions (type, case), asked for the first resolution
    // only: the check after locking finds the same physical path.
    EXPECT_EQ(volume.calls, 2);
    (*r)();
  }
}

TEST_F(IdentityLockTest, MissingDirectoryFailsToOpen) {
  const std::string lock = dir_.Join("real/missing/dir/x.lock");
  auto r = TryAcquireMode(lock, Mode::kExclusive);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "try acquire file lock: open " + lock + ": no such file or directory");
  EXPECT_TRUE(Is(r.error(), kErrNotExist));

  // The directory is still missing, yet the error is about the timeout: the timeout is checked
  // before the file is opened.
  auto w = AcquireWithExternalTimeout(Background(), lock, Duration::zero());
  EXPECT_EQ(w.error().Message(), "external file lock timeout must be positive");
  auto blank = TryAcquireMode("  ", Mode::kShared);
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Message(),
            "resolve file lock identity: resolve path identity (input, invalid): path is empty");
}

}  // namespace
}  // namespace tw::identitylock
