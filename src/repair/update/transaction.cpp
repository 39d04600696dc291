#include "repair/update/transaction.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "base/context.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "config/paths.h"
#include "fileutil/atomic_write.h"
#include "identitylock/identitylock.h"
#include "repair/identity.h"

namespace tw::repair::update {

TW_JSON_DEFINE(UpdateTransaction);

#if defined(__APPLE__)
#define TW_UPDATE_OS "darwin"
#else
#define TW_UPDATE_OS "linux"
#endif
#if defined(__aarch64__)
#define TW_UPDATE_ARCH "arm64"
#else
#define TW_UPDATE_ARCH "amd64"
#endif
const char* const kUpdatePlatform = TW_UPDATE_OS "/" TW_UPDATE_ARCH;

const Error ErrPendingUpdateAwaitingHealth = Error::Sentinel("previous update is awaiting startup health confirmation");
const Error ErrPendingUpdateForeign = Error::Sentinel("pending update belongs to a different installation");

namespace {

struct unitState {
  std::string state;
};
TW_JSON_FIELDS(unitState, TW_JSON_FIELD(state, "state"));
struct previewRecord {
  std::string transaction;
  std::vector<unitState> current;
};
TW_JSON_FIELDS(previewRecord, TW_JSON_FIELD(transaction, "transaction"),
               TW_JSON_FIELD(current, "current", json::AlwaysList));

// The payload that marks a marker whose bytes are not a usable record.
struct contentError {};

struct Collaborators {
  std::mutex mu;
  std::function<Result<std::string>()> launcher;
  const Clock* clock = nullptr;
};
Collaborators& collaborators() {
  static Collaborators* c = new Collaborators;
  return *c;
}

Result<std::string> launcherPath() {
  std::function<Result<std::string>()> f;
  {
    std::lock_guard lock(collaborators().mu);
    f = collaborators().launcher;
  }
  if (f) return f();
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ErrnoError("readlink", "/proc/self/exe", errno);
  return std::string(buf, static_cast<size_t>(n));
}

bool strictlyInside(const Result<std::string>& rel) {
  if (!rel.ok()) return false;
  const std::string& r = *rel;
  return r != "." && r != ".." && !r.starts_with("../");
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return CleanPath(t != nullptr && *t != '\0' ? t : "/tmp");
}

Result<UpdateTransaction> decodeMarker(std::string_view bytes) {
  UpdateTransaction record;
  if (Error err = json::UnmarshalInto(bytes, record)) return Error::Typed(contentError{}, err.Message(), {err});
  return record;
}

}  // namespace

namespace internal {
void SetLauncherForTest(std::function<Result<std::string>()> launcher) {
  std::lock_guard lock(collaborators().mu);
  collaborators().launcher = std::move(launcher);
}
void SetClockForTest(const Clock* clock) {
  std::lock_guard lock(collaborators().mu);
  collaborators().clock = clock;
}
const Clock& UpdateClock() {
  std::lock_guard lock(collaborators().mu);
  return collaborators().clock ? *collaborators().clock : RealClock();
}
}  // namespace internal

std::string pendingUpdateTransactionID(const UpdateTransaction& record) {
  return repairPlanStateID(record);
}

std::string PendingUpdatePath() {
  std::string state = config::userSupportDir();
  return state.empty() ? "" : JoinPath(state, "repair", "pending-update.json");
}

bool PendingUpdateExists() {
  std::string path = PendingUpdatePath();
  struct stat st{};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

Result<UpdateTransaction> readPendingUpdateUnchecked() {
  std::string path = PendingUpdatePath();
  if (path.empty()) return ErrnoError("open", "pending-update.json", ENOENT);
  TW_ASSIGN_OR_RETURN(std::string bytes, readRepairRegularFile(path));
  return decodeMarker(bytes);
}

Result<UpdateTransaction> ReadPendingUpdate() {
  TW_ASSIGN_OR_RETURN(UpdateTransaction record, readPendingUpdateUnchecked());
  TW_TRY(validateUpdateTransaction(&record));
  return record;
}

Result<pendingUpdateInvocation> readPendingUpdateInvocation() {
  TW_ASSIGN_OR_RETURN(UpdateTransaction record, ReadPendingUpdate());
  pendingUpdateInvocation out{record, pendingUpdateBoundPreview(&record)};
  return out;
}

Error writePendingUpdate(const UpdateTransaction* record) {
  if (record == nullptr) return Error::New("pending update: nil transaction");
  std::string path = PendingUpdatePath();
  if (path.empty()) return Error::New("pending update: Tarnwick state directory is unavailable");
  json::WriteOptions options;
  options.indented = true;
  options.indent = "  ";
  options.trailing_newline = true;
  TW_ASSIGN_OR_RETURN(std::string text, json::Marshal(*record, options));
  return fileutil::AtomicCreateFile(path, text, 0600);
}

Result<Release> lockPendingUpdateStrict() {
  std::string path = PendingUpdatePath();
  if (path.empty()) return Error::New("pending update: Tarnwick state directory is unavailable");
  std::error_code ec;
  std::filesystem::create_directories(Dir(path), ec);
  if (ec) return ErrnoError("mkdir", Dir(path), ec.value());
  ::chmod(Dir(path).c_str(), 0700);
  TW_ASSIGN_OR_RETURN(identitylock::Release release,
                      identitylock::AcquireWithExternalTimeout(Background(), path + ".lock", kPendingLockWait));
  return Release(release);
}

bool isPendingUpdateContentError(const Error& err) {
  return As<contentError>(err) != nullptr;
}

bool pendingUpdateSelfDescribing(const UpdateTransaction* r) {
  if (r == nullptr || r->schema_version != kUpdateSchemaVersion) return false;
  if (TrimSpace(r->to_version).empty() || TrimSpace(r->platform).empty() || TrimSpace(r->created_at).empty()) {
    return false;
  }
  return ParseRFC3339(TrimSpace(r->created_at)).ok();
}

Result<pendingUpdateClassification> classifyPendingUpdate() {
  std::string path = PendingUpdatePath();
  if (path.empty()) return Error::New("Tarnwick state directory is unavailable");
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return pendingUpdateClassification{};
    return Errorf("inspect pending transaction: %w", ErrnoError("lstat", path, errno));
  }
  Result<UpdateTransaction> raw = readPendingUpdateUnchecked();
  if (!raw.ok()) {
    if (Is(raw.error(), kErrNotExist)) return pendingUpdateClassification{};
    if (isPendingUpdateContentError(raw.error())) return pendingUpdateClassification{PendingUpdateClass::kDebris, {}};
    return Errorf("read pending transaction: %w", raw.error());
  }
  if (!pendingUpdateSelfDescribing(&*raw)) return pendingUpdateClassification{PendingUpdateClass::kDebris, {}};
  UpdateTransaction record = *raw;
  Error err = validateUpdateTransaction(&record);
  if (!err) return pendingUpdateClassification{PendingUpdateClass::kValid, record};
  if (Is(err, ErrPendingUpdateForeign)) return pendingUpdateClassification{PendingUpdateClass::kForeign, {}};
  return Errorf("validate pending transaction: %w", err);
}

Error ensureNoPendingUpdate() {
  Result<pendingUpdateClassification> c = classifyPendingUpdate();
  if (!c.ok()) return Errorf("prepare update: %w", c.error());
  std::string_view reason;
  switch (c->cls) {
    case PendingUpdateClass::kAbsent:
      return {};
    case PendingUpdateClass::kValid:
      return Error::New("prepare update: a pending update already exists");
    case PendingUpdateClass::kDebris:
      reason = "blocked a new update";
      break;
    case PendingUpdateClass::kForeign:
      reason = "not valid for this installation";
      break;
  }
  Result<std::string> q = quarantinePendingUpdate(reason);
  if (!q.ok()) return Errorf("prepare update: quarantine unusable transaction: %w", q.error());
  return {};
}

Result<std::string> quarantinePendingUpdate(std::string_view reason) {
  std::string path = PendingUpdatePath();
  if (path.empty()) return Error::New("Tarnwick state directory is unavailable");
  const std::time_t secs = std::chrono::system_clock::to_time_t(internal::UpdateClock().Now());
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string base = path + ".unusable-" + stamp;
  // The no-replace rename itself decides which name is free, so a marker
  // quarantined by someone else at the same moment is never replaced.
  for (int n = 0;; ++n) {
    std::string candidate = n == 0 ? base : Sprintf("%s-%d", base, n);
    Error err = renameRepairNodeNoReplace(path, candidate);
    if (!err) {
      log::Warn("repair: quarantined an unusable pending update transaction",
                {{"path", candidate}, {"reason", std::string(reason)}});
      return candidate;
    }
    if (!Is(err, kErrExist) || n >= 9999) return err;
  }
}

Result<std::string> pendingUpdateMarkerDigest(std::string_view path) {
  TW_ASSIGN_OR_RETURN(std::string bytes, readRepairRegularFile(path));
  return Sha256Hex(bytes);
}

Result<bool> quarantinePendingUpdateAfterReconcile(std::string_view reason, std::string_view marker_digest,
                                                   bool foreign) {
  Result<Release> lock = lockPendingUpdateStrict();
  if (!lock.ok()) return Errorf("lock pending transaction: %w", lock.error());
  struct Unlock {
    Release r;
    ~Unlock() { r(); }
  } unlock{*lock};
  Result<std::string> digest = pendingUpdateMarkerDigest(PendingUpdatePath());
  if (!digest.ok()) {
    if (Is(digest.error(), kErrNotExist)) return false;
    return Errorf("read pending transaction: %w", digest.error());
  }
  if (*digest != marker_digest) return Error::New("pending update changed while waiting");
  TW_ASSIGN_OR_RETURN(pendingUpdateClassification c, classifyPendingUpdate());
  if (foreign && c.cls != PendingUpdateClass::kForeign) {
    return Error::New("pending update is no longer a foreign transaction");
  }
  if (!foreign && c.cls != PendingUpdateClass::kDebris)
    return Error::New("pending update is no longer unusable debris");
  TW_ASSIGN_OR_RETURN(std::string moved, quarantinePendingUpdate(reason));
  (void)moved;
  return true;
}

Error removePendingUpdateExactVerified(const UpdateTransaction* record, const MarkerCheck& check) {
  if (record == nullptr) return Error::New("clear pending update: transaction identity is incomplete");
  const std::string path = PendingUpdatePath();
  TW_ASSIGN_OR_RETURN(std::string moved, moveRepairNodeToUniqueCleanup(path));
  if (moved.empty()) return Error::New("clear pending update: pending transaction disappeared before commit");
  auto put_back = [&](Error err) {
    if (Error back = renameRepairNodeNoReplace(moved, path)) {
      return Errorf("%w; pending transaction retained at %s: %w", err, moved, back);
    }
    return err;
  };
  Result<std::string> bytes = readRepairRegularFile(moved);
  if (!bytes.ok()) return put_back(bytes.error());
  Result<UpdateTransaction> decoded = decodeMarker(*bytes);
  if (!decoded.ok()) return put_back(decoded.error());
  if (pendingUpdateTransactionID(*decoded) != pendingUpdateTransactionID(*record)) {
    return put_back(Error::New("clear pending update: pending transaction changed"));
  }
  if (check) {
    if (Error err = check(*decoded)) return put_back(err);
  }
  if (::unlink(moved.c_str()) != 0) return put_back(ErrnoError("remove", moved, errno));
  return {};
}

Error removeUpdateNodeMatching(std::string_view path, const NodeCheck& check, bool recursive) {
  TW_ASSIGN_OR_RETURN(std::string moved, moveRepairNodeToUniqueCleanup(path));
  if (moved.empty()) return {};
  auto put_back = [&](Error err) {
    if (Error back = renameRepairNodeNoReplace(moved, path)) {
      return Errorf("%w; changed update node retained at %s: %w", err, moved, back);
    }
    return err;
  };
  if (check) {
    if (Error err = check(moved)) return put_back(err);
  }
  if (recursive) {
    std::error_code ec;
    std::filesystem::remove_all(moved, ec);
    return ec ? ErrnoError("remove", moved, ec.value()) : Error();
  }
  if (::unlink(moved.c_str()) != 0 && !(errno == EISDIR && ::rmdir(moved.c_str()) == 0)) {
    return put_back(ErrnoError("remove", moved, errno));
  }
  return {};
}

Error validateUpdateTransaction(UpdateTransaction* record) {
  if (record == nullptr || record->schema_version != kUpdateSchemaVersion || TrimSpace(record->to_version).empty()) {
    return Error::New("pending update metadata is incomplete");
  }
  Result<std::string> launcher = launcherPath();
  if (!launcher.ok()) return Error::New("pending update launcher path is unavailable");
  return validateUpdateTransactionForLauncher(record, *launcher);
}

Error validateUpdateTransactionForLauncher(UpdateTransaction* r, std::string_view launcher) {
  if (r == nullptr || r->schema_version != kUpdateSchemaVersion || TrimSpace(r->to_version).empty()) {
    return Error::New("pending update metadata is incomplete");
  }
  if (TrimSpace(r->platform).empty() || TrimSpace(r->created_at).empty()) {
    return Error::New("pending update transaction identity is incomplete");
  }
  if (!ParseRFC3339(TrimSpace(r->created_at)).ok()) return Error::New("pending update creation identity is invalid");
  r->target_path = CleanPath(r->target_path);
  r->backup_path = CleanPath(r->backup_path);
  std::string exe = CleanPath(TrimSpace(launcher));
  if (TrimSpace(launcher).empty() || exe == ".") return Error::New("pending update launcher path is unavailable");
  if (char* real = ::realpath(exe.c_str(), nullptr)) {
    exe = real;
    ::free(real);
  }
  if (r->target_kind != kUpdateTargetKindAppBundle) return Error::New("pending update target kind is invalid");
  if (!ToLower(r->target_path).ends_with(".app") ||
      r->backup_path != r->target_path + std::string(kUpdateBackupSuffix)) {
    return Error::New("pending update bundle paths are invalid");
  }
  if (!exe.starts_with(r->target_path + "/")) {
    return Errorf("%w: pending update bundle is not the current desktop installation", ErrPendingUpdateForeign);
  }
  if (Error err = validateAppBundleHandoffMetadata(r)) return Errorf("pending update %w", err);
  if (r->backup_tree_id.size() != 64) return Error::New("pending update backup bundle digest is missing or invalid");
  if (!HexDecode(r->backup_tree_id).ok()) return Error::New("pending update backup bundle digest is invalid");
  return {};
}

Error validateAppBundleHandoffMetadata(UpdateTransaction* r) {
  if (r == nullptr) return Error::New("handoff metadata is incomplete");
  if (TrimSpace(r->handoff_app_path).empty() && TrimSpace(r->handoff_staging_path).empty() &&
      TrimSpace(r->handoff_app_tree_id).empty() && TrimSpace(r->handoff_staging_tree_id).empty() &&
      r->handoff_owner_pid == 0) {
    return {};
  }
  r->handoff_app_path = CleanPath(TrimSpace(r->handoff_app_path));
  r->handoff_staging_path = CleanPath(TrimSpace(r->handoff_staging_path));
  if (r->handoff_owner_pid <= 0 || !IsAbs(r->handoff_app_path) || !IsAbs(r->handoff_staging_path) ||
      !ToLower(r->handoff_app_path).ends_with(".app")) {
    return Error::New("handoff metadata is incomplete");
  }
  if (r->handoff_app_path == r->target_path || r->handoff_app_path == r->backup_path) {
    return Error::New("handoff app overlaps the installed bundle");
  }
  if (!strictlyInside(RelPath(r->handoff_staging_path, r->handoff_app_path))) {
    return Error::New("handoff app is outside its staging directory");
  }
  Result<std::string> rel = RelPath(tempDir(), r->handoff_staging_path);
  if (!strictlyInside(rel)) return Error::New("handoff staging directory is outside the system temporary directory");
  const std::string first = Split(*rel, "/").front();
  if (!first.starts_with(kUpdateStagingPrefix)) return Error::New("handoff staging directory has an unexpected name");
  return {};
}

std::string normalizeUpdateVersion(std::string_view v) {
  v = TrimSpace(v);
  if (v.empty()) return "";
  if (v.starts_with('v')) v.remove_prefix(1);
  if (v.starts_with('V')) v.remove_prefix(1);
  return "v" + std::string(v);
}

bool UpdateVersionsEqual(std::string_view a, std::string_view b) {
  a = TrimSpace(a);
  b = TrimSpace(b);
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  return normalizeUpdateVersion(a) == normalizeUpdateVersion(b);
}

bool pendingUpdateHealthIsStale(const UpdateTransaction* record) {
  if (record == nullptr) return false;
  Result<WallTime> created = ParseRFC3339(TrimSpace(record->created_at));
  if (!created.ok()) return false;
  return internal::UpdateClock().Now() - *created >= kPendingHealthStaleAfter;
}

std::vector<std::string> pendingUpdateTargetPaths(const UpdateTransaction* record) {
  std::vector<std::string> out;
  if (record == nullptr) return out;
  std::string target(TrimSpace(record->target_path));
  if (!target.empty()) out.push_back(target);
  if (ToLower(record->target_kind) == kUpdateTargetKindAppBundle) {
    std::string backup(TrimSpace(record->backup_path));
    if (!backup.empty() && backup != target) out.push_back(backup);
  }
  return out;
}

pendingUpdatePreview pendingUpdateBoundPreview(const UpdateTransaction* record) {
  pendingUpdatePreview out;
  if (record == nullptr) return out;
  previewRecord preview{pendingUpdateTransactionID(*record), {}};
  for (std::string_view raw : {std::string_view(record->target_path), std::string_view(record->backup_path)}) {
    std::string path(TrimSpace(raw));
    if (path.empty() || out.states.count(path)) continue;
    std::string state = repairPlanReleaseNodeState(path);
    out.states[path] = state;
    preview.current.push_back({state});
  }
  out.id = repairPlanStateID(preview);
  return out;
}

}  // namespace tw::repair::update
