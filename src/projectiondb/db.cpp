/*
 * Lends SQLite connections to callers and runs SQL on them. Acquire hands out an idle handle,
 * opens a new one while the limit allows, or waits; the Conn it returns gives the handle back when
 * destroyed. Exec and the query methods all go through one loop that prepares, binds and steps
 * each statement, and the DB-level versions borrow a connection just for that call. The idle list,
 * the count of open connections and the closed flag are shared between threads and guarded by one
 * mutex, which is released while SQLite opens or closes a connection.
 */
#include "projectiondb/db.h"

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/url.h"
#include "projectiondb/sqlite_library.h"

namespace tw::projectiondb {

// Must be called before the connection is closed or used again, since the message and the extended
// code are read from the handle. A null db falls back to the generic text for rc.
Error SqliteErr(sqlite3* db, int rc) {
  std::string msg = db != nullptr ? Sqlite().errmsg(db) : Sqlite().errstr(rc);
  if (msg.empty()) msg = Sqlite().errstr(rc);
  int code = db != nullptr ? Sqlite().extended_errcode(db) : rc;
  // The handle's code is trusted only if its low byte agrees with rc. For rc 5 an extended code
  // 517 is kept, as 517 & 0xff is 5; an unrelated code left on the handle is replaced by rc.
  if ((code & 0xff) != (rc & 0xff)) code = rc;
  return Error::Typed(SqliteError{code}, msg + " (" + std::to_string(code) + ")");
}

int64_t Row::Int(int col) const {
  return Sqlite().column_int64(stmt_, col);
}
std::string Row::Text(int col) const {
  const unsigned char* text = Sqlite().column_text(stmt_, col);
  // SQL NULL becomes an empty string; callers that must tell the two apart use IsNull.
  if (text == nullptr) return {};
  // The byte count is asked for after column_text, which may first convert the value to text.
  // Using it keeps embedded NUL bytes in the result.
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(Sqlite().column_bytes(stmt_, col)));
}
bool Row::IsNull(int col) const {
  return Sqlite().column_type(stmt_, col) == SQLITE_NULL;
}

namespace {

// Finalizes a statement on every way out of run, so none is still open when its connection returns
// to the pool.
struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { Sqlite().finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

// Rejects a wrong number of arguments up front, because SQLite would silently treat an unbound
// parameter as NULL.
Error bindAll(sqlite3* db, sqlite3_stmt* stmt, const std::vector<Value>& args) {
  if (static_cast<int>(args.size()) != Sqlite().bind_parameter_count(stmt)) {
    return Error::New("sql: expected " + std::to_string(Sqlite().bind_parameter_count(stmt)) + " arguments, got " +
                      std::to_string(args.size()));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    // SQLite numbers parameters from 1, the vector from 0.
    int idx = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    if (const auto* n = std::get_if<int64_t>(&args[i])) {
      rc = Sqlite().bind_int64(stmt, idx, *n);
    } else if (const auto* s = std::get_if<std::string>(&args[i])) {
      // SQLITE_TRANSIENT makes SQLite take its own copy, so the statement does not depend on how
      // long args lives.
      rc = Sqlite().bind_text(stmt, idx, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    } else {
      rc = Sqlite().bind_null(stmt, idx);
    }
    if (rc != SQLITE_OK) return SqliteErr(db, rc);
  }
  return {};
}

// Runs the statements of sql one after another; the last gets the rows.
Error run(sqlite3* db, std::string_view sql, const std::vector<Value>& args,
          const std::function<Error(const Row&)>* row) {
  if (db == nullptr) return Error::New("sql: connection is closed");
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  bool first = true;
  while (tail < end) {
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    // The remaining length is passed along, so sql need not end in a NUL. SQLite compiles one
    // statement and sets next to the text after it.
    int rc = Sqlite().prepare_v2(db, tail, static_cast<int>(end - tail), &raw, &next);
    if (rc != SQLITE_OK) return SqliteErr(db, rc);
    Stmt stmt(raw);
    tail = next;
    if (!stmt) continue;  // whitespace or a comment
    // All arguments belong to the first real statement. A later one that has parameters is
    // refused, as there would be nothing to bind to them.
    if (first) {
      TW_TRY(bindAll(db, stmt.get(), args));
      first = false;
    } else if (Sqlite().bind_parameter_count(stmt.get()) != 0) {
      return Error::New("sql: parameters are allowed in one statement only");
    }
    for (;;) {
      rc = Sqlite().step(stmt.get());
      if (rc == SQLITE_ROW) {
        if (row != nullptr && *row) {
          // The Row only wraps the live statement, so it is valid until the next step. A callback
          // error leaves the loop at once, and the statement is finalized on the way out.
          Error err = (*row)(Row(stmt.get()));
          if (err) return err;
        }
        continue;
      }
      if (rc == SQLITE_DONE) break;
      return SqliteErr(db, rc);
    }
  }
  return {};
}

}  // namespace

// A connection counts in open from the moment its slot is reserved, before SQLite has opened it,
// until it is taken out for closing.
struct DB::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<sqlite3*> idle;  // guarded by mu
  int open = 0;                // guarded by mu; in use + idle
  bool closed = false;         // guarded by mu
};

// The source is left with a null handle, so its destructor gives nothing back and the connection
// is returned once.
Conn::Conn(Conn&& other) noexcept : pool_(std::move(other.pool_)), db_(std::exchange(other.db_, nullptr)) {}
Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back to its own pool before it is overwritten; otherwise its
    // slot would stay taken.
    release();
    pool_ = std::move(other.pool_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}
Conn::~Conn() {
  release();
}

// The handle goes back before the pool reference is dropped, because that reference may be the
// last one keeping the DB alive. Calling it twice does nothing the second time.
void Conn::release() {
  if (db_ != nullptr && pool_) pool_->giveBack(db_);
  db_ = nullptr;
  pool_.reset();
}

Error Conn::Exec(std::string_view sql, const std::vector<Value>& args) {
  return run(db_, sql, args, nullptr);
}

Error Conn::Query(std::string_view sql, const std::vector<Value>& args, const std::function<Error(const Row&)>& row) {
  return run(db_, sql, args, &row);
}

Result<std::string> Conn::QueryText(std::string_view sql, const std::vector<Value>& args) {
  std::optional<std::string> got;
  std::function<Error(const Row&)> fn = [&](const Row& r) -> Error {
    // Only the first row is kept, but the statement still runs to its end. A NULL in that row
    // gives an empty string, whereas no row at all is an error.
    if (!got) got = r.Text(0);
    return {};
  };
  TW_TRY(run(db_, sql, args, &fn));
  if (!got) return Error::New("sql: no rows in result set");
  return *got;
}

Result<int64_t> Conn::QueryInt(std::string_view sql, const std::vector<Value>& args) {
  std::optional<int64_t> got;
  std::function<Error(const Row&)> fn = [&](const Row& r) -> Error {
    // Same rule as QueryText, except that SQLite reads a NULL as 0.
    if (!got) got = r.Int(0);
    return {};
  };
  TW_TRY(run(db_, sql, args, &fn));
  if (!got) return Error::New("sql: no rows in result set");
  return *got;
}

DB::DB(std::string uri, int max_open, int max_idle)
    : uri_(std::move(uri)), max_open_(max_open), max_idle_(max_idle), state_(std::make_unique<State>()) {
  auto q = uri_.find('?');
  if (q != std::string::npos) {
    url::Values values = url::ParseQuery(std::string_view(uri_).substr(q + 1)).value_or(url::Values{});
    auto it = values.Map().find("_pragma");
    if (it != values.Map().end()) pragmas_ = it->second;
  }
}

DB::~DB() {
  Close();
}

Result<std::shared_ptr<DB>> DB::Open(std::string uri, int max_open, int max_idle) {
  if (max_open < 1) max_open = 1;
  // At least one idle connection is kept, so the one opened below survives in the pool. A shared
  // in-memory database would vanish with its last connection.
  if (max_idle < 1) max_idle = 1;
  if (max_idle > max_open) max_idle = max_open;
  std::shared_ptr<DB> db(new DB(std::move(uri), max_open, max_idle));
  Context ctx;
  auto conn = db->Acquire(ctx);
  if (!conn.ok()) {
    db->Close();
    return conn.error();
  }
  return db;
}

Result<sqlite3*> DB::connect() {
  TW_TRY(LoadSqlite().error());
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's per-connection locking, which relies on each Conn being used by one
  // thread at a time.
  int rc = Sqlite().open_v2(
      uri_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails. The error is taken from it first,
    // and then it has to be closed.
    Error err = SqliteErr(db, rc);
    Sqlite().close_v2(db);
    return err;
  }
  Sqlite().extended_result_codes(db, 1);
  for (const std::string& p : pragmas_) {
    Error err = run(db, "PRAGMA " + p, {}, nullptr);
    if (err) {
      Sqlite().close_v2(db);
      return err;
    }
  }
  return db;
}

Result<Conn> DB::Acquire(const Context& ctx) {
  std::unique_lock lock(state_->mu);
  for (;;) {
    if (state_->closed) return Error::New("sql: database is closed");
    if (Error err = ctx.Err()) return err;
    if (!state_->idle.empty()) {
      sqlite3* db = state_->idle.back();
      state_->idle.pop_back();
      return Conn(shared_from_this(), db);
    }
    if (state_->open < max_open_) {
      // The slot is reserved before unlocking, so other threads cannot exceed max_open_ while this
      // one is connecting. On failure it is returned and a waiter is woken.
      ++state_->open;
      lock.unlock();
      auto db = connect();
      if (!db.ok()) {
        lock.lock();
        --state_->open;
        state_->cv.notify_one();
        return db.error();
      }
      return Conn(shared_from_this(), *db);
    }
    // The wait is cut into 20 ms slices because ending ctx does not signal this condition
    // variable; each round checks ctx and the closed flag again.
    state_->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
}

void DB::giveBack(sqlite3* db) {
  std::unique_lock lock(state_->mu);
  // A connection over the idle limit, or one returned after Close, is closed here, which frees its
  // slot.
  if (!state_->closed && static_cast<int>(state_->idle.size()) < max_idle_) {
    state_->idle.push_back(db);
  } else {
    --state_->open;
    lock.unlock();
    Sqlite().close_v2(db);
    lock.lock();
  }
  state_->cv.notify_one();
}

// Takes the idle handles out under the lock and closes them outside it. Connections in use are not
// touched; giveBack closes them later because closed is set.
Error DB::Close() {
  std::vector<sqlite3*> idle;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    idle.swap(state_->idle);
    state_->open -= static_cast<int>(idle.size());
    state_->cv.notify_all();
  }
  Error first;
  for (sqlite3* db : idle) {
    // close refuses while statements are still open and reports it. close_v2 then lets SQLite free
    // the handle once those are finished. The first error is returned, but the remaining handles
    // are still closed.
    int rc = Sqlite().close(db);
    if (rc != SQLITE_OK) {
      if (!first) first = SqliteErr(db, rc);
      Sqlite().close_v2(db);
    }
  }
  return first;
}

int DB::OpenConnections() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

Error DB::Exec(const Context& ctx, std::string_view sql, const std::vector<Value>& args) {
  TW_ASSIGN_OR_RETURN(Conn conn, Acquire(ctx));
  return conn.Exec(sql, args);
}

Result<std::string> DB::QueryText(const Context& ctx, std::string_view sql, const std::vector<Value>& args) {
  TW_ASSIGN_OR_RETURN(Conn conn, Acquire(ctx));
  return conn.QueryText(sql, args);
}

Result<int64_t> DB::QueryInt(const Context& ctx, std::string_view sql, const std::vector<Value>& args) {
  TW_ASSIGN_OR_RETURN(Conn conn, Acquire(ctx));
  return conn.QueryInt(sql, args);
}

// fn must run its SQL on the Tx it is given. Going through the DB would borrow a different
// connection outside the transaction, or wait for one if the pool is full.
Error DB::Transaction(const Context& ctx, const std::function<Error(Tx&)>& fn) {
  TW_ASSIGN_OR_RETURN(Conn conn, Acquire(ctx));
  // IMMEDIATE takes the write lock at the start, so contention with another writer shows up here
  // and not halfway through fn.
  TW_TRY(conn.Exec("BEGIN IMMEDIATE"));
  Error err = fn(conn);
  if (!err) err = conn.Exec("COMMIT");
  if (err) {
    // SQLite rolls back by itself after some errors. Autocommit is off only while a transaction is
    // still open, so the ROLLBACK is sent only when there is something to undo.
    if (Sqlite().get_autocommit(conn.Raw()) == 0) conn.Exec("ROLLBACK");
    return err;
  }
  return {};
}

}  // namespace tw::projectiondb
