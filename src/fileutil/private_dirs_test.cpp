/*
 * Checks MakePrivateDirs on a real tree under /tmp by comparing the permission bits of directories
 * it made and of one that was there before. The umask is process-wide and masks mkdir's mode, so
 * the fixture sets it to 022 for each test and puts the old value back afterwards.
 */
#include "fileutil/private_dirs.h"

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

class PrivateDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/privatedirs-XXXXXX";
    base_ = mkdtemp(tmpl.data());
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(base_);
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type bits but keeps setuid, setgid and sticky, so a stray one would fail the
    // comparison.
    return st.st_mode & 07777;
  }
  std::string base_;
  mode_t old_umask_ = 0;
};

TEST_F(PrivateDirsTest, MakesEachMissingLevelPrivate) {
  // An Error is true when it holds a failure, so ASSERT_FALSE asserts success.
  ASSERT_FALSE(MakePrivateDirs(base_ + "/a/b/c"));
  for (const char* rel : {"/a", "/a/b", "/a/b/c"}) EXPECT_EQ(modeOf(base_ + rel), 0700u) << rel;
  // Again: nothing to do.
  EXPECT_FALSE(MakePrivateDirs(base_ + "/a/b/c"));
}

TEST_F(PrivateDirsTest, LeavesAnExistingDirectoryAsItIs) {
  fs::create_directory(base_ + "/shared");
  ::chmod((base_ + "/shared").c_str(), 0755);
  ASSERT_FALSE(MakePrivateDirs(base_ + "/shared/own"));
  EXPECT_EQ(modeOf(base_ + "/shared"), 0755u);
  EXPECT_EQ(modeOf(base_ + "/shared/own"), 0700u);
}

TEST_F(PrivateDirsTest, NamesTheElementThatIsNoDirectory) {
  std::ofstream(base_ + "/file") << "x";
  struct Case {
    std::string dir;
  };
  // For "/file/below/more" the recursion climbs until stat succeeds on "/file", so the error names
  // that element and not the path asked for.
  for (const Case& c : {Case{base_ + "/file"}, Case{base_ + "/file/below/more"}}) {
    Error err = MakePrivateDirs(c.dir);
    ASSERT_TRUE(err) << c.dir;
    EXPECT_THAT(err.Message(), ::testing::StartsWith("mkdir " + base_ + "/file: ")) << c.dir;
  }
}

TEST_F(PrivateDirsTest, NeedsNothingForTheRootsOfAPath) {
  for (const char* dir : {"", "/", "."}) EXPECT_FALSE(MakePrivateDirs(dir)) << dir;
}

}  // namespace
}  // namespace tw::fileutil
