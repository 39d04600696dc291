/*
 * Runs the atomic write functions against real temporary directories and checks content,
 * permission bits, error text and leftover temporary files. An Error is true when it holds a
 * failure, so ASSERT_FALSE around a call means that the call succeeded. Failures that the machine
 * will not produce on demand come from the hooks in internal::Hooks(), which are shared by the
 * whole process and have to be reset before the locals they capture go away. Kill tests start this
 * same binary as a child running one of the TW_TEST_HELPER loops, wait for its ready signal, kill
 * it and then look at what is on disk.
 */
#include "fileutil/atomic_write.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fileutil/dir_handle.h"
#include "fileutil/stale_temps.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/child_process.h"

namespace tw::fileutil {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Owns a fresh directory and removes it with everything in it on destruction, so whatever lives
// inside, such as a mounted volume, has to be gone first.
class TempDir {
 public:
  explicit TempDir(const char* base = nullptr) {
    // The base given wins, then TMPDIR, then /tmp. mkdtemp writes the chosen name over the X
    // characters, which is why the template is a local string that can be changed.
    std::string tmpl = std::string(base ? base : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp")) + "/fileutil-XXXXXX";
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The overload with an error code reports a failed removal through ec instead of throwing a
    // filesystem error out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string, so an empty result alone does not prove
// that the file exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets up files with direct system calls, so it works even while a failing write hook is
// installed. The chmod after the write gives the exact mode: open lets the umask reduce its mode
// and ignores it for a file that already exists. A failed ASSERT leaves only this helper, not the
// calling test.
void WriteRaw(const std::string& path, std::string_view data, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
  ::chmod(path.c_str(), mode);
}

// Follows symbolic links, and the mask drops the file type but keeps the setuid, setgid and sticky
// bits. When stat fails the expectation is recorded and the zeroed struct gives mode 0.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names in dir that look like our temporary files.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> out;
  // Looks at one level only, so callers pass the directory that holds the target itself, for
  // instance sub + "/x/y".
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename();
    if (name.starts_with(".atomic-")) out.push_back(name);
  }
  return out;
}

// The umask belongs to the process, and the only way to read it is to set it: umask returns the
// old value, which the destructor puts back even when an ASSERT leaves the test early.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t m) : old_(::umask(m)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

// Rewrites args[0] with whole versions of alternating content until killed.
TW_TEST_HELPER(RewriteForever) {
  const std::string a(256 * 1024, 'a');
  const std::string b(256 * 1024, 'b');
  // The first whole version is in place before the ready signal, so a parent that kills the child
  // after WaitReady has a complete file to read.
  if (AtomicWriteFileStrict(args.at(0), a, 0644)) return 3;
  tw::testing::SignalReady();
  for (int i = 0;; ++i) {
    // Round 0 writes b over the first a, round 1 writes a, and so on, so each replacement changes
    // every byte. The loop ends only on a failed write, and then the parent sees an exit instead
    // of SIGKILL.
    if (AtomicWriteFileStrict(args.at(0), i % 2 ? a : b, 0644)) return 4;
  }
}

class AtomicWriteTest : public ::testing::Test {
 protected:
  // Runs after the test body, also when an ASSERT ended it early. Hooks set in the tests capture
  // locals by reference, so they must not outlive the test.
  void TearDown() override { internal::ResetHooks(); }
  TempDir dir_;
};

using Writer = Error (*)(std::string_view, std::string_view, mode_t);
struct NamedWriter {
  const char* name;
  Writer fn;
};
// The writers that create missing parent directories and apply perm exactly to a new file. The
// name serves both as trace text and as part of the paths, which keeps the writers from meeting
// each other's files.
const NamedWriter kWriters[] = {
    {"AtomicWriteFile", &AtomicWriteFile},
    {"AtomicWriteFileStrict", &AtomicWriteFileStrict},
    {"AtomicOverwriteFileStrict", &AtomicOverwriteFileStrict},
    {"AtomicCreateFile", &AtomicCreateFile},
    {"AtomicReplaceFileOrdered", &AtomicReplaceFileOrdered},
};

TEST_F(AtomicWriteTest, NewFileGetsExactModeAndMissingDirectories) {
  for (const auto& w : kWriters) {
    SCOPED_TRACE(w.name);
    for (mode_t perm : {0600, 0644}) {
      // to_string prints the mode in decimal, so 0600 gives a directory ending in 384 and 0644 one
      // ending in 420. Each combination thus starts with none of its directories present.
      const std::string sub = dir_ / (std::string(w.name) + std::to_string(perm));
      const std::string path = sub + "/x/y/file";
      {
        // With a umask of 0 nothing trims the modes of the created directories, so the checks
        // below see exactly what the writer asked for.
        UmaskScope mask(0);
        ASSERT_FALSE(w.fn(path, "hello", perm)) << path;
      }
      EXPECT_EQ(ReadAll(path), "hello");
      EXPECT_EQ(ModeOf(path), perm);
      // 0600 grants nothing to group or others, so the directories get 0700; 0644 grants read to
      // both, so they get 0755.
      const mode_t dir_mode = perm == 0600 ? 0700 : 0755;
      EXPECT_EQ(ModeOf(sub), dir_mode);
      EXPECT_EQ(ModeOf(sub + "/x/y"), dir_mode);
      EXPECT_THAT(Leftovers(sub + "/x/y"), ::testing::IsEmpty());
    }
  }
}

TEST_F(AtomicWriteTest, ExplicitModeIgnoresRestrictiveUmask) {
  // A mode passed only to open would come out as 0600 here, because 077 strips the group and other
  // bits of 0644.
  UmaskScope mask(077);
  for (const auto& w : kWriters) {
    SCOPED_TRACE(w.name);
    const std::string path = dir_ / w.name;
    ASSERT_FALSE(w.fn(path, "data", 0644));
    EXPECT_EQ(ModeOf(path), 0644u);
  }
}

TEST_F(AtomicWriteTest, ReplacingWritersReplaceContentAndLeaveNoTemporary) {
  // AtomicCreateFile is left out because it refuses an existing target, and
  // AtomicOverwriteFileStrict because it would keep the old 0644 instead of taking 0600.
  for (Writer fn : {&AtomicWriteFile, &AtomicWriteFileStrict, &ReplaceDisposableFile, &AtomicReplaceFileOrdered}) {
    const std::string path = dir_ / "replace";
    // The old content is longer than the new, so writing over it in place without truncating would
    // leave a visible tail.
    WriteRaw(path, "old content that is longer");
    ASSERT_FALSE(fn(path, "new", 0600));
    EXPECT_EQ(ReadAll(path), "new");
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_THAT(Leftovers(dir_.path()), ::testing::IsEmpty());
  }
}

TEST_F(AtomicWriteTest, CreateFileRefusesExistingTargetAndKeepsFirstContent) {
  const std::string path = dir_ / "once";
  ASSERT_FALSE(AtomicCreateFile(path, "first", 0644));
  Error err = AtomicCreateFile(path, "second", 0644);
  ASSERT_TRUE(err);
  // The message is checked in two parts because the random part of the temporary name stands
  // between them.
  EXPECT_THAT(err.Message(), StartsWith("publish new file " + path + ": link " + dir_.path() + "/.atomic-"));
  EXPECT_THAT(err.Message(), HasSubstr(".tmp " + path + ": file exists"));
  EXPECT_TRUE(Is(err, kErrExist));
  EXPECT_EQ(ReadAll(path), "first");
  EXPECT_THAT(Leftovers(dir_.path()), ::testing::IsEmpty());
}

TEST_F(AtomicWriteTest, OverwriteStrictWritesThroughLinkAndKeepsTargetMode) {
  const std::string target = dir_ / "target";
  const std::string link = dir_ / "link";
  WriteRaw(target, "old", 0640);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // The 0600 passed here must lose to the 0640 of the existing target. A rename onto the link's
  // own name would turn the link into a regular file and leave "old" in the target.
  ASSERT_FALSE(AtomicOverwriteFileStrict(link, "new", 0600));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadAll(target), "new");
  EXPECT_EQ(ModeOf(target), 0640u);
  EXPECT_THAT(Leftovers(dir_.path()), ::testing::IsEmpty());
}

// A small tmpfs, mounted for the test when we may; otherwise the disk fills
// through the write seam.
class SmallVolume {
 public:
  explicit SmallVolume(const std::string& at) : at_(at) {
    ::mkdir(at_.c_str(), 0755);
    // Mounting needs privileges. When it fails the directory stays an ordinary one on the
    // surrounding volume, and callers ask mounted() to choose another way.
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~SmallVolume() {
    // MNT_DETACH takes the volume out of the tree even if something still uses it. A SmallVolume
    // local to a test goes before the fixture's dir_, which can then remove the bare mount point.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_ = false;
};

TEST_F(AtomicWriteTest, FullDiskFailsCleanlyAndKeepsOldTarget) {
  const std::string mnt = dir_ / "vol";
  SmallVolume vol(mnt);
  if (!vol.mounted()) {
    // Fails each write that goes through the seam, which gives the same error as a full volume.
    // WriteRaw below does not use the seam and can still place the old file.
    internal::Hooks().write = [](int, const void*, size_t) -> ssize_t {
      errno = ENOSPC;
      return -1;
    };
  }
  const std::string path = mnt + "/state.json";
  WriteRaw(path, "old");
  // 1 MiB cannot fit into the 64 KiB volume, so the write fails part way at the latest.
  const std::string big(1 << 20, 'x');
  for (Writer fn : {&AtomicWriteFile, &AtomicWriteFileStrict, &AtomicCreateFile}) {
    Error err = fn(path, big, 0644);
    ASSERT_TRUE(err);
    // AtomicCreateFile gives this message too, although its target exists: the bytes are written
    // before the link is tried, so the full disk is met first.
    EXPECT_THAT(err.Message(), StartsWith("write tmp for " + path + ": write " + mnt + "/.atomic-"));
    EXPECT_THAT(err.Message(), HasSubstr("no space left on device"));
    EXPECT_EQ(ErrnoOf(err), ENOSPC);
    EXPECT_EQ(ReadAll(path), "old");
    EXPECT_THAT(Leftovers(mnt), ::testing::IsEmpty());
  }
}

TEST_F(AtomicWriteTest, FailedFlushOfTemporaryRemovesIt) {
  internal::Hooks().fsync = [](int) {
    errno = EIO;
    return -1;
  };
  const std::string path = dir_ / "f";
  Error err = AtomicWriteFileStrict(path, "x", 0644);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("fsync tmp for " + path + ": "));
  // The flush comes before the rename, so its failure means that the name was never given.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_THAT(Leftovers(dir_.path()), ::testing::IsEmpty());
  // The ordered replacement flushes its content before the rename too.
  WriteRaw(path, "old");
  err = AtomicReplaceFileOrdered(path, "new", 0644);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("fsync tmp for " + path + ": "));
  EXPECT_EQ(ReadAll(path), "old");
  EXPECT_THAT(Leftovers(dir_.path()), ::testing::IsEmpty());
}

TEST_F(AtomicWriteTest, DisposableReplacementFlushesNothing) {
  int flushes = 0;
  // Reports success and only counts, so a flush of either the file or its directory would show in
  // the counter without failing the write.
  internal::Hooks().fsync = [&](int) {
    ++flushes;
    return 0;
  };
  const std::string path = dir_ / "sub/cache";
  ASSERT_FALSE(ReplaceDisposableFile(path, "one", 0600));
  ASSERT_FALSE(ReplaceDisposableFile(path, "two", 0600));
  EXPECT_EQ(ReadAll(path), "two");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(flushes, 0);
  EXPECT_THAT(Leftovers(dir_ / "sub"), ::testing::IsEmpty());
}

// A produced file holds exactly the pieces handed over, small ones gathered
// into few writes; a producer that fails publishes nothing and leaves no
// temporary file.
TEST_F(AtomicWriteTest, ProducedDisposableFileHoldsThePiecesInOrder) {
  int writes = 0;
  internal::Hooks().write = [&](int fd, const void* buf, size_t n) {
    ++writes;
    return ::write(fd, buf, n);
  };
  std::vector<std::string> pieces;
  for (int i = 0; i < 3000; ++i) pieces.push_back(std::to_string(i) + ",");
  // The sizes sit around the 64 KiB block: exactly one block, a single byte, more than three
  // blocks at once, one byte short of a block, and nothing at all.
  pieces.push_back(std::string(64 * 1024, 'a'));
  pieces.push_back("b");
  pieces.push_back(std::string(200 * 1024, 'c'));
  pieces.push_back(std::string(64 * 1024 - 1, 'd'));
  pieces.push_back("");
  std::string want;
  for (const std::string& p : pieces) want += p;
  const std::string path = dir_ / "sub/produced";
  ASSERT_FALSE(ReplaceDisposableFileFrom(
      path,
      [&](const WriteSink& sink) {
        for (const std::string& p : pieces) TW_TRY(sink(p));
        return Error();
      },
      0600));
  EXPECT_EQ(ReadAll(path), want);
  EXPECT_EQ(ModeOf(path), 0600u);
  // The numbers take 13,890 bytes and all pieces together 349,762, which is five full blocks and a
  // rest of 22,082, so six writes are enough. One write for each piece would need about 3,000.
  EXPECT_LE(writes, 6);
  EXPECT_THAT(Leftovers(dir_ / "sub"), ::testing::IsEmpty());

  Error err = ReplaceDisposableFileFrom(
      path,
      [&](const WriteSink& sink) {
        // 100 KiB is more than one block, so the producer gives up after a full block has been
        // gathered and not before anything was handed over.
        TW_TRY(sink(std::string(100 * 1024, 'x')));
        return Error::New("producer gave up");
      },
      0600);
  // The producer's own error comes back unchanged, without a prefix such as "write tmp for".
  EXPECT_EQ(err.Message(), "producer gave up");
  EXPECT_EQ(ReadAll(path), want);
  EXPECT_THAT(Leftovers(dir_ / "sub"), ::testing::IsEmpty());
}

TEST_F(AtomicWriteTest, CrossVolumeRenameCopiesWhenLenientAndFailsWhenStrict) {
  // Each rename through the seam now looks like a move between volumes, so only a copy can bring
  // new content to the target.
  internal::Hooks().rename = [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
  const std::string path = dir_ / "moved";
  WriteRaw(path, "old");
  ASSERT_FALSE(AtomicWriteFile(path, "copied", 0640));
  EXPECT_EQ(ReadAll(path), "copied");
  EXPECT_EQ(ModeOf(path), 0640u);
  EXPECT_THAT(Leftovers(dir_.path()), ::testing::IsEmpty());

  // The same failure without the copy fallback: the target keeps what the lenient write put there.
  Error err = AtomicWriteFileStrict(path, "strict", 0644);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("rename " + dir_.path() + "/.atomic-"));
  EXPECT_THAT(err.Message(), HasSubstr(".tmp " + path + ": invalid cross-device link"));
  EXPECT_EQ(ErrnoOf(err), EXDEV);
  EXPECT_EQ(ReadAll(path), "copied");
  EXPECT_THAT(Leftovers(dir_.path()), ::testing::IsEmpty());
}

TEST_F(AtomicWriteTest, ReplaceAcrossRealVolumesCopiesClaimRefuses) {
  const std::string mnt = dir_ / "vol";
  SmallVolume vol(mnt);
  std::string other = vol.mounted() ? mnt : "/dev/shm";
  struct stat a{}, b{};
  // A second volume is needed for a real EXDEV. Without a mount /dev/shm is tried, and equal
  // device numbers mean that a rename would simply work, so the test is skipped.
  if (::stat(other.c_str(), &a) != 0 || ::stat(dir_.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second volume";
  }
  // Declared after vol, so it is destroyed first and its directory is removed while the volume is
  // still mounted.
  TempDir far(other.c_str());
  const std::string source = far / "src";
  const std::string target = dir_ / "dst";

  // 0604 is an unusual mode, so finding it on the target shows that the copy took it from the
  // source and not from a default.
  WriteRaw(source, "payload", 0604);
  // ClaimRename goes first because it must leave the source in place, while ReplaceFile uses it
  // up.
  Error err = ClaimRename(source, target);
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrnoOf(err), EXDEV);
  EXPECT_TRUE(fs::exists(source));

  ASSERT_FALSE(ReplaceFile(source, target));
  EXPECT_EQ(ReadAll(target), "payload");
  EXPECT_EQ(ModeOf(target), 0604u);
  EXPECT_FALSE(fs::exists(source));
}

TEST_F(AtomicWriteTest, RenameRetriesWithGrowingWaitsWhileSourceExists) {
  std::vector<std::chrono::milliseconds> waits;
  int attempts = 0;
  internal::Hooks().rename = [&](const char*, const char*) {
    ++attempts;
    errno = EBUSY;
    return -1;
  };
  // Records the waits instead of sleeping; the real ones would add up to 20 * (1 + ... + 12) =
  // 1560 ms.
  internal::Hooks().sleep = [&](std::chrono::milliseconds d) { waits.push_back(d); };
  const std::string source = dir_ / "s";
  WriteRaw(source, "x");
  Error err = ReplaceFile(source, dir_ / "t");
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrnoOf(err), EBUSY);
  // One first attempt and kRenameMaxRetries retries. The numbers here are literals, so a change of
  // the retry constants has to be made here as well.
  EXPECT_EQ(attempts, 13);
  ASSERT_EQ(waits.size(), 12u);
  // The waits grow from 20 ms before the first retry to 240 ms before the twelfth.
  for (size_t i = 0; i < waits.size(); ++i) EXPECT_EQ(waits[i].count(), 20 * static_cast<long>(i + 1));
}

TEST_F(AtomicWriteTest, RenameRetriesStopWhenSourceVanishes) {
  const std::string source = dir_ / "s";
  int attempts = 0;
  internal::Hooks().rename = [&](const char*, const char*) {
    ++attempts;
    errno = EBUSY;
    return -1;
  };
  // The source disappears during the first wait, as if another process had taken it.
  internal::Hooks().sleep = [&](std::chrono::milliseconds) { ::unlink(source.c_str()); };
  WriteRaw(source, "x");
  Error err = ClaimRename(source, dir_ / "t");
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrnoOf(err), EBUSY);
  // Attempt 1 fails with the source present, the wait removes it, attempt 2 fails and finds no
  // source, so the retries end. The error is still the EBUSY of the rename, not a missing file.
  EXPECT_EQ(attempts, 2);
}

TEST_F(AtomicWriteTest, SyncParentDirToleratesUnsupportedFlush) {
  const std::string path = dir_ / "f";
  // The file itself does not exist; only its parent directory is opened and flushed.
  EXPECT_FALSE(SyncParentDir(path));
  struct Case {
    int code;
    bool fails;
  };
  // EOPNOTSUPP has the same value as ENOTSUP on Linux. EIO stands for a real failure, which must
  // still be reported.
  for (Case c : {Case{EOPNOTSUPP, false}, Case{EINVAL, false}, Case{ENOSYS, false}, Case{EIO, true}}) {
    internal::Hooks().fsync = [&](int) {
      errno = c.code;
      return -1;
    };
    Error err = SyncParentDir(path);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.code;
    if (c.fails) {
      EXPECT_THAT(err.Message(), StartsWith("fsync parent dir for " + path + ": "));
    }
  }
  // The hook refers to the loop's c, which is gone by now. The next case fails on opening the
  // directory, before a flush could be tried.
  internal::ResetHooks();
  Error err = SyncParentDir(dir_ / "missing/f");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("open parent dir for fsync " + (dir_ / "missing/f") + ": "));
  EXPECT_TRUE(Is(err, kErrNotExist));
}

TEST_F(AtomicWriteTest, RenameNoReplaceRefusesExistingTarget) {
  const std::string a = dir_ / "a";
  const std::string b = dir_ / "b";
  WriteRaw(a, "A");
  WriteRaw(b, "B");
  Error err = RenameNoReplace(a, b);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, kErrExist));
  EXPECT_EQ(ReadAll(a), "A");
  EXPECT_EQ(ReadAll(b), "B");
  ASSERT_FALSE(RenameNoReplace(a, dir_ / "c"));
  EXPECT_EQ(ReadAll(dir_ / "c"), "A");
  EXPECT_FALSE(fs::exists(a));
}

// A folder and a file trade places; a missing side fails and changes
// nothing.
TEST_F(AtomicWriteTest, ExchangePathsSwapsTwoEntries) {
  const std::string a = dir_ / "a";
  const std::string b = dir_ / "b";
  fs::create_directories(a);
  WriteRaw(a + "/inside", "A");
  WriteRaw(b, "B");
  // A directory and a file are swapped, which a plain rename would refuse. The directory's content
  // moves along with its name.
  ASSERT_FALSE(ExchangePaths(a, b));
  EXPECT_EQ(ReadAll(a), "B");
  EXPECT_EQ(ReadAll(b + "/inside"), "A");
  Error err = ExchangePaths(a, dir_ / "missing");
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, kErrNotExist));
  EXPECT_EQ(ReadAll(a), "B");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(AtomicWriteTest, WriterKilledMidWriteLeavesOneWholeVersion) {
  const std::string path = dir_ / "state.json";
  for (int round = 0; round < 5; ++round) {
    tw::testing::ChildProcess child = tw::testing::SpawnSelf("RewriteForever", {path});
    ASSERT_TRUE(child.WaitReady());
    child.Kill(SIGKILL);
    EXPECT_EQ(child.Wait().signal, SIGKILL);
    // Leftovers are not checked here, because a kill may strike while the temporary file has a
    // name.
    const std::string content = ReadAll(path);
    // Both versions are 256 KiB of one letter, so a torn file would show by its size and a mixed
    // one by failing both comparisons below.
    ASSERT_EQ(content.size(), 256u * 1024);
    EXPECT_TRUE(content == std::string(content.size(), 'a') || content == std::string(content.size(), 'b'));
    EXPECT_EQ(ModeOf(path), 0644u);
  }
}

TEST_F(AtomicWriteTest, ConcurrentWritersNeverMixContent) {
  const std::string path = dir_ / "shared";
  std::vector<std::string> versions;
  // Each version is a single letter repeated, so a file mixed from two writers would equal none of
  // the eight.
  for (int i = 0; i < 8; ++i) versions.push_back(std::string(64 * 1024, static_cast<char>('a' + i)));
  std::vector<std::jthread> threads;
  for (const std::string& v : versions) {
    threads.emplace_back([&path, &v] {
      for (int k = 0; k < 10; ++k) EXPECT_FALSE(AtomicWriteFile(path, v, 0644));
    });
  }
  // Destroying a jthread joins it, so all 80 writes are finished before the file and the directory
  // are examined.
  threads.clear();
  EXPECT_THAT(versions, ::testing::Contains(ReadAll(path)));
  EXPECT_THAT(Leftovers(dir_.path()), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tw::fileutil

namespace tw::fileutil {
namespace {

// A file whose last change lies `age` in the past.
void writeAged(const std::string& path, std::chrono::seconds age) {
  // The stream is a temporary that closes at the end of this statement. The times are set
  // afterwards, since a later flush would move them back to now. An existing file is cut down to
  // this one byte.
  std::ofstream(path) << "x";
  const auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(StaleAtomicTempsTest, OnlyOldTemporaryFilesGo) {
  TempDir tmp;
  const std::string dir = tmp.path();
  const std::chrono::seconds old{3600}, fresh{1};
  writeAged(dir + "/.atomic-123.tmp", old);    // a leftover
  writeAged(dir + "/.atomic-456.tmp", fresh);  // a write in progress
  writeAged(dir + "/.atomic-12x.tmp", old);    // not our name
  writeAged(dir + "/manifest.json", old);      // data
  std::filesystem::create_directory(dir + "/.atomic-9.tmp");
  std::filesystem::create_symlink(dir + "/manifest.json", dir + "/.atomic-77.tmp");
  // The result is the number of files removed, here only .atomic-123.tmp.
  EXPECT_EQ(RemoveStaleAtomicTemps(dir, std::chrono::system_clock::now()), 1);
  // A set, because the order in which a directory is listed is unspecified.
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{".atomic-456.tmp", ".atomic-12x.tmp", "manifest.json", ".atomic-9.tmp",
                                         ".atomic-77.tmp"}));
  // A missing directory counts as nothing removed, not as a failure.
  EXPECT_EQ(RemoveStaleAtomicTemps(dir + "/missing", std::chrono::system_clock::now()), 0);
}

// While the content is being written no name in the directory holds it,
// so a kill then leaves nothing behind (where the file system makes unnamed
// files; tmpfs and ext4 do).
TEST(UnnamedTemporaryTest, NoNameHoldsTheContentWhileItIsWritten) {
  TempDir tmp;
  const std::string dir = tmp.path();
  {
    // Probe: this file system makes unnamed files.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) GTEST_SKIP() << "no O_TMPFILE here";
    ::close(fd);
  }
  // AtomicWriteFileAt gets an existing target and takes the replacing path, while "created" must
  // not exist yet for AtomicCreateFileAt.
  std::ofstream(dir + "/replaced") << "old";
  Result<DirHandle> handle = DirHandle::Open(dir);
  ASSERT_TRUE(handle.ok());
  std::vector<std::string> seen_during_write;
  // Lists the directory at each write, the moment when a named temporary file would be visible,
  // and then passes the bytes on to the real call.
  internal::Hooks().write = [&](int fd, const void* buf, size_t n) -> ssize_t {
    for (const std::string& name : Leftovers(dir)) seen_during_write.push_back(name);
    return ::write(fd, buf, n);
  };
  using WriterAt = Error (*)(const DirHandle&, std::string_view, std::string_view, mode_t);
  struct Case {
    WriterAt fn;
    const char* name;
  };
  for (const Case& c : {Case{&AtomicWriteFileAt, "replaced"}, Case{&AtomicCreateFileAt, "created"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.fn(*handle, c.name, "new content", 0640));
    EXPECT_EQ(ReadAll(dir + "/" + c.name), "new content");
    EXPECT_EQ(ModeOf(dir + "/" + c.name), 0640u);
  }
  ASSERT_FALSE(AtomicWriteFile(dir + "/by-path", "x", 0600));
  ASSERT_FALSE(AtomicCreateFile(dir + "/created-by-path", "x", 0600));
  // This test has no fixture to reset the hooks, and the installed one refers to dir and
  // seen_during_write.
  internal::ResetHooks();
  EXPECT_THAT(seen_during_write, ::testing::IsEmpty());
  EXPECT_THAT(Leftovers(dir), ::testing::IsEmpty());
}

// A prepared new file is in no name of its directory until it is created,
// then holds exactly its bytes and mode as AtomicCreateFileAt makes them; an
// existing target is kept (and the error says it exists), and a prepared
// file dropped leaves nothing.
TEST(UnnamedTemporaryTest, PreparedNewFilesAreNamedOnlyWhenCreated) {
  TempDir tmp;
  const std::string dir = tmp.path();
  Result<DirHandle> handle = DirHandle::Open(dir);
  ASSERT_TRUE(handle.ok());
  std::string big;
  // 7 and 256 share no factor, so the values 0, 7, 14, ... run through all 256 byte values, zero
  // included, before they repeat. 300,000 bytes also need more than four blocks of 64 KiB.
  for (int i = 0; i < 300000; ++i) big.push_back(static_cast<char>(i * 7 % 256));
  struct Case {
    std::string name;
    std::string data;
    mode_t perm;
  };
  for (const Case& c : {Case{"empty", "", 0644}, Case{"small", "new content\n", 0640}, Case{"big", big, 0600}}) {
    SCOPED_TRACE(c.name);
    Result<PreparedNewFile> prepared = PrepareNewFileAt(*handle, c.name, c.data, c.perm);
    ASSERT_TRUE(prepared.ok()) << prepared.error().Message();
    EXPECT_FALSE(std::filesystem::exists(dir + "/" + c.name));
    EXPECT_THAT(Leftovers(dir), ::testing::IsEmpty());
    // Data and mode are passed again because the first step may have held nothing, and then this
    // step writes the bytes. The move hands over the descriptor.
    ASSERT_FALSE(CreatePreparedFileAt(*handle, c.name, c.data, c.perm, std::move(*prepared)));
    ASSERT_FALSE(AtomicCreateFileAt(*handle, c.name + ".whole", c.data, c.perm));
    EXPECT_EQ(ReadAll(dir + "/" + c.name), c.data);
    EXPECT_EQ(ReadAll(dir + "/" + c.name), ReadAll(dir + "/" + c.name + ".whole"));
    // For the empty case this is also the proof that the file exists, since ReadAll gives an empty
    // string for a missing file too.
    EXPECT_EQ(ModeOf(dir + "/" + c.name), c.perm);
  }
  // The target appeared after the preparation.
  Result<PreparedNewFile> late = PrepareNewFileAt(*handle, "taken", "mine", 0644);
  ASSERT_TRUE(late.ok());
  // The target appears between the two steps, so only the link in the second step can notice it.
  std::ofstream(dir + "/taken") << "theirs";
  Error taken = CreatePreparedFileAt(*handle, "taken", "mine", 0644, std::move(*late));
  EXPECT_TRUE(Is(taken, kErrExist)) << taken.Message();
  EXPECT_EQ(ReadAll(dir + "/taken"), "theirs");
  {
    // Leaving the block closes the only descriptor of the file, and the kernel frees a file that
    // has neither a name nor an open descriptor.
    Result<PreparedNewFile> dropped = PrepareNewFileAt(*handle, "dropped", big, 0644);
    ASSERT_TRUE(dropped.ok());
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/dropped"));
  EXPECT_THAT(Leftovers(dir), ::testing::IsEmpty());
  EXPECT_FALSE(PrepareNewFileAt(*handle, "a/b", "x", 0644).ok());  // not one name
}

// A write beneath a directory handle (the file tools' way) removes what
// killed writes left there before it.
TEST(UnnamedTemporaryTest, WriteInADirectoryRemovesItsOldLeftovers) {
  TempDir tmp;
  const std::string dir = tmp.path();
  writeAged(dir + "/.atomic-4242.tmp", std::chrono::seconds(3600));
  writeAged(dir + "/.atomic-4343.tmp", std::chrono::seconds(1));  // another writer's, in progress
  Result<DirHandle> handle = DirHandle::Open(dir);
  ASSERT_TRUE(handle.ok());
  ASSERT_FALSE(AtomicWriteFileAt(*handle, "file.txt", "data", 0644));
  EXPECT_THAT(Leftovers(dir), ::testing::ElementsAre(".atomic-4343.tmp"));
}

// A helper that replaces one large file over and over until it is killed.
TW_TEST_HELPER(RewriteUntilKilled) {
  Result<DirHandle> handle = DirHandle::Open(args.at(0));
  if (!handle.ok()) return 2;
  // 8 MiB make each write long enough that a kill at an arbitrary moment has a fair chance to fall
  // inside it.
  const std::string big(8 << 20, 'y');
  // The signal comes before the first write, unlike in RewriteForever, so after a kill big.txt may
  // not exist at all.
  tw::testing::SignalReady();
  for (;;) {
    if (AtomicWriteFileAt(*handle, "big.txt", big, 0644)) return 3;
  }
}

// Killed in the middle of writing, a replacement leaves no hidden copy of
// the file beside it. Only a kill between the link of the finished content
// and its rename can leave the name, which the next write in the directory
// removes once it is old enough not to be another writer's.
TEST(UnnamedTemporaryTest, KilledWritesLeaveNoHiddenCopy) {
  TempDir tmp;
  const std::string dir = tmp.path();
  {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) GTEST_SKIP() << "no O_TMPFILE here";
    ::close(fd);
  }
  for (int i = 0; i < 8; ++i) {
    tw::testing::ChildProcess child = tw::testing::SpawnSelf("RewriteUntilKilled", {dir});
    ASSERT_TRUE(child.WaitReady());
    // The waits run from 20 ms to 139 ms in steps of 17, so that the kills strike at different
    // points of the rewriting.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 17 * i));
    child.Kill(SIGKILL);
    EXPECT_EQ(child.Wait().signal, SIGKILL);
  }
  const std::vector<std::string> left = Leftovers(dir);
  // Each killed child can leave at most one name, so eight rounds leave at most eight.
  EXPECT_LE(left.size(), 8u);
  for (const std::string& name : left) {
    // The in-between name holds the whole new content, never a part of it.
    struct stat st{};
    ASSERT_EQ(::stat((dir + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 8 << 20) << name;
    // Makes the file old enough to be removed by the write below. It also cuts it to one byte, so
    // the size has to be checked first.
    writeAged(dir + "/" + name, std::chrono::seconds(3600));
  }
  Result<DirHandle> handle = DirHandle::Open(dir);
  ASSERT_TRUE(handle.ok());
  ASSERT_FALSE(AtomicWriteFileAt(*handle, "big.txt", "done", 0644));
  EXPECT_THAT(Leftovers(dir), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tw::fileutil
