/*
 * Tests the edit locks inside one process and against a child process that runs the helper below.
 * Each test gets its own registry directory and a short wait, which the fixture puts back
 * afterwards because both settings belong to the whole process. The tests go from a lock attempt
 * to its release or its error text, and then lock again to show that nothing stayed held. A lock
 * that leaked would make a later lock in the same test block or fail.
 */
#include "config/edit_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/environment.h"
#include "base/path.h"
#include "config/paths.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::config {
namespace {

// Holds the edit lock of the file args[1], with the registry args[0], until
// killed.
TW_TEST_HELPER(HoldConfigEditLock) {
  // The child must use the parent's registry before it locks, or the two processes would contend
  // for different lock files.
  SetConfigEditLockRegistryDirForTest(args.at(0));
  Result<ReleaseFunc> release = LockConfigFileEdits(args.at(1));
  // Returning before SignalReady keeps the parent from mistaking a failed lock for a held one.
  if (!release.ok()) return 3;
  tw::testing::SignalReady();
  ::pause();
  return 0;
}

class EditLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = scratch_.Join("registry");
    SetConfigEditLockRegistryDirForTest(registry_);
    // Tests that wait for a held lock give up after 300 ms instead of 5 s.
    SetConfigEditLockTimeoutForTest(std::chrono::milliseconds(300));
  }
  void TearDown() override {
    SetConfigEditLockRegistryDirForTest("");
    SetConfigEditLockTimeoutForTest(std::chrono::seconds(5));
  }

  tw::testing::TempHome home_;
  tw::testing::TempDir scratch_;
  std::string registry_;
};

TEST_F(EditLockTest, RealRegistryName) {
  SetConfigEditLockRegistryDirForTest("");
  Result<std::string> dir = configEditLockRegistryDir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(Dir(*dir), "/tmp");
  // The name is the fixed prefix plus 16 characters; only their number is checked, since they
  // differ between users.
  EXPECT_EQ(Base(*dir).size(), std::string("tarnwick-config-locks-").size() + 16);
  EXPECT_EQ(Base(*dir).rfind("tarnwick-config-locks-", 0), 0u);
}

TEST_F(EditLockTest, AnotherProcessHoldingTheFileMakesTheLockTimeOut) {
  const std::string user = userConfigPath();
  tw::testing::ChildProcess child = tw::testing::SpawnSelf("HoldConfigEditLock", {registry_, user});
  ASSERT_TRUE(child.WaitReady());
  struct stat st;
  // The child's lock created the registry. The mask 07777 also covers the setuid, setgid and
  // sticky bits, so the mode must be exactly 0700.
  ASSERT_EQ(::stat(registry_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const std::string project = scratch_.Join("p/tarnwick.toml");
  scratch_.WriteFile("p/tarnwick.toml", "");
  // The project file is free and the user file is held by the child, so the call fails on one of
  // two locks and must give back whatever it took.
  Result<ReleaseFunc> r = LockConfigFilesEdits({project, user});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("lock config edits: lock config edits: ", 0), 0u) << r.error().Message();
  // Nothing stays held: the project file's lock is free again, and so is
  // the edit mutex.
  Result<ReleaseFunc> again = LockConfigFileEdits(project);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  (*again)();

  // The user lock does not fail; a save of the user file would.
  ReleaseFunc user_release = LockUserConfigEdits();
  // An Error tests true when it holds a failure, so the failed file lock shows up here and not in
  // the return value of LockUserConfigEdits.
  EXPECT_TRUE(currentUserConfigEditLockError());
  user_release();
  EXPECT_FALSE(currentUserConfigEditLockError());

  // SIGKILL leaves the child no chance to release, so the lock has to end with its holder. Wait
  // makes sure the process is gone before the next attempt.
  child.Kill(SIGKILL);
  child.Wait();
  Result<ReleaseFunc> after = LockConfigFileEdits(user);
  ASSERT_TRUE(after.ok()) << after.error().Message();
  (*after)();
  (*after)();
}

TEST_F(EditLockTest, PathsAndRegistryChecks) {
  // Blank paths are dropped, and a list with nothing left is an error, not a lock on nothing.
  Result<ReleaseFunc> none = LockConfigFilesEdits({" ", ""});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "lock config edits: no config paths");

  // Two spellings of one file: one lock, and the mutex is not held twice.
  scratch_.WriteFile("p/tarnwick.toml", "");
  Result<ReleaseFunc> both =
      LockConfigFilesEdits({scratch_.Join("p/tarnwick.toml"), scratch_.Join("p/./tarnwick.toml")});
  ASSERT_TRUE(both.ok()) << both.error().Message();
  (*both)();

  // Letter case shares the lock file.
  EXPECT_EQ(*configFileEditLockPathResolved("/A/Config.toml"), *configFileEditLockPathResolved("/a/config.toml"));

  // A registry set to 0755 is secured again.
  ASSERT_EQ(::chmod(registry_.c_str(), 0755), 0);
  // Taking the lock is what repairs the mode; the chmod above must come first.
  Result<ReleaseFunc> r = LockConfigFileEdits(scratch_.Join("p/tarnwick.toml"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  (*r)();
  struct stat st;
  ASSERT_EQ(::stat(registry_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A registry that is a symbolic link is refused.
  ASSERT_EQ(::mkdir(scratch_.Join("elsewhere").c_str(), 0700), 0);
  const std::string linked = scratch_.Join("linked-registry");
  ASSERT_EQ(::symlink(scratch_.Join("elsewhere").c_str(), linked.c_str()), 0);
  SetConfigEditLockRegistryDirForTest(linked);
  Result<ReleaseFunc> unsafe = LockConfigFileEdits(scratch_.Join("p/tarnwick.toml"));
  ASSERT_FALSE(unsafe.ok());
  EXPECT_EQ(unsafe.error().Message(), "lock config edits: lock config edits: unsafe lock directory");

  // A planted link in place of a lock file is not followed.
  SetConfigEditLockRegistryDirForTest(registry_);
  Result<std::string> lock_path = configFileEditLockPathResolved(scratch_.Join("p/tarnwick.toml"));
  ASSERT_TRUE(lock_path.ok());
  // The unlink succeeds only because the earlier release left the lock file in place.
  ASSERT_EQ(::unlink(lock_path->c_str()), 0);
  ASSERT_EQ(::symlink(scratch_.Join("victim").c_str(), lock_path->c_str()), 0);
  Result<ReleaseFunc> planted = LockConfigFileEdits(scratch_.Join("p/tarnwick.toml"));
  ASSERT_FALSE(planted.ok());
  // Opening through the link would have created its target, so the target must still be missing.
  EXPECT_NE(::access(scratch_.Join("victim").c_str(), F_OK), 0);

  // A project file leading outside its project cannot be locked.
  tw::testing::TempDir outside;
  // This is a separate temporary directory, so the link leads out of the one that holds q.toml.
  outside.WriteFile("t.toml", "");
  ASSERT_EQ(::symlink(outside.Join("t.toml").c_str(), scratch_.Join("q.toml").c_str()), 0);
  Result<ReleaseFunc> escaped = LockConfigFileEdits(scratch_.Join("q.toml"));
  ASSERT_FALSE(escaped.ok());
  EXPECT_EQ(escaped.error().Message().rfind("lock config edits: project config path", 0), 0u);
}

TEST_F(EditLockTest, LockPinsTheLockedFile) {
  scratch_.WriteFile("a/tarnwick.toml", "");
  scratch_.WriteFile("b/tarnwick.toml", "");
  ASSERT_EQ(::symlink(scratch_.Join("a").c_str(), scratch_.Join("link").c_str()), 0);
  const std::string path = scratch_.Join("link/tarnwick.toml");
  Result<ReleaseFunc> r = LockConfigFileEdits(path);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(::unlink(scratch_.Join("link").c_str()), 0);
  ASSERT_EQ(::symlink(scratch_.Join("b").c_str(), scratch_.Join("link").c_str()), 0);
  // The link now leads to b, yet the pin keeps the path on a until the release; afterwards the
  // same path resolves to b.
  EXPECT_EQ(*resolveConfigReadPath(path), scratch_.Join("a/tarnwick.toml"));
  (*r)();
  EXPECT_EQ(*resolveConfigReadPath(path), scratch_.Join("b/tarnwick.toml"));
}

}  // namespace
}  // namespace tw::config
