/*
 * Runs journaled credential commits end to end in a temporary home: an edit takes both locks,
 * loads the configuration, begins a journal, stages or rotates keys, saves, marks and completes.
 * Afterwards the tests compare the credential store, the configuration file, the journal directory
 * and the receipts. The crash cases run the same steps in a child process that is killed at a
 * chosen point, and a new edit in the parent must then settle what was left behind. Parent and
 * child use the same lock directory.
 */
#include "config/credential_commit.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/environment.h"
#include "config/credentials.h"
#include "config/edit_lock.h"
#include "config/internal.h"
#include "config/load.h"
#include "config/paths.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::config {
namespace {

constexpr std::string_view kUserFile =
    "config_version = 12\n"
    "[[providers]]\nname = \"p\"\nkind = \"openai\"\nbase_url = \"https://gw.example/v1\"\n"
    "api_key_env = \"OPENAI_API_KEY\"\nmodels = [\"m\"]\n";

// An edit in progress: both locks and the loaded user configuration.
struct Edit {
  ReleaseFunc file_release;
  std::function<void()> cred_release;
  std::unique_ptr<Config> cfg;

  // A failed step returns the Edit as far as it got, so callers test cfg. Release functions stored
  // before the failure remain for Close to call. The file lock is taken before the credential
  // lock, the order that CommitConnectionCredential documents.
  static Edit Open() {
    Edit e;
    Result<ReleaseFunc> f = LockConfigFileEdits(userConfigPath());
    if (!f.ok()) return e;
    e.file_release = *f;
    Result<std::function<void()>> c = LockUserCredentialEdits();
    if (!c.ok()) return e;
    e.cred_release = *c;
    Result<std::unique_ptr<Config>> cfg = LoadForEditWithoutCredentialsReadOnlyStrict(userConfigPath());
    if (cfg.ok()) e.cfg = std::move(*cfg);
    return e;
  }
  void Close() {
    // Cleanup edits the store and the journal, so it has to run while both locks are held; they
    // are then released in reverse order of taking.
    if (cfg) cfg->CleanupStagedModelCredentialsLocked(userConfigPath());
    if (cred_release) cred_release();
    if (file_release) file_release();
  }
};

// Runs a commit up to a step and waits to be killed: 1 begun, 2 staged,
// 3 rotated, 4 configuration published, 5 marked committed.
TW_TEST_HELPER(CommitUntil) {
  SetConfigEditLockRegistryDirForTest(args.at(0));
  const int until = std::stoi(args.at(1));
  Edit e = Edit::Open();
  // Each failing step returns its own code, from 3 to 8, so the exit status tells which one
  // stopped the child.
  if (!e.cfg) return 3;
  Result<std::string> digest = ModelSettingsRequestDigest("request");
  if (!digest.ok() || e.cfg->BeginModelCredentialCommitLocked(userConfigPath(), "req", *digest)) return 4;
  // The thresholds add up: with until = 3 the child begins, stages and rotates, but never reaches
  // SaveTo.
  if (until >= 2) {
    Result<std::string> name = e.cfg->StageModelCredentialLocked("sk-staged");
    if (!name.ok()) return 5;
    // The new provider q refers to the staged name, so a published configuration contains it; the
    // forward crash cases search the file for that name.
    ProviderEntry extra{.name = "q", .kind = "openai", .base_url = "https://q.example", .api_key_env = *name};
    e.cfg->providers.push_back(extra);
  }
  if (until >= 3) {
    Result<std::string> rotated = e.cfg->RotateModelCredentialLocked({"p"}, "sk-rotated");
    // The first rotation must keep the variable name, since p's api_key_env is not changed here.
    if (!rotated.ok() || *rotated != "OPENAI_API_KEY") return 6;
  }
  if (until >= 4 && e.cfg->SaveTo(userConfigPath())) return 7;
  if (until >= 5 && e.cfg->MarkModelCredentialConfigCommittedLocked(userConfigPath(), "result")) return 8;
  // Readiness is signalled only after the last requested step, and Close is never called, so the
  // kill finds the journal and both locks as that step left them.
  tw::testing::SignalReady();
  ::pause();
  return 0;
}

class CommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetConfigEditLockRegistryDirForTest(home_.Join("locks"));
    home_.WriteFile("home/.tarnwick/config.toml", kUserFile, 0600);
    home_.WriteFile("home/.tarnwick/.env", "OPENAI_API_KEY=sk-old\n", 0600);
  }
  void TearDown() override { SetConfigEditLockRegistryDirForTest(""); }

  // A missing directory gives an empty list. Entries are not filtered by suffix, so an empty
  // result also rules out leftover temporary files.
  std::vector<std::string> Journals() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(modelCredentialTransactionDir().c_str());
    if (d == nullptr) return out;
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    return out;
  }
  std::string StoreText() const { return home_.ReadFile("home/.tarnwick/.env"); }

  tw::testing::TempHome home_;
};

TEST_F(CommitTest, StageSaveCompleteWritesAReceipt) {
  Result<std::string> digest = ModelSettingsRequestDigest("{\"change\":1}");
  ASSERT_TRUE(digest.ok()) << digest.error().Message();
  EXPECT_EQ(digest->rfind("hmac-v1:", 0), 0u);
  // The prefix "hmac-v1:" has 8 characters and a 32-byte HMAC-SHA-256 takes 64 hex digits.
  EXPECT_EQ(digest->size(), 8u + 64u);

  Edit e = Edit::Open();
  ASSERT_TRUE(e.cfg);
  // The id is passed with blanks around it; the receipt is looked up below as "req-1", which shows
  // that it is trimmed.
  ASSERT_FALSE(e.cfg->BeginModelCredentialCommitLocked(userConfigPath(), " req-1 ", *digest));
  ASSERT_EQ(Journals().size(), 1u);
  Result<std::string> name = e.cfg->StageModelCredentialLocked(" sk-new \n");
  ASSERT_TRUE(name.ok()) << name.error().Message();
  // The fixed parts of the name take 24 characters and the part between the two underscores takes
  // 32, so the name is 56 long.
  EXPECT_EQ(name->size(), std::string("TARNWICK_CONNECTION__KEY").size() + 32);
  EXPECT_EQ(name->rfind("TARNWICK_CONNECTION_", 0), 0u);
  // Staging sets the process environment at once, before the configuration is published.
  EXPECT_EQ(env::Get(*name), "sk-new");
  e.cfg->providers[0].api_key_env = *name;
  ASSERT_FALSE(e.cfg->SaveTo(userConfigPath()));
  ASSERT_FALSE(e.cfg->MarkModelCredentialConfigCommittedLocked(userConfigPath(), "fp-after"));
  ASSERT_FALSE(e.cfg->CompleteModelCredentialCommitLocked());
  e.Close();

  EXPECT_EQ(envFileValue(UserCredentialsPath(), *name), "sk-new");
  EXPECT_NE(home_.ReadFile("home/.tarnwick/config.toml").find("api_key_env = \"" + *name + "\""), std::string::npos);
  EXPECT_TRUE(Journals().empty());
  // The receipt's file name is the SHA-256 of the trimmed request id, so the id's own characters
  // never reach the path.
  EXPECT_EQ(::access((modelSettingsReceiptDir() + "/" + Sha256Hex("req-1") + ".json").c_str(), F_OK), 0);
  std::optional<ModelSettingsReceipt> receipt = LookupModelSettingsReceipt("req-1");
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->request_digest, *digest);
  EXPECT_EQ(receipt->result_revision, "fp-after");
  // A different body yields a different digest, which lets a caller tell a repeated request from a
  // reused id.
  Result<std::string> other = ModelSettingsRequestDigest("{\"change\":2}");
  EXPECT_NE(receipt->request_digest, *other);
  EXPECT_FALSE(LookupModelSettingsReceipt("req-2"));
}

// Nothing is saved here, so Close must undo the staged key as well as the rotation.
TEST_F(CommitTest, CleanupWithdrawsWhatWasNotPublished) {
  Edit e = Edit::Open();
  ASSERT_TRUE(e.cfg);
  ASSERT_FALSE(e.cfg->BeginModelCredentialCommitLocked(userConfigPath(), "req"));
  Result<std::string> name = e.cfg->StageModelCredentialLocked("sk-x");
  ASSERT_TRUE(name.ok());
  Result<std::string> rotated = e.cfg->RotateModelCredentialLocked({"p"}, "sk-rotated");
  ASSERT_TRUE(rotated.ok());
  EXPECT_EQ(*rotated, "OPENAI_API_KEY");
  // The rotation is already in the store before any publication, which is why the old value needs
  // a backup.
  EXPECT_EQ(envFileValue(UserCredentialsPath(), "OPENAI_API_KEY"), "sk-rotated");
  // A second change of the same connection stages a fresh name.
  Result<std::string> again = e.cfg->RotateModelCredentialLocked({"p"}, "sk-third");
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, "OPENAI_API_KEY");
  EXPECT_EQ(e.cfg->RotateModelCredentialLocked({"p"}, "a\nb").error().Message(), "credential value contains a newline");
  e.Close();

  EXPECT_EQ(envFileValue(UserCredentialsPath(), "OPENAI_API_KEY"), "sk-old");
  EXPECT_FALSE(envFileValue(UserCredentialsPath(), *name));
  // Withdrawing a staged name leaves a cleared marker for it in the store instead of removing
  // every trace.
  EXPECT_TRUE(envFileHasClearedKey(UserCredentialsPath(), *name));
  EXPECT_EQ(StoreText().find("TARNWICK_ROTATION_"), std::string::npos);
  EXPECT_FALSE(env::Lookup(*name));
  EXPECT_TRUE(Journals().empty());
}

TEST_F(CommitTest, ClaimsAndPublicationChecks) {
  Edit e = Edit::Open();
  ASSERT_TRUE(e.cfg);
  EXPECT_FALSE(e.cfg->CredentialKeyClaimable("NEW_NAME", "p"));
  EXPECT_EQ(e.cfg->CredentialKeyClaimable("1BAD", "p").Message(), "invalid credential key \"1BAD\"");
  ProviderEntry other{.name = "o", .api_key_env = "SHARED"};
  e.cfg->providers.push_back(other);
  Error held = e.cfg->CredentialKeyClaimable("SHARED", "p");
  EXPECT_EQ(held.Message(), "SHARED is referenced by provider \"o\"");
  EXPECT_TRUE(Is(held, kErrCredentialKeyInUse));
  ASSERT_NE(As<CredentialKeyInUseError>(held), nullptr);
  EXPECT_EQ(As<CredentialKeyInUseError>(held)->holder, CredentialKeyHolder::kProvider);
  // A provider may claim the name it already refers to; only a reference by another provider
  // blocks it.
  EXPECT_FALSE(e.cfg->CredentialKeyClaimable("SHARED", "o"));
  // p itself refers to this name, so the provider check lets it through and the stored value is
  // what refuses the claim.
  EXPECT_EQ(e.cfg->CredentialKeyClaimable("OPENAI_API_KEY", "p").Message(),
            "OPENAI_API_KEY already has a stored credential");
  ASSERT_FALSE(env::Set("TW_CLAIM_ENV", "1"));
  EXPECT_EQ(e.cfg->CredentialKeyClaimable("TW_CLAIM_ENV", "x").Message(),
            "TW_CLAIM_ENV is already set in the environment");

  ASSERT_FALSE(e.cfg->BeginModelCredentialCommitLocked(userConfigPath(), "req"));
  // The file changes after Begin, so its content no longer matches the state the commit started
  // from, and both saving and marking must refuse.
  home_.WriteFile("home/.tarnwick/config.toml", std::string(kUserFile) + "# edited elsewhere\n", 0600);
  EXPECT_EQ(e.cfg->SaveTo(userConfigPath()).Message(), "model settings changed before publication");
  EXPECT_EQ(e.cfg->MarkModelCredentialConfigCommittedLocked(userConfigPath()).Message(),
            "config publication could not be confirmed");
  e.Close();
}

struct CrashCase {
  int until;
  // True when recovery must finish the edit, false when it must undo it.
  bool forward;
};

class CrashTest : public CommitTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashTest, NextBeginFinishesOrUndoes) {
  const CrashCase c = GetParam();
  tw::testing::ChildProcess child =
      tw::testing::SpawnSelf("CommitUntil", {home_.Join("locks"), std::to_string(c.until)});
  ASSERT_TRUE(child.WaitReady()) << child.Wait().Describe();
  child.Kill(SIGKILL);
  // Waiting for the child to end comes before Open, which asks for the same locks.
  child.Wait();
  // One journal remains even after step 5, because marking a commit does not complete it.
  ASSERT_EQ(Journals().size(), 1u);
  const std::string staged_line_prefix = "TARNWICK_CONNECTION_";
  const bool staged = c.until >= 2;

  Edit e = Edit::Open();
  ASSERT_TRUE(e.cfg);
  // Beginning an unrelated request settles the old journal first; completing it then removes its
  // own journal, so the directory must end up empty.
  ASSERT_FALSE(e.cfg->BeginModelCredentialCommitLocked(userConfigPath(), "next"));
  ASSERT_FALSE(e.cfg->CompleteModelCredentialCommitLocked());
  e.Close();
  EXPECT_TRUE(Journals().empty());
  const std::string store = StoreText();
  EXPECT_EQ(store.find("TARNWICK_ROTATION_"), std::string::npos) << store;
  if (c.forward) {
    EXPECT_NE(store.find(staged_line_prefix), std::string::npos) << store;
    EXPECT_EQ(envFileValue(UserCredentialsPath(), "OPENAI_API_KEY"), "sk-rotated");
    EXPECT_NE(home_.ReadFile("home/.tarnwick/config.toml").find(staged_line_prefix), std::string::npos);
    // In step 4 the child died before marking the commit, so this receipt can only come from
    // recovery.
    EXPECT_TRUE(LookupModelSettingsReceipt("req"));
  } else {
    EXPECT_EQ(envFileValue(UserCredentialsPath(), "OPENAI_API_KEY"), "sk-old");
    // Step 1 staged nothing, so no cleared marker is expected there.
    if (staged) {
      EXPECT_NE(store.find("# tarnwick-cleared TARNWICK_CONNECTION_"), std::string::npos) << store;
    }
    EXPECT_EQ(home_.ReadFile("home/.tarnwick/config.toml"), kUserFile);
    EXPECT_FALSE(LookupModelSettingsReceipt("req"));
  }
}

// The outcome flips between steps 3 and 4, where SaveTo replaces the configuration file.
INSTANTIATE_TEST_SUITE_P(Steps, CrashTest,
                         ::testing::Values(CrashCase{1, false}, CrashCase{2, false}, CrashCase{3, false},
                                           CrashCase{4, true}, CrashCase{5, true}));

}  // namespace
}  // namespace tw::config
