#pragma once

// Diagnostics of the credential store: where it lies, what kind of file it
// is, who owns it, whether it can be read and replaced, and unfinished model
// credential transactions. The one repair offered adds owner read/write
// permission to a current-user-owned regular file; the store is never
// rewritten or replaced here.

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace tw::config {

struct CredentialDiagnosticCheck {
  std::string id;
  std::string status;  // "passed", "failed", "unknown", "not_checked"
  std::string path;
  std::string message;
};
TW_JSON_RECORD(CredentialDiagnosticCheck, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(status, "status"),
               TW_JSON_FIELD(path, "path", json::OmitEmpty), TW_JSON_FIELD(message, "message", json::OmitEmpty));

struct CredentialDiagnosticReport {
  std::string home;
  std::string credential_path;
  std::vector<CredentialDiagnosticCheck> checks;
  int64_t pending_transactions = 0;
  std::vector<std::string> actions;
};
TW_JSON_RECORD(CredentialDiagnosticReport, TW_JSON_FIELD(home, "home"),
               TW_JSON_FIELD(credential_path, "credentialPath"), TW_JSON_FIELD(checks, "checks", json::AlwaysList),
               TW_JSON_FIELD(pending_transactions, "pendingTransactions"),
               TW_JSON_FIELD(actions, "actions", json::AlwaysList));

// What the platform says about a file.
struct CredentialInspection {
  std::string owner;
  bool owned = false;
  bool read_only = false;
  bool reparse_point = false;
  Error err;
};

// The full diagnosis; never fails.
CredentialDiagnosticReport DiagnoseCredentials(bool probe, bool repair, bool preview);

Result<int64_t> pendingModelCredentialTransactionCount();
void probeCredentialDirectory(CredentialDiagnosticReport& report, std::string_view credential_path);
Error probeCredentialTarget(std::string_view path);
Error validateCredentialRepairPath(std::string_view home, std::string_view credential_path, const struct stat& info);
Result<std::vector<std::string>> repairCredentialTarget(std::string_view home, std::string_view credential_path,
                                                        const struct stat& info);
std::string classifyCredentialAccessError(const Error& err);
CredentialInspection credentialPlatformInspect(std::string_view path, const struct stat* info);
Result<std::vector<std::string>> credentialPlatformRepair(std::string_view path, const struct stat& info,
                                                          const std::function<Error()>& verify);

}  // namespace tw::config
