/*
 * Checks registration, path queries and the sensitive-file switch against a small directory tree.
 * The list and the switch belong to the process, so the fixture clears the list around each test
 * and turns the switch off afterwards. Expected paths are compared literally, so the temporary
 * directory must resolve to itself.
 */
#include "secrets/host_paths.h"

#include <filesystem>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/temp_home.h"

namespace tw::secrets {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class HostPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::ResetHostSecretPathsForTest();
    fs::create_directories(dir_.Join("data/bots/slots"));
    // Shares its leading characters with bots without lying beneath it, which a plain prefix
    // comparison would confuse.
    fs::create_directories(dir_.Join("data/botsextra"));
    fs::create_directories(dir_.Join("data/other"));
    dir_.WriteFile("data/team-secrets.json", "{}");
    fs::create_symlink(dir_.Join("data/team-secrets.json"), dir_.Join("alias.json"));
  }
  void TearDown() override {
    internal::ResetHostSecretPathsForTest();
    SetProtectSensitiveFiles(false);
  }
  tw::testing::TempDir dir_;
};

TEST_F(HostPathsTest, RegistrationResolvesAndDeduplicates) {
  RegisterHostSecretPath(dir_.Join("data/team-secrets.json"));
  RegisterHostSecretPath(dir_.Join("alias.json"));
  RegisterHostSecretPath(dir_.Join("data/./team-secrets.json"));
  RegisterHostSecretPath("");
  RegisterHostSecretPath("relative/secret.json");
  // Three spellings of one file, one of them a link, leave one entry; the empty and the relative
  // path leave none.
  EXPECT_THAT(HostSecretPaths(), ElementsAre(dir_.Join("data/team-secrets.json")));

  std::vector<std::string> copy = HostSecretPaths();
  copy.push_back("/changed");
  EXPECT_EQ(HostSecretPaths().size(), 1u);
}

TEST_F(HostPathsTest, QueriesAgainstARegisteredDirectory) {
  RegisterHostSecretPath(dir_.Join("data/bots"));
  struct Case {
    std::string path;
    bool secret_path, secret_tree;
  } cases[] = {
      {dir_.Join("data/bots"), true, true},
      {dir_.Join("data/bots/slots/token.json"), true, true},  // need not exist
      {dir_.Join("data"), false, true},
      {dir_.Join("data/other"), false, false},
      {dir_.Join("data/botsextra"), false, false},
      {"relative/path", false, true},
  };
  for (const auto& c : cases) {
    // data contains the registered directory without lying in it, so just the tree query is true;
    // the relative path cannot be resolved, which the two queries answer in opposite ways.
    EXPECT_EQ(HostSecretPath(c.path), c.secret_path) << c.path;
    EXPECT_EQ(HostSecretTree(c.path), c.secret_tree) << c.path;
  }
}

TEST_F(HostPathsTest, NothingRegistered) {
  EXPECT_FALSE(HostSecretPath(dir_.Join("data/bots")));
  EXPECT_FALSE(HostSecretTree(dir_.Join("data")));
  EXPECT_FALSE(HostSecretPath("relative"));
  EXPECT_TRUE(HostSecretTree("relative"));
}

TEST_F(HostPathsTest, SensitiveFileSwitch) {
  EXPECT_FALSE(ProtectSensitiveFiles());
  SetProtectSensitiveFiles(true);
  EXPECT_TRUE(ProtectSensitiveFiles());
}

}  // namespace
}  // namespace tw::secrets
