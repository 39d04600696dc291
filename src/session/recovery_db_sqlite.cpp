// The recovery database on SQLite: one table per bucket ("meta",
// "checkpoints", "operations"; key and value as blobs) in write-ahead-log
// mode ("-wal" and "-shm" beside the file), a busy timeout of
// 250 ms, and an exclusive flock of the file, polled without blocking, so
// that a second opener gives up after the wait instead of hanging. A file
// that SQLite finds damaged or that is no database fails the open, and the
// cache moves it aside. SQLite checks every page it reads, so damage gives a
// clean error rather than a crash.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "fileutil/unique_fd.h"
#include "projectiondb/sqlite_library.h"
#include "session/brief_lock.h"
#include "session/errors.h"
#include "session/recovery_db.h"

namespace tw::session {

namespace {

constexpr std::string_view kBuckets[] = {"meta", "checkpoints", "operations"};

class statement {
 public:
  statement(sqlite3* db, std::string_view sql) {
    rc_ = projectiondb::Sqlite().prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  }
  ~statement() { projectiondb::Sqlite().finalize(stmt_); }
  statement(const statement&) = delete;
  statement& operator=(const statement&) = delete;

  int rc() const { return rc_; }
  // Binds the caller's bytes without a copy (a checkpoint is megabytes):
  // every binding here is stepped, and the statement reset or finalised,
  // while they are alive.
  void bind(int i, std::string_view v) {
    projectiondb::Sqlite().bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  }
  // Binds a copy of bytes the database itself holds (a column of another
  // statement), made before this statement's step can change their page.
  void bindCopy(int i, std::string_view v) {
    projectiondb::Sqlite().bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  int step() { return projectiondb::Sqlite().step(stmt_); }
  std::string column(int i) { return std::string(columnView(i)); }
  // The column's bytes as the database holds them, until the next step,
  // reset or finalisation of this statement.
  std::string_view columnView(int i) {
    const void* p = projectiondb::Sqlite().column_blob(stmt_, i);
    const int n = projectiondb::Sqlite().column_bytes(stmt_, i);
    return p ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
  }
  void reset() {
    projectiondb::Sqlite().reset(stmt_);
    projectiondb::Sqlite().clear_bindings(stmt_);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

class sqliteRecoveryDB final : public recoveryDB {
 public:
  ~sqliteRecoveryDB() override { (void)close(); }

  Error open(std::string_view path, std::string_view generation, std::chrono::milliseconds lock_wait) {
    const std::string p(path);
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return ErrnoError("open", p, errno);
    lock_fd_ = fileutil::UniqueFd(fd);
    const auto deadline = std::chrono::steady_clock::now() + lock_wait;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return ErrnoError("lock", p, errno);
      if (std::chrono::steady_clock::now() >= deadline) return Error::New("session: recovery database lock timeout");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    TW_TRY(projectiondb::LoadSqlite().error());
    int rc = projectiondb::Sqlite().open_v2(p.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) return fail("open", rc);
    projectiondb::Sqlite().busy_timeout(db_, static_cast<int>(lock_wait.count()));
    // The close leaves the write-ahead log to the next open instead of
    // copying its pages into the file: a run closes the cache on its way out,
    // and the log stays within the automatic checkpoint's bound (1,000 pages)
    // however long the session.
    (void)projectiondb::Sqlite().db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // A quick check reads every page once, so that damage is found here,
    // where the cache can still move the file aside.
    // The cache is disposable (damage found by the quick check below or a
    // checkpoint that does not match the log is rebuilt from the log), so it
    // is never flushed: publications stay off the disk's flush latency.
    TW_TRY(exec("PRAGMA synchronous=OFF"));
    TW_TRY(exec("PRAGMA journal_mode=WAL"));
    {
      statement check(db_, "PRAGMA quick_check(1)");
      if (check.rc() != SQLITE_OK) return fail("check", check.rc());
      rc = check.step();
      if (rc != SQLITE_ROW) return fail("check", rc);
      if (check.column(0) != "ok") return Error::New("session: recovery database damaged: " + check.column(0));
    }
    return inTransaction([&] { return setup(generation); });
  }

  // Runs body in one write transaction, committed when it succeeds and
  // rolled back when it fails; the clean pages go afterwards.
  Error inTransaction(const std::function<Error()>& body) {
    TW_TRY(exec("BEGIN IMMEDIATE"));
    if (Error err = body()) {
      (void)exec("ROLLBACK");
      return err;
    }
    TW_TRY(exec("COMMIT"));
    releaseCachedPages();
    return Error();
  }

  // Lets go of the page cache's clean pages. The check reads every page and
  // each publication rewrites the checkpoint's pages; SQLite would keep all
  // of them (up to its 2 MB default) for the rest of the session, while the
  // next publication needs only the few it rewrites, which the operating
  // system still caches. Dirty pages are not dropped, so nothing more is
  // written.
  void releaseCachedPages() { (void)exec("PRAGMA shrink_memory"); }

  Result<std::vector<std::optional<std::string>>> checkpointValues() override {
    if (!db_) return ErrFileClosed();
    statement get(db_, "SELECT v FROM checkpoints WHERE k=?1");
    if (get.rc() != SQLITE_OK) return fail("read checkpoints", get.rc());
    std::vector<std::optional<std::string>> out;
    bool any = false;
    for (std::string_view key : {"current", "previous"}) {
      get.bind(1, key);
      const int rc = get.step();
      if (rc == SQLITE_ROW) {
        out.emplace_back(get.column(0));
        any = true;
      } else if (rc == SQLITE_DONE) {
        out.emplace_back(std::nullopt);
      } else {
        return fail("read checkpoints", rc);
      }
      get.reset();
    }
    if (!any) return ErrnoError("read", "recovery checkpoints", ENOENT);
    return out;
  }

  Result<std::optional<std::string>> operation(std::string_view id) override {
    if (!db_) return ErrFileClosed();
    // One prepared look-up serves every call; its mutex keeps callers from
    // sharing its bindings.
    lockBriefly(operation_mu_);
    std::lock_guard l(operation_mu_, std::adopt_lock);
    if (!operation_get_) {
      operation_get_ = std::make_unique<statement>(db_, "SELECT v FROM operations WHERE k=?1");
      if (const int rc = operation_get_->rc(); rc != SQLITE_OK) {
        operation_get_.reset();
        return fail("read operation", rc);
      }
    }
    statement& get = *operation_get_;
    get.bind(1, id);
    const int rc = get.step();
    Result<std::optional<std::string>> out = std::optional<std::string>();
    if (rc == SQLITE_ROW) {
      out = std::optional<std::string>(get.column(0));
    } else if (rc != SQLITE_DONE) {
      out = fail("read operation", rc);
    }
    get.reset();
    return out;
  }

  Result<uint64_t> coverageSequence() override {
    if (!db_) return ErrFileClosed();
    statement get(db_, "SELECT v FROM meta WHERE k=?1");
    if (get.rc() != SQLITE_OK) return fail("read coverage", get.rc());
    get.bind(1, "coverage_sequence");
    const int rc = get.step();
    if (rc == SQLITE_DONE) return uint64_t{0};
    if (rc != SQLITE_ROW) return fail("read coverage", rc);
    uint64_t v = 0;
    for (char ch : get.column(0)) {
      if (ch < '0' || ch > '9') return uint64_t{0};
      v = v * 10 + static_cast<uint64_t>(ch - '0');
    }
    return v;
  }

  Error forEachOperationID(const std::function<void(std::string_view)>& fn) override {
    if (!db_) return ErrFileClosed();
    statement all(db_, "SELECT k FROM operations");
    if (all.rc() != SQLITE_OK) return fail("read operations", all.rc());
    while (true) {
      const int rc = all.step();
      if (rc == SQLITE_DONE) return Error();
      if (rc != SQLITE_ROW) return fail("read operations", rc);
      fn(all.columnView(0));
    }
  }

  Error publishEach(const std::function<Error(const operationPut& put)>& operations, std::string_view checkpoint,
                    uint64_t coverage_sequence) override {
    if (!db_) return ErrFileClosed();
    return inTransaction([&] { return publishLocked(operations, checkpoint, coverage_sequence); });
  }

  Error putOperations(const std::function<Error(const operationPut& put)>& operations) override {
    if (!db_) return ErrFileClosed();
    return inTransaction([&]() -> Error {
      TW_TRY(requireBuckets());
      return putOperationsLocked(operations);
    });
  }

  Error raiseCoverage(uint64_t coverage_sequence) override {
    if (!db_) return ErrFileClosed();
    return inTransaction([&]() -> Error {
      TW_ASSIGN_OR_RETURN(uint64_t stored, coverageSequence());
      if (stored >= coverage_sequence) return Error();
      return put("meta", "coverage_sequence", std::to_string(coverage_sequence));
    });
  }

  Error close() override {
    {
      std::lock_guard l(operation_mu_);
      operation_get_.reset();
    }
    if (db_) {
      projectiondb::Sqlite().close_v2(db_);
      db_ = nullptr;
    }
    lock_fd_.Reset();
    return Error();
  }

 private:
  Error fail(std::string_view op, int rc) const {
    const char* detail = db_ ? projectiondb::Sqlite().errmsg(db_) : projectiondb::Sqlite().errstr(rc);
    return Error::New("session: recovery database " + std::string(op) + ": " + detail);
  }

  Error exec(std::string_view sql) {
    const std::string s(sql);
    const int rc = projectiondb::Sqlite().exec(db_, s.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(sql, rc);
    return Error();
  }

  Error put(std::string_view bucket, std::string_view key, std::string_view value) {
    statement st(db_, "INSERT OR REPLACE INTO " + std::string(bucket) + "(k, v) VALUES(?1, ?2)");
    if (st.rc() != SQLITE_OK) return fail("write", st.rc());
    st.bind(1, key);
    st.bind(2, value);
    if (const int rc = st.step(); rc != SQLITE_DONE) return fail("write", rc);
    return Error();
  }

  Error setup(std::string_view generation) {
    for (std::string_view bucket : kBuckets) {
      TW_TRY(exec("CREATE TABLE IF NOT EXISTS " + std::string(bucket) +
                  "(k BLOB PRIMARY KEY NOT NULL, v BLOB NOT NULL) WITHOUT ROWID"));
    }
    statement get(db_, "SELECT v FROM meta WHERE k=?1");
    if (get.rc() != SQLITE_OK) return fail("read generation", get.rc());
    get.bind(1, "storage_generation");
    const int rc = get.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail("read generation", rc);
    if (rc == SQLITE_ROW) {
      const std::string stored = get.column(0);
      if (!stored.empty() && stored != generation) {
        TW_TRY(exec("DELETE FROM checkpoints"));
        TW_TRY(exec("DELETE FROM operations"));
        TW_TRY(exec("DELETE FROM meta WHERE CAST(k AS TEXT)='coverage_sequence'"));
      }
    }
    return put("meta", "storage_generation", generation);
  }

  Error requireBuckets() {
    for (std::string_view bucket : {"checkpoints", "operations"}) {
      // Names are bound as blobs; compare them as text.
      statement probe(db_, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=CAST(?1 AS TEXT)");
      if (probe.rc() != SQLITE_OK) return fail("read buckets", probe.rc());
      probe.bind(1, bucket);
      const int rc = probe.step();
      if (rc == SQLITE_DONE) return Error::New("session: recovery buckets unavailable");
      if (rc != SQLITE_ROW) return fail("read buckets", rc);
    }
    return Error();
  }

  Error putOperationsLocked(const std::function<Error(const operationPut& put)>& operations) {
    statement st(db_, "INSERT OR REPLACE INTO operations(k, v) VALUES(?1, ?2)");
    if (st.rc() != SQLITE_OK) return fail("write operations", st.rc());
    return operations([&](std::string_view id, std::string_view value) -> Error {
      // The bytes are bound without a copy and let go of (reset) before
      // put returns; after a failure the statement is not stepped again.
      st.bind(1, id);
      st.bind(2, value);
      if (const int rc = st.step(); rc != SQLITE_DONE) return fail("write operations", rc);
      st.reset();
      return Error();
    });
  }

  Error publishLocked(const std::function<Error(const operationPut& put)>& operations, std::string_view checkpoint,
                      uint64_t coverage_sequence) {
    TW_TRY(requireBuckets());
    {
      statement cur(db_, "SELECT v FROM checkpoints WHERE k=?1");
      if (cur.rc() != SQLITE_OK) return fail("read checkpoint", cur.rc());
      cur.bind(1, "current");
      const int rc = cur.step();
      if (rc == SQLITE_ROW) {
        // Handed over as the database read it, copied once when bound; the
        // read's own copy of the value goes before the write makes more.
        statement st(db_, "INSERT OR REPLACE INTO checkpoints(k, v) VALUES(?1, ?2)");
        if (st.rc() != SQLITE_OK) return fail("write", st.rc());
        st.bind(1, "previous");
        st.bindCopy(2, cur.columnView(0));
        cur.reset();
        if (const int wrc = st.step(); wrc != SQLITE_DONE) return fail("write", wrc);
      } else if (rc != SQLITE_DONE) {
        return fail("read checkpoint", rc);
      }
    }
    TW_TRY(putOperationsLocked(operations));
    TW_TRY(put("checkpoints", "current", checkpoint));
    return put("meta", "coverage_sequence", std::to_string(coverage_sequence));
  }

  sqlite3* db_ = nullptr;
  fileutil::UniqueFd lock_fd_;
  std::mutex operation_mu_;
  std::unique_ptr<statement> operation_get_;
};

}  // namespace

Error recoveryDB::publish(const std::vector<std::pair<std::string, std::string>>& operations,
                          std::string_view checkpoint, uint64_t coverage_sequence) {
  return publishEach(
      [&operations](const operationPut& put) -> Error {
        for (const auto& [id, value] : operations) TW_TRY(put(id, value));
        return Error();
      },
      checkpoint, coverage_sequence);
}

Result<std::unique_ptr<recoveryDB>> openRecoveryDB(std::string_view path, std::string_view generation,
                                                   std::chrono::milliseconds lock_wait) {
  auto db = std::make_unique<sqliteRecoveryDB>();
  if (Error err = db->open(path, generation, lock_wait); err) return err;
  return std::unique_ptr<recoveryDB>(std::move(db));
}

}  // namespace tw::session
