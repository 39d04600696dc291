/*
 * Examines a database file without changing it and reports whether it exists, its size, its
 * integrity and its schema version. Failures do not abort the caller but end up as text in the
 * returned record, which keeps whatever was learned before. The file is opened read-only through a
 * pool of one connection, and a progress handler lets the context stop a long integrity check.
 */
#include <sys/stat.h>

#include <cerrno>

#include "base/strings.h"
#include "base/url.h"
#include "projectiondb/projectiondb.h"
#include "projectiondb/sqlite_library.h"
#include "sqliteuri/sqliteuri.h"

namespace tw::projectiondb {

TW_JSON_DEFINE(Inspection);

namespace {

// Asked by SQLite every few hundred virtual-machine steps: a non-zero
// answer interrupts the running statement.
int interruptWhenDone(void* arg) {
  return static_cast<const Context*>(arg)->Err() ? 1 : 0;
}

// Removes the progress handler before the connection goes back to the pool.
struct progressGuard {
  sqlite3* db;
  ~progressGuard() { Sqlite().progress_handler(db, 0, nullptr, nullptr); }
};

}  // namespace

Inspection Inspect(const Context& ctx, std::string_view path) {
  Inspection out;
  out.path = std::string(path);
  if (TrimSpace(path).empty()) return out;
  struct stat st;
  // A missing file, or a path that runs through something that is not a directory, simply means
  // the database does not exist and is no error.
  if (::stat(out.path.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) out.error = ErrnoError("stat", out.path, errno).Message();
    return out;
  }
  out.exists = true;
  out.size = static_cast<int64_t>(st.st_size);
  url::Values params;
  params.Add("_pragma", "busy_timeout(150)");
  params.Add("_pragma", "foreign_keys(1)");
  // Read-only mode also keeps SQLite from creating the file if it disappears after the stat.
  params.Add("mode", "ro");
  Result<std::string> uri = sqliteuri::Disk(out.path, params);
  if (!uri.ok()) {
    out.error = uri.error().Message();
    return out;
  }
  Result<std::shared_ptr<DB>> db = DB::Open(*uri, 1, 1);
  if (!db.ok()) {
    out.error = db.error().Message();
    return out;
  }
  {
    Result<Conn> conn = (*db)->Acquire(ctx);
    if (!conn.ok()) {
      out.error = conn.error().Message();
    } else {
      Sqlite().progress_handler(conn->Raw(), 1000, interruptWhenDone, const_cast<Context*>(&ctx));
      // Declared after conn and therefore destroyed before it: the handler, which points at ctx,
      // is gone before the connection returns to the pool.
      progressGuard guard{conn->Raw()};
      // An interrupted statement fails with SQLite's own interrupt error. If ctx has ended, its
      // error is reported instead, as the real cause.
      auto failure = [&](const Error& err) { return (ctx.Err() ? ctx.Err() : err).Message(); };
      Result<std::string> integrity = conn->QueryText("PRAGMA integrity_check");
      if (!integrity.ok()) {
        out.error = failure(integrity.error());
      } else {
        // Holds "ok" or the first problem found. A damaged file is a finding here, not an error,
        // and the schema is still read.
        out.integrity = *integrity;
        // An empty table gives version 0; a missing table gives an error, with the integrity
        // result kept.
        Result<int64_t> schema = conn->QueryInt("SELECT COALESCE(MAX(version),0) FROM schema_migrations");
        if (schema.ok()) {
          out.schema = *schema;
        } else {
          out.error = failure(schema.error());
        }
      }
    }
  }
  (void)(*db)->Close();
  return out;
}

}  // namespace tw::projectiondb
