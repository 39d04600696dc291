// History pages (newest first, walked older by cursor) and message
// locations, read from the history locator at a fixed snapshot.

#include <limits>

#include "base/strings.h"
#include "session/history_rows.h"
#include "session/query.h"

namespace tw::session {

namespace {

// Used when the caller passes 0 or a negative limit.
constexpr int kDefaultPageLimit = 100;
// Larger requests are cut to this without an error, so a limit of 1000 reads at most 500 messages.
constexpr int kMaxPageLimit = 500;

}  // namespace

// Reads rows newest first below the cursor's position and returns them oldest first. The cursor
// carries its snapshot, so messages appended between calls do not shift later pages. A locator not
// yet ready and a cursor that no longer fits come back as a status, not as an error.
Result<MessageHistoryPage> Query::HistoryPage(const Context& ctx, std::string_view host_id, std::string_view session_id,
                                              std::string_view cursor, int limit) {
  TW_TRY(validate(host_id, session_id));
  if (!persistence_) return Error::New("session: history index requires filesystem persistence");
  const std::string path = historyIndexPath(persistence_->Root(), session_id);
  TW_ASSIGN_OR_RETURN(bool ready, historyLocatorReady(ctx, session_id, path));
  // The cursor has not been looked at yet, so even a malformed one is answered with "preparing"
  // until the locator is ready.
  if (!ready) {
    MessageHistoryPage preparing;
    preparing.status = "preparing";
    return preparing;
  }
  if (limit <= 0) limit = kDefaultPageLimit;
  if (limit > kMaxPageLimit) limit = kMaxPageLimit;
  TW_ASSIGN_OR_RETURN(std::shared_ptr<projectiondb::DB> handle, openHistoryIndex(ctx, path));
  // The work sits in a lambda so that its early returns still reach the Close and the error report
  // below, with the connection already released.
  auto run = [&]() -> Result<MessageHistoryPage> {
    TW_ASSIGN_OR_RETURN(projectiondb::Conn db, handle->Acquire(ctx));
    TW_ASSIGN_OR_RETURN(historyIndexMetadata md, readHistoryIndexMetadata(ctx, db));
    uint64_t snapshot = md.durableSequence;
    // Without a cursor the bound is the largest position, so the "less than" in the query lets the
    // newest message through.
    int64_t before = std::numeric_limits<int64_t>::max();
    if (!cursor.empty()) {
      TW_ASSIGN_OR_RETURN(historyCursor c, decodeHistoryCursor(cursor));
      // A history/replace changes the generation, so a walk begun before it ends here as stale
      // instead of mixing two views. The reply carries the current generation and coverage for a
      // fresh start.
      if (c.SessionID != session_id || c.StorageRevision != kHistoryStorageRevision ||
          c.Projection != kHistoryProjectionVersion || c.SnapshotSequence > md.durableSequence ||
          c.Generation != md.generation) {
        MessageHistoryPage stale;
        stale.status = "stale_cursor";
        stale.coverage_sequence = md.durableSequence;
        stale.generation = md.generation;
        return stale;
      }
      if (c.BeforePosition <= 0) return Error::New("session: invalid history cursor position");
      snapshot = c.SnapshotSequence;
      before = c.BeforePosition;
    }
    MessageHistoryPage page;
    page.status = "ready";
    page.snapshot_sequence = snapshot;
    page.coverage_sequence = md.durableSequence;
    page.generation = md.generation;
    TW_ASSIGN_OR_RETURN(page.total_turns, totalTurnsAt(db, snapshot));
    std::vector<historyRow> rows;
    // One row more than the limit is read to learn whether older messages exist. With a limit of
    // 25, a 26th row sets has_more and is not handed out.
    TW_TRY(db.Query(historyRowSelect() + " AND m.position < ?3 ORDER BY m.position DESC LIMIT ?4",
                    {static_cast<int64_t>(snapshot), md.sessionID, before, static_cast<int64_t>(limit) + 1},
                    [&](const projectiondb::Row& r) -> Error {
                      rows.push_back(readHistoryRow(r));
                      return Error();
                    }));
    // Pages hand out bodies exactly as windows do: masked previews and
    // inline records, bodies by their masked projection.
    TW_ASSIGN_OR_RETURN(historyBodyPlan plan, historyBodyPlanFor(session_id));
    for (historyRow& row : rows) {
      TW_TRY(ctx.Err());
      if (page.messages.size() >= static_cast<size_t>(limit)) {
        page.has_more = true;
        break;
      }
      TW_ASSIGN_OR_RETURN(bool keep, takeHistoryRow(ctx, plan, row));
      // A declined row ends the page and is not skipped, so the next page starts with it.
      if (!keep) {
        page.has_more = true;
        break;
      }
      plan.taken++;
      page.messages.push_back(std::move(row.message));
    }
    // This has to come before the reversal, while back() is still the oldest message. The boundary
    // is exclusive: a page whose oldest position is 36 makes the next one start at 35.
    if (page.has_more && !page.messages.empty()) {
      TW_ASSIGN_OR_RETURN(
          page.next_cursor,
          encodeHistoryCursor(historyCursor{std::string(session_id), kHistoryStorageRevision, snapshot,
                                            page.messages.back().position, kHistoryProjectionVersion, md.generation}));
    }
    std::reverse(page.messages.begin(), page.messages.end());
    return page;
  };
  auto page = run();
  (void)handle->Close();
  // Reports damage met while reading, so that the next open checks a file whose size and time have
  // not changed.
  if (!page.ok()) noteHistoryIndexError(path, page.error());
  return page;
}

// Finds where a message stood at a snapshot and returns a window cursor to it. A snapshot of 0
// stands for the newest indexed sequence.
Result<MessageLocation> Query::LocateMessage(const Context& ctx, std::string_view host_id, std::string_view session_id,
                                             std::string_view message_id, uint64_t snapshot_sequence) {
  TW_TRY(validate(host_id, session_id));
  const std::string id(TrimSpace(message_id));
  if (id.empty()) return Error::New("session: message id is required");
  if (!persistence_) return Error::New("session: history locator requires filesystem persistence");
  const std::string path = historyIndexPath(persistence_->Root(), session_id);
  TW_ASSIGN_OR_RETURN(bool ready, historyLocatorReady(ctx, session_id, path));
  if (!ready) {
    MessageLocation preparing;
    preparing.status = "preparing";
    preparing.message_id = id;
    return preparing;
  }
  TW_ASSIGN_OR_RETURN(std::shared_ptr<projectiondb::DB> handle, openHistoryIndex(ctx, path));
  auto run = [&]() -> Result<MessageLocation> {
    TW_ASSIGN_OR_RETURN(projectiondb::Conn db, handle->Acquire(ctx));
    TW_ASSIGN_OR_RETURN(historyIndexMetadata md, readHistoryIndexMetadata(ctx, db));
    MessageLocation loc;
    loc.status = "ready";
    loc.message_id = id;
    loc.snapshot_sequence = snapshot_sequence == 0 ? md.durableSequence : snapshot_sequence;
    loc.coverage_sequence = md.durableSequence;
    loc.generation = md.generation;
    // The log may be ahead of the locator. If 61 is indexed and 66 asked for, "not_found" could be
    // wrong, so the answer is "preparing".
    if (md.durableSequence < loc.snapshot_sequence) {
      loc.status = "preparing";
      return loc;
    }
    const auto snap = static_cast<int64_t>(loc.snapshot_sequence);
    bool found = false;
    // Picks the version valid at the snapshot: begun at or before it, and not ended or ended after
    // it.
    TW_TRY(
        db.Query("SELECT m.position, m.visible_turn FROM messages m WHERE m.message_id = ?2 AND "
                 "m.event_sequence <= ?1 AND (m.valid_to = 0 OR m.valid_to > ?1) ORDER BY m.version DESC LIMIT 1",
                 {snap, id}, [&](const projectiondb::Row& r) -> Error {
                   loc.position = r.Int(0);
                   loc.visible_turn = r.Int(1);
                   found = true;
                   return Error();
                 }));
    if (!found) {
      loc.status = "not_found";
      return loc;
    }
    // A walk to older messages excludes its boundary, hence the + 1: for position 10 the cursor
    // holds 11, and the window it opens ends with the message itself.
    TW_ASSIGN_OR_RETURN(loc.cursor, encodeHistoryWindowCursor(historyWindowCursor{
                                        std::string(session_id), kHistoryStorageRevision, loc.snapshot_sequence,
                                        loc.position + 1, "older", kHistoryProjectionVersion, md.generation}));
    return loc;
  };
  auto loc = run();
  (void)handle->Close();
  if (!loc.ok()) noteHistoryIndexError(path, loc.error());
  return loc;
}

}  // namespace tw::session
