// History windows: pages of a session's visible messages read from the
// history locator at a fixed snapshot, walked older or newer by cursor.

#include "session/history_window.h"

#include <algorithm>
#include <limits>

#include "base/crypto.h"
#include "base/strings.h"
#include "secrets/mask.h"
#include "secrets/structured.h"
#include "session/frames.h"
#include "session/history_rows.h"
#include "session/manifest.h"
#include "session/query.h"
#include "textutil/clip.h"

namespace tw::session {

namespace {

// A requested limit below 1 becomes 32 and one above 100 becomes 100, so 0 gives 32 and 500 gives
// 100.
constexpr int kDefaultWindowLimit = 32;
constexpr int kMaxWindowLimit = 100;

// The visibility of a row at snapshot ?: written by then and not yet
// superseded.
constexpr std::string_view kVisibleAt = "m.event_sequence <= ?1 AND (m.valid_to = 0 OR m.valid_to > ?1)";

}  // namespace

// The cursor is JSON in the unpadded URL-safe Base64 alphabet, so it can travel in a query string
// without escaping. It is encoded, not signed or encrypted: a client can read and alter it, which
// is why ReadHistoryWindow checks the decoded fields.
Result<std::string> encodeHistoryWindowCursor(const historyWindowCursor& c) {
  TW_ASSIGN_OR_RETURN(std::string text, json::Marshal(c));
  return Base64Encode(text, Base64::kRawURL);
}

// Fails on bad Base64 or bad JSON but does not judge the values; ReadHistoryWindow compares them
// with the session and the index before using them.
Result<historyWindowCursor> decodeHistoryWindowCursor(std::string_view text) {
  TW_ASSIGN_OR_RETURN(std::string raw, Base64Decode(text, Base64::kRawURL));
  historyWindowCursor c;
  TW_TRY(json::UnmarshalInto(raw, c));
  return c;
}

// Accepts the current generation itself or that generation followed by a colon and a suffix. With
// current "g1", both "g1" and "g1:2" match while "g12" does not, because the character after the
// prefix must be the colon. An empty current generation matches nothing, not even an empty
// snapshot generation.
bool exportGenerationMatches(std::string_view snapshot_generation, std::string_view current) {
  if (current.empty()) return false;
  if (snapshot_generation == current) return true;
  return snapshot_generation.size() > current.size() && snapshot_generation.starts_with(current) &&
         snapshot_generation[current.size()] == ':';
}

// Masking runs on the whole text before white space is collapsed and the result clipped, so the
// masker sees values in full and not cut at the clip limit. The limit counts grapheme clusters,
// not bytes.
std::string outlineText(std::string_view text, int clusters) {
  const std::string masked = secrets::Masker().String(text);
  // Split at runs of Unicode white space and join with single spaces.
  std::string collapsed;
  // A space is remembered here and written only when a further visible character follows. Leading
  // white space is dropped because collapsed is still empty, and trailing white space is never
  // flushed: "  a \n b " becomes "a b".
  bool pending_space = false;
  size_t i = 0;
  while (i < masked.size()) {
    DecodedRune r = DecodeRune(std::string_view(masked).substr(i));
    // Advancing by at least one byte keeps the loop finite even if the decoder reports size 0. The
    // original bytes are copied, not a re-encoded rune.
    const size_t n = r.size > 0 ? static_cast<size_t>(r.size) : 1;
    if (IsSpaceRune(r.rune)) {
      pending_space = !collapsed.empty();
    } else {
      if (pending_space) collapsed.push_back(' ');
      pending_space = false;
      collapsed.append(masked, i, n);
    }
    i += n;
  }
  return textutil::ClipGraphemes(collapsed, clusters, "…");
}

// Column order is a contract with readHistoryRow, which reads by index, so change both together.
// Parameters ?1 and ?2 are taken here, so callers number theirs from ?3. A row with event_sequence
// 10 and valid_to 20 is visible at snapshots 10 to 19 and gone at 20, where its successor takes
// over. A message without a matching submission yields an empty id instead of NULL.
std::string historyRowSelect() {
  return "SELECT m.message_id, m.position, m.version, m.role, m.preview, m.event_sequence, m.visible_turn, m.inline, "
         "m.content_digest, m.content_bytes, m.content_index_digest, "
         "COALESCE((SELECT s.submission_id FROM submissions s WHERE s.message_id = m.message_id "
         "AND s.sequence <= m.event_sequence AND s.session_id = ?2 LIMIT 1), '') "
         "FROM messages m WHERE " +
         std::string(kVisibleAt);
}

// Copies the columns as stored. Preview and inline body are not masked yet; takeHistoryRow does
// that before a message joins a window.
historyRow readHistoryRow(const projectiondb::Row& r) {
  historyRow row;
  row.message.message_id = r.Text(0);
  row.message.position = r.Int(1);
  row.message.version = static_cast<int>(r.Int(2));
  row.message.role = r.Text(3);
  row.message.preview = r.Text(4);
  row.message.event_sequence = static_cast<uint64_t>(r.Int(5));
  row.message.visible_turn = static_cast<int>(r.Int(6));
  row.inline_body = r.Text(7);
  row.content_digest = r.Text(8);
  row.content_bytes = r.Int(9);
  row.content_index_digest = r.Text(10);
  row.message.submission_id = r.Text(11);
  return row;
}

// The highest turn number serves as the total, so this is not a count of rows. MAX over no rows is
// NULL, which COALESCE turns into 0.
Result<int64_t> totalTurnsAt(projectiondb::Conn& db, uint64_t snapshot) {
  int64_t total = 0;
  TW_TRY(db.Query("SELECT COALESCE(MAX(m.visible_turn), 0) FROM messages m WHERE " + std::string(kVisibleAt),
                  {static_cast<int64_t>(snapshot)}, [&](const projectiondb::Row& r) -> Error {
                    total = r.Int(0);
                    return Error();
                  }));
  return total;
}

// Turns a stored row into a message fit to send and charges its size to the plan. Returns false
// when the row does not fit the page's byte budget, in which case the caller must drop it and
// stop. The caller also raises plan.taken for each row it keeps, since the first row is judged
// differently from later ones.
Result<bool> Query::takeHistoryRow(const Context& ctx, historyBodyPlan& plan, historyRow& row) {
  PersistentMessage& m = row.message;
  m.preview = plan.mask.String(m.preview);
  if (!row.inline_body.empty()) m.inline_body = json::RawMessage(secrets::JSON(plan.mask, row.inline_body));
  if (!row.content_digest.empty()) {
    sessioncontent::Ref ref{row.content_digest,       row.content_bytes,        "application/json", "",
                            row.content_index_digest, kHistoryContentBlockBytes};
    // The body is handed out only in its masked form: the projection stores
    // it masked and names that object.
    TW_ASSIGN_OR_RETURN(sessioncontent::Ref projected, projectHistoryContent(ctx, plan.session_dir, ref));
    // The masked body is granted whether it goes out inline or by reference:
    // its reader has seen it either way, and field reads of the row need it.
    authorizeContentForGeneration(plan.session_id, plan.storage_generation, projected.digest, projected.bytes,
                                  projected.index_digest);
    // A body goes out by reference if it is too large by itself or would push the page over its
    // budget. If the budget were 100 with 70 already used, a body of 40 would become a reference
    // and one of 30 would still be inlined, as the comparison is strict.
    if (projected.bytes > kHistoryInlineBodyBytes || plan.bytes + projected.bytes > kHistoryPageBudgetBytes) {
      m.content_ref = projected;
    } else {
      const sessioncontent::Store store = contentStoreForSessionDir(plan.session_dir);
      TW_ASSIGN_OR_RETURN(std::string body, resolveContentPayload(ctx, &store, projected));
      m.inline_body = json::RawMessage(std::move(body));
    }
  }
  // The charge is the size of the whole encoded message, so previews and metadata count as well as
  // bodies, and a referenced body costs just its reference.
  TW_ASSIGN_OR_RETURN(std::string encoded, json::Marshal(m));
  plan.bytes += static_cast<int64_t>(encoded.size());
  // The first row is kept even when it alone exceeds the budget; otherwise the page would be empty
  // and paging could not move past that row.
  return !(plan.taken > 0 && plan.bytes > kHistoryPageBudgetBytes);
}

// Gathers what stays the same for all rows of a page, so the directory, storage generation and
// masker are looked up once and not per row. A directory that cannot be resolved fails the whole
// page.
Result<Query::historyBodyPlan> Query::historyBodyPlanFor(std::string_view session_id) {
  historyBodyPlan plan;
  plan.session_id = std::string(session_id);
  TW_ASSIGN_OR_RETURN(plan.session_dir, persistence_->sessionDir(session_id, true));
  plan.storage_generation = storageGeneration(session_id);
  plan.mask = secrets::Masker();
  return plan;
}

// Reads one page on either side of a boundary position. Newer takes positions at or above the
// boundary and older takes those below it, so one boundary value splits the history without
// overlap or gap. The caller must have resolved snapshot, boundary and direction, and limit must
// be at least 1. Messages are returned in ascending position for both directions.
Result<HistoryWindowPage> Query::readHistoryWindowPage(const Context& ctx, projectiondb::Conn& db,
                                                       std::string_view session_id, const historyIndexMetadata& md,
                                                       uint64_t snapshot, int64_t boundary, std::string_view direction,
                                                       int limit) {
  HistoryWindowPage page;
  page.status = "ready";
  page.snapshot_sequence = snapshot;
  page.coverage_sequence = md.durableSequence;
  page.generation = md.generation;
  const auto snap = static_cast<int64_t>(snapshot);
  TW_ASSIGN_OR_RETURN(page.total_turns, totalTurnsAt(db, snapshot));
  const bool newer = direction == "newer";
  const std::string sql = historyRowSelect() + (newer ? " AND m.position >= ?3 ORDER BY m.position ASC LIMIT ?4"
                                                      : " AND m.position < ?3 ORDER BY m.position DESC LIMIT ?4");
  std::vector<historyRow> rows;
  // One row beyond the limit is requested to learn whether more exist without a second query. Rows
  // are collected first and their bodies loaded after the query has finished.
  TW_TRY(db.Query(sql, {snap, md.sessionID, boundary, static_cast<int64_t>(limit) + 1},
                  [&](const projectiondb::Row& r) -> Error {
                    rows.push_back(readHistoryRow(r));
                    return Error();
                  }));
  TW_ASSIGN_OR_RETURN(historyBodyPlan plan, historyBodyPlanFor(session_id));
  size_t read = 0;
  for (historyRow& row : rows) {
    TW_TRY(ctx.Err());
    // Counting before the stop checks makes read exceed the number of kept messages whenever a row
    // was left out. With limit 32 and 33 rows, read is 33 and 32 are kept, so more is true; with
    // exactly 32 rows both are 32 and it is false. A stop on the byte budget counts the same way.
    ++read;
    if (page.messages.size() >= static_cast<size_t>(limit)) break;
    TW_ASSIGN_OR_RETURN(bool keep, takeHistoryRow(ctx, plan, row));
    if (!keep) break;
    plan.taken++;
    page.messages.push_back(std::move(row.message));
  }
  const bool more = page.messages.size() < read;
  // Each cursor carries the same snapshot and generation as this page, so later pages see the same
  // state of the history even if messages are added or replaced meanwhile.
  auto cursor = [&](int64_t b, std::string_view dir) -> Result<std::string> {
    return encodeHistoryWindowCursor(historyWindowCursor{std::string(session_id), kHistoryStorageRevision, snapshot, b,
                                                         std::string(dir), kHistoryProjectionVersion, md.generation});
  };
  if (newer) {
    page.has_newer = more;
    page.has_older = boundary > 1;
    // The newer range includes its boundary, so the next page starts one past the last message:
    // after position 40 the cursor holds 41.
    if (more && !page.messages.empty()) {
      TW_ASSIGN_OR_RETURN(page.newer_cursor, cursor(page.messages.back().position + 1, "newer"));
    }
    if (page.has_older) {
      TW_ASSIGN_OR_RETURN(page.older_cursor, cursor(boundary, "older"));
    }
  } else {
    page.has_older = more;
    // Rows are still in descending order here, so back() is the oldest message. Its own position
    // is the right boundary because the older range excludes it. This must run before the reversal
    // below.
    if (more && !page.messages.empty()) {
      TW_ASSIGN_OR_RETURN(page.older_cursor, cursor(page.messages.back().position, "older"));
    }
    // The inner LIMIT 1 makes this an existence test: the count is 0 or 1 however many rows lie at
    // or above the boundary. In this statement ?2 is the boundary, not the session id.
    TW_ASSIGN_OR_RETURN(int64_t newer_rows, db.QueryInt("SELECT COUNT(*) FROM (SELECT 1 FROM messages m WHERE " +
                                                            std::string(kVisibleAt) + " AND m.position >= ?2 LIMIT 1)",
                                                        {snap, boundary}));
    page.has_newer = newer_rows > 0;
    if (page.has_newer) {
      TW_ASSIGN_OR_RETURN(page.newer_cursor, cursor(boundary, "newer"));
    }
    std::reverse(page.messages.begin(), page.messages.end());
  }
  return page;
}

// Adds duration and counts to messages that close a turn. It takes the snapshot from the page, so
// it has to run after readHistoryWindowPage has filled that in. A turn counts as finished only if
// its end lies at or before the snapshot, so an older snapshot does not show results of a later
// end. The two-argument MAX clamps a negative duration to 0.
Error Query::attachHistoryWindowTurnStats(const Context& ctx, projectiondb::Conn& db, HistoryWindowPage& page) {
  const auto snap = static_cast<int64_t>(page.snapshot_sequence);
  for (PersistentMessage& m : page.messages) {
    TW_TRY(ctx.Err());
    std::string turn_id;
    int64_t duration = 0;
    bool found = false;
    TW_TRY(db.Query(
        "SELECT turn_id, MAX(0, ended_at - started_at) FROM turn_summaries WHERE final_message_id = ? "
        "AND end_sequence > 0 AND end_sequence <= ? AND start_sequence <= ? LIMIT 1",
        {m.message_id, snap, static_cast<int64_t>(m.event_sequence)}, [&](const projectiondb::Row& r) -> Error {
          turn_id = r.Text(0);
          duration = r.Int(1);
          found = true;
          return Error();
        }));
    // No finished turn names this message as its final one, so its turn fields stay untouched.
    if (!found) continue;
    m.turn_final = true;
    m.turn_duration_ms = duration;
    int64_t attempts = 0;
    int64_t tools = 0;
    TW_TRY(
        db.Query("SELECT kind, COUNT(*) FROM turn_counts WHERE turn_id = ? AND sequence <= ? "
                 "AND kind IN ('assistant/attempt', 'tool/call') GROUP BY kind",
                 {turn_id, snap}, [&](const projectiondb::Row& r) -> Error {
                   (r.Text(0) == "tool/call" ? tools : attempts) = r.Int(1);
                   return Error();
                 }));
    // With neither attempts nor calls recorded up to the snapshot, both counts are left unset; if
    // just one kind was found, the other is written as 0.
    if (attempts > 0 || tools > 0) {
      m.sampling_count = static_cast<int>(attempts);
      m.tool_count = static_cast<int>(tools);
    }
  }
  return Error();
}

// Gives each assistant message a map from call id to the state of that call at the snapshot. Calls
// are matched on the message version and content digest, so links belonging to another version of
// the message are ignored. A call with a visible result message takes its state from the result
// link; one without falls back to the latest tool state recorded by the snapshot, or "unknown".
Error Query::attachToolObservations(const Context& ctx, projectiondb::Conn& db, std::string_view session_id,
                                    HistoryWindowPage& page) {
  const auto snap = static_cast<int64_t>(page.snapshot_sequence);
  const std::string generation = storageGeneration(session_id);
  for (PersistentMessage& m : page.messages) {
    if (m.role != "assistant") continue;
    TW_TRY(ctx.Err());
    std::map<std::string, ToolObservation> observations;
    TW_TRY(
        db.Query("SELECT c.call_id, r.state, rm.message_id, rm.version, rm.content_digest, rm.content_bytes, "
                 "rm.content_index_digest, "
                 "(SELECT ts.state FROM tool_states ts WHERE ts.call_id = c.call_id AND ts.sequence <= ?1 "
                 " ORDER BY ts.sequence DESC LIMIT 1) "
                 "FROM tool_links c JOIN messages o ON o.message_id = c.message_id AND o.version = ?2 "
                 "LEFT JOIN tool_links r ON r.call_id = c.call_id AND r.is_result = 1 "
                 "LEFT JOIN messages rm ON rm.message_id = r.message_id AND rm.content_digest = r.digest "
                 " AND rm.event_sequence <= ?1 AND (rm.valid_to = 0 OR rm.valid_to > ?1) "
                 "WHERE c.message_id = ?3 AND c.digest = o.content_digest AND c.is_result = 0 "
                 "ORDER BY rm.event_sequence IS NULL, rm.event_sequence DESC",
                 {snap, m.version, m.message_id}, [&](const projectiondb::Row& r) -> Error {
                   const std::string call = r.Text(0);
                   // Tests the joined message and not the result link: a link can exist while its
                   // message is not yet written, or already superseded, at this snapshot.
                   const bool has_result = !r.IsNull(2);
                   ToolObservation obs;
                   if (has_result) {
                     obs.state = r.Text(1);
                     obs.message_id = r.Text(2);
                     obs.version = r.Int(3);
                     if (!r.Text(4).empty()) {
                       obs.content_ref = sessioncontent::Ref{r.Text(4), r.Int(5),  "application/json",
                                                             "",        r.Text(6), kHistoryContentBlockBytes};
                     }
                   } else {
                     obs.state = r.IsNull(7) ? "unknown" : r.Text(7);
                   }
                   auto it = observations.find(call);
                   // The query puts rows with a result first, newest first, so the first result
                   // seen for a call wins. With results at sequences 40 and 25, the one at 40 is
                   // stored and the one at 25 is skipped here.
                   if (it != observations.end() && !it->second.message_id.empty()) return Error();
                   observations.insert_or_assign(call, std::move(obs));
                   return Error();
                 }));
    for (auto& [call, obs] : observations) {
      if (!obs.message_id.empty() && obs.content_ref) {
        authorizeContentForGeneration(session_id, generation, obs.content_ref->digest, obs.content_ref->bytes,
                                      obs.content_ref->index_digest);
      }
    }
    m.tool_observations.clear();
    for (const auto& [call, obs] : observations) {
      TW_ASSIGN_OR_RETURN(std::string encoded, json::Marshal(obs));
      m.tool_observations.emplace(call, json::RawMessage(std::move(encoded)));
    }
  }
  return Error();
}

// Resolves the request to a snapshot, boundary and direction, then reads the page and attaches
// turn and tool details. An index that is not ready, an outdated cursor and a missing anchor are
// reported through the page status, not as errors, so callers must check the status before using
// the messages.
Result<HistoryWindowPage> Query::ReadHistoryWindow(const Context& ctx, std::string_view host_id,
                                                   std::string_view session_id, const HistoryWindowRequest& req) {
  TW_TRY(validate(host_id, session_id));
  if (!persistence_) return Error::New("session: history window requires filesystem persistence");
  int limit = req.limit;
  if (limit < 1) limit = kDefaultWindowLimit;
  if (limit > kMaxWindowLimit) limit = kMaxWindowLimit;
  // Anything other than "newer", including an empty value, walks older.
  const std::string direction = req.direction == "newer" ? "newer" : "older";
  std::string anchor = req.anchor;
  if (anchor.empty()) anchor = req.cursor.empty() ? "newest" : "cursor";
  if (anchor != "newest" && anchor != "cursor" && anchor != "message" && anchor != "turn") {
    return Errorf("session: unknown history window anchor %q", anchor);
  }
  const std::string path = historyIndexPath(persistence_->Root(), session_id);
  TW_ASSIGN_OR_RETURN(bool ready, historyLocatorReady(ctx, session_id, path));
  if (!ready) {
    HistoryWindowPage preparing;
    preparing.status = "preparing";
    return preparing;
  }
  TW_ASSIGN_OR_RETURN(std::shared_ptr<projectiondb::DB> handle, openHistoryIndex(ctx, path));
  // The work sits in a lambda so that the early returns hidden in the macros leave just the
  // lambda, and the handle is still closed afterwards. The connection is local to it and so is
  // released before that close.
  auto run = [&]() -> Result<HistoryWindowPage> {
    TW_ASSIGN_OR_RETURN(projectiondb::Conn db, handle->Acquire(ctx));
    TW_ASSIGN_OR_RETURN(historyIndexMetadata md, readHistoryIndexMetadata(ctx, db));
    HistoryWindowPage page;
    page.coverage_sequence = md.durableSequence;
    page.generation = md.generation;
    page.anchor_message_id = req.message_id;
    page.anchor_turn = req.turn;
    auto stale = [&]() {
      page.status = "stale_cursor";
      return page;
    };
    if (!req.generation.empty() && req.generation != md.generation) return stale();

    // Resolve the anchor to a snapshot, a boundary and a direction.
    const uint64_t coverage = md.durableSequence;
    uint64_t snapshot = coverage;
    if (req.snapshot_sequence) {
      // The index covers events up to coverage only, so a later snapshot cannot be answered from
      // it yet.
      if (*req.snapshot_sequence > coverage) return stale();
      snapshot = *req.snapshot_sequence;
    }
    // With the largest boundary, an older walk from "newest" starts at the last visible row.
    int64_t boundary = std::numeric_limits<int64_t>::max();
    std::string dir = direction;
    if (anchor == "cursor") {
      auto c = decodeHistoryWindowCursor(req.cursor);
      // A cursor is honoured only for the session, storage revision, projection version and
      // generation it was issued under, as its positions are tied to them. An undecodable cursor,
      // an unknown direction or a boundary below 1 also ends as stale. For an accepted cursor, its
      // own snapshot and direction replace those of the request.
      if (!c.ok() || c->session_id != session_id || c->storage_revision != kHistoryStorageRevision ||
          c->projection != kHistoryProjectionVersion || c->generation != md.generation ||
          (c->direction != "older" && c->direction != "newer") || c->boundary <= 0) {
        return stale();
      }
      if (c->snapshot_sequence > coverage) {
        page.snapshot_sequence = coverage;
        return stale();
      }
      snapshot = c->snapshot_sequence;
      boundary = c->boundary;
      dir = c->direction;
    } else if (anchor == "message" || anchor == "turn") {
      page.snapshot_sequence = snapshot;
      const auto snap = static_cast<int64_t>(snapshot);
      std::optional<int64_t> position;
      const std::string sql =
          anchor == "message"
              ? "SELECT m.position FROM messages m WHERE m.message_id = ?2 AND " + std::string(kVisibleAt) +
                    " ORDER BY m.version DESC LIMIT 1"
              : "SELECT MIN(m.position) FROM messages m WHERE m.visible_turn = ?2 AND " + std::string(kVisibleAt);
      const projectiondb::Value key =
          anchor == "message" ? projectiondb::Value(req.message_id) : projectiondb::Value(req.turn);
      TW_TRY(db.Query(sql, {snap, key}, [&](const projectiondb::Row& r) -> Error {
        // MIN over no rows still returns one row holding NULL, so a missing turn shows up here as
        // a NULL, while a missing message returns no row at all. Both leave position empty and
        // lead to "not_found".
        if (!r.IsNull(0)) position = r.Int(0);
        return Error();
      }));
      if (!position) {
        page.status = "not_found";
        return page;
      }
      // The shift keeps the anchor itself on the page: for position 7, older uses 8 and reads 7
      // and below, while newer uses 7 and reads 7 and above.
      boundary = dir == "older" ? *position + 1 : *position;
    }
    TW_ASSIGN_OR_RETURN(HistoryWindowPage window,
                        readHistoryWindowPage(ctx, db, session_id, md, snapshot, boundary, dir, limit));
    TW_TRY(attachHistoryWindowTurnStats(ctx, db, window));
    TW_TRY(attachToolObservations(ctx, db, session_id, window));
    // The window is a fresh page, so the anchor fields set on the earlier one have to be copied
    // again.
    window.anchor_message_id = req.message_id;
    window.anchor_turn = req.turn;
    window.status = "ready";
    return window;
  };
  auto page = run();
  (void)handle->Close();
  // Stale and not-found pages are successful results and are not noted; just a failed run is
  // passed on with the index path.
  if (!page.ok()) noteHistoryIndexError(path, page.error());
  return page;
}

TW_JSON_DEFINE(ToolObservation);
TW_JSON_DEFINE(HistoryWindowRequest);
TW_JSON_DEFINE(HistoryWindowPage);
TW_JSON_DEFINE(historyWindowCursor);
TW_JSON_DEFINE(MessageHistoryPage);
TW_JSON_DEFINE(MessageLocation);
TW_JSON_DEFINE(HistoryOutlineRequest);
TW_JSON_DEFINE(HistoryOutlineEntry);
TW_JSON_DEFINE(HistoryOutlinePage);
TW_JSON_DEFINE(ExportSnapshot);
TW_JSON_DEFINE(SessionOpenView);

}  // namespace tw::session
