// CommitConnectionCredential: one connection key saved into the credential
// store and referenced from the declaring configuration file, driven
// through the commit journal so that a crash at any phase is finished or
// rolled back by the next commit on that file.

#include <algorithm>
#include <functional>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/credential_commit.h"
#include "config/credentials.h"
#include "config/edit_lock.h"
#include "config/load.h"
#include "config/render.h"

namespace tw::config {

namespace {

// Runs on every way out of the scope.
class connectionCommitExit {
 public:
  explicit connectionCommitExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~connectionCommitExit() {
    // Calling an empty std::function throws, and an exception leaving a destructor ends the
    // process.
    if (fn_) fn_();
  }
  // Copying is barred because a second guard would run the same action again, such as releasing a
  // lock twice.
  connectionCommitExit(const connectionCommitExit&) = delete;
  connectionCommitExit& operator=(const connectionCommitExit&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace

// Identifies the content of a request so that a reused request ID can be told from a true repeat.
// Quoting keeps field boundaries unambiguous. Names count in their given order and spelling, so "
// a" and "a" produce different documents although the commit treats them alike.
Result<std::string> connectionCredentialRequestDigest(const ConnectionCredentialRequest& req) {
  // A compact JSON object with these members in this order.
  std::string doc = "{\"ConfigPath\":" + json::Quote(CleanPath(req.config_path)) + ",\"ProviderNames\":[";
  for (size_t i = 0; i < req.provider_names.size(); ++i) {
    if (i > 0) doc += ",";
    doc += json::Quote(req.provider_names[i]);
  }
  doc += "],\"Key\":" + json::Quote(req.key) + ",\"Revision\":" + json::Quote(req.expected_revision) + "}";
  return ModelSettingsRequestDigest(doc);
}

// Answers a repeated request from its receipt without writing again. The slot is left unset in
// such an answer.
Result<ConnectionCredentialResult> connectionCredentialReceiptResult(std::string_view digest,
                                                                     const ModelSettingsReceipt& receipt) {
  // Tested before the comparison, so a digest in another form is reported as unverifiable and not
  // as a conflict.
  if (!HasPrefix(receipt.request_digest, "hmac-v1:")) {
    return Error::New("unknown_result: legacy receipt content cannot be verified; reload current settings");
  }
  if (receipt.request_digest != digest) {
    return Error::New("request_conflict: request ID was already used for a different connection edit");
  }
  ConnectionCredentialResult r;
  r.persisted = true;
  r.revision = receipt.result_revision.empty() ? receipt.after_revision : receipt.result_revision;
  return r;
}

Result<ConnectionCredentialResult> CommitConnectionCredential(const ConnectionCredentialRequest& req) {
  ConnectionCredentialResult result;
  // On failure only the error survives here; a caller who needs to know whether the file was
  // already written must use the two-argument form.
  if (Error err = CommitConnectionCredential(req, result)) return err;
  return result;
}

Error CommitConnectionCredential(const ConnectionCredentialRequest& req, ConnectionCredentialResult& result) {
  result = ConnectionCredentialResult{};
  const std::string path(TrimSpace(req.config_path));
  if (path.empty()) return Error::New("config path is required");
  if (req.provider_names.empty()) return Error::New("at least one provider is required");
  const std::string request_id(TrimSpace(req.request_id));
  if (request_id.empty()) return Error::New("request ID is required");
  if (req.key.find_first_of("\r\n") != std::string::npos) return Error::New("credential value contains a newline");
  // A key of blanks would be stored as nothing and reported saved.
  if (TrimSpace(req.key).empty()) return Error::New("credential value is required");

  TW_ASSIGN_OR_RETURN(std::string digest, connectionCredentialRequestDigest(req));
  // Answers a finished repeat without taking any lock.
  if (std::optional<ModelSettingsReceipt> r = LookupModelSettingsReceipt(request_id)) {
    TW_ASSIGN_OR_RETURN(result, connectionCredentialReceiptResult(digest, *r));
    return {};
  }

  // The configuration file is locked before the credential store. The guards are destroyed in
  // reverse, so the store is released first.
  TW_ASSIGN_OR_RETURN(ReleaseFunc unlock_file, LockConfigFilesEdits({path}));
  connectionCommitExit release_file([&] { unlock_file(); });
  TW_ASSIGN_OR_RETURN(std::function<void()> unlock_credentials, LockUserCredentialEdits());
  connectionCommitExit release_credentials([&] { unlock_credentials(); });

  // Settles an interrupted commit first, so the revision check and the load below see its final
  // state.
  TW_TRY(RecoverModelCredentialCommitsLocked(path));
  // A twin request may have completed while this one waited for the locks.
  if (std::optional<ModelSettingsReceipt> r = LookupModelSettingsReceipt(request_id)) {
    TW_ASSIGN_OR_RETURN(result, connectionCredentialReceiptResult(digest, *r));
    return {};
  }
  // An empty expected revision skips this check.
  if (!req.expected_revision.empty() && fileContentRevision(path) != req.expected_revision) {
    return Error::New("model settings changed; reload before saving");
  }

  TW_ASSIGN_OR_RETURN(std::unique_ptr<Config> cfg, LoadForEditReadOnlyStrict(path));
  // The journal entry is opened before a key is staged, so a crash from here on leaves a record to
  // recover from.
  TW_TRY(cfg->BeginModelCredentialCommitLocked(path, request_id, digest));
  // Withdraws what was staged and not published; runs before the locks go.
  connectionCommitExit cleanup([&] { cfg->CleanupStagedModelCredentialsLocked(path); });

  // Rendered before any edit, because the save needs the earlier state to compare with.
  const std::string baseline = RenderTOMLForScope(cfg.get(), "user");
  TW_ASSIGN_OR_RETURN(std::string slot, cfg->RotateModelCredentialLocked(req.provider_names, req.key));

  std::vector<std::string> handled;
  for (const std::string& raw : req.provider_names) {
    const std::string name(TrimSpace(raw));
    // Blank and repeated names are skipped: "a", " a " and "" leave just "a".
    if (name.empty() || std::find(handled.begin(), handled.end(), name) != handled.end()) continue;
    const ProviderEntry* p = cfg->Provider(name);
    if (p == nullptr) return Errorf("unknown provider %q", name);
    // Edited as a copy, since p points into the Config that UpsertProvider changes.
    ProviderEntry copy = *p;
    copy.api_key_env = slot;
    TW_TRY(cfg->UpsertProvider(std::move(copy)));
    handled.push_back(name);
  }
  // Reached when the names were all blank, which the check on the list's size lets through. The
  // key is already staged by then, and the cleanup guard withdraws it.
  if (handled.empty()) return Error::New("at least one provider is required");

  TW_TRY(cfg->SaveModelSettingsTo(path, baseline));
  // Set straight after the save, so an error in a later step still tells the caller the file was
  // written.
  result.persisted = true;
  result.slot = slot;
  result.revision = fileContentRevision(path);
  TW_TRY(cfg->MarkModelCredentialConfigCommittedLocked(path, result.revision));

  // Read back from disk, so the check covers what was really saved and not the copy in memory. The
  // journal is completed only once each handled provider names the new slot.
  TW_ASSIGN_OR_RETURN(std::unique_ptr<Config> saved, LoadForEditReadOnlyStrict(path));
  for (const std::string& name : handled) {
    const ProviderEntry* p = saved->Provider(name);
    if (p == nullptr || std::string(TrimSpace(p->api_key_env)) != slot) {
      return Errorf("saved provider %q did not reference the new credential", name);
    }
  }
  return cfg->CompleteModelCredentialCommitLocked();
}

}  // namespace tw::config
