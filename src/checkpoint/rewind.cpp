// Rewind previews, prechecks and commits as journaled transactions.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/crypto.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "checkpoint/confined.h"
#include "checkpoint/store.h"
#include "fileutil/atomic_write.h"

namespace tw::checkpoint {

namespace {

// The function-local static is built on first use, so the hook does not depend on the order in
// which other globals are initialised.
std::function<Error(std::string_view)>& stepHook() {
  static std::function<Error(std::string_view)> hook;
  return hook;
}

int64_t unixNanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool scopeHasFiles(RewindScope s) {
  return s == kScopeCode || s == kScopeBoth;
}
bool scopeHasConversation(RewindScope s) {
  return s == kScopeConversation || s == kScopeBoth;
}

// A fork leaves the original conversation whole, so it is not truncated even when the scope names
// the conversation.
bool shouldTruncateConversation(const TransactionManifest& m) {
  return m.conversation_action != "fork" && scopeHasConversation(m.scope);
}

// An empty sha or a zero mode means not recorded and matches anything. If the file is expected to
// be absent, absence alone decides and the other fields are ignored.
bool matchesState(const Fingerprint& fp, bool existed, std::string_view sha, uint32_t mode) {
  if (fp.existed != existed) return false;
  if (!existed) return true;
  if (!sha.empty() && fp.sha256 != sha) return false;
  if (mode != 0 && fp.mode != 0 && fp.mode != mode) return false;
  return true;
}

bool matchesForward(const TransactionTarget& t, const Fingerprint& fp) {
  return matchesState(fp, t.forward_existed, t.forward_sha, t.forward_mode);
}

// Compares parsed times because text order fails when the fractions differ in length: 05.5Z sorts
// before 05Z, as the dot comes before the Z. A time that does not parse counts as older than one
// that does, and two such times give false.
bool laterThan(const std::string& a, const std::string& b) {
  auto ta = ParseRFC3339(a);
  auto tb = ParseRFC3339(b);
  if (ta.ok() && tb.ok()) return *ta > *tb;
  return ta.ok() && !tb.ok();
}

}  // namespace

// ---------------------------------------------------------------------------
// Bytes in JSON.

void WriteJson(json::Writer& w, const Bytes& b) {
  // Absent bytes become null and empty bytes an empty string, so the two stay apart. The bytes abc
  // are written as YWJj.
  if (!b.v) {
    w.Null();
    return;
  }
  w.String(Base64Encode(*b.v));
}

Error ReadJson(const json::Value& j, Bytes& b) {
  if (j.IsNull()) {
    b.v.reset();
    return Error();
  }
  if (!j.IsString()) return json::TypeMismatch(j, "[]uint8");
  TW_ASSIGN_OR_RETURN(std::string data, Base64Decode(j.AsString()));
  b.v = std::move(data);
  return Error();
}

// Absent and empty bytes both count as empty here, although WriteJson writes them differently.
bool IsEmptyJson(const Bytes& b) {
  return !b.v || b.v->empty();
}

namespace internal {
// Installs a function that is asked before the named steps of a transaction, such as blob, stage,
// manifest or rename. An error it returns is handled as the failure of that step. An empty
// function removes the hook.
void SetTransactionStepHook(std::function<Error(std::string_view)> hook) {
  stepHook() = std::move(hook);
}
Error transactionStep(std::string_view step) {
  if (stepHook()) return stepHook()(step);
  return Error();
}
}  // namespace internal

// Joins the prefix, the time in nanoseconds and the first 8 characters of a digest of a second
// clock reading. It reads the real clock and not the store's clock_, so a store clock that stands
// still does not by itself repeat ids.
std::string newID(std::string_view prefix) {
  int64_t first = unixNanos(RealClock().Now());
  int64_t second = unixNanos(RealClock().Now());
  return Sprintf("%s-%d-%s", prefix, first, Digest(std::to_string(second)).substr(0, 8));
}

// Both names lie in the directory of the target, so publishing can rename within one directory.
// For /w/src/a.c and index 2 they start with .a.c. and end in -2.tmp and -2.bak. validateTarget
// relies on the same inputs giving the same names.
std::pair<std::string, std::string> transactionSiblingPaths(std::string_view abs, std::string_view tx_id,
                                                            size_t index) {
  std::string stem = JoinPath(Dir(abs), Sprintf(".%s.tarnwick-%s-%d", Base(abs), tx_id, index));
  return {stem + ".tmp", stem + ".bak"};
}

Error readJSONFile(std::string_view path, TransactionManifest& value) {
  TW_ASSIGN_OR_RETURN(std::string data, readFileBytes(path));
  if (Error e = json::UnmarshalInto(data, value)) return Errorf("decode %s: %w", Base(path), e);
  return Error();
}

std::string Store::nowText() const {
  return FormatRFC3339Nano(clock_->Now());
}

// ---------------------------------------------------------------------------
// Prechecks.

std::map<std::string, FileRevision> Store::earliestRevisionsLocked(int64_t turn) {
  // Merges the records from turn onwards into one revision for each file. The first record seen
  // supplies the content to restore, and later ones replace just the after state. If turn 3
  // changed a file from A to B and turn 5 from B to C, turn 3 gives content A with after state C,
  // and turn 5 gives content B with after state C. This needs allLocked to go from older to newer
  // turns.
  std::map<std::string, FileRevision> out;
  for (Checkpoint* c : allLocked()) {
    if (c->turn < turn) continue;
    for (FileRevision& rev : revisions(c)) {
      // Two spellings of one path must share a key; otherwise the file would appear twice, each
      // time with half of its history.
      std::string key = NormalizeRelPath(root_, rev.path);
      auto it = out.find(key);
      if (it == out.end()) {
        rev.path = key;
        out.emplace(key, std::move(rev));
      } else {
        it->second.after_existed = rev.after_existed;
        it->second.after_sha256 = rev.after_sha256;
        it->second.after_mode = rev.after_mode;
      }
    }
  }
  return out;
}

std::map<std::string, FileRevision> Store::earliestRevisions(int64_t turn) {
  std::lock_guard l(mu_);
  return earliestRevisionsLocked(turn);
}

// The files come out sorted by path, as they are the keys of an ordered map.
std::vector<std::string> Store::filesFromTurnLocked(int64_t turn) {
  std::vector<std::string> out;
  for (auto& [k, v] : earliestRevisionsLocked(turn)) out.push_back(k);
  return out;
}

// Sums up how far the turns from here on can be restored. An expired payload outranks the rest and
// gives partial. Next, captured files give complete, or partial if a record says so or a gap
// exists. Without captured files the answer is none, but the gaps are still returned.
Store::Coverage Store::coverageFromTurnLocked(int64_t turn) {
  bool partial = false, files = false, expired = false;
  std::vector<CoverageGap> gaps;
  for (Checkpoint* c : allLocked()) {
    if (c->turn < turn) continue;
    if (c->coverage == "partial") partial = true;
    gaps.insert(gaps.end(), c->coverage_gaps.begin(), c->coverage_gaps.end());
    if (!c->files.empty()) files = true;
    if (c->expired_file_payload) expired = true;
  }
  if (expired) {
    gaps.push_back(CoverageGap{"expired_file_payload", "", "", ""});
    return {"partial", std::move(gaps), true};
  }
  if (files) {
    if (partial || !gaps.empty()) return {"partial", std::move(gaps), false};
    return {"complete", {}, false};
  }
  return {"none", std::move(gaps), false};
}

// Returns the files that a rewind to this turn must not overwrite; an empty list means that it may
// go ahead. It takes mu_ through earliestRevisions, so callers must not hold the lock.
std::vector<RewindConflict> Store::precheckFiles(int64_t turn) {
  std::vector<RewindConflict> out;
  for (auto& [key, rev] : earliestRevisions(turn)) {
    auto abs = safePath(root_, key);
    if (!abs.ok()) {
      out.push_back(RewindConflict{.path = key, .reason = "path_unsafe"});
      continue;
    }
    // The file existed but its content is not held, so there is nothing to write back, whatever
    // the file looks like now.
    if (rev.existed && !rev.content) {
      out.push_back(RewindConflict{.path = key, .reason = "missing_payload", .checkpoint_sha = rev.sha256});
      continue;
    }
    auto fp = FingerprintPath(root_, *abs);
    if (!fp.ok()) {
      out.push_back(RewindConflict{.path = key, .reason = "external_change", .checkpoint_sha = rev.sha256});
      continue;
    }
    // A file already in its old state is no conflict, even if somebody other than the session put
    // it back. The mode plays no part in this test.
    if ((!rev.existed && !fp->existed) ||
        (rev.existed && fp->existed && !rev.sha256.empty() && rev.sha256 == fp->sha256))
      continue;
    std::string reason;
    // Nothing was recorded about what the session left behind, so an edit by the user could not be
    // noticed. It is reported as a conflict instead of being overwritten.
    if (!rev.after_existed && rev.after_sha256.empty()) {
      reason = "ownership_unverified";
    } else {
      // These are the rules of ownershipReason: existence is compared first, then the mode, then
      // the content, and the first difference names the conflict.
      bool owned_exists = rev.after_existed ? *rev.after_existed : !rev.after_sha256.empty();
      if (owned_exists && !fp->existed) {
        reason = "external_change";
      } else if (!owned_exists && fp->existed) {
        reason = "deleted_and_recreated";
      } else if (owned_exists && fp->existed) {
        if (rev.after_mode != 0 && fp->mode != 0 && rev.after_mode != fp->mode)
          reason = "mode_change";
        else if (!rev.after_sha256.empty() && rev.after_sha256 != fp->sha256)
          reason = "manual_edit";
      }
    }
    if (reason.empty()) continue;
    out.push_back(RewindConflict{.path = key,
                                 .reason = reason,
                                 .checkpoint_sha = rev.sha256,
                                 .last_owned_sha = rev.after_sha256,
                                 .current_sha = fp->sha256,
                                 .checkpoint_mode = rev.mode,
                                 .current_mode = fp->mode,
                                 .current_existed = fp->existed,
                                 .checkpoint_existed = rev.existed});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

// A reference wins over inline bytes when a blob store exists, and a failed Get is returned as it
// is without trying the inline copy.
Result<std::string> Store::loadBlobOrInline(std::string_view ref, const std::optional<std::string>& inline_bytes) {
  if (!ref.empty() && blobs_) return blobs_->Get(ref);
  if (inline_bytes) return *inline_bytes;
  return Errorf("missing blob %q", ref);
}

// Copies the records under the lock and returns them as JSON. It has to run before the records are
// truncated, as restoreCheckpointBackup can bring back no more than this text holds.
Result<std::string> Store::backupCheckpointsFrom(int64_t turn) {
  std::lock_guard l(mu_);
  std::vector<Checkpoint> list;
  for (Checkpoint* c : allLocked())
    if (c->turn >= turn) list.push_back(*c);
  if (list.empty()) return std::string("null");
  return json::Marshal(list);
}

// Lays the saved records over the ones the store holds now, by turn number. With turns 1 and 2 in
// the store and 3 and 4 in the backup, the result is 1 to 4; a turn found in both is taken from
// the backup. done_ is replaced after all records were persisted, so an error leaves the list in
// memory as it was.
Error Store::restoreCheckpointBackup(std::string_view backup) {
  std::vector<std::optional<Checkpoint>> list;
  if (Error e = json::UnmarshalInto(backup, list)) return e;
  // The whole list is checked before the first record is written, so an unsupported entry changes
  // nothing.
  for (const auto& c : list)
    if (!c || c->schema_version != 3) return Error::New("unsupported checkpoint backup schema");
  std::lock_guard l(mu_);
  std::map<int64_t, Checkpoint> byTurn;
  for (auto& c : done_) byTurn[c.turn] = c;
  if (cur_) byTurn[cur_->turn] = *cur_;
  for (auto& c : list) {
    Checkpoint rec = std::move(*c);
    for (auto& f : rec.files) f.persisted_sha256.clear();
    if (Error e = persistLocked(rec)) return Errorf("persist restored checkpoint turn %d: %w", rec.turn, e);
    byTurn[rec.turn] = std::move(rec);
  }
  // byTurn is ordered, so done_ ends up sorted by turn. The open turn was merged into it above,
  // which is why cur_ is reset and no turn is open afterwards.
  done_.clear();
  for (auto& [n, c] : byTurn) done_.push_back(std::move(c));
  cur_.reset();
  seen_.clear();
  return Error();
}

Error Store::RestoreCheckpointBackupPublic(std::string_view backup) {
  return restoreCheckpointBackup(backup);
}

// ---------------------------------------------------------------------------
// Plans.

std::vector<RewindConflict> Store::activeWriterConflicts() {
  // Gives one conflict for each writer, without a path, because a writer in the background is not
  // tied to a known file.
  std::lock_guard l(mu_);
  std::vector<RewindConflict> out;
  for (size_t i = 0; i < active_writers_.size(); i++) out.push_back(RewindConflict{.reason = "active_writer"});
  return out;
}

// Builds a preview without touching a file. Apart from the early return for active writers, the
// plan is stored even when it is disabled, and commitRewind then refuses it with the stored
// reason.
Result<RewindPlan> Store::PrepareRewind(int64_t turn, RewindScope scope, int64_t session_revision,
                                        int64_t boundary_index, bool has_boundary) {
  RewindPlan p;
  p.plan_id = newID("plan");
  p.turn = turn;
  p.scope = scope;
  p.session_revision = session_revision;
  p.boundary_index = boundary_index;
  p.has_boundary = has_boundary;
  WallTime now = clock_->Now();
  p.created_at = FormatRFC3339Nano(now);
  // commitRewind compares this token with the generation again, so work that moves the generation
  // after this point makes the plan stale.
  p.workspace_token = std::to_string(barrier_ ? barrier_->Generation() : 0);
  {
    // The lock covers just this block, because precheckFiles below takes mu_ itself.
    std::lock_guard l(mu_);
    p.active_writers = active_writers_;
    Coverage cov = coverageFromTurnLocked(turn);
    p.coverage = cov.coverage;
    p.coverage_gaps = cov.gaps;
    p.expired_file_payload = cov.expired;
    p.files = filesFromTurnLocked(turn);
    p.file_count = static_cast<int64_t>(p.files.size());
  }
  if (!p.active_writers.empty()) {
    p.can_files = p.can_conversation = false;
    p.disabled_reason = "active background writer";
    for (size_t i = 0; i < p.active_writers.size(); i++)
      p.conflicts.push_back(RewindConflict{.reason = "active_writer"});
    return p;
  }
  if (scopeHasConversation(scope)) {
    p.can_conversation = has_boundary;
    if (!has_boundary) p.disabled_reason = "conversation boundary unavailable";
  }
  if (scopeHasFiles(scope)) {
    // Turns that touched no file must not block a rewind of both, so the file half passes with
    // nothing to do. With code scope alone the same case ends in no file captures.
    if (scope == kScopeBoth && p.files.empty()) {
      p.can_files = true;
    } else if (p.coverage == "none") {
      p.can_files = false;
      p.disabled_reason = "no file captures";
    } else if (p.expired_file_payload) {
      p.can_files = false;
      p.disabled_reason = "file recovery payload expired";
      p.conflicts.push_back(RewindConflict{.reason = "expired_payload"});
    } else {
      auto conflicts = precheckFiles(turn);
      p.conflicts.insert(p.conflicts.end(), conflicts.begin(), conflicts.end());
      // One conflicting file disables the file part as a whole; a rewind does not restore a
      // subset.
      p.can_files = !p.files.empty() && conflicts.empty();
      if (!conflicts.empty()) p.disabled_reason = "file conflicts detected";
    }
  }
  if (scope == kScopeBoth && (!p.can_files || !p.can_conversation) && p.disabled_reason.empty())
    p.disabled_reason = "both scope requires file and conversation precheck";
  std::lock_guard l(mu_);
  plans_[p.plan_id] = PreparedPlan{p, now, std::nullopt};
  // Drops plans older than 600 seconds by the store's clock. File revert plans live in the same
  // map and are swept as well.
  std::erase_if(plans_, [&](const auto& kv) { return now - kv.second.created > std::chrono::seconds(600); });
  return p;
}

// Returns a copy and leaves the plan in place, so it can still be committed.
std::pair<RewindPlan, bool> Store::PeekPlan(std::string_view plan_id) {
  std::lock_guard l(mu_);
  auto it = plans_.find(std::string(plan_id));
  if (it == plans_.end()) return {RewindPlan{}, false};
  return {it->second.plan, true};
}

// Changes the stored plan, so it has to be called before the commit takes the plan out. An unknown
// id is ignored silently.
void Store::MarkPlanConversationFork(std::string_view plan_id) {
  std::lock_guard l(mu_);
  auto it = plans_.find(std::string(plan_id));
  if (it != plans_.end()) it->second.plan.conversation_action = "fork";
}

Error Store::DiscardPlan(std::string_view plan_id) {
  std::lock_guard l(mu_);
  if (plans_.erase(std::string(plan_id)) == 0) return Errorf("unknown or expired plan %q", plan_id);
  return Error();
}

// Checks a plan without using it up. A changed conversation is reported before a changed
// workspace.
Error Store::ValidatePlanSessionRevision(std::string_view plan_id, int64_t session_revision) {
  std::lock_guard l(mu_);
  auto it = plans_.find(std::string(plan_id));
  if (it == plans_.end()) return Errorf("unknown or expired plan %q", plan_id);
  if (it->second.plan.session_revision != session_revision) return Error::New("conversation changed since preview");
  if (it->second.plan.workspace_token != std::to_string(barrier_->Generation()))
    return Error::New("checkpoint ownership or workspace changed since preview");
  return Error();
}

// Leaves plans_ alone and moves the barrier's generation on, so that the tokens in earlier plans
// no longer match at commit.
void Store::InvalidatePreviews() {
  if (barrier_) barrier_->Bump();
}

// Stores an identity record in the open checkpoint. The first one bound stays: with no open
// checkpoint, or with a record already there, the call does nothing and reports success. Empty
// action fields are left out of the JSON, while transcriptDigest is written even when it is empty.
Error Store::BindRecoveryIdentity(std::string_view session_id, std::string_view turn_id, std::string_view attempt_id,
                                  std::string_view call_id, std::string_view canonical_tool,
                                  std::string_view argument_digest, std::string_view resource_scope,
                                  std::string_view transcript_digest) {
  json::Writer w;
  w.BeginObject();
  w.Key("action").BeginObject();
  auto field = [&](std::string_view k, std::string_view v) {
    if (!v.empty()) w.Key(k).String(v);
  };
  field("session_id", session_id);
  field("turn_id", turn_id);
  field("attempt_id", attempt_id);
  field("call_id", call_id);
  field("canonical_tool", canonical_tool);
  field("argument_digest", argument_digest);
  field("resource_scope", resource_scope);
  w.EndObject();
  w.Key("transcriptDigest").String(transcript_digest);
  w.EndObject();
  std::string text = w.Take();
  if (w.error()) return w.error();
  std::lock_guard l(mu_);
  if (!cur_ || !cur_->recovery.empty()) return Error();
  cur_->recovery = json::RawMessage(text);
  if (Error e = persistLocked(*cur_)) {
    // Cleared again so that a later call can retry; with the text left in place, that call would
    // take the identity as bound.
    cur_->recovery = json::RawMessage();
    return e;
  }
  return Error();
}

// ---------------------------------------------------------------------------
// Transactions.

std::string Store::txDir() const {
  // Without a store directory this names a folder under TMPDIR, or under /tmp if that is unset or
  // empty. persistTransaction writes nothing in that case.
  if (dir_.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    return JoinPath(tmp && *tmp ? tmp : "/tmp", "tarnwick-ckpt-tx");
  }
  return JoinPath(dir_, "transactions");
}

std::string Store::txManifestPath(std::string_view id) const {
  return JoinPath(txDir(), std::string(id) + ".json");
}

// Writes the whole manifest as the journal entry of its transaction, replacing the former one. A
// store without a directory keeps no journal, so its transactions succeed here but cannot be
// recovered after a crash.
Error Store::persistTransaction(TransactionManifest& m) {
  if (dir_.empty()) return Error();
  TW_TRY(internal::transactionStep("manifest"));
  TW_ASSIGN_OR_RETURN(std::string text, json::MarshalIndent(m, "", "  "));
  std::error_code ec;
  std::filesystem::create_directories(txDir(), ec);
  if (ec) return ErrnoError("mkdir", txDir(), ec.value());
  return fileutil::AtomicWriteFileStrict(txManifestPath(m.id), text, 0644);
}

// Stages the new content beside its target. With a batch the data is not yet flushed, and the
// caller must flush the batch before it relies on the file surviving a crash.
Error Store::writePublishTemp(std::string_view path, std::string_view data, uint32_t mode, FlushBatch* batch) {
  Error e = internal::transactionStep("stage");
  if (!e) e = batch ? secureWriteNewUnflushed(root_, path, data, mode) : secureWriteNew(root_, path, data, mode);
  if (!e && batch) batch->Add(std::string(path));
  if (e) return Errorf("create publish temp: %w", e);
  return Error();
}

TransactionManifest Store::newRewindTransaction(const RewindPlan& plan) {
  TransactionManifest m;
  m.scope = plan.scope;
  m.has_boundary = plan.has_boundary;
  m.boundary_index = plan.boundary_index;
  // When the conversation is forked, a rewind of both becomes a rewind of code alone, and the
  // boundary is cleared with it. Neither commit nor recovery then touches the original
  // conversation.
  if (plan.conversation_action == "fork" && m.scope == kScopeBoth) {
    m.scope = kScopeCode;
    m.has_boundary = false;
    m.boundary_index = 0;
  }
  m.schema_version = 2;
  m.id = newID("tx");
  m.workspace_root = root_;
  m.state = "prepared";
  m.kind = "rewind";
  m.turn = plan.turn;
  m.created_at = m.updated_at = nowText();
  m.session_revision = plan.session_revision;
  m.workspace_token = plan.workspace_token;
  m.coverage = plan.coverage;
  m.coverage_gaps = plan.coverage_gaps;
  m.conversation_action = plan.conversation_action;
  m.truncate_from = plan.turn;
  return m;
}

// Collects all that the commit and a later undo need while the workspace files stay as they are:
// the old content staged beside each target, both contents as blobs or inline bytes, and the
// manifest. A failure removes the staged files again.
Result<TransactionManifest> Store::prepareTransaction(ConversationApplier* applier, const RewindPlan& plan) {
  TransactionManifest m = newRewindTransaction(plan);
  bool armed = true;
  auto release = [&]() {
    if (!armed) return;
    // This covers the targets already added to the manifest. A failure between staging a file and
    // adding its target has to remove that file itself.
    for (auto& t : m.targets)
      if (!t.publish_tmp.empty()) (void)secureRemove(root_, t.publish_tmp);
  };
  auto fail = [&](Error e) -> Result<TransactionManifest> {
    release();
    return e;
  };
  // Staged files and blobs are flushed together before the manifest that
  // names them is first written.
  FlushBatch batch;
  if (scopeHasFiles(m.scope)) {
    auto revs = earliestRevisions(m.turn);
    size_t n = 0;
    for (auto& [key, rev] : revs) {
      TransactionTarget t;
      t.path = key;
      auto abs = safePath(root_, key);
      if (!abs.ok()) return fail(abs.error());
      t.abs_path = *abs;
      // The state just before the rewind becomes the forward side. Compensation and undo go back
      // to it, so a failed capture ends the rewind.
      CaptureResult cap = CapturePath(t.abs_path, kDefaultCaptureLimit, true, root_);
      if (cap.err) return fail(Errorf("capture forward %s: %w", key, cap.err));
      t.restore_existed = rev.existed;
      t.restore_mode = rev.mode;
      t.restore_sha = rev.sha256;
      t.restore_encoding = rev.encoding;
      t.forward_existed = cap.fp.existed;
      t.forward_mode = cap.fp.mode;
      t.forward_sha = cap.fp.sha256;
      // n must equal the position in m.targets, since validateTarget recomputes both names from
      // that position. That is why it grows right after the target is added.
      auto [tmp, bak] = transactionSiblingPaths(t.abs_path, m.id, n);
      if (rev.existed) {
        t.action = "write";
        auto bytes = encodeRevisionContent(rev);
        if (!bytes.ok()) return fail(bytes.error());
        if (blobs_) {
          if (Error e = internal::transactionStep("blob")) return fail(e);
          auto ref = blobs_->Put(*bytes, &batch);
          if (!ref.ok()) return fail(ref.error());
          t.restore_blob = *ref;
        } else {
          t.restore_inline.v = *bytes;
        }
        t.publish_tmp = tmp;
        t.backup_path = bak;
        if (Error e = writePublishTemp(tmp, *bytes, rev.mode ? rev.mode : 0644, &batch)) return fail(e);
      } else {
        t.action = "delete";
        t.backup_path = bak;
      }
      if (cap.fp.existed && cap.fp.content) {
        if (blobs_) {
          Error e = internal::transactionStep("blob");
          Result<std::string> ref = e ? Result<std::string>(e) : blobs_->Put(*cap.fp.content, &batch);
          if (!ref.ok()) {
            // The current target is not in m.targets yet, so fail would miss its staged file.
            if (!t.publish_tmp.empty()) (void)secureRemove(root_, t.publish_tmp);
            return fail(ref.error());
          }
          t.forward_blob = *ref;
        } else {
          t.forward_inline.v = *cap.fp.content;
        }
      }
      m.targets.push_back(std::move(t));
      n++;
    }
  }
  // The records are saved before the commit truncates them, so that a failed commit or an undo can
  // bring them back.
  if (shouldTruncateConversation(m) && applier) {
    auto backup = backupCheckpointsFrom(m.turn);
    if (!backup.ok()) return fail(backup.error());
    m.checkpoint_backup.v = std::move(*backup);
  }
  if (Error e = batch.Flush()) return fail(Errorf("create publish temp: %w", e));
  if (Error e = persistTransaction(m)) return fail(e);
  armed = false;
  return m;
}

// Moves the present file to the backup path, then the staged file into its place. A delete stops
// after the first move. Both moves are renames, so the content was written in full before the
// target is touched.
Error Store::publishTarget(const TransactionTarget& t) {
  if (t.backup_path.empty()) return Errorf("missing transaction backup path for %s", t.path);
  TW_ASSIGN_OR_RETURN(bool bak_exists, securePathExists(root_, t.backup_path));
  // A rename onto an existing backup could destroy the one copy of the content from before, so
  // this stops before anything moves.
  if (bak_exists) return Errorf("transaction backup already exists for %s", t.path);
  TW_ASSIGN_OR_RETURN(bool exists, securePathExists(root_, t.abs_path));
  // A file that does not exist leaves no backup. compensateOne later reads the missing backup
  // together with the missing staged file as a sign that a new file was published.
  if (exists) {
    Error e = internal::transactionStep("rename");
    if (!e) e = secureRename(root_, t.abs_path, t.backup_path);
    if (e) return Errorf("backup %s: %w", t.path, e);
  }
  if (t.action == "delete") return Error();
  if (t.publish_tmp.empty()) return Errorf("missing publish tmp for %s", t.path);
  Error e = internal::transactionStep("rename");
  if (!e) e = secureRename(root_, t.publish_tmp, t.abs_path);
  // The old file has already been moved away, so it is put back at once. If that fails too, both
  // errors are returned and the old content stays at the backup path.
  if (e) {
    Error back;
    auto has = securePathExists(root_, t.backup_path);
    if (has.ok() && *has) back = secureRename(root_, t.backup_path, t.abs_path);
    return Join({Errorf("publish %s: %w", t.path, e), back});
  }
  // The staged file may carry the 0644 fallback, so a recorded mode is set again on the published
  // file. A failure here comes after the publish and is left to the caller's compensation.
  if (t.restore_mode != 0) {
    Error ce = internal::transactionStep("chmod");
    if (!ce) ce = secureChmod(root_, t.abs_path, t.restore_mode);
    if (ce) return Errorf("chmod restored %s: %w", t.path, ce);
  }
  return Error();
}

// A publish first moves the file in place to the backup path and then the
// staged file into place (a delete only does the first). So no backup and,
// for a write, the staged file still present mean that it changed nothing:
// a target the journal marked ahead of its publish, which a crash or an
// earlier failure kept from running.
bool Store::publishNeverBegan(const TransactionTarget& t) const {
  if (t.backup_path.empty()) return false;
  auto bak = securePathExists(root_, t.backup_path);
  // If the backup cannot be checked, the answer is no, and the caller goes on to compare the file
  // itself.
  if (!bak.ok() || *bak) return false;
  if (t.action == "delete") return true;
  if (t.action != "write" || t.publish_tmp.empty()) return false;
  auto staged = securePathExists(root_, t.publish_tmp);
  // If the staged file is gone and there is no backup, the publish did run, onto a path that held
  // no file. compensateOne must then go on and not return early.
  return staged.ok() && *staged;
}

// Brings one target back to its forward state, or reports why it cannot. Cases that changed
// nothing come first, then a publish stopped between its two renames, then a finished one. A file
// that matches neither side was changed by someone else and is left in place.
Error Store::compensateOne(const TransactionTarget& t) {
  auto removeStaged = [&]() {
    if (!t.publish_tmp.empty()) (void)secureRemove(root_, t.publish_tmp);
  };
  // A target whose publish was not attempted has at most a staged file to clear away.
  if (!t.published) {
    removeStaged();
    return Error();
  }
  if (publishNeverBegan(t)) {
    removeStaged();
    return Error();
  }
  TW_ASSIGN_OR_RETURN(Fingerprint fp, FingerprintPath(root_, t.abs_path));
  // The file is already as it was before the transaction, for example because publishTarget put
  // the backup back itself.
  if (matchesForward(t, fp)) {
    removeStaged();
    return Error();
  }
  bool staged_exists = false;
  if (!t.publish_tmp.empty()) {
    auto s = securePathExists(root_, t.publish_tmp);
    staged_exists = s.ok() && *s;
  }
  // This is the state between the two renames: the target is gone, its backup exists, and for a
  // write the staged file is still waiting. Moving the backup back is enough, provided that it
  // really holds the forward state.
  if (t.forward_existed && !fp.existed && !t.backup_path.empty() &&
      (t.action == "delete" || (t.action == "write" && staged_exists))) {
    auto bfp = FingerprintPath(root_, t.backup_path);
    if (bfp.ok() && matchesForward(t, *bfp)) {
      Error e = internal::transactionStep("rename");
      if (!e) e = secureRename(root_, t.backup_path, t.abs_path);
      Error r;
      if (!t.publish_tmp.empty()) {
        r = secureRemove(root_, t.publish_tmp);
        // The staged file may be gone already, and that is what this wants to reach.
        if (Is(r, kErrNotExist)) r = Error();
      }
      return e ? e : r;
    }
  }
  if (t.forward_existed) {
    auto content = loadBlobOrInline(t.forward_blob, t.forward_inline.v);
    // The backup file holds the same content from before, so it stands in when the blob cannot be
    // read.
    if (!content.ok() && !t.backup_path.empty()) {
      auto b = secureReadFile(root_, t.backup_path);
      if (b.ok()) content = std::move(*b);
    }
    // The file is exactly what this transaction published, so it may be replaced without losing
    // anyone's edit.
    if (matchesState(fp, t.restore_existed, t.restore_sha, t.restore_mode)) {
      bool bak_exists = false;
      if (!t.backup_path.empty()) {
        auto s = securePathExists(root_, t.backup_path);
        bak_exists = s.ok() && *s;
      }
      // The backup is preferred to the stored content because a rename brings the original file
      // itself back, not a new file with equal bytes.
      if (bak_exists) {
        TW_TRY(internal::transactionStep("remove"));
        if (fp.existed) TW_TRY(secureRemove(root_, t.abs_path));
        TW_TRY(internal::transactionStep("rename"));
        return secureRename(root_, t.backup_path, t.abs_path);
      }
      // Checked before the removal below, so that the published file is not deleted when there is
      // nothing to put in its place.
      if (!content.ok()) return content.error();
      if (fp.existed) {
        TW_TRY(internal::transactionStep("remove"));
        TW_TRY(secureRemove(root_, t.abs_path));
      }
      // A fresh id keeps this temporary file apart from the names the transaction itself uses.
      auto [tmp, bak] = transactionSiblingPaths(t.abs_path, newID("compensate"), 0);
      TW_TRY(writePublishTemp(tmp, *content, t.forward_mode ? t.forward_mode : 0644));
      TW_TRY(internal::transactionStep("rename"));
      return secureRename(root_, tmp, t.abs_path);
    }
    // The file was edited after the publish. The edit stays, and the older content goes to a copy
    // beside it. The name ends in the first 8 characters of the restore hash: abcdef0123 gives
    // abcdef01.
    std::string copy = t.abs_path + ".tarnwick-recovery-" +
                       (t.restore_sha.empty() ? std::string("unknown") : t.restore_sha.substr(0, 8));
    if (content.ok()) (void)secureWriteNew(root_, copy, *content, t.forward_mode ? t.forward_mode : 0644);
    return Errorf("external modification after publish; recovery copy at %s", copy);
  }
  // There was no file before the transaction, so going back means deleting it, but only while it
  // still is what was published. Finding it already gone is also success.
  if (matchesState(fp, t.restore_existed, t.restore_sha, t.restore_mode)) {
    TW_TRY(internal::transactionStep("remove"));
    Error e = secureRemove(root_, t.abs_path);
    if (Is(e, kErrNotExist)) return Error();
    return e;
  }
  return Errorf("external modification; not removing %s", t.abs_path);
}

// Goes through the targets backwards, so the last one published is taken back first. An error does
// not stop the loop: the other files are still restored, and the first error is returned at the
// end. The outcome of a published target is noted in the stages with its path.
Error Store::compensatePublished(std::vector<TransactionTarget>& targets, std::vector<FileStage>& stages) {
  Error first;
  for (size_t i = targets.size(); i-- > 0;) {
    const TransactionTarget& t = targets[i];
    Error e = compensateOne(t);
    if (t.published) {
      for (auto& s : stages) {
        if (s.path != t.path) continue;
        if (e)
          s.comp_error = e.Message();
        else
          s.compensated = true;
      }
    }
    if (e && !first) first = e;
  }
  return first;
}

// Marks the journal entry as finished. Recovery skips aborted transactions, so this must come
// after the files are back in place.
Error Store::abortTransaction(TransactionManifest& m, const Error& cause) {
  m.state = "aborted";
  m.error = cause ? cause.Message() : "";
  m.updated_at = nowText();
  if (Error e = persistTransaction(m)) return Errorf("persist aborted transaction: %w", e);
  return Error();
}

Error Store::restoreTransactionConversation(const TransactionManifest& m, ConversationApplier* applier) {
  if (applier) {
    // Both parts are tried even if the first fails, and their errors are joined, so that one
    // failure does not keep the other part from being restored.
    Error a, b;
    if (m.conversation_forward.v) a = applier->RestoreConversation(*m.conversation_forward.v);
    if (m.checkpoint_backup.v) b = applier->RestoreCheckpoints(*m.checkpoint_backup.v);
    return Join({a, b});
  }
  // Without an applier the store can still bring back its own records, but not the conversation.
  if (m.checkpoint_backup.v) return restoreCheckpointBackup(*m.checkpoint_backup.v);
  return Error();
}

// Takes the files back and then closes the journal entry according to the result. The returned
// error joins the cause with whatever went wrong during the cleanup.
Error Store::failTransactionAfterStateCompensation(TransactionManifest& m, std::vector<FileStage>& stages,
                                                   const Error& cause, const Error& conv_err) {
  Error comp = compensatePublished(m.targets, stages);
  Error joined = Join({cause, conv_err, comp ? Errorf("compensation failed: %w", comp) : Error()});
  if (comp || conv_err) {
    // Staying in committing is what makes recoverTransactions take up the entry again. Aborted
    // would end it with files or conversation half restored.
    m.state = "committing";
    m.error = joined.Message();
    m.updated_at = nowText();
    if (Error e = persistTransaction(m)) joined = Join({joined, Errorf("persist pending compensation: %w", e)});
    return joined;
  }
  if (Error e = abortTransaction(m, joined)) joined = Join({joined, e});
  return joined;
}

Error Store::persistTransactionMarked(const TransactionManifest& m) {
  if (dir_.empty()) return Error();
  // The marks are set on a copy. In memory they must stay off until each publish is attempted,
  // because compensateOne uses them to skip untouched targets.
  TransactionManifest marked = m;
  for (TransactionTarget& t : marked.targets) t.published = true;
  return persistTransaction(marked);
}

Error Store::publishTargets(TransactionManifest& m, std::vector<FileStage>* stages, RewindResult* res) {
  if (m.targets.empty()) return Error();
  // One journal write, made durable before the first publish, marks every
  // target as published; in memory a target is marked only once its publish
  // is attempted. A crash anywhere in the loop therefore leaves a journal in
  // which every touched target is marked, and compensation recognises a
  // marked target whose publish never began and leaves it alone.
  m.updated_at = nowText();
  if (Error e = persistTransactionMarked(m)) {
    // No target has been touched at this point; the error is attached to the first one so that the
    // stages show where the commit stopped.
    const TransactionTarget& first = m.targets.front();
    stages->push_back(FileStage{.path = first.path, .phase = "commit", .action = first.action, .error = e.Message()});
    return e;
  }
  for (TransactionTarget& t : m.targets) {
    FileStage st{.path = t.path, .phase = "commit", .action = t.action};
    // Set before the attempt, not after it: a publish that fails halfway may have moved the file,
    // and compensation passes over unmarked targets.
    t.published = true;
    if (Error e = publishTarget(t)) {
      st.error = e.Message();
      stages->push_back(st);
      return e;
    }
    st.phase = "done";
    stages->push_back(st);
    (t.action == "write" ? res->written : res->deleted).push_back(t.path);
  }
  return Error();
}

// Makes the records agree with what a transaction left on disk. For each target the newest record
// from m.turn on that names the file gets the new after state. Without this a restored file would
// look like a manual edit in the next precheck. With forward set, it notes the state from before
// the transaction instead.
void Store::ownTransactionStates(const TransactionManifest& m, bool forward) {
  std::lock_guard l(mu_);
  std::vector<Checkpoint*> records = allLocked();
  std::set<Checkpoint*> changed;
  for (const TransactionTarget& t : m.targets) {
    // The search runs from the newest record back and stops at the first older than m.turn. The
    // newest one matters because earliestRevisionsLocked takes the after state from the last
    // record of a file.
    for (auto it = records.rbegin(); it != records.rend() && (*it)->turn >= m.turn; ++it) {
      auto entry = std::find_if((*it)->files.begin(), (*it)->files.end(),
                                [&](const FileSnap& f) { return NormalizeRelPath(root_, f.path) == t.path; });
      if (entry == (*it)->files.end()) continue;
      entry->after_existed = forward ? t.forward_existed : t.restore_existed;
      entry->after_sha256 = forward ? t.forward_sha : t.restore_sha;
      entry->after_mode = forward ? t.forward_mode : t.restore_mode;
      // A set, so that a record holding several of the targets is written once.
      changed.insert(*it);
      break;
    }
  }
  for (Checkpoint* c : changed) persistBestEffortLocked(*c);
}

// Carries out a prepared transaction: journal as committing, publish the files, truncate the
// conversation and the records, note the new file states, journal as committed. A failure at any
// step undoes the earlier ones through fail.
std::pair<RewindResult, Error> Store::commitTransaction(TransactionManifest& m, ConversationApplier* applier) {
  RewindResult res;
  std::vector<FileStage> stages;
  auto fail = [&](const Error& cause, const Error& conv_err = Error()) -> std::pair<RewindResult, Error> {
    Error e = failTransactionAfterStateCompensation(m, stages, cause, conv_err);
    res.ok = false;
    res.undo_available = false;
    res.error = e.Message();
    res.files = stages;
    return {res, e};
  };
  auto write = [&]() {
    m.updated_at = nowText();
    return persistTransaction(m);
  };
  m.state = "committing";
  // Nothing has been published yet, so compensation has just the staged files to remove. The
  // caller gets a bare result with the error alone.
  if (Error e = write()) {
    auto [r, err] = fail(e);
    RewindResult empty;
    empty.error = err.Message();
    return {empty, err};
  }
  res.transaction_id = m.id;
  res.coverage = m.coverage;
  res.coverage_gaps = m.coverage_gaps;
  if (Error e = publishTargets(m, &stages, &res)) return fail(e);
  if (Error e = write()) return fail(e);
  if (shouldTruncateConversation(m)) {
    if (applier && m.has_boundary) {
      // The forward text goes along with the truncation. On failure the conversation is restored
      // first, and its error is passed on, so that the entry stays pending if that fails as well.
      if (Error e = applier->ApplyConversationTruncate(m.boundary_index, m.conversation_forward.v.value_or(""))) {
        Error ce = restoreTransactionConversation(m, applier);
        return fail(e, ce);
      }
      res.conversation_ok = true;
    }
    Error e = applier ? applier->TruncateCheckpoints(m.truncate_from) : TruncateFrom(m.truncate_from);
    if (e) {
      Error ce = restoreTransactionConversation(m, applier);
      return fail(e, ce);
    }
  }
  // Done before the committed entry is written, so a failure of that write has to turn it round
  // again below.
  ownTransactionStates(m, false);
  m.state = "committed";
  if (Error e = write()) {
    Error ce = restoreTransactionConversation(m, applier);
    auto failed = fail(e, ce);
    // The files are back in their forward state, so the records must say so too. The restore above
    // may also have brought back records that need the correction.
    ownTransactionStates(m, true);
    return failed;
  }
  {
    std::lock_guard l(mu_);
    // One undo is held at a time, and a newer commit replaces the older one. The blobs it names
    // stay in use through pruneBlobsLocked.
    last_undo_ = m;
  }
  res.ok = true;
  res.undo_available = true;
  res.files = stages;
  return {res, Error()};
}

// Takes the plan, checks again under the exclusive barrier what the preview found, and then
// prepares and commits. Time may have passed since the preview, so its answers are not enough to
// overwrite files.
std::pair<RewindResult, Error> Store::commitRewind(std::string_view plan_id, std::string_view forward,
                                                   ConversationApplier* applier, bool with_forward) {
  RewindResult res;
  RewindPlan plan;
  {
    std::lock_guard l(mu_);
    auto it = plans_.find(std::string(plan_id));
    if (it == plans_.end()) {
      res.error = "unknown or expired plan";
      return {res, Errorf("unknown or expired plan %q", plan_id)};
    }
    plan = std::move(it->second.plan);
    // The plan is used up even if a check below refuses it, so a new attempt needs a new preview.
    plans_.erase(it);
  }
  // A rewind of both needs both halves to be possible; one half alone is not carried out.
  bool allowed = plan.scope == kScopeBoth   ? plan.can_files && plan.can_conversation
                 : plan.scope == kScopeCode ? plan.can_files
                                            : plan.can_conversation;
  if (!allowed) {
    res.error = plan.disabled_reason;
    if (scopeHasFiles(plan.scope)) {
      res.conflicts = plan.conflicts;
      if (!with_forward) res.coverage = plan.coverage;
    }
    return {res, Error::New(plan.disabled_reason)};
  }
  if (!barrier_->TryEnterExclusive()) {
    res.error = "workspace mutation in progress";
    res.conflicts.push_back(RewindConflict{.reason = "active_writer"});
    return {res, Error::New("workspace mutation in progress")};
  }
  struct Exit {
    MutationBarrier* b;
    ~Exit() { b->ExitExclusive(); }
  } exit{barrier_.get()};
  auto refuse = [&](std::string text, std::vector<RewindConflict> conflicts, bool with_coverage) {
    res.error = text;
    res.conflicts = std::move(conflicts);
    if (with_coverage) res.coverage = plan.coverage;
    return std::pair<RewindResult, Error>{res, Error::New(text)};
  };
  // Writers in the background are tracked apart from the barrier, so holding it does not rule them
  // out.
  if (auto w = activeWriterConflicts(); !w.empty()) return refuse("active background writer", w, true);
  if (plan.workspace_token != std::to_string(barrier_->Generation()))
    return refuse("workspace changed since preview", {RewindConflict{.reason = "stale_plan"}}, true);
  if (scopeHasFiles(plan.scope)) {
    // Files can be edited from outside without the generation changing, so each one is compared
    // with its record again.
    if (auto c = precheckFiles(plan.turn); !c.empty()) return refuse("file conflicts detected", c, !with_forward);
  }
  auto m = prepareTransaction(applier, plan);
  if (!m.ok()) {
    res.error = m.error().Message();
    return {res, m.error()};
  }
  if (with_forward && shouldTruncateConversation(*m) && !forward.empty()) {
    // The forward conversation must be in the journal before the commit truncates it. After a
    // crash, recovery of a rewind with a boundary cannot restore the conversation without this
    // text.
    m->conversation_forward.v = std::string(forward);
    if (Error e = persistTransaction(*m)) {
      res.error = e.Message();
      return {res, e};
    }
  }
  return commitTransaction(*m, applier);
}

std::pair<RewindResult, Error> Store::CommitRewindWithForward(std::string_view plan_id, std::string_view forward,
                                                              ConversationApplier* applier) {
  return commitRewind(plan_id, forward, applier, true);
}

std::pair<RewindResult, Error> Store::CommitRewind(std::string_view plan_id, ConversationApplier* applier) {
  return commitRewind(plan_id, "", applier, false);
}

// Previews and commits a code rewind in one call, with no conversation part. The output lists are
// optional. If the preview does not allow the rewind, its reason becomes the error.
Error Store::RestoreCode(int64_t turn, std::vector<std::string>* written, std::vector<std::string>* deleted) {
  TW_ASSIGN_OR_RETURN(RewindPlan plan, PrepareRewind(turn, kScopeCode, 0, 0, false));
  if (plan.can_files) {
    auto [res, err] = CommitRewindWithForward(plan.plan_id, "", nullptr);
    if (written) *written = res.written;
    if (deleted) *deleted = res.deleted;
    return err;
  }
  (void)DiscardPlan(plan.plan_id);
  if (!plan.disabled_reason.empty()) return Error::New(plan.disabled_reason);
  if (!plan.conflicts.empty()) return Error::New("file conflicts detected");
  return Error();
}

// Reads the manifest from disk, adds the forward conversation and writes it back. If the
// transaction does not truncate the conversation, the text is dropped and just the time changes.
Error Store::SetConversationForward(std::string_view tx_id, std::string_view forward) {
  TransactionManifest m;
  TW_TRY(readJSONFile(txManifestPath(tx_id), m));
  if (shouldTruncateConversation(m)) m.conversation_forward.v = std::string(forward);
  m.updated_at = nowText();
  return persistTransaction(m);
}

}  // namespace tw::checkpoint

namespace tw::checkpoint {

// ---------------------------------------------------------------------------
// Manifest targets read from disk are acted on only when their paths are the
// ones this store would have computed for them.

Error Store::validateTarget(const TransactionManifest& m, size_t index) const {
  const TransactionTarget& t = m.targets[index];
  auto abs = safePath(root_, t.path);
  // The index is part of the names, so a target moved to another position in the list fails, even
  // if its paths belong to the same transaction.
  auto [tmp, bak] = transactionSiblingPaths(abs.ok() ? *abs : std::string(), m.id, index);
  bool ok = abs.ok() && !t.path.empty() && t.abs_path == *abs && t.backup_path == bak &&
            (t.publish_tmp.empty() || t.publish_tmp == tmp) && (t.action == "write" || t.action == "delete");
  if (!ok) return Errorf("transaction %s target %d (%q) does not match its workspace paths", m.id, index, t.path);
  return Error();
}

// ---------------------------------------------------------------------------
// Undo.

std::pair<RewindResult, Error> Store::UndoRewind(std::string_view tx_id, ConversationApplier* applier) {
  RewindResult res;
  std::optional<TransactionManifest> parent;
  {
    std::lock_guard l(mu_);
    // Copied under the lock, so the work below goes on with a stable manifest. An older id is
    // refused, as just the last transaction is kept.
    if (last_undo_ && last_undo_->id == tx_id && last_undo_->state == "committed") parent = last_undo_;
  }
  if (!parent) {
    res.error = "undo not available";
    return {res, Errorf("undo not available for %q", tx_id)};
  }
  if (!barrier_->TryEnterExclusive()) {
    res.error = "workspace mutation in progress";
    res.conflicts.push_back(RewindConflict{.reason = "active_writer"});
    return {res, Error::New("workspace mutation in progress")};
  }
  struct Exit {
    MutationBarrier* b;
    ~Exit() { b->ExitExclusive(); }
  } exit{barrier_.get()};
  if (auto w = activeWriterConflicts(); !w.empty()) {
    res.error = "active background writer";
    res.conflicts = w;
    return {res, Error::New("active background writer")};
  }
  for (size_t i = 0; i < parent->targets.size(); i++) {
    if (Error e = validateTarget(*parent, i)) {
      res.error = e.Message();
      return {res, e};
    }
  }
  // Each file must still be as the rewind left it, or the undo would overwrite newer work. The
  // first file that differs ends the undo, so at most one conflict is listed.
  for (const TransactionTarget& pt : parent->targets) {
    auto fp = FingerprintPath(root_, pt.abs_path);
    if (!fp.ok()) {
      res.error = fp.error().Message();
      return {res, Errorf("fingerprint %s before undo: %w", pt.path, fp.error())};
    }
    RewindConflict c;
    if (pt.action == "write") {
      if (matchesState(*fp, pt.restore_existed, pt.restore_sha, pt.restore_mode)) continue;
      c.reason = !fp->existed                                                             ? "external_change"
                 : (pt.restore_mode != 0 && fp->mode != 0 && pt.restore_mode != fp->mode) ? "mode_change"
                                                                                          : "manual_edit";
      c.path = pt.path;
      c.current_sha = fp->sha256;
      c.last_owned_sha = pt.restore_sha;
      c.current_mode = fp->mode;
      c.checkpoint_mode = pt.restore_mode;
    } else {
      // The rewind deleted this file, so it should be absent; a file found here was created later.
      if (!fp->existed) continue;
      c.path = pt.path;
      c.reason = "manual_edit";
      c.current_sha = fp->sha256;
    }
    res.error = "file changed since rewind";
    res.conflicts.push_back(c);
    return {res, Errorf("file changed since rewind: %s", pt.path)};
  }
  TransactionManifest u;
  u.schema_version = 2;
  u.id = newID("tx");
  u.session_id = parent->session_id;
  u.workspace_root = parent->workspace_root;
  u.state = "prepared";
  u.kind = "undo";
  u.turn = parent->turn;
  u.scope = parent->scope;
  u.created_at = u.updated_at = nowText();
  u.session_revision = parent->session_revision;
  u.has_boundary = parent->has_boundary;
  u.boundary_index = parent->boundary_index;
  u.conversation_forward = parent->conversation_forward;
  u.checkpoint_backup = parent->checkpoint_backup;
  u.truncate_from = parent->truncate_from;
  u.parent_transaction = parent->id;
  for (size_t i = 0; i < parent->targets.size(); i++) {
    const TransactionTarget& pt = parent->targets[i];
    TransactionTarget t;
    t.path = pt.path;
    t.abs_path = pt.abs_path;
    // What the rewind replaced becomes the content to restore, and what it wrote becomes the
    // forward side. If the undo fails, compensation therefore returns to the rewound state.
    t.restore_existed = pt.forward_existed;
    t.restore_mode = pt.forward_mode;
    t.restore_sha = pt.forward_sha;
    t.restore_blob = pt.forward_blob;
    t.restore_inline = pt.forward_inline;
    t.forward_existed = pt.restore_existed;
    t.forward_mode = pt.restore_mode;
    t.forward_sha = pt.restore_sha;
    t.forward_blob = pt.restore_blob;
    t.forward_inline = pt.restore_inline;
    // A file that did not exist before the rewind is deleted; it is not restored as an empty one.
    t.action = pt.forward_existed ? "write" : "delete";
    auto [tmp, bak] = transactionSiblingPaths(t.abs_path, u.id, i);
    if (t.action == "write") t.publish_tmp = tmp;
    t.backup_path = bak;
    u.targets.push_back(std::move(t));
  }
  // Here the journal comes before the staged files. If a crash interrupts the staging, recovery
  // finds the prepared entry and removes the files it names.
  if (Error e = persistTransaction(u)) {
    res.error = e.Message();
    return {res, e};
  }
  FlushBatch batch;
  // The loop makes one extra pass for the flush, so that staging and flushing share the error
  // handling below. With 2 targets, passes 0 and 1 stage and pass 2 flushes.
  for (size_t i = 0; i <= u.targets.size(); i++) {
    Error e;
    if (i == u.targets.size()) {
      e = batch.Flush();
      if (e) e = Errorf("create publish temp: %w", e);
    } else {
      const TransactionTarget& t = u.targets[i];
      if (t.action != "write") continue;
      auto content = loadBlobOrInline(t.restore_blob, t.restore_inline.v);
      e = content.ok() ? writePublishTemp(t.publish_tmp, *content, t.restore_mode ? t.restore_mode : 0644, &batch)
                       : content.error();
    }
    if (e) {
      // Removes the staged paths of all targets, including those not written yet, whose removal
      // error is ignored.
      for (const auto& o : u.targets)
        if (!o.publish_tmp.empty()) (void)secureRemove(root_, o.publish_tmp);
      if (Error ae = abortTransaction(u, e)) e = Join({e, ae});
      res.error = e.Message();
      return {res, e};
    }
  }
  u.state = "prepared";
  u.updated_at = nowText();
  if (Error e = persistTransaction(u)) {
    std::vector<FileStage> none;
    Error j = failTransactionAfterStateCompensation(u, none, e, Error());
    res.error = j.Message();
    return {res, j};
  }
  return commitUndoTransaction(u, *parent, applier);
}

// Applies the rewind's conversation changes once more when an undo fails, so that the conversation
// matches the files, which return to the rewound state too. The second call is made even if the
// first failed.
Error Store::restoreOriginalRewind(const TransactionManifest& parent, ConversationApplier* applier) {
  if (!applier || !scopeHasConversation(parent.scope)) return Error();
  Error a, b;
  if (parent.has_boundary)
    a = applier->ApplyConversationTruncate(parent.boundary_index, parent.conversation_forward.v.value_or(""));
  b = applier->TruncateCheckpoints(parent.truncate_from);
  return Join({a, b});
}

// Follows the steps of commitTransaction but restores the conversation and the records where that
// one truncates them. It ends by closing the parent as well.
std::pair<RewindResult, Error> Store::commitUndoTransaction(TransactionManifest& u, TransactionManifest& parent,
                                                            ConversationApplier* applier) {
  RewindResult res;
  std::vector<FileStage> stages;
  auto fail = [&](const Error& cause, const Error& conv_err = Error()) -> std::pair<RewindResult, Error> {
    Error e = failTransactionAfterStateCompensation(u, stages, cause, conv_err);
    res.ok = false;
    res.error = e.Message();
    res.files = stages;
    return {res, e};
  };
  auto write = [&]() {
    u.updated_at = nowText();
    return persistTransaction(u);
  };
  u.state = "committing";
  if (Error e = write()) {
    auto [r, err] = fail(e);
    RewindResult empty;
    empty.error = err.Message();
    return {empty, err};
  }
  res.transaction_id = u.id;
  res.coverage = "complete";
  if (Error e = publishTargets(u, &stages, &res)) return fail(e);
  // The conversation comes back only if the rewind saved its forward text and the caller passed an
  // applier; otherwise conversation_ok is not set here.
  if (applier && parent.conversation_forward.v) {
    if (Error e = applier->RestoreConversation(*parent.conversation_forward.v))
      return fail(e, restoreOriginalRewind(parent, applier));
    res.conversation_ok = true;
  }
  if (parent.checkpoint_backup.v) {
    if (applier) {
      if (Error e = applier->RestoreCheckpoints(*parent.checkpoint_backup.v))
        return fail(e, restoreOriginalRewind(parent, applier));
    } else if (Error e = restoreCheckpointBackup(*parent.checkpoint_backup.v)) {
      return fail(e);
    }
  }
  // The restore side of an undo is the state from before the rewind. It has to run after the
  // records are back, since it updates those very records.
  ownTransactionStates(u, false);
  u.state = "committed";
  // Until this write succeeds, recovery would take the undo back, so a failure here returns the
  // files, the conversation and the noted states to the rewound side.
  if (Error e = write()) {
    auto failed = fail(e, restoreOriginalRewind(parent, applier));
    ownTransactionStates(u, true);
    return failed;
  }
  parent.state = "undone";
  parent.updated_at = nowText();
  if (Error e = persistTransaction(parent))
    log::Warn("checkpoint: persist original transaction as undone", {{"err", e}});
  {
    std::lock_guard l(mu_);
    // Nothing is left to undo; the undo itself is not kept as a new candidate.
    last_undo_.reset();
  }
  res.ok = true;
  res.undo_available = false;
  res.files = stages;
  return {res, Error()};
}

// ---------------------------------------------------------------------------
// Recovery.

std::vector<std::string> Store::RecoverTransactions() {
  // Without an applier, entries that involve the conversation are put off and stay in the journal.
  return recoverTransactions(nullptr);
}

std::vector<std::string> Store::RecoverTransactionsWithApplier(ConversationApplier* applier) {
  return recoverTransactions(applier);
}

// Goes through the journal and settles what was cut short. Prepared entries are aborted,
// committing ones are taken back, and the latest committed one that was not undone becomes
// last_undo_. The report has a line for each entry that was aborted, compensated, put off or is
// still pending.
std::vector<std::string> Store::recoverTransactions(ConversationApplier* applier) {
  std::vector<std::string> report;
  if (dir_.empty()) return report;
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& ent : std::filesystem::directory_iterator(txDir(), ec)) {
    std::error_code e2;
    if (ent.is_directory(e2)) continue;
    std::string name = ent.path().filename().string();
    if (name.size() > 5 && name.ends_with(".json")) names.push_back(name);
  }
  if (ec) return report;
  // Directory order is not defined. Sorting makes the order of the work and of the report the same
  // on each run.
  std::sort(names.begin(), names.end());
  std::vector<TransactionManifest> list;
  for (const auto& n : names) {
    TransactionManifest m;
    if (readJSONFile(JoinPath(txDir(), n), m)) continue;
    // The file name is the identifier; a manifest claiming another one is
    // not ours to act on.
    if (m.id + ".json" != n) continue;
    list.push_back(std::move(m));
  }
  // Collected from all manifests first, since an undo may come after its parent in the list.
  std::set<std::string> undone;
  for (const auto& m : list)
    if (m.state == "committed" && m.kind == "undo" && !m.parent_transaction.empty())
      undone.insert(m.parent_transaction);
  auto write = [&](TransactionManifest& m) {
    m.updated_at = nowText();
    (void)persistTransaction(m);
  };
  for (auto& m : list) {
    // Targets whose paths are not the recomputed ones are reported and
    // left alone.
    std::vector<size_t> bad;
    for (size_t i = 0; i < m.targets.size(); i++)
      if (validateTarget(m, i)) bad.push_back(i);
    // A commit writes committing before it touches a target, so a prepared entry has changed no
    // file. Removing the staged files is all it needs, except for targets whose paths failed the
    // check.
    if (m.state == "prepared") {
      for (size_t i = 0; i < m.targets.size(); i++)
        if (std::find(bad.begin(), bad.end(), i) == bad.end() && !m.targets[i].publish_tmp.empty())
          (void)secureRemove(root_, m.targets[i].publish_tmp);
      m.state = "aborted";
      m.error = "abandoned prepared transaction on recovery";
      write(m);
      report.push_back(Sprintf("aborted prepared %s", m.id));
      continue;
    }
    if (m.state == "committed" && m.kind != "undo" && !undone.contains(m.id)) {
      std::lock_guard l(mu_);
      // The time of the last update decides, not the file name. On equal times the one found first
      // stays.
      if (!last_undo_ || laterThan(m.updated_at, last_undo_->updated_at)) last_undo_ = m;
      continue;
    }
    // What is left after this is committing; aborted and undone entries, and committed undos, need
    // no work.
    if (m.state != "committing") continue;
    if (scopeHasConversation(m.scope)) {
      // The files wait as well. Taking them back alone would leave the conversation at the other
      // state.
      if (!applier) {
        report.push_back(Sprintf("deferred conversation recovery %s", m.id));
        continue;
      }
      Error e;
      if (m.kind != "undo" && m.has_boundary && !m.conversation_forward.v) {
        e = Error::New("missing forward conversation payload");
      } else if (m.kind != "undo") {
        // A rewind cut short is taken back, so the conversation and the records return to their
        // state before it.
        e = restoreTransactionConversation(m, applier);
      } else {
        Error a;
        // Taking back an undo means rewinding the conversation again, with the values that the
        // undo copied from its parent.
        if (m.has_boundary)
          a = applier->ApplyConversationTruncate(m.boundary_index, m.conversation_forward.v.value_or(""));
        e = Join({a, applier->TruncateCheckpoints(m.truncate_from)});
      }
      if (e) {
        report.push_back(Sprintf("conversation recovery %s pending: %s", m.id, e.Message()));
        m.error = Sprintf("crash recovery conversation compensation pending: %s", e.Message());
        write(m);
        // The state stays committing, so the next recovery tries the conversation again before it
        // turns to the files.
        continue;
      }
    }
    std::vector<FileStage> stages;
    std::vector<TransactionTarget> good;
    for (size_t i = 0; i < m.targets.size(); i++) {
      if (std::find(bad.begin(), bad.end(), i) != bad.end()) continue;
      // The published marks come from the journal, where all targets are marked before the first
      // one moves. compensateOne works out which were really touched.
      good.push_back(m.targets[i]);
      stages.push_back(FileStage{.path = m.targets[i].path, .phase = "compensate"});
    }
    Error comp = compensatePublished(good, stages);
    // A target left alone because of its paths keeps the entry pending even when the others were
    // restored, so it is not closed with a file unaccounted for.
    if (!bad.empty()) comp = Join({comp, validateTarget(m, bad[0])});
    if (comp) {
      report.push_back(Sprintf("compensate %s: %s", m.id, comp.Message()));
      m.error = Sprintf("crash recovery compensation pending: %s", comp.Message());
      write(m);
      continue;
    }
    // The files are in their forward state again, so the records must name that state as the
    // session's own, or the next precheck would report conflicts.
    ownTransactionStates(m, true);
    report.push_back(Sprintf("compensated committing %s", m.id));
    m.state = "aborted";
    m.error = "compensated after crash during commit";
    write(m);
  }
  return report;
}

}  // namespace tw::checkpoint
