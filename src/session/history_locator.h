#pragma once

// The history locator: a disposable SQLite database per session, derived
// from the session's event log alone, in
// "<store root>/.query-cache/<id>/history-locator.sqlite". Rows of
// `messages` are versioned: a version belongs to the history as of snapshot
// S when event_sequence <= S and (valid_to = 0 or valid_to > S), so a
// reader that fixes S sees one history however far the index advanced.
//
// ensureHistoryIndex keeps it current: nothing when its metadata matches the
// log's size, time and storage generation; an advance in place when the log
// only grew; otherwise a rebuild into a replacement file that is swapped in.
// Callers hold the session's "history" projection lock around it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "projectiondb/projectiondb.h"
#include "session/catalog_metadata.h"
#include "session/commit.h"
#include "session/frames.h"
#include "sessioncontent/store.h"

namespace tw::session {

class FilesystemPersistence;

inline constexpr std::string_view kHistoryLocatorFile = "history-locator.sqlite";
inline constexpr int kHistoryStorageRevision = 3;
inline constexpr int kHistoryProjectionVersion = 1;

std::string historyIndexPath(std::string_view store_root, std::string_view session_id);
// The locator path of a session directory (its store root is the parent).
std::string historyIndexPathForDir(std::string_view session_dir);

// The schema: one migration.
std::vector<projectiondb::Migration> historyLocatorMigrations();
// Opens the locator on disk, one connection, full integrity check. A file
// this process already found sound, and whose database and write-ahead log
// show the same device, inode, size and modification time as then, is not
// read whole again.
Result<std::shared_ptr<projectiondb::DB>> openHistoryIndex(const Context& ctx, std::string_view path);
// For a reader whose queries failed: after damage (a corruption error) the
// next open runs the check again, which sets the damaged file aside.
void noteHistoryIndexError(std::string_view path, const Error& err);

struct historyIndexMetadata {
  std::string sessionID;
  int64_t logSize = 0;
  int storageRevision = 0;
  int projection = 0;
  uint64_t durableSequence = 0;
  uint64_t viewSequence = 0;
  std::string generation;

  bool canIncrement(std::string_view session_id, int64_t log_size, std::string_view projection_generation) const;
};
Result<historyIndexMetadata> readHistoryIndexMetadata(const Context& ctx, projectiondb::Conn& db);

struct historyCursor {
  std::string SessionID;
  int StorageRevision = 0;
  uint64_t SnapshotSequence = 0;
  int64_t BeforePosition = 0;
  int Projection = 0;
  std::string Generation;
  friend bool operator==(const historyCursor&, const historyCursor&) = default;
};
Result<std::string> encodeHistoryCursor(const historyCursor& c);
// "session: invalid history cursor" for anything but unpadded URL-safe
// base64 of a JSON object of that shape.
Result<historyCursor> decodeHistoryCursor(std::string_view text);

// "<storage generation>:<n>" of a session directory.
Result<std::string> historyProjectionGeneration(std::string_view session_dir, uint64_t n);

// --- Building (history_locator_build.cpp) ---

Error ensureHistoryIndex(const Context& ctx, const FilesystemPersistence& persistence, std::string_view session_id,
                         std::string_view index_path);
bool historyIndexCurrent(const Context& ctx, std::string_view session_dir, std::string_view index_path,
                         std::string_view session_id, const logRevision& rev);
// done=false asks for a rebuild.
Result<bool> incrementHistoryIndex(const Context& ctx, std::string_view session_dir, std::string_view index_path,
                                   std::string_view session_id, const logRevision& rev);
Error rebuildHistoryIndex(const Context& ctx, std::string_view session_dir, std::string_view index_path,
                          std::string_view session_id, const logRevision& rev);

struct historyScanResult {
  int64_t end_offset = 0;
  uint64_t last_sequence = 0;
  int64_t mod_time_ns = 0;
};
// Scans complete commits from start_offset up to the smaller of the file's
// size and byte_limit; a torn tail ends the scan without an error.
Error scanHistoryLog(const Context& ctx, int fd, int64_t start_offset, uint64_t first_sequence, int64_t byte_limit,
                     const sessioncontent::Store* content, const std::function<bool(const Commit&)>& visit,
                     historyScanResult* out);
// After a scan: the same storage generation and the same log file.
Error validateHistoryLog(const Context& ctx, std::string_view session_dir, int fd,
                         std::string_view projection_generation);

// --- Indexing (history_locator_index.cpp) ---

// The open write transaction of a build: statements prepared on it and the
// rows waiting to be written.
struct historyBuildState {
  std::string turn;
  int64_t commit_time_ms = 0;
  int64_t highest_position = 0;
  int64_t visible_turns = 0;
  std::map<std::string, int64_t, std::less<>> positions;
  std::map<std::string, int64_t, std::less<>> visible;
  std::map<std::string, int64_t, std::less<>> versions;
  projectiondb::Conn* tx = nullptr;
  std::vector<std::vector<projectiondb::Value>> transaction_rows;
  std::vector<std::vector<projectiondb::Value>> event_rows;
  std::vector<std::vector<projectiondb::Value>> content_rows;
  std::vector<std::vector<projectiondb::Value>> message_rows;
  uint64_t view_sequence = 0;
  const sessioncontent::Store* content = nullptr;
  // Rebuild batch accounting: called after every event; an error stops.
  std::function<Error(const Event&)> after_event;
};

Result<historyBuildState> loadCurrentHistoryState(const Context& ctx, projectiondb::Conn& db);
Error flushHistoryBuildRows(const Context& ctx, historyBuildState& st);
Error insertHistoryRows(const Context& ctx, projectiondb::Conn& tx, std::string_view prefix, size_t width,
                        const std::vector<std::vector<projectiondb::Value>>& rows);
// The same with a clause after the value groups (" ON CONFLICT DO NOTHING").
Error insertHistoryRows(const Context& ctx, projectiondb::Conn& tx, std::string_view prefix, size_t width,
                        const std::vector<std::vector<projectiondb::Value>>& rows, std::string_view suffix);
// The commit step: applies one commit to the state and its transaction.
Error indexHistoryCommit(const Context& ctx, historyBuildState& st, const Commit& c);
// Transactions committed by rebuilds in this process (tests).
uint64_t historyRebuildTransactions();
Error indexMessageEvent(const Context& ctx, historyBuildState& st, const Event& e, std::string_view payload);

}  // namespace tw::session
