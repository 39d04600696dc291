// The history outline (one line per visible user prompt with the answer
// that closed its turn) and the title messages (the first user-authored
// prompts, decoded in full).

#include "agent/user_message_text.h"
#include "base/strings.h"
#include "session/history_locator.h"
#include "session/query.h"

namespace tw::session {

namespace {

constexpr int kOutlineDefaultLimit = 128;
constexpr int kOutlineMaxLimit = 1000;
// Bounds handed to outlineText for the prompt and the answer of an entry. They shorten previews
// the query has already read, not the query itself.
constexpr int kOutlinePromptClusters = 50;
constexpr int kOutlineAnswerClusters = 120;

}  // namespace

// Answers from the history index and does not wait for it: while the index is not ready the page
// says "preparing" and the caller has to ask again, whereas TitleMessages waits.
Result<HistoryOutlinePage> Query::ReadHistoryOutline(const Context& ctx, std::string_view host_id,
                                                     std::string_view session_id, const HistoryOutlineRequest& req) {
  TW_TRY(validate(host_id, session_id));
  if (!persistence_) return Error::New("session: history outline requires filesystem persistence");
  const std::string path = historyIndexPath(persistence_->Root(), session_id);
  TW_ASSIGN_OR_RETURN(bool ready, historyLocatorReady(ctx, session_id, path));
  if (!ready) {
    HistoryOutlinePage preparing;
    preparing.status = "preparing";
    return preparing;
  }
  TW_ASSIGN_OR_RETURN(std::shared_ptr<projectiondb::DB> handle, openHistoryIndex(ctx, path));
  // The TW_ macros return from the innermost lambda. With the work inside run, an early return
  // still reaches Close below, and the connection is destroyed before that.
  auto run = [&]() -> Result<HistoryOutlinePage> {
    TW_ASSIGN_OR_RETURN(projectiondb::Conn db, handle->Acquire(ctx));
    // One read transaction: every query sees the same database state.
    TW_TRY(db.Exec("BEGIN"));
    // The nested lambda does the same for the transaction: an error, a stale cursor and a finished
    // page all come back to the ROLLBACK. Only reads happen in between, so rolling back loses
    // nothing.
    auto body = [&]() -> Result<HistoryOutlinePage> {
      TW_ASSIGN_OR_RETURN(historyIndexMetadata md, readHistoryIndexMetadata(ctx, db));
      HistoryOutlinePage page;
      page.generation = md.generation;
      page.coverage_sequence = md.durableSequence;
      page.snapshot_sequence = req.snapshot_sequence ? *req.snapshot_sequence : md.durableSequence;
      // A cursor of another generation, or a snapshot beyond the durable sequence, cannot be
      // continued. The page then carries the current generation, from which the caller can start
      // over. An empty generation in the request skips the first test.
      if ((!req.generation.empty() && req.generation != md.generation) || page.snapshot_sequence > md.durableSequence) {
        page.status = "stale_cursor";
        return page;
      }
      const auto snap = static_cast<int64_t>(page.snapshot_sequence);
      // A row counts at snapshot ?1 when it was written at or before it and not yet replaced;
      // valid_to 0 means still valid. A row with event_sequence 5 and valid_to 9 is seen at
      // snapshots 5 to 8.
      const std::string visible = "m.event_sequence <= ?1 AND (m.valid_to = 0 OR m.valid_to > ?1)";
      // The highest turn number serves as the total; without visible prompts COALESCE turns the
      // NULL into 0.
      TW_ASSIGN_OR_RETURN(
          page.total_turns,
          db.QueryInt("SELECT COALESCE(MAX(m.visible_turn), 0) FROM messages m WHERE m.visible_user = 1 "
                      "AND " +
                          visible,
                      {snap}));
      const int64_t start = req.start_turn < 2 ? 1 : req.start_turn;
      // A limit of 0 or less becomes 128, and 5000 is cut to 1000.
      int limit = req.limit;
      if (limit < 1) limit = kOutlineDefaultLimit;
      if (limit > kOutlineMaxLimit) limit = kOutlineMaxLimit;
      // The inner SELECT takes the last assistant row of the same turn, at the same snapshot,
      // whose preview is not blank. A turn without one still gets its entry, with an empty answer.
      TW_TRY(db.Query(
          "SELECT m.message_id, m.visible_turn, m.position, m.preview, "
          "COALESCE((SELECT a.preview FROM messages a WHERE a.visible_turn = m.visible_turn AND a.role = 'assistant' "
          " AND trim(a.preview, ' ') <> '' AND a.event_sequence <= ?1 AND (a.valid_to = 0 OR a.valid_to > ?1) "
          " ORDER BY a.position DESC LIMIT 1), '') "
          "FROM messages m WHERE m.visible_user = 1 AND m.visible_turn >= ?2 AND " +
              visible + " ORDER BY m.visible_turn, m.position LIMIT ?3",
          {snap, start, static_cast<int64_t>(limit)}, [&](const projectiondb::Row& r) -> Error {
            HistoryOutlineEntry e;
            e.message_id = r.Text(0);
            e.turn = r.Int(1);
            e.position = r.Int(2);
            e.prompt = outlineText(r.Text(3), kOutlinePromptClusters);
            e.answer = outlineText(r.Text(4), kOutlineAnswerClusters);
            page.entries.push_back(std::move(e));
            return Error();
          }));
      // With 5 turns and a limit of 3, the first page ends at turn 3, so next_turn is 4 and done
      // is false; the second ends at 5, next_turn is 6 and done is true. An empty page keeps
      // start.
      page.next_turn = page.entries.empty() ? start : page.entries.back().turn + 1;
      page.done = page.total_turns < page.next_turn;
      page.status = "ready";
      return page;
    };
    auto page = body();
    (void)db.Exec("ROLLBACK");
    return page;
  };
  auto page = run();
  (void)handle->Close();
  if (!page.ok()) noteHistoryIndexError(path, page.error());
  return page;
}

// Rebuilds one message from its row, whose body lies either inline or in the content store. The
// callers supply the error texts, so that a failure names their own operation.
Result<provider::Message> Query::historyRowMessage(const Context& ctx, std::string_view session_id,
                                                   const PersistentMessage& row, std::string_view budget_error,
                                                   std::string_view short_error, std::string_view decode_prefix) {
  std::string body;
  if (row.content_ref) {
    const sessioncontent::Ref& ref = *row.content_ref;
    // Checked before the first read, so an oversized body costs no I/O.
    if (ref.bytes > kHistoryBodyReadBudget) return Error::New(std::string(budget_error));
    // The bytes gathered so far are also the next offset, so a piece shorter than requested is
    // simply followed by another read.
    while (static_cast<int64_t>(body.size()) < ref.bytes) {
      const int64_t want = std::min<int64_t>(kHistoryContentBlockBytes, ref.bytes - static_cast<int64_t>(body.size()));
      TW_ASSIGN_OR_RETURN(std::string piece,
                          ReadContent(ctx, host_id_, session_id, static_cast<int64_t>(body.size()), want, ref));
      // Without this an empty piece would leave the offset unchanged and the loop would never end.
      if (piece.empty()) return Error::New(std::string(short_error));
      body += piece;
    }
  } else {
    body = row.inline_body.str();
  }
  auto m = json::Unmarshal<provider::Message>(body);
  // An empty prefix hands the decoding error back unwrapped.
  if (!m.ok() && !decode_prefix.empty()) return Errorf("%s: %w", decode_prefix, m.error());
  return m;
}

Result<std::vector<provider::Message>> Query::TitleMessages(const Context& ctx, std::string_view host_id,
                                                            std::string_view session_id, int n) {
  TW_TRY(ctx.Err());
  TW_TRY(validate(host_id, session_id));
  std::vector<provider::Message> out;
  // Asking for nothing succeeds with an empty list even without persistence, but only after the
  // ids were validated.
  if (n < 1) return out;
  if (!persistence_) return Error::New("session: title history requires filesystem persistence");
  const std::string path = historyIndexPath(persistence_->Root(), session_id);
  std::shared_ptr<indexPreparation> prep = prepareHistoryLocator(session_id, path, ctx);
  // The preparation's err is read only after done has been signalled; a cancelled ctx ends the
  // wait.
  TW_TRY(prep->done.Wait(ctx));
  TW_TRY(prep->err);
  HistoryWindowRequest first;
  first.anchor = "newest";
  first.limit = 1;
  TW_ASSIGN_OR_RETURN(HistoryWindowPage newest, ReadHistoryWindow(ctx, host_id, session_id, first));
  if (newest.status != "ready") return Errorf("session: title history is %s", newest.status);
  // Only accepted prompts count towards n: with n = 2 and a second turn that is not user-authored,
  // the result holds turns 1 and 3.
  for (int64_t turn = 1; turn <= newest.total_turns && static_cast<int>(out.size()) < n; ++turn) {
    HistoryWindowRequest req;
    req.anchor = "turn";
    req.turn = turn;
    req.limit = 1;
    req.direction = "older";
    // Pins each turn to the snapshot and generation of the first window, so that events appended
    // meanwhile do not mix into the result.
    req.snapshot_sequence = newest.snapshot_sequence;
    req.generation = newest.generation;
    TW_ASSIGN_OR_RETURN(HistoryWindowPage w, ReadHistoryWindow(ctx, host_id, session_id, req));
    if (w.status != "ready") return Errorf("session: title history is %s", w.status);
    if (w.messages.empty()) continue;
    auto m = historyRowMessage(ctx, session_id, w.messages.back(),
                               "session: title message exceeds the history body read budget",
                               "session: incomplete title message body", "session: decode title message");
    // One unreadable message fails the whole call; prompts already collected are dropped.
    if (!m.ok()) return m.error();
    if (agent::IsUserAuthoredTurnMessage(*m)) out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace tw::session
