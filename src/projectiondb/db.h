#pragma once

// A small pool of SQLite connections to one database, opened with
// SQLITE_OPEN_URI. Every "_pragma" query parameter of the URI is executed as
// "PRAGMA <value>" on each new connection, in the order given. At most
// `max_open` connections exist at once; at most `max_idle` are kept open when
// nobody uses them (a shared-cache in-memory database lives as long as one of
// its connections, so its pool keeps one).
//
// Errors of SQLite carry a `SqliteError` payload with the extended result
// code. A DB is shared by any number of threads; a Conn belongs to one
// thread at a time and goes back to the pool when destroyed.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tw::projectiondb {

// The payload of an error reported by SQLite.
struct SqliteError {
  int code = 0;  // extended result code; the primary code is code & 0xff
};

// A value bound to a "?" parameter.
using Value = std::variant<std::nullptr_t, int64_t, std::string>;

// One row of a query result, valid only inside the row callback.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int64_t Int(int col) const;
  std::string Text(int col) const;
  bool IsNull(int col) const;

 private:
  sqlite3_stmt* stmt_;
};

class DB;

// One connection taken from the pool. Statements are prepared per call and
// parameters are always bound, never spliced into the text.
class Conn {
 public:
  Conn() = default;
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Runs one statement (or several, without parameters) to completion.
  Error Exec(std::string_view sql, const std::vector<Value>& args = {});
  // Runs one statement and calls `row` for each result row; a non-empty
  // error from the callback stops the walk and is returned.
  Error Query(std::string_view sql, const std::vector<Value>& args, const std::function<Error(const Row&)>& row);
  // The first column of the first row as text; an empty result fails with
  // "sql: no rows in result set".
  Result<std::string> QueryText(std::string_view sql, const std::vector<Value>& args = {});
  Result<int64_t> QueryInt(std::string_view sql, const std::vector<Value>& args = {});

  sqlite3* Raw() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  friend class DB;
  Conn(std::shared_ptr<DB> pool, sqlite3* db) : pool_(std::move(pool)), db_(db) {}
  void release();

  std::shared_ptr<DB> pool_;
  sqlite3* db_ = nullptr;
};

// A transaction is a connection on which BEGIN ran; migrations and
// populate steps get one.
using Tx = Conn;

class DB : public std::enable_shared_from_this<DB> {
 public:
  // Opens the pool and makes one connection to check that the database can
  // be reached (the connection then stays idle in the pool).
  static Result<std::shared_ptr<DB>> Open(std::string uri, int max_open, int max_idle);
  ~DB();

  // Waits for a free connection (or room to open one) until ctx ends.
  Result<Conn> Acquire(const Context& ctx);
  // Conn::Exec / QueryText / QueryInt on a pooled connection.
  Error Exec(const Context& ctx, std::string_view sql, const std::vector<Value>& args = {});
  Result<std::string> QueryText(const Context& ctx, std::string_view sql, const std::vector<Value>& args = {});
  Result<int64_t> QueryInt(const Context& ctx, std::string_view sql, const std::vector<Value>& args = {});
  // Runs fn inside BEGIN IMMEDIATE … COMMIT on one connection; a failure of
  // fn (or of the commit) rolls back and is returned.
  Error Transaction(const Context& ctx, const std::function<Error(Tx&)>& fn);

  // Closes the idle connections and every connection given back later;
  // further Acquire calls fail with "sql: database is closed". Idempotent.
  Error Close();

  const std::string& URI() const { return uri_; }
  int MaxOpen() const { return max_open_; }
  int MaxIdle() const { return max_idle_; }
  // Connections open right now (in use or idle), for tests.
  int OpenConnections() const;

 private:
  friend class Conn;
  struct State;
  DB(std::string uri, int max_open, int max_idle);
  Result<sqlite3*> connect();
  void giveBack(sqlite3* db);

  std::string uri_;
  int max_open_;
  int max_idle_;
  std::vector<std::string> pragmas_;
  std::unique_ptr<State> state_;
};

// An error for SQLite result code rc on db (message from sqlite3_errmsg).
Error SqliteErr(sqlite3* db, int rc);

}  // namespace tw::projectiondb
