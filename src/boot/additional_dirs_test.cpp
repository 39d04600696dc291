/*
 * Checks, in a real temporary tree, that relative, linked and repeated entries reduce to one
 * physical path each.
 */
#include "boot/additional_dirs.h"

#include <filesystem>

#include "gtest/gtest.h"
#include "testing/temp_home.h"

namespace tw::boot {
namespace {

namespace fs = std::filesystem;

TEST(AdditionalDirsTest, ResolvedInOrderEachOnce) {
  tw::testing::TempDir tmp;
  // The results have their links resolved, so the expected root must be canonical too, or a
  // temporary folder reached through a link would not match.
  const std::string root = fs::canonical(tmp.path()).string();
  fs::create_directories(root + "/ws");
  fs::create_directories(root + "/a");
  fs::create_directories(root + "/b");
  fs::create_directory_symlink(root + "/a", root + "/ws/link-to-a");
  // From ws, "../b" is b and the link leads to a; the last two entries repeat them.
  auto dirs = NormalizeAdditionalDirs(root + "/ws", {" ../b ", "", "link-to-a", root + "/a/", "../b"});
  ASSERT_TRUE(dirs.ok()) << dirs.error().Message();
  EXPECT_EQ(*dirs, (std::vector<std::string>{root + "/b", root + "/a"}));
  EXPECT_TRUE(NormalizeAdditionalDirs(root + "/ws", {}).ok());
  // A base entry is kept as it is; extras never repeat it.
  EXPECT_EQ(AppendUniquePaths({root + "/a", root + "/a"}, {root + "/ws/link-to-a", root + "/b/"}),
            (std::vector<std::string>{root + "/a", root + "/a", root + "/b"}));
}

}  // namespace
}  // namespace tw::boot
