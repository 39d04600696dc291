#pragma once

// The desktop's self-update as one transaction: a marker file,
// pending-update.json in the state directory's "repair" folder, written once
// (exclusively, before anything on disk changes) and ended only by removing
// it (healthy, cancelled or rolled back) or renaming it aside as unusable.
// While it exists no other update is prepared. Every change of the marker
// holds the pending lock (an identity lock beside the marker) and, when
// bundles are involved, the repair mutation locks of the installed bundle and
// its backup, taken in that order.
//
// A bundle is an "*.app" directory. The hand-off process that swaps bundles
// is a copy of the running executable; where the executable lives
// (/proc/self/exe here) and the clock are injectable for tests.
//
// The hand-off (prepare, claim, cancel, clear, verify, clean up), the
// rollback and the reconciliation of a left-over transaction are declared
// below beside the record they share.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "repair/locks.h"

namespace tw::repair::update {

inline constexpr int kUpdateSchemaVersion = 1;
// The operating system and processor of this build, "linux/amd64" here.
extern const char* const kUpdatePlatform;
inline constexpr std::string_view kUpdateTargetKindAppBundle = "app-bundle";
inline constexpr std::string_view kUpdateBackupSuffix = ".tarnwick-update-backup";
inline constexpr std::string_view kUpdateStagingPrefix = "tarnwick-mac-update-";
inline constexpr Duration kPendingLockWait = std::chrono::seconds(5);
inline constexpr Duration kPendingHealthStaleAfter = std::chrono::hours(24);

struct UpdateTransaction {
  int schema_version = 0;
  std::string from_version;
  std::string to_version;
  std::string platform;
  std::string target_kind;
  std::string target_path;
  std::string backup_path;
  std::string created_at;
  std::string handoff_app_path;
  std::string handoff_staging_path;
  std::string handoff_app_tree_id;
  std::string handoff_staging_tree_id;
  int64_t handoff_owner_pid = 0;
  std::string backup_tree_id;
  friend bool operator==(const UpdateTransaction&, const UpdateTransaction&) = default;
};
TW_JSON_RECORD(UpdateTransaction, TW_JSON_FIELD(schema_version, "schemaVersion"),
               TW_JSON_FIELD(from_version, "fromVersion", json::OmitEmpty), TW_JSON_FIELD(to_version, "toVersion"),
               TW_JSON_FIELD(platform, "platform"), TW_JSON_FIELD(target_kind, "targetKind"),
               TW_JSON_FIELD(target_path, "targetPath"), TW_JSON_FIELD(backup_path, "backupPath"),
               TW_JSON_FIELD(created_at, "createdAt"),
               TW_JSON_FIELD(handoff_app_path, "handoffAppPath", json::OmitEmpty),
               TW_JSON_FIELD(handoff_staging_path, "handoffStagingPath", json::OmitEmpty),
               TW_JSON_FIELD(handoff_app_tree_id, "handoffAppTreeId", json::OmitEmpty),
               TW_JSON_FIELD(handoff_staging_tree_id, "handoffStagingTreeId", json::OmitEmpty),
               TW_JSON_FIELD(handoff_owner_pid, "handoffOwnerPid", json::OmitEmpty),
               TW_JSON_FIELD(backup_tree_id, "backupTreeId", json::OmitEmpty));

// "previous update is awaiting startup health confirmation"
extern const Error ErrPendingUpdateAwaitingHealth;
// "pending update belongs to a different installation"
extern const Error ErrPendingUpdateForeign;

// The transaction identity: the state identity of the record.
std::string pendingUpdateTransactionID(const UpdateTransaction& record);

// The marker path, "" without a state directory.
std::string PendingUpdatePath();
// Whether any entry exists at the marker path.
bool PendingUpdateExists();
// The marker read and validated (paths normalised).
Result<UpdateTransaction> ReadPendingUpdate();
// The marker read as a regular file and decoded without validation; a
// missing marker gives a "does not exist" error.
Result<UpdateTransaction> readPendingUpdateUnchecked();

struct pendingUpdatePreview {
  std::string id;
  std::map<std::string, std::string> states;  // path -> node state identity
};
struct pendingUpdateInvocation {
  UpdateTransaction record;
  pendingUpdatePreview preview;
};
Result<pendingUpdateInvocation> readPendingUpdateInvocation();

// Creates the marker exclusively (indented JSON, a newline, mode 0600).
Error writePendingUpdate(const UpdateTransaction* record);
// The pending lock, waiting up to 5 seconds.
Result<Release> lockPendingUpdateStrict();

enum class PendingUpdateClass { kAbsent, kValid, kForeign, kDebris };
struct pendingUpdateClassification {
  PendingUpdateClass cls = PendingUpdateClass::kAbsent;
  UpdateTransaction record;  // kValid only
};
Result<pendingUpdateClassification> classifyPendingUpdate();
bool isPendingUpdateContentError(const Error& err);
bool pendingUpdateSelfDescribing(const UpdateTransaction* record);

Error ensureNoPendingUpdate();
// Renames the marker to "<marker>.unusable-<YYYYMMDDTHHMMSSZ>[-N]" without
// replacing anything; the caller holds the pending lock.
Result<std::string> quarantinePendingUpdate(std::string_view reason);
Result<bool> quarantinePendingUpdateAfterReconcile(std::string_view reason, std::string_view marker_digest,
                                                   bool foreign);
Result<std::string> pendingUpdateMarkerDigest(std::string_view path);

using MarkerCheck = std::function<Error(const UpdateTransaction& moved)>;
using NodeCheck = std::function<Error(std::string_view moved_path)>;
// Removes the marker only when it still carries record's identity and the
// check passes; every failure after the move puts it back.
Error removePendingUpdateExactVerified(const UpdateTransaction* record, const MarkerCheck& check);
// Removes the node at path only when the moved node passes check; puts it
// back otherwise.
Error removeUpdateNodeMatching(std::string_view path, const NodeCheck& check, bool recursive);

Error validateUpdateTransaction(UpdateTransaction* record);
Error validateUpdateTransactionForLauncher(UpdateTransaction* record, std::string_view launcher);
Error validateAppBundleHandoffMetadata(UpdateTransaction* record);

bool UpdateVersionsEqual(std::string_view a, std::string_view b);
std::string normalizeUpdateVersion(std::string_view v);
bool pendingUpdateHealthIsStale(const UpdateTransaction* record);
std::vector<std::string> pendingUpdateTargetPaths(const UpdateTransaction* record);
pendingUpdatePreview pendingUpdateBoundPreview(const UpdateTransaction* record);

// ---------------------------------------------------------------------------
// The hand-off.

Result<UpdateTransaction> newAppBundleUpdateTransaction(std::string_view from_version, std::string_view to_version,
                                                        std::string_view target_path, std::string_view backup_path);
Result<UpdateTransaction> PrepareAppBundleUpdateHandoff(std::string_view from_version, std::string_view to_version,
                                                        std::string_view target_path, std::string_view backup_path,
                                                        int64_t owner_pid, std::string_view staged_app_path,
                                                        std::string_view staging_path);

struct UpdateClaim {
  UpdateTransaction record;
  Release release;  // the target locks, then the pending lock; once
};
Result<UpdateClaim> ClaimPendingAppBundleUpdateHandoffExact(std::string_view to_version, std::string_view created_at,
                                                            std::string_view transaction_id, Duration target_wait);
Result<UpdateClaim> claimPendingAppBundleUpdateHandoff(std::string_view to_version, std::string_view created_at,
                                                       std::string_view transaction_id, Duration target_wait);
Result<UpdateTransaction> CancelPendingAppBundleUpdateHandoffExact(const UpdateTransaction* record,
                                                                   Duration target_wait);
Result<UpdateTransaction> cancelPendingAppBundleUpdateHandoff(std::string_view to_version, std::string_view created_at,
                                                              Duration target_wait, std::string_view transaction_id);
Error ClearClaimedAppBundleUpdateHandoff(const UpdateTransaction* record);

Error VerifyAppBundleUpdateHandoffSource(const UpdateTransaction* record);
Error VerifyAppBundleUpdateHandoffTarget(const UpdateTransaction* record);
Error verifyAppBundleUpdateHandoffReplacement(const UpdateTransaction* record, std::string_view path,
                                              std::string_view label);
Error VerifyAppBundleUpdateHandoffOriginal(const UpdateTransaction* record);
Error VerifyAppBundleUpdateHandoffBackup(const UpdateTransaction* record);
Error verifyAppBundleUpdateHandoffBackupAbsent(const UpdateTransaction* record);
Error verifyAppBundleUpdateTree(std::string_view path, std::string_view expected, std::string_view message);
Error validateAppBundleHandoffSourcePaths(const UpdateTransaction* record);
Error CleanupAppBundleUpdateHandoffStaging(const UpdateTransaction* record);
Error CleanupAppBundleUpdateReplacement(const UpdateTransaction* record, std::string_view path);

// ---------------------------------------------------------------------------
// Rollback.

struct UpdateRollbackResult {
  bool rolled_back = false;
  std::string to_version;
  std::string from_version;
  std::string target_path;
  bool manual_recovery = false;
};

// Each fills *out (never null) and returns the error.
Error RollbackPendingUpdateExact(const UpdateTransaction* record, UpdateRollbackResult* out);
Error rollbackPendingUpdateInvocation(std::string_view to_version, std::string_view created_at,
                                      std::string_view transaction_id, UpdateRollbackResult* out);
Error rollbackPendingUpdateMatching(std::string_view to_version, std::string_view created_at,
                                    std::string_view preview_id, const std::map<std::string, std::string>& states,
                                    std::string_view transaction_id, UpdateRollbackResult* out);
Error rollbackPendingUpdateMatchingLocked(std::string_view to_version, std::string_view created_at,
                                          std::string_view preview_id, const std::map<std::string, std::string>& states,
                                          std::string_view transaction_id, UpdateRollbackResult* out);
// Moves path to "<path>.<label>-<unix ns>-<attempt>" without replacing.
Result<std::string> retainUpdateRollbackNode(std::string_view path, std::string_view label);

// ---------------------------------------------------------------------------
// Reconciliation and probation.

struct UpdateReconcileResult {
  bool unfinished = false;
  bool cleared = false;
  bool rolled_back = false;
  bool manual_recovery = false;
  bool awaiting_health = false;
  bool committed = false;
  std::string from_version;
  std::string to_version;
  std::string target_path;
};

Error ReconcilePendingUpdate(std::string_view running_version, UpdateReconcileResult* out);
Result<bool> CommitProbationaryPendingUpdate(std::string_view running_version);
Error AbandonPendingUpdate(std::string_view running_version, UpdateReconcileResult* out);
Result<bool> forceRetireProbationaryPendingUpdate(std::string_view running_version);
bool pendingUpdateInstalledForHealth(const UpdateTransaction* record);
void cleanupPendingUpdateStaging(const UpdateTransaction* record);
Error MarkUpdateHealthyExact(std::string_view running_version, std::string_view created_at,
                             std::string_view transaction_id);
Error markUpdateHealthyInvocation(std::string_view running_version, std::string_view created_at,
                                  std::string_view transaction_id);
Error markUpdateHealthyMatching(std::string_view running_version, std::string_view created_at,
                                std::string_view transaction_id, std::string_view preview_id);
Error CancelPendingUpdateExact(const UpdateTransaction* record);
Error cancelPendingUpdateInvocation(std::string_view to_version, std::string_view created_at,
                                    std::string_view transaction_id);
Error cancelPendingUpdateMatching(std::string_view to_version, std::string_view created_at,
                                  std::string_view transaction_id, std::string_view preview_id);
Error removeUpdateBackupTreeMatching(std::string_view backup_path, std::string_view expected_digest);

namespace internal {
// The running executable's path (readlink of /proc/self/exe by default).
void SetLauncherForTest(std::function<Result<std::string>()> launcher);
// The clock of creation times, quarantine stamps and staleness; nullptr
// restores the real one.
void SetClockForTest(const Clock* clock);
const Clock& UpdateClock();
}  // namespace internal

}  // namespace tw::repair::update
