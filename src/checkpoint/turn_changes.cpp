/*
 * Works out what a turn did to the workspace by comparing its file snapshots with the disk, then
 * freezes the answer in the turn's checkpoint record. FreezeTurnChanges builds it on the first
 * call, and TurnChanges only reads it. A file that cannot be judged adds a reason, which lowers
 * coverage to partial, and the other files are still tried. The barrier is taken before mu_ and
 * released after it.
 */
#include <algorithm>

#include "base/time.h"
#include "checkpoint/store.h"
#include "diff/diff.h"
#include "textenc/textenc.h"

namespace tw::checkpoint {
namespace {

void addReason(checkpoint::TurnChanges& tc, std::string_view reason) {
  tc.coverage = "partial";
  if (std::find(tc.reasons.begin(), tc.reasons.end(), reason) == tc.reasons.end()) tc.reasons.emplace_back(reason);
}

checkpoint::TurnChanges unknownTurn(int64_t turn) {
  checkpoint::TurnChanges tc;
  tc.turn = turn;
  tc.coverage = "unknown";
  return tc;
}

}  // namespace

checkpoint::TurnChanges Summary(const checkpoint::TurnChanges& tc) {
  checkpoint::TurnChanges out = tc;
  for (auto& f : out.files) f.patch.clear();
  return out;
}

void Store::addTurnFile(checkpoint::TurnChanges& tc, int64_t& budget, const FileSnap& e) {
  if (e.payload_expired || (!e.sha256.empty() && !e.content)) return addReason(tc, "snapshot_unavailable");
  if (!e.after_existed || (*e.after_existed && e.after_sha256.empty())) return addReason(tc, "ownership_unknown");
  if (e.content) {
    auto bytes = v3PayloadBytes(e);
    // The digest is checked before diffing, so damaged snapshot bytes give a reason instead of a
    // false diff.
    if (!bytes.ok() || e.sha256.empty() || Digest(*bytes) != e.sha256) return addReason(tc, "snapshot_unavailable");
  }
  const std::string empty;
  const std::string& before = e.content ? *e.content : empty;
  const int64_t before_len = static_cast<int64_t>(before.size());
  // Both texts and the patch draw on one budget shared by the turn's files. With 100 left and 40
  // bytes before, capture may read 60; 50 bytes after make k 90, so a 20-byte patch is dropped and
  // 10 remain.
  if (budget <= before_len) return addReason(tc, "size_limit");
  CaptureResult cr = CapturePath(e.path, budget - before_len, true, root_);
  // A file larger than the rest of the budget ran out of budget; it is
  // not unavailable.
  if (cr.gap && cr.gap->reason == "oversized") return addReason(tc, "size_limit");
  if (cr.gap || cr.err) return addReason(tc, "file_unavailable");
  const Fingerprint& now = cr.fp;
  // The disk must still match what the turn left, or later edits would be credited to it. A mode
  // of 0 on either side is not compared.
  if (*e.after_existed != now.existed ||
      (now.existed &&
       ((e.after_mode != 0 && now.mode != 0 && e.after_mode != now.mode) || e.after_sha256 != now.sha256))) {
    return addReason(tc, "external_change");
  }
  const bool existed_before = e.Existed();
  // A file back in its starting state, such as one created and then deleted, adds neither an entry
  // nor a reason.
  if (existed_before == now.existed && (!now.existed || (e.sha256 == now.sha256 && e.mode == now.mode))) return;
  std::string kind = !existed_before ? "create" : (now.existed ? "modify" : "delete");
  std::string after;
  if (now.content) after = textenc::Decode(*now.content, textenc::Detect(*now.content));
  // Decoding can make the text longer than the captured bytes, so the budget is checked again.
  const int64_t k = before_len + static_cast<int64_t>(after.size());
  if (budget < k) return addReason(tc, "size_limit");
  std::string rel = NormalizeRelPath(root_, e.path);
  diff::Change ch = diff::BuildWithOptions(rel, before, after, kind, diff::BuildOptions{});
  TurnFile tf;
  tf.path = ch.path;
  tf.binary = ch.binary;
  tf.kind = kind;
  tf.mode_only = existed_before && now.existed && e.sha256 == now.sha256 && e.mode != now.mode;
  int64_t kept = 0;
  // The marker is 14 characters long and must stand at the start. uncounted then says that the
  // zero line totals are not real counts.
  if (ch.diff.size() > 13 && ch.diff.rfind("(diff omitted:", 0) == 0) {
    tf.uncounted = true;
    tf.unavailable = "size_limit";
    addReason(tc, "size_limit");
  } else {
    tf.added = ch.added;
    tf.removed = ch.removed;
    tf.patch = ch.diff;
    if (budget < k + static_cast<int64_t>(tf.patch.size())) {
      tf.patch.clear();
      tf.unavailable = "size_limit";
    }
    kept = static_cast<int64_t>(tf.patch.size());
  }
  budget -= k + kept;
  tc.added += tf.added;
  tc.removed += tf.removed;
  tc.files.push_back(std::move(tf));
}

checkpoint::TurnChanges Store::FreezeTurnChanges(int64_t turn) {
  // Failing to enter does not stop the call: the turn is frozen with the reason active_writer and
  // no files, and later calls return that same result.
  const bool entered = barrier_->TryEnterExclusive();
  checkpoint::TurnChanges out;
  {
    std::lock_guard l(mu_);
    Checkpoint* rec = findLocked(turn);
    if (rec == nullptr) {
      out = unknownTurn(turn);
    } else if (rec->result) {
      out = *rec->result;
    } else {
      checkpoint::TurnChanges tc;
      tc.turn = turn;
      int64_t nanos = 0;
      // A time that does not parse leaves nanos at 0, so turn 7 gets the id 7:0.
      if (auto t = ParseRFC3339(rec->time); t.ok())
        nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
      tc.id = std::to_string(turn) + ":" + std::to_string(nanos);
      tc.coverage = "complete";
      for (const auto& g : rec->coverage_gaps) addReason(tc, g.reason);
      if (rec->expired_file_payload) addReason(tc, "snapshot_unavailable");
      if (!entered || !active_writers_.empty()) {
        addReason(tc, "active_writer");
      } else {
        int64_t budget = kTurnChangeBudget;
        for (const auto& f : rec->files) addTurnFile(tc, budget, f);
      }
      // Assigned before persistLocked so that the saved record includes it. If saving fails, the
      // copy in memory gains result_not_saved.
      rec->result = tc;
      if (persistLocked(*rec)) {
        addReason(tc, "result_not_saved");
        rec->result = tc;
      }
      out = tc;
    }
  }
  if (entered) barrier_->ExitExclusive();
  return out;
}

checkpoint::TurnChanges Store::TurnChanges(int64_t turn) {
  std::lock_guard l(mu_);
  Checkpoint* rec = findLocked(turn);
  if (rec == nullptr || !rec->result) return unknownTurn(turn);
  return *rec->result;
}

Error Store::FreezeSnapshot(const std::function<Error()>& fn) {
  if (!barrier_->TryEnterExclusive()) return Error::New("file checkpoints have an active writer or rewind");
  Error err;
  {
    std::lock_guard l(mu_);
    // Runs with mu_ and the barrier held, so fn must not call Store methods that lock mu_ again.
    if (fn) err = fn();
  }
  barrier_->ExitExclusive();
  return err;
}

TW_JSON_DEFINE(TurnFile);
TW_JSON_DEFINE(TurnChanges);

}  // namespace tw::checkpoint
