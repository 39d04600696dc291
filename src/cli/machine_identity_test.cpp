// The machine identity key on disk and the opaque session ids made with it.

#include "cli/machine_identity.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "testing/temp_home.h"

namespace tw::cli {
namespace {

TEST(MachineIdentityTest, KeyFileAndSessionIDs) {
  testing::TempDir dir;
  const std::string state = dir.path() + "/state";
  Result<std::string> key = loadMachineIdentityKeyIn(state);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_EQ(key->size(), 32u);
  struct stat st;
  ASSERT_EQ(::stat((state + "/machine-id.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  Result<std::string> again = loadMachineIdentityKeyIn(state);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *key);

  // The documented digest: HMAC-SHA256 over the label, a zero byte and the id.
  const std::string k(32, 'k');
  const std::string want =
      "session_" + HexEncode(HmacSha256(k, std::string("tarnwick-machine-session-v1") + '\0' + "abc").substr(0, 16));
  EXPECT_EQ(machineSessionIDWithKey(" abc ", k), want);
  EXPECT_EQ(want.size(), 40u);
  EXPECT_EQ(machineSessionIDWithKey("", k), "");
  EXPECT_EQ(machineSessionIDWithKey("abc", "short"), "");

  std::ofstream(state + "/machine-id.key", std::ios::trunc) << "too short";
  Result<std::string> bad = loadMachineIdentityKeyIn(state);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "machine identity: invalid key length 9");
  Result<std::string> none = loadMachineIdentityKeyIn("  ");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "machine identity: Tarnwick state directory is unavailable");
}

}  // namespace
}  // namespace tw::cli
