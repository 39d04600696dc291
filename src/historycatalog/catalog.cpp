/*
 * Runs the life of the search index: opens the database, starts the background worker, publishes
 * revisions and status, purges single sessions and shuts everything down. Open settles the
 * options, checks the stored tokenizer version and loads the revision before it starts a thread. A
 * purge bumps the revision inside its own transaction and, once that has committed, publish
 * refreshes the in-memory status and tells the observer. Closing cancels the shared context first
 * and closes the database only after the worker and an oversize wipe have ended.
 */
#include "historycatalog/catalog.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "base/path.h"
#include "base/strings.h"
#include "config/load.h"
#include "config/paths.h"
#include "historycatalog/internal.h"
#include "projectiondb/projectiondb.h"

namespace tw::historycatalog {

TW_JSON_DEFINE(Status);

namespace {

// A row of history_fts belongs to the history_documents row whose id equals its rowid. Documents
// go with their source through the cascade, but a virtual table takes no part in foreign keys, so
// its rows must be deleted separately. The CHECK keeps history_state to a single row.
constexpr const char* kSchema = R"sql(
CREATE TABLE history_state (
  id INTEGER PRIMARY KEY CHECK(id=1),
  revision INTEGER NOT NULL DEFAULT 0,
  tokenizer_version INTEGER NOT NULL
);
INSERT INTO history_state(id, revision, tokenizer_version) VALUES (1, 0, 1);
CREATE TABLE history_roots (
  path TEXT PRIMARY KEY,
  source TEXT NOT NULL,
  scope TEXT NOT NULL,
  workspace_root TEXT NOT NULL DEFAULT '',
  scan_generation INTEGER NOT NULL DEFAULT 0,
  scan_cursor TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT 'pending',
  error TEXT NOT NULL DEFAULT '',
  indexed INTEGER NOT NULL DEFAULT 0,
  total INTEGER NOT NULL DEFAULT 0,
  completed_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE history_sources (
  path TEXT PRIMARY KEY,
  root TEXT NOT NULL,
  source TEXT NOT NULL,
  scope TEXT NOT NULL,
  workspace_root TEXT NOT NULL DEFAULT '',
  content_revision INTEGER NOT NULL DEFAULT 0,
  content_digest TEXT NOT NULL DEFAULT '',
  meta_fingerprint TEXT NOT NULL DEFAULT '',
  message_count INTEGER NOT NULL DEFAULT 0,
  custom_title TEXT NOT NULL DEFAULT '',
  topic_id TEXT NOT NULL DEFAULT '',
  topic_title TEXT NOT NULL DEFAULT '',
  preview TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL DEFAULT 0,
  last_activity_at INTEGER NOT NULL DEFAULT 0,
  health TEXT NOT NULL DEFAULT 'ok',
  missing_since INTEGER NOT NULL DEFAULT 0,
  seen_generation INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT ''
);
CREATE TABLE history_documents (
  id INTEGER PRIMARY KEY,
  source_path TEXT NOT NULL REFERENCES history_sources(path) ON DELETE CASCADE,
  message_index INTEGER NOT NULL,
  part_index INTEGER NOT NULL DEFAULT 0,
  role TEXT NOT NULL,
  kind TEXT NOT NULL,
  tool_name TEXT NOT NULL DEFAULT '',
  token_count INTEGER NOT NULL DEFAULT 0,
  UNIQUE(source_path, message_index, kind, part_index)
);
CREATE VIRTUAL TABLE history_fts USING fts5(terms, tokenize='unicode61 remove_diacritics 2');
CREATE INDEX idx_history_sources_scope_activity ON history_sources(scope, workspace_root, last_activity_at DESC, path ASC);
CREATE INDEX idx_history_documents_source ON history_documents(source_path, message_index, part_index, id);
)sql";

constexpr int kQueueDefault = 1024;
constexpr auto kGraceDefault = std::chrono::seconds(30);
constexpr auto kIntervalDefault = std::chrono::minutes(5);
constexpr int64_t kMaxBytesDefault = 256LL << 20;

}  // namespace

std::vector<projectiondb::Migration> internal::migrations() {
  return {projectiondb::Migration{1, [](const Context&, projectiondb::Tx& tx) { return tx.Exec(kSchema); }}};
}

// Leaves history_state alone, so the revision goes on from its old value instead of starting
// again. Run it inside a transaction, or a failure midway leaves the tables out of step.
Error internal::wipeProjectionRows(projectiondb::Conn& tx) {
  for (const char* table : {"history_fts", "history_documents", "history_sources", "history_roots"}) {
    TW_TRY(tx.Exec(std::string("DELETE FROM ") + table));
  }
  return {};
}

std::string DefaultPath() {
  const std::string dir(TrimSpace(config::CacheDir()));
  if (dir.empty()) return "";
  return JoinPath(dir, "history-search", "v1.sqlite");
}

// A path of only spaces is not empty, so it skips the default and ends in memory, as does a
// missing cache directory. With InMemory set by the caller, Path may still be filled in;
// databaseOptions then ignores it.
Options internal::resolveOptions(Options o) {
  if (o.Path.empty()) o.Path = DefaultPath();
  if (TrimSpace(o.Path).empty()) {
    o.Path.clear();
    o.InMemory = true;
  }
  if (!o.Now) o.Now = &RealClock();
  if (o.QueueCapacity <= 0) o.QueueCapacity = kQueueDefault;
  if (o.MissingGrace <= Duration::zero()) o.MissingGrace = kGraceDefault;
  if (o.ReconcileInterval <= Duration::zero()) o.ReconcileInterval = kIntervalDefault;
  if (o.MaxBytes <= 0) {
    const int64_t mb = config::HistorySearchMaxMB();
    // The setting is in MiB: 64 becomes 67108864 bytes.
    o.MaxBytes = mb > 0 ? mb * 1048576 : kMaxBytesDefault;
  }
  return o;
}

projectiondb::Options internal::databaseOptions(const Options& o, std::string name) {
  projectiondb::Options p;
  p.Name = std::move(name);
  p.Migrations = migrations();
  p.Memory = o.InMemory;
  if (!o.InMemory) p.Path = o.Path;
  p.MaxOpenConns = 4;
  p.SecureDelete = true;
  p.IncrementalVacuum = true;
  // Rebuilt from the session logs whenever it is missing or damaged: a
  // commit costs no flush (a chat start used to pay two to five of them
  // before its first request).
  p.NoSync = true;
  return p;
}

Catalog::Catalog()
    : indexMu_("historycatalog.Catalog.indexMu", LockRank::kHistoryCatalogIndex),
      statusMu_("historycatalog.Catalog.statusMu", LockRank::kHistoryCatalogStatus),
      mu_("historycatalog.Catalog.mu", LockRank::kHistoryCatalogMaps) {
  // The context hangs off Background, not off the one passed to Open, so the worker can outlive
  // the opening call and is ended through cancel_.
  auto [ctx, cancel] = WithCancel(Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Catalog::~Catalog() {
  (void)CloseCatalog(Background(), this);
  if (closer_.joinable()) closer_.join();
}

Result<CatalogPtr> Open(const Context& ctx, Options opts) {
  opts = internal::resolveOptions(std::move(opts));
  TW_ASSIGN_OR_RETURN(projectiondb::Handle h,
                      projectiondb::openProjection(ctx, true, internal::databaseOptions(opts, "history-search")));
  CatalogPtr c(new Catalog());
  c->db_ = h.db;
  c->opts_ = std::move(opts);
  c->in_memory_ = c->opts_.InMemory || h.status.mode == "memory";
  c->status_.State = h.status.state;
  c->status_.Mode = h.status.mode;
  c->status_.Path = h.status.path;
  c->status_.LastError = h.status.last_error;
  c->status_.QuarantinedPath = h.status.quarantined_path;
  // Used before a thread has started. Clearing owns_db_ keeps the destructor from closing the
  // database a second time.
  auto fail = [&](Error err) -> Error {
    (void)c->db_->Close();
    c->cancel_();
    c->owns_db_ = false;
    return err;
  };
  Result<int64_t> rev = c->db_->QueryInt(ctx, "SELECT revision FROM history_state WHERE id = 1");
  if (!rev.ok()) return fail(rev.error());
  Result<int64_t> tokenizer = c->db_->QueryInt(ctx, "SELECT tokenizer_version FROM history_state WHERE id = 1");
  if (!tokenizer.ok()) return fail(tokenizer.error());
  // Terms written by another tokenizer may not match the terms of new queries. Wipe, version and
  // revision change in one transaction: version 2 at revision 7 ends as an empty index with
  // version 1 and revision 8.
  if (*tokenizer != 1) {
    Error err = c->db_->Transaction(ctx, [](projectiondb::Tx& tx) -> Error {
      TW_TRY(internal::wipeProjectionRows(tx));
      return tx.Exec("UPDATE history_state SET tokenizer_version = 1, revision = revision + 1 WHERE id = 1");
    });
    if (err) return fail(err);
  }
  if (Result<int64_t> again = c->db_->QueryInt(ctx, "SELECT revision FROM history_state WHERE id = 1"); again.ok()) {
    c->revision_.store(static_cast<uint64_t>(*again));
  }
  c->refreshStatus(ctx);
  c->startWorker();
  // With a cap of 256 MiB this needs more than 512 MiB. The wipe gets its own thread so that Open
  // need not wait for it, and a plain pointer is enough because closing waits for wg_ before the
  // catalog goes away.
  if (!c->in_memory_ && internal::historyDBFileSize(c->opts_.Path) > 2 * c->opts_.MaxBytes) {
    c->wg_.Add(1);
    c->wipe_ = std::jthread([raw = c.get()] {
      raw->wipeForRebuild(raw->ctx_);
      raw->wg_.Done();
    });
  }
  return c;
}

void Catalog::startWorker() {
  wg_.Add(1);
  worker_ = std::jthread([this](std::stop_token stop) {
    worker(stop);
    wg_.Done();
  });
}

Result<uint64_t> Catalog::bump(projectiondb::Conn& tx) {
  TW_TRY(tx.Exec("UPDATE history_state SET revision = revision + 1 WHERE id = 1"));
  TW_ASSIGN_OR_RETURN(int64_t rev, tx.QueryInt("SELECT revision FROM history_state WHERE id = 1"));
  return static_cast<uint64_t>(rev);
}

// Call after the commit. revision_ is set first because refreshStatus copies it into the status
// the observer gets. While closing, ctx_ is cancelled and its queries could fail and count as 0,
// so Background is used.
void Catalog::publish(uint64_t revision, const std::vector<std::string>& roots, const std::string& reason) {
  revision_.store(revision);
  refreshStatus(ctx_.Done() ? Background() : ctx_);
  if (opts_.OnRevision) opts_.OnRevision(Status(), roots, reason);
}

// Counts first and locks after, so status readers do not wait for the database; a failed query
// counts as 0. The total takes the larger of a root's last scan and its sources not missing, then
// adds sources whose root is not listed: a scan of 10 with 12 sources, plus 3 without a root,
// gives 15.
void Catalog::refreshStatus(const Context& ctx) {
  auto count = [&](const char* sql) -> int64_t {
    Result<int64_t> n = db_->QueryInt(ctx, sql);
    return n.ok() ? *n : 0;
  };
  const int64_t indexed = count("SELECT COUNT(*) FROM history_sources WHERE health = 'ok'");
  // A session indexed after its root's last scan counts too, so the
  // indexed count never passes the total.
  const int64_t total = count(
      "SELECT COALESCE((SELECT SUM(MAX(r.total, (SELECT COUNT(*) FROM history_sources s WHERE s.root = r.path AND "
      "s.health <> 'missing'))) FROM history_roots r), 0) + (SELECT COUNT(*) FROM history_sources WHERE health <> "
      "'missing' AND root NOT IN (SELECT path FROM history_roots))");
  const int64_t pending = count("SELECT COUNT(*) FROM history_roots WHERE state <> 'ready'");
  const int64_t failed = count("SELECT COUNT(*) FROM history_sources WHERE health = 'corrupt'");
  std::unique_lock lock(statusMu_);
  status_.Revision = revision_.load();
  status_.Indexed = indexed;
  status_.Total = total;
  status_.Pending = pending;
  status_.Failed = failed;
}

// The raised count lasts until the next refreshStatus, which replaces it with the number of
// corrupt sources; LastError is not touched there.
void Catalog::setError(const Error& err) {
  std::unique_lock lock(statusMu_);
  status_.LastError = err.Message();
  status_.Failed++;
}

Status Catalog::StatusOf(const Catalog* c) {
  if (!c) {
    historycatalog::Status s;
    s.State = "degraded";
    s.Mode = "memory";
    s.LastError = "history catalog unavailable";
    return s;
  }
  std::shared_lock lock(c->statusMu_);
  return c->status_;
}

Error Catalog::Purge(const Context& ctx, std::string_view session_dir) {
  std::lock_guard lock(indexMu_);
  return purge(ctx, CleanPath(session_dir));
}

// The caller holds indexMu_. The checkpoint and vacuum come after the commit, and their failures
// are ignored, since the rows are already gone.
Error Catalog::purge(const Context& ctx, const std::string& session_dir) {
  uint64_t rev = 0;
  TW_TRY(db_->Transaction(ctx, [&](projectiondb::Tx& tx) -> Error {
    // Must come first: the subquery finds the full-text rows through the document rows, which the
    // delete of the source removes by cascade.
    TW_TRY(tx.Exec("DELETE FROM history_fts WHERE rowid IN (SELECT id FROM history_documents WHERE source_path = ?)",
                   {session_dir}));
    TW_TRY(tx.Exec("DELETE FROM history_sources WHERE path = ?", {session_dir}));
    TW_ASSIGN_OR_RETURN(rev, bump(tx));
    return {};
  }));
  (void)db_->Exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)");
  (void)db_->Exec(ctx, "PRAGMA incremental_vacuum(64)");
  publish(rev, {}, "purge");
  return {};
}

Error Catalog::CloseCatalog(const Context& ctx, Catalog* c) {
  if (!c) return {};
  std::call_once(c->closeOnce_, [c] {
    c->cancel_();
    if (c->worker_.joinable()) c->worker_.request_stop();
    {
      std::lock_guard lock(c->mu_);
      if (c->timer_) c->timer_->Stop();
    }
    c->cv_.notify_all();
    // A thread of its own, so a caller that gives up waiting does not stop the closing. The
    // database is closed after both threads are joined, as they may still be using it.
    c->closer_ = std::jthread([c] {
      c->wg_.Wait();
      if (c->worker_.joinable()) c->worker_.join();
      if (c->wipe_.joinable()) c->wipe_.join();
      if (c->owns_db_) c->closeErr_ = c->db_ ? c->db_->Close() : Error();
      c->closeDone_.Notify();
    });
  });
  if (Error err = c->closeDone_.Wait(ctx)) return err;
  return c->closeErr_;
}

}  // namespace tw::historycatalog
