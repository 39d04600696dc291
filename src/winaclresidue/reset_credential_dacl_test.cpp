/*
 * Checks that the stub reports ENOTSUP and leaves the mode of a real file alone.
 */
#include "winaclresidue/reset_credential_dacl.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <fstream>

namespace tw::winaclresidue {
namespace {

TEST(ResetCredentialDACLTest, UnsupportedAndChangesNothing) {
  // mkdtemp writes the final name into this array, so it cannot be a string literal pointer.
  char dir[] = "/tmp/tw-dacl-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/.env";
  // The temporary stream closes at the end of this statement, so the file exists before chmod.
  std::ofstream(path) << "KEY=1\n";
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);

  Error err = ResetCredentialDACL(path);
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrnoOf(err), ENOTSUP);
  EXPECT_NE(err.Message().find("operation not supported"), std::string::npos) << err.Message();
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(ResetCredentialDACL("/no/such/file"));

  std::remove(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace tw::winaclresidue
