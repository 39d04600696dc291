/*
 * Settles a pending update: commits it once the new version is installed and healthy, cancels it
 * if the swap never happened, rolls it back otherwise, and quarantines markers that cannot be
 * used. Commit and cancel work in two steps: an unlocked read fixes the transaction id and a
 * preview id, then a locked step reads the marker again and demands the same ones. A missing
 * marker mostly counts as success, as somebody else may have settled it. Abandoning tries commit,
 * then reconciliation, then a forced retirement.
 */
#include "base/log.h"
#include "base/strings.h"
#include "repair/identity.h"
#include "repair/update/transaction.h"

namespace tw::repair::update {
namespace {

struct ReconcileGuard {
  Release r;
  ~ReconcileGuard() {
    if (r) r();
  }
};

// Separates an absent marker, which usually means there is nothing left to do, from one that could
// not be read.
bool notFound(const Error& err) {
  return Is(err, kErrNotExist);
}

// The checks that confirm a probation under the locks, repeated on the
// moved-aside marker before it is removed.
Error healthyChecks(const UpdateTransaction& r, std::string_view preview) {
  // The preview id was taken before the locks. Computing it anew from the record shows whether the
  // state it is bound to has moved on since.
  if (pendingUpdateBoundPreview(&r).id != TrimSpace(preview)) {
    return Error::New("mark update healthy: pending update state changed while waiting");
  }
  if (r.target_kind == kUpdateTargetKindAppBundle) {
    if (TrimSpace(r.handoff_app_tree_id).empty())
      return Error::New("mark update healthy: installed bundle state is missing");
    // Describes the state after a complete swap: the staged app at the target and the original at
    // the backup path. Other target kinds pass with the preview check alone.
    if (Error err = VerifyAppBundleUpdateHandoffTarget(&r)) return Errorf("mark update healthy: %w", err);
    if (TrimSpace(r.backup_tree_id).empty()) return Error::New("mark update healthy: rollback backup state is missing");
    if (Error err = VerifyAppBundleUpdateHandoffBackup(&r)) return Errorf("mark update healthy: %w", err);
  }
  return {};
}

// The mirror image of healthyChecks: the original still at the target and nothing at the backup
// path, meaning the swap never began. Other target kinds are refused here instead of being let
// through.
Error cancelChecks(const UpdateTransaction& r, std::string_view preview) {
  if (pendingUpdateBoundPreview(&r).id != TrimSpace(preview)) {
    return Error::New("cancel pending update: pending update state changed while waiting");
  }
  if (r.target_kind != kUpdateTargetKindAppBundle) {
    return Errorf("cancel pending update: unsupported target kind %q", r.target_kind);
  }
  if (Error err = VerifyAppBundleUpdateHandoffOriginal(&r)) return Errorf("cancel pending update: %w", err);
  if (Error err = verifyAppBundleUpdateHandoffBackupAbsent(&r)) return Errorf("cancel pending update: %w", err);
  return {};
}

// Asks less than pendingUpdateInstalledForHealth: the backup is not looked at. An Error is true
// when it holds a failure, so the negated call means that the target was verified.
bool retireEligible(std::string_view running, const UpdateTransaction& r) {
  return UpdateVersionsEqual(running, r.to_version) && r.target_kind == kUpdateTargetKindAppBundle &&
         !VerifyAppBundleUpdateHandoffTarget(&r);
}

}  // namespace

Error MarkUpdateHealthyExact(std::string_view running_version, std::string_view created_at,
                             std::string_view transaction_id) {
  // A missing identity is success without effect, not an error; a caller that needs to know
  // whether something was committed must look at the marker.
  if (TrimSpace(created_at).empty() || TrimSpace(transaction_id).empty()) return {};
  return markUpdateHealthyInvocation(running_version, TrimSpace(created_at), TrimSpace(transaction_id));
}

// The unlocked half of a commit. Empty created_at or transaction_id arguments match whatever
// marker is there, as long as its version is the running one.
Error markUpdateHealthyInvocation(std::string_view running_version, std::string_view created_at,
                                  std::string_view transaction_id) {
  Result<pendingUpdateInvocation> inv = readPendingUpdateInvocation();
  if (!inv.ok()) return notFound(inv.error()) ? Error() : inv.error();
  const UpdateTransaction& r = inv->record;
  // The marker belongs to another version, about whose health the running one can say nothing, so
  // it is left alone with success.
  if (!UpdateVersionsEqual(running_version, r.to_version)) return {};
  if (!TrimSpace(created_at).empty() && TrimSpace(created_at) != TrimSpace(r.created_at)) return {};
  const std::string id = pendingUpdateTransactionID(r);
  // A different version or time means another update and is ignored; a different id under the same
  // version and time means the record was altered, which is an error.
  if (!TrimSpace(transaction_id).empty() && TrimSpace(transaction_id) != id) {
    return Error::New("mark update healthy: pending transaction changed");
  }
  // Passes on the values just read, not the arguments. Even a call with empty arguments is thereby
  // bound to one exact transaction for the locked half.
  return markUpdateHealthyMatching(running_version, r.created_at, id, inv->preview.id);
}

// The locked half of a commit. It repeats the identity checks, because the marker may have changed
// between the first read and the lock.
Error markUpdateHealthyMatching(std::string_view running_version, std::string_view created_at,
                                std::string_view transaction_id, std::string_view preview_id) {
  Result<Release> pending = lockPendingUpdateStrict();
  if (!pending.ok()) return Errorf("mark update healthy: lock pending transaction: %w", pending.error());
  ReconcileGuard pending_guard{*pending};
  Result<UpdateTransaction> read = ReadPendingUpdate();
  // Gone before the pending lock was obtained: already settled by someone else, hence success.
  // Further down, under that lock, a missing marker is an error, since it should not vanish there.
  if (!read.ok()) return notFound(read.error()) ? Error() : read.error();
  if (!UpdateVersionsEqual(running_version, read->to_version)) return {};
  if (!TrimSpace(created_at).empty() && TrimSpace(created_at) != TrimSpace(read->created_at)) return {};
  if (!TrimSpace(transaction_id).empty() && TrimSpace(transaction_id) != pendingUpdateTransactionID(*read)) {
    return Error::New("mark update healthy: pending transaction changed");
  }
  // Pending lock first, then targets, the same order as in the handoff functions; keep it, or two
  // processes could block each other.
  Result<Release> targets = lockRepairMutationsTimeoutMode(kRepairLockTimeout, true, pendingUpdateTargetPaths(&*read));
  if (!targets.ok()) return Errorf("mark update healthy: lock targets: %w", targets.error());
  ReconcileGuard target_guard{*targets};
  Result<UpdateTransaction> again = ReadPendingUpdate();
  if (!again.ok()) return Errorf("mark update healthy: re-read pending transaction: %w", again.error());
  if (!(*again == *read)) return Error::New("mark update healthy: pending transaction changed while waiting");
  const std::string preview(preview_id);
  TW_TRY(healthyChecks(*again, preview));
  // The marker goes first and the backup second. If the backup cannot be removed, only a stray
  // copy stays behind and the commit stands; the other order could leave a marker whose rollback
  // copy is gone.
  TW_TRY(removePendingUpdateExactVerified(
      &*again, [&](const UpdateTransaction& moved) { return healthyChecks(moved, preview); }));
  (void)removeUpdateBackupTreeMatching(again->backup_path, again->backup_tree_id);
  return {};
}

Error removeUpdateBackupTreeMatching(std::string_view backup_path, std::string_view expected_digest) {
  const std::string expected(TrimSpace(expected_digest));
  // Without a path or a digest there is nothing that could be matched, so this succeeds and
  // deletes nothing.
  if (TrimSpace(backup_path).empty() || expected.empty()) return {};
  return removeUpdateNodeMatching(
      backup_path,
      [&](std::string_view moved) -> Error {
        // Digests the tree at the path passed in and refuses on a difference, so a directory that
        // merely took the backup's name is not deleted.
        TW_ASSIGN_OR_RETURN(std::string digest, repairPlanTreeContentStateID(moved));
        if (digest != expected) return Error::New("update backup tree changed");
        return {};
      },
      true);
}

// Takes version, time and id from the caller's record, so only that very transaction can be
// cancelled.
Error CancelPendingUpdateExact(const UpdateTransaction* record) {
  if (record == nullptr) return Error::New("cancel pending update: transaction identity is incomplete");
  return cancelPendingUpdateInvocation(record->to_version, record->created_at, pendingUpdateTransactionID(*record));
}

// The unlocked half of a cancel, built like the commit above. Success can also mean that no marker
// existed or that it was for another update.
Error cancelPendingUpdateInvocation(std::string_view to_version, std::string_view created_at,
                                    std::string_view transaction_id) {
  Result<pendingUpdateInvocation> inv = readPendingUpdateInvocation();
  if (!inv.ok()) return notFound(inv.error()) ? Error() : inv.error();
  const UpdateTransaction& r = inv->record;
  // Compares the trimmed text, not UpdateVersionsEqual as the commit does: here both sides are
  // meant to be the recorded target version, not the version of a running program.
  if (TrimSpace(to_version) != TrimSpace(r.to_version)) return {};
  if (!TrimSpace(created_at).empty() && TrimSpace(created_at) != TrimSpace(r.created_at)) return {};
  const std::string id = pendingUpdateTransactionID(r);
  if (!TrimSpace(transaction_id).empty() && TrimSpace(transaction_id) != id) {
    return Error::New("cancel pending update: pending transaction changed");
  }
  return cancelPendingUpdateMatching(r.to_version, r.created_at, id, inv->preview.id);
}

// The locked half of a cancel. It ends with the removal of the marker; staging files are left to
// the caller, as cleanupPendingUpdateStaging does after a reconciliation.
Error cancelPendingUpdateMatching(std::string_view to_version, std::string_view created_at,
                                  std::string_view transaction_id, std::string_view preview_id) {
  Result<Release> pending = lockPendingUpdateStrict();
  if (!pending.ok()) return Errorf("cancel pending update: lock pending transaction: %w", pending.error());
  ReconcileGuard pending_guard{*pending};
  Result<UpdateTransaction> read = ReadPendingUpdate();
  if (!read.ok()) return notFound(read.error()) ? Error() : read.error();
  if (TrimSpace(to_version) != TrimSpace(read->to_version)) return {};
  if (!TrimSpace(created_at).empty() && TrimSpace(created_at) != TrimSpace(read->created_at)) return {};
  if (!TrimSpace(transaction_id).empty() && TrimSpace(transaction_id) != pendingUpdateTransactionID(*read)) {
    return Error::New("cancel pending update: pending transaction changed");
  }
  Result<Release> targets = lockRepairMutationsTimeoutMode(kRepairLockTimeout, true, pendingUpdateTargetPaths(&*read));
  if (!targets.ok()) return Errorf("cancel pending update: lock targets: %w", targets.error());
  ReconcileGuard target_guard{*targets};
  Result<UpdateTransaction> again = ReadPendingUpdate();
  if (!again.ok()) return Errorf("cancel pending update: re-read pending transaction: %w", again.error());
  // Compares all fields against the read made before the wait for the target locks.
  if (!(*again == *read)) return Error::New("cancel pending update: pending transaction changed while waiting");
  const std::string preview(preview_id);
  TW_TRY(cancelChecks(*again, preview));
  return removePendingUpdateExactVerified(&*again,
                                          [&](const UpdateTransaction& moved) { return cancelChecks(moved, preview); });
}

// True when the swap is complete and can still be undone: the new bundle is installed and the old
// one is intact at the backup path. A failure to read either tree also gives false.
bool pendingUpdateInstalledForHealth(const UpdateTransaction* r) {
  return r != nullptr && r->target_kind == kUpdateTargetKindAppBundle && !VerifyAppBundleUpdateHandoffTarget(r) &&
         !VerifyAppBundleUpdateHandoffBackup(r);
}

// Best effort: a failed cleanup is ignored, because the update itself is already settled when this
// runs. Records without staging data are skipped.
void cleanupPendingUpdateStaging(const UpdateTransaction* r) {
  if (r == nullptr || r->target_kind != kUpdateTargetKindAppBundle || TrimSpace(r->handoff_staging_path).empty() ||
      TrimSpace(r->handoff_staging_tree_id).empty()) {
    return;
  }
  (void)CleanupAppBundleUpdateHandoffStaging(r);
}

// True means no pending update is left, false that the marker is not one this version can commit.
// An empty version gives false even if no marker exists.
Result<bool> CommitProbationaryPendingUpdate(std::string_view running_version) {
  if (TrimSpace(running_version).empty()) return false;
  Result<UpdateTransaction> r = ReadPendingUpdate();
  if (!r.ok()) {
    if (notFound(r.error())) return true;
    return r.error();
  }
  if (UpdateVersionsEqual(running_version, r->to_version) && pendingUpdateInstalledForHealth(&*r)) {
    // The empty arguments accept the current marker whatever its time and id, leaving the version
    // as the deciding match.
    TW_TRY(markUpdateHealthyInvocation(running_version, "", ""));
    // The call above also succeeds when it did nothing, for example after the marker was replaced
    // by one for another version, so the marker's absence is what counts.
    return !PendingUpdateExists();
  }
  return false;
}

// Tries the outcomes in a fixed order: quarantine, commit or wait for health, cancel, and last a
// rollback. Cancelling comes before rolling back because it only succeeds while the original is
// untouched.
Error ReconcilePendingUpdate(std::string_view running_version, UpdateReconcileResult* out) {
  *out = {};
  Result<pendingUpdateClassification> c = classifyPendingUpdate();
  if (!c.ok()) {
    out->unfinished = true;
    return Errorf("reconcile pending update: %w", c.error());
  }
  if (c->cls == PendingUpdateClass::kAbsent) return {};
  if (c->cls == PendingUpdateClass::kDebris || c->cls == PendingUpdateClass::kForeign) {
    const bool foreign = c->cls == PendingUpdateClass::kForeign;
    // The digest ties the quarantine to the marker seen now; without it a valid marker written in
    // the meantime could not be told from the unusable one.
    Result<std::string> digest = pendingUpdateMarkerDigest(PendingUpdatePath());
    if (!digest.ok()) {
      // The marker disappeared after being classified, which leaves nothing to reconcile.
      if (notFound(digest.error())) return {};
      out->unfinished = true;
      return Errorf("reconcile pending update: read marker: %w", digest.error());
    }
    Result<bool> q = quarantinePendingUpdateAfterReconcile(
        foreign ? "not valid for this installation" : "no recoverable transaction to reconcile", *digest, foreign);
    if (!q.ok()) {
      out->unfinished = true;
      return Errorf("reconcile pending update: quarantine unusable transaction: %w", q.error());
    }
    // Reported only if a marker was really put aside; otherwise the result stays blank and the
    // call still succeeds.
    if (*q) {
      out->unfinished = true;
      out->cleared = true;
    }
    return {};
  }

  // Kept as a copy because the paths and digests are still needed for the staging cleanup once the
  // marker is gone.
  const UpdateTransaction r = c->record;
  // Set in advance so that each error return below reports an unfinished update. Only a commit, or
  // a marker found missing at the very end, takes it back; a cancel or rollback leaves it set.
  out->unfinished = true;
  out->from_version = r.from_version;
  out->to_version = r.to_version;
  out->target_path = r.target_path;

  if (UpdateVersionsEqual(running_version, r.to_version) && pendingUpdateInstalledForHealth(&r)) {
    // An installed update normally waits for the program to report itself healthy. If that wait
    // has gone stale, it is committed here.
    if (pendingUpdateHealthIsStale(&r)) {
      Error err = markUpdateHealthyInvocation(running_version, "", "");
      // Success alone does not prove a commit, so the marker must be gone as well.
      if (!err && !PendingUpdateExists()) {
        out->unfinished = false;
        out->cleared = true;
        out->committed = true;
        return {};
      }
      if (err) {
        log::Warn("repair: stale probationary update could not be committed automatically",
                  {{"toVersion", r.to_version}, {"err", err.Message()}});
      }
    }
    // Also reached after a failed automatic commit, which is logged and not returned; the caller
    // sees an update that still waits.
    out->awaiting_health = true;
    return ErrPendingUpdateAwaitingHealth;
  }

  // An Error is false on success, so this branch means the cancel went through. If it failed, for
  // instance because a backup already exists, its error is dropped and the rollback below takes
  // over.
  if (!CancelPendingUpdateExact(&r)) {
    // A cancel also succeeds without removing anything when the marker no longer matches, so the
    // outcome is read back from disk.
    Result<UpdateTransaction> after = ReadPendingUpdate();
    if (!after.ok()) {
      if (notFound(after.error())) {
        out->cleared = true;
        cleanupPendingUpdateStaging(&r);
        return {};
      }
      return Errorf("reconcile pending update: verify cancellation: %w", after.error());
    }
    // A marker is still there: a different one was written meanwhile, or the same one survived.
    // Both are errors, told apart by the text.
    if (!(*after == r)) return Error::New("reconcile pending update: pending transaction changed during cancellation");
    return Error::New("reconcile pending update: transaction remained after cancellation");
  }

  UpdateRollbackResult rb;
  if (Error err = RollbackPendingUpdateExact(&r, &rb)) {
    // Copied even on failure, as a rollback may have got part of the way and the caller must learn
    // whether manual recovery is needed.
    out->rolled_back = rb.rolled_back;
    out->manual_recovery = rb.manual_recovery;
    return Errorf("reconcile pending update: %w", err);
  }
  if (rb.rolled_back) {
    out->rolled_back = true;
    cleanupPendingUpdateStaging(&r);
    return {};
  }
  // The rollback reported neither an error nor a result. If the marker is gone by now, the earlier
  // findings are wiped and this counts as nothing pending.
  Result<UpdateTransaction> after = readPendingUpdateUnchecked();
  if (!after.ok() && notFound(after.error())) {
    *out = {};
    return {};
  }
  return Error::New("reconcile pending update: transaction could not be cancelled or rolled back");
}

// Drops the marker of an installed update without asking for proof of health or an intact backup.
// True means no marker is left, false that the update is not eligible.
Result<bool> forceRetireProbationaryPendingUpdate(std::string_view running_version) {
  Result<UpdateTransaction> first = ReadPendingUpdate();
  if (!first.ok()) {
    if (notFound(first.error())) return true;
    return first.error();
  }
  // Checked before locking, so an update that does not qualify costs no wait for the locks; the
  // check is repeated below once the pending lock is held.
  if (!retireEligible(running_version, *first)) return false;
  Result<Release> pending = lockPendingUpdateStrict();
  if (!pending.ok()) return Errorf("force retire probationary update: lock pending transaction: %w", pending.error());
  ReconcileGuard pending_guard{*pending};
  Result<UpdateTransaction> read = ReadPendingUpdate();
  if (!read.ok()) {
    if (notFound(read.error())) return true;
    return read.error();
  }
  // The lock wait may have let in a new transaction, which must not be retired on the grounds of
  // the first.
  if (pendingUpdateTransactionID(*read) != pendingUpdateTransactionID(*first)) {
    return Error::New("force retire probationary update: pending transaction changed");
  }
  if (!retireEligible(running_version, *read)) return false;
  Result<Release> targets = lockRepairMutationsTimeoutMode(kRepairLockTimeout, true, pendingUpdateTargetPaths(&*read));
  if (!targets.ok()) return Errorf("force retire probationary update: lock targets: %w", targets.error());
  ReconcileGuard target_guard{*targets};
  Result<UpdateTransaction> again = ReadPendingUpdate();
  if (!again.ok()) {
    if (notFound(again.error())) return true;
    return again.error();
  }
  if (!(*again == *read))
    return Error::New("force retire probationary update: pending transaction changed while waiting");
  // The last check covers only the kind and the installed bundle. Unlike healthyChecks it compares
  // no preview id and no backup, so a changed backup does not stop the retirement.
  TW_TRY(removePendingUpdateExactVerified(&*again, [](const UpdateTransaction& moved) -> Error {
    if (moved.target_kind != kUpdateTargetKindAppBundle || VerifyAppBundleUpdateHandoffTarget(&moved)) {
      return Error::New("installed target no longer matches the pending transaction");
    }
    return {};
  }));
  (void)removeUpdateBackupTreeMatching(again->backup_path, again->backup_tree_id);
  log::Warn("repair: force-retired a probationary pending update after explicit abandon",
            {{"toVersion", again->to_version}, {"target", again->target_path}});
  return true;
}

// Goes from the mildest way to the harshest: a normal commit, then reconciliation, and a forced
// retirement only if the update is installed and merely waiting for health.
Error AbandonPendingUpdate(std::string_view running_version, UpdateReconcileResult* out) {
  *out = {};
  Result<bool> commit = CommitProbationaryPendingUpdate(running_version);
  if (commit.ok() && *commit) {
    out->cleared = true;
    out->committed = true;
    return {};
  }
  // Not fatal yet, as reconciliation may still settle the update. The error is kept and joined to
  // the final one if that fails too.
  if (!commit.ok()) {
    log::Debug("repair: probationary commit during abandon failed; continuing", {{"err", commit.error().Message()}});
  }
  Error err = ReconcilePendingUpdate(running_version, out);
  if (!err) return {};
  // Compares with the one sentinel error, so other reconciliation failures never lead to a forced
  // retirement.
  if (err.SameAs(ErrPendingUpdateAwaitingHealth)) {
    Result<bool> retired = forceRetireProbationaryPendingUpdate(running_version);
    if (!retired.ok()) return Errorf("abandon pending update: %w", retired.error());
    if (*retired) {
      // Replaces the waiting state that reconciliation left in the result, while the versions and
      // the target path it filled in stay.
      out->cleared = true;
      out->committed = true;
      out->unfinished = false;
      out->awaiting_health = false;
      return {};
    }
  }
  if (!commit.ok()) return Errorf("abandon pending update: %w", Join({err, commit.error()}));
  // Returned unwrapped, so a caller can still compare it with ErrPendingUpdateAwaitingHealth.
  return err;
}

}  // namespace tw::repair::update
