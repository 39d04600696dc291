/*
 * Runs connection key commits against a temporary home with a real config file, credential store
 * and journal directory. The fixture's helpers read the state back from disk, so the checks see
 * what another process would see. One test covers a save, its replay, a conflicting reuse of the
 * id and a rotation, and another checks that refused requests leave no trace. The crash tests
 * start this binary again as a child, kill it at a chosen commit phase and let the parent's next
 * commit clean up after it.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "config/credential_commit.h"
#include "config/credentials.h"
#include "config/edit_lock.h"
#include "config/internal.h"
#include "config/load.h"
#include "config/paths.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::config {
namespace {

// The credential store holds no value for P_UNSET_KEY, so a first commit has nothing to rotate and
// must allocate a new slot. The comments and base_url are there to show that a save leaves
// unrelated text alone.
constexpr std::string_view kUserFile =
    "# my connections\n"
    "config_version = 12\n"
    "default_model = \"p\"\n"
    "\n"
    "[[providers]]\n"
    "name = \"p\"\n"
    "kind = \"openai\"\n"
    "base_url = \"https://gw.example/v1\"\n"
    "api_key_env = \"P_UNSET_KEY\"  # set me\n"
    "models = [\"m\"]\n";

// Leaves expected_revision unset, so a test that wants the stale check must fill it in.
ConnectionCredentialRequest Request(std::string id, std::string key) {
  ConnectionCredentialRequest r;
  r.request_id = std::move(id);
  r.config_path = userConfigPath();
  r.provider_names = {"p"};
  r.key = std::move(key);
  return r;
}

// Commits a request with the test's key and stops, killed by the parent,
// once the journal reaches the phase named in args[1].
TW_TEST_HELPER(ConnectionCommitUntil) {
  // Parent and child must use the same lock registry, so the parent passes its own directory.
  SetConfigEditLockRegistryDirForTest(args.at(0));
  const std::string stop_at = args.at(1);
  SetCredentialCommitPhaseHookForTest([stop_at](std::string_view phase) {
    if (phase != stop_at) return;
    // The hook runs inside the commit, so signalling and then blocking here holds the on-disk
    // state at exactly this phase until the kill arrives.
    tw::testing::SignalReady();
    for (;;) ::pause();
  });
  Result<ConnectionCredentialResult> r = CommitConnectionCredential(Request("cli-crashed", "sk-first"));
  // Reached only if the commit ends without meeting the phase; 3 tells a failed commit from one
  // that ran to the end.
  return r.ok() ? 0 : 3;
}

// Gives each test a fresh home and config file, with the lock registry inside that home. TearDown
// resets the registry path before home_ is destroyed, so no later test inherits a path into it.
class ConnectionCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetConfigEditLockRegistryDirForTest(home_.Join("locks"));
    home_.WriteFile("home/.tarnwick/config.toml", kUserFile, 0600);
  }
  void TearDown() override { SetConfigEditLockRegistryDirForTest(""); }

  std::string ConfigText() const { return home_.ReadFile("home/.tarnwick/config.toml"); }
  // A store that does not exist yet reads as empty, which lets tests compare and search it before
  // a first commit.
  std::string Store() const {
    struct stat st;
    if (::stat(UserCredentialsPath().c_str(), &st) != 0) return "";
    return home_.ReadFile("home/.tarnwick/.env");
  }
  // Counts unfinished transactions: a commit removes its journal as its last step, so 0 means
  // nothing is left to recover. A directory that was never created also counts as 0.
  size_t Journals() const {
    size_t n = 0;
    DIR* d = ::opendir(modelCredentialTransactionDir().c_str());
    if (d == nullptr) return 0;
    while (struct dirent* e = ::readdir(d)) n += std::string_view(e->d_name).ends_with(".json") ? 1 : 0;
    ::closedir(d);
    return n;
  }
  // The key variable the saved connection reads.
  std::string KeyEnv() const {
    // Loads the config from disk again, so the answer reflects what was saved; an unloadable file
    // or an absent provider gives "".
    Result<std::unique_ptr<config::Config>> cfg = LoadForEditWithoutCredentialsReadOnlyStrict(userConfigPath());
    if (!cfg.ok() || (*cfg)->Provider("p") == nullptr) return "";
    return (*cfg)->Provider("p")->api_key_env;
  }

  tw::testing::TempHome home_;
};

TEST_F(ConnectionCommitTest, SavesTheKeyAndPointsTheConnectionAtIt) {
  // The blanks around the key must be trimmed, so the store is expected to hold "sk-test-123".
  ConnectionCredentialRequest req = Request("cli-0123", "  sk-test-123 ");
  req.expected_revision = fileContentRevision(userConfigPath());
  Result<ConnectionCredentialResult> r = CommitConnectionCredential(req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->persisted);
  // The 32 hex digits are the 16 random bytes of a freshly allocated name.
  EXPECT_TRUE(std::regex_match(r->slot, std::regex("TARNWICK_CONNECTION_[0-9A-F]{32}_KEY"))) << r->slot;
  EXPECT_EQ(r->revision, fileContentRevision(userConfigPath()));
  EXPECT_EQ(envFileValue(UserCredentialsPath(), r->slot), "sk-test-123");
  struct stat st;
  ASSERT_EQ(::stat(UserCredentialsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string saved = ConfigText();
  EXPECT_EQ(KeyEnv(), r->slot);
  // The file keeps its comments and everything else as it was.
  EXPECT_NE(saved.find("# my connections\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("base_url = \"https://gw.example/v1\"\n"), std::string::npos) << saved;
  // The config may name the variable but must not contain the secret itself.
  EXPECT_EQ(saved.find("sk-test-123"), std::string::npos);
  EXPECT_EQ(Journals(), 0u);
  ASSERT_TRUE(LookupModelSettingsReceipt("cli-0123"));

  // The same request again: the first outcome, nothing written.
  const std::string store = Store();
  Result<ConnectionCredentialResult> again = CommitConnectionCredential(req);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_TRUE(again->persisted);
  EXPECT_EQ(again->revision, r->revision);
  // A replay is answered from the receipt, which has no slot field, so the slot comes back empty.
  EXPECT_EQ(again->slot, "");
  EXPECT_EQ(ConfigText(), saved);
  EXPECT_EQ(Store(), store);

  // The same id for another change is refused and changes nothing.
  ConnectionCredentialRequest other = req;
  // Only the key differs from the first request, so the key has to count when two requests are
  // compared.
  other.key = "sk-other";
  Result<ConnectionCredentialResult> conflict = CommitConnectionCredential(other);
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error().Message(),
            "request_conflict: request ID was already used for a different connection edit");
  EXPECT_EQ(ConfigText(), saved);
  EXPECT_EQ(Store(), store);

  // A new request for the connection that alone reads its variable
  // rotates it in place.
  Result<ConnectionCredentialResult> rotated = CommitConnectionCredential(Request("cli-4567", "sk-next"));
  ASSERT_TRUE(rotated.ok()) << rotated.error().Message();
  EXPECT_EQ(rotated->slot, r->slot);
  EXPECT_EQ(envFileValue(UserCredentialsPath(), r->slot), "sk-next");
  EXPECT_EQ(Store().find("TARNWICK_ROTATION_"), std::string::npos) << Store();
}

TEST_F(ConnectionCommitTest, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    ConnectionCredentialRequest req;
    std::string want;
  };
  // Starts from a request that would be accepted and applies one change, so each refusal has a
  // single cause.
  auto with = [](auto change) {
    ConnectionCredentialRequest r = Request("cli-x", "sk-secret-value");
    change(r);
    return r;
  };
  // The "newline" case expects a refusal although trimming would remove that trailing newline, so
  // the check has to come before the trim. The "stale" revision has the right prefix but too few
  // digits to equal a real one.
  const Case cases[] = {
      {"path", with([](auto& r) { r.config_path = "  "; }), "config path is required"},
      {"no names", with([](auto& r) { r.provider_names.clear(); }), "at least one provider is required"},
      {"id", with([](auto& r) { r.request_id = " "; }), "request ID is required"},
      {"newline", with([](auto& r) { r.key = "sk-secret-value\n"; }), "credential value contains a newline"},
      {"blank key", with([](auto& r) { r.key = "   \t "; }), "credential value is required"},
      {"stale", with([](auto& r) { r.expected_revision = "hmac-sha256:00"; }),
       "model settings changed; reload before saving"},
      {"blank names", with([](auto& r) { r.provider_names = {" ", ""}; }), "at least one provider is required"},
      {"unknown", with([](auto& r) { r.provider_names = {"zz"}; }), "unknown provider \"zz\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ConnectionCredentialResult> r = CommitConnectionCredential(c.req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(ConfigText(), kUserFile);
    EXPECT_EQ(Store().find("=sk-secret-value"), std::string::npos) << Store();
    EXPECT_EQ(Journals(), 0u);
    // A refused request must leave its id unused, or a corrected retry would be taken for a
    // replay.
    EXPECT_FALSE(LookupModelSettingsReceipt("cli-x"));
  }
}

class ConnectionCrashTest : public ConnectionCommitTest, public ::testing::WithParamInterface<const char*> {};

// A commit killed at a phase is finished (once the file was replaced) or
// rolled back by the next commit on that file, which then does its own
// work; the connection never reads a variable that was rolled back.
TEST_P(ConnectionCrashTest, NextCommitFinishesOrRollsBack) {
  const std::string phase = GetParam();
  tw::testing::ChildProcess child = tw::testing::SpawnSelf("ConnectionCommitUntil", {home_.Join("locks"), phase});
  ASSERT_TRUE(child.WaitReady()) << child.Wait().Describe();
  child.Kill(SIGKILL);
  // Waiting for the child to end ensures that it no longer runs when the files are inspected.
  child.Wait();
  ASSERT_EQ(Journals(), 1u);
  // The file is replaced between "config_prepared" and "config_published", so these two phases
  // must be finished and the three earlier ones rolled back.
  const bool published = phase == "config_published" || phase == "config_committed";
  EXPECT_EQ(ConfigText() == kUserFile, !published);

  Result<ConnectionCredentialResult> r = CommitConnectionCredential(Request("cli-next", "sk-second"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Journals(), 0u);
  EXPECT_EQ(KeyEnv(), r->slot);
  EXPECT_EQ(envFileValue(UserCredentialsPath(), r->slot), "sk-second");
  EXPECT_EQ(Store().find("TARNWICK_ROTATION_"), std::string::npos) << Store();
  // The first key must be gone either way: a rollback removes its slot, and after a finished
  // commit the second key takes its place.
  EXPECT_EQ(Store().find("=sk-first"), std::string::npos) << Store();
  // The crashed request's receipt exists exactly when it was finished.
  EXPECT_EQ(LookupModelSettingsReceipt("cli-crashed").has_value(), published);
}

INSTANTIATE_TEST_SUITE_P(Phases, ConnectionCrashTest,
                         ::testing::Values("prepared", "credential_written", "config_prepared", "config_published",
                                           "config_committed"));

}  // namespace
}  // namespace tw::config
