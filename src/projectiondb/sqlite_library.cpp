/*
 * Fills a table of function pointers from the SQLite 3 shared library at first use and hands it
 * out in two ways. Both accessors go through one function-local static: LoadSqlite gives the
 * outcome with its error, while Sqlite gives the bare table. Callers need a successful LoadSqlite
 * first, because Sqlite has no way to report a failure.
 */
#include "projectiondb/sqlite_library.h"

#include "base/sharedlib.h"

namespace tw::projectiondb {

namespace {

// The soname of the SQLite 3 library.
constexpr const char* kSqliteSoname = "libsqlite3.so.0";

const LoadedTable<SqliteLibrary>& table() {
  // The first caller initializes the static while concurrent callers wait. A failed load is kept
  // as well, so a later call does not try again.
  static const auto once =
      LoadTable<SqliteLibrary>(kSqliteSoname, "databases", [](const SharedLibrary& so, SqliteLibrary& s, Error& e) {
        // The && chain stops at the first function that does not resolve, so one missing name
        // fails the load. A field added to SqliteLibrary needs its own entry here to be filled.
        return so.Resolve("sqlite3_open_v2", s.open_v2, e) && so.Resolve("sqlite3_close", s.close, e) &&
               so.Resolve("sqlite3_close_v2", s.close_v2, e) && so.Resolve("sqlite3_busy_timeout", s.busy_timeout, e) &&
               so.Resolve("sqlite3_db_config", s.db_config, e) &&
               so.Resolve("sqlite3_extended_result_codes", s.extended_result_codes, e) &&
               so.Resolve("sqlite3_exec", s.exec, e) && so.Resolve("sqlite3_errmsg", s.errmsg, e) &&
               so.Resolve("sqlite3_errstr", s.errstr, e) &&
               so.Resolve("sqlite3_extended_errcode", s.extended_errcode, e) &&
               so.Resolve("sqlite3_get_autocommit", s.get_autocommit, e) &&
               so.Resolve("sqlite3_prepare_v2", s.prepare_v2, e) && so.Resolve("sqlite3_finalize", s.finalize, e) &&
               so.Resolve("sqlite3_reset", s.reset, e) && so.Resolve("sqlite3_clear_bindings", s.clear_bindings, e) &&
               so.Resolve("sqlite3_step", s.step, e) &&
               so.Resolve("sqlite3_bind_parameter_count", s.bind_parameter_count, e) &&
               so.Resolve("sqlite3_bind_blob", s.bind_blob, e) && so.Resolve("sqlite3_bind_int64", s.bind_int64, e) &&
               so.Resolve("sqlite3_bind_null", s.bind_null, e) && so.Resolve("sqlite3_bind_text", s.bind_text, e) &&
               so.Resolve("sqlite3_column_blob", s.column_blob, e) &&
               so.Resolve("sqlite3_column_bytes", s.column_bytes, e) &&
               so.Resolve("sqlite3_column_int64", s.column_int64, e) &&
               so.Resolve("sqlite3_column_text", s.column_text, e) &&
               so.Resolve("sqlite3_column_type", s.column_type, e) &&
               so.Resolve("sqlite3_progress_handler", s.progress_handler, e);
      });
  return once;
}

}  // namespace

Result<const SqliteLibrary*> LoadSqlite() {
  return table().Get();
}

const SqliteLibrary& Sqlite() {
  return table().lib;
}

}  // namespace tw::projectiondb
