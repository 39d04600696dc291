/*
 * Turns a session's commit log into an on-disk full-text table of message versions and answers
 * paged searches from it. ensureSearchIndex compares the stored metadata with the log and keeps,
 * extends or rebuilds the database; the last two meet in populateSearchIndex, which passes events
 * to indexSearchEvent inside one transaction. searchBuildState carries positions and versions
 * through that scan. readSearchPage does not look at the log, so a caller that wants recent
 * commits runs ensureSearchIndex first. Replaced and retracted rows are kept with an end sequence,
 * which lets a cursor go on paging through the history as its first page saw it.
 */
#include "session/search_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <memory>
#include <optional>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileutil/unique_fd.h"
#include "projectiondb/projectiondb.h"
#include "secrets/mask.h"
#include "session/catalog_metadata.h"
#include "session/errors.h"
#include "session/frames.h"
#include "session/layout.h"
#include "session/manifest.h"
#include "session/message_identities.h"
#include "session/projection.h"
#include "session/recovery_cache.h"

namespace tw::session {

// Returned for a message whose id is blank after trimming. It ends the scan and rolls the
// transaction back, so one such message fails the whole build.
const Error ErrSearchNoStableID = Error::Sentinel("session: search document has no stable message id");
// Attached as a cause by decodeSearchHistoryCursor. readSearchPage does not pass it on: a cursor
// that cannot be decoded gives a "stale_cursor" page instead.
const Error ErrInvalidSearchCursor = Error::Sentinel("session: invalid history search cursor");

namespace {

constexpr int kDefaultSearchLimit = 50;
constexpr int kMaxSearchLimit = 200;

// During an extension this leads ensureSearchIndex to a full rebuild; during a rebuild it reaches
// the caller.
const Error ErrSearchSourceChanged = Error::Sentinel("session: search source changed during indexing");

struct searchMessagePayload {
  // Optional so that a payload without a message can be told from an empty message;
  // indexSearchEvent reports the former as damaged.
  std::optional<provider::Message> message;
};
TW_JSON_FIELDS(searchMessagePayload, TW_JSON_FIELD(message, "message"));

// A document row is one version of a message, visible from event_sequence up to but not including
// valid_to, where 0 means still live. A message completed at sequence 5 and upserted at 9 has
// version 1 with the range 5 to 9 and version 2 with 9 and 0. documents_fts keeps no text of its
// own, so the triggers must mirror changes to documents; the update trigger fires only for text,
// so retiring a row leaves the full-text index alone.
Error applySearchSchema(const Context&, projectiondb::Tx& tx) {
  return tx.Exec(R"sql(
CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE documents (
  rowid INTEGER PRIMARY KEY,
  message_id TEXT NOT NULL,
  version INTEGER NOT NULL,
  position INTEGER NOT NULL,
  event_sequence INTEGER NOT NULL,
  valid_to INTEGER NOT NULL DEFAULT 0,
  role TEXT NOT NULL,
  preview TEXT NOT NULL,
  text TEXT NOT NULL,
  current INTEGER NOT NULL,
  UNIQUE(message_id, version)
);
CREATE INDEX documents_snapshot_position ON documents(position DESC, event_sequence, valid_to);
CREATE INDEX documents_current_id ON documents(message_id) WHERE current=1;
CREATE VIRTUAL TABLE documents_fts USING fts5(text, content='documents', content_rowid='rowid', tokenize='trigram');
CREATE TRIGGER documents_ai AFTER INSERT ON documents BEGIN
  INSERT INTO documents_fts(rowid, text) VALUES (new.rowid, new.text);
END;
CREATE TRIGGER documents_ad AFTER DELETE ON documents BEGIN
  INSERT INTO documents_fts(documents_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
END;
CREATE TRIGGER documents_au AFTER UPDATE OF text ON documents BEGIN
  INSERT INTO documents_fts(documents_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
  INSERT INTO documents_fts(rowid, text) VALUES (new.rowid, new.text);
END;
)sql");
}

// Opening and rebuilding share these options, so both produce the same schema. With one connection
// allowed, a function must be done with its connection before it calls another that acquires one;
// this is why metadata is read before the callers acquire theirs.
projectiondb::Options searchOptions(std::string_view path) {
  projectiondb::Options o;
  o.Path = std::string(path);
  o.Name = "search";
  o.Migrations = {projectiondb::Migration{1, applySearchSchema}};
  o.RequireDisk = true;
  o.MaxOpenConns = 1;
  return o;
}

// Hands out only the database of the handle. The caller has to close it on success and failure
// alike.
Result<std::shared_ptr<projectiondb::DB>> openSearchDB(const Context& ctx, std::string_view path) {
  TW_ASSIGN_OR_RETURN(projectiondb::Handle h, projectiondb::Open(ctx, searchOptions(path)));
  return h.db;
}

// A view of a log that ends at the size observed before a build, so that
// commits appended meanwhile are left for the next advance.
class boundedSource : public LogSource {
 public:
  // Keeps a reference, so the wrapped source must outlive this object.
  boundedSource(LogSource& src, int64_t size) : src_(src), size_(size) {}
  Result<size_t> ReadAt(int64_t off, char* buf, size_t n) override {
    // Zero bytes is the end of the view, even when the file has grown since. The test also keeps
    // size_ - off positive for the unsigned cast below: with size 100 and offset 90, a request for
    // 64 bytes is cut to 10.
    if (off >= size_) return size_t{0};
    n = std::min<size_t>(n, static_cast<size_t>(size_ - off));
    return src_.ReadAt(off, buf, n);
  }
  Result<int64_t> Size() override { return size_; }

 private:
  LogSource& src_;
  int64_t size_;
};

// What identifies the log a database was built from.
struct logIdentity {
  // When rev.exists is false the fields below stay empty, because identifyLog returns before it
  // fills them.
  logRevision rev;
  std::string storage_generation;
  std::string device;
  std::string inode;
};

// A session without a stored identity yields an empty string rather than an error, so it can still
// be indexed and compared. Other read failures are passed on.
Result<std::string> currentStorageGeneration(std::string_view session_dir) {
  TW_ASSIGN_OR_RETURN(Manifest m, readStoredManifest(JoinPath(session_dir, kManifestFile)));
  auto id = readStorageIdentity(session_dir, m);
  if (!id.ok()) {
    if (Is(id.error(), kErrNotExist)) return std::string();
    return id.error();
  }
  return id->generation;
}

Result<logIdentity> identifyLog(std::string_view session_dir) {
  logIdentity li;
  TW_ASSIGN_OR_RETURN(li.rev, revisionOfLog(session_dir));
  // A missing log is not an error here. ensureSearchIndex tests rev.exists and then refuses to
  // reuse any database.
  if (!li.rev.exists) return li;
  TW_ASSIGN_OR_RETURN(li.storage_generation, currentStorageGeneration(session_dir));
  struct stat st{};
  const std::string log = JoinPath(session_dir, kLogFile);
  if (::stat(log.c_str(), &st) != 0) return ErrnoError("stat", log, errno);
  // Device and inode are turned into text with the same cast as in populateSearchIndex; the two
  // are compared as strings, so both places must change together.
  li.device = std::to_string(static_cast<uint64_t>(st.st_dev));
  li.inode = std::to_string(static_cast<uint64_t>(st.st_ino));
  return li;
}

// Accepts a value only when the whole text is a number in range, so a missing or garbled row makes
// the metadata unreadable and leads to a rebuild.
Result<int64_t> metadataInt(const std::map<std::string, std::string>& rows, const char* key) {
  auto it = rows.find(key);
  if (it == rows.end()) return Errorf("session: search metadata %s is missing", key);
  char* end = nullptr;
  // strtoll reports overflow through errno and does not clear it on success, so an old value would
  // look like a failure. "12x" is caught by the end pointer, and the empty text needs its own test
  // because there the end pointer does stand on the terminator.
  errno = 0;
  const long long v = std::strtoll(it->second.c_str(), &end, 10);
  if (it->second.empty() || end == nullptr || *end != '\0' || errno != 0) {
    return Errorf("session: search metadata %s is not a number", key);
  }
  return static_cast<int64_t>(v);
}

Result<searchMetadata> readSearchMetadata(const Context& ctx, projectiondb::DB& db) {
  TW_ASSIGN_OR_RETURN(projectiondb::Conn conn, db.Acquire(ctx));
  std::map<std::string, std::string> rows;
  TW_TRY(conn.Query("SELECT key, value FROM metadata", {}, [&](const projectiondb::Row& r) -> Error {
    rows[r.Text(0)] = r.Text(1);
    return Error();
  }));
  searchMetadata md;
  // A missing text row reads as empty instead of failing; ensureSearchIndex then finds out by
  // comparing it with the expected value.
  auto text = [&](const char* key) {
    auto it = rows.find(key);
    return it == rows.end() ? std::string() : it->second;
  };
  md.session_id = text("session_id");
  md.generation = text("generation");
  md.storage_generation = text("storage_generation");
  md.log_device = text("log_device");
  md.log_inode = text("log_inode");
  TW_ASSIGN_OR_RETURN(md.log_size, metadataInt(rows, "log_size"));
  TW_ASSIGN_OR_RETURN(md.storage_revision, metadataInt(rows, "storage_revision"));
  TW_ASSIGN_OR_RETURN(md.projection_version, metadataInt(rows, "projection_version"));
  TW_ASSIGN_OR_RETURN(int64_t durable, metadataInt(rows, "durable_sequence"));
  md.durable_sequence = static_cast<uint64_t>(durable);
  // The one number that may be absent or unreadable without failing the read. It serves only the
  // "nothing changed" shortcut in ensureSearchIndex.
  if (auto mt = metadataInt(rows, "log_mtime_ns"); mt.ok()) md.log_mtime_ns = *mt;
  return md;
}

// The build state: live message positions, the highest version per id and
// the position counter.
struct searchBuildState {
  // Holds live ids only: a retraction erases its entry and a history replacement clears the map.
  std::map<std::string, int64_t, std::less<>> positions;
  // Never erased during a scan, since retired rows stay in the table and UNIQUE(message_id,
  // version) covers them too.
  std::map<std::string, int64_t, std::less<>> versions;
  // Raised before use, so the first position is 1 and a cursor position of 0 or less cannot come
  // from a real hit.
  int64_t counter = 0;
};

std::string searchText(const provider::Message& m) {
  // Copied from the texts' bytes: a spilled tool output is not copied onto
  // the heap for good.
  std::string text(m.content.view());
  // The line breaks keep the end of one part and the start of the next from forming a match that
  // neither contains.
  text.push_back('\n');
  text.append(m.raw_content.view());
  text.push_back('\n');
  text.append(m.reasoning_content);
  return text;
}

// Adds a new version of a message. An upsert of a live id keeps its position, so an edited message
// stays where it was in the results; an id that is not live, including a retracted one, gets the
// next position.
Error indexSearchMessage(projectiondb::Conn& conn, searchBuildState& st, const provider::Message& m, bool upsert,
                         uint64_t seq) {
  const std::string id(TrimSpace(m.id));
  if (id.empty()) return ErrSearchNoStableID;
  int64_t position = 0;
  if (auto it = st.positions.find(id); it != st.positions.end()) {
    // A plain completion or a replacement entry for an id that is already live is ignored: the
    // first one stands.
    if (!upsert) return Error();
    position = it->second;
    // The old row must be retired before the insert below, because this update matches on
    // current=1 and would hit the new row as well.
    TW_TRY(conn.Exec("UPDATE documents SET current=0, valid_to=? WHERE message_id=? AND current=1",
                     {static_cast<int64_t>(seq), id}));
  } else {
    position = ++st.counter;
    st.positions[id] = position;
  }
  const int64_t version = ++st.versions[id];
  return conn.Exec(
      "INSERT INTO documents(message_id, version, position, event_sequence, valid_to, role, preview, text, current) "
      "VALUES(?, ?, ?, ?, 0, ?, ?, ?, 1)",
      {id, version, position, static_cast<int64_t>(seq), m.role, messagePreview(m), searchText(m)});
}

// Applies one event to the rows and the build state together; the two must stay in step or later
// events get wrong positions. Kinds not handled here change nothing and are no error.
Error indexSearchEvent(projectiondb::Conn& conn, searchBuildState& st, const Event& e) {
  if (e.kind == "message/complete" || e.kind == "message/upsert") {
    searchMessagePayload payload;
    if (Error err = strictPayload(e.payload.str(), payload)) return damagedPayload(err, e);
    if (!payload.message) return damagedPayload(Error(), e);
    return indexSearchMessage(conn, st, *payload.message, e.kind == "message/upsert", e.sequence);
  }
  if (e.kind == "message/retract") {
    TW_ASSIGN_OR_RETURN(std::vector<std::string> ids, retractedMessageIDs(e));
    for (const std::string& id : ids) {
      TW_TRY(conn.Exec("UPDATE documents SET current=0, valid_to=? WHERE message_id=? AND current=1",
                       {static_cast<int64_t>(e.sequence), id}));
      // Forgetting the position makes a later message with this id count as new. Its version still
      // goes on from the old one.
      st.positions.erase(id);
    }
    return Error();
  }
  if (e.kind == "history/replace") {
    TW_ASSIGN_OR_RETURN(MessagePtrs messages, replacementEventMessages(e));
    // Old rows end at the very sequence at which the new ones begin, so a snapshot sees one set or
    // the other, never both. That is what allows positions to start again at 1 below although the
    // retired rows keep theirs.
    TW_TRY(conn.Exec("UPDATE documents SET current=0, valid_to=? WHERE current=1", {static_cast<int64_t>(e.sequence)}));
    st.positions.clear();
    st.counter = 0;
    for (const MessagePtr& m : messages) TW_TRY(indexSearchMessage(conn, st, *m, false, e.sequence));
  }
  return Error();
}

// Scans the log from start_offset into the open transaction on conn and
// writes the metadata rows.
Error populateSearchIndex(const Context& ctx, projectiondb::Conn& conn, std::string_view session_dir,
                          std::string_view session_id, int64_t start_offset, uint64_t first_sequence,
                          searchBuildState& st, const std::string& generation) {
  TW_ASSIGN_OR_RETURN(Manifest m, readStoredManifest(JoinPath(session_dir, kManifestFile)));
  (void)m;
  // Read before the log is opened and again after the scan, so that a renewal anywhere in between
  // is noticed.
  TW_ASSIGN_OR_RETURN(std::string storage_generation, currentStorageGeneration(session_dir));
  const std::string log = JoinPath(session_dir, kLogFile);
  const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", log, errno);
  fileutil::UniqueFd owned(fd);
  struct stat before{};
  if (::fstat(fd, &before) != 0) return ErrnoError("stat", log, errno);
  const sessioncontent::Store content = contentStoreForSessionDir(session_dir);
  FdSource file(fd);
  // The size is fixed at this point; commits appended during the scan are left to the next
  // extension.
  boundedSource src(file, static_cast<int64_t>(before.st_size));
  // The visitor can only answer whether to go on, so its error travels through this variable.
  Error visit_err;
  ScanEnd end;
  Error scan_err = scanV4CommitFileMode(
      ctx, src, start_offset, first_sequence, &content, nullptr, true,
      [&](int64_t, const Commit& c) {
        if (ctx.Err()) return false;
        for (const Event& e : c.events) {
          if ((visit_err = indexSearchEvent(conn, st, e))) return false;
        }
        return true;
      },
      &end);
  // The indexing error comes first because it is the reason the scan stopped early. Cancellation
  // also stops the visitor without setting an error, hence the last check: without it a partial
  // scan would be committed as complete.
  TW_TRY(visit_err);
  TW_TRY(scan_err);
  TW_TRY(ctx.Err());
  // The rows must describe the log that is in place now: a log replaced or a
  // storage identity renewed while we scanned makes them another log's.
  struct stat after{};
  // Looks the path up again instead of using fd, which would go on describing the old file after a
  // replacement.
  if (::stat(log.c_str(), &after) != 0) return ErrnoError("stat", log, errno);
  TW_ASSIGN_OR_RETURN(std::string generation_after, currentStorageGeneration(session_dir));
  if (after.st_dev != before.st_dev || after.st_ino != before.st_ino || generation_after != storage_generation) {
    return ErrSearchSourceChanged;
  }
  // The time from before the scan is stored, so an append made meanwhile still shows as a
  // difference next time. Five seconds and 250 ns become 5000000250.
  const int64_t mtime_ns = static_cast<int64_t>(before.st_mtim.tv_sec) * 1000000000 + before.st_mtim.tv_nsec;
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"session_id", std::string(session_id)},
      {"log_size", std::to_string(end.durable_end)},
      {"log_mtime_ns", std::to_string(mtime_ns)},
      {"storage_revision", std::to_string(kSearchStorageRevision)},
      {"projection_version", std::to_string(kSearchProjectionVersion)},
      {"durable_sequence", std::to_string(end.last_sequence)},
      {"generation", generation},
      {"storage_generation", storage_generation},
      {"log_device", std::to_string(static_cast<uint64_t>(before.st_dev))},
      {"log_inode", std::to_string(static_cast<uint64_t>(before.st_ino))},
  };
  // An extension finds these keys already present and overwrites them. The rows are written in the
  // same transaction as the documents, so offset and contents cannot drift apart.
  for (const auto& [key, value] : rows) {
    TW_TRY(
        conn.Exec("INSERT INTO metadata(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                  {key, value}));
  }
  return Error();
}

// Runs fn between BEGIN and COMMIT and returns the first error; the result of the rollback is
// dropped so that it cannot hide the cause. IMMEDIATE takes the write lock at the start rather
// than at the first write.
Error inTransaction(projectiondb::Conn& conn, const std::function<Error()>& fn) {
  TW_TRY(conn.Exec("BEGIN IMMEDIATE"));
  if (Error err = fn()) {
    (void)conn.Exec("ROLLBACK");
    return err;
  }
  // A failed COMMIT can leave the transaction open, so it has to be rolled back as well.
  if (Error err = conn.Exec("COMMIT")) {
    (void)conn.Exec("ROLLBACK");
    return err;
  }
  return Error();
}

}  // namespace

std::string searchIndexPath(std::string_view root, std::string_view session_id) {
  // Base keeps only the last path element: a session id "a/b" would use the directory "b".
  return JoinPath(JoinPath(JoinPath(root, kQueryCacheDir), Base(std::string(session_id))), kSearchIndexFile);
}

Result<std::string> encodeSearchHistoryCursor(const searchHistoryCursor& c) {
  TW_ASSIGN_OR_RETURN(std::string text, json::Marshal(c));
  // The raw URL alphabet has no padding, so the cursor can be put into a query string unescaped.
  return Base64Encode(text, Base64::kRawURL);
}

// Checks the encoding only. Whether the cursor fits the session, query and database is decided in
// readSearchPage.
Result<searchHistoryCursor> decodeSearchHistoryCursor(std::string_view text) {
  auto raw = Base64Decode(text, Base64::kRawURL);
  if (!raw.ok()) return Error::WithCauses(ErrInvalidSearchCursor.Message(), {ErrInvalidSearchCursor, raw.error()});
  searchHistoryCursor c;
  if (Error err = json::UnmarshalInto(*raw, c)) {
    return Error::WithCauses(ErrInvalidSearchCursor.Message(), {ErrInvalidSearchCursor, err});
  }
  return c;
}

Result<searchMetadata> readSearchIndexMetadata(const Context& ctx, std::string_view index_path) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<projectiondb::DB> db, openSearchDB(ctx, index_path));
  auto md = readSearchMetadata(ctx, *db);
  db->Close();
  return md;
}

// Scans the whole log from byte 0, expecting sequence 1, with an empty build state.
Error rebuildSearchIndex(const Context& ctx, std::string_view session_dir, std::string_view session_id,
                         std::string_view index_path) {
  auto populate = [&](const Context& pctx, projectiondb::DB& db) -> Error {
    TW_ASSIGN_OR_RETURN(projectiondb::Conn conn, db.Acquire(pctx));
    // The replacement file is private until it is swapped in: a crash loses
    // only the replacement, so journaling and syncing buy nothing here.
    for (const char* pragma : {"PRAGMA journal_mode=OFF", "PRAGMA synchronous=OFF", "PRAGMA locking_mode=EXCLUSIVE",
                               "PRAGMA cache_size=-8192", "PRAGMA temp_store=FILE"}) {
      // Run before the transaction begins, since SQLite does not change the journal mode or the
      // synchronous setting inside one.
      TW_TRY(conn.Exec(pragma));
    }
    searchBuildState st;
    // A new generation makes cursors issued from the previous database stale. An extension keeps
    // the old value, so paging survives appended commits.
    const std::string generation = RandomHex(16);
    return inTransaction(
        conn, [&] { return populateSearchIndex(pctx, conn, session_dir, session_id, 0, 1, st, generation); });
  };
  return projectiondb::Rebuild(ctx, populate, searchOptions(index_path));
}

// Restores the build state from the rows and continues the scan where the last one ended. The
// caller must have checked that the log is still the same one; ensureSearchIndex does.
Error incrementSearchIndex(const Context& ctx, std::string_view session_dir, std::string_view session_id,
                           std::string_view index_path) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<projectiondb::DB> db, openSearchDB(ctx, index_path));
  auto run = [&]() -> Error {
    TW_ASSIGN_OR_RETURN(searchMetadata md, readSearchMetadata(ctx, *db));
    TW_ASSIGN_OR_RETURN(projectiondb::Conn conn, db->Acquire(ctx));
    searchBuildState st;
    TW_TRY(conn.Query("SELECT message_id, position FROM documents WHERE current=1", {},
                      [&](const projectiondb::Row& r) -> Error {
                        st.positions[r.Text(0)] = r.Int(1);
                        st.counter = std::max(st.counter, r.Int(1));
                        return Error();
                      }));
    // Reads retired rows too, unlike the query above: a retracted message that returns must get a
    // version higher than its old ones.
    TW_TRY(conn.Query("SELECT message_id, MAX(version) FROM documents GROUP BY message_id", {},
                      [&](const projectiondb::Row& r) -> Error {
                        st.versions[r.Text(0)] = r.Int(1);
                        return Error();
                      }));
    // With a log_size of 4096 and a durable_sequence of 12, the scan starts at byte 4096 and
    // expects sequence 13.
    return inTransaction(conn, [&] {
      return populateSearchIndex(ctx, conn, session_dir, session_id, md.log_size, md.durable_sequence + 1, st,
                                 md.generation);
    });
  };
  // The connection belongs to the lambda and is gone before Close. An error from the run takes
  // precedence over one from closing.
  Error err = run();
  Error close_err = db->Close();
  return err ? err : close_err;
}

Error ensureSearchIndex(const Context& ctx, std::string_view session_dir, std::string_view session_id,
                        std::string_view index_path) {
  TW_ASSIGN_OR_RETURN(logIdentity log, identifyLog(session_dir));
  std::optional<searchMetadata> md;
  struct stat st{};
  const std::string path(index_path);
  if (::stat(path.c_str(), &st) == 0) {
    // A database that cannot be opened or read leaves md empty, which leads to the rebuild below
    // instead of an error.
    if (auto read = readSearchIndexMetadata(ctx, index_path); read.ok()) md = std::move(*read);
  }
  // A cancelled read also leaves md empty and must not be taken for a broken database.
  TW_TRY(ctx.Err());
  // All of these must match before any old row is reused. A different format version, or a log
  // that was replaced, makes the stored offset meaningless.
  if (md && md->session_id == session_id && md->storage_revision == kSearchStorageRevision &&
      md->projection_version == kSearchProjectionVersion && log.rev.exists &&
      md->storage_generation == log.storage_generation && md->log_device == log.device && md->log_inode == log.inode) {
    if (md->log_size == log.rev.size && md->log_mtime_ns == log.rev.mod_time_ns) return Error();
    // Only growth can be extended: 4096 bytes indexed and 5000 present scans the rest. A shorter
    // log, or one of equal size with another time, may have changed in the indexed part and is
    // rebuilt.
    if (md->log_size >= 0 && md->log_size < log.rev.size) {
      // An Error is true when it holds a failure, so this returns on success. A failed extension
      // falls through to the rebuild, unless the context has ended.
      if (!incrementSearchIndex(ctx, session_dir, session_id, index_path)) return Error();
      TW_TRY(ctx.Err());
    }
  }
  return rebuildSearchIndex(ctx, session_dir, session_id, index_path);
}

Result<SearchHistoryPage> readSearchPage(const Context& ctx, std::string_view index_path, std::string_view session_id,
                                         std::string_view query, std::string_view cursor, int limit) {
  // Trimmed here as well, so that the digest does not depend on blanks around the query.
  query = TrimSpace(query);
  TW_ASSIGN_OR_RETURN(std::shared_ptr<projectiondb::DB> db, openSearchDB(ctx, index_path));
  auto run = [&]() -> Result<SearchHistoryPage> {
    TW_ASSIGN_OR_RETURN(searchMetadata md, readSearchMetadata(ctx, *db));
    const uint64_t coverage = md.durable_sequence;
    const std::string digest = Sha256Hex(query);
    // A first page reads at the newest indexed sequence and from the highest position down; a
    // cursor replaces both values.
    uint64_t snapshot = coverage;
    int64_t before = std::numeric_limits<int64_t>::max();
    if (!cursor.empty()) {
      auto c = decodeSearchHistoryCursor(cursor);
      // Each mismatch gives a "stale_cursor" page, not an error, so the caller can start again
      // from the first page. The digest ties the cursor to its query, and a snapshot beyond the
      // coverage would promise commits that are not indexed.
      if (!c.ok() || c->session_id != session_id || c->storage_revision != kSearchStorageRevision ||
          c->projection != kSearchProjectionVersion || c->query_digest != digest || c->snapshot_sequence > coverage ||
          c->before_position <= 0 || c->generation != md.generation) {
        SearchHistoryPage stale;
        stale.status = "stale_cursor";
        stale.coverage_sequence = coverage;
        return stale;
      }
      snapshot = c->snapshot_sequence;
      before = c->before_position;
    }
    // A limit of 0 or less becomes 50, and 500 becomes 200.
    if (limit < 1) limit = kDefaultSearchLimit;
    if (limit > kMaxSearchLimit) limit = kMaxSearchLimit;

    const std::string q(query);
    const auto snap = static_cast<int64_t>(snapshot);
    std::string sql;
    std::vector<projectiondb::Value> args;
    // The trigram index cannot find fewer than three characters, so short queries scan the
    // documents with instr.
    if (RuneCount(query) < 3) {
      sql =
          "SELECT message_id, position, role, preview, event_sequence FROM documents "
          "WHERE instr(text, ?) > 0 AND position < ? AND event_sequence <= ? AND (valid_to = 0 OR valid_to > ?) "
          "ORDER BY position DESC LIMIT ?";
      args = {q, before, snap, snap, static_cast<int64_t>(limit) + 1};
    } else {
      // One FTS5 phrase holding the query with its quotes doubled; the text
      // is bound, never spliced into the statement.
      const std::string phrase = "\"" + ReplaceAll(query, "\"", "\"\"") + "\"";
      // MATCH narrows the rows through the index, ignoring case; instr then demands the exact
      // text, so long and short queries follow the same case-sensitive rule.
      sql =
          "SELECT d.message_id, d.position, d.role, d.preview, d.event_sequence "
          "FROM documents_fts JOIN documents d ON d.rowid = documents_fts.rowid "
          "WHERE documents_fts MATCH ? AND instr(d.text, ?) > 0 AND d.position < ? AND d.event_sequence <= ? "
          "AND (d.valid_to = 0 OR d.valid_to > ?) ORDER BY d.position DESC LIMIT ?";
      // One row more than the limit is requested to learn whether another page exists. With limit
      // 2 and hits at positions 9, 7 and 4, the row at 4 only sets has_more; the cursor carries 7,
      // and the next page asks for positions below 7.
      args = {phrase, q, before, snap, snap, static_cast<int64_t>(limit) + 1};
    }
    SearchHistoryPage page;
    page.status = "ready";
    page.snapshot_sequence = snapshot;
    page.coverage_sequence = coverage;
    const secrets::Mask mask = secrets::Masker();
    TW_ASSIGN_OR_RETURN(projectiondb::Conn conn, db->Acquire(ctx));
    TW_TRY(conn.Query(sql, args, [&](const projectiondb::Row& r) -> Error {
      if (page.has_more) return Error();
      if (page.hits.size() >= static_cast<size_t>(limit)) {
        page.has_more = true;
        return Error();
      }
      SearchHistoryHit hit;
      hit.message_id = r.Text(0);
      hit.position = r.Int(1);
      hit.role = r.Text(2);
      // Masking happens on reading; the stored preview is left as it was indexed.
      hit.preview = mask.String(r.Text(3));
      hit.event_sequence = static_cast<uint64_t>(r.Int(4));
      page.hits.push_back(std::move(hit));
      return Error();
    }));
    if (page.has_more && !page.hits.empty()) {
      // Carries the snapshot of this page, not the current coverage, so messages indexed between
      // two pages do not appear halfway through.
      searchHistoryCursor next{std::string(session_id),
                               kSearchStorageRevision,
                               snapshot,
                               page.hits.back().position,
                               kSearchProjectionVersion,
                               digest,
                               md.generation};
      TW_ASSIGN_OR_RETURN(page.next_cursor, encodeSearchHistoryCursor(next));
    }
    return page;
  };
  // The lambda releases its connection on every return path before the database is closed.
  auto page = run();
  db->Close();
  return page;
}

TW_JSON_DEFINE(SearchHistoryHit);
TW_JSON_DEFINE(SearchHistoryPage);
TW_JSON_DEFINE(searchHistoryCursor);

}  // namespace tw::session
