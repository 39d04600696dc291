// The history locator's file, schema, metadata record and page cursor.

#include "session/history_locator.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <mutex>
#include <optional>

#include "base/crypto.h"
#include "base/json.h"
#include "base/path.h"
#include "session/manifest.h"
#include "session/recovery_cache.h"

namespace tw::session {

namespace {

// The whole text runs as one migration. The partial unique index on messages(position) admits one
// row with current=1 per position, while rows with current=0 may share it. SQLite checks
// uniqueness as each row is written, so a writer must clear current on the old version before it
// inserts the new one at the same position.
constexpr const char* kHistorySchema = R"sql(
CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE transactions (
  commit_id TEXT PRIMARY KEY,
  first_sequence INTEGER NOT NULL,
  last_sequence INTEGER NOT NULL,
  operation_id TEXT NOT NULL UNIQUE,
  operation_hash TEXT NOT NULL,
  turn_id TEXT NOT NULL,
  created_at TEXT NOT NULL);
CREATE TABLE events (
  sequence INTEGER PRIMARY KEY,
  commit_id TEXT NOT NULL,
  event_id TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL,
  payload_digest TEXT NOT NULL DEFAULT '',
  payload_bytes INTEGER NOT NULL DEFAULT 0);
CREATE TABLE messages (
  message_id TEXT NOT NULL,
  version INTEGER NOT NULL,
  position INTEGER NOT NULL,
  event_sequence INTEGER NOT NULL,
  valid_to INTEGER NOT NULL DEFAULT 0,
  role TEXT NOT NULL,
  preview TEXT NOT NULL,
  inline BLOB,
  content_digest TEXT NOT NULL DEFAULT '',
  content_bytes INTEGER NOT NULL DEFAULT 0,
  content_index_digest TEXT NOT NULL DEFAULT '',
  current INTEGER NOT NULL,
  search_text TEXT NOT NULL DEFAULT '',
  visible_turn INTEGER NOT NULL DEFAULT 0,
  visible_user INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(message_id, version));
CREATE UNIQUE INDEX messages_current_position ON messages(position) WHERE current=1;
CREATE INDEX messages_current_id ON messages(message_id) WHERE current=1;
CREATE INDEX messages_snapshot_position ON messages(position DESC, event_sequence, valid_to);
CREATE INDEX messages_outline_users ON messages(visible_user, visible_turn, position, event_sequence, valid_to);
CREATE INDEX messages_outline_answers ON messages(visible_turn, role, position DESC, event_sequence, valid_to);
CREATE TABLE content_refs (
  digest TEXT NOT NULL,
  bytes INTEGER NOT NULL,
  index_digest TEXT NOT NULL DEFAULT '',
  PRIMARY KEY(digest, bytes, index_digest));
CREATE TABLE turn_summaries (
  turn_id TEXT PRIMARY KEY,
  start_sequence INTEGER NOT NULL DEFAULT 0,
  end_sequence INTEGER NOT NULL DEFAULT 0,
  started_at INTEGER NOT NULL DEFAULT 0,
  ended_at INTEGER NOT NULL DEFAULT 0,
  final_message_id TEXT NOT NULL DEFAULT '');
CREATE INDEX turn_summaries_final ON turn_summaries(final_message_id);
CREATE TABLE turn_counts (
  turn_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  id TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  PRIMARY KEY(turn_id, kind, id));
CREATE TABLE submissions (
  session_id TEXT NOT NULL,
  submission_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  PRIMARY KEY(session_id, submission_id));
CREATE INDEX submissions_message ON submissions(message_id);
CREATE TABLE tool_links (
  message_id TEXT NOT NULL,
  digest TEXT NOT NULL,
  call_id TEXT NOT NULL,
  is_result INTEGER NOT NULL,
  state TEXT NOT NULL,
  PRIMARY KEY(message_id, digest, call_id, is_result));
CREATE INDEX tool_links_call ON tool_links(call_id, is_result);
CREATE TABLE tool_states (
  call_id TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  state TEXT NOT NULL,
  PRIMARY KEY(call_id, sequence));
)sql";

// Accepts the text only if it is a number from end to end that fits T. "12" gives 12; "12x", "
// 12", "+12" and "" are errors, as is a value too large for T or a minus sign when T is unsigned.
// A metadata key with no row arrives here as empty text and so fails too.
template <class T>
Result<T> parseDecimal(std::string_view key, std::string_view text) {
  T v{};
  // from_chars stops without an error at the first character that is not a digit, so the end
  // pointer must be compared as well to refuse "12x".
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) {
    return Errorf("session: history index metadata %s: invalid number %q", key, text);
  }
  return v;
}

// encodeHistoryCursor and decodeHistoryCursor fill this and historyCursor by position, not by
// name, so a field added or moved here must change in both structs and both functions.
struct cursorJSON {
  std::string session_id;
  int storage_revision = 0;
  uint64_t snapshot_sequence = 0;
  int64_t before_position = 0;
  int projection = 0;
  std::string generation;
};
TW_JSON_FIELDS(cursorJSON, TW_JSON_FIELD(session_id, "sessionId"), TW_JSON_FIELD(storage_revision, "storageRevision"),
               TW_JSON_FIELD(snapshot_sequence, "snapshotSequence"), TW_JSON_FIELD(before_position, "beforePosition"),
               TW_JSON_FIELD(projection, "projection"), TW_JSON_FIELD(generation, "generation"));

// What the file system shows of a locator file: the database and its
// write-ahead log (an absent or empty log counts as none), each by device,
// inode, size and modification time.
struct fileStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  friend bool operator==(const fileStamp&, const fileStamp&) = default;
};
// Both files count because SQLite in write-ahead mode can commit to the log alone and leave the
// database file untouched.
struct locatorStamp {
  fileStamp db;
  fileStamp wal;
  friend bool operator==(const locatorStamp&, const locatorStamp&) = default;
};

// Has three outcomes: nullopt when the file can't be judged (a stat failure or not a regular
// file), an all-zero stamp when absent_ok holds and the file is missing or empty, and otherwise
// the real stamp. With absent_ok, only ENOENT counts as missing; a permission error still gives
// nullopt.
std::optional<fileStamp> statStamp(const std::string& path, bool absent_ok) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (absent_ok && errno == ENOENT) return fileStamp{};
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  // Device and inode are dropped for an empty log, so a log that was deleted and one cut to zero
  // bytes compare equal.
  if (absent_ok && st.st_size == 0) return fileStamp{};
  return fileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Without a database file there is no stamp, and openHistoryIndex then asks for the full check.
// The log's name is the database path plus SQLite's "-wal" suffix.
std::optional<locatorStamp> stampOf(const std::string& path) {
  auto db = statStamp(path, false);
  if (!db) return std::nullopt;
  auto wal = statStamp(path + "-wal", true);
  if (!wal) return std::nullopt;
  return locatorStamp{*db, *wal};
}

// Uses the wall clock because the result is compared with file modification times; a monotonic
// clock has a different origin.
int64_t wallNanos() {
  struct timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// File systems keep coarse modification times: a write soon after the one a
// stamp shows may leave the time as it was. A stamp is trusted once its time
// is further in the past than that coarseness: a time with a fraction of a
// second comes from a clock of at most a few milliseconds, one without
// perhaps from whole (or even two) seconds.
constexpr int64_t kFineStampSettleNanos = 100'000'000;
constexpr int64_t kCoarseStampSettleNanos = 2'100'000'000;

// With now at 10 s, a time of 9.95 s has a fraction and must be below 9.9 s, so it is not settled.
// A time of exactly 8 s must be below 7.9 s and is not settled either, while 7 s is. A time in the
// future is never settled.
bool settledStamp(const fileStamp& f, int64_t now_ns) {
  if (f.size == 0 && f.mtime_ns == 0) return true;  // no file
  const int64_t settle = f.mtime_ns % 1'000'000'000 != 0 ? kFineStampSettleNanos : kCoarseStampSettleNanos;
  return f.mtime_ns < now_ns - settle;
}

// The locator files this process found sound by the full integrity check,
// with their stamps at the time. A file still showing the same stamp holds
// the same bytes, so opening it again skips the check, which reads the whole
// database; any write to it (ours or another process's) changes the stamp.
struct verifiedLocators {
  std::mutex mu;
  std::map<std::string, locatorStamp, std::less<>> stamps;  // guarded by mu
};

// Allocated once and never freed, so the map and its mutex stay usable while other static objects
// are destroyed at exit.
verifiedLocators& verified() {
  static verifiedLocators* v = new verifiedLocators();
  return *v;
}

constexpr size_t kMaxVerifiedLocators = 4096;

// A differing stamp answers false but leaves the entry in place; openHistoryIndex replaces or
// erases it after the check.
bool knownSound(const std::string& path, const locatorStamp& stamp) {
  verifiedLocators& v = verified();
  std::lock_guard l(v.mu);
  auto it = v.stamps.find(path);
  return it != v.stamps.end() && it->second == stamp;
}

void rememberSound(const std::string& path, const locatorStamp& stamp) {
  verifiedLocators& v = verified();
  std::lock_guard l(v.mu);
  // When the map is full, a new path empties it first: with 4096 entries, the 4097th path ends up
  // alone. Updating a path already present clears nothing. A lost entry costs only another full
  // check on that file's next open.
  if (v.stamps.size() >= kMaxVerifiedLocators && v.stamps.find(path) == v.stamps.end()) v.stamps.clear();
  v.stamps.insert_or_assign(path, stamp);
}

void forgetSound(const std::string& path) {
  verifiedLocators& v = verified();
  std::lock_guard l(v.mu);
  v.stamps.erase(path);
}

}  // namespace

std::string historyIndexPath(std::string_view store_root, std::string_view session_id) {
  return JoinPath(JoinPath(JoinPath(store_root, ".query-cache"), Base(session_id)), kHistoryLocatorFile);
}

// Has to give the same path as historyIndexPath for the same session, or callers of the two would
// work on different databases.
std::string historyIndexPathForDir(std::string_view session_dir) {
  return JoinPath(catalogCacheDir(session_dir), kHistoryLocatorFile);
}

std::vector<projectiondb::Migration> historyLocatorMigrations() {
  projectiondb::Migration m;
  m.Version = 1;
  m.Apply = [](const Context&, projectiondb::Tx& tx) { return tx.Exec(kHistorySchema); };
  return {m};
}

// Takes a stamp, opens with or without the full check, then updates the record of sound files. A
// failed open erases the path's entry, so the next attempt checks the whole file again.
Result<std::shared_ptr<projectiondb::DB>> openHistoryIndex(const Context& ctx, std::string_view path) {
  projectiondb::Options o;
  o.Path = std::string(path);
  o.Migrations = historyLocatorMigrations();
  o.RequireDisk = true;
  o.MaxOpenConns = 1;
  const std::string file(path);
  // The clock is read before the files are examined, so a stamp's age is never overstated and a
  // write made after this point can't share a settled time.
  const int64_t now = wallNanos();
  // Taken before the open, which may itself create or change these files. The stamp has to
  // describe the bytes that the check is about to read.
  const std::optional<locatorStamp> before = stampOf(file);
  const bool sound = before && knownSound(file, *before);
  auto opened = projectiondb::openProjection(ctx, !sound, std::move(o));
  if (!opened.ok()) {
    forgetSound(file);
    return opened.error();
  }
  if (!sound) {
    // Kept only when nothing changed while the check ran and the times are
    // old enough that a later write is bound to move them.
    const std::optional<locatorStamp> after = stampOf(file);
    // For a file that did not exist before the open, `before` is empty and nothing is remembered;
    // a later open runs the check on it.
    const bool settled = before && settledStamp(before->db, now) && settledStamp(before->wal, now);
    // A quarantined path means the file stamped above was set aside, so its stamp says nothing
    // about the database now open.
    if (opened->status.quarantined_path.empty() && settled && after && *after == *before) {
      rememberSound(file, *before);
    } else {
      forgetSound(file);
    }
  }
  return opened->db;
}

// Errors other than corruption leave the entry alone, since they give no reason to read the whole
// database again.
void noteHistoryIndexError(std::string_view path, const Error& err) {
  if (projectiondb::isCorruptionError(err)) forgetSound(std::string(path));
}

// Collects the rows into a map, then converts them. A missing session_id or generation comes back
// as an empty string, but a missing number fails in parseDecimal, with history_view_sequence as
// the one exception.
Result<historyIndexMetadata> readHistoryIndexMetadata(const Context& ctx, projectiondb::Conn& db) {
  TW_TRY(ctx.Err());
  std::map<std::string, std::string> kv;
  TW_TRY(
      db.Query("SELECT key, value FROM metadata WHERE key IN ('session_id','log_size','storage_revision',"
               "'projection_version','durable_sequence','history_view_sequence','generation')",
               {}, [&](const projectiondb::Row& r) -> Error {
                 kv[r.Text(0)] = r.Text(1);
                 return {};
               }));
  historyIndexMetadata md;
  md.sessionID = kv["session_id"];
  md.generation = kv["generation"];
  TW_ASSIGN_OR_RETURN(md.logSize, parseDecimal<int64_t>("log_size", kv["log_size"]));
  TW_ASSIGN_OR_RETURN(md.storageRevision, parseDecimal<int>("storage_revision", kv["storage_revision"]));
  TW_ASSIGN_OR_RETURN(md.projection, parseDecimal<int>("projection_version", kv["projection_version"]));
  TW_ASSIGN_OR_RETURN(md.durableSequence, parseDecimal<uint64_t>("durable_sequence", kv["durable_sequence"]));
  // Absent or empty leaves viewSequence at 0 instead of failing the read.
  if (!kv["history_view_sequence"].empty()) {
    TW_ASSIGN_OR_RETURN(md.viewSequence, parseDecimal<uint64_t>("history_view_sequence", kv["history_view_sequence"]));
  }
  return md;
}

// True only if the index belongs to this session, has the current revisions, covers a shorter log
// and comes from the same storage generation.
bool historyIndexMetadata::canIncrement(std::string_view session_id, int64_t log_size,
                                        std::string_view projection_generation) const {
  if (sessionID != session_id || storageRevision != kHistoryStorageRevision ||
      projection != kHistoryProjectionVersion) {
    return false;
  }
  // The log must have grown strictly: an indexed size of 100 against a log of 150 passes, while
  // 100 against 100 does not.
  if (logSize < 0 || logSize >= log_size) return false;
  std::string_view base = projection_generation;
  // Turns "abc:0" into the prefix "abc:", which matches a stored "abc:7" but not "abcd:7". Only a
  // ":0" ending is removed: passing "abc:3" gives "abc:3:", which "abc:7" does not match.
  if (base.ends_with(":0")) base.remove_suffix(2);
  const std::string prefix = std::string(base) + ":";
  return generation.starts_with(prefix);
}

Result<std::string> encodeHistoryCursor(const historyCursor& c) {
  cursorJSON j{c.SessionID, c.StorageRevision, c.SnapshotSequence, c.BeforePosition, c.Projection, c.Generation};
  TW_ASSIGN_OR_RETURN(std::string text, json::Marshal(j));
  return Base64Encode(text, Base64::kRawURL);
}

// Checks the form alone and gives one error for every failure. Comparing the session, revisions
// and generation with the present ones is left to the caller.
Result<historyCursor> decodeHistoryCursor(std::string_view text) {
  const Error invalid = Error::New("session: invalid history cursor");
  // Padding and line breaks are refused up front, so the result does not depend on whether the
  // decoder tolerates them.
  if (text.find('=') != std::string_view::npos || text.find_first_of("\r\n") != std::string_view::npos) {
    return invalid;
  }
  auto raw = Base64Decode(text, Base64::kRawURL);
  if (!raw.ok()) return invalid;
  auto v = json::Value::Parse(*raw);
  // Valid JSON that is not an object, such as null or a list, is turned away before the fields are
  // read.
  if (!v.ok() || !v->IsObject()) return invalid;
  cursorJSON j;
  if (json::UnmarshalInto(*raw, j)) return invalid;
  return historyCursor{j.session_id,      j.storage_revision, j.snapshot_sequence,
                       j.before_position, j.projection,       j.generation};
}

// The manifest is read first because the storage identity is looked up with it; an error from
// either read is returned. An n of 0 gives the ":0" ending that canIncrement strips.
Result<std::string> historyProjectionGeneration(std::string_view session_dir, uint64_t n) {
  TW_ASSIGN_OR_RETURN(Manifest m, readStoredManifest(JoinPath(session_dir, kManifestFile)));
  TW_ASSIGN_OR_RETURN(storageIdentity id, readStorageIdentity(session_dir, m));
  return id.generation + ":" + std::to_string(n);
}

}  // namespace tw::session
