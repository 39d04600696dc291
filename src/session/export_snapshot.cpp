// Export snapshots: a storage generation and an event-sequence watermark
// fixed at capture, so that an export written over several calls describes
// one state of a session and never mixes in a replaced log.

#include "base/strings.h"
#include "base/time.h"
#include "session/errors.h"
#include "session/history_locator.h"
#include "session/message_identities.h"
#include "session/query.h"
#include "session/session.h"

namespace tw::session {

namespace {

// Returned from the StreamSession callback to stop reading at the watermark. StreamExportCommits
// turns it back into success, so its callers do not see it.
const Error ErrExportBoundary = Error::Sentinel("export boundary reached");

// Carries the sentinel as a cause under the same message, so that callers can match the error by
// kind.
Error staleWriterGeneration() {
  return Error::WithCauses(ErrStaleWriterGeneration.Message(), {ErrStaleWriterGeneration});
}

// The locator's coverage, view and generation after preparing it.
struct exportIndexState {
  uint64_t durable = 0;
  uint64_t view = 0;
  std::string generation;
};

}  // namespace

// The storage generation is read before the log is touched and compared again once the index
// metadata has been read. A log replaced in between therefore gives a stale error instead of a
// snapshot that mixes two logs.
Result<ExportSnapshot> Query::CaptureExportSnapshot(const Context& ctx, std::string_view host_id,
                                                    std::string_view session_id) {
  ExportSnapshot snap;
  snap.session = SessionRef{std::string(host_id), std::string(session_id)};
  snap.captured_at.value = clock_ ? clock_->Now() : RealClock().Now();
  TW_TRY(validate(host_id, session_id));
  const std::string generation = storageGeneration(session_id);
  if (generation.empty()) return ErrSessionNotFound;
  std::shared_ptr<session::Runtime> live = liveRuntime(session_id);
  if (live && live->Session()) {
    std::shared_ptr<session::Session> s = live->Session();
    // The watermark is fixed before the flush. Events accepted while the flush runs lie beyond it
    // and stay out of the export.
    snap.accepted_through = s->EventSequence();
    DurableResult flushed = s->FlushThrough(ctx, snap.accepted_through);
    if (flushed.error) return flushed.error;
    snap.durable_through = flushed.durable;
  }
  TW_ASSIGN_OR_RETURN(PreparedHistory prepared, prepareHistoryIndex(ctx, host_id, session_id));
  TW_ASSIGN_OR_RETURN(std::shared_ptr<projectiondb::DB> handle, openHistoryIndex(ctx, prepared.index_path));
  // A lambda, so that a failed Acquire or metadata read comes back as a value and the handle is
  // still closed before the error is returned.
  auto md = [&]() -> Result<historyIndexMetadata> {
    TW_ASSIGN_OR_RETURN(projectiondb::Conn db, handle->Acquire(ctx));
    return readHistoryIndexMetadata(ctx, db);
  }();
  (void)handle->Close();
  if (!md.ok()) return md.error();
  if (storageGeneration(session_id) != generation) return staleWriterGeneration();
  // With no live runtime there is no accepted but unwritten tail, so the sequence the index covers
  // stands for both figures.
  if (!live) {
    snap.accepted_through = md->durableSequence;
    snap.durable_through = md->durableSequence;
  }
  snap.snapshot_sequence = snap.accepted_through;
  snap.storage_generation = generation;
  // With a watermark of 120 and an index that reaches only 118, an export would silently lack two
  // events, so the capture fails here.
  if (md->durableSequence < snap.snapshot_sequence) {
    return Error::New("session: history does not cover export watermark");
  }
  // The index is stamped with generation and view joined by a colon: generation "g" at view 42
  // must read "g:42". Any other stamp is treated as stale.
  if (md->generation != generation + ":" + std::to_string(md->viewSequence)) return staleWriterGeneration();
  TW_ASSIGN_OR_RETURN(SessionInfo info, Stat(ctx, host_id, session_id));
  snap.title = info.title;
  return snap;
}

Error Query::ValidateExportSource(const ExportSnapshot& snapshot) {
  return ValidateExportSourceForRef(snapshot.session.host_id, snapshot.session.session_id, snapshot);
}

// A snapshot presented for a different host or session is reported as stale, and absent storage as
// ErrSessionNotFound. The answer holds only for the moment of the call, so the readers below check
// again after reading.
Error Query::ValidateExportSourceForRef(std::string_view host_id, std::string_view session_id,
                                        const ExportSnapshot& snapshot) {
  TW_TRY(validate(host_id, session_id));
  if (snapshot.session.host_id != host_id || snapshot.session.session_id != session_id) {
    return staleWriterGeneration();
  }
  const std::string current = storageGeneration(session_id);
  if (current.empty()) return ErrSessionNotFound;
  if (!exportGenerationMatches(snapshot.storage_generation, current)) return staleWriterGeneration();
  return Error();
}

Error Query::VisitExportMessages(const Context& ctx, const ExportMessageVisitor& visitor,
                                 const ExportSnapshot& snapshot) {
  return VisitExportMessagesForRef(ctx, snapshot.session.host_id, snapshot.session.session_id, visitor, snapshot);
}

// Rows reach the visitor page by page, ahead of the last generation check. What a visitor has
// written is therefore complete and consistent only if this returns no error.
Error Query::VisitExportMessagesForRef(const Context& ctx, std::string_view host_id, std::string_view session_id,
                                       const ExportMessageVisitor& visitor, const ExportSnapshot& snapshot) {
  TW_TRY(ValidateExportSourceForRef(host_id, session_id, snapshot));
  // Pinned for the whole walk: the later checks compare for exact equality with this value, not
  // with the one in the snapshot.
  const std::string generation = storageGeneration(session_id);
  TW_ASSIGN_OR_RETURN(PreparedHistory prepared, prepareHistoryIndex(ctx, host_id, session_id));
  TW_ASSIGN_OR_RETURN(std::shared_ptr<projectiondb::DB> handle, openHistoryIndex(ctx, prepared.index_path));
  auto run = [&]() -> Error {
    TW_ASSIGN_OR_RETURN(projectiondb::Conn db, handle->Acquire(ctx));
    TW_ASSIGN_OR_RETURN(historyIndexMetadata md, readHistoryIndexMetadata(ctx, db));
    if (storageGeneration(session_id) != generation || md.durableSequence < snapshot.snapshot_sequence ||
        md.generation != generation + ":" + std::to_string(md.viewSequence)) {
      return staleWriterGeneration();
    }
    // The walk resumes one past the last row seen, so a page ending at position 100 is followed by
    // one from 101.
    int64_t position = 1;
    for (;;) {
      TW_TRY(ctx.Err());
      // Repeated for each page, because the log can be replaced while the visitor works through
      // the previous one.
      if (storageGeneration(session_id) != generation) return staleWriterGeneration();
      TW_ASSIGN_OR_RETURN(
          HistoryWindowPage page,
          readHistoryWindowPage(ctx, db, session_id, md, snapshot.snapshot_sequence, position, "newer", 100));
      TW_TRY(attachHistoryWindowTurnStats(ctx, db, page));
      TW_TRY(attachToolObservations(ctx, db, session_id, page));
      for (PersistentMessage& row : page.messages) {
        if (row.content_ref) {
          const sessioncontent::Ref ref = *row.content_ref;
          std::string body;
          // The next offset is the number of bytes received so far, so a short read is simply
          // continued. A body of two and a half blocks, read in full pieces, takes three reads,
          // the last asking for half a block.
          while (static_cast<int64_t>(body.size()) < ref.bytes) {
            const int64_t want =
                std::min<int64_t>(kHistoryContentBlockBytes, ref.bytes - static_cast<int64_t>(body.size()));
            TW_ASSIGN_OR_RETURN(std::string piece,
                                ReadContent(ctx, host_id, session_id, static_cast<int64_t>(body.size()), want, ref));
            // An empty piece would leave the offset unchanged and repeat the same read forever.
            if (piece.empty()) return Error::New("session: empty export content chunk");
            body += piece;
          }
          // Checked only once the body is whole, since a piece may end in the middle of a JSON
          // value.
          if (!json::Valid(body)) return Error::New("session: invalid export message");
          row.inline_body = json::RawMessage(std::move(body));
          row.content_ref.reset();
        }
        TW_TRY(visitor(row));
      }
      if (!page.has_newer) break;
      // There is no last row to continue from, and calling back() on an empty vector is undefined.
      if (page.messages.empty()) return Error::New("session: export cursor did not advance");
      position = page.messages.back().position + 1;
    }
    if (storageGeneration(session_id) != generation) return staleWriterGeneration();
    return Error();
  };
  Error err = run();
  (void)handle->Close();
  if (err) noteHistoryIndexError(prepared.index_path, err);
  return err;
}

// Unlike an export capture, this neither flushes the session nor prepares the index, so for a live
// session accepted_through may be ahead of durable_through.
Result<ExportSnapshot> Query::CaptureDiagnosticSnapshot(const Context& ctx, std::string_view host_id,
                                                        std::string_view session_id) {
  ExportSnapshot snap;
  snap.session = SessionRef{std::string(host_id), std::string(session_id)};
  snap.captured_at.value = clock_ ? clock_->Now() : RealClock().Now();
  TW_TRY(validate(host_id, session_id));
  snap.storage_generation = storageGeneration(session_id);
  if (snap.storage_generation.empty()) return ErrSessionNotFound;
  std::shared_ptr<session::Runtime> live = liveRuntime(session_id);
  if (live && live->Session()) {
    session::Snapshot light = live->Session()->snapshot(false, false);
    snap.accepted_through = light.event_sequence;
    snap.snapshot_sequence = light.event_sequence;
    snap.durable_through = light.durable_sequence;
    return snap;
  }
  // Each commit read moves durable_through forward. If reading fails after sequence 40, the
  // snapshot reports 40 for its three sequences and is marked incomplete.
  Error err = StreamSession(ctx, host_id, session_id, [&](const Commit& c) -> Error {
    snap.durable_through = c.LastSequence();
    return Error();
  });
  snap.accepted_through = snap.durable_through;
  snap.snapshot_sequence = snap.durable_through;
  if (err) {
    // A log that cannot be read to its end still gets a diagnostic snapshot
    // of what could be read.
    snap.read_incomplete = true;
    // Cancellation says nothing about the log, so it is returned as an error and not as a partial
    // snapshot.
    if (ctx.Err()) return ctx.Err();
  }
  return snap;
}

Error Query::StreamExportCommits(const Context& ctx, const SessionCommitVisitor& visitor,
                                 const ExportSnapshot& snapshot) {
  const std::string& host_id = snapshot.session.host_id;
  const std::string& session_id = snapshot.session.session_id;
  TW_TRY(ValidateExportSourceForRef(host_id, session_id, snapshot));
  Error err = StreamSession(ctx, host_id, session_id, [&](const Commit& c) -> Error {
    const uint64_t last = c.LastSequence();
    // With a watermark of 50, a commit ending at 50 is delivered and ends the stream, while one
    // ending at 52 ends it undelivered. Commits are not split.
    if (last > snapshot.snapshot_sequence) return ErrExportBoundary;
    // The streamed commit is const, so payloads are masked in a copy, and the visitor receives
    // only that copy.
    Commit copy = c;
    for (Event& e : copy.events) e.payload = json::RawMessage(maskSessionEvent(e));
    TW_TRY(visitor(copy));
    if (last == snapshot.snapshot_sequence) return ErrExportBoundary;
    return Error();
  });
  if (err && !Is(err, ErrExportBoundary)) return err;
  return ValidateExportSourceForRef(host_id, session_id, snapshot);
}

}  // namespace tw::session
