#pragma once

// Crash-safe model-settings edits that change the credential store and a
// configuration file together. A commit journal under
// <home>/transactions/model-credentials/ records every credential an edit
// staged or rotated (by name and keyed digest, never by value) and the
// configuration file's revisions before and after publication. The journal
// is always written before the change it announces, so after a crash at
// any point the next commit for that file (or a receipt query) finishes the
// edit when the file holds the published content, or undoes it when the
// file is unchanged. A receipt per request id under
// <home>/transactions/model-settings-receipts/ answers a repeated request.
//
// Digests and revisions are HMAC-SHA-256 under a 32-byte key created once
// in the receipts directory (request-digest.key, mode 0600).

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "config/config.h"

namespace tw::config {

// One in-place rotation: the old value of `slot` is kept under `backup`
// until the commit ends.
struct CredentialRotation {
  std::string slot;
  std::string backup;
  std::string digest;  // staged-value digest of the new value
};

struct ModelCredentialCommitJournal {
  int64_t schema = 1;
  std::string transaction_id;
  std::string request_id;
  std::string request_digest;
  std::string config_path;
  std::string before_revision;
  std::string after_revision;
  std::string result_revision;
  std::vector<std::string> slots;
  std::map<std::string, std::string> slot_digests;
  std::vector<CredentialRotation> rotations;
  std::string phase;
  std::string updated_at;
  std::string journal_path;  // not serialised
};

struct ModelSettingsReceipt {
  int64_t schema = 1;
  std::string request_id;
  std::string request_digest;
  std::string config_path;
  std::string before_revision;
  std::string after_revision;
  std::string result_revision;
  std::string committed_at;
};

// One connection key to save: the key goes into the credential store and
// every named connection's api_key_env in `config_path` points at it.
struct ConnectionCredentialRequest {
  std::string request_id;                   // required; the chat's "cli-<32 hex>"
  std::string config_path;                  // the declaring configuration file; required
  std::vector<std::string> provider_names;  // blank names and repeats are skipped
  std::string key;                          // trimmed before it is stored; no line breaks
  std::string expected_revision;            // fileContentRevision the caller saw; "" skips the check
};

struct ConnectionCredentialResult {
  bool persisted = false;
  std::string revision;  // of config_path after the commit
  std::string slot;      // the variable holding the key; "" when answered from a receipt
};

// Saves a connection key in one journaled transaction that is idempotent
// per request id: a request whose receipt exists is answered from it
// without a lock; otherwise the configuration file's edit lock and then the
// credential lock are taken, unfinished commits of the file are finished or
// rolled back first, and nothing is applied unless the file was written. A
// failure after publication is returned together with the filled result.
// Blocks on locks and disk writes: never call it on a UI loop. The key is
// never part of an error text.
Result<ConnectionCredentialResult> CommitConnectionCredential(const ConnectionCredentialRequest& req);
// Like CommitConnectionCredential; `result` is filled from publication on,
// also when an error follows.
Error CommitConnectionCredential(const ConnectionCredentialRequest& req, ConnectionCredentialResult& result);
// "hmac-v1:<hex>" over the request's path (cleaned), names, key and
// expected revision; the request id is not part of it.
Result<std::string> connectionCredentialRequestDigest(const ConnectionCredentialRequest& req);
// The answer of a repeated request from its stored receipt.
Result<ConnectionCredentialResult> connectionCredentialReceiptResult(std::string_view digest,
                                                                     const ModelSettingsReceipt& receipt);

// Tests only: called with the phase after every journal write ("prepared",
// "credential_written", "config_prepared", "config_committed") and with
// "config_published" once the configuration file is replaced, so that a
// forked child can be stopped there. Empty: no hook.
void SetCredentialCommitPhaseHookForTest(std::function<void(std::string_view phase)> hook);

// Who holds a credential name that cannot be claimed.
enum class CredentialKeyHolder : uint8_t { kProvider = 1, kStore = 2, kEnvironment = 3 };
struct CredentialKeyInUseError {
  std::string key;
  CredentialKeyHolder holder = CredentialKeyHolder::kStore;
  std::string provider;
};
// "credential variable already in use": every CredentialKeyInUseError wraps it.
extern const Error kErrCredentialKeyInUse;

// "hmac-v1:<hex>" of arbitrary bytes under the installation's digest key.
Result<std::string> ModelSettingsRequestDigest(std::string_view bytes);
// "hmac-sha256:<hex>" of a configuration file's bytes.
Result<std::string> modelConfigContentRevision(std::string_view bytes);
// "missing", the content revision, or "unreadable".
std::string fileContentRevision(std::string_view path);
Result<std::string> stagedCredentialDigest(std::string_view value);

std::string modelCredentialTransactionDir();
std::string modelSettingsReceiptDir();
std::string modelSettingsReceiptPath(std::string_view request_id);

// Finishes or undoes the unfinished journals of one configuration file.
Error RecoverModelCredentialCommitsLocked(std::string_view config_path);
std::optional<ModelSettingsReceipt> LookupModelSettingsReceipt(std::string_view request_id);
// Recovers the journals of the request (taking the locks itself), then
// looks the receipt up.
std::optional<ModelSettingsReceipt> RecoverModelSettingsReceipt(std::string_view request_id);

Error restoreRotations(ModelCredentialCommitJournal& journal);
Error dropRotationBackups(ModelCredentialCommitJournal& journal);
Error dropRotationBackup(std::string_view store_path, std::string_view backup, bool present);
bool stagedValueUnchanged(std::string_view name, std::string_view digest);
bool configReferencesCredential(std::string_view config_path, std::string_view name);
bool environmentHasName(std::string_view name);

}  // namespace tw::config
