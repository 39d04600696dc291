#pragma once

// SQLite, loaded when the first database is opened rather than when the
// program starts, so that runs that open none (completion, --version,
// --help) do not map and relocate it. Only this package and the session
// store's recovery cache call it, and only through this table.

#include <sqlite3.h>

#include "base/result.h"

namespace tw::projectiondb {

struct SqliteLibrary {
  decltype(&::sqlite3_open_v2) open_v2;
  decltype(&::sqlite3_close) close;
  decltype(&::sqlite3_close_v2) close_v2;
  decltype(&::sqlite3_busy_timeout) busy_timeout;
  decltype(&::sqlite3_db_config) db_config;
  decltype(&::sqlite3_extended_result_codes) extended_result_codes;
  decltype(&::sqlite3_exec) exec;
  decltype(&::sqlite3_errmsg) errmsg;
  decltype(&::sqlite3_errstr) errstr;
  decltype(&::sqlite3_extended_errcode) extended_errcode;
  decltype(&::sqlite3_get_autocommit) get_autocommit;
  decltype(&::sqlite3_prepare_v2) prepare_v2;
  decltype(&::sqlite3_finalize) finalize;
  decltype(&::sqlite3_reset) reset;
  decltype(&::sqlite3_clear_bindings) clear_bindings;
  decltype(&::sqlite3_step) step;
  decltype(&::sqlite3_bind_parameter_count) bind_parameter_count;
  decltype(&::sqlite3_bind_blob) bind_blob;
  decltype(&::sqlite3_bind_int64) bind_int64;
  decltype(&::sqlite3_bind_null) bind_null;
  decltype(&::sqlite3_bind_text) bind_text;
  decltype(&::sqlite3_column_blob) column_blob;
  decltype(&::sqlite3_column_bytes) column_bytes;
  decltype(&::sqlite3_column_int64) column_int64;
  decltype(&::sqlite3_column_text) column_text;
  decltype(&::sqlite3_column_type) column_type;
  decltype(&::sqlite3_progress_handler) progress_handler;
};

// Loads the library once (thread-safe); every later call returns the same
// table, or the same error ("databases are unavailable: ...") when the
// library or one of its functions is missing. Call before opening a
// database.
Result<const SqliteLibrary*> LoadSqlite();

// The loaded table. Only after LoadSqlite succeeded (every connection and
// statement belongs to a database opened after it).
const SqliteLibrary& Sqlite();

}  // namespace tw::projectiondb
