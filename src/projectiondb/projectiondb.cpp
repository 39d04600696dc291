#include "projectiondb/projectiondb.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>

#include "base/path.h"
#include "base/url.h"
#include "fileutil/private_dirs.h"
#include "identitylock/identitylock.h"
#include "sqliteuri/sqliteuri.h"

namespace tw::projectiondb {
namespace {

// The primary key allows one row per version, and the highest version is the current schema.
// applied_at holds Unix milliseconds.
constexpr const char* kMigrationsTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations (\n        version INTEGER PRIMARY KEY,\n        applied_at "
    "INTEGER NOT NULL\n    )";
// The CHECK limits the table to one row, so a replacement records exactly one source key.
constexpr const char* kResumeTable =
    "CREATE TABLE IF NOT EXISTS projection_rebuild_resume(\n id INTEGER PRIMARY KEY CHECK(id=1), source_key TEXT NOT "
    "NULL)";
// In bytes, 4 MiB: SQLite cuts the log file back to this size after a reset.
constexpr int kJournalSizeLimit = 4194304;

// Makes every in-memory open a database of its own.
std::atomic<uint64_t> memory_counter{0};

const Clock& clockOf(const Options& opts) {
  return opts.Now != nullptr ? *opts.Now : RealClock();
}

int64_t unixNanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
int64_t unixMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// An empty string counts as blank. The unsigned char parameter matters because isspace is
// undefined for negative values, which bytes above 127 could become.
bool isBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Creates the database's directory (mode 0700) and sets its mode.
Error ensureDir(const std::string& path) {
  std::string dir = Dir(path);
  TW_TRY(fileutil::MakePrivateDirs(dir));
  // Also runs when the directory already existed, so an older, wider mode is narrowed to the
  // owner.
  if (::chmod(dir.c_str(), 0700) != 0) return ErrnoError("chmod", dir, errno);
  return {};
}

// A false result alone does not prove absence: errors other than ENOENT also return false and are
// stored in err. lstat does not follow links, so a dangling symlink counts as existing.
bool exists(const std::string& p, Error* err) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) == 0) return true;
  if (errno != ENOENT && err != nullptr) *err = ErrnoError("lstat", p, errno);
  return false;
}

// In WAL mode a database may consist of three files. Errors are ignored because the sidecars are
// often not there.
void removeWithSidecars(const std::string& p) {
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((p + suffix).c_str());
}

Error renameErr(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoError2("rename", from, to, errno);
  return {};
}

}  // namespace

// The path and the two error-related fields are left out when empty; the counters are written even
// when zero.
void WriteJson(json::Writer& w, const Status& s) {
  w.BeginObject();
  w.Key("state").String(s.state);
  w.Key("mode").String(s.mode);
  if (!s.path.empty()) w.Key("path").String(s.path);
  w.Key("revision").Uint(s.revision);
  w.Key("indexed").Int(s.indexed);
  w.Key("total").Int(s.total);
  w.Key("pending").Int(s.pending);
  w.Key("failed").Int(s.failed);
  if (!s.last_error.empty()) w.Key("lastError").String(s.last_error);
  if (!s.quarantined_path.empty()) w.Key("quarantinedPath").String(s.quarantined_path);
  w.EndObject();
}

Result<Handle> Open(const Context& ctx, Options opts) {
  return openProjection(ctx, true, std::move(opts));
}

// Tries disk, then memory, and records in the status what happened. With RequireDisk, each step
// that would lead to memory returns an error instead. An unusable directory or a remote filesystem
// leaves the state "ready" with last_error set, while a failed disk open makes it "degraded".
Result<Handle> openProjection(const Context& ctx, bool check_integrity, Options opts) {
  Status status{"ready", "disk", opts.Path};
  if (isBlank(opts.Path)) {
    status.path.clear();
    // A blank path can only mean memory, so it fails just below if the caller requires disk.
    opts.Memory = true;
  }
  bool use_disk = false;
  if (!opts.Memory && !PathLooksRemote(opts.Path)) {
    if (Error err = ensureDir(opts.Path)) {
      if (opts.RequireDisk) return Errorf("create projection directory: %w", err);
      status.last_error = err.Message();
    } else if (filesystemRemote(Dir(opts.Path))) {
      if (opts.RequireDisk) return Error::New("projection cache is on a remote filesystem");
      status.last_error = "projection cache is on a remote filesystem; using memory";
    } else {
      use_disk = true;
    }
  }
  if (!use_disk && opts.RequireDisk) return Error::New("projection requires disk storage");

  std::shared_ptr<DB> db;
  if (use_disk) {
    auto opened = open(ctx, "disk", check_integrity, opts);
    if (opened.ok()) {
      db = *opened;
    } else {
      Error err = opened.error();
      bool degraded = true;
      // A schema from a newer program is not damage. The file stays where it is, and this process
      // works in memory.
      if (As<FutureSchemaError>(err) != nullptr) {
        if (opts.RequireDisk) return err;
      } else if (isCorruptionError(err)) {
        status.quarantined_path = Quarantine(opts.Path, clockOf(opts).Now());
        // With the damaged file moved away, this second attempt creates an empty database. On
        // success the state stays "ready", and quarantined_path tells the caller that earlier
        // contents were set aside. There is no third attempt.
        auto again = open(ctx, "disk", check_integrity, opts);
        if (again.ok()) {
          db = *again;
          degraded = false;
        } else {
          if (opts.RequireDisk) return again.error();
          err = again.error();
        }
      } else if (opts.RequireDisk) {
        return err;
      }
      if (degraded) {
        status.state = "degraded";
        status.last_error = err.Message();
        use_disk = false;
      }
    }
  }
  if (!use_disk) {
    // Memory is the last resort, so a failure here is returned to the caller.
    TW_ASSIGN_OR_RETURN(db, open(ctx, "memory", check_integrity, opts));
    status.mode = "memory";
    status.path.clear();
  }
  return Handle{std::move(db), std::move(status)};
}

Result<std::shared_ptr<DB>> open(const Context& ctx, std::string_view mode, bool check_integrity, const Options& opts) {
  const Clock& clock = clockOf(opts);
  bool disk = mode == "disk";
  std::string uri;
  int size = 1;
  if (disk) {
    url::Values params;
    params.Add("_pragma", "busy_timeout(150)");
    params.Add("_pragma", "foreign_keys(1)");
    params.Add("_pragma", Sprintf("journal_size_limit(%d)", kJournalSizeLimit));
    // NORMAL on every connection, not only the one that ran the pragma
    // below: in WAL mode a commit then writes the log without a flush (an
    // index rebuilt from its files may lose its last commits in a power
    // loss, never its integrity).
    params.Add("_pragma", opts.NoSync ? "synchronous(0)" : "synchronous(1)");
    TW_ASSIGN_OR_RETURN(uri, sqliteuri::Disk(opts.Path, params));
    // Disk pools default to four connections with at most two kept idle. A memory database keeps
    // the size of one.
    size = opts.MaxOpenConns > 0 ? opts.MaxOpenConns : 4;
  } else {
    std::string name = opts.Name.empty() ? "projection" : opts.Name;
    // The time and the counter together make the name unique. Two opens with the same name would
    // otherwise share one database through the shared cache.
    uri = Sprintf("file:tarnwick-%s-%d-%d?mode=memory&cache=shared", url::PathEscape(name),
                  static_cast<long long>(unixNanos(clock.Now())),
                  static_cast<unsigned long long>(memory_counter.fetch_add(1) + 1));
  }
  TW_ASSIGN_OR_RETURN(std::shared_ptr<DB> db, DB::Open(uri, size, std::min(size, 2)));
  // Closes the pool before the error goes up, so the file is no longer held open here when the
  // caller moves it aside.
  auto fail = [&](Error err) -> Error {
    db->Close();
    return err;
  };
  if (disk) {
    // WAL mode is stored in the database file, so setting it on one connection is enough for the
    // others.
    if (Error err = db->Exec(ctx, "PRAGMA journal_mode=WAL")) return fail(err);
  }
  for (const char* pragma : {opts.NoSync ? "PRAGMA synchronous=OFF" : "PRAGMA synchronous=NORMAL",
                             "PRAGMA foreign_keys=ON", "PRAGMA busy_timeout=150"}) {
    if (Error err = db->Exec(ctx, pragma)) return fail(err);
  }
  if (opts.SecureDelete) (void)db->Exec(ctx, "PRAGMA secure_delete=ON");
  if (opts.IncrementalVacuum) (void)db->Exec(ctx, "PRAGMA auto_vacuum=INCREMENTAL");
  if (check_integrity) {
    if (Error err = checkDatabaseIntegrity(ctx, *db, opts.QuickCheck)) return fail(err);
  }
  if (Error err = ApplyMigrations(ctx, *db, opts.Migrations, opts.Now)) return fail(err);
  if (disk) {
    // The log files may not exist yet, so the results of chmod are ignored.
    for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((opts.Path + suffix).c_str(), 0600);
  }
  return db;
}

// The wording of this error matters: it has no SQLite code, and isCorruptionError recognises it by
// the words "integrity check". The quick form stops at the first problem and skips some of the
// full check's work.
Error checkDatabaseIntegrity(const Context& ctx, DB& db, bool quick) {
  TW_ASSIGN_OR_RETURN(std::string result,
                      db.QueryText(ctx, quick ? "PRAGMA quick_check(1)" : "PRAGMA integrity_check"));
  if (result == "ok") return {};
  return Errorf("projection integrity check: %s", result);
}

// Versions must follow one another without gaps and in list order. At version 2, the list 1, 2, 3
// skips two entries and applies 3; the list 1, 2, 4 fails with a gap after 2. Each migration
// commits separately, so a failure keeps the earlier ones.
Error ApplyMigrations(const Context& ctx, DB& db, const std::vector<Migration>& migrations, const Clock* clock) {
  const Clock& c = clock != nullptr ? *clock : RealClock();
  TW_TRY(db.Exec(ctx, kMigrationsTable));
  TW_ASSIGN_OR_RETURN(int64_t current, db.QueryInt(ctx, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations"));
  int supported = 0;
  for (const Migration& m : migrations) supported = std::max(supported, m.Version);
  // Checked before any migration runs, so a database from a newer program is refused without
  // changing its schema.
  if (current > supported) {
    FutureSchemaError fe{static_cast<int>(current), supported};
    return Error::Typed(fe, Sprintf("projection schema %d is newer than supported %d", fe.Found, fe.Supported));
  }
  for (const Migration& m : migrations) {
    if (m.Version <= current) continue;
    if (m.Version != current + 1 || !m.Apply) {
      return Errorf("projection migration gap after version %d", static_cast<long long>(current));
    }
    // Apply must work on this connection. In memory mode it is the only one, and asking the pool
    // for another would wait until ctx ends. It is returned at the end of each round.
    TW_ASSIGN_OR_RETURN(Conn conn, db.Acquire(ctx));
    TW_TRY(conn.Exec("BEGIN"));
    if (Error err = m.Apply(ctx, conn)) {
      (void)conn.Exec("ROLLBACK");
      return Errorf("apply projection migration %d: %w", m.Version, err);
    }
    // The version is recorded in the same transaction as the migration itself, so after a crash
    // either both are present or neither is.
    if (Error err = conn.Exec("INSERT INTO schema_migrations(version, applied_at) VALUES(?, ?)",
                              {int64_t{m.Version}, unixMillis(c.Now())})) {
      (void)conn.Exec("ROLLBACK");
      return err;
    }
    TW_TRY(conn.Exec("COMMIT"));
    current = m.Version;
  }
  return {};
}

// Decides whether the file gets moved aside, so it must not say yes to passing troubles such as a
// busy database or a full disk.
bool isCorruptionError(const Error& err) {
  if (!err || As<FutureSchemaError>(err) != nullptr) return false;
  if (const SqliteError* se = As<SqliteError>(err)) {
    int primary = se->code & 0xff;
    // 11 is SQLITE_CORRUPT and 26 is SQLITE_NOTADB. Masking maps extended codes to them, for
    // example 267 & 0xff = 11. A typed error with another code is final and its text is not
    // searched.
    return primary == 11 || primary == 26;
  }
  std::string text = err.Message();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::tolower(ch); });
  for (const char* needle : {"integrity check", "malformed", "file is not a database", "not a database"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Renames the database and its log files under a common new name: "x.db" at 1500 ms becomes
// "x.db.corrupt-1500", with "x.db.corrupt-1500-wal" beside it. An empty result means the main file
// was not moved.
std::string Quarantine(std::string_view path, WallTime t) {
  if (isBlank(path)) return {};
  std::string p(path);
  std::string target = p + ".corrupt-" + std::to_string(unixMillis(t));
  if (::rename(p.c_str(), target.c_str()) != 0) return {};
  // The logs have to go too, or a new database at the old path would find a log that is not its
  // own.
  for (const char* suffix : {"-wal", "-shm"}) ::rename((p + suffix).c_str(), (target + suffix).c_str());
  return target;
}

// Looks only at the cleaned text of the path and touches no file. "/nfs/a.db" is remote;
// "/network/a.db" is not, because the slash after the name must match.
bool PathLooksRemote(std::string_view path) {
  std::string clean = CleanPath(trimSpace(path));
  if (clean.size() < 5) return false;
  for (const char* prefix : {"/net/", "/nfs/", "/afs/"}) {
    if (clean.compare(0, 5, prefix) == 0) return true;
  }
  return false;
}

namespace internal {
// Names must match exactly and in lower case. The dot is part of the FUSE prefix, so "fuse.sshfs"
// counts as remote and "fuseblk" does not.
bool remoteTypeNameIsRemote(std::string_view name) {
  for (const char* remote : {"nfs", "cifs", "afpfs", "smbfs", "webdav", "afs", "coda", "9p", "ceph"}) {
    if (name == remote) return true;
  }
  return name.substr(0, 5) == "fuse.";
}
}  // namespace internal

// The live database is not touched until the replacement has been filled, checked and closed. With
// a ResumeKey, a run stopped by its context leaves its partial file for the next run with the same
// key, so populate must be able to continue from one.
Error Rebuild(const Context& ctx, const PopulateFn& populate, Options opts) {
  if (isBlank(opts.Path) || opts.Memory) return Error::New("projection rebuild requires a disk path");
  const Clock& clock = clockOf(opts);
  const std::string p = opts.Path;
  if (Error err = ensureDir(p)) return Errorf("create projection rebuild directory: %w", err);
  auto lock = identitylock::AcquireMode(ctx, p + ".rebuild.lock", identitylock::Mode::kExclusive);
  if (!lock.ok()) return Errorf("lock projection rebuild: %w", lock.error());
  // Releases the lock on every return, so it is held through the final renames and two rebuilds
  // cannot mix their files.
  struct Unlock {
    identitylock::Release release;
    ~Unlock() {
      if (release) release();
    }
  } unlock{*lock};

  const bool resumable = !opts.ResumeKey.empty();
  // A resumable replacement needs a fixed name so that the next run finds it. Otherwise the time
  // in the name gives each run a new file.
  const std::string r = resumable ? p + ".rebuild-pending" : p + ".rebuild-" + std::to_string(unixNanos(clock.Now()));
  Options ropts = opts;
  ropts.Path = r;
  ropts.Memory = false;
  // A replacement in memory could not be renamed into place.
  ropts.RequireDisk = true;
  auto cleanup = [&] { removeWithSidecars(r); };
  auto openReplacement = [&]() -> Result<std::shared_ptr<DB>> {
    auto h = openProjection(ctx, true, ropts);
    if (!h.ok()) return Errorf("open projection replacement: %w", h.error());
    if (h->status.mode != "disk") {
      h->db->Close();
      cleanup();
      return Errorf("projection replacement could not use disk storage: %s",
                    h->status.last_error.empty() ? std::string("unknown open fallback") : h->status.last_error);
    }
    return h->db;
  };
  TW_ASSIGN_OR_RETURN(std::shared_ptr<DB> db, openReplacement());

  if (resumable) {
    std::string recorded;
    Error err = db->Exec(ctx, kResumeTable);
    if (!err) {
      auto conn = db->Acquire(ctx);
      if (!conn.ok()) {
        err = conn.error();
      } else {
        err = conn->Query("SELECT source_key FROM projection_rebuild_resume WHERE id=1", {},
                          [&](const Row& row) -> Error {
                            recorded = row.Text(0);
                            return {};
                          });
      }
    }
    if (err) {
      db->Close();
      // If the context ended, the partial file may still be good and is kept; after any other
      // error it is deleted.
      if (!ctx.Done()) cleanup();
      return err;
    }
    // A new file has no recorded key and takes this path too: it is deleted, opened again and
    // given the key. A file with the same key is kept with its contents; one made for another
    // source is thrown away.
    if (recorded != opts.ResumeKey) {
      db->Close();
      cleanup();
      TW_ASSIGN_OR_RETURN(db, openReplacement());
      Error rec = db->Exec(ctx, kResumeTable);
      if (!rec) rec = db->Exec(ctx, "INSERT INTO projection_rebuild_resume VALUES(1,?)", {opts.ResumeKey});
      if (rec) {
        db->Close();
        cleanup();
        return rec;
      }
    }
  }

  // Closes before deleting, and spares the file only when the run is resumable and was stopped by
  // its context. Bad data or a failing populate step means starting over.
  auto failKept = [&](Error err) -> Error {
    db->Close();
    if (!(resumable && ctx.Done())) cleanup();
    return err;
  };
  if (populate) {
    if (Error err = populate(ctx, *db)) return failKept(Errorf("populate projection replacement: %w", err));
  }
  {
    // Checks again after populating, because the check made while opening saw the file before this
    // run's writes.
    auto check = db->QueryText(ctx, opts.QuickCheck ? "PRAGMA quick_check(1)" : "PRAGMA integrity_check");
    if (!check.ok()) return failKept(Errorf("validate projection replacement: %w", check.error()));
    if (*check != "ok") return failKept(Errorf("validate projection replacement: %s", *check));
  }
  (void)db->Exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)");
  // Only the main file is moved into place below, so everything in the log must be in it by now.
  // The truncating checkpoint and the close see to that.
  if (Error err = db->Close()) {
    cleanup();
    return err;
  }
  db.reset();
  // The last point at which cancelling has an effect; once the renames start they are carried
  // through.
  if (Error err = ctx.Err()) {
    if (!resumable) cleanup();
    return err;
  }

  const std::string o = p + ".replaced-" + std::to_string(unixNanos(clock.Now()));
  Error stat_err;
  const bool had = exists(p, &stat_err);
  if (stat_err) {
    cleanup();
    return stat_err;
  }
  // Puts the old files back under their live names. Renaming a sidecar that was never moved simply
  // fails, which does no harm.
  auto restore = [&] {
    for (const char* suffix : {"", "-wal", "-shm"}) ::rename((o + suffix).c_str(), (p + suffix).c_str());
  };
  if (had) {
    if (Error err = renameErr(p, o)) {
      cleanup();
      return Errorf("projection database is busy: %w", err);
    }
    for (const char* suffix : {"-wal", "-shm"}) {
      // A sidecar that does not exist is fine. Any other failure undoes the move, because an old
      // log left at the live path would sit next to the new database.
      Error err = renameErr(p + suffix, o + suffix);
      if (err && !Is(err, kErrNotExist)) {
        restore();
        cleanup();
        return Errorf("projection database is busy: %w", err);
      }
    }
  }
  // Both names are in the same directory, so the rename puts the complete file in place in one
  // step. If it fails, the old database is put back.
  if (Error err = renameErr(r, p)) {
    if (had) restore();
    cleanup();
    return Errorf("install projection replacement: %w", err);
  }
  ::chmod(p.c_str(), 0600);
  if (had && !opts.KeepReplaced) removeWithSidecars(o);
  // The main replacement file has been renamed away by now, so this only removes log files that
  // may be left under its temporary name.
  cleanup();
  return {};
}

}  // namespace tw::projectiondb
