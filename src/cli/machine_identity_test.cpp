// The machine identity key on disk and the opaque session ids made with it.

#include "cli/machine_identity.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::cli {
namespace {

// Loads (or makes) the key of the state directory args[0] and writes it in
// hex to the file args[1].
TW_TEST_HELPER(LoadMachineKey) {
  Result<std::string> key = loadMachineIdentityKeyIn(args.at(0));
  if (!key.ok()) return 3;
  std::ofstream(args.at(1)) << HexEncode(*key);
  return 0;
}

TEST(MachineIdentityTest, TheDocumentedVector) {
  std::string key;
  for (int i = 0; i < 32; ++i) key += static_cast<char>(i);
  EXPECT_EQ(machineSessionIDWithKey("s1", key), "session_03a937d0f780d0cf551a234ee206bbd5");
  EXPECT_EQ(machineSessionIDWithKey(" s1 ", key), "session_03a937d0f780d0cf551a234ee206bbd5");
}

// Processes that start at once agree on one key: it is made under the lock
// file, once.
TEST(MachineIdentityTest, RacingProcessesEndWithOneKey) {
  testing::TempDir dir;
  for (int round = 0; round < 3; ++round) {
    const std::string state = dir.Join("state" + std::to_string(round));
    std::vector<testing::ChildProcess> children;
    for (int i = 0; i < 4; ++i) {
      children.push_back(testing::SpawnSelf("LoadMachineKey", {state, dir.Join(Sprintf("out-%d-%d", round, i))}));
    }
    for (testing::ChildProcess& c : children) ASSERT_TRUE(c.Wait().success());
    Result<std::string> stored = loadMachineIdentityKeyIn(state);
    ASSERT_TRUE(stored.ok());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(dir.ReadFile(Sprintf("out-%d-%d", round, i)), HexEncode(*stored));
  }
}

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
