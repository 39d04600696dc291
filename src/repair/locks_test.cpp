/*
 * Drives the lock requests, the node moves and the regular-file reads against real files under a
 * temporary home, so the results depend on actual directory entries and lock files. Contention is
 * produced in two ways: a second request in the same process, and a helper process that runs
 * flock(1) on the same lock file. The wait hook lets one thread play both holder and waiter,
 * because it runs between a failed attempt and the wait. Hooks, lookups and the rename replacement
 * are process-wide, so a test that installs one has to put the old state back before the next test
 * runs.
 */
#include "repair/locks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/context.h"
#include "base/path.h"
#include "config/paths.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

extern char** environ;

namespace tw::repair {
namespace {

namespace fs = std::filesystem;

// Only names ending in ".lock" count. The directory iterator throws when the directory is missing,
// so a lock request must have created it first.
size_t lockFileCount() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(config::RepairMutationLockDir())) {
    if (e.path().extension() == ".lock") ++n;
  }
  return n;
}

// Holds the flock(1) lock of args[0] in a child of this helper until the
// process group is killed.
TW_TEST_HELPER(HoldWithFlockProgram) {
  int fds[2];
  if (::pipe(fds) != 0) return 2;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string path = args.at(0);
  const char* argv[] = {"flock", "-x", path.c_str(), "sh", "-c", "echo held >&3; exec 3>&-; exec sleep 600", nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "flock", &actions, nullptr, const_cast<char**>(argv), environ) != 0) return 3;
  ::close(fds[1]);
  char buf[8];
  if (::read(fds[0], buf, sizeof buf) <= 0) return 4;
  tw::testing::SignalReady();
  int status;
  ::waitpid(pid, &status, 0);
  return 0;
}

class RepairLocksTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from the test body early. Clearing the hook here keeps a lambda that
  // refers to that test's dead locals from running in the next one.
  void TearDown() override { internal::SetLockWaitHookForTest(nullptr); }
  tw::testing::TempHome home_;
};

TEST_F(RepairLocksTest, BlankPathsTakeNoLockButNeedTheDirectory) {
  Result<Release> r = lockRepairMutations({"", "  ", "\t"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  (*r)();
  EXPECT_TRUE(fs::is_directory(config::RepairMutationLockDir()));
  // The mask keeps only the nine permission bits, so the comparison is with mode 0700 exactly.
  EXPECT_EQ((fs::status(config::RepairMutationLockDir()).permissions() & fs::perms::all), fs::perms::owner_all);
  EXPECT_EQ(lockFileCount(), 0u);

  // With all three lookups failing there is no cache directory to hold the locks, and the request
  // fails although its only path is blank.
  auto none = [] { return Result<std::string>(Error::New("no cache")); };
  config::OSDirLookups old = config::SetOSDirLookupsForTest({none, none, none});
  Result<Release> missing = lockRepairMutations({""});
  // Restored before the assertions, since a failed ASSERT would leave the function with the
  // failing lookups still installed.
  config::SetOSDirLookupsForTest(old);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "lock repair mutations: OS user cache directory is unavailable");
}

TEST_F(RepairLocksTest, OnePlaceOneLockWhateverItsSpelling) {
  home_.WriteFile("data/config.toml", "x");
  // The alias is a link in a parent position, which the identity key resolves; only a link in the
  // last element is kept as itself. The three arguments below therefore reduce to one key.
  fs::create_directory_symlink(home_.Join("data"), home_.Join("alias"));
  Result<Release> r = lockRepairMutations(
      {home_.Join("data/config.toml"), home_.Join("data/config.toml"), home_.Join("alias/config.toml")});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(lockFileCount(), 1u);
  const std::string name = fs::directory_iterator(config::RepairMutationLockDir())->path().filename();
  // 64 hex digits of a SHA-256 plus the five characters of ".lock".
  EXPECT_EQ(name.size(), 64u + 5u);
  // The lock excludes another request in this process until released, and
  // releasing twice releases once.
  Result<Release> second = lockRepairMutationsTimeout(std::chrono::milliseconds(30), {home_.Join("alias/config.toml")});
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(Is(second.error(), kErrDeadlineExceeded));
  (*r)();
  (*r)();
  Result<Release> third = lockRepairMutations({home_.Join("data/config.toml")});
  ASSERT_TRUE(third.ok()) << third.error().Message();
  // Two requests in a row show that the extra release above left no spare: the third takes the
  // lock and the fourth must still be refused.
  Result<Release> fourth = lockRepairMutationsTimeout(std::chrono::milliseconds(30), {home_.Join("data/config.toml")});
  EXPECT_FALSE(fourth.ok());
  (*third)();
}

TEST_F(RepairLocksTest, RelativeTargetIsRefused) {
  Result<Release> r = lockRepairMutations({"relative/config.toml"});
  ASSERT_FALSE(r.ok());
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // resolver's own wording open.
  EXPECT_EQ(r.error().Message().rfind("lock repair mutations: resolve target: ", 0), 0u) << r.error().Message();
}

// A missing target whose place gains a node while the request waits: a
// directory is another identity, a regular file is not.
TEST_F(RepairLocksTest, MissingTargetRevalidatedAfterWait) {
  struct Case {
    const char* name;
    bool make_dir;
    bool want_ok;
  };
  for (const Case& c : {Case{"directory", true, false}, Case{"file", false, true}}) {
    SCOPED_TRACE(c.name);
    const std::string target = home_.Join(std::string("made-") + c.name);
    Result<Release> holder = lockRepairMutations({target});
    ASSERT_TRUE(holder.ok()) << holder.error().Message();
    bool created = false;
    // The hook runs on the waiter's own thread after it has recorded the target as missing. It
    // changes the place and then releases the holder, so the next attempt can succeed and
    // revalidation sees the new node.
    internal::SetLockWaitHookForTest([&] {
      // The hook may run again if another attempt finds the lock held, but the node is to be
      // created once.
      if (created) return;
      created = true;
      if (c.make_dir) {
        fs::create_directory(target);
      } else {
        home_.WriteFile(Base(target), "new");
      }
      (*holder)();
    });
    Result<Release> waiter = lockRepairMutations({target});
    internal::SetLockWaitHookForTest(nullptr);
    EXPECT_TRUE(created);
    if (c.want_ok) {
      ASSERT_TRUE(waiter.ok()) << waiter.error().Message();
      (*waiter)();
    } else {
      ASSERT_FALSE(waiter.ok());
      EXPECT_EQ(waiter.error().Message(), "lock repair mutations: target identity changed while waiting");
      // No lock was kept by the failed request.
      Result<Release> again = lockRepairMutationsTimeout(std::chrono::milliseconds(1), {target});
      // This request first inspects the target when the directory already exists, so its
      // revalidation compares the directory with itself; only a leftover lock could make it fail.
      ASSERT_TRUE(again.ok()) << again.error().Message();
      (*again)();
    }
  }
}

TEST_F(RepairLocksTest, LockHeldByAnotherProcessTimesOut) {
  const std::string target = home_.Join("config.toml");
  {
    Result<Release> first = lockRepairMutations({target});  // creates the lock file
    ASSERT_TRUE(first.ok());
    (*first)();
  }
  const std::string lock_file = (*fs::directory_iterator(config::RepairMutationLockDir())).path();
  tw::testing::ChildProcess child = tw::testing::SpawnSelf("HoldWithFlockProgram", {lock_file});
  // Exit codes 2, 3 and 4 of the helper tell a failed pipe, spawn and read apart.
  if (!child.WaitReady()) FAIL() << "helper ended with " << child.Wait().code;
  Result<Release> r = lockRepairMutationsTimeout(std::chrono::milliseconds(100), {target});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "lock repair mutations: context deadline exceeded");
  EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded));
  child.Kill(SIGKILL);
  child.Wait();
  // The kernel drops a flock once the last descriptor for it closes, which happens as the killed
  // processes end. The long timeout leaves room for that on a slow machine.
  Result<Release> after = lockRepairMutationsTimeout(std::chrono::seconds(30), {target});
  ASSERT_TRUE(after.ok()) << after.error().Message();
  (*after)();
}

TEST_F(RepairLocksTest, RedirectionTable) {
  // Zeroed structs share device 0, so the inode numbers alone tell the nodes apart.
  struct stat file_a{}, file_b{}, dir_a{}, dir_b{};
  file_a.st_mode = S_IFREG;
  file_a.st_ino = 1;
  file_b.st_mode = S_IFREG;
  file_b.st_ino = 2;
  dir_a.st_mode = S_IFDIR;
  dir_a.st_ino = 3;
  dir_b.st_mode = S_IFDIR;
  dir_b.st_ino = 4;
  EXPECT_FALSE(repairEntryRedirected(file_a, true, file_b, true));
  EXPECT_FALSE(repairEntryRedirected(std::nullopt, false, file_b, true));
  EXPECT_FALSE(repairEntryRedirected(file_a, true, std::nullopt, false));
  EXPECT_TRUE(repairEntryRedirected(std::nullopt, false, dir_a, true));
  EXPECT_TRUE(repairEntryRedirected(dir_a, true, std::nullopt, false));
  EXPECT_FALSE(repairEntryRedirected(dir_a, true, dir_a, true));
  EXPECT_TRUE(repairEntryRedirected(dir_a, true, dir_b, true));
  // One side that is not a regular file is enough to count as redirected.
  EXPECT_TRUE(repairEntryRedirected(file_a, true, dir_a, true));
}

TEST_F(RepairLocksTest, NodeMovesNeverReplace) {
  EXPECT_EQ(*moveRepairNodeToUniqueCleanup(home_.Join("absent")), "");
  home_.WriteFile("tree/a/b", "1");
  Result<std::string> moved = moveRepairNodeToUniqueCleanup(home_.Join("tree"));
  ASSERT_TRUE(moved.ok()) << moved.error().Message();
  EXPECT_EQ(moved->rfind(home_.Join("tree") + ".tarnwick-cleanup-", 0), 0u);
  EXPECT_EQ(home_.ReadFile(Base(*moved) + "/a/b"), "1");
  EXPECT_FALSE(fs::exists(home_.Join("tree")));

  home_.WriteFile("x", "x");
  home_.WriteFile("y", "y");
  Error err = renameRepairNodeNoReplace(home_.Join("x"), home_.Join("y"));
  EXPECT_TRUE(Is(err, kErrExist)) << err.Message();
  EXPECT_EQ(home_.ReadFile("y"), "y");

  int calls = 0;
  // Each candidate name is reported as taken, which drives the move through all its attempts
  // without creating 16 files.
  internal::SetRenameNoReplaceForTest([&](std::string_view, std::string_view) {
    ++calls;
    return ErrnoError("rename", "", EEXIST);
  });
  Result<std::string> full = moveRepairNodeToUniqueCleanup(home_.Join("x"));
  // The replacement captures the local counter by reference, so it is removed before an assertion
  // can leave the test.
  internal::SetRenameNoReplaceForTest(nullptr);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().Message(), "remove repair node: cannot allocate cleanup path");
  EXPECT_EQ(calls, 16);
}

TEST_F(RepairLocksTest, RegularFileReads) {
  home_.WriteFile("conf/config.toml", "a = 1\n");
  fs::create_symlink(home_.Join("conf/config.toml"), home_.Join("link.toml"));
  EXPECT_EQ(*readRepairRegularFile(home_.Join("conf/config.toml")), "a = 1\n");
  Result<std::string> link = readRepairRegularFile(home_.Join("link.toml"));
  ASSERT_FALSE(link.ok());
  // The link is refused by the open itself, although it points at a readable regular file.
  EXPECT_EQ(ErrnoOf(link.error()), ELOOP);
  Result<std::string> dir = readRepairRegularFile(home_.Join("conf"));
  ASSERT_FALSE(dir.ok());
  // A directory can be opened read-only, so this refusal comes from the type check, and the
  // message carries the base name only.
  EXPECT_EQ(dir.error().Message(), "conf is not a regular file");
}

}  // namespace
}  // namespace tw::repair
