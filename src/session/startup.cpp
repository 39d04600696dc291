/*
 * Rebuilds a session's state from its commit log when the session is opened. The recovery cache is
 * tried first if there is one; otherwise the log is scanned, either by a full replay or by a
 * bounded load. The bounded load makes two passes: the first folds the light events and gathers
 * recent messages and metadata over the whole log, the second folds the heavy events from the last
 * context boundary on. Each way ends in a startupLoad that holds either the state and the end of
 * the durable log, or an error.
 */
#include "session/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/path.h"
#include "fileutil/unique_fd.h"
#include "session/errors.h"
#include "session/frames.h"
#include "session/message_identities.h"
#include "session/recent_snapshot.h"

namespace tw::session {
namespace {

// Kinds that the bounded load keeps out of its first fold and leaves to
// loadCurrentModelProjection. Every kind named by the two predicates below must be here too, since
// the first pass tests for them only on heavy events.
bool isHeavy(std::string_view kind) {
  return kind == "compaction" || kind == "message/upsert" || kind == "history/replace" || kind == "message/retract" ||
         kind == "message/complete" || kind == "model/context-replace";
}
bool isMessageKind(std::string_view kind) {
  return kind == "message/upsert" || kind == "history/replace" || kind == "message/retract" ||
         kind == "message/complete";
}
// Kinds from which the second pass can start, leaving out the heavy events of earlier commits.
// "history/replace" is a message kind as well.
bool isContextBoundary(std::string_view kind) {
  return kind == "compaction" || kind == "history/replace" || kind == "model/context-replace";
}

// Records a whole commit as the state's durable end.
void recordDurable(startupSessionState& s, int64_t begin, const Commit& c) {
  // A later commit with the same operation id replaces the earlier record. The anchor is the start
  // of the last whole commit; the end of the log goes into tip.log_offset once the scan is over.
  s.operations.insert_or_assign(c.operation_id, operationRecord(c.operation_hash, c));
  s.durable_sequence = c.LastSequence();
  s.tip.anchor_offset = begin;
  s.tip.anchor_first = c.first_sequence;
  s.tip.anchor_commit_id = c.id;
  s.tip.anchor_hash = c.operation_hash;
}

startupSessionState emptyState() {
  startupSessionState s;
  s.projection = emptyProjection();
  return s;
}

startupLoad failed(Error e, int64_t size) {
  startupLoad out;
  out.error = std::move(e);
  out.stats.log_size = size;
  return out;
}

// Besides the error, reports how far the log could be read, so that the caller knows the extent of
// the intact part.
startupLoad damagedAt(Error e, int64_t size, const ScanEnd& end) {
  startupLoad out = failed(std::move(e), size);
  out.damaged = true;
  out.valid_end = end.durable_end;
  out.last_sequence = end.last_sequence;
  return out;
}

// Folds every event of every commit from offset 0 and sequence 1, heavy ones included.
startupLoad fullReplay(const Context& ctx, std::string_view session_dir, int fd, int64_t size) {
  const sessioncontent::Store content = contentStoreForSessionDir(session_dir);
  startupSessionState s = emptyState();
  Error step;
  FdSource src(fd);
  ScanEnd end;
  Error scan = scanV4CommitFile(
      ctx, src, 0, 1, &content, nullptr,
      [&](int64_t begin, const Commit& c) {
        // Returning false only stops the scan, so the reason is kept in step, which is checked
        // before the scan's own error.
        if ((step = applyProjectionCommit(s.projection, c))) return false;
        recordDurable(s, begin, c);
        if ((step = applyRecentCommit(s.recent_messages, c))) return false;
        s.message_ids.admit(c);
        return true;
      },
      &end);
  if (step) return failed(step, size);
  if (scan) return isLogDamage(scan) ? damagedAt(scan, size, end) : failed(scan, size);
  s.tip.log_offset = end.durable_end;
  startupLoad out;
  out.valid_end = end.durable_end;
  // Bytes after the last whole commit are no error: with durable_end at 900 in a log of 950 bytes,
  // the state is loaded and torn is set.
  out.torn = end.durable_end < size;
  out.stats = {false, end.durable_end, size, 0};
  out.state = std::move(s);
  return out;
}

}  // namespace

// One error can match several of these, as resolveProjectionEvent wraps its cause beside
// ErrDamagedStore. A canceled or timed-out read, or an unsupported version, must therefore be
// ruled out before the log is called damaged.
bool isLogDamage(const Error& scan) {
  return scan && Is(scan, ErrDamagedStore) && !Is(scan, ErrUnsupportedStorageVersion) && !Is(scan, kErrCanceled) &&
         !Is(scan, kErrDeadlineExceeded);
}

// Returns a copy whose payload is inline and whose reference is cleared, so the folds needn't know
// where it was stored.
Result<Event> resolveProjectionEvent(const Context& ctx, const sessioncontent::Store& content, const Event& e) {
  Event out = e;
  if (!e.payload_ref) return out;
  auto data = resolveContentPayload(ctx, &content, *e.payload_ref);
  if (!data.ok()) return Errorf("%w: read v4 event %s payload: %w", ErrDamagedStore, e.id, data.error());
  out.payload = json::RawMessage(std::move(*data));
  out.payload_ref.reset();
  return out;
}

// Second pass of the bounded load: folds just the heavy events from the given commit on into the
// projection already in state. offset and first_sequence must belong to the same commit.
Error loadCurrentModelProjection(const Context& ctx, int log_fd, const sessioncontent::Store& content,
                                 startupSessionState& state, int64_t offset, uint64_t first_sequence,
                                 const std::set<uint64_t>& skipped) {
  Error step;
  FdSource src(log_fd);
  Error scan = scanV4CommitFileRefs(ctx, src, offset, first_sequence, &content, nullptr, [&](int64_t, const Commit& c) {
    // Keeps the commit's own fields, such as its turn and sequence, and narrows only its events.
    Commit kept = c;
    kept.events.clear();
    for (const Event& e : c.events) {
      if (!isHeavy(e.kind) || skipped.count(e.sequence)) continue;
      auto r = resolveProjectionEvent(ctx, content, e);
      if (!r.ok()) {
        step = r.error();
        return false;
      }
      kept.events.push_back(std::move(*r));
    }
    if (kept.events.empty()) return true;
    if ((step = applyProjectionCommit(state.projection, kept))) return false;
    return true;
  });
  return step ? step : scan;
}

startupLoad loadBoundedStartupSessionState(const Context& ctx, std::string_view session_dir, int fd, int64_t size) {
  const sessioncontent::Store content = contentStoreForSessionDir(session_dir);
  startupSessionState s = emptyState();
  bool heavy_seen = false;
  // Without any boundary these stay at the start of the log, and the second pass covers all of it.
  int64_t boundary_offset = 0;
  uint64_t boundary_first = 1;
  std::set<uint64_t> skipped;
  Error step;
  FdSource src(fd);
  ScanEnd end;
  Error scan = scanV4CommitFileRefs(
      ctx, src, 0, 1, &content, nullptr,
      [&](int64_t begin, const Commit& c) {
        Commit light = c;
        light.events.clear();
        for (const Event& e : c.events) {
          if (!isHeavy(e.kind)) {
            auto r = resolveProjectionEvent(ctx, content, e);
            if (!r.ok()) {
              step = r.error();
              return false;
            }
            light.events.push_back(std::move(*r));
            continue;
          }
          heavy_seen = true;
          // Done by hand, because heavy events don't reach applyProjectionCommit in this pass.
          if (isMessageKind(e.kind)) s.projection.stream_checkpoint.reset();
          if (isContextBoundary(e.kind)) {
            // Points at the commit that holds the boundary, not the one after it, since the second
            // pass must fold the boundary event itself. A later boundary overwrites an earlier
            // one.
            boundary_offset = begin;
            boundary_first = c.first_sequence;
          }
        }
        if (!light.events.empty() && (step = applyProjectionCommit(s.projection, light))) return false;
        Commit recent = c;
        recent.events.clear();
        for (const Event& e : c.events) {
          if (!isMessageKind(e.kind)) continue;
          auto r = resolveProjectionEvent(ctx, content, e);
          if (!r.ok()) {
            step = r.error();
            return false;
          }
          // An event turned down here reaches neither the metadata nor the recent messages. The
          // same skipped set is handed to the second pass, which leaves out the sequences in it.
          if (!s.message_ids.admitEvent(skipped, *r)) continue;
          applyTranscriptMetadata(s.projection, c, *r);
          recent.events.push_back(std::move(*r));
        }
        if (!recent.events.empty() && (step = applyRecentCommit(s.recent_messages, recent))) return false;
        // Comes last, so a commit counts as durable only after all its parts were folded.
        recordDurable(s, begin, c);
        return true;
      },
      &end);
  if (step) return failed(step, size);
  if (scan) return isLogDamage(scan) ? damagedAt(scan, size, end) : failed(scan, size);
  if (heavy_seen) {
    // The second pass folds into the same projection but sees only heavy events from the boundary
    // on. These fields were gathered over the whole log, so they are set aside here and put back
    // afterwards.
    auto inputs = s.projection.transcript_inputs;
    auto hidden = s.projection.hidden_turns;
    auto retracted = s.projection.retracted_inputs;
    auto rejected = s.projection.rejected_tool_results;
    auto checkpoint = s.projection.stream_checkpoint;
    if (Error e = loadCurrentModelProjection(ctx, fd, content, s, boundary_offset, boundary_first, skipped)) {
      return failed(e, size);
    }
    s.projection.transcript_inputs = std::move(inputs);
    // The index must not outlive the list it was built over, which has just been replaced.
    s.projection.input_index.Reset();
    s.projection.hidden_turns = std::move(hidden);
    s.projection.retracted_inputs = std::move(retracted);
    s.projection.rejected_tool_results = std::move(rejected);
    s.projection.stream_checkpoint = std::move(checkpoint);
  }
  // The bounded state carries its messages in recent_messages alone. The sequence is set outright
  // because the second pass ends on the last commit with heavy events: if that is 30 and the log
  // ends at 42, it must read 42.
  s.projection.messages.clear();
  s.projection.committed_sequence = s.durable_sequence;
  s.tip.log_offset = end.durable_end;
  startupLoad out;
  out.valid_end = end.durable_end;
  out.torn = end.durable_end < size;
  out.stats = {false, end.durable_end, size, 0};
  out.state = std::move(s);
  return out;
}

startupLoad emptyStartupLoad() {
  startupLoad out;
  out.state = emptyState();
  return out;
}

// A cache that yields no state isn't an error; the log is then scanned as if there were no cache.
startupLoad loadStartupSessionState(const Context& ctx, std::string_view session_dir, std::string_view log_path,
                                    bool bounded, recoveryStore* cache, const storageIdentity& id) {
  const std::string path(log_path);
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    // A log that doesn't exist yet means a new session and gives an empty state; any other open
    // error is a failure.
    if (errno != ENOENT) return failed(ErrnoError("open", path, errno), 0);
    return emptyStartupLoad();
  }
  fileutil::UniqueFd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return failed(ErrnoError("stat", path, errno), 0);
  const int64_t size = st.st_size;
  if (cache) {
    recoveryLoadResult r = loadRecoveryStartupState(ctx, session_dir, fd.get(), size, cache, id);
    if (r.loaded && r.state) {
      startupLoad out;
      out.state = std::move(r.state);
      out.valid_end = r.tip_offset;
      out.torn = r.tail;
      out.stats = r.stats;
      out.from_cache = true;
      return out;
    }
  }
  if (bounded) return loadBoundedStartupSessionState(ctx, session_dir, fd.get(), size);
  return fullReplay(ctx, session_dir, fd.get(), size);
}

}  // namespace tw::session
