/*
 * Tests the directory's life from first lease to deletion, the refusals of safeRemoveDir and the
 * stale scan, against real directories and locks. The fixture redirects TMPDIR, which TempRoot
 * reads on every call, so managers built in its tests work inside the test's own directory. The
 * remaining tests pass their root explicitly. Where a lock must belong to another process, the
 * test binary starts itself again as a helper that holds it until killed.
 */
#include "sessiontemp/sessiontemp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>

#include "base/path.h"
#include "identitylock/identitylock.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::sessiontemp {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Uses lstat, so a link counts as present even if its target is gone.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Points TMPDIR at a directory of the test for its duration.
class TempRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    // The directory is not created here, so the first Acquire with defaultMkDir also has to make
    // the root.
    root_ = dir_.Join("root");
    ::setenv("TMPDIR", root_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  tw::testing::TempDir dir_;
  std::string root_;
  // Keeps an unset TMPDIR apart from an empty one, so that TearDown restores the right state.
  std::optional<std::string> saved_;
};

// Changes a link's own time rather than its target's, matching the lstat in cleanupStale.
// Fractions of a second are dropped, so a time meant to sit exactly on the cutoff must be a whole
// second.
void SetMtime(const std::string& path, WallTime t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(TempRootTest, AcquireNeedsAnOwner) {
  Manager m = NewWith(RealClock(), defaultMkDir);
  Result<Lease> refused = m.Acquire();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "session temporary directory unavailable: manager closed");
  EXPECT_TRUE(Is(refused.error(), kErrUnavailable));
  EXPECT_EQ(Manager().Acquire().error().Message(), "session temporary directory unavailable: manager is nil");

  m.Retain();
  // Retain alone makes no directory; the first Acquire does.
  EXPECT_EQ(m.Dir(), "");
  Result<Lease> lease = m.Acquire();
  ASSERT_TRUE(lease.ok()) << lease.error().Message();
  std::string d = lease->Dir();
  EXPECT_EQ(Dir(d), root_);
  EXPECT_THAT(Base(d), StartsWith("tarnwick-session-tmp-"));
  struct stat st;
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(Exists(d + "/.owner.lock"));
  // The directory is locked while the process keeps it.
  EXPECT_FALSE(identitylock::TryAcquireMode(d + "/.owner.lock", identitylock::Mode::kExclusive).ok());
  // Drops the lease count to zero but leaves the directory, which is still current. The manager's
  // release then takes owners from 1 to 0 and deletes it.
  lease->Release();
  m.Release();
  EXPECT_TRUE(m.Sealed());
  EXPECT_FALSE(Exists(d));
}

// Leases a and b put the count at 2, and Rotate retires that directory while c gets a new one.
// Releasing a twice gives 1, and releasing b gives 0 and deletes.
TEST_F(TempRootTest, RotationKeepsLeasedDirectories) {
  Manager m = NewWith(RealClock(), defaultMkDir);
  m.Retain();
  Lease a = *m.Acquire();
  Lease b = *m.Acquire();
  EXPECT_EQ(a.Dir(), b.Dir());
  m.Rotate();
  Lease c = *m.Acquire();
  EXPECT_NE(c.Dir(), a.Dir());
  EXPECT_TRUE(Exists(a.Dir()));
  a.Release();
  a.Release();  // once only: b still holds the directory
  EXPECT_TRUE(Exists(b.Dir()));
  b.Release();
  // b.Dir() still names the path after the release, because the lease keeps its own copy.
  EXPECT_FALSE(Exists(b.Dir()));
  std::string current = c.Dir();
  c.Release();
  // Without leases but not yet retired, the directory stays until Rotate.
  EXPECT_TRUE(Exists(current));
  m.Rotate();
  EXPECT_FALSE(Exists(current));
  m.Release();
}

TEST_F(TempRootTest, SealingIsForGood) {
  Manager m = NewWith(RealClock(), defaultMkDir);
  // No Retain came before, so owners is already 0 and this call seals the manager at once.
  m.Release();
  EXPECT_TRUE(m.Sealed());
  m.Retain();
  EXPECT_EQ(m.Owners(), 0);
  m.Rotate();
  EXPECT_FALSE(m.Acquire().ok());
  EXPECT_TRUE(Manager().Sealed());
  EXPECT_EQ(Manager().Owners(), 0);
  Lease().Release();
}

TEST_F(TempRootTest, CreationFailuresLeaveNothing) {
  Manager m = NewWith(RealClock(), [](const std::string&) -> Result<std::string> { return Error::New("boom"); });
  m.Retain();
  EXPECT_EQ(m.Acquire().error().Message(), "session temporary directory unavailable: boom");
  // An empty Dir shows that the failed attempt left no generation behind.
  EXPECT_EQ(m.Dir(), "");
}

TEST_F(TempRootTest, ManagerTravelsInAContext) {
  Manager m = NewWith(RealClock(), defaultMkDir);
  EXPECT_FALSE(FromContext(Background()));
  // A missing manager is not stored, so the lookup finds nothing.
  EXPECT_FALSE(FromContext(WithManager(Background(), Manager())));
  Manager back = FromContext(WithManager(Background(), m));
  back.Retain();
  // The context carries a handle to the same state, so an owner added through the copy shows up in
  // m.
  EXPECT_EQ(m.Owners(), 1);
  m.Release();
}

TEST(SafeRemoveDirTest, RefusesWhatIsNotASessionDirectory) {
  tw::testing::TempDir dir;
  std::string root = dir.path();
  // The name is checked before the file system is asked, so this path need not exist.
  EXPECT_THAT(safeRemoveDir(root + "/other", root).Message(), HasSubstr("refusing to remove non-session-temp path"));
  std::filesystem::create_directories(root + "/sub/tarnwick-session-tmp-x");
  EXPECT_THAT(safeRemoveDir(root + "/sub/tarnwick-session-tmp-x", root).Message(),
              HasSubstr("refusing to remove path outside temp root"));
  dir.WriteFile("tarnwick-session-tmp-file", "x");
  EXPECT_THAT(safeRemoveDir(root + "/tarnwick-session-tmp-file", root).Message(),
              HasSubstr("refusing to remove non-directory"));
  // An Error that tests false means success: an entry already gone needs no removal.
  EXPECT_FALSE(safeRemoveDir(root + "/tarnwick-session-tmp-gone", root));
  std::filesystem::create_directories(root + "/target");
  ASSERT_EQ(::symlink((root + "/target").c_str(), (root + "/tarnwick-session-tmp-link").c_str()), 0);
  EXPECT_FALSE(safeRemoveDir(root + "/tarnwick-session-tmp-link", root));
  // The link was removed, not the directory it points to.
  EXPECT_TRUE(Exists(root + "/target"));
}

// Runs in a child process and takes the lock before signalling, so once the parent's WaitReady
// succeeds the lock is held. It then sleeps until it is killed.
TW_TEST_HELPER(HoldOwnerLock) {
  auto release = identitylock::AcquireMode(Background(), args.at(0), identitylock::Mode::kExclusive);
  if (!release.ok()) return 1;
  tw::testing::SignalReady();
  ::pause();
  return 0;
}

// Around a cutoff of 24 hours before the fake clock's now, the entry exactly on it stays and the
// one a second older goes. The locked directory, the one without the prefix and the regular file
// are old enough but stay for those reasons.
TEST(StaleCleanupTest, RemovesOnlyOldUnlockedEntries) {
  tw::testing::TempDir dir;
  std::string root = dir.path();
  FakeClock clock;
  WallTime day_ago = clock.Now() - std::chrono::hours(24);
  auto make = [&](const std::string& name, WallTime mtime) {
    std::filesystem::create_directories(root + "/" + name);
    SetMtime(root + "/" + name, mtime);
    return root + "/" + name;
  };
  std::string exact = make("tarnwick-session-tmp-exact", day_ago);
  std::string old = make("tarnwick-session-tmp-old", day_ago - std::chrono::seconds(1));
  std::string locked = make("tarnwick-session-tmp-locked", day_ago - std::chrono::hours(1));
  std::string foreign = make("other-old", day_ago - std::chrono::hours(1));
  dir.WriteFile("tarnwick-session-tmp-file", "x");
  SetMtime(root + "/tarnwick-session-tmp-file", day_ago - std::chrono::hours(1));
  std::filesystem::create_directories(root + "/target");
  ASSERT_EQ(::symlink((root + "/target").c_str(), (root + "/tarnwick-session-tmp-link").c_str()), 0);
  SetMtime(root + "/tarnwick-session-tmp-link", day_ago - std::chrono::hours(1));

  tw::testing::ChildProcess holder = tw::testing::SpawnSelf("HoldOwnerLock", {locked + "/.owner.lock"});
  ASSERT_TRUE(holder.WaitReady());
  // Creating the lock file inside the directory renewed its modification time. Without setting it
  // back, the directory would be kept for being recent and the lock would go untested.
  SetMtime(locked, day_ago - std::chrono::hours(1));

  cleanupStale(root, clock);
  EXPECT_TRUE(Exists(exact));
  EXPECT_FALSE(Exists(old));
  EXPECT_TRUE(Exists(locked));
  EXPECT_TRUE(Exists(foreign));
  EXPECT_TRUE(Exists(root + "/tarnwick-session-tmp-file"));
  EXPECT_FALSE(Exists(root + "/tarnwick-session-tmp-link"));
  EXPECT_TRUE(Exists(root + "/target"));
  holder.Kill(SIGKILL);
  holder.Wait();
}

// The link and the path with ".." both resolve to the root already claimed, so neither is scanned
// again. The root has to exist first, or the link could not be resolved to it.
TEST(StaleCleanupTest, EachRootIsScannedOncePerProcess) {
  tw::testing::TempDir dir;
  std::filesystem::create_directories(dir.Join("root"));
  ASSERT_EQ(::symlink(dir.Join("root").c_str(), dir.Join("alias").c_str()), 0);
  EXPECT_TRUE(cleanupStaleOnce(dir.Join("root"), RealClock()));
  EXPECT_FALSE(cleanupStaleOnce(dir.Join("alias"), RealClock()));
  EXPECT_FALSE(cleanupStaleOnce(dir.Join("root/../root/"), RealClock()));
  EXPECT_FALSE(cleanupStaleOnce("", RealClock()));
}

}  // namespace
}  // namespace tw::sessiontemp
