/*
 * Moves a staged app bundle update through the stages before and around the swap: prepare writes a
 * pending transaction, claim hands it to the process that will swap, and cancel or clear drops it
 * while the original is still in place. Trust between the stages rests on tree digests taken at
 * prepare time and recomputed at each later check. Prepare, claim and cancel take the pending lock
 * first and the target locks second, then look at the marker again. A claim carries both locks out
 * to its caller, and clearing takes neither lock itself.
 */
#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "config/paths.h"
#include "repair/identity.h"
#include "repair/update/transaction.h"

namespace tw::repair::update {
namespace {

// Runs the releases given, in order, at most once.
Release chainRelease(std::vector<Release> releases) {
  // A once_flag can be neither copied nor moved, so it lives behind a shared pointer. Copies of
  // the returned Release share it, and a second call through another copy does nothing.
  auto state = std::make_shared<std::pair<std::once_flag, std::vector<Release>>>();
  state->second = std::move(releases);
  return [state] {
    std::call_once(state->first, [&] {
      for (Release& r : state->second) {
        // Empty entries are skipped, since calling an empty function object would throw.
        if (r) r();
      }
    });
  };
}

// Releases on scope exit unless dismissed.
struct Guard {
  // Setting this to nullptr dismisses the guard, which is how a claim keeps its locks past the end
  // of the function.
  Release r;
  ~Guard() {
    if (r) r();
  }
};

// A null record counts as not an app bundle, so callers can test this first and then dereference.
bool isAppBundle(const UpdateTransaction* r) {
  return r != nullptr && r->target_kind == kUpdateTargetKindAppBundle;
}

// True only for a path strictly below the base, and false when no relative path could be formed.
bool handoffInside(const Result<std::string>& rel) {
  if (!rel.ok()) return false;
  // "x/Foo.app" passes; ".", ".." and "../x" do not. The slash in the prefix matters: a child
  // named "..x" is a legal name and passes.
  return *rel != "." && *rel != ".." && !rel->starts_with("../");
}

Result<std::string> realPath(const std::string& path) {
  // With a null buffer realpath allocates the result itself, so it must be freed after copying. It
  // fails for a path that does not exist, so callers also learn that the path is there.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return ErrnoError("realpath", path, errno);
  std::string out = real;
  ::free(real);
  return out;
}

// Cancellation and clearing require that the swap never started.
Error verifyUnswapped(const UpdateTransaction* r, std::string_view prefix) {
  // The installed bundle must still match the digest from prepare and nothing may sit at the
  // backup path; a swap would change both. The prefix names the operation in the error text.
  if (Error err = VerifyAppBundleUpdateHandoffOriginal(r)) return Errorf("%s: %w", std::string(prefix), err);
  if (Error err = verifyAppBundleUpdateHandoffBackupAbsent(r)) return Errorf("%s: %w", std::string(prefix), err);
  return {};
}

}  // namespace

// Fills in only the identity and the paths of a transaction. The digests and handoff fields stay
// empty until PrepareAppBundleUpdateHandoff sets them.
Result<UpdateTransaction> newAppBundleUpdateTransaction(std::string_view from_version, std::string_view to_version,
                                                        std::string_view target_path, std::string_view backup_path) {
  UpdateTransaction r;
  r.schema_version = kUpdateSchemaVersion;
  r.from_version = std::string(from_version);
  r.to_version = std::string(to_version);
  r.platform = kUpdatePlatform;
  r.target_kind = std::string(kUpdateTargetKindAppBundle);
  // Both paths are cleaned before the comparison below, so that mere differences in spelling do
  // not make a proper pair fail.
  r.target_path = CleanPath(TrimSpace(target_path));
  r.backup_path = CleanPath(TrimSpace(backup_path));
  r.created_at = FormatRFC3339Nano(internal::UpdateClock().Now());
  // The extension is compared without regard to case, so "/A/Foo.APP" passes, but the backup path
  // must be exactly the target path plus the suffix. This keeps the backup beside the target.
  if (!ToLower(r.target_path).ends_with(".app") || r.backup_path != r.target_path + std::string(kUpdateBackupSuffix)) {
    return Error::New("prepare update: invalid macOS bundle paths");
  }
  return r;
}

// Checks the arguments, takes the locks, digests the three trees and writes the marker last, so a
// failure before that write leaves no pending transaction behind.
Result<UpdateTransaction> PrepareAppBundleUpdateHandoff(std::string_view from_version, std::string_view to_version,
                                                        std::string_view target_path, std::string_view backup_path,
                                                        int64_t owner_pid, std::string_view staged_app_path,
                                                        std::string_view staging_path) {
  TW_ASSIGN_OR_RETURN(UpdateTransaction r,
                      newAppBundleUpdateTransaction(from_version, to_version, target_path, backup_path));
  // The stored path is used again by later stages, where a relative one would depend on the
  // working directory of the moment.
  if (!IsAbs(r.target_path)) return Error::New("prepare update: invalid macOS bundle paths");
  r.handoff_app_path = CleanPath(TrimSpace(staged_app_path));
  r.handoff_staging_path = CleanPath(TrimSpace(staging_path));
  r.handoff_owner_pid = owner_pid;
  // Runs before the locks and the costly tree digests, at a point where the digest fields are
  // still empty.
  if (Error err = validateAppBundleHandoffMetadata(&r)) return Errorf("prepare update: %w", err);
  Result<Release> pending = lockPendingUpdateStrict();
  // Pending lock first, target locks second. Every function here that takes both keeps this order;
  // reversing it in one place could make two processes wait for each other.
  if (!pending.ok()) return Errorf("prepare update: lock pending transaction: %w", pending.error());
  Guard pending_guard{*pending};
  TW_TRY(ensureNoPendingUpdate());
  Result<Release> targets = lockRepairMutationsTimeoutMode(kRepairLockTimeout, true, {r.target_path, r.backup_path});
  if (!targets.ok()) return Errorf("prepare update: lock targets: %w", targets.error());
  Guard target_guard{*targets};
  // The app uses the payload digest, which is checked later with repairPlanTreeHandoffAppMatches.
  // The staging directory and the installed bundle use the content digest, which is compared as a
  // string. The two kinds must not be mixed.
  Result<std::string> app = repairPlanTreePayloadStateID(r.handoff_app_path);
  if (!app.ok()) return Errorf("prepare update: stage bundle digest: %w", app.error());
  r.handoff_app_tree_id = *app;
  Result<std::string> staging = repairPlanTreeContentStateID(r.handoff_staging_path);
  if (!staging.ok()) return Errorf("prepare update: staging directory digest: %w", staging.error());
  r.handoff_staging_tree_id = *staging;
  Result<std::string> current = repairPlanTreeContentStateID(r.target_path);
  if (!current.ok()) return Errorf("prepare update: current bundle digest: %w", current.error());
  // The digest of the bundle installed now is stored as the backup's digest, because the swap
  // turns this very bundle into the backup. Before the swap it identifies target_path, afterwards
  // backup_path.
  r.backup_tree_id = *current;
  // Digests the trees a second time, which catches a tree that changed while the others were being
  // read.
  if (Error err = VerifyAppBundleUpdateHandoffSource(&r)) return Errorf("prepare update: %w", err);
  if (Error err = VerifyAppBundleUpdateHandoffOriginal(&r)) return Errorf("prepare update: %w", err);
  if (Error err = verifyAppBundleUpdateHandoffBackupAbsent(&r)) return Errorf("prepare update: %w", err);
  // Digesting large trees can take a while, so the absence of another transaction is confirmed
  // again just before the write.
  TW_TRY(ensureNoPendingUpdate());
  TW_TRY(writePendingUpdate(&r));
  return r;
}

Result<UpdateClaim> ClaimPendingAppBundleUpdateHandoffExact(std::string_view to_version, std::string_view created_at,
                                                            std::string_view transaction_id, Duration target_wait) {
  // The inner function skips the id comparison when the id is empty; refusing a blank id here is
  // what makes this variant exact.
  if (TrimSpace(transaction_id).empty()) {
    return Error::New("claim update handoff: transaction identity is incomplete");
  }
  return claimPendingAppBundleUpdateHandoff(to_version, created_at, transaction_id, target_wait);
}

// Finds the transaction by version and creation time, and by id if one is given, then proves that
// nothing has changed since prepare. On success the caller owns both locks through the claim; on
// an error they are released here.
Result<UpdateClaim> claimPendingAppBundleUpdateHandoff(std::string_view to_version, std::string_view created_at,
                                                       std::string_view transaction_id, Duration target_wait) {
  const std::string_view to = TrimSpace(to_version);
  const std::string_view created = TrimSpace(created_at);
  const std::string_view id = TrimSpace(transaction_id);
  if (to.empty() || created.empty()) return Error::New("claim update handoff: transaction identity is incomplete");
  Result<Release> pending = lockPendingUpdateStrict();
  if (!pending.ok()) return Errorf("claim update handoff: lock pending transaction: %w", pending.error());
  Guard pending_guard{*pending};
  Result<UpdateTransaction> read = ReadPendingUpdate();
  if (!read.ok()) return Errorf("claim update handoff: read pending transaction: %w", read.error());
  // Validation gets a pointer to this copy, so *read stays as it came from the file for the
  // comparison after the wait.
  UpdateTransaction r = *read;
  if (r.target_kind != kUpdateTargetKindAppBundle || TrimSpace(r.to_version) != to ||
      TrimSpace(r.created_at) != created) {
    return Error::New("claim update handoff: pending transaction does not match");
  }
  // Version and time can match while another field differs; the id check tells such records apart.
  if (!id.empty() && pendingUpdateTransactionID(r) != id) {
    return Error::New("claim update handoff: pending transaction changed");
  }
  if (r.platform != kUpdatePlatform)
    return Error::New("claim update handoff: pending transaction platform does not match");
  if (Error err = validateAppBundleHandoffMetadata(&r)) return Errorf("claim update handoff: %w", err);
  if (TrimSpace(r.handoff_app_path).empty() || TrimSpace(r.handoff_staging_path).empty() || r.handoff_owner_pid <= 0) {
    return Error::New("claim update handoff: handoff metadata is missing");
  }
  // The caller chooses how long to wait, as another process may still hold the targets.
  Result<Release> targets = lockRepairMutationsTimeoutMode(target_wait, true, pendingUpdateTargetPaths(&r));
  if (!targets.ok()) return Errorf("claim update handoff: lock targets: %w", targets.error());
  Guard target_guard{*targets};
  Result<UpdateTransaction> again = ReadPendingUpdate();
  if (!again.ok()) return Errorf("claim update handoff: re-read pending transaction: %w", again.error());
  // The whole record is compared, not just its id, because the wait for the target locks may have
  // been long.
  if (!(*again == *read)) return Error::New("claim update handoff: pending transaction changed while waiting");
  // The cheap backup check comes first; the two after it digest whole trees.
  if (Error err = verifyAppBundleUpdateHandoffBackupAbsent(&*again)) return Errorf("claim update handoff: %w", err);
  if (Error err = VerifyAppBundleUpdateHandoffSource(&*again)) return Errorf("claim update handoff: %w", err);
  if (Error err = VerifyAppBundleUpdateHandoffOriginal(&*again)) return Errorf("claim update handoff: %w", err);
  // Releases the targets before the pending lock, the reverse of taking them. The guards are
  // emptied only after their releases have been copied into the claim; otherwise leaving the
  // function would unlock what the caller believes it holds.
  UpdateClaim claim{*again, chainRelease({target_guard.r, pending_guard.r})};
  target_guard.r = nullptr;
  pending_guard.r = nullptr;
  return claim;
}

Result<UpdateTransaction> CancelPendingAppBundleUpdateHandoffExact(const UpdateTransaction* record,
                                                                   Duration target_wait) {
  // The null check has to come first, as the next statement reads the record's fields.
  if (record == nullptr) return Error::New("cancel update handoff: transaction identity is incomplete");
  return cancelPendingAppBundleUpdateHandoff(record->to_version, record->created_at, target_wait,
                                             pendingUpdateTransactionID(*record));
}

// Drops the marker if the swap has not started and returns the dropped record. The staging
// directory is not removed here, so a caller that wants it gone needs the returned record.
Result<UpdateTransaction> cancelPendingAppBundleUpdateHandoff(std::string_view to_version, std::string_view created_at,
                                                              Duration target_wait, std::string_view transaction_id) {
  const std::string_view to = TrimSpace(to_version);
  const std::string_view created = TrimSpace(created_at);
  const std::string_view id = TrimSpace(transaction_id);
  if (to.empty() || created.empty()) return Error::New("cancel update handoff: transaction identity is incomplete");
  Result<Release> pending = lockPendingUpdateStrict();
  if (!pending.ok()) return Errorf("cancel update handoff: lock pending transaction: %w", pending.error());
  Guard pending_guard{*pending};
  Result<UpdateTransaction> read = ReadPendingUpdate();
  if (!read.ok()) return Errorf("cancel update handoff: read pending transaction: %w", read.error());
  if (read->target_kind != kUpdateTargetKindAppBundle || TrimSpace(read->to_version) != to ||
      TrimSpace(read->created_at) != created) {
    return Error::New("cancel update handoff: pending transaction does not match");
  }
  if (!id.empty() && pendingUpdateTransactionID(*read) != id) {
    return Error::New("cancel update handoff: pending transaction changed");
  }
  // The handoff metadata is not validated as it is when claiming, so missing handoff fields are no
  // reason of their own to refuse a cancel.
  Result<Release> targets = lockRepairMutationsTimeoutMode(target_wait, true, pendingUpdateTargetPaths(&*read));
  if (!targets.ok()) return Errorf("cancel update handoff: lock targets: %w", targets.error());
  Guard target_guard{*targets};
  Result<UpdateTransaction> again = ReadPendingUpdate();
  if (!again.ok()) return Errorf("cancel update handoff: re-read pending transaction: %w", again.error());
  if (!(*again == *read)) return Error::New("cancel update handoff: pending transaction changed while waiting");
  TW_TRY(verifyUnswapped(&*again, "cancel update handoff"));
  // The same checks run again on the marker handed to the callback, so a marker replaced after the
  // comparison above is not deleted on the strength of the old one.
  TW_TRY(removePendingUpdateExactVerified(
      &*again, [](const UpdateTransaction& moved) { return verifyUnswapped(&moved, "cancel update handoff"); }));
  return *again;
}

// Meant for the holder of a claim: it takes no lock itself, so the locks from the claim must still
// be held during the call.
Error ClearClaimedAppBundleUpdateHandoff(const UpdateTransaction* record) {
  TW_ASSIGN_OR_RETURN(UpdateTransaction current, ReadPendingUpdate());
  // A null record gets the same error as a changed one, but only after the marker could be read.
  if (record == nullptr || !(current == *record))
    return Error::New("clear update handoff: pending transaction changed");
  TW_TRY(verifyUnswapped(&current, "clear update handoff"));
  return removePendingUpdateExactVerified(
      &current, [](const UpdateTransaction& moved) { return verifyUnswapped(&moved, "clear update handoff"); });
}

// Confirms that the staged files are those seen at prepare time: digests present, paths resolved
// inside their bounds, app unchanged, then the whole staging directory unchanged.
Error VerifyAppBundleUpdateHandoffSource(const UpdateTransaction* r) {
  if (!isAppBundle(r)) return Error::New("handoff source transaction is invalid");
  if (TrimSpace(r->handoff_app_tree_id).empty()) return Error::New("handoff source digest is missing");
  if (TrimSpace(r->handoff_staging_tree_id).empty()) return Error::New("handoff staging digest is missing");
  TW_TRY(validateAppBundleHandoffSourcePaths(r));
  Result<bool> app = repairPlanTreeHandoffAppMatches(r->handoff_app_path, r->handoff_app_tree_id);
  if (!app.ok()) return Errorf("read staged bundle digest: %w", app.error());
  if (!*app) return Error::New("staged bundle changed after verification");
  // The app has its own check above; this one also covers files lying beside it in the staging
  // directory.
  Result<std::string> staging = repairPlanTreeContentStateID(r->handoff_staging_path);
  if (!staging.ok()) return Errorf("read staging directory digest: %w", staging.error());
  if (*staging != r->handoff_staging_tree_id) return Error::New("staging directory changed after verification");
  return {};
}

// Works on resolved paths, so a symbolic link that leads out of the temporary or the staging
// directory is refused even if the stored text looks right.
Error validateAppBundleHandoffSourcePaths(const UpdateTransaction* r) {
  Result<std::string> staging = realPath(r->handoff_staging_path);
  if (!staging.ok()) return Errorf("resolve handoff staging directory: %w", staging.error());
  Result<std::string> app = realPath(r->handoff_app_path);
  if (!app.ok()) return Errorf("resolve handoff app bundle: %w", app.error());
  const char* t = std::getenv("TMPDIR");
  // The base must be resolved too. On macOS /tmp links to /private/tmp, so a staging path /tmp/u1
  // becomes /private/tmp/u1 and would not lie below a literal "/tmp". TMPDIR is that of the
  // calling process; an empty value counts as unset.
  Result<std::string> tmp = realPath(t != nullptr && *t != '\0' ? t : "/tmp");
  if (!tmp.ok()) return Errorf("resolve temporary directory: %w", tmp.error());
  if (!handoffInside(RelPath(*tmp, *staging))) {
    return Error::New("handoff staging directory resolves outside the system temporary directory");
  }
  // The app must lie strictly below staging; the staging directory itself does not qualify as the
  // app.
  if (!handoffInside(RelPath(*staging, *app))) {
    return Error::New("handoff app bundle resolves outside its staging directory");
  }
  struct stat st{};
  if (::stat(app->c_str(), &st) != 0) {
    return Errorf("handoff app bundle is unavailable: %w", ErrnoError("stat", *app, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Error::New("handoff app bundle is not a directory");
  return {};
}

// Tells whether the tree at path is the staged app, wherever it now lies. The label only serves
// the error text, as in "installed", "staged" or "replacement".
Error verifyAppBundleUpdateHandoffReplacement(const UpdateTransaction* r, std::string_view path,
                                              std::string_view label) {
  if (!isAppBundle(r)) return Error::New("handoff target transaction is invalid");
  if (TrimSpace(r->handoff_app_tree_id).empty()) return Error::New("handoff target digest is missing");
  Result<bool> matches = repairPlanTreeHandoffAppMatches(path, r->handoff_app_tree_id);
  if (!matches.ok()) return Errorf("read %s bundle digest: %w", std::string(label), matches.error());
  if (!*matches) return Errorf("%s bundle differs from verified staging", std::string(label));
  return {};
}

Error VerifyAppBundleUpdateHandoffTarget(const UpdateTransaction* r) {
  // Only null is caught here, before target_path is read; the target kind is checked in the call
  // below.
  if (r == nullptr) return Error::New("handoff target transaction is invalid");
  return verifyAppBundleUpdateHandoffReplacement(r, r->target_path, "installed");
}

Error verifyAppBundleUpdateTree(std::string_view path, std::string_view expected, std::string_view message) {
  // A missing digest is an error of its own, so an incomplete record can never pass as a match.
  if (TrimSpace(expected).empty()) return Error::New("original bundle digest is missing");
  Result<std::string> digest = repairPlanTreeContentStateID(path);
  if (!digest.ok()) return Errorf("read original bundle digest: %w", digest.error());
  if (*digest != expected) return Error::New(std::string(message));
  return {};
}

// The check for the time before the swap. Its counterpart below looks for the same digest at
// backup_path, where the old bundle lies once the swap is done.
Error VerifyAppBundleUpdateHandoffOriginal(const UpdateTransaction* r) {
  if (!isAppBundle(r)) return Error::New("handoff original transaction is invalid");
  return verifyAppBundleUpdateTree(r->target_path, r->backup_tree_id, "installed bundle changed after prepare");
}

Error VerifyAppBundleUpdateHandoffBackup(const UpdateTransaction* r) {
  if (!isAppBundle(r)) return Error::New("handoff backup transaction is invalid");
  return verifyAppBundleUpdateTree(r->backup_path, r->backup_tree_id, "rollback backup differs from prepared bundle");
}

Error verifyAppBundleUpdateHandoffBackupAbsent(const UpdateTransaction* r) {
  if (!isAppBundle(r) || TrimSpace(r->backup_path).empty()) {
    return Error::New("handoff backup transaction is invalid");
  }
  struct stat st{};
  // lstat does not follow links, so even a dangling symbolic link counts as something in the way.
  if (::lstat(r->backup_path.c_str(), &st) == 0) return Error::New("handoff backup path already exists");
  // Only ENOENT proves absence. With another failure, such as a denied directory, the path might
  // exist, so it is reported as an error.
  if (errno != ENOENT) return Errorf("inspect handoff backup path: %w", ErrnoError("lstat", r->backup_path, errno));
  return {};
}

Error CleanupAppBundleUpdateHandoffStaging(const UpdateTransaction* record) {
  if (record == nullptr || TrimSpace(record->handoff_staging_tree_id).empty()) {
    return Error::New("cleanup update staging: transaction identity is incomplete");
  }
  UpdateTransaction r = *record;
  if (Error err = validateAppBundleHandoffMetadata(&r)) return Errorf("cleanup update staging: %w", err);
  // The tree is checked at a moved path, so the app's place has to be kept relative to staging.
  // With /tmp/s and /tmp/s/x/Foo.app this gives "x/Foo.app", to be joined to wherever the tree
  // then lies.
  Result<std::string> rel = RelPath(r.handoff_staging_path, r.handoff_app_path);
  if (!handoffInside(rel)) return Error::New("cleanup update staging: app path is invalid");
  const std::string app_rel = *rel;
  return removeUpdateNodeMatching(
      r.handoff_staging_path,
      [&](std::string_view moved) -> Error {
        // Both digests are taken at the path passed in, not at the recorded one, so the decision
        // concerns the tree about to be deleted.
        TW_ASSIGN_OR_RETURN(std::string digest, repairPlanTreeContentStateID(moved));
        if (digest != r.handoff_staging_tree_id) return Error::New("staging directory changed before cleanup");
        return verifyAppBundleUpdateHandoffReplacement(&r, JoinPath(moved, app_rel), "staged");
      },
      true);
}

// Removes a copy of the new bundle at the given path only if it matches the staged digest; a
// different bundle found there is left with an error.
Error CleanupAppBundleUpdateReplacement(const UpdateTransaction* record, std::string_view path) {
  return removeUpdateNodeMatching(
      path,
      [&](std::string_view moved) { return verifyAppBundleUpdateHandoffReplacement(record, moved, "replacement"); },
      true);
}

}  // namespace tw::repair::update
