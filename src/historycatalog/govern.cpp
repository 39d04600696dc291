// The size governor (eviction of the least recently active sessions, the
// wipe of a file far past its cap) and rebuilds into a fresh file.

#include <sys/stat.h>

#include <chrono>
#include <mutex>

#include "base/strings.h"
#include "historycatalog/catalog.h"
#include "historycatalog/internal.h"
#include "projectiondb/projectiondb.h"

namespace tw::historycatalog {

namespace {

// Bounds the loop in evictToTarget: a pass frees an estimated amount, so several may be needed,
// and a file that refuses to shrink must not cost an endless run of sessions.
constexpr int kEvictionPasses = 8;

// A file that cannot be read by stat counts as 0 bytes, so a database without a "-wal" file simply
// adds nothing to the sum.
int64_t fileSize(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

// The write-ahead log is counted with the main file because committed pages can sit there until a
// checkpoint moves them. A blank path measures 0.
int64_t internal::historyDBFileSize(const std::string& path) {
  if (TrimSpace(path).empty()) return 0;
  return fileSize(path) + fileSize(path + "-wal");
}

// Holds indexMu_ from the first measurement to the last eviction, so no index write slips in
// between. With MaxBytes at 100, a file still at 150 after the checkpoint is evicted down towards
// 80, one at exactly 200 is too, and one at 201 is wiped.
void Catalog::governSize(const Context& ctx) {
  std::lock_guard lock(indexMu_);
  if (opts_.MaxBytes <= 0 || in_memory_ || TrimSpace(opts_.Path).empty()) return;
  int64_t measured = internal::historyDBFileSize(opts_.Path);
  if (measured <= opts_.MaxBytes) return;
  (void)db_->Exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)");
  // The checkpoint moves the log's pages into the main file and truncates the log, which alone can
  // bring the sum under the cap, so sessions are given up only on this second figure.
  measured = internal::historyDBFileSize(opts_.Path);
  if (measured <= opts_.MaxBytes) return;
  if (measured > 2 * opts_.MaxBytes) {
    wipeForRebuildLocked(ctx);
  } else {
    evictToTarget(ctx, measured);
  }
}

// For callers that do not hold indexMu_. governSize already holds it and therefore calls the
// Locked form directly.
void Catalog::wipeForRebuild(const Context& ctx) {
  std::lock_guard lock(indexMu_);
  wipeForRebuildLocked(ctx);
}

// The caller must hold indexMu_. The deletes and the revision bump share one transaction, so a
// failure leaves both the rows and the revision as they were, and nothing is published.
void Catalog::wipeForRebuildLocked(const Context& ctx) {
  uint64_t rev = 0;
  Error err = db_->Transaction(ctx, [&](projectiondb::Tx& tx) -> Error {
    TW_TRY(internal::wipeProjectionRows(tx));
    TW_ASSIGN_OR_RETURN(rev, bump(tx));
    return {};
  });
  if (err) {
    setError(err);
    return;
  }
  // Runs after the commit because SQLite refuses VACUUM inside a transaction. The roots are marked
  // dirty before the publish, since the wipe took their rows as well as the sessions'.
  reclaimDiskSpace(ctx);
  markAllRootsDirty();
  publish(rev, {}, "rebuild-oversize");
}

// The order matters: 'optimize' merges the full-text index, VACUUM then rewrites the file without
// its free pages, and the checkpoint last empties the log that the rewrite went through. Errors
// are dropped, as the next measurement shows whether space came back.
void Catalog::reclaimDiskSpace(const Context& ctx) {
  (void)db_->Exec(ctx, "INSERT INTO history_fts(history_fts) VALUES ('optimize')");
  (void)db_->Exec(ctx, "VACUUM");
  (void)db_->Exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)");
}

void Catalog::evictToTarget(const Context& ctx, int64_t measured) {
  // Aims below the cap so that a little growth does not start the next eviction at once. A cap of
  // 1000 gives 800.
  const int64_t target = opts_.MaxBytes * 80 / 100;
  for (int pass = 0; pass < kEvictionPasses && measured > target; ++pass) {
    Result<int> n = evictOldestBatch(ctx, measured, measured - target);
    if (!n.ok()) {
      setError(n.error());
      return;
    }
    // Zero means no session with tokens is left, so another pass could free nothing.
    if (*n == 0) return;
    reclaimDiskSpace(ctx);
    // Deleted rows only leave free pages inside the file, so the size is worth measuring only
    // after reclaimDiskSpace.
    measured = internal::historyDBFileSize(opts_.Path);
  }
}

// Spreads the file size evenly over the stored tokens to guess what each session occupies. At 1500
// bytes and 300 tokens a token counts as 5 bytes; to free 700, sessions of 100 tokens each add up
// to 500, then 1000, so two go and 2 is returned.
Result<int> Catalog::evictOldestBatch(const Context& ctx, int64_t measured, int64_t to_free) {
  struct candidate {
    std::string path;
    int64_t tokens = 0;
  };
  std::vector<candidate> candidates;
  int64_t total = 0;
  {
    TW_ASSIGN_OR_RETURN(projectiondb::Conn conn, db_->Acquire(ctx));
    // The inner join leaves out sessions without documents, so one already evicted is not picked
    // again. The path breaks ties in activity time.
    TW_TRY(
        conn.Query("SELECT s.path, SUM(d.token_count) FROM history_sources s "
                   "JOIN history_documents d ON d.source_path = s.path "
                   "GROUP BY s.path ORDER BY s.last_activity_at ASC, s.path ASC",
                   {}, [&](const projectiondb::Row& r) -> Error {
                     candidates.push_back({r.Text(0), r.Int(1)});
                     total += r.Int(1);
                     return {};
                   }));
  }
  // Also keeps the division below from having a zero divisor.
  if (candidates.empty() || total < 1) return 0;
  const double per_token = static_cast<double>(measured) / static_cast<double>(total);
  std::vector<std::string> batch;
  double estimate = 0;
  for (const candidate& c : candidates) {
    batch.push_back(c.path);
    // Added before the test, so the batch takes the session that crosses the goal and is never
    // empty.
    estimate += static_cast<double>(c.tokens) * per_token;
    if (estimate >= static_cast<double>(to_free)) break;
  }
  uint64_t rev = 0;
  TW_TRY(db_->Transaction(ctx, [&](projectiondb::Tx& tx) -> Error {
    for (const std::string& path : batch) {
      // The full-text rows must go first: their rowids are found through history_documents, which
      // the next statement clears.
      TW_TRY(tx.Exec("DELETE FROM history_fts WHERE rowid IN (SELECT id FROM history_documents WHERE source_path = ?)",
                     {path}));
      TW_TRY(tx.Exec("DELETE FROM history_documents WHERE source_path = ?", {path}));
      // The source row stays with its digest and fingerprint, so a later scan can recognise the
      // session as unchanged and leave it evicted. Searches ask for health 'ok' and pass over it.
      TW_TRY(tx.Exec("UPDATE history_sources SET health = 'evicted' WHERE path = ?", {path}));
    }
    TW_ASSIGN_OR_RETURN(rev, bump(tx));
    return {};
  }));
  publish(rev, {}, "evict");
  return static_cast<int>(batch.size());
}

std::pair<historycatalog::Status, Error> Rebuild(const Context& ctx, const std::vector<Root>& roots, Options opts) {
  // Nothing is published to observers while a rebuild runs.
  opts.OnRevision = nullptr;
  if (opts.Path.empty()) opts.Path = DefaultPath();
  if (TrimSpace(opts.Path).empty()) {
    opts.Path.clear();
    opts.InMemory = true;
  }
  // Closing gets its own one-second deadline on a background context, so a cancelled ctx does not
  // cut it short.
  auto closeRebuildCatalog = [](const CatalogPtr& c) {
    auto [close_ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(1));
    (void)c->Close(close_ctx);
    cancel();
  };
  if (opts.InMemory) {
    Result<CatalogPtr> c = Open(ctx, opts);
    if (!c.ok()) return {Status{}, c.error()};
    for (const Root& r : roots) {
      if (Error err = (*c)->ReconcileRoot(ctx, r)) {
        Status s = (*c)->Status();
        closeRebuildCatalog(*c);
        return {s, err};
      }
    }
    Status s = (*c)->Status();
    closeRebuildCatalog(*c);
    return {s, Error()};
  }
  const Options resolved = internal::resolveOptions(opts);
  projectiondb::Options po = internal::databaseOptions(resolved, "history-search-rebuild");
  po.MaxOpenConns = 0;
  Error err = projectiondb::Rebuild(
      ctx,
      [&](const Context& pctx, projectiondb::DB& db) -> Error {
        // This catalog is put together by hand instead of through Open because it must write into
        // the database handed to the callback. It shares that handle, and owns_db_ records that
        // the handle is not its own.
        CatalogPtr temp(new Catalog());
        temp->db_ = db.shared_from_this();
        temp->opts_ = resolved;
        temp->owns_db_ = false;
        temp->status_.State = "ready";
        temp->status_.Mode = "disk";
        temp->status_.Path = resolved.Path;
        // The first root that fails ends the callback with its error, and the function then
        // returns before opening the catalog.
        for (const Root& r : roots) TW_TRY(temp->ReconcileRoot(pctx, r));
        return {};
      },
      po);
  if (err) return {Status{}, err};
  Result<CatalogPtr> c = Open(ctx, opts);
  if (!c.ok()) return {Status{}, c.error()};
  Status s = (*c)->Status();
  closeRebuildCatalog(*c);
  return {s, Error()};
}

}  // namespace tw::historycatalog
