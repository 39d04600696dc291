// How each commit and event of a session log changes the history locator.

#include <algorithm>

#include "agent/user_message_text.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "provider/tool_run_state.h"
#include "session/catalog_metadata.h"
#include "session/errors.h"
#include "session/history_locator.h"
#include "session/message_identities.h"
#include "session/projection.h"

namespace tw::session {

namespace {

using projectiondb::Value;
using Rows = std::vector<std::vector<Value>>;

// Caps the rows in one INSERT so the number of bound parameters stays bounded: the widest rows
// here have 15 values, giving at most 1,920 per statement.
constexpr size_t kInsertBatch = 128;

struct historyMessagePayload {
  // Optional so that a payload without a message can be told from one with an empty message;
  // indexMessageRecord reports the former as damaged.
  std::optional<provider::Message> message;
};
TW_JSON_FIELDS(historyMessagePayload, TW_JSON_FIELD(message, "message"));

struct toolStatePayload {
  std::string id;
  std::string run_state;
  std::string action;
};
TW_JSON_FIELDS(toolStatePayload, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(run_state, "runState"),
               TW_JSON_FIELD(action, "action"));

struct displayNoticePayload {
  std::string type;
  // Kept as raw JSON because indexDisplayNotice stores these very bytes as the message body.
  json::RawMessage display_record;
};
TW_JSON_FIELDS(displayNoticePayload, TW_JSON_FIELD(type, "type"), TW_JSON_FIELD(display_record, "displayRecord"));

Value text(std::string_view s) {
  return Value(std::string(s));
}
Value num(int64_t v) {
  return Value(v);
}

// An assistant message that holds only tool calls has blank content and is not an answer, so it
// never becomes a turn's final message.
bool isAnswer(const provider::Message& m) {
  return m.role == provider::kRoleAssistant && !m.local_only &&
         (!TrimSpace(m.content).empty() || !TrimSpace(m.raw_content).empty());
}

// Closes the current version at seq and keeps the row, so older views can still be read. An id
// without a current row matches nothing and is no error. It sees only rows already in the table,
// so queued message rows must be flushed first.
Error expire(historyBuildState& st, uint64_t seq, std::string_view id) {
  return st.tx->Exec("UPDATE messages SET current=0, valid_to=? WHERE message_id=? AND current=1",
                     {num(static_cast<int64_t>(seq)), text(id)});
}

Error insertContentRef(const Context& ctx, historyBuildState& st, const sessioncontent::Ref& ref) {
  TW_TRY(ctx.Err());
  // Only queued here. The same digest may be queued many times, since the flush ignores conflicts.
  st.content_rows.push_back({text(ref.digest), num(ref.bytes), text(ref.index_digest)});
  return {};
}

// Adds a message or, with upsert, a new version of it. A known id keeps its position and visible
// turn; a new id gets the next position. Without upsert a known id is skipped, which also drops a
// second copy within one replacement.
Error indexOneMessageBody(const Context& ctx, historyBuildState& st, const provider::Message& m, std::string_view body,
                          bool upsert, uint64_t seq) {
  const std::string id(TrimSpace(m.id));
  if (id.empty()) return Error::New("session: indexed message has no stable id");
  const bool user = agent::IsUserAuthoredTurnMessage(m);
  const bool present = st.positions.count(id) > 0;
  int64_t position, visible;
  if (present) {
    if (!upsert) return {};
    position = st.positions[id];
    visible = st.visible[id];
  } else {
    position = ++st.highest_position;
    // Counted before it is assigned, so a user message opens its own turn and the messages after
    // it share that number. Those before the first user message have turn 0.
    if (user) st.visible_turns++;
    visible = st.visible_turns;
    st.positions[id] = position;
    st.visible[id] = visible;
  }
  // Versions continue from the highest ever used for the id, even after a retraction or
  // replacement, so an id and version pair is not reused.
  const int64_t version = ++st.versions[id];
  if (upsert && present) {
    // The version to expire may still be in the queue, where the UPDATE cannot reach it. Without
    // this flush, two upserts in a row would leave both rows current.
    TW_TRY(flushHistoryBuildRows(ctx, st));
    TW_TRY(expire(st, seq, id));
  }
  if (!st.content) return Error::New("session content store unavailable");
  // The body goes to the content store before the row that names its digest is queued, so the
  // locator does not point at content that was never stored.
  TW_ASSIGN_OR_RETURN(sessioncontent::Ref ref,
                      st.content->PutBytes(ctx, body, sessioncontent::Metadata{"application/json", ""}));
  TW_TRY(insertContentRef(ctx, st, ref));
  for (const auto& in : m.image_inputs) {
    // Only attachments with a known digest have content to reference.
    if (in.kind == "attachment" && in.attachment && !in.attachment->content.digest.empty()) {
      TW_TRY(insertContentRef(ctx, st, in.attachment->content));
    }
  }
  const char* kLink =
      "INSERT INTO tool_links(message_id,digest,call_id,is_result,state) VALUES(?,?,?,?,?) ON CONFLICT DO NOTHING";
  if (m.role == provider::kRoleTool && !m.tool_call_id.empty()) {
    TW_TRY(st.tx->Exec(
        kLink, {text(id), text(ref.digest), text(m.tool_call_id), num(1), text(provider::ToolResultRunState(m))}));
  }
  for (const auto& call : m.tool_calls) {
    // A call without an id could not be matched to its result.
    if (call.id.empty()) continue;
    // The message that makes a call cannot know how it ended, hence "unknown"; the link for the
    // tool's own message carries the state of the result.
    TW_TRY(st.tx->Exec(kLink, {text(id), text(ref.digest), text(call.id), num(0), text("unknown")}));
  }
  // The flush inserts without naming columns, so these 15 values must follow the table's order,
  // the same as the column list in renumberVisibleTurns. The zero is valid_to, meaning still open,
  // and the later 1 marks the row current.
  st.message_rows.push_back({text(id), num(version), num(position), num(static_cast<int64_t>(seq)), num(0),
                             text(m.role), text(messagePreview(m)), Value(nullptr), text(ref.digest), num(ref.bytes),
                             text(ref.index_digest), num(1), text(""), num(visible), num(user ? 1 : 0)});
  return {};
}

Result<std::string> messageBody(const provider::Message& m) {
  return m.MarshalJSON();
}

// Recomputes turn numbers as a running count of user messages by position. If the user message of
// turn 2 is retracted, its reply drops from 2 to 1 and the next user message from 3 to 2. Each
// changed message gets a new version, so the old numbering stays in the expired rows.
Error renumberVisibleTurns(const Context& ctx, historyBuildState& st, uint64_t seq) {
  struct change {
    std::string id;
    int64_t ordinal;
  };
  // Collected first and applied afterwards, so the table is not changed while the query is still
  // reading it.
  std::vector<change> changes;
  TW_TRY(st.tx->Query(
      "SELECT message_id, visible_turn, SUM(visible_user) OVER (ORDER BY position ROWS UNBOUNDED PRECEDING) "
      "FROM messages WHERE current=1 ORDER BY position",
      {}, [&](const projectiondb::Row& r) -> Error {
        if (r.Int(1) != r.Int(2)) changes.push_back({r.Text(0), r.Int(2)});
        return {};
      }));
  for (const change& c : changes) {
    TW_TRY(ctx.Err());
    const int64_t old_version = st.versions[c.id];
    TW_TRY(expire(st, seq, c.id));
    const int64_t version = old_version + 1;
    // Copies the row just expired, changing only version, sequence, validity and turn. The content
    // digest is reused, so nothing is stored again.
    TW_TRY(st.tx->Exec(
        "INSERT INTO messages(message_id,version,position,event_sequence,valid_to,role,preview,inline,"
        "content_digest,content_bytes,content_index_digest,current,search_text,visible_turn,visible_user) "
        "SELECT message_id,?,position,?,0,role,preview,inline,content_digest,content_bytes,content_index_digest,1,"
        "search_text,?,visible_user FROM messages WHERE message_id=? AND version=?",
        {num(version), num(static_cast<int64_t>(seq)), num(c.ordinal), text(c.id), num(old_version)}));
    st.versions[c.id] = version;
    st.visible[c.id] = c.ordinal;
  }
  // Takes the highest number still in use, so the next user message continues without a gap. With
  // nothing left it returns to 0.
  int64_t top = 0;
  for (const auto& [id, v] : st.visible) top = std::max(top, v);
  st.visible_turns = top;
  return {};
}

Error indexRetraction(const Context& ctx, historyBuildState& st, const Event& e) {
  TW_ASSIGN_OR_RETURN(std::vector<std::string> ids, retractedMessageIDs(e));
  // Both the expiry and the renumbering work on the table, so queued messages have to be there
  // first.
  TW_TRY(flushHistoryBuildRows(ctx, st));
  for (const std::string& id : ids) {
    TW_TRY(expire(st, e.sequence, id));
    // The id is forgotten as current but its version count stays, so a later message with the same
    // id is added at a new position under a higher version.
    st.positions.erase(id);
    st.visible.erase(id);
  }
  return renumberVisibleTurns(ctx, st, e.sequence);
}

// Records a turn for an answer that came with a replacement and not through turn events. A start
// of 0 and an end equal to the work duration keep the difference between them right, though
// neither is a real time of day.
Error seedTurn(historyBuildState& st, uint64_t seq, int64_t j, const provider::Message& answer) {
  char name[64];
  // The sequence and turn number make the id repeatable: turn 2 of a replacement at sequence 40 is
  // "seed:40:2", and indexing it again overwrites the same row.
  std::snprintf(name, sizeof name, "seed:%llu:%lld", static_cast<unsigned long long>(seq), static_cast<long long>(j));
  return st.tx->Exec(
      "INSERT OR REPLACE INTO turn_summaries(turn_id,start_sequence,end_sequence,started_at,ended_at,"
      "final_message_id) VALUES(?,?,?,0,?,?)",
      {text(name), num(static_cast<int64_t>(seq)), num(static_cast<int64_t>(seq)), num(answer.work_duration_ms),
       text(TrimSpace(answer.id))});
}

// Expires the whole current history and indexes the given messages from position 1 again.
// st.versions is not cleared, so messages that survive the replacement get a new version and do
// not clash with their expired rows.
Error indexReplacement(const Context& ctx, historyBuildState& st, const Event& e, std::string_view payload) {
  Event resolved = e;
  resolved.payload = json::RawMessage(std::string(payload));
  TW_ASSIGN_OR_RETURN(MessagePtrs messages, replacementEventMessages(resolved));
  TW_TRY(flushHistoryBuildRows(ctx, st));
  TW_TRY(st.tx->Exec("UPDATE messages SET current=0, valid_to=? WHERE current=1",
                     {num(static_cast<int64_t>(e.sequence))}));
  st.highest_position = 0;
  st.visible_turns = 0;
  st.positions.clear();
  st.visible.clear();
  int64_t j = 0;
  MessagePtr pending;
  for (const MessagePtr& m : messages) {
    if (!m) continue;
    if (m->role == provider::kRoleUser) {
      // A user message closes the turn before it. For user, answer A, answer B, user, answer C, B
      // is saved as turn 1 here and C as turn 2 after the loop; A is overwritten. A turn without
      // an answer gets no summary.
      if (pending) TW_TRY(seedTurn(st, e.sequence, j, *pending));
      pending.reset();
      j++;
    }
    if (isAnswer(*m)) pending = m;
    TW_ASSIGN_OR_RETURN(std::string body, messageBody(*m));
    TW_TRY(indexOneMessageBody(ctx, st, *m, body, false, e.sequence));
  }
  if (pending) TW_TRY(seedTurn(st, e.sequence, j, *pending));
  return {};
}

Error indexMessageRecord(const Context& ctx, historyBuildState& st, const Event& e, std::string_view payload) {
  historyMessagePayload p;
  if (Error err = json::UnmarshalStrict(payload, p); err) return damagedPayload(err, e);
  if (!p.message) return damagedPayload(Error(), e);
  const provider::Message& m = *p.message;
  // A completion for a message already in the index changes nothing, and returning here also
  // leaves the turn's final message as it is.
  if (e.kind == "message/complete" && st.positions.count(std::string(TrimSpace(m.id)))) return {};
  if (!st.turn.empty() && isAnswer(m)) {
    // Later answers overwrite earlier ones, so the last one of the turn stands. MAX keeps the end
    // from moving back when an answer reports a shorter duration.
    TW_TRY(st.tx->Exec(
        "UPDATE turn_summaries SET final_message_id=?, ended_at=MAX(ended_at, started_at+?) WHERE turn_id=?",
        {text(TrimSpace(m.id)), num(m.work_duration_ms), text(st.turn)}));
  }
  TW_ASSIGN_OR_RETURN(std::string body, messageBody(m));
  return indexOneMessageBody(ctx, st, m, body, e.kind == "message/upsert", e.sequence);
}

// Tracks tool states for events in or out of a turn, and then the turn's own figures if the commit
// names one. A tool/call passes through both parts.
Error indexTurnEvent(historyBuildState& st, const Event& e, std::string_view payload) {
  const std::string& k = e.kind;
  if (k == "tool/call" || k == "tool/start" || k == "tool/result") {
    toolStatePayload p;
    TW_TRY(json::UnmarshalInto(payload, p));
    // A call is pending, a start is running, and a result brings its own state, stored as
    // "unknown" if empty. Each event replaces the row, so the latest state wins.
    std::string state = k == "tool/call" ? "pending" : k == "tool/start" ? "running" : p.run_state;
    if (!p.id.empty()) {
      TW_TRY(st.tx->Exec("INSERT OR REPLACE INTO tool_states(call_id,sequence,state) VALUES(?,?,?)",
                         {text(p.id), num(static_cast<int64_t>(e.sequence)), text(state.empty() ? "unknown" : state)}));
    }
  }
  if (st.turn.empty()) return {};
  if (k == "assistant/attempt" || k == "tool/call") {
    toolStatePayload p;
    TW_TRY(json::UnmarshalInto(payload, p));
    // An attempt is counted when it begins, not on its later actions. The conflict clause keeps a
    // repeated id from counting twice.
    if (!p.id.empty() && (k == "tool/call" || p.action == "begin")) {
      TW_TRY(st.tx->Exec("INSERT INTO turn_counts(turn_id,kind,id,sequence) VALUES(?,?,?,?) ON CONFLICT DO NOTHING",
                         {text(st.turn), text(k), text(p.id), num(static_cast<int64_t>(e.sequence))}));
    }
    return {};
  }
  if (k == "turn/start") {
    return st.tx->Exec(
        "INSERT INTO turn_summaries(turn_id,start_sequence,started_at) VALUES(?,?,?) "
        "ON CONFLICT(turn_id) DO UPDATE SET start_sequence=excluded.start_sequence, started_at=excluded.started_at",
        {text(st.turn), num(static_cast<int64_t>(e.sequence)), num(st.commit_time_ms)});
  }
  if (k == "turn/end") {
    return st.tx->Exec("UPDATE turn_summaries SET end_sequence=?, ended_at=MAX(ended_at, ?) WHERE turn_id=?",
                       {num(static_cast<int64_t>(e.sequence)), num(st.commit_time_ms), text(st.turn)});
  }
  return {};
}

Error indexDisplayNotice(const Context& ctx, historyBuildState& st, const Event& e, std::string_view payload) {
  if (TrimSpace(payload).empty()) return {};
  displayNoticePayload p;
  TW_TRY(json::UnmarshalInto(payload, p));
  // Other diagnostic types are ignored without error, while a record of these two types that fails
  // the checks below stops the indexing.
  if (p.type != "display-notice-v1" && p.type != "session-maintenance-v1") return {};
  provider::Message m;
  const std::string record = p.display_record.str();
  Error err = json::UnmarshalInto(record, m);
  const bool ok = !err && !TrimSpace(m.id).empty() &&
                  ((p.type == "display-notice-v1" && m.role == "notice") ||
                   (p.type == "session-maintenance-v1" && m.role == "compaction"));
  if (!ok) return Error::New("invalid persisted display notice");
  // The original record is stored as it stands, not encoded again. Maintenance records may be
  // updated under the same id; display notices keep their first form.
  return indexOneMessageBody(ctx, st, m, record, p.type == "session-maintenance-v1", e.sequence);
}

// Lists the kinds whose handlers read the payload. A handler for a kind missing here would get an
// empty string, so a new one must be added. Skipping the rest saves fetching referenced content,
// and turn/start and turn/end need only the commit's own fields.
bool needsPayload(std::string_view kind) {
  static const std::set<std::string, std::less<>> kinds = {
      "diagnostic",        "submission/accepted", "tool/call",      "tool/start",      "tool/result",
      "assistant/attempt", "message/complete",    "message/upsert", "message/retract", "history/replace"};
  return kinds.count(kind) > 0;
}

std::string commitTime(const Commit& c) {
  if (!c.created_at.value) return tw::Time().FormatRFC3339Nano();
  return FormatRFC3339Nano(*c.created_at.value);
}

}  // namespace

// Splits the rows into statements of at most 128: 300 rows go out as 128, 128 and 44, and no rows
// run no statement. A failure leaves the earlier batches applied, so callers need a transaction to
// undo them.
Error insertHistoryRows(const Context& ctx, projectiondb::Conn& tx, std::string_view prefix, size_t width,
                        const Rows& rows, std::string_view suffix) {
  for (size_t start = 0; start < rows.size(); start += kInsertBatch) {
    TW_TRY(ctx.Err());
    const size_t end = std::min(rows.size(), start + kInsertBatch);
    std::string sql(prefix);
    std::vector<Value> args;
    args.reserve((end - start) * width);
    std::string group = "(";
    for (size_t i = 0; i < width; i++) group += i ? ",?" : "?";
    group += ")";
    for (size_t r = start; r < end; r++) {
      if (rows[r].size() != width) return Error::New("session: invalid history index row width");
      if (r > start) sql += ",";
      sql += group;
      args.insert(args.end(), rows[r].begin(), rows[r].end());
    }
    sql += suffix;
    TW_TRY(tx.Exec(sql, args));
  }
  return {};
}

Error insertHistoryRows(const Context& ctx, projectiondb::Conn& tx, std::string_view prefix, size_t width,
                        const Rows& rows) {
  return insertHistoryRows(ctx, tx, prefix, width, rows, "");
}

// Writes out the queued rows and clears each queue only after its insert succeeds. It must run
// before a commit and before any statement that reads or changes messages, since those see only
// the table.
Error flushHistoryBuildRows(const Context& ctx, historyBuildState& st) {
  TW_TRY(insertHistoryRows(ctx, *st.tx, "INSERT INTO transactions VALUES", 7, st.transaction_rows));
  st.transaction_rows.clear();
  TW_TRY(insertHistoryRows(ctx, *st.tx, "INSERT INTO events VALUES", 6, st.event_rows));
  st.event_rows.clear();
  TW_TRY(insertHistoryRows(ctx, *st.tx, "INSERT INTO content_refs(digest,bytes,index_digest) VALUES", 3,
                           st.content_rows, " ON CONFLICT DO NOTHING"));
  st.content_rows.clear();
  TW_TRY(insertHistoryRows(ctx, *st.tx, "INSERT INTO messages VALUES", 15, st.message_rows));
  st.message_rows.clear();
  return {};
}

// Diagnostics and accepted submissions are finished here and never touch the turn figures. Other
// kinds pass through indexTurnEvent first, and then message kinds go on to their own handler.
Error indexMessageEvent(const Context& ctx, historyBuildState& st, const Event& e, std::string_view payload) {
  if (e.kind == "diagnostic") return indexDisplayNotice(ctx, st, e, payload);
  if (e.kind == "submission/accepted") {
    SubmissionReceipt r;
    TW_TRY(json::UnmarshalInto(payload, r));
    return st.tx->Exec(
        "INSERT INTO submissions(session_id,submission_id,message_id,sequence) VALUES(?,?,?,?) "
        "ON CONFLICT DO NOTHING",
        {text(r.session_id), text(r.submission_id), text(r.message_id), num(static_cast<int64_t>(e.sequence))});
  }
  TW_TRY(indexTurnEvent(st, e, payload));
  if (e.kind == "message/complete" || e.kind == "message/upsert") return indexMessageRecord(ctx, st, e, payload);
  if (e.kind == "message/retract") {
    Event resolved = e;
    // The payload may have come from the content store, so a copy of the event carries the
    // resolved text for the parser.
    resolved.payload = json::RawMessage(std::string(payload));
    return indexRetraction(ctx, st, resolved);
  }
  if (e.kind == "history/replace") return indexReplacement(ctx, st, e, payload);
  return {};
}

// Indexes one commit, setting the turn and time that its events share. st.tx must be in an open
// transaction, and the caller flushes at the end because rows may still be queued on return.
Error indexHistoryCommit(const Context& ctx, historyBuildState& st, const Commit& c) {
  st.turn = c.turn_id;
  st.commit_time_ms =
      c.created_at.value
          ? std::chrono::duration_cast<std::chrono::milliseconds>(c.created_at.value->time_since_epoch()).count()
          : 0;
  st.transaction_rows.push_back({text(c.id), num(static_cast<int64_t>(c.first_sequence)),
                                 num(static_cast<int64_t>(c.LastSequence())), text(c.operation_id),
                                 text(c.operation_hash), text(c.turn_id), text(commitTime(c))});
  for (const Event& e : c.events) {
    // The sequence of the latest replacement names the view, and it ends up in the generation
    // stored with the metadata.
    if (e.kind == "history/replace") st.view_sequence = e.sequence;
    if (e.payload_ref) TW_TRY(insertContentRef(ctx, st, *e.payload_ref));
    st.event_rows.push_back({num(static_cast<int64_t>(e.sequence)), text(c.id), text(e.id), text(e.kind),
                             text(e.payload_ref ? e.payload_ref->digest : ""),
                             num(e.payload_ref ? e.payload_ref->bytes : 0)});
    std::string payload;
    if (needsPayload(e.kind)) {
      if (e.payload_ref) {
        TW_ASSIGN_OR_RETURN(payload, resolveContentPayload(ctx, st.content, *e.payload_ref));
      } else {
        payload = e.payload.str();
      }
    }
    TW_TRY(indexMessageEvent(ctx, st, e, payload));
    // Called once the event is fully indexed, so a rebuild can checkpoint between events, even
    // inside one commit.
    if (st.after_event) TW_TRY(st.after_event(e));
  }
  return {};
}

// Restores the counters and maps that indexing needs to continue. Content store, connection and
// view sequence are not set here; the caller fills them in.
Result<historyBuildState> loadCurrentHistoryState(const Context& ctx, projectiondb::Conn& db) {
  TW_TRY(ctx.Err());
  historyBuildState st;
  TW_TRY(
      db.Query("SELECT message_id, MAX(CASE WHEN current=1 THEN position ELSE 0 END), "
               "MAX(CASE WHEN current=1 THEN visible_turn ELSE 0 END), MAX(version) FROM messages GROUP BY message_id",
               {}, [&](const projectiondb::Row& r) -> Error {
                 const std::string id = r.Text(0);
                 st.versions[id] = r.Int(3);
                 const int64_t pos = r.Int(1);
                 // Positions start at 1, so 0 means the id has no current row. Such an id still
                 // keeps its highest version, which a message that returns under it must exceed.
                 if (pos != 0) {
                   st.positions[id] = pos;
                   st.visible[id] = r.Int(2);
                   st.highest_position = std::max(st.highest_position, pos);
                   st.visible_turns = std::max(st.visible_turns, r.Int(2));
                 }
                 return {};
               }));
  return st;
}

}  // namespace tw::session
