/*
 * Exercises the roster store against real files in a temporary directory: the writer lease, the
 * per-file lock, the line journal, the identifier patterns and the field errors. Exclusion only
 * shows between processes, so those cases fork, either running a lambda in the child or starting
 * the test binary again. The journal cases put raw bytes on disk, read them back through
 * readJSONL, and compare the exact file content after an append.
 */
#include "teamroster/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/path.h"
#include "testing/temp_home.h"

namespace tw::teamroster {
namespace {

using internal::appendLine;
using internal::readJSONL;

// Runs fn in a forked child and returns its exit status.
int inChild(const std::function<int()>& fn) {
  pid_t pid = fork();
  // _exit skips the exit handlers and stdio buffers copied from the parent, so the child cannot
  // print the parent's pending output a second time.
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, which matches neither the 0 nor the 1 the lambdas return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LeaseTest, SecondLeaseFailsInThisProcessAndInAChild) {
  testing::TempDir tmp;
  Store store{tmp.Join("team")};
  auto release = store.AcquireLease();
  ASSERT_TRUE(release.ok()) << release.error().Message();
  struct stat st{};
  ASSERT_EQ(stat(store.Dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A separate Store value on the same directory is refused too, so the lease belongs to the
  // directory and not to the object.
  auto again = Store{store.Dir}.AcquireLease();
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(Is(again.error(), kErrTeamOpen));
  EXPECT_EQ(again.error().Message(), "the team is open for writing in another process");

  EXPECT_EQ(inChild([&] {
              // The child reports through its exit status, because a failed expectation inside it
              // would not be recorded in the parent.
              auto r = Store{store.Dir}.AcquireLease();
              return !r.ok() && Is(r.error(), kErrTeamOpen) ? 0 : 1;
            }),
            0);

  (*release)();
  EXPECT_EQ(inChild([&] { return Store{store.Dir}.AcquireLease().ok() ? 0 : 1; }), 0);
}

TEST(StoreTest, EmptyDirFailsEverywhere) {
  auto r = Store{}.AcquireLease();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), kErrNoStoreDir));
  EXPECT_EQ(r.error().Message(), "teamroster: no store directory");
  // The callback returns no error, so the expected one can only come from the check on the store
  // directory.
  Error err = internal::withLock(Background(), Store{}, "", "x", [] { return Error(); });
  EXPECT_TRUE(Is(err, kErrNoStoreDir));
}

std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  Error err = readJSONL(path, [&](std::string_view l) {
    out.emplace_back(l);
    return Error();
  });
  EXPECT_FALSE(err) << err.Message();
  return out;
}

TEST(JournalTest, TornLastLineIsIgnoredAndCutByTheNextAppend) {
  testing::TempDir tmp;
  std::string path = tmp.Join("log.jsonl");
  EXPECT_TRUE(lines(path).empty());  // missing file: no lines
  // The third record has no newline at its end, as after a write that was cut short.
  tmp.WriteFile("log.jsonl", "{\"n\":1}\n{\"n\":2}\n{\"n\":", 0600);
  EXPECT_EQ(lines(path), (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}"}));
  ASSERT_FALSE(appendLine(path, "{\"n\":3}"));
  EXPECT_EQ(tmp.ReadFile("log.jsonl"), "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n");

  // Here the torn fragment is the whole file, so the append has to cut back to offset zero.
  tmp.WriteFile("one.jsonl", "{\"torn\"", 0600);
  EXPECT_TRUE(lines(tmp.Join("one.jsonl")).empty());
  ASSERT_FALSE(appendLine(tmp.Join("one.jsonl"), "{}"));
  EXPECT_EQ(tmp.ReadFile("one.jsonl"), "{}\n");
}

TEST(JournalTest, RefusedLineIsCorruptWithPathAndLineNumber) {
  testing::TempDir tmp;
  tmp.WriteFile("log.jsonl", "{}\n\n  \nbad\n{}\n", 0600);
  std::string path = tmp.Join("log.jsonl");
  int calls = 0;
  Error err = readJSONL(path, [&](std::string_view l) {
    ++calls;
    return l == "bad" ? Error::New("no json") : Error();
  });
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, kErrCorrupt));
  EXPECT_EQ(err.Message(), "roster file is corrupt: " + path + " line 4: no json");
  EXPECT_EQ(calls, 2);

  tmp.WriteFile("b.jsonl", "{}\n\nbad\n", 0600);
  err = readJSONL(tmp.Join("b.jsonl"), [](std::string_view l) { return l == "bad" ? Error::New("x") : Error(); });
  EXPECT_NE(err.Message().find(" line 3: "), std::string::npos) << err.Message();
}

TEST(JournalTest, AppendCreatesFileAt0600) {
  testing::TempDir tmp;
  std::string path = tmp.Join("new.jsonl");
  // The vector is one value and so becomes one line, not one line per element.
  ASSERT_FALSE(internal::appendJSONL(path, std::vector<int>{1, 2}));
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(tmp.ReadFile("new.jsonl"), "[1,2]\n");
}

// 50 locked appends of this process's id to "<dir>/n.jsonl".
int appendFifty(const std::string& dir) {
  Store store{dir};
  std::string path = JoinPath(dir, "n.jsonl");
  for (int i = 0; i < 50; ++i) {
    Error err = internal::withLock(Background(), store, dir, "n.jsonl",
                                   [&] { return appendLine(path, "{\"pid\":" + std::to_string(getpid()) + "}"); });
    if (err) return 1;
  }
  return 0;
}

// The other writer of SerialisesWritersAcrossProcesses, started as a fresh
// process of this binary (a forked copy of a threaded test would inherit
// its locks' state).
TEST(LockTest, ChildWriter) {
  const char* dir = getenv("TEAMROSTER_LOCK_CHILD_DIR");
  if (!dir) GTEST_SKIP() << "run by SerialisesWritersAcrossProcesses";
  EXPECT_EQ(appendFifty(dir), 0);
}

TEST(LockTest, SerialisesWritersAcrossProcesses) {
  testing::TempDir tmp;
  pid_t pid = fork();
  if (pid == 0) {
    setenv("TEAMROSTER_LOCK_CHILD_DIR", tmp.path().c_str(), 1);
    execl("/proc/self/exe", "child", "--gtest_filter=LockTest.ChildWriter", static_cast<char*>(nullptr));
    // Reached only if execl fails; the parent then sees a nonzero status.
    _exit(127);
  }
  // EXPECT rather than ASSERT keeps the test going to waitpid, so the child has ended before the
  // temporary directory goes away.
  EXPECT_EQ(appendFifty(tmp.path()), 0);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string path = tmp.Join("n.jsonl");
  // 50 lines from each of the two processes; an append lost to the other writer would lower the
  // count.
  EXPECT_EQ(lines(path).size(), 100u);
  struct stat st{};
  EXPECT_EQ(stat((path + ".lock").c_str(), &st), 0);  // lock files stay
}

TEST(PatternsTest, Identifiers) {
  EXPECT_TRUE(IsAgentID("a-0123456789abcdef"));
  EXPECT_FALSE(IsAgentID("a-0123456789ABCDEF"));
  // The pattern has to cover the whole string, so even a trailing newline is refused.
  EXPECT_FALSE(IsAgentID("a-0123456789abcdef\n"));
  EXPECT_TRUE(IsGroupID("g-" + internal::randomHex()));
  EXPECT_TRUE(IsPermissionCeiling(""));
  EXPECT_FALSE(IsPermissionCeiling("root"));
  EXPECT_TRUE(IsSecretSlot("ts-0123456789abcdef0123456789abcdef"));
}

TEST(FieldErrorTest, TextAndIdentity) {
  Error err = NewFieldError("name", kErrInvalid);
  EXPECT_EQ(err.Message(), "name: field value is invalid");
  EXPECT_TRUE(Is(err, kErrInvalid));
  const FieldError* fe = As<FieldError>(err.Wrap("update"));
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->Field, "name");
}

}  // namespace
}  // namespace tw::teamroster
