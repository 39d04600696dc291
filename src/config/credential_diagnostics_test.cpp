/*
 * Drives the credential diagnosis against a store in a temporary home and reads the outcome from
 * the report's checks, its action list and the file mode on disk. Find and Status look a check up
 * by id, so an expectation can compare status and message as one string. The cases run from
 * read-only, missing and symlinked stores to failed verification and a directory that admits no
 * new files. The fixture is built anew for each test, so each has its own home_.
 */
#include "config/credential_diagnostics.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.h"
#include "base/path.h"
#include "config/credential_commit.h"
#include "config/paths.h"
#include "testing/temp_home.h"

namespace tw::config {
namespace {

// Returns a pointer into the report's own vector, valid only while that report lives and its
// checks are left unchanged.
const CredentialDiagnosticCheck* Find(const CredentialDiagnosticReport& r, std::string_view id) {
  for (const CredentialDiagnosticCheck& c : r.checks) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// A check that is not in the report gives "<absent>", so a mismatch prints readably instead of
// dereferencing null.
std::string Status(const CredentialDiagnosticReport& r, std::string_view id) {
  const CredentialDiagnosticCheck* c = Find(r, id);
  return c ? c->status + ": " + c->message : "<absent>";
}

int ProbeFilesIn(const std::string& dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name).starts_with(".tarnwick-credential-probe-")) ++n;
    }
    ::closedir(d);
  }
  return n;
}

class CredentialDiagnosticsTest : public ::testing::Test {
 protected:
  std::string Store() const { return UserCredentialsPath(); }
  // Uses lstat so that a link would be examined itself, and masks with 0777 to drop the file type
  // bits.
  mode_t Mode() const {
    struct stat st;
    EXPECT_EQ(::lstat(Store().c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  tw::testing::TempHome home_;
};

TEST_F(CredentialDiagnosticsTest, ReadOnlyStoreIsRepaired) {
  home_.WriteFile("home/.tarnwick/.env", "A=1\n", 0400);
  CredentialDiagnosticReport preview = DiagnoseCredentials(true, true, true);
  EXPECT_EQ(Status(preview, "location"), "passed: credential path is inside Tarnwick home");
  EXPECT_EQ(Status(preview, "file_type"), "passed: regular file");
  // The uid depends on who runs the test, so only the 12 characters of "passed: uid " are
  // compared.
  EXPECT_EQ(Status(preview, "owner").substr(0, 12), "passed: uid ");
  EXPECT_EQ(Status(preview, "writable"), "failed: credential file is read-only");
  EXPECT_EQ(Status(preview, "read"), "passed: credential file is readable");
  EXPECT_EQ(Status(preview, "directory_replace_probe"),
            "passed: temporary create and atomic rename succeeded; the existing .env was not replaced");
  EXPECT_EQ(Status(preview, "repair"), "passed: repair preview only");
  EXPECT_EQ(preview.actions, std::vector<std::string>{"would clear read-only state and add current-user "
                                                      "read/write/replace access where required"});
  // The preview ran with the probe, yet it must leave the mode as it was and no probe file behind.
  EXPECT_EQ(Mode(), 0400u);
  EXPECT_EQ(ProbeFilesIn(Dir(Store())), 0);

  CredentialDiagnosticReport repaired = DiagnoseCredentials(false, true, false);
  EXPECT_EQ(Status(repaired, "repair"), "passed: credential read/write access verified; replacement was not attempted");
  EXPECT_EQ(repaired.actions, std::vector<std::string>{"added owner read/write permission"});
  EXPECT_EQ(Status(repaired, "directory_replace_probe"), "not_checked: run with --probe to test create and rename");
  // Adding owner read and write to 0400 gives 0400 | 0600 = 0600; group and others gain nothing.
  EXPECT_EQ(Mode(), 0600u);
  EXPECT_EQ(home_.ReadFile("home/.tarnwick/.env"), "A=1\n");

  // A further repair finds nothing to add, so it still passes but lists no action.
  CredentialDiagnosticReport again = DiagnoseCredentials(false, true, false);
  EXPECT_TRUE(again.actions.empty());
  EXPECT_EQ(Status(again, "repair"), "passed: credential read/write access verified; replacement was not attempted");
}

TEST_F(CredentialDiagnosticsTest, MissingAndLinkedStores) {
  CredentialDiagnosticReport missing = DiagnoseCredentials(true, true, false);
  EXPECT_EQ(Status(missing, "file_type"), "passed: credential file does not exist yet");
  for (const char* id : {"owner", "read", "writable", "reparse_point"}) {
    EXPECT_EQ(Status(missing, id), "not_checked: credential file does not exist") << id;
  }
  EXPECT_EQ(Status(missing, "repair"),
            "failed: repair requires a current-user-owned regular file inside Tarnwick home");
  EXPECT_EQ(Status(missing, "directory_replace_probe").substr(0, 6), "passed");

  // The link's target has mode 0400, so a repair that followed the link would have something to
  // change; the empty action list below shows that none was made.
  home_.WriteFile("elsewhere", "B=2\n", 0400);
  ASSERT_EQ(::symlink(JoinPath(home_.home(), "../elsewhere").c_str(), Store().c_str()), 0);
  CredentialDiagnosticReport linked = DiagnoseCredentials(false, true, false);
  EXPECT_EQ(Status(linked, "file_type"), "failed: credential path is a symbolic link");
  EXPECT_EQ(Status(linked, "read"), "not_checked: refusing to read a link or special file");
  EXPECT_EQ(Status(linked, "repair"), "failed: repair refuses linked paths or reparse points");
  EXPECT_TRUE(linked.actions.empty());

  // The JSON form keeps empty lists as lists.
  CredentialDiagnosticReport empty;
  std::string text = json::Marshal(empty).value();
  EXPECT_NE(text.find("\"checks\":[]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"actions\":[]"), std::string::npos) << text;
}

TEST_F(CredentialDiagnosticsTest, TransactionsAreCounted) {
  const std::string dir = modelCredentialTransactionDir();
  home_.WriteFile("home/.tarnwick/transactions/model-credentials/a.json", "{}");
  home_.WriteFile("home/.tarnwick/transactions/model-credentials/b.json", "{}");
  home_.WriteFile("home/.tarnwick/transactions/model-credentials/c.tmp", "{}");
  // Of the four entries only a.json and b.json count: c.tmp has another suffix and d.json is a
  // directory.
  ASSERT_EQ(::mkdir(JoinPath(dir, "d.json").c_str(), 0700), 0);
  CredentialDiagnosticReport r = DiagnoseCredentials(false, false, false);
  EXPECT_EQ(r.pending_transactions, 2);
  EXPECT_EQ(Status(r, "transactions"), "failed: 2 unfinished model credential transaction(s)");
  EXPECT_EQ(Find(r, "transactions")->path, dir);
  EXPECT_EQ(Find(r, "repair"), nullptr);
}

TEST_F(CredentialDiagnosticsTest, VerificationFailureRestoresTheMode) {
  home_.WriteFile("home/.tarnwick/.env", "A=1\n", 0400);
  struct stat info;
  ASSERT_EQ(::lstat(Store().c_str(), &info), 0);
  // The callback refuses every time, so the repair has to undo its change: the error carries the
  // callback's text and the mode is 0400 again.
  Result<std::vector<std::string>> r =
      credentialPlatformRepair(Store(), info, [] { return Error::New("probe refused"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "verification failed: probe refused; changed attributes were restored");
  EXPECT_EQ(Mode(), 0400u);
}

TEST_F(CredentialDiagnosticsTest, ProbeInAClosedDirectory) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  home_.WriteFile("home/.tarnwick/.env", "A=1\n", 0600);
  const std::string dir = Dir(Store());
  // Mode 0500 lets the owner list and enter the directory but not create entries, so the probe
  // cannot make its temporary file.
  ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
  CredentialDiagnosticReport r = DiagnoseCredentials(true, false, false);
  // Write permission comes back before the expectations, because without it the entries of this
  // directory could not be removed afterwards.
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  EXPECT_EQ(Status(r, "directory_replace_probe"), "failed: current user does not have the required access");
  EXPECT_EQ(ProbeFilesIn(dir), 0);
}

}  // namespace
}  // namespace tw::config
