#include "fileutil/dir_handle.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tw::fileutil {
namespace {

namespace fs = std::filesystem;

class DirHandleTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    internal::SetForceDirWalkForTest(GetParam());
    std::string tmpl = "/tmp/dirhandle-XXXXXX";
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
  std::sort(names->begin(), names->end());
  EXPECT_THAT(*names, ::testing::ElementsAre("a", "dirlink", "link"));
  auto created = h->OpenFile("a/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_TRUE(fs::exists(root_ + "/a/new"));
}

TEST_P(DirHandleTest, RefusesEscapesAndLinks) {
  auto h = DirHandle::Open(root_);
  ASSERT_TRUE(h.ok());
  for (const char* rel : {"../secret", "/etc/passwd", "a/../../secret", "link", "dirlink/secret", "a/inner/file"}) {
    SCOPED_TRACE(rel);
    auto fd = h->OpenFile(rel, O_RDONLY);
    EXPECT_FALSE(fd.ok());
    EXPECT_FALSE(h->ReadFile(rel).ok());
  }
  auto missing = h->OpenFile("a/none", O_RDONLY);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), kErrNotExist)) << missing.error().Message();
  EXPECT_THAT(h->OpenFile("../x", O_RDONLY).error().Message(), ::testing::HasSubstr("path escapes directory"));
}

INSTANTIATE_TEST_SUITE_P(Lookup, DirHandleTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "OpenAt2"; });

}  // namespace
}  // namespace tw::fileutil
