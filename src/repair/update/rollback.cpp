#include <sys/stat.h>

#include "base/clock.h"
#include "base/strings.h"
#include "repair/identity.h"
#include "repair/update/transaction.h"

namespace tw::repair::update {
namespace {

constexpr int kRetainAttempts = 16;

struct RollbackGuard {
  Release r;
  ~RollbackGuard() {
    if (r) r();
  }
};

Error previewChanged(std::string_view expected, std::string_view got) {
  return Errorf("repair plan preview changed since confirmation; re-preview and re-confirm (expected %s, got %s)",
                std::string(expected), std::string(got));
}

}  // namespace

Result<std::string> retainUpdateRollbackNode(std::string_view path, std::string_view label) {
  for (int attempt = 0; attempt < kRetainAttempts; ++attempt) {
    const long long ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(internal::UpdateClock().Now().time_since_epoch()).count();
    std::string name = Sprintf("%s.%s-%d-%d", std::string(path), std::string(label), ns, attempt);
    Error err = renameRepairNodeNoReplace(path, name);
    if (!err) return name;
    if (!Is(err, kErrExist)) return err;
  }
  return Error::New("cannot allocate retained update path");
}

Error RollbackPendingUpdateExact(const UpdateTransaction* record, UpdateRollbackResult* out) {
  *out = {};
  if (record == nullptr) return Error::New("rollback update: transaction identity is incomplete");
  return rollbackPendingUpdateInvocation(record->to_version, record->created_at, pendingUpdateTransactionID(*record),
                                         out);
}

Error rollbackPendingUpdateInvocation(std::string_view to_version, std::string_view created_at,
                                      std::string_view transaction_id, UpdateRollbackResult* out) {
  *out = {};
  Result<pendingUpdateInvocation> inv = readPendingUpdateInvocation();
  if (!inv.ok()) return Is(inv.error(), kErrNotExist) ? Error() : inv.error();
  const UpdateTransaction& r = inv->record;
  const std::string_view to = TrimSpace(to_version);
  const std::string_view created = TrimSpace(created_at);
  if ((!to.empty() && to != TrimSpace(r.to_version)) || (!created.empty() && created != TrimSpace(r.created_at))) {
    return {};
  }
  const std::string id = pendingUpdateTransactionID(r);
  if (!TrimSpace(transaction_id).empty() && TrimSpace(transaction_id) != id) {
    return Error::New("rollback update: pending transaction changed");
  }
  return rollbackPendingUpdateMatching(r.to_version, r.created_at, inv->preview.id, inv->preview.states, id, out);
}

Error rollbackPendingUpdateMatching(std::string_view to_version, std::string_view created_at,
                                    std::string_view preview_id, const std::map<std::string, std::string>& states,
                                    std::string_view transaction_id, UpdateRollbackResult* out) {
  *out = {};
  Result<Release> pending = lockPendingUpdateStrict();
  if (!pending.ok()) return Errorf("rollback update: lock pending transaction: %w", pending.error());
  RollbackGuard guard{*pending};
  return rollbackPendingUpdateMatchingLocked(to_version, created_at, preview_id, states, transaction_id, out);
}

Error rollbackPendingUpdateMatchingLocked(std::string_view to_version, std::string_view created_at,
                                          std::string_view preview_id,
                                          const std::map<std::string, std::string>& /*states*/,
                                          std::string_view transaction_id, UpdateRollbackResult* out) {
  *out = {};
  Result<UpdateTransaction> read = ReadPendingUpdate();
  if (!read.ok()) return Is(read.error(), kErrNotExist) ? Error() : read.error();
  const std::string_view to = TrimSpace(to_version);
  const std::string_view created = TrimSpace(created_at);
  if ((!to.empty() && to != TrimSpace(read->to_version)) ||
      (!created.empty() && created != TrimSpace(read->created_at))) {
    return {};
  }
  if (!TrimSpace(transaction_id).empty() && TrimSpace(transaction_id) != pendingUpdateTransactionID(*read)) {
    return Error::New("rollback update: pending transaction changed");
  }
  const std::string preview =
      TrimSpace(preview_id).empty() ? pendingUpdateBoundPreview(&*read).id : std::string(TrimSpace(preview_id));
  Result<Release> targets = lockRepairMutationsTimeoutMode(kRepairLockTimeout, true, pendingUpdateTargetPaths(&*read));
  if (!targets.ok()) return Errorf("rollback update: lock targets: %w", targets.error());
  RollbackGuard target_guard{*targets};
  Result<UpdateTransaction> again = ReadPendingUpdate();
  if (!again.ok()) return Errorf("rollback update: re-read pending transaction: %w", again.error());
  if (!(*again == *read)) return Error::New("rollback update: pending transaction changed while waiting");
  const UpdateTransaction& r = *again;
  if (std::string now = pendingUpdateBoundPreview(&r).id; now != preview) return previewChanged(preview, now);
  if (r.target_kind != kUpdateTargetKindAppBundle)
    return Errorf("rollback update: unsupported target kind %q", r.target_kind);

  UpdateRollbackResult& res = *out;
  res.to_version = r.to_version;
  res.from_version = r.from_version;
  res.target_path = r.target_path;
  if (TrimSpace(r.backup_tree_id).empty()) return Error::New("rollback update: backup bundle identity is missing");
  const std::string& target = r.target_path;
  const std::string& expected = r.backup_tree_id;

  // The target must still be the restored bundle when the marker goes.
  auto commit_check = [&](const UpdateTransaction&) -> Error {
    Result<std::string> digest = repairPlanTreeContentStateID(target);
    if (!digest.ok()) return Errorf("rollback update: read restored bundle before commit: %w", digest.error());
    if (*digest != expected) return Error::New("rollback update: restored bundle changed before commit");
    return {};
  };

  struct stat st{};
  if (::lstat(r.backup_path.c_str(), &st) != 0) {
    const int e = errno;
    Result<std::string> target_digest = repairPlanTreeContentStateID(target);
    if (e == ENOENT && target_digest.ok() && *target_digest == expected) {
      // An earlier rollback restored the backup and stopped before the marker.
      res.rolled_back = true;
      if (Error err = removePendingUpdateExactVerified(&r, commit_check)) {
        return Errorf("rollback update: clear pending transaction: %w", err);
      }
      return {};
    }
    return Errorf("rollback update: backup bundle: %w", ErrnoError("lstat", r.backup_path, e));
  }
  if (!S_ISDIR(st.st_mode)) return Error::New("rollback update: backup bundle is not a directory");
  Result<std::string> backup_digest = repairPlanTreeContentStateID(r.backup_path);
  if (!backup_digest.ok() || *backup_digest != expected) {
    return Error::New("rollback update: backup bundle digest mismatch");
  }
  if (std::string now = pendingUpdateBoundPreview(&r).id; now != preview) return previewChanged(preview, now);

  // The live bundle goes aside under a retained name.
  std::string retained;
  std::string live_state;
  bool live_is_copy = false;
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return Errorf("rollback update: inspect live bundle: %w", ErrnoError("lstat", target, errno));
  } else {
    live_state = repairPlanReleaseNodeStateFor(target, target);
    Result<std::string> moved = retainUpdateRollbackNode(target, "tarnwick-failed");
    if (!moved.ok()) return Errorf("rollback update: move failed bundle: %w", moved.error());
    retained = *moved;
    if (Error changed = verifyRepairPlanReleaseNodeStateFor(retained, target, live_state)) {
      if (Error back = renameRepairNodeNoReplace(retained, target)) {
        res.manual_recovery = true;
        return Errorf("%w; preserve moved live bundle at %s: %w", changed, retained, back);
      }
      return changed;
    }
    live_is_copy = !TrimSpace(r.handoff_app_tree_id).empty() &&
                   !verifyAppBundleUpdateHandoffReplacement(&r, retained, "replacement");
  }
  const bool live_moved = !retained.empty();
  auto live_changed = [&]() { return verifyRepairPlanReleaseNodeStateFor(retained, target, live_state); };

  if (::lstat(target.c_str(), &st) == 0) {
    res.manual_recovery = live_moved;
    return Error::New("rollback update: target bundle was recreated before restore");
  } else if (errno != ENOENT) {
    res.manual_recovery = live_moved;
    return Errorf("rollback update: inspect restore target: %w", ErrnoError("lstat", target, errno));
  }

  if (Error err = renameRepairNodeNoReplace(r.backup_path, target)) {
    if (!live_moved) return Errorf("rollback update: restore bundle: %w", err);
    if (Error changed = live_changed()) {
      res.manual_recovery = true;
      return Errorf("rollback update: restore bundle: %w (retained live bundle changed at %s: %w)", err, retained,
                    changed);
    }
    if (Error back = renameRepairNodeNoReplace(retained, target)) {
      res.manual_recovery = true;
      return Errorf("rollback update: restore bundle: %w (preserve replacement at %s: %w)", err, retained, back);
    }
    return Errorf("rollback update: restore bundle: %w", err);
  }

  Result<std::string> restored = repairPlanTreeContentStateID(target);
  if (restored.ok() && *restored == expected) {
    if (live_moved && live_is_copy) {
      (void)removeUpdateNodeMatching(
          retained,
          [&](std::string_view moved) { return verifyRepairPlanReleaseNodeStateFor(moved, target, live_state); }, true);
    }
    UpdateTransaction unused;
    if (Error err = commit_check(unused)) return err;
    res.rolled_back = true;
    if (Error err = removePendingUpdateExactVerified(&r, commit_check)) {
      return Errorf("rollback update: clear pending transaction: %w", err);
    }
    return {};
  }

  // The restored bundle is not the prepared one: move it away so that the
  // prior live bundle can return. The marker stays in every case.
  const Error mismatch = Error::New("rollback update: restored bundle digest mismatch");
  Result<std::string> rejected = moveRepairNodeToUniqueCleanup(target);
  if (!rejected.ok()) {
    res.manual_recovery = true;
    return Errorf("%w; retain rejected bundle: %w", mismatch, rejected.error());
  }
  if (rejected->empty()) {
    res.manual_recovery = true;
    return Errorf("%w; rejected bundle disappeared before compensation", mismatch);
  }
  if (!live_moved) {
    res.manual_recovery = true;
    return Errorf("%w; rejected bundle retained at %s and no prior live bundle is available", mismatch, *rejected);
  }
  if (Error changed = live_changed()) {
    res.manual_recovery = true;
    return Errorf("%w; rejected bundle retained at %s; prior live bundle changed at %s: %w", mismatch, *rejected,
                  retained, changed);
  }
  if (Error back = renameRepairNodeNoReplace(retained, target)) {
    res.manual_recovery = true;
    return Errorf("%w; rejected bundle retained at %s; restore prior live bundle: %w", mismatch, *rejected, back);
  }
  if (Error changed = verifyRepairPlanReleaseNodeStateFor(target, target, live_state)) {
    res.manual_recovery = true;
    return Errorf("%w; rejected bundle retained at %s; restored prior live bundle changed: %w", mismatch, *rejected,
                  changed);
  }
  return Errorf("%w; rejected bundle retained at %s and prior live bundle restored", mismatch, *rejected);
}

}  // namespace tw::repair::update
