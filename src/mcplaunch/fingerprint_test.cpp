#include "mcplaunch/fingerprint.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/crypto.h"
#include "testing/temp_home.h"

namespace tw::mcplaunch {
namespace {

TEST(WorkspaceFingerprintTest, CanonicalPathDigest) {
  EXPECT_EQ(WorkspaceFingerprint(""), "");
  EXPECT_EQ(WorkspaceFingerprint("  "), "");
  tw::testing::TempDir dir;
  dir.WriteFile("real/x", "");
  ASSERT_EQ(::symlink(dir.Join("real").c_str(), dir.Join("link").c_str()), 0);
  const std::string want = Sha256Hex(dir.Join("real"));
  EXPECT_EQ(WorkspaceFingerprint(dir.Join("real")), want);
  EXPECT_EQ(WorkspaceFingerprint(" " + dir.Join("link") + "/ "), want);
  EXPECT_EQ(WorkspaceFingerprint(dir.Join("real/../real/.")), want);
  EXPECT_EQ(want.size(), 64u);
  // A root that does not exist is still fingerprinted by its clean path.
  EXPECT_EQ(WorkspaceFingerprint(dir.Join("gone//a/")), Sha256Hex(dir.Join("gone/a")));
}

}  // namespace
}  // namespace tw::mcplaunch
