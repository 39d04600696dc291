/*
 * Runs OpenFileBeneath against a real directory tree under /tmp, with the symlinks and FIFOs made
 * inside the tests that need them. The fixture's Open helper folds both outcomes into one string,
 * either the file's content or "error: " and the message, so one comparison checks either. The
 * fixture's files each hold a different word, so the text read back shows which of them was
 * opened. Tests that look at the error or the descriptor itself call OpenFileBeneath directly.
 */
#include "fileutil/open_beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tw::fileutil {
namespace {

namespace fs = std::filesystem;

class OpenFileBeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/beneath-XXXXXX";
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable, NUL-terminated buffer, which
    // data() of a non-const string gives.
    base_ = mkdtemp(tmpl.data());
    root_ = base_ + "/root";
    fs::create_directories(root_ + "/a/b");
    Write(root_ + "/a/b/file", "inside");
    Write(root_ + "/b", "top");
    // An ordinary name that merely starts with two dots; it must not be taken for a step upward.
    Write(root_ + "/..foo", "dots");
    // Lies beside the root, so reading "outside" in a test would mean that containment failed.
    Write(base_ + "/secret", "outside");
  }
  void TearDown() override { fs::remove_all(base_); }

  static void Write(const std::string& path, std::string_view data) { std::ofstream(path, std::ios::binary) << data; }
  static std::string ReadFd(const UniqueFd& fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  std::string Open(std::string_view root, std::string_view rel) {
    auto fd = OpenFileBeneath(root, rel);
    if (!fd.ok()) return "error: " + fd.error().Message();
    return ReadFd(*fd);
  }

  std::string base_;
  std::string root_;
};

TEST_F(OpenFileBeneathTest, OpensCleanedRelativePaths) {
  EXPECT_EQ(Open(root_, "  a/./b/file "), "inside");
  EXPECT_EQ(Open(root_, "a/../b"), "top");
  EXPECT_EQ(Open(root_, "..foo"), "dots");
  EXPECT_EQ(Open(" " + root_ + "/ ", "b"), "top");
}

TEST_F(OpenFileBeneathTest, RefusesBadPathsWithFixedTexts) {
  // Cleaning happens before the check: "a/../../secret" becomes "../secret" and is refused from
  // its text alone, and " . " is trimmed to ".", which counts as an empty root.
  struct Case {
    std::string root, rel, want;
  } cases[] = {
      {root_, "", "error: path must be relative to the workspace"},
      {root_, ".", "error: path must be relative to the workspace"},
      {root_, "/etc/passwd", "error: path must be relative to the workspace"},
      {root_, "..", "error: path escapes the workspace"},
      {root_, "../secret", "error: path escapes the workspace"},
      {root_, "a/../../secret", "error: path escapes the workspace"},
      {"", "b", "error: workspace root is empty"},
      {" . ", "b", "error: workspace root is empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(Open(c.root, c.rel), c.want) << c.rel;
}

TEST_F(OpenFileBeneathTest, FollowsLinksOnlyWithinTheRoot) {
  ASSERT_EQ(::symlink((base_ + "/secret").c_str(), (root_ + "/out").c_str()), 0);
  ASSERT_EQ(::symlink("a/b/file", (root_ + "/in").c_str()), 0);
  // Points at the root's parent, so "up/secret" contains no ".." and passes the text check; only
  // resolving the links shows that it leaves the root.
  ASSERT_EQ(::symlink("..", (root_ + "/up").c_str()), 0);
  EXPECT_EQ(Open(root_, "out"), "error: file resolves outside workspace root");
  EXPECT_EQ(Open(root_, "up/secret"), "error: file resolves outside workspace root");
  EXPECT_EQ(Open(root_, "in"), "inside");

  // The root itself may be reached through a link.
  ASSERT_EQ(::symlink(root_.c_str(), (base_ + "/rootlink").c_str()), 0);
  // Root and file are both resolved before they are compared, so a linked root does not make its
  // own files look foreign.
  EXPECT_EQ(Open(base_ + "/rootlink", "in"), "inside");
}

TEST_F(OpenFileBeneathTest, NeverOpensFifoOutsideTheRoot) {
  // Opening a FIFO outside would block a reader forever without O_NONBLOCK,
  // and opening it at all is what must not happen.
  const std::string fifo = base_ + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(fifo.c_str(), (root_ + "/pipe").c_str()), 0);
  EXPECT_EQ(Open(root_, "pipe"), "error: file resolves outside workspace root");

  // A FIFO inside the root opens without waiting for a writer.
  ASSERT_EQ(::mkfifo((root_ + "/inner").c_str(), 0600), 0);
  auto fd = OpenFileBeneath(root_, "inner");
  ASSERT_TRUE(fd.ok()) << fd.error().Message();
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(OpenFileBeneathTest, MissingFileGivesThePlatformError) {
  auto fd = OpenFileBeneath(root_, "a/missing");
  ASSERT_FALSE(fd.ok());
  EXPECT_TRUE(Is(fd.error(), kErrNotExist));
  // The missing target already fails in realpath, but is reported as an "open" error on the joined
  // path.
  EXPECT_EQ(fd.error().Message(), "open " + root_ + "/a/missing: no such file or directory");

  auto root_missing = OpenFileBeneath(base_ + "/nope", "b");
  ASSERT_FALSE(root_missing.ok());
  EXPECT_THAT(root_missing.error().Message(), ::testing::StartsWith("open workspace root: "));
  // The cause is wrapped with %w, so Is still finds it behind the prefix.
  EXPECT_TRUE(Is(root_missing.error(), kErrNotExist));
}

TEST_F(OpenFileBeneathTest, LinkLoopIsAResolveError) {
  ASSERT_EQ(::symlink("loop2", (root_ + "/loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", (root_ + "/loop2").c_str()), 0);
  // realpath fails with ELOOP, which is not among the codes reported as a plain open error, so the
  // message gets the resolve prefix.
  EXPECT_THAT(Open(root_, "loop1"), ::testing::StartsWith("error: resolve workspace file: "));
}

}  // namespace
}  // namespace tw::fileutil
