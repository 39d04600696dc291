// Single-file revert: one file back to its state before the session first
// changed it, as a one-target transaction that can be undone like a rewind.

#include "base/time.h"
#include "checkpoint/confined.h"
#include "checkpoint/store.h"

namespace tw::checkpoint {

namespace {

// The conflict of a file against the state the session's last write left.
std::string ownershipReason(const FileRevision& rev, const Fingerprint& fp) {
  // A record without after_existed falls back on the hash: a non-empty after_sha256 means that the
  // session left a file there.
  bool owned_exists = rev.after_existed ? *rev.after_existed : !rev.after_sha256.empty();
  if (owned_exists && !fp.existed) return "external_change";
  if (!owned_exists && fp.existed) return "deleted_and_recreated";
  if (owned_exists && fp.existed) {
    // The mode is compared before the content, so a file that differs in both is reported as
    // mode_change. A mode of 0 on either side skips the comparison.
    if (rev.after_mode != 0 && fp.mode != 0 && rev.after_mode != fp.mode) return "mode_change";
    if (!rev.after_sha256.empty() && rev.after_sha256 != fp.sha256) return "manual_edit";
  }
  return "";
}

// Unlike ownershipReason this has no wildcards: each compared field must agree, the link count
// included. It tells whether the file is still the one the preview saw.
bool sameFingerprint(const Fingerprint& a, const Fingerprint& b) {
  return a.existed == b.existed && a.is_dir == b.is_dir && a.is_symlink == b.is_symlink && a.nlink == b.nlink &&
         a.mode == b.mode && a.size == b.size && a.sha256 == b.sha256;
}

}  // namespace

// The revision of a path as given, or of the key that names the same file.
static const FileRevision* findRevision(const std::map<std::string, FileRevision>& revs, const std::string& root,
                                        std::string_view path, const std::string& abs) {
  // The exact spelling is tried first. Otherwise each key is resolved and compared as an absolute
  // path, so that ./src/a.c still finds the key src/a.c. The pointer returned points into revs and
  // lives no longer than the map does.
  auto it = revs.find(std::string(path));
  if (it != revs.end()) return &it->second;
  for (const auto& [key, rev] : revs) {
    auto p = safePath(root, key);
    if (p.ok() && *p == abs) return &rev;
  }
  return nullptr;
}

// Looks at the file without changing it and stores a plan for CommitFileRevert. The refusals that
// return early are not put in plans_, so committing one of those gives the unknown plan error.
Result<RewindPlan> Store::PrepareFileRevert(std::string_view path, int64_t session_revision) {
  RewindPlan p;
  p.plan_id = newID("plan");
  // The generation is read before the file is looked at, so a change of generation during the
  // checks makes the plan stale at commit.
  p.workspace_token = std::to_string(barrier_->Generation());
  WallTime now = clock_->Now();
  p.created_at = FormatRFC3339Nano(now);
  p.path = std::string(path);
  p.files = {std::string(path)};
  p.file_count = 1;
  p.session_revision = session_revision;
  if (!FileState(path).second) {
    p.disabled_reason = "file is not session-owned";
    return p;
  }
  auto abs = safePath(root_, path);
  if (!abs.ok()) {
    p.disabled_reason = "path unsafe";
    p.conflicts.push_back(RewindConflict{.path = std::string(path), .reason = "path_unsafe"});
    return p;
  }
  // Turn 0 takes in the whole session, so the revision holds the content from before the first
  // change and the after state of the last one.
  auto revs = earliestRevisions(0);
  const FileRevision* rev = findRevision(revs, root_, path, *abs);
  if (!rev) {
    p.disabled_reason = "file is not session-owned";
    return p;
  }
  // From here on the plan carries the recorded spelling of the path, which may differ from the one
  // the caller gave.
  p.path = rev->path;
  // With neither after_existed nor a hash there is nothing to compare the file with, so a later
  // edit could not be told from the session's own write. The cleared id leaves the caller nothing
  // to commit.
  if (!rev->after_existed && rev->after_sha256.empty()) {
    p.plan_id.clear();
    p.coverage = "partial";
    p.disabled_reason = "checkpoint cannot verify later manual edits";
    return p;
  }
  auto fp = FingerprintPath(root_, *abs);
  if (!fp.ok()) {
    p.disabled_reason = "current file identity unavailable";
    p.conflicts.push_back(RewindConflict{.path = std::string(path), .reason = "external_change"});
  } else {
    // can_files stays true even when a conflict is found below, because the caller may still
    // settle the conflict with a resolution at commit.
    p.can_files = true;
    if (std::string reason = ownershipReason(*rev, *fp); !reason.empty()) {
      p.conflicts.push_back(RewindConflict{.path = std::string(path),
                                           .reason = reason,
                                           .checkpoint_sha = rev->sha256,
                                           .last_owned_sha = rev->after_sha256,
                                           .current_sha = fp->sha256,
                                           .current_existed = fp->existed,
                                           .checkpoint_existed = rev->existed});
      p.disabled_reason = "conflict requires explicit resolution";
    }
  }
  // Without the old content there is nothing to write. Clearing can_files makes the commit refuse
  // before it looks at any resolution, so overwrite_checkpoint cannot get past this.
  if (rev->existed && !rev->content) {
    p.can_files = false;
    p.disabled_reason = "missing file payload";
    p.conflicts.push_back(RewindConflict{.path = std::string(path), .reason = "missing_payload"});
  }
  std::lock_guard l(mu_);
  // The fingerprint is kept with the plan so that the commit can tell whether the file changed
  // after the preview.
  plans_[p.plan_id] = PreparedPlan{p, now, fp.ok() ? std::optional<Fingerprint>(*fp) : std::optional<Fingerprint>()};
  return p;
}

// Takes the plan, repeats the checks under the exclusive barrier, then builds a transaction with
// one target and hands it to commitTransaction. The old content is staged beside the file before
// the journal is written.
std::pair<RewindResult, Error> Store::CommitFileRevert(std::string_view plan_id, std::string_view resolution) {
  RewindResult res;
  auto failWith = [&](Error e, std::vector<RewindConflict> conflicts = {}) {
    res.ok = false;
    res.error = e.Message();
    res.conflicts = std::move(conflicts);
    return std::pair<RewindResult, Error>{res, e};
  };
  std::optional<PreparedPlan> pp;
  {
    std::lock_guard l(mu_);
    auto it = plans_.find(std::string(plan_id));
    if (it != plans_.end()) {
      // A plan can be used once. It is taken out before the checks, so a refused commit also needs
      // a new preview.
      pp = std::move(it->second);
      plans_.erase(it);
    }
  }
  if (!pp) return failWith(Error::New("unknown or expired plan"));
  const RewindPlan& plan = pp->plan;
  // PrepareRewind leaves path empty, so the id of a rewind plan is turned away here.
  if (plan.path.empty()) return failWith(Error::New("not a file plan"));
  if (!plan.can_files) return failWith(Error::New(plan.disabled_reason), plan.conflicts);
  if (!plan.conflicts.empty() && resolution != "overwrite_checkpoint") {
    // Keeping the current file counts as success: nothing is written, and no transaction exists
    // that could be undone.
    if (resolution == "keep_current") {
      RewindResult kept;
      kept.ok = true;
      return {kept, Error()};
    }
    return failWith(Error::New("conflict requires explicit resolution"), plan.conflicts);
  }
  if (!barrier_->TryEnterExclusive())
    return failWith(Error::New("workspace mutation in progress"), {{.path = plan.path, .reason = "active_writer"}});
  // The destructor leaves the exclusive section on each of the many returns below.
  struct Exit {
    MutationBarrier* b;
    ~Exit() { b->ExitExclusive(); }
  } exit{barrier_.get()};
  if (auto w = activeWriterConflicts(); !w.empty()) return failWith(Error::New("active background writer"), w);
  if (plan.workspace_token != std::to_string(barrier_->Generation()))
    return failWith(Error::New("workspace changed since preview"), {{.path = plan.path, .reason = "stale_plan"}});
  auto abs = safePath(root_, plan.path);
  if (!abs.ok()) return failWith(abs.error());
  auto fp = FingerprintPath(root_, *abs);
  // The generation alone does not cover edits made outside the barrier, so the file itself is
  // compared with the preview. A plan stored without a fingerprint fails here too.
  if (!fp.ok() || !pp->preview_fingerprint || !sameFingerprint(*fp, *pp->preview_fingerprint)) {
    RewindConflict c{.path = plan.path, .reason = "stale_plan"};
    if (fp.ok()) {
      c.current_sha = fp->sha256;
      c.current_existed = fp->existed;
    }
    return failWith(Error::New("file changed since preview; preview again"), {c});
  }
  auto revs = earliestRevisions(0);
  const FileRevision* rev = findRevision(revs, root_, plan.path, *abs);
  if (!rev) return failWith(Error::New("file is not session-owned"));
  auto kabs = safePath(root_, rev->path);
  if (!kabs.ok()) return failWith(kabs.error());
  CaptureResult cap = CapturePath(*kabs, kDefaultCaptureLimit, true, root_);

  TransactionManifest m;
  m.schema_version = 2;
  m.id = newID("tx");
  m.workspace_root = root_;
  m.state = "prepared";
  m.kind = "file_revert";
  m.path = rev->path;
  m.created_at = m.updated_at = nowText();
  TransactionTarget t;
  t.path = rev->path;
  t.abs_path = *kabs;
  t.restore_existed = rev->existed;
  t.restore_mode = rev->mode;
  t.restore_sha = rev->sha256;
  t.restore_encoding = rev->encoding;
  t.forward_existed = cap.fp.existed;
  t.forward_mode = cap.fp.mode;
  t.forward_sha = cap.fp.sha256;
  // The index is 0 because the file is the sole target. validateTarget computes the same names
  // from the id and index later and rejects a manifest whose paths differ.
  auto [tmp, bak] = transactionSiblingPaths(t.abs_path, m.id, 0);
  t.backup_path = bak;
  t.action = rev->existed ? "write" : "delete";
  if (rev->existed) {
    auto bytes = encodeRevisionContent(*rev);
    if (!bytes.ok()) return failWith(bytes.error());
    if (blobs_) {
      if (Error e = internal::transactionStep("blob")) return failWith(e);
      auto ref = blobs_->Put(*bytes);
      if (!ref.ok()) return failWith(ref.error());
      t.restore_blob = *ref;
    } else {
      t.restore_inline.v = *bytes;
    }
    t.publish_tmp = tmp;
    // Staging happens before the journal is persisted, so a manifest on disk names a file that was
    // already written. An unrecorded mode falls back to 0644.
    if (Error e = writePublishTemp(tmp, *bytes, rev->mode ? rev->mode : 0644)) return failWith(e);
  }
  // The current content is saved as the forward side, which compensation and a later undo write
  // back.
  if (cap.fp.existed && cap.fp.content) {
    if (blobs_) {
      if (Error e = internal::transactionStep("blob")) return failWith(e);
      auto ref = blobs_->Put(*cap.fp.content);
      if (!ref.ok()) return failWith(ref.error());
      t.forward_blob = *ref;
    } else {
      t.forward_inline.v = *cap.fp.content;
    }
  }
  m.targets.push_back(std::move(t));
  if (Error e = persistTransaction(m)) return failWith(e);
  return commitTransaction(m, nullptr);
}

}  // namespace tw::checkpoint
