// Keeping a session's history locator current with its log: the currency
// check, the advance in place and the rebuild into a replacement file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "base/path.h"
#include "fileutil/unique_fd.h"
#include "session/errors.h"
#include "session/history_locator.h"
#include "session/manifest.h"
#include "session/persistence.h"
#include "session/query.h"
#include "session/recovery_cache.h"

namespace tw::session {

namespace {

// A rebuild commits once either limit is reached, so both many small events and a few huge ones
// end a transaction. With 1,100 small events the checkpoints fall after 512 and 1,024, and the
// closing commit makes three transactions.
constexpr int kCheckpointEvents = 512;
constexpr int64_t kCheckpointBytes = 8388608;

// Process-wide count of commits made by rebuilds, checkpoints included. Advances in place do not
// add to it. It is atomic because rebuilds of different sessions may run on different threads.
std::atomic<uint64_t> g_rebuild_transactions{0};

using projectiondb::Value;

// Keeps the sentinel attached as a cause, so callers can match on it and not on the message text.
Error staleGeneration() {
  return Error::WithCauses(ErrStaleWriterGeneration.Message(), {ErrStaleWriterGeneration});
}

// A log source that ends at a fixed size.
class limitedSource : public LogSource {
 public:
  limitedSource(int fd, int64_t limit) : inner_(fd), limit_(limit) {}
  Result<size_t> ReadAt(int64_t off, char* buf, size_t n) override {
    // Reading zero bytes signals the end of the source, even if the file itself has grown past the
    // limit.
    if (off >= limit_) return size_t{0};
    // Shortens a read that straddles the limit: with a limit of 1000, a 4096-byte read at offset
    // 900 becomes 100 bytes.
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), limit_ - off));
    return inner_.ReadAt(off, buf, n);
  }
  // Reports the limit and not the file's size, so a scanner that asks for the end agrees with what
  // ReadAt will give it.
  Result<int64_t> Size() override { return limit_; }

 private:
  FdSource inner_;
  int64_t limit_;
};

// A write transaction that rolls back unless committed.
class writeTx {
 public:
  explicit writeTx(projectiondb::Conn& conn) : conn_(conn) {}
  // Covers the early returns that TW_TRY makes between begin and commit. A destructor cannot
  // return an error, so the rollback's result is dropped.
  ~writeTx() {
    if (open_) (void)conn_.Exec("ROLLBACK");
  }
  Error begin() {
    // BEGIN IMMEDIATE takes SQLite's write lock here, so contention shows up before any work is
    // done. open_ is set only after success, because a failed BEGIN leaves nothing to roll back.
    TW_TRY(conn_.Exec("BEGIN IMMEDIATE"));
    open_ = true;
    return {};
  }
  Error commit() {
    open_ = false;
    return conn_.Exec("COMMIT");
  }

 private:
  projectiondb::Conn& conn_;
  bool open_ = false;
};

Error writeMetadata(projectiondb::Conn& tx, const std::vector<std::pair<std::string, std::string>>& kv) {
  for (const auto& [k, v] : kv) {
    TW_TRY(tx.Exec("INSERT INTO metadata(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                   {Value(k), Value(v)}));
  }
  return {};
}

// Swaps a trailing ":0" for the view sequence, which is the sequence of the last history/replace
// event indexed. "abc:0" with view 42 gives "abc:42"; a base without that suffix just has the view
// appended.
std::string locatorGeneration(const std::string& projection_generation, uint64_t view) {
  std::string base = projection_generation;
  if (base.ends_with(":0")) base.resize(base.size() - 2);
  return base + ":" + std::to_string(view);
}

Result<fileutil::UniqueFd> openLog(std::string_view session_dir) {
  const std::string path = JoinPath(session_dir, kLogFile);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  return fileutil::UniqueFd(fd);
}

bool fileExists(std::string_view path) {
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0;
}

// Replays the whole log from sequence 1 into an empty database. Rows go in over several
// transactions, but the metadata is written only in the last one, so a build that stops early
// leaves no metadata that could pass the currency check.
Error populateHistoryIndex(const Context& ctx, projectiondb::DB& db, int log_fd, const sessioncontent::Store& content,
                           std::string_view session_dir, std::string_view session_id, int64_t log_size) {
  // Taken before the scan and compared again by validateHistoryLog after it, so a generation
  // change during the scan fails the build.
  TW_ASSIGN_OR_RETURN(std::string projection_generation, historyProjectionGeneration(session_dir, 0));
  TW_ASSIGN_OR_RETURN(projectiondb::Conn conn, db.Acquire(ctx));
  // These must run before the first BEGIN, since SQLite does not allow synchronous to change
  // inside a transaction. Without a journal or syncs a crash can ruin the file, which is
  // acceptable only for a replacement nobody reads yet. The negative cache_size means 8192 KiB.
  for (const char* pragma : {"PRAGMA journal_mode=OFF", "PRAGMA synchronous=OFF", "PRAGMA locking_mode=EXCLUSIVE",
                             "PRAGMA cache_size=-8192", "PRAGMA temp_store=FILE"}) {
    TW_TRY(conn.Exec(pragma));
  }
  historyBuildState st;
  st.content = &content;
  st.tx = &conn;
  auto tx = std::make_unique<writeTx>(conn);
  TW_TRY(tx->begin());
  int events = 0;
  int64_t bytes = 0;
  st.after_event = [&](const Event& e) -> Error {
    events++;
    bytes += static_cast<int64_t>(e.payload.str().size());
    // A referenced payload counts by its declared size, capped at the limit. A 20,000,000-byte
    // reference adds 8,388,608, which by itself is enough to force a checkpoint.
    if (e.payload_ref) bytes += std::min<int64_t>(e.payload_ref->bytes, kCheckpointBytes);
    if (events < kCheckpointEvents && bytes < kCheckpointBytes) return {};
    // Queued rows live only in memory, so they are flushed before the commit; otherwise the
    // checkpoint would miss them and the queues would keep growing.
    TW_TRY(flushHistoryBuildRows(ctx, st));
    TW_TRY(tx->commit());
    g_rebuild_transactions++;
    (void)conn.Exec("PRAGMA shrink_memory");
    events = 0;
    bytes = 0;
    // Opens the next transaction at once, since indexing of the same log commit may go on right
    // after this callback.
    return tx->begin();
  };
  Error step_err;
  historyScanResult scan;
  Error scan_err = scanHistoryLog(
      ctx, log_fd, 0, 1, log_size, &content,
      [&](const Commit& c) {
        // The visitor can only answer continue or stop, so the real error is kept in step_err and
        // checked ahead of the scan's own result.
        step_err = indexHistoryCommit(ctx, st, c);
        return !step_err;
      },
      &scan);
  TW_TRY(step_err);
  TW_TRY(scan_err);
  TW_TRY(flushHistoryBuildRows(ctx, st));
  // Runs after the last read and before the metadata, so a log that was swapped during the scan is
  // never recorded as indexed.
  TW_TRY(validateHistoryLog(ctx, session_dir, log_fd, projection_generation));
  TW_TRY(writeMetadata(conn, {{"session_id", std::string(session_id)},
                              {"log_size", std::to_string(scan.end_offset)},
                              {"log_mtime_ns", std::to_string(scan.mod_time_ns)},
                              {"storage_revision", std::to_string(kHistoryStorageRevision)},
                              {"projection_version", std::to_string(kHistoryProjectionVersion)},
                              {"durable_sequence", std::to_string(scan.last_sequence)},
                              {"history_view_sequence", std::to_string(st.view_sequence)},
                              {"generation", locatorGeneration(projection_generation, st.view_sequence)}}));
  TW_TRY(tx->commit());
  g_rebuild_transactions++;
  return {};
}

}  // namespace

uint64_t historyRebuildTransactions() {
  return g_rebuild_transactions.load();
}

// Visits the commits from start_offset up to byte_limit, expecting the first to carry
// first_sequence. If the visitor stops the scan or no commit is found, out keeps the starting
// position, so a caller never records progress it did not finish.
Error scanHistoryLog(const Context& ctx, int fd, int64_t start_offset, uint64_t first_sequence, int64_t byte_limit,
                     const sessioncontent::Store* content, const std::function<bool(const Commit&)>& visit,
                     historyScanResult* out) {
  out->end_offset = start_offset;
  out->last_sequence = first_sequence - 1;
  out->mod_time_ns = 0;
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrnoError("stat", kLogFile, errno);
  // Read before the scan, so a write that lands during it leaves an older time in the index. The
  // index then looks out of date and not wrongly current.
  out->mod_time_ns = modTimeNanos(st);
  // Takes the smaller of the present size and the caller's limit, so bytes appended after the
  // caller measured the log are left for a later call.
  limitedSource src(fd, std::min<int64_t>(st.st_size, byte_limit));
  bool stopped = false;
  ScanEnd end;
  Error err = scanV4CommitFileRefs(
      ctx, src, start_offset, first_sequence, content, nullptr,
      [&](int64_t, const Commit& c) {
        if (!visit(c)) {
          stopped = true;
          return false;
        }
        return true;
      },
      &end);
  if (!stopped && end.commits > 0) {
    out->end_offset = end.durable_end;
    out->last_sequence = end.last_sequence;
  }
  return err;
}

// Confirms that what was scanned through fd is still the session's log: same projection
// generation, a readable manifest, and the same file at the path.
Error validateHistoryLog(const Context& ctx, std::string_view session_dir, int fd,
                         std::string_view projection_generation) {
  TW_TRY(ctx.Err());
  TW_ASSIGN_OR_RETURN(std::string now, historyProjectionGeneration(session_dir, 0));
  if (now != projection_generation) return staleGeneration();
  TW_TRY(readStoredManifest(JoinPath(session_dir, kManifestFile)).error());
  struct stat scanned, current;
  if (::fstat(fd, &scanned) != 0) return ErrnoError("stat", kLogFile, errno);
  const std::string path = JoinPath(session_dir, kLogFile);
  if (::stat(path.c_str(), &current) != 0) return ErrnoError("stat", path, errno);
  // Device and inode together identify a file. An append keeps both, while a log replaced by
  // rename gets a new inode even if its path and size match.
  if (scanned.st_dev != current.st_dev || scanned.st_ino != current.st_ino) return staleGeneration();
  return {};
}

// Any failure counts as "not current" and not as an error, so an index that cannot be opened or
// read leads on to the advance or the rebuild.
bool historyIndexCurrent(const Context& ctx, std::string_view session_dir, std::string_view index_path,
                         std::string_view session_id, const logRevision& rev) {
  if (!fileExists(index_path)) return false;
  auto db = openHistoryIndex(ctx, index_path);
  if (!db.ok()) return false;
  std::map<std::string, std::string> kv;
  {
    // The inner scope ends the connection's life before the database is closed below.
    auto conn = (*db)->Acquire(ctx);
    if (!conn.ok()) {
      (void)(*db)->Close();
      return false;
    }
    Error err = conn->Query(
        "SELECT key, value FROM metadata WHERE key IN ('session_id','log_size','log_mtime_ns','storage_revision',"
        "'projection_version','generation')",
        {}, [&](const projectiondb::Row& r) -> Error {
          kv[r.Text(0)] = r.Text(1);
          return {};
        });
    // Drops rows read before the failure, so a partial result is not compared.
    if (err) kv.clear();
  }
  (void)(*db)->Close();
  if (kv.empty()) return false;
  auto m = readStoredManifest(JoinPath(session_dir, kManifestFile));
  if (!m.ok()) return false;
  auto id = readStorageIdentity(session_dir, *m);
  if (!id.ok()) return false;
  // The colon closes the prefix: generation "g1" must not match a stored "g12:5". The view
  // sequence after it is deliberately not compared.
  return kv["generation"].starts_with(id->generation + ":") && kv["session_id"] == session_id &&
         kv["log_size"] == std::to_string(rev.size) && kv["log_mtime_ns"] == std::to_string(rev.mod_time_ns) &&
         kv["storage_revision"] == "3" && kv["projection_version"] == "1";
}

// Returns true when the index was brought up to date, false when it cannot be advanced and needs a
// rebuild, and an error when the attempt itself failed. The caller treats these three outcomes
// differently.
Result<bool> incrementHistoryIndex(const Context& ctx, std::string_view session_dir, std::string_view index_path,
                                   std::string_view session_id, const logRevision& rev) {
  if (!fileExists(index_path)) return false;
  auto opened = openHistoryIndex(ctx, index_path);
  if (!opened.ok()) return false;
  std::shared_ptr<projectiondb::DB> db = *opened;
  // Declared before the connection and the transaction, so it is destroyed after them: rollback
  // first, then the connection, then Close.
  struct closer {
    std::shared_ptr<projectiondb::DB> db;
    ~closer() { (void)db->Close(); }
  } close_db{db};
  auto conn_r = db->Acquire(ctx);
  if (!conn_r.ok()) return false;
  projectiondb::Conn conn = std::move(*conn_r);
  auto md = readHistoryIndexMetadata(ctx, conn);
  if (!md.ok()) return false;
  TW_ASSIGN_OR_RETURN(std::string projection_generation, historyProjectionGeneration(session_dir, 0));
  if (!md->canIncrement(session_id, rev.size, projection_generation)) return false;
  auto m = readStoredManifest(JoinPath(session_dir, kManifestFile));
  if (!m.ok() || m->codec != kFramedCodec) return false;
  TW_ASSIGN_OR_RETURN(fileutil::UniqueFd log, openLog(session_dir));
  auto loaded = loadCurrentHistoryState(ctx, conn);
  if (!loaded.ok()) return false;
  historyBuildState st = std::move(*loaded);
  const sessioncontent::Store content = contentStoreForSessionDir(session_dir);
  st.content = &content;
  st.tx = &conn;
  st.view_sequence = md->viewSequence;
  // The whole advance is one transaction, since no after_event is set here. If any step fails, the
  // index stays as it was.
  writeTx tx(conn);
  TW_TRY(tx.begin());
  Error step_err;
  historyScanResult scan;
  Error scan_err = scanHistoryLog(
      ctx, log.get(), md->logSize, md->durableSequence + 1, rev.size, &content,
      [&](const Commit& c) {
        step_err = indexHistoryCommit(ctx, st, c);
        return !step_err;
      },
      &scan);
  if (scan_err && step_err) return Join({scan_err, step_err});
  TW_TRY(scan_err);
  TW_TRY(step_err);
  TW_TRY(validateHistoryLog(ctx, session_dir, log.get(), projection_generation));
  // If no whole commit was added there is nothing to write, and the transaction is left to roll
  // back on return.
  if (scan.end_offset != md->logSize) {
    TW_TRY(flushHistoryBuildRows(ctx, st));
    // Only the values that move with the log are rewritten; the session id and the two format
    // versions stay as the rebuild stored them.
    TW_TRY(writeMetadata(conn, {{"log_size", std::to_string(scan.end_offset)},
                                {"log_mtime_ns", std::to_string(scan.mod_time_ns)},
                                {"durable_sequence", std::to_string(scan.last_sequence)},
                                {"history_view_sequence", std::to_string(st.view_sequence)},
                                {"generation", locatorGeneration(projection_generation, st.view_sequence)}}));
    TW_TRY(tx.commit());
    (void)conn.Exec("PRAGMA shrink_memory");
  }
  return true;
}

Error rebuildHistoryIndex(const Context& ctx, std::string_view session_dir, std::string_view index_path,
                          std::string_view session_id, const logRevision& rev) {
  TW_TRY(readStoredManifest(JoinPath(session_dir, kManifestFile)).error());
  TW_ASSIGN_OR_RETURN(fileutil::UniqueFd log, openLog(session_dir));
  const sessioncontent::Store content = contentStoreForSessionDir(session_dir);
  projectiondb::Options o;
  o.Path = std::string(index_path);
  o.Migrations = historyLocatorMigrations();
  o.RequireDisk = true;
  o.MaxOpenConns = 1;
  o.QuickCheck = true;
  // The callback borrows the raw descriptor, while log owns it and stays alive until Rebuild
  // returns.
  const int fd = log.get();
  return projectiondb::Rebuild(
      ctx,
      [&](const Context& c, projectiondb::DB& db) {
        return populateHistoryIndex(c, db, fd, content, session_dir, session_id, rev.size);
      },
      std::move(o));
}

// Tries the cheapest way first: accept the index, advance it, then rebuild it. One revision of the
// log is measured up front and shared by all three, so they judge against the same size and time.
Error ensureHistoryIndex(const Context& ctx, const FilesystemPersistence& persistence, std::string_view session_id,
                         std::string_view index_path) {
  TW_ASSIGN_OR_RETURN(std::string dir, persistence.sessionDir(session_id, true));
  TW_ASSIGN_OR_RETURN(logRevision rev, revisionOfLog(dir));
  if (historyIndexCurrent(ctx, dir, index_path, session_id, rev)) return {};
  auto done = incrementHistoryIndex(ctx, dir, index_path, session_id, rev);
  if (done.ok() && *done) return {};
  // Only a damaged store moves on to the rebuild. Other errors, such as cancellation or a stale
  // generation, go back to the caller.
  if (!done.ok() && !Is(done.error(), ErrDamagedStore)) return done.error();
  return rebuildHistoryIndex(ctx, dir, index_path, session_id, rev);
}

Result<Query::PreparedHistory> Query::prepareHistoryIndex(const Context& ctx, std::string_view host_id,
                                                          std::string_view session_id) {
  TW_TRY(validate(host_id, session_id));
  if (!persistence_) return Error::New("session: history index requires filesystem persistence");
  const std::string path = historyIndexPath(persistence_->Root(), session_id);
  auto lock = projectionLock("history", session_id);
  // Held across the check and the update, so two threads asking for the same session do not both
  // write its index.
  std::lock_guard l(*lock);
  TW_TRY(ensureHistoryIndex(ctx, *persistence_, session_id, path));
  return PreparedHistory{persistence_, path};
}

}  // namespace tw::session
