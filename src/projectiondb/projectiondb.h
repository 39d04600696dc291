#pragma once

// Projection databases: derived SQLite caches kept beside the data they are
// built from (history locators and search, the history-search, usage and
// task catalogues). Each can be rebuilt from its sources at any time, so
// losing one is never fatal. This package opens them (directory, connection
// settings, schema migrations, integrity check, quarantine of a corrupt
// file, fallback to an in-memory database) and rebuilds them into a
// replacement file that is swapped in.
//
// Files next to a database P: P-wal and P-shm; P.corrupt-<unix ms> (a
// quarantined database); P.rebuild.lock; P.rebuild-<unix ns> or
// P.rebuild-pending (a replacement under construction); P.replaced-<unix ns>
// (the previous database during a swap). A corrupt database is never
// deleted, and a schema written by a newer program is never touched.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "projectiondb/db.h"

namespace tw::projectiondb {

// One schema step. Versions start at 1 and a list has no gaps.
struct Migration {
  int Version = 0;
  std::function<Error(const Context&, Tx&)> Apply;
};

// The database records a newer schema than the caller knows:
// "projection schema %d is newer than supported %d". Found with As<>.
struct FutureSchemaError {
  int Found = 0;
  int Supported = 0;
};

using State = std::string;  // "ready" or "degraded"
using Mode = std::string;   // "disk" or "memory"

// What an open gives callers to report (JSON keys in this order).
struct Status {
  State state;
  Mode mode;
  std::string path;  // omitted when empty
  uint64_t revision = 0;
  int64_t indexed = 0;
  int64_t total = 0;
  int64_t pending = 0;
  int64_t failed = 0;
  std::string last_error;        // omitted when empty
  std::string quarantined_path;  // omitted when empty
};
void WriteJson(json::Writer& w, const Status& s);

struct Handle {
  std::shared_ptr<DB> db;
  Status status;
};

struct Options {
  std::string Path;  // blank means memory
  std::string Name;  // label of the in-memory database; "projection" when empty
  std::vector<Migration> Migrations;
  bool Memory = false;
  bool RequireDisk = false;
  int MaxOpenConns = 0;  // on disk; 0 or less means 4
  // The clock for file names and migration times; the system clock when null.
  const Clock* Now = nullptr;
  bool SecureDelete = false;
  bool IncrementalVacuum = false;
  bool KeepReplaced = false;
  bool QuickCheck = false;
  // For an index rebuilt from its sources: commits and checkpoints never
  // flush (synchronous=OFF). A power loss may then damage the file, which the
  // integrity check at the next open finds and quarantines.
  bool NoSync = false;
  std::string ResumeKey;
};

// Opens with the integrity check.
Result<Handle> Open(const Context& ctx, Options opts);
// Open with the integrity check optional.
Result<Handle> openProjection(const Context& ctx, bool check_integrity, Options opts);
// One attempt in one mode ("disk" or "memory").
Result<std::shared_ptr<DB>> open(const Context& ctx, std::string_view mode, bool check_integrity, const Options& opts);

// Builds a fresh database at opts.Path and swaps it in. populate (may be
// empty) fills the replacement's database.
using PopulateFn = std::function<Error(const Context&, DB&)>;
Error Rebuild(const Context& ctx, const PopulateFn& populate, Options opts);

// Creates the bookkeeping table and applies the missing migrations, each in
// a transaction of its own. clock may be null (system clock).
Error ApplyMigrations(const Context& ctx, DB& db, const std::vector<Migration>& migrations, const Clock* clock);

// Moves P (and P-wal, P-shm) to P.corrupt-<unix ms of t>; returns the new
// path, or "" when nothing was moved.
std::string Quarantine(std::string_view path, WallTime t);

// True for a cleaned path of 5 or more bytes under /net/, /nfs/ or /afs/.
bool PathLooksRemote(std::string_view path);

Error checkDatabaseIntegrity(const Context& ctx, DB& db, bool quick);
bool isCorruptionError(const Error& err);
// True when the directory lies on a network file system; false when it
// cannot be examined.
bool filesystemRemote(std::string_view dir);

// What a read-only look at a projection database found (JSON keys in this
// order).
struct Inspection {
  bool exists = false;
  std::string path;       // the inspected path
  int64_t schema = 0;     // the highest applied schema version, 0 when none
  std::string integrity;  // the first row of "PRAGMA integrity_check"; omitted when empty
  int64_t size = 0;       // the file's size in bytes
  std::string error;      // the first failure met; omitted when empty
};
TW_JSON_RECORD(Inspection, TW_JSON_FIELD(exists, "exists"), TW_JSON_FIELD(path, "path"),
               TW_JSON_FIELD(schema, "schema"), TW_JSON_FIELD(integrity, "integrity", json::OmitEmpty),
               TW_JSON_FIELD(size, "size"), TW_JSON_FIELD(error, "error", json::OmitEmpty));

// Looks at the database at path without changing it: whether the file
// exists and its size, then, opened read-only ("mode=ro"), its integrity
// check and its schema version. Never fails: the first problem goes into
// `error` (a failed schema query keeps the integrity text). The path is
// always reported; a blank path is a missing file. Both queries run under
// ctx: when it ends, the running query is interrupted and ctx's error is
// the inspection's error.
Inspection Inspect(const Context& ctx, std::string_view path);

namespace internal {
// The file-system type name of a statfs magic number ("nfs", "cifs",
// "smbfs", "afs", "coda", "9p", "ceph"; "fuse.<subtype>" for a FUSE mount
// with a network subtype, "fuse" otherwise; "" for the rest). Exposed so
// that every type's case runs here.
std::string remoteTypeName(uint64_t fs_type, std::string_view fuse_subtype);
// True for the network names: "nfs", "cifs", "afpfs", "smbfs", "webdav",
// "afs", "coda", "9p", "ceph" and "fuse.<subtype>".
bool remoteTypeNameIsRemote(std::string_view name);
}  // namespace internal

}  // namespace tw::projectiondb
