/*
 * Makes a change to the credential store and the config file behave as one transaction, using a
 * journal file per commit. Begin writes the journal, staging or rotation records its intent there
 * before touching the store, publication records the new file's revision before replacing it, and
 * Mark and Complete confirm the result, write a receipt and remove the journal. If the process
 * dies in between, recovery compares the config file's revision with the two in the journal and
 * either finishes the commit or undoes it. The steps share model_credential_commit, and the
 * methods named Locked expect the caller to hold the edit locks.
 */
#include "config/credential_commit.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/crypto.h"
#include "base/environment.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "config/credentials.h"
#include "config/edit_lock.h"
#include "config/internal.h"
#include "config/load.h"
#include "config/paths.h"
#include "fileutil/atomic_write.h"

namespace tw::config {

TW_JSON_FIELDS(CredentialRotation, TW_JSON_FIELD(slot, "slot"), TW_JSON_FIELD(backup, "backup"),
               TW_JSON_FIELD(digest, "digest"));
// Journals outlive the process that wrote them, so renaming a key here affects transactions
// already on disk. An empty afterRevision tells recovery that publication had not begun.
TW_JSON_FIELDS(ModelCredentialCommitJournal, TW_JSON_FIELD(schema, "schema"),
               TW_JSON_FIELD(transaction_id, "transactionId"), TW_JSON_FIELD(request_id, "requestId", json::OmitEmpty),
               TW_JSON_FIELD(request_digest, "requestDigest", json::OmitEmpty),
               TW_JSON_FIELD(config_path, "configPath"), TW_JSON_FIELD(before_revision, "beforeRevision"),
               TW_JSON_FIELD(after_revision, "afterRevision", json::OmitEmpty),
               TW_JSON_FIELD(result_revision, "resultRevision", json::OmitEmpty), TW_JSON_FIELD(slots, "slots"),
               TW_JSON_FIELD(slot_digests, "slotDigests", json::OmitEmpty),
               TW_JSON_FIELD(rotations, "rotations", json::OmitEmpty), TW_JSON_FIELD(phase, "phase"),
               TW_JSON_FIELD(updated_at, "updatedAt"));
TW_JSON_FIELDS(ModelSettingsReceipt, TW_JSON_FIELD(schema, "schema"), TW_JSON_FIELD(request_id, "requestId"),
               TW_JSON_FIELD(request_digest, "requestDigest"), TW_JSON_FIELD(config_path, "configPath"),
               TW_JSON_FIELD(before_revision, "beforeRevision"), TW_JSON_FIELD(after_revision, "afterRevision"),
               TW_JSON_FIELD(result_revision, "resultRevision", json::OmitEmpty),
               TW_JSON_FIELD(committed_at, "committedAt"));

// Travels inside the typed CredentialKeyInUseError, so a caller can test for this kind of refusal
// and still learn who holds the name.
const Error kErrCredentialKeyInUse = Error::Sentinel("credential variable already in use");

namespace {

// Journal phases in the order a commit passes through them. Staging another credential sets the
// phase back to prepared until that value is stored.
constexpr std::string_view kPrepared = "prepared";
constexpr std::string_view kCredentialWritten = "credential_written";
constexpr std::string_view kConfigPrepared = "config_prepared";
constexpr std::string_view kConfigCommitted = "config_committed";

// Creates the directory (and missing parents) with mode 0700 and sets the
// directory's own mode to 0700.
Error MkdirSecure(const std::string& dir) {
  if (dir.empty()) return Error::New("mkdir: empty path");
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    const std::string parent = Dir(dir);
    if (parent != dir && ::stat(parent.c_str(), &st) != 0) TW_TRY(MkdirSecure(parent));
    // Another process may create the directory between the stat and this call, so EEXIST is not a
    // failure.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("mkdir", dir, errno);
  }
  // mkdir is subject to the umask and an existing directory may have a wider mode, so the mode is
  // set explicitly. Parents that already exist keep theirs.
  if (::chmod(dir.c_str(), 0700) != 0) return ErrnoError("chmod", dir, errno);
  return {};
}

Result<std::string> ReadAll(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return ErrnoError("open", path, errno);
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // The error flag has to be read before fclose ends the stream's life. A short file and a failed
  // read look the same to the loop above.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return ErrnoError("read", path, EIO);
  return out;
}

// Returns the 32-byte key behind the request digests and content revisions, creating it on first
// use. A key of another length is an error and is not replaced, because values made under a
// different key would no longer compare equal.
Result<std::string> DigestKey() {
  const std::string dir = modelSettingsReceiptDir();
  if (dir.empty()) return Error::New("receipt store unavailable");
  TW_TRY(MkdirSecure(dir));
  const std::string path = JoinPath(dir, "request-digest.key");
  Result<std::string> key = ReadAll(path);
  if (!key.ok() && Is(key.error(), kErrNotExist)) {
    Error err = fileutil::AtomicCreateFile(path, RandomBytes(32), 0600);
    // If another process created the key first, its file wins: the key is read back from disk, so
    // both processes use the same one.
    if (err && !Is(err, kErrExist)) return err;
    key = ReadAll(path);
  }
  if (!key.ok()) return key.error();
  if (key->size() != 32) return Error::New("invalid receipt digest key");
  return *key;
}

std::string NowUTC() {
  return FormatRFC3339Nano(std::chrono::system_clock::now());
}

// A function-local static, constructed on first use; an empty function means no hook is set.
std::function<void(std::string_view)>& PhaseHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void NotePhase(std::string_view phase) {
  if (const auto& hook = PhaseHook()) hook(phase);
}

// Stamps the time and replaces the journal file whole. The hook fires after the write, so a test
// stopped at a phase finds that phase on disk.
Error WriteJournal(ModelCredentialCommitJournal& j) {
  if (TrimSpace(j.journal_path).empty()) return Error::New("model credential transaction store unavailable");
  j.updated_at = NowUTC();
  TW_ASSIGN_OR_RETURN(std::string text, json::Marshal(j));
  TW_TRY(MkdirSecure(Dir(j.journal_path)));
  TW_TRY(fileutil::AtomicWriteFileStrict(j.journal_path, text + "\n", 0600));
  NotePhase(j.phase);
  return {};
}

Error RemoveFileIgnoringAbsence(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove", path, errno);
  return {};
}

// Writes the receipt that lets a repeated request id be answered without a second commit. A
// journal without an id, digest or after revision succeeds with nothing written. Running it twice
// for one journal rewrites the same path, so recovery can repeat it.
Error PersistReceipt(const ModelCredentialCommitJournal& j) {
  if (j.request_id.empty() || j.request_digest.empty() || j.after_revision.empty()) return {};
  const std::string dir = modelSettingsReceiptDir();
  if (dir.empty()) return Error::New("model settings receipt store unavailable");
  TW_TRY(MkdirSecure(dir));
  ModelSettingsReceipt r;
  r.request_id = j.request_id;
  r.request_digest = j.request_digest;
  r.config_path = j.config_path;
  r.before_revision = j.before_revision;
  r.after_revision = j.after_revision;
  r.result_revision = j.result_revision;
  r.committed_at = NowUTC();
  TW_ASSIGN_OR_RETURN(std::string text, json::Marshal(r));
  return fileutil::AtomicWriteFileStrict(modelSettingsReceiptPath(j.request_id), text + "\n", 0600);
}

bool ContainsNewline(std::string_view v) {
  return v.find_first_of("\r\n") != std::string_view::npos;
}

// 16 random bytes give 32 hex digits, so kind "ROTATION" yields TARNWICK_ROTATION_, 32 digits,
// then _KEY. Names are not checked against those in use; the randomness makes a clash negligible.
std::string RandomName(std::string_view kind) {
  return "TARNWICK_" + std::string(kind) + "_" + ToUpperASCII(HexEncode(RandomBytes(16))) + "_KEY";
}

// Whether every slot is a provider variable of the file and assigned (or
// cleared) in the store.
Result<bool> committedModelCredentialSlots(const std::string& path, const std::vector<std::string>& slots) {
  // A commit that only rotated keys has no slots, and its config revision alone decides the
  // outcome.
  if (slots.empty()) return true;
  TW_ASSIGN_OR_RETURN(std::unique_ptr<Config> cfg, LoadForEditReadOnlyStrict(path));
  const std::vector<std::string> names = credentialEnvNamesFromConfig(*cfg);
  const std::string store = UserCredentialsPath();
  for (const std::string& raw : slots) {
    const std::string slot(TrimSpace(raw));
    if (slot.empty() || std::find(names.begin(), names.end(), slot) == names.end()) return false;
    const bool assigned = envFileValue(store, slot).has_value();
    if (!assigned && !envFileHasClearedKey(store, slot)) return false;
  }
  return true;
}

Error removeUnpublishedSlots(const ModelCredentialCommitJournal& j) {
  const std::string store = UserCredentialsPath();
  for (const std::string& slot : j.slots) {
    auto d = j.slot_digests.find(slot);
    // A slot whose value was changed after staging belongs to someone else now and is left in
    // place. A slot without a recorded digest counts as unchanged and is removed.
    if (!stagedValueUnchanged(slot, d == j.slot_digests.end() ? "" : d->second)) continue;
    TW_TRY(removeCredentialFromFile(store, slot));
    (void)env::Unset(slot);
  }
  return {};
}

// The variable the connection may rotate in place, if any.
std::string SharedCredentialKey(const Config& cfg, const std::vector<std::string>& providers) {
  std::string key;
  for (const std::string& raw : providers) {
    const std::string name(TrimSpace(raw));
    auto it = std::find_if(cfg.providers.begin(), cfg.providers.end(),
                           [&](const ProviderEntry& p) { return p.name == name; });
    if (it == cfg.providers.end()) return "";
    const std::string env(TrimSpace(it->api_key_env));
    // Providers must agree on one variable: two that both read A_KEY give A_KEY, while A_KEY with
    // B_KEY gives "". An unknown provider or one without a variable also gives "".
    if (env.empty() || (!key.empty() && key != env)) return "";
    key = env;
  }
  return key;
}

// False if a provider outside the list reads the key, since rotating it would change that
// provider's credential too.
bool OnlyCredentialReaders(const Config& cfg, const std::string& key, const std::vector<std::string>& providers) {
  for (const ProviderEntry& p : cfg.providers) {
    if (std::string(TrimSpace(p.api_key_env)) != key) continue;
    const bool listed = std::any_of(providers.begin(), providers.end(),
                                    [&](const std::string& n) { return TrimSpace(n) == TrimSpace(p.name); });
    if (!listed) return false;
  }
  return true;
}

// Returns the variable to overwrite in place, or "" when a new one must be allocated. Needs an
// open commit on the user config and named providers that share one variable which no other
// provider reads.
std::string rotatableCredentialKey(const Config& cfg, const std::vector<std::string>& providers) {
  const auto& commit = cfg.model_credential_commit;
  if (!commit || providers.empty() || !isUserConfigPath(commit->config_path)) return "";
  const std::string key = SharedCredentialKey(cfg, providers);
  if (key.empty() || !IsValidCredentialKey(key) || !OnlyCredentialReaders(cfg, key, providers)) return "";
  for (const CredentialRotation& r : commit->rotations) {
    // One rotation per variable and commit: a second would back up the first one's new value, and
    // a rollback could no longer reach the original.
    if (r.slot == key) return "";
  }
  // The config in memory may hold unsaved edits. The file must agree too, because a rollback
  // leaves that file in force.
  Result<std::unique_ptr<Config>> on_disk = LoadForEditWithoutCredentialsReadOnlyStrict(commit->config_path);
  if (!on_disk.ok() || SharedCredentialKey(**on_disk, providers) != key ||
      !OnlyCredentialReaders(**on_disk, key, providers)) {
    return "";
  }
  std::optional<DotEnvFile> store = readDotEnvFile(UserCredentialsPath());
  if (!store) return "";
  // A key set only in the environment has no stored value to back up, so it is not rotated.
  const bool assigned =
      std::any_of(store->entries.begin(), store->entries.end(), [&](const auto& e) { return e.first == key; });
  return assigned ? key : "";
}

}  // namespace

void SetCredentialCommitPhaseHookForTest(std::function<void(std::string_view phase)> hook) {
  PhaseHook() = std::move(hook);
}

Result<std::string> ModelSettingsRequestDigest(std::string_view bytes) {
  TW_ASSIGN_OR_RETURN(std::string key, DigestKey());
  return "hmac-v1:" + HexEncode(HmacSha256(key, bytes));
}

Result<std::string> modelConfigContentRevision(std::string_view bytes) {
  TW_ASSIGN_OR_RETURN(std::string key, DigestKey());
  return "hmac-sha256:" + HexEncode(HmacSha256(key, bytes));
}

// Never fails: an absent file has the revision "missing", so a commit that creates the config can
// still compare before and after. Other read or key errors give "unreadable".
std::string fileContentRevision(std::string_view path) {
  Result<std::string> bytes = ReadAll(std::string(path));
  if (!bytes.ok()) return Is(bytes.error(), kErrNotExist) ? "missing" : "unreadable";
  Result<std::string> rev = modelConfigContentRevision(*bytes);
  return rev.ok() ? *rev : "unreadable";
}

// Trims first, as staging does, so " sk-1 " and the stored "sk-1" have the same digest.
Result<std::string> stagedCredentialDigest(std::string_view value) {
  return ModelSettingsRequestDigest(TrimSpace(value));
}

std::string modelCredentialTransactionDir() {
  std::string home = tarnwickHomeDir();
  return home.empty() ? "" : JoinPath(home, "transactions", "model-credentials");
}

std::string modelSettingsReceiptDir() {
  std::string home = tarnwickHomeDir();
  return home.empty() ? "" : JoinPath(home, "transactions", "model-settings-receipts");
}

// Hashing the id gives a fixed-length file name whatever characters the id contains. Blanks around
// the id do not matter.
std::string modelSettingsReceiptPath(std::string_view request_id) {
  const std::string dir = modelSettingsReceiptDir();
  return dir.empty() ? "" : JoinPath(dir, Sha256Hex(TrimSpace(request_id)) + ".json");
}

bool environmentHasName(std::string_view name) {
  if (name.empty()) return false;
  return env::Lookup(name).has_value();
}

// Guards every undo step against overwriting a later edit. A value that is absent counts as
// unchanged unless the key was explicitly cleared, since clearing is itself a later change. If the
// digest cannot be computed the answer is false, which leaves the value alone.
bool stagedValueUnchanged(std::string_view name, std::string_view digest) {
  if (digest.empty()) return true;
  const std::string store = UserCredentialsPath();
  std::optional<std::string> value = envFileValue(store, name);
  if (!value) return !envFileHasClearedKey(store, name);
  Result<std::string> d = stagedCredentialDigest(*value);
  return d.ok() && *d == digest;
}

bool configReferencesCredential(std::string_view config_path, std::string_view name) {
  struct stat st;
  const std::string path(config_path);
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return false;
  Result<std::unique_ptr<Config>> cfg = LoadForEditWithoutCredentialsReadOnlyStrict(path);
  // A config that cannot be loaded might still use the variable, so it counts as a reference and
  // the credential is kept.
  if (!cfg.ok()) return true;
  const std::vector<std::string> names = credentialEnvNamesFromConfig(**cfg);
  return std::find(names.begin(), names.end(), name) != names.end();
}

Error dropRotationBackup(std::string_view store_path, std::string_view backup, bool present) {
  if (present) TW_TRY(removeCredentialAssignmentLines(store_path, backup));
  (void)env::Unset(backup);
  return {};
}

// Puts each backed-up value back, if the slot still holds what this commit wrote. For example,
// after rotating "old" to "new", a store with "new" returns to "old", but one that now has "newer"
// keeps it. The backup is dropped in both cases. Without a backup the rotation never reached the
// store and there is nothing to restore.
Error restoreRotations(ModelCredentialCommitJournal& journal) {
  const std::string store = UserCredentialsPath();
  for (const CredentialRotation& r : journal.rotations) {
    std::optional<std::string> backup = envFileValue(store, r.backup);
    if (backup && stagedValueUnchanged(r.slot, r.digest)) {
      TW_TRY(storeCredentialsInFile(store, {{r.slot, *backup}}));
      // Keeps the running process in step with the store, as the rotation had pinned the new
      // value.
      pinCredentialAssignments({{r.slot, *backup}});
    }
    TW_TRY(dropRotationBackup(store, r.backup, backup.has_value()));
  }
  journal.rotations.clear();
  return {};
}

// The counterpart of restoreRotations for a commit that went through: the new values stay and the
// old ones are discarded.
Error dropRotationBackups(ModelCredentialCommitJournal& journal) {
  const std::string store = UserCredentialsPath();
  for (const CredentialRotation& r : journal.rotations) {
    TW_TRY(dropRotationBackup(store, r.backup, envFileValue(store, r.backup).has_value()));
  }
  journal.rotations.clear();
  return {};
}

Error Config::BeginModelCredentialCommitLocked(std::string_view config_path, std::string_view request_id,
                                               std::string_view request_digest) {
  const std::string dir = modelCredentialTransactionDir();
  if (dir.empty()) return Error::New("model credential transaction store unavailable");
  // Earlier commits on this file must be settled first, because recovery may change the store that
  // this commit is about to build on.
  TW_TRY(RecoverModelCredentialCommitsLocked(config_path));
  auto j = std::make_shared<ModelCredentialCommitJournal>();
  j->transaction_id = HexEncode(RandomBytes(16));
  j->request_id = std::string(TrimSpace(request_id));
  j->request_digest = std::string(TrimSpace(request_digest));
  j->config_path = CleanPath(config_path);
  // Taken after recovery. Publication, cleanup and later recovery all judge by this value whether
  // the file is still as the commit found it.
  j->before_revision = fileContentRevision(j->config_path);
  j->phase = std::string(kPrepared);
  j->journal_path = JoinPath(dir, j->transaction_id + ".json");
  model_credential_commit = j;
  return WriteJournal(*j);
}

Result<std::string> Config::StageModelCredentialLocked(std::string_view value) {
  return stageModelCredentialLocked(RandomName("CONNECTION"), value);
}

// Journals the name and digest, stores the value, then journals that it was written. In that order
// a crash at any point leaves a journal that names the slot, so recovery can remove it. Without an
// open commit the value is stored with no journal.
Result<std::string> Config::stageModelCredentialLocked(std::string_view name_in, std::string_view value_in) {
  const std::string name(name_in);
  const std::string value(TrimSpace(value_in));
  if (ContainsNewline(value)) return Error::New("credential value contains a newline");
  const auto commit = model_credential_commit;
  if (commit) {
    TW_ASSIGN_OR_RETURN(std::string digest, stagedCredentialDigest(value));
    commit->slots.push_back(name);
    commit->slot_digests[name] = digest;
    commit->phase = std::string(kPrepared);
    if (Error err = WriteJournal(*commit)) {
      // The journal on disk does not have this slot, so the copy in memory must drop it as well.
      // Nothing has been stored yet.
      commit->slots.pop_back();
      commit->slot_digests.erase(name);
      return err;
    }
  }
  TW_TRY(storeCredentialAssignmentsLocked({{name, value}}));
  // Listed only once the store write succeeded; CleanupStagedModelCredentialsLocked works from
  // this list.
  staged_model_credentials.push_back(name);
  if (commit) {
    commit->phase = std::string(kCredentialWritten);
    TW_TRY(WriteJournal(*commit));
  }
  return name;
}

// Decides whether a name chosen by the user may be taken, checking other providers, then the
// store, then the environment. The given provider may already name the variable, but a stored,
// cleared or exported value still refuses it, so staging does not overwrite an existing key.
Error Config::CredentialKeyClaimable(std::string_view name_in, std::string_view provider) const {
  const std::string name(TrimSpace(name_in));
  if (!IsValidCredentialKey(name)) return Errorf("invalid credential key %q", name);
  auto in_use = [&](CredentialKeyHolder holder, std::string text, std::string owner = "") {
    return Error::Typed(CredentialKeyInUseError{name, holder, std::move(owner)}, std::move(text),
                        {kErrCredentialKeyInUse});
  };
  for (const ProviderEntry& p : providers) {
    if (p.name == provider) continue;
    if (TrimSpace(p.api_key_env) == name) {
      return in_use(CredentialKeyHolder::kProvider, Sprintf("%s is referenced by provider %q", name, p.name), p.name);
    }
  }
  if (credentialCurrentStoreHasKey(name) || credentialCurrentStoreClearedKey(name)) {
    return in_use(CredentialKeyHolder::kStore, Sprintf("%s already has a stored credential", name));
  }
  if (environmentHasName(name)) {
    return in_use(CredentialKeyHolder::kEnvironment, Sprintf("%s is already set in the environment", name));
  }
  return {};
}

Result<std::string> Config::StageNamedModelCredentialLocked(std::string_view name, std::string_view provider,
                                                            std::string_view value) {
  TW_TRY(CredentialKeyClaimable(name, provider));
  return stageModelCredentialLocked(TrimSpace(name), value);
}

// Replaces the shared key under its existing name, so the config can go on naming the same
// variable. When no variable qualifies it falls back to a new slot.
Result<std::string> Config::RotateModelCredentialLocked(const std::vector<std::string>& provider_names,
                                                        std::string_view value_in) {
  const std::string key = rotatableCredentialKey(*this, provider_names);
  if (key.empty()) return StageModelCredentialLocked(value_in);
  const std::string value(TrimSpace(value_in));
  if (ContainsNewline(value)) return Error::New("credential value contains a newline");
  const std::string store = UserCredentialsPath();
  const std::string old = envFileValue(store, key).value_or("");
  const std::string backup = RandomName("ROTATION");
  TW_ASSIGN_OR_RETURN(std::string digest, stagedCredentialDigest(value));
  // Not null here: rotatableCredentialKey returns "" when there is no open commit.
  const auto commit = model_credential_commit;
  commit->rotations.push_back({key, backup, digest});
  commit->phase = std::string(kPrepared);
  if (Error err = WriteJournal(*commit)) {
    commit->rotations.pop_back();
    return err;
  }
  // The new value and the backup of the old one go in with a single call, after the journal has
  // named both, so recovery knows where to find the old value.
  TW_TRY(storeCredentialsInFile(store, {{key, value}, {backup, old}}));
  pinCredentialAssignments({{key, value}});
  commit->phase = std::string(kCredentialWritten);
  TW_TRY(WriteJournal(*commit));
  return key;
}

// The point where a config save joins the transaction: with an open commit the write goes through
// the journal, otherwise it is a plain atomic write.
Error Config::writeModelConfigResolved(std::string_view path, std::string_view text, mode_t mode) {
  if (!model_credential_commit) {
    if (TrimSpace(path).empty()) return Error::New("save: empty config path");
    return fileutil::AtomicWriteFileStrict(path, text, mode);
  }
  return publishModelConfigBytes(path, text, mode);
}

Error Config::publishModelConfigBytes(std::string_view path, std::string_view bytes, mode_t mode) {
  const auto commit = model_credential_commit;
  // Refuses to overwrite an edit made to the file since Begin.
  if (fileContentRevision(commit->config_path) != commit->before_revision) {
    return Error::New("model settings changed before publication");
  }
  // The revision of the new bytes must be in the journal before the file is replaced. Otherwise,
  // after a crash, recovery could not tell this commit's file from someone else's edit.
  TW_ASSIGN_OR_RETURN(commit->after_revision, modelConfigContentRevision(bytes));
  commit->phase = std::string(kConfigPrepared);
  TW_TRY(WriteJournal(*commit));
  TW_TRY(fileutil::AtomicWriteFileStrict(path, bytes, mode));
  // Reported to the hook only. The journal on disk still says config_prepared, and recovery
  // recognises the published file by its revision.
  NotePhase("config_published");
  return {};
}

Error Config::MarkModelCredentialConfigCommittedLocked(std::string_view config_path,
                                                       std::optional<std::string_view> result_revision) {
  const auto commit = model_credential_commit;
  if (!commit) return {};
  // Reads the file back and compares it with the revision computed before the write, so a
  // publication that did not happen or was overwritten is not marked as committed.
  if (commit->after_revision.empty() || fileContentRevision(config_path) != commit->after_revision) {
    return Error::New("config publication could not be confirmed");
  }
  if (result_revision) commit->result_revision = std::string(TrimSpace(*result_revision));
  commit->phase = std::string(kConfigCommitted);
  return WriteJournal(*commit);
}

// Closes the commit: receipt first, then the backups, the journal last. If it stops part way, the
// journal is still there and recovery can repeat these steps.
Error Config::CompleteModelCredentialCommitLocked() {
  const auto commit = model_credential_commit;
  if (!commit) return {};
  if (commit->phase == kConfigCommitted && !commit->request_id.empty() && !commit->request_digest.empty()) {
    TW_TRY(PersistReceipt(*commit));
  }
  if (!commit->rotations.empty()) TW_TRY(dropRotationBackups(*commit));
  staged_model_credentials.clear();
  // The local shared pointer keeps the journal's data alive for the path used below.
  model_credential_commit.reset();
  return RemoveFileIgnoringAbsence(commit->journal_path);
}

// Undoes an open commit after a failure, provided that the config file is still as Begin found it.
// On an error it returns early and leaves the journal, so a later recovery can try again.
void Config::CleanupStagedModelCredentialsLocked(std::string_view config_path) {
  const auto commit = model_credential_commit;
  if (commit &&
      (commit->phase == kConfigCommitted || fileContentRevision(commit->config_path) != commit->before_revision)) {
    return;
  }
  if (commit && !commit->rotations.empty()) {
    // Saves the journal with its rotations cleared, so that a later recovery does not handle them
    // a second time.
    if (restoreRotations(*commit) || WriteJournal(*commit)) return;
  }
  if (!staged_model_credentials.empty()) {
    bool kept = false;
    const std::string store = UserCredentialsPath();
    for (const std::string& name : staged_model_credentials) {
      // The config names this variable, so removing it would break a connection. The journal is
      // then kept as well.
      if (configReferencesCredential(config_path, name)) {
        kept = true;
        continue;
      }
      std::string digest;
      if (commit) {
        auto it = commit->slot_digests.find(name);
        if (it != commit->slot_digests.end()) digest = it->second;
      }
      if (stagedValueUnchanged(name, digest)) {
        if (removeCredentialFromFile(store, name)) return;
        (void)env::Unset(name);
      }
    }
    staged_model_credentials.clear();
    if (commit && !kept) {
      (void)RemoveFileIgnoringAbsence(commit->journal_path);
      model_credential_commit.reset();
    }
    return;
  }
  // No value was staged and no slot is journaled, so nothing is left to undo. If slots are
  // recorded but none was confirmed as stored, the journal stays for recovery.
  if (commit && commit->slots.empty()) {
    (void)RemoveFileIgnoringAbsence(commit->journal_path);
    model_credential_commit.reset();
  }
}

// Settles journals left for this config file. A file that matches after_revision, with its slots
// in place, means the commit is finished; one that still matches before_revision, with no slot
// referenced, means it is undone. Anything else keeps its journal. A crash between config_prepared
// and the replacement therefore rolls back, and one just after it completes.
Error RecoverModelCredentialCommitsLocked(std::string_view config_path) {
  const std::string dir = modelCredentialTransactionDir();
  if (dir.empty()) return {};
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return {};
    return ErrnoError("open", dir, errno);
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (HasSuffix(n, ".json")) names.push_back(std::move(n));
  }
  ::closedir(d);
  // Names are collected before the work starts, since handling a journal may delete its file, and
  // sorted so that the order does not depend on the directory.
  std::sort(names.begin(), names.end());
  const std::string want = CleanPath(config_path);
  for (const std::string& name : names) {
    const std::string path = JoinPath(dir, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    TW_ASSIGN_OR_RETURN(std::string text, ReadAll(path));
    Result<ModelCredentialCommitJournal> parsed = json::Unmarshal<ModelCredentialCommitJournal>(text);
    // Journals for other config files are skipped, as the caller's lock covers this path alone.
    if (!parsed.ok() || parsed->schema != 1 || CleanPath(parsed->config_path) != want) continue;
    ModelCredentialCommitJournal j = std::move(*parsed);
    j.journal_path = path;
    if (::stat(want.c_str(), &st) != 0 && errno != ENOENT) continue;
    bool referenced = false;
    for (const std::string& slot : j.slots) {
      if (configReferencesCredential(want, slot)) {
        referenced = true;
        break;
      }
    }
    bool committed = false;
    if (referenced || !j.after_revision.empty()) {
      Result<bool> c = committedModelCredentialSlots(want, j.slots);
      if (!c.ok()) continue;
      committed = *c;
    }
    const std::string current = fileContentRevision(want);
    if (!j.after_revision.empty()) {
      // Tested before the before_revision case because a rotation can leave the config text
      // unchanged. Both revisions are then equal, and the commit counts as finished.
      if (current == j.after_revision && committed) {
        TW_TRY(PersistReceipt(j));
        TW_TRY(dropRotationBackups(j));
        TW_TRY(RemoveFileIgnoringAbsence(path));
        continue;
      }
      // The file matches neither revision, so someone else has changed it and neither finishing
      // nor undoing can be justified.
      if (current != j.before_revision) continue;
    }
    if (referenced) continue;
    if (current == j.before_revision) {
      TW_TRY(removeUnpublishedSlots(j));
      TW_TRY(restoreRotations(j));
      // The journal goes last, so an interrupted rollback is found again and repeated.
      TW_TRY(RemoveFileIgnoringAbsence(path));
    }
  }
  return {};
}

std::optional<ModelSettingsReceipt> LookupModelSettingsReceipt(std::string_view request_id) {
  const std::string id(TrimSpace(request_id));
  if (id.empty()) return std::nullopt;
  const std::string path = modelSettingsReceiptPath(id);
  if (path.empty()) return std::nullopt;
  Result<std::string> text = ReadAll(path);
  if (!text.ok()) return std::nullopt;
  Result<ModelSettingsReceipt> r = json::Unmarshal<ModelSettingsReceipt>(*text);
  // The id inside the file must match the one asked for, and a receipt without a digest or after
  // revision cannot answer a replay, so it counts as absent.
  if (!r.ok() || r->schema != 1 || r->request_id != id || r->request_digest.empty() || r->after_revision.empty()) {
    return std::nullopt;
  }
  return *r;
}

// Finds the outcome of a request whose commit may have been cut short. If there is no receipt, it
// looks for journals with the same id, runs recovery on their config files and looks once more. A
// rolled-back request still has no receipt and gives nullopt.
std::optional<ModelSettingsReceipt> RecoverModelSettingsReceipt(std::string_view request_id) {
  if (std::optional<ModelSettingsReceipt> r = LookupModelSettingsReceipt(request_id)) return r;
  const std::string id(TrimSpace(request_id));
  const std::string dir = modelCredentialTransactionDir();
  DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (HasSuffix(n, ".json")) names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    Result<std::string> text = ReadAll(JoinPath(dir, name));
    if (!text.ok()) continue;
    Result<ModelCredentialCommitJournal> j = json::Unmarshal<ModelCredentialCommitJournal>(*text);
    if (!j.ok() || j->schema != 1 || j->request_id != id || j->config_path.empty()) continue;
    // The config file lock is taken before the credential lock and they are released in reverse.
    // If either is unavailable, the journal is left for another time. It was read before locking,
    // but recovery reads it again under both locks.
    Result<ReleaseFunc> file_lock = LockConfigFileEdits(j->config_path);
    if (!file_lock.ok()) continue;
    Result<std::function<void()>> cred_lock = LockUserCredentialEdits();
    if (!cred_lock.ok()) {
      (*file_lock)();
      continue;
    }
    (void)RecoverModelCredentialCommitsLocked(j->config_path);
    (*cred_lock)();
    (*file_lock)();
  }
  return LookupModelSettingsReceipt(id);
}

}  // namespace tw::config
