/*
 * Checks that different spellings of one directory share a digest and that missing and blank paths
 * are handled.
 */
#include "workspaceid/fingerprint.h"

#include <unistd.h>

#include <climits>
#include <filesystem>

#include "base/crypto.h"
#include "gtest/gtest.h"
#include "testing/temp_home.h"

namespace tw::workspaceid {
namespace {

TEST(PathFingerprintTest, DigestOfTheResolvedPath) {
  tw::testing::TempDir dir;
  std::filesystem::create_directories(dir.Join("real"));
  std::filesystem::create_directory_symlink(dir.Join("real"), dir.Join("link"));
  // This matches only if the temporary directory's own path holds no symbolic links, since
  // PathFingerprint resolves them.
  const std::string want = Sha256Hex(dir.Join("real"));
  EXPECT_EQ(want.size(), 64u);
  EXPECT_EQ(PathFingerprint(dir.Join("real")), want);
  EXPECT_EQ(PathFingerprint("  " + dir.Join("link") + "/ "), want);
  // "missing" does not exist, so realpath fails and cleaning alone turns missing/../x into x.
  EXPECT_EQ(PathFingerprint(dir.Join("missing/../x")), Sha256Hex(dir.Join("x")));
  EXPECT_EQ(PathFingerprint(" \t"), "");

  char old[PATH_MAX];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  const std::string relative = PathFingerprint("link");
  // The working directory belongs to the whole process, so it is restored before the check.
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(relative, want);
}

}  // namespace
}  // namespace tw::workspaceid
