#pragma once

// The full-text search index of one session: a disposable SQLite database
// "search-v1.sqlite" in the session's query-cache directory, derived from the
// event log alone. It holds one document per version of every message (its
// content, raw content and reasoning joined by line feeds) under an FTS5
// trigram index; the index only narrows candidates, a case-sensitive
// substring test decides. Documents are versioned by event sequence, so a
// search pinned to a snapshot sees one consistent history while the index
// advances.
//
// The database is current when it was built from this very log (session,
// storage generation, device and inode, size and modification time); a log
// that only grew is advanced in place; anything else is rebuilt into a
// replacement file that is swapped in.
//
// Threads: builds of one database must be serialised by the caller (the
// query handle's per-session "search" lock); searches read on a connection
// of their own and need no lock.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace tw::session {

inline constexpr std::string_view kSearchIndexFile = "search-v1.sqlite";
inline constexpr int kSearchStorageRevision = 3;
inline constexpr int kSearchProjectionVersion = 4;

extern const Error ErrSearchNoStableID;     // "session: search document has no stable message id"
extern const Error ErrInvalidSearchCursor;  // "session: invalid history search cursor"

// <root>/.query-cache/<last element of the session id>/search-v1.sqlite
std::string searchIndexPath(std::string_view root, std::string_view session_id);

// The metadata rows of a search database.
struct searchMetadata {
  std::string session_id;
  int64_t log_size = 0;
  int64_t log_mtime_ns = 0;
  int64_t storage_revision = 0;
  int64_t projection_version = 0;
  uint64_t durable_sequence = 0;
  std::string generation;
  // Identity of the log the rows were built from: the session's storage
  // generation and the log file's device and inode ("" when unknown).
  std::string storage_generation;
  std::string log_device;
  std::string log_inode;
};

struct SearchHistoryHit {
  std::string message_id;
  int64_t position = 0;
  std::string role;
  std::string preview;
  uint64_t event_sequence = 0;
  friend bool operator==(const SearchHistoryHit&, const SearchHistoryHit&) = default;
};
TW_JSON_RECORD(SearchHistoryHit, TW_JSON_FIELD(message_id, "messageId"), TW_JSON_FIELD(position, "position"),
               TW_JSON_FIELD(role, "role"), TW_JSON_FIELD(preview, "preview"),
               TW_JSON_FIELD(event_sequence, "eventSequence"));

struct SearchHistoryPage {
  std::vector<SearchHistoryHit> hits;
  uint64_t snapshot_sequence = 0;
  uint64_t coverage_sequence = 0;
  std::string status;  // "ready", "preparing", "failed" or "stale_cursor"
  std::string next_cursor;
  bool has_more = false;
};
TW_JSON_RECORD(SearchHistoryPage, TW_JSON_FIELD(hits, "hits"), TW_JSON_FIELD(snapshot_sequence, "snapshotSequence"),
               TW_JSON_FIELD(coverage_sequence, "coverageSequence"), TW_JSON_FIELD(status, "status"),
               TW_JSON_FIELD(next_cursor, "nextCursor", json::OmitEmpty), TW_JSON_FIELD(has_more, "hasMore"));

struct searchHistoryCursor {
  std::string session_id;
  int storage_revision = 0;
  uint64_t snapshot_sequence = 0;
  int64_t before_position = 0;
  int projection = 0;
  std::string query_digest;
  std::string generation;
};
TW_JSON_RECORD(searchHistoryCursor, TW_JSON_FIELD(session_id, "sessionId"),
               TW_JSON_FIELD(storage_revision, "storageRevision"), TW_JSON_FIELD(snapshot_sequence, "snapshotSequence"),
               TW_JSON_FIELD(before_position, "beforePosition"), TW_JSON_FIELD(projection, "projection"),
               TW_JSON_FIELD(query_digest, "queryDigest"), TW_JSON_FIELD(generation, "generation"));

// Compact JSON in URL-safe base64 without padding.
Result<std::string> encodeSearchHistoryCursor(const searchHistoryCursor& c);
// ErrInvalidSearchCursor on bad base64 (padding included) or bad JSON.
Result<searchHistoryCursor> decodeSearchHistoryCursor(std::string_view text);

// Brings the database at index_path up to date with the log of session_dir:
// unchanged, advanced or rebuilt. The caller serialises builds of one path.
Error ensureSearchIndex(const Context& ctx, std::string_view session_dir, std::string_view session_id,
                        std::string_view index_path);
// Builds a new database from the whole log and swaps it in (new generation).
Error rebuildSearchIndex(const Context& ctx, std::string_view session_dir, std::string_view session_id,
                         std::string_view index_path);
// Indexes the commits appended since the stored log size, keeping the
// generation.
Error incrementSearchIndex(const Context& ctx, std::string_view session_dir, std::string_view session_id,
                           std::string_view index_path);
// The stored metadata of the database at index_path (opened on disk with an
// integrity check, one connection).
Result<searchMetadata> readSearchIndexMetadata(const Context& ctx, std::string_view index_path);

// One page of hits from a current database (the reading half of a search):
// `query` is trimmed here and must not be blank, `cursor` may be empty. A cursor
// of another view answers "stale_cursor" without an error.
Result<SearchHistoryPage> readSearchPage(const Context& ctx, std::string_view index_path, std::string_view session_id,
                                         std::string_view query, std::string_view cursor, int limit);

}  // namespace tw::session
