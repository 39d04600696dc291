/*
 * Declares plain records and gives all but the user evidence ones a JSON field map right after the
 * struct, so one type serves both in memory and on the wire. The quoted keys, not the member
 * names, are what clients see, and a field marked OmitEmpty can be missing from the object. A
 * window or outline request may name a generation and a snapshot sequence; the page type for the
 * answer carries both again, with a coverage sequence and either cursors or a next turn from which
 * to go on. Cursors travel as text, and the encode and decode pair turns them from and to
 * historyWindowCursor.
 */
#pragma once

// The records that the history readers of the query handle hand to front
// ends: history rows (PersistentMessage), windows and pages of them with
// their opaque cursors, message locations, outlines, user evidence and
// export snapshots. The operations are methods of Query (query.h); the
// helpers here keep no state.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "session/recent_snapshot.h"
#include "session/runtime.h"
#include "sessioncontent/ref.h"

namespace tw::session {

// Taken as bytes, the four limits are multiples of one another: the 2 MiB page budget equals 64
// inline bodies of 32 KiB, and the 8 MiB read budget equals four page budgets or eight content
// blocks of 1 MiB. Changing one value shifts these ratios.
inline constexpr int64_t kHistoryPageBudgetBytes = 2097152;
inline constexpr int64_t kHistoryInlineBodyBytes = 32768;
inline constexpr int64_t kHistoryContentBlockBytes = 1048576;
inline constexpr int64_t kHistoryBodyReadBudget = 8388608;

struct ToolObservation {
  std::string state;
  std::string message_id;
  int64_t version = 0;
  std::optional<sessioncontent::Ref> content_ref;
};
// Only state is written in every case. A version of 0 or an empty message id is left out, so a
// reader must take a missing key as the default value.
TW_JSON_RECORD(ToolObservation, TW_JSON_FIELD(state, "state"), TW_JSON_FIELD(message_id, "messageId", json::OmitEmpty),
               TW_JSON_FIELD(version, "version", json::OmitEmpty),
               TW_JSON_FIELD(content_ref, "contentRef", json::OmitEmpty));

// PersistentMessage (one history row as front ends receive it) is declared
// in recent_snapshot.h; its tool observations hold ToolObservation JSON.

struct HistoryWindowRequest {
  std::string generation;
  // Optional rather than a plain 0, so that a request which names no snapshot can be told from one
  // that names sequence 0.
  std::optional<uint64_t> snapshot_sequence;
  // The anchor picks the starting point. "message", "turn" and "cursor" need the matching field
  // below to be filled in, while "newest" needs none of them.
  std::string anchor;  // "newest", "cursor", "message", "turn"
  std::string message_id;
  int64_t turn = 0;
  std::string cursor;
  std::string direction;  // "newer"; anything else is "older"
  // A limit of 0 is omitted from the JSON, so on the wire it is the same as giving no limit.
  int limit = 0;
};
TW_JSON_RECORD(HistoryWindowRequest, TW_JSON_FIELD(generation, "generation", json::OmitEmpty),
               TW_JSON_FIELD(snapshot_sequence, "snapshotSequence", json::OmitEmpty), TW_JSON_FIELD(anchor, "anchor"),
               TW_JSON_FIELD(message_id, "messageId", json::OmitEmpty), TW_JSON_FIELD(turn, "turn", json::OmitEmpty),
               TW_JSON_FIELD(cursor, "cursor", json::OmitEmpty), TW_JSON_FIELD(direction, "direction", json::OmitEmpty),
               TW_JSON_FIELD(limit, "limit", json::OmitEmpty));

struct HistoryWindowPage {
  std::vector<PersistentMessage> messages;
  std::string status;
  uint64_t snapshot_sequence = 0;
  uint64_t coverage_sequence = 0;
  std::string generation;
  int64_t total_turns = 0;
  // Both flags are written even when false, while an empty cursor is left out. A client can
  // therefore test the flag first and read the cursor only when there is more on that side.
  bool has_older = false;
  bool has_newer = false;
  std::string older_cursor;
  std::string newer_cursor;
  std::string anchor_message_id;
  int64_t anchor_turn = 0;
};
TW_JSON_RECORD(HistoryWindowPage, TW_JSON_FIELD(messages, "messages"), TW_JSON_FIELD(status, "status"),
               TW_JSON_FIELD(snapshot_sequence, "snapshotSequence"),
               TW_JSON_FIELD(coverage_sequence, "coverageSequence"),
               TW_JSON_FIELD(generation, "generation", json::OmitEmpty), TW_JSON_FIELD(total_turns, "totalTurns"),
               TW_JSON_FIELD(has_older, "hasOlder"), TW_JSON_FIELD(has_newer, "hasNewer"),
               TW_JSON_FIELD(older_cursor, "olderCursor", json::OmitEmpty),
               TW_JSON_FIELD(newer_cursor, "newerCursor", json::OmitEmpty),
               TW_JSON_FIELD(anchor_message_id, "anchorMessageId", json::OmitEmpty),
               TW_JSON_FIELD(anchor_turn, "anchorTurn", json::OmitEmpty));

// The position from which a window read continues, together with the session, storage revision,
// snapshot, projection and generation it was made for. A reader needs these to tell whether the
// position still applies.
struct historyWindowCursor {
  std::string session_id;
  int storage_revision = 0;
  uint64_t snapshot_sequence = 0;
  int64_t boundary = 0;
  std::string direction;
  int projection = 0;
  std::string generation;
};
// No key here is marked OmitEmpty, so a boundary of 0 or an empty generation is still spelled out
// in the encoded cursor.
TW_JSON_RECORD(historyWindowCursor, TW_JSON_FIELD(session_id, "sessionId"),
               TW_JSON_FIELD(storage_revision, "storageRevision"), TW_JSON_FIELD(snapshot_sequence, "snapshotSequence"),
               TW_JSON_FIELD(boundary, "boundary"), TW_JSON_FIELD(direction, "direction"),
               TW_JSON_FIELD(projection, "projection"), TW_JSON_FIELD(generation, "generation"));
// The inverse of the decoder below. Decoding gets nothing but the text, so it cannot know which
// session is being read; its caller has to compare the decoded fields with the session at hand.
Result<std::string> encodeHistoryWindowCursor(const historyWindowCursor& c);
// Fails on base64 that is not URL-safe and unpadded, and on bad JSON.
Result<historyWindowCursor> decodeHistoryWindowCursor(std::string_view text);

// Unlike HistoryWindowPage this page goes one way only: it has a single next_cursor with has_more,
// and no anchor.
struct MessageHistoryPage {
  std::vector<PersistentMessage> messages;
  uint64_t snapshot_sequence = 0;
  uint64_t coverage_sequence = 0;
  std::string status;
  int64_t total_turns = 0;
  std::string generation;
  std::string next_cursor;
  bool has_more = false;
};
TW_JSON_RECORD(MessageHistoryPage, TW_JSON_FIELD(messages, "messages"),
               TW_JSON_FIELD(snapshot_sequence, "snapshotSequence"),
               TW_JSON_FIELD(coverage_sequence, "coverageSequence"), TW_JSON_FIELD(status, "status"),
               TW_JSON_FIELD(total_turns, "totalTurns"), TW_JSON_FIELD(generation, "generation"),
               TW_JSON_FIELD(next_cursor, "nextCursor", json::OmitEmpty), TW_JSON_FIELD(has_more, "hasMore"));

// A position or visible turn of 0 is omitted from the JSON, so a client sees no difference between
// 0 and a value that was not set.
struct MessageLocation {
  std::string status;
  std::string message_id;
  uint64_t snapshot_sequence = 0;
  uint64_t coverage_sequence = 0;
  std::string generation;
  int64_t position = 0;
  int64_t visible_turn = 0;
  std::string cursor;
};
TW_JSON_RECORD(
    MessageLocation, TW_JSON_FIELD(status, "status"), TW_JSON_FIELD(message_id, "messageId", json::OmitEmpty),
    TW_JSON_FIELD(snapshot_sequence, "snapshotSequence"), TW_JSON_FIELD(coverage_sequence, "coverageSequence"),
    TW_JSON_FIELD(generation, "generation", json::OmitEmpty), TW_JSON_FIELD(position, "position", json::OmitEmpty),
    TW_JSON_FIELD(visible_turn, "visibleTurn", json::OmitEmpty), TW_JSON_FIELD(cursor, "cursor", json::OmitEmpty));

// Outlines are paged by turn number instead of a cursor: the next_turn of one page serves as the
// start_turn of the following request.
struct HistoryOutlineRequest {
  std::string generation;
  std::optional<uint64_t> snapshot_sequence;
  int64_t start_turn = 0;
  int limit = 0;
};
TW_JSON_RECORD(HistoryOutlineRequest, TW_JSON_FIELD(generation, "generation", json::OmitEmpty),
               TW_JSON_FIELD(snapshot_sequence, "snapshotSequence", json::OmitEmpty),
               TW_JSON_FIELD(start_turn, "startTurn", json::OmitEmpty), TW_JSON_FIELD(limit, "limit", json::OmitEmpty));

struct HistoryOutlineEntry {
  std::string message_id;
  int64_t turn = 0;
  int64_t position = 0;
  std::string prompt;
  std::string answer;
};
// The prompt is written even when empty, but an empty answer is dropped, so a missing answer key
// means that the entry has no answer text.
TW_JSON_RECORD(HistoryOutlineEntry, TW_JSON_FIELD(message_id, "messageId"), TW_JSON_FIELD(turn, "turn"),
               TW_JSON_FIELD(position, "position"), TW_JSON_FIELD(prompt, "prompt"),
               TW_JSON_FIELD(answer, "answer", json::OmitEmpty));

struct HistoryOutlinePage {
  std::string status;
  std::string generation;
  uint64_t snapshot_sequence = 0;
  uint64_t coverage_sequence = 0;
  int64_t total_turns = 0;
  std::vector<HistoryOutlineEntry> entries;
  // Written on the last page too, so a paging loop should end on done and not on a particular
  // value here.
  int64_t next_turn = 0;
  bool done = false;
};
TW_JSON_RECORD(HistoryOutlinePage, TW_JSON_FIELD(status, "status"), TW_JSON_FIELD(generation, "generation"),
               TW_JSON_FIELD(snapshot_sequence, "snapshotSequence"),
               TW_JSON_FIELD(coverage_sequence, "coverageSequence"), TW_JSON_FIELD(total_turns, "totalTurns"),
               TW_JSON_FIELD(entries, "entries"), TW_JSON_FIELD(next_turn, "nextTurn"), TW_JSON_FIELD(done, "done"));

// An outline line: masked at string boundaries, white space collapsed,
// clipped to `clusters` grapheme clusters with "…" when cut.
std::string outlineText(std::string_view text, int clusters);

// This record and its page have no JSON map, so they can be passed around in C++ only, until one
// is added.
struct UserEvidence {
  uint64_t sequence = 0;
  std::string message_id;
  std::string text;
};

struct UserEvidencePage {
  std::vector<UserEvidence> lines;
  std::string generation;
  uint64_t through = 0;
  bool more = false;
};

struct ExportSnapshot {
  // Appears in the JSON only when true; a missing key means false.
  bool read_incomplete = false;
  SessionRef session;
  std::string storage_generation;
  uint64_t snapshot_sequence = 0;
  // Accepted and durable positions are kept apart so that a reader can tell how far each had come
  // at the snapshot.
  uint64_t accepted_through = 0;
  uint64_t durable_through = 0;
  Time captured_at;
  std::string title;
};
TW_JSON_RECORD(ExportSnapshot, TW_JSON_FIELD(read_incomplete, "readIncomplete", json::OmitEmpty),
               TW_JSON_FIELD(session, "session"), TW_JSON_FIELD(storage_generation, "storageGeneration"),
               TW_JSON_FIELD(snapshot_sequence, "snapshotSequence"), TW_JSON_FIELD(accepted_through, "acceptedThrough"),
               TW_JSON_FIELD(durable_through, "durableThrough"), TW_JSON_FIELD(captured_at, "capturedAt"),
               TW_JSON_FIELD(title, "title"));

// How a front end opens a session for display: identity, watermarks, the
// recent snapshot and which of its derived indexes are ready.
struct SessionOpenView {
  SessionRef session;
  std::string storage_generation;
  uint64_t snapshot_sequence = 0;
  uint64_t accepted_sequence = 0;
  uint64_t durable_sequence = 0;
  RecentSnapshot recent;
  std::string recovery;  // "preparing" or "ready"
  std::string history;
  std::string search;
  // Starts as false and is written in every case, so a view that nobody completed does not claim
  // that the session can execute.
  bool can_execute = false;
};
TW_JSON_RECORD(SessionOpenView, TW_JSON_FIELD(session, "session"),
               TW_JSON_FIELD(storage_generation, "storageGeneration", json::OmitEmpty),
               TW_JSON_FIELD(snapshot_sequence, "snapshotSequence"),
               TW_JSON_FIELD(accepted_sequence, "acceptedSequence"), TW_JSON_FIELD(durable_sequence, "durableSequence"),
               TW_JSON_FIELD(recent, "recent"), TW_JSON_FIELD(recovery, "recovery"), TW_JSON_FIELD(history, "history"),
               TW_JSON_FIELD(search, "search"), TW_JSON_FIELD(can_execute, "canExecute"));

// One shared error value, meant to be recognised with Is, as WhileIdle does with
// ErrSessionNotFound, and not by its text.
extern const Error ErrRecentPreparing;  // "session: recent snapshot is preparing"

// True when a snapshot's generation is the session's current one, or that
// generation followed by ":" and more (a history projection generation).
bool exportGenerationMatches(std::string_view snapshot_generation, std::string_view current);

}  // namespace tw::session
