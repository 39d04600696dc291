/*
 * Exercises the directory handle against a real temporary tree whose symbolic links lead both out
 * of the root and to a place inside it. Each test runs twice, once with openat2 allowed and once
 * with the element-by-element walk forced, so both lookups must meet the same expectations. The
 * fixture builds a fresh tree and sets the process-wide switch before each test, then undoes both.
 * Checks on the outside directory show that refused calls left nothing there. Calls returning a
 * bare Error are tested with ASSERT_FALSE or EXPECT_FALSE for success, since an Error is true when
 * it holds a failure.
 */
#include "fileutil/dir_handle.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "fileutil/atomic_write.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tw::fileutil {
namespace {

namespace fs = std::filesystem;

class DirHandleTest : public ::testing::TestWithParam<bool> {
 protected:
  // Only root_ is opened as a handle; "secret" lies beside it in base_, so reaching it means an
  // escape. "link" and "dirlink" lead out of the root, while "a/inner" points to its sibling "b"
  // and stays inside.
  void SetUp() override {
    internal::SetForceDirWalkForTest(GetParam());
    std::string tmpl = "/tmp/dirhandle-XXXXXX";
    // mkdtemp replaces the X characters in the buffer it is given, so the template has to be a
    // writable string and not a literal.
    base_ = mkdtemp(tmpl.data());
    root_ = base_ + "/root";
    fs::create_directories(root_ + "/a/b");
    std::ofstream(root_ + "/a/b/file") << "inside";
    std::ofstream(base_ + "/secret") << "outside";
    fs::create_symlink(base_ + "/secret", root_ + "/link");
    fs::create_symlink(base_, root_ + "/dirlink");
    fs::create_symlink("b", root_ + "/a/inner");
  }
  void TearDown() override {
    // The switch is global to the process, so it is reset here to keep a forced walk from leaking
    // into other tests of the same binary.
    internal::SetForceDirWalkForTest(false);
    fs::remove_all(base_);
  }
  std::string base_, root_;
};

TEST_P(DirHandleTest, ReadsStatsAndListsInside) {
  auto h = DirHandle::Open(root_);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  auto data = h->ReadFile("a/b/file");
  ASSERT_TRUE(data.ok()) << data.error().Message();
  EXPECT_EQ(*data, "inside");
  auto st = h->Stat("a/b");
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(S_ISDIR(st->st_mode));
  auto names = h->ListNames();
  ASSERT_TRUE(names.ok());
  // Directory order is unspecified, so the names are sorted before they are compared. Links are
  // listed by name like other entries; only opening through them is refused.
  std::sort(names->begin(), names->end());
  EXPECT_THAT(*names, ::testing::ElementsAre("a", "dirlink", "link"));
  auto created = h->OpenFile("a/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_TRUE(fs::exists(root_ + "/a/new"));
}

TEST_P(DirHandleTest, RefusesEscapesAndLinks) {
  auto h = DirHandle::Open(root_);
  ASSERT_TRUE(h.ok());
  // Covers a climb at the start, an absolute name, a climb after a real element, a link as the
  // last element and a link on the way. "a/inner/file" would resolve to a file inside the root,
  // which shows that links are refused wherever they point.
  for (const char* rel : {"../secret", "/etc/passwd", "a/../../secret", "link", "dirlink/secret", "a/inner/file"}) {
    SCOPED_TRACE(rel);
    auto fd = h->OpenFile(rel, O_RDONLY);
    EXPECT_FALSE(fd.ok());
    EXPECT_FALSE(h->ReadFile(rel).ok());
  }
  auto missing = h->OpenFile("a/none", O_RDONLY);
  ASSERT_FALSE(missing.ok());
  // Callers must be able to tell a missing file from a refused name, so the not-exist identity has
  // to survive both lookups.
  EXPECT_TRUE(Is(missing.error(), kErrNotExist)) << missing.error().Message();
  EXPECT_THAT(h->OpenFile("../x", O_RDONLY).error().Message(), ::testing::HasSubstr("path escapes directory"));
}

TEST_P(DirHandleTest, SubdirectoriesAreOpenedAndMadeWithoutFollowingLinks) {
  auto h = DirHandle::Open(root_);
  ASSERT_TRUE(h.ok());
  auto sub = h->OpenDir("a/b");
  ASSERT_TRUE(sub.ok()) << sub.error().Message();
  EXPECT_EQ(sub->path(), root_ + "/a/b");
  // The name is resolved against the new handle, so "file" here is "a/b/file" of the root.
  EXPECT_EQ(*sub->ReadFile("file"), "inside");
  auto self = h->OpenDir(".");
  ASSERT_TRUE(self.ok());
  EXPECT_EQ(self->path(), root_);

  auto made = h->MakeDirs("a/x/y", 0755);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_EQ(made->path(), root_ + "/a/x/y");
  EXPECT_TRUE(fs::is_directory(root_ + "/a/x/y"));
  // The second call finds the whole path and returns through the early OpenDir, so existing
  // directories are not an error.
  EXPECT_TRUE(h->MakeDirs("a/x/y", 0755).ok());

  // A link anywhere on the way fails, and nothing is made behind it.
  for (const char* rel : {"dirlink/made", "a/inner/made", "dirlink", "link/made", "../made"}) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(h->OpenDir(rel).ok());
    EXPECT_FALSE(h->MakeDirs(rel, 0755).ok());
  }
  EXPECT_FALSE(fs::exists(base_ + "/made"));
  EXPECT_FALSE(fs::exists(root_ + "/a/b/made"));
}

TEST_P(DirHandleTest, AtomicWritesRelativeToTheHandleNeverFollowTheName) {
  auto h = DirHandle::Open(root_);
  ASSERT_TRUE(h.ok());
  auto dir = h->OpenDir("a");
  ASSERT_TRUE(dir.ok());
  // The directory is renamed away after it was opened: the writes follow the
  // handle, not the name.
  fs::rename(root_ + "/a", root_ + "/moved");
  // A new directory under the old name acts as a decoy: a write that looked "a" up again by path
  // would land in it.
  fs::create_directory(root_ + "/a");
  ASSERT_FALSE(AtomicWriteFileAt(*dir, "new", "one", 0640));
  EXPECT_FALSE(fs::exists(root_ + "/a/new"));
  std::ifstream in(root_ + "/moved/new");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one");
  EXPECT_EQ(fs::status(root_ + "/moved/new").permissions() & fs::perms::all, fs::perms(0640));

  // A link at the name is replaced, not written through; creating over it fails.
  fs::create_symlink(base_ + "/secret", root_ + "/moved/out");
  // The name is taken by a link, so creating must report kErrExist, while the plain write below
  // replaces the link with a regular file.
  Error exists = AtomicCreateFileAt(*dir, "out", "two", 0644);
  EXPECT_TRUE(Is(exists, kErrExist)) << exists.Message();
  ASSERT_FALSE(AtomicWriteFileAt(*dir, "out", "three", 0644));
  EXPECT_FALSE(fs::is_symlink(root_ + "/moved/out"));
  // The link's former target still has its first content, which proves that "three" went to a new
  // file and not through the link.
  std::ifstream secret(base_ + "/secret");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "outside");
  ASSERT_FALSE(AtomicCreateFileAt(*dir, "fresh", "four", 0644));

  // Moves the file from one handle's directory to another's. "top" exists from then on, so the
  // next rename onto it has to fail rather than overwrite.
  ASSERT_FALSE(RenameNoReplaceAt(*dir, "fresh", *h, "top"));
  EXPECT_TRUE(fs::exists(root_ + "/top"));
  EXPECT_TRUE(Is(RenameNoReplaceAt(*dir, "new", *h, "top"), kErrExist));
  // Expects a failure: the name has two elements, and no "x" exists in the directory.
  EXPECT_TRUE(AtomicWriteFileAt(*dir, "x/y", "", 0644));
  // After successes and failures alike, no entry with the temporary prefix may remain in the
  // directory.
  for (const auto& e : fs::directory_iterator(root_ + "/moved")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".atomic-")) << e.path();
  }
}

TEST_P(DirHandleTest, BoundedReadRefusesFifosAndLargeFiles) {
  auto h = DirHandle::Open(root_);
  ASSERT_TRUE(h.ok());
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  // A FIFO without a writer neither blocks the open nor is read.
  auto fifo = h->ReadFileLimited("fifo", 1024);
  ASSERT_FALSE(fifo.ok());
  EXPECT_THAT(fifo.error().Message(), ::testing::HasSubstr("not a regular file"));

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read. Its 2048 bytes are refused at a limit of 1024 and accepted at 2048, so
  // the limit is inclusive.
  std::ofstream(root_ + "/big") << std::string(2048, 'x');
  struct stat st;
  auto big = h->ReadFileLimited("big", 1024, &st);
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(Is(big.error(), kErrFileTooLarge)) << big.error().Message();
  auto exact = h->ReadFileLimited("big", 2048, &st);
  ASSERT_TRUE(exact.ok()) << exact.error().Message();
  EXPECT_EQ(exact->size(), 2048u);
  EXPECT_EQ(st.st_size, 2048);
  // The target holds only 7 bytes, so the refusal comes from the link and not from the limit.
  EXPECT_FALSE(h->ReadFileLimited("link", 1024).ok());
}

TEST_P(DirHandleTest, RootHandleStatsCreatesAndRemovesWithoutFollowingLinks) {
  auto dir = DirHandle::Open(root_);
  ASSERT_TRUE(dir.ok());
  // A final link is reported as a link; a link before it is refused.
  auto link = dir->Lstat("link");
  ASSERT_TRUE(link.ok());
  EXPECT_TRUE(S_ISLNK(link->st_mode));
  EXPECT_FALSE(dir->Lstat("dirlink/secret").ok());
  auto missing = dir->Lstat("a/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), kErrNotExist));
  EXPECT_FALSE(dir->Lstat("../secret").ok());

  // Exclusive creation refuses an existing name and never writes through a link.
  auto made = dir->CreateExclusive("a/new", 0644);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  // The first descriptor is still open in `made`; the name's existence alone makes the second
  // creation fail.
  EXPECT_TRUE(Is(dir->CreateExclusive("a/new", 0644).error(), kErrExist));
  EXPECT_FALSE(dir->CreateExclusive("link", 0644).ok());
  EXPECT_FALSE(dir->CreateExclusive("dirlink/x", 0644).ok());
  // base_/x is where "dirlink/x" would have ended up if the link had been followed.
  EXPECT_FALSE(fs::exists(base_ + "/x"));
  struct stat opened;
  ASSERT_EQ(::fstat(made->get(), &opened), 0);
  auto named = dir->Lstat("a/new");
  ASSERT_TRUE(named.ok());
  // Compares the descriptor returned by the creation with a fresh lookup by name, so the name must
  // denote the very file that was opened. Nothing is written in between, so the modification times
  // agree as well.
  EXPECT_TRUE(SameFile(opened, *named));
  EXPECT_EQ(ModTimeNanos(opened), ModTimeNanos(*named));

  EXPECT_FALSE(dir->MakeDir("a/c", 0755));
  EXPECT_TRUE(Is(dir->MakeDir("a/c", 0755), kErrExist));
  EXPECT_TRUE(fs::is_directory(root_ + "/a/c"));
  auto sub = dir->OpenDir("a/c");
  ASSERT_TRUE(sub.ok());
  auto self = sub->SelfStat();
  auto seen = dir->Lstat("a/c");
  ASSERT_TRUE(self.ok() && seen.ok());
  // The directory seen through its own handle and through its parent's entry must be one and the
  // same inode.
  EXPECT_TRUE(SameFile(*self, *seen));

  // Removing a link removes the link, not its target.
  EXPECT_FALSE(dir->Unlink("link"));
  EXPECT_TRUE(fs::exists(base_ + "/secret"));
  EXPECT_FALSE(dir->Unlink("a/new"));
  EXPECT_FALSE(fs::exists(root_ + "/a/new"));
  // A second removal must report the missing entry rather than pass silently.
  EXPECT_TRUE(Is(dir->Unlink("a/new"), kErrNotExist));
}

// The parameter goes to SetForceDirWalkForTest, so false is the run named OpenAt2 and true the one
// named Walk. On a kernel without openat2 the first run falls back to the walk too.
INSTANTIATE_TEST_SUITE_P(Lookup, DirHandleTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "OpenAt2"; });

}  // namespace
}  // namespace tw::fileutil
