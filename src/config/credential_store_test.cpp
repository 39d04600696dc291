/*
 * Checks the credential store through its file: what a rewrite leaves on disk, how a name is
 * withdrawn and stored again, which source wins a lookup, and how the edit lock excludes a second
 * holder. The store lies in a temporary home, and the tests compare its exact text or read values
 * back through envFileValue.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/environment.h"
#include "config/credentials.h"
#include "config/edit_lock.h"
#include "config/internal.h"
#include "config/paths.h"
#include "testing/temp_home.h"

namespace tw::config {
namespace {

class CredentialStoreTest : public ::testing::Test {
 protected:
  // Lock files go below the temporary home, so these tests do not contend with locks taken
  // elsewhere on the machine.
  void SetUp() override { SetConfigEditLockRegistryDirForTest(home_.Join("locks")); }
  void TearDown() override { SetConfigEditLockRegistryDirForTest(""); }
  std::string Store() const { return UserCredentialsPath(); }

  tw::testing::TempHome home_;
};

TEST_F(CredentialStoreTest, RewriteKeepsOtherLines) {
  // The rewritten key keeps its place but loses "export ", the blank line in the middle stays, the
  // blank lines at the end go, and ZED, which had no line, is appended. The mode tightens from
  // 0644 to 0600.
  home_.WriteFile("home/.tarnwick/.env", "# keys\nexport OPENAI_API_KEY=old\n\nOTHER=1\n\n\n", 0644);
  ASSERT_FALSE(storeCredentialsInFile(Store(), {{"ZED", "z"}, {"OPENAI_API_KEY", "a b$c"}}));
  EXPECT_EQ(home_.ReadFile("home/.tarnwick/.env"), "# keys\nOPENAI_API_KEY=\"a b\\$c\"\n\nOTHER=1\nZED=z\n");
  struct stat st;
  ASSERT_EQ(::stat(Store().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(envFileValue(Store(), "OPENAI_API_KEY"), "a b$c");

  // Each value must survive being written and read back. B4 holds a literal backslash followed by
  // n, which must not return as a newline, while A9 holds a real newline that must.
  const std::map<std::string, std::string> awkward = {
      {"A1", "with space"},  {"A2", "hash#x"},  {"A3", "q'uote"},      {"A4", "d\"q"},        {"A5", "back\\slash"},
      {"A6", "$HOME"},       {"A7", "${HOME}"}, {"A8", "bang!`tick`"}, {"A9", "multi\nline"}, {"B1", "cr\rx"},
      {"B2", "plain-value"}, {"B3", ""},        {"B4", "\\$X \\n"},
  };
  ASSERT_FALSE(storeCredentialsInFile(Store(), awkward));
  for (const auto& [name, value] : awkward) EXPECT_EQ(envFileValue(Store(), name), value) << name;
  // An exclamation mark or backtick alone does not cause quoting; they are escaped only in a value
  // quoted for another character.
  EXPECT_EQ(formatCredentialLine("K", "bang!`tick`"), "K=bang!`tick`");
  EXPECT_EQ(formatCredentialLine("K", ""), "K=");
}

TEST_F(CredentialStoreTest, WithdrawAndRevision) {
  EXPECT_EQ(CredentialStoreRevision(), "missing");
  home_.WriteFile("home/.tarnwick/.env", "", 0600);
  EXPECT_EQ(CredentialStoreRevision(), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  ASSERT_FALSE(storeCredentialsInFile(Store(), {{"K", "v"}, {"L", "w"}}));
  ASSERT_FALSE(removeCredentialFromFile(Store(), "K"));
  // Withdrawing K twice leaves one marker, since the old one is dropped before the new one is
  // appended. NEVER had no assignment and still gets a marker.
  ASSERT_FALSE(removeCredentialFromFile(Store(), "K"));
  ASSERT_FALSE(removeCredentialFromFile(Store(), "NEVER"));
  EXPECT_EQ(home_.ReadFile("home/.tarnwick/.env"), "L=w\n# tarnwick-cleared K\n# tarnwick-cleared NEVER\n");
  EXPECT_TRUE(credentialCurrentStoreClearedKey("K"));
  EXPECT_FALSE(credentialCurrentStoreHasKey("K"));
  // Storing K again removes its own marker and leaves the one for NEVER.
  ASSERT_FALSE(storeCredentialsInFile(Store(), {{"K", "again"}}));
  EXPECT_EQ(home_.ReadFile("home/.tarnwick/.env"), "L=w\n# tarnwick-cleared NEVER\nK=again\n");

  ASSERT_FALSE(env::Set("TARNWICK_HOME", ""));
  auto none = [] { return Result<std::string>(Error::New("no such directory")); };
  // With every directory lookup failing there is no store path at all, which is a different state
  // from a path whose file is missing.
  OSDirLookups old = SetOSDirLookupsForTest({none, none, none});
  EXPECT_EQ(CredentialStoreRevision(), "unavailable");
  EXPECT_EQ(LockUserCredentialEdits().error().Message(), "credentials store unavailable");
  SetOSDirLookupsForTest(old);
  EXPECT_EQ(storeCredentialsInFile("", {{"K", "v"}}).Message(), "credentials store unavailable");
}

TEST_F(CredentialStoreTest, ResolutionIsGlobalFirstWithShadowedSources) {
  tw::testing::TempDir project;
  home_.WriteFile("home/.tarnwick/.env", "KEY=store\nEMPTY=\n", 0600);
  project.WriteFile(".env", "KEY=project\nONLY_PROJECT=p\n");
  CredentialResolution r = ResolveCredentialForRootGlobalFirst(project.path(), " KEY ");
  EXPECT_TRUE(r.set);
  EXPECT_EQ(r.value, "store");
  EXPECT_EQ(r.source.label, "Tarnwick credentials (.env)");
  ASSERT_EQ(r.shadowed.size(), 1u);
  EXPECT_EQ(r.shadowed[0].kind, "project_env");
  EXPECT_EQ(r.shadowed[0].label, "project .env");
  EXPECT_FALSE(ResolveCredentialForRootGlobalFirst(project.path(), "ONLY_PROJECT").set);
  // An assignment without a value counts as not set.
  EXPECT_FALSE(ResolveCredentialForRootGlobalFirst(project.path(), "EMPTY").set);

  Config cfg;
  // The old key must be cleared when the lookup finds nothing, not kept.
  cfg.providers.push_back({.name = "p", .api_key_env = "EMPTY", .resolved_api_key = "stale"});
  resolveProviderCredentialsForRoot(project.path(), cfg);
  EXPECT_EQ(cfg.providers[0].resolved_api_key, "");

  cfg.providers.push_back({.name = "q", .api_key_env = " KEY "});
  // KEY comes from both the provider entry, with blanks around it, and the store, but is listed
  // once.
  EXPECT_EQ(CredentialEnvNames(cfg), (std::vector<std::string>{"EMPTY", "KEY"}));
  EXPECT_TRUE(IsValidCredentialKey(" OPENAI_API_KEY "));
  EXPECT_TRUE(IsValidCredentialKey("_1"));
  for (const char* bad : {"", "1A", "A-B", "A B", "\xC3\xA9"}) EXPECT_FALSE(IsValidCredentialKey(bad)) << bad;
}

TEST_F(CredentialStoreTest, EditLockIsExclusiveAndIdempotent) {
  Result<std::function<void()>> first = LockUserCredentialEdits();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  std::atomic<bool> taken{false};
  // The second lock waits on the process mutex, which has no timeout, so it can only succeed after
  // the release below.
  std::thread other([&] {
    Result<std::function<void()>> second = LockUserCredentialEdits();
    taken = second.ok();
    if (second.ok()) (*second)();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // This must not be an ASSERT: returning here would destroy a joinable thread, which ends the
  // process.
  EXPECT_FALSE(taken.load());
  (*first)();
  (*first)();
  other.join();
  EXPECT_TRUE(taken.load());
}

}  // namespace
}  // namespace tw::config
