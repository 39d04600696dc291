// The worker: root registration, the session queue, flushing and the
// reconcile of whole roots.

#include <malloc.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/path.h"
#include "base/strings.h"
#include "historycatalog/catalog.h"
#include "historycatalog/internal.h"
#include "projectiondb/projectiondb.h"
#include "session/query.h"

namespace tw::historycatalog {

namespace {

// Bounds rootQ_ alone. A root that finds the queue full goes into dirtyRoots_ instead, which has
// no limit here.
constexpr size_t kRootQueueCapacity = 64;
constexpr int kListPage = 100;
// How many sessions reconcilePaths indexes between two yields of its thread: it yields after the
// 32nd, the 64th and so on.
constexpr int kYieldEvery = 32;

}  // namespace

// Any scope but "project" becomes "global" and loses its workspace root, so scope "" with
// workspace "/w" ends as "global" with none. The cleaned path is the key of roots_, so a root must
// pass through here before it is stored or compared.
Root internal::normalizeRoot(Root root) {
  root.Path = CleanPath(root.Path);
  if (root.Scope != "project") {
    root.Scope = "global";
    root.WorkspaceRoot.clear();
  }
  return root;
}

// An empty Error means valid. The root must carry a query with persistence whose storage root,
// once cleaned, equals the root's own cleaned path; this keeps a query from being used for another
// directory's catalog rows.
Error internal::validateRoot(const Root& root) {
  const Error invalid = Error::New("history: current session query required for catalog root");
  if (!root.Query || TrimSpace(root.Path).empty() || !root.Query->Persistence()) return invalid;
  const std::string store = root.Query->StorageRoot();
  if (TrimSpace(store).empty() || CleanPath(store) != CleanPath(root.Path)) return invalid;
  return {};
}

// False covers two cases: an invalid root, which leaves no trace, and a full queue, where the root
// is still registered and marked dirty, so the worker reconciles it anyway.
bool Catalog::RegisterRoot(const Root& given) {
  if (internal::validateRoot(given)) return false;
  const Root root = internal::normalizeRoot(given);
  bool fresh = false;
  {
    std::lock_guard lock(mu_);
    fresh = roots_.find(root.Path) == roots_.end();
    // Registering a path again replaces its record. Queued entries hold just the path, so they
    // pick up the newer query when the worker looks them up.
    roots_[root.Path] = root;
  }
  // A path counts as pending on its first registration only. mu_ is released before statusMu_ is
  // taken, so the two locks are not nested here.
  if (fresh) {
    std::unique_lock lock(statusMu_);
    status_.Pending++;
  }
  std::lock_guard lock(mu_);
  if (rootQ_.size() < kRootQueueCapacity) {
    rootQ_.push_back(root.Path);
    cv_.notify_all();
    return true;
  }
  // No wake-up is needed: rootQ_ is full, so the worker's wait condition already holds.
  dirtyRoots_.insert(root.Path);
  return false;
}

Error Catalog::ReconcileRoot(const Context& ctx, Root root) {
  return reconcileRoot(ctx, internal::normalizeRoot(std::move(root)));
}

// Keeps at most one queue entry per session directory: queue_ gives the order, and paths_ maps
// each queued directory to the root to index it under. True means the directory is queued, now or
// from before.
bool Catalog::EnqueuePath(std::string_view session_dir, const Root& given) {
  if (internal::validateRoot(given) || TrimSpace(session_dir).empty()) return false;
  const Root root = internal::normalizeRoot(given);
  const std::string dir = CleanPath(session_dir);
  // The session must sit directly under its root: with root "/h", "/h/a" passes and "/h/a/b" is
  // refused.
  if (Dir(dir) != root.Path) return false;
  std::lock_guard lock(mu_);
  const bool held = paths_.find(dir) != paths_.end();
  paths_[dir] = root;
  // Already queued, so the existing entry will serve this request too, with the root just stored.
  if (held) return true;
  if (queue_.size() < static_cast<size_t>(opts_.QueueCapacity)) {
    queue_.push_back(dir);
    cv_.notify_all();
    return true;
  }
  // Undo the insertion above; otherwise the next call would find the directory held and return
  // true with nothing queued. Marking the root dirty replaces the single index with a reconcile of
  // the whole root.
  paths_.erase(dir);
  dirtyRoots_.insert(root.Path);
  cv_.notify_all();
  return false;
}

// Finds the root of an already catalogued session in the database, then takes the live record from
// roots_, since the query object exists only there. False if the session has no row or its root is
// not registered in this process.
bool Catalog::EnqueueExisting(const Context& ctx, std::string_view session_dir) {
  std::string root_path;
  bool found = false;
  {
    Result<projectiondb::Conn> conn = db_->Acquire(ctx);
    if (!conn.ok()) return false;
    Error err = conn->Query("SELECT root, source, scope, workspace_root FROM history_sources WHERE path = ?",
                            {CleanPath(session_dir)}, [&](const projectiondb::Row& r) -> Error {
                              root_path = r.Text(0);
                              found = true;
                              return {};
                            });
    if (err || !found) return false;
  }
  Root root;
  {
    std::lock_guard lock(mu_);
    auto it = roots_.find(root_path);
    if (it == roots_.end()) return false;
    root = it->second;
  }
  return EnqueuePath(session_dir, root);
}

// Leaves a notification in the single flush slot and waits until the worker has drained its queues
// and signalled it. The notification is shared, so the worker can still signal it after a caller
// whose context ended has gone.
Error Catalog::Flush(const Context& ctx) {
  auto done = std::make_shared<Notification>();
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (Error err = ctx.Err()) return err;
      if (!flushSlot_) break;
      // The short timeout makes the loop look at ctx again, as the end of a caller's context does
      // not signal cv_.
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    flushSlot_ = done;
  }
  cv_.notify_all();
  return done->Wait(ctx);
}

void Catalog::markRootDirty(const std::string& root_path) {
  std::lock_guard lock(mu_);
  dirtyRoots_.insert(root_path);
  cv_.notify_all();
}

void Catalog::markAllRootsDirty() {
  std::lock_guard lock(mu_);
  for (const auto& [path, root] : roots_) dirtyRoots_.insert(path);
  cv_.notify_all();
}

// Hands out one dirty root and clears its mark before the work starts, so a mark set during the
// reconcile causes another one. Marks for unregistered paths are dropped on the way.
std::optional<Root> Catalog::takeDirtyRoot() {
  std::lock_guard lock(mu_);
  while (!dirtyRoots_.empty()) {
    const std::string path = *dirtyRoots_.begin();
    dirtyRoots_.erase(dirtyRoots_.begin());
    if (auto it = roots_.find(path); it != roots_.end()) return it->second;
  }
  return std::nullopt;
}

// Takes the same lock as reconcileRoot, so a single session is not indexed in the middle of a
// whole-root pass. It passes generation 0 and no listing, where a reconcile passes both.
void Catalog::indexQueuedSession(const Context& ctx, const std::string& session_dir, const Root& root) {
  std::lock_guard lock(indexMu_);
  (void)indexCurrentSession(ctx, session_dir, 0, root, nullptr);
}

// Arms one tick; the worker calls this again after serving it. The callback holds a weak pointer,
// so a pending timer does not keep the catalog alive.
void Catalog::armTimer() {
  std::weak_ptr<Catalog> weak = weak_from_this();
  std::shared_ptr<TimerHandle> t = opts_.Now->AfterFunc(opts_.ReconcileInterval, [weak] {
    std::shared_ptr<Catalog> c = weak.lock();
    if (!c) return;
    std::lock_guard lock(c->mu_);
    c->tick_ = true;
    c->cv_.notify_all();
  });
  std::lock_guard lock(mu_);
  // Checked under mu_, so that a timer created as the context ends is stopped here instead of
  // being stored.
  if (ctx_.Done()) {
    t->Stop();
    return;
  }
  timer_ = std::move(t);
}

// Serves dirty roots first, then one item from a ready source per round. Work is chosen under mu_
// and run without it, so callers can keep queueing during a long reconcile.
void Catalog::worker(std::stop_token stop) {
  armTimer();
  // Which ready source is served first rotates, so none has priority.
  unsigned turn = 0;
  // The whole reads the heap was last given back after.
  uint64_t trimmed_after = 0;
  while (!stop.stop_requested() && !ctx_.Done()) {
    if (std::optional<Root> root = takeDirtyRoot()) {
      (void)reconcileRoot(ctx_, *root);
      continue;
    }
    enum class Work { kNone, kRoot, kSession, kFlush, kTick };
    Work work = Work::kNone;
    std::string item;
    std::optional<Root> root;
    std::shared_ptr<Notification> flush;
    {
      std::unique_lock lock(mu_);
      // Every source served below must appear here, or its arrival would not end the wait.
      auto has_work = [&] {
        return !rootQ_.empty() || !queue_.empty() || flushSlot_ || tick_ || !dirtyRoots_.empty() || ctx_.Done();
      };
      // A whole read of a session folds its log: once the worker runs out of
      // work after reads, the freed pages go back to the system, or a
      // resumed chat keeps the peak of the reads for as long as it runs.
      if (const uint64_t reads = full_reads_.load(std::memory_order_relaxed); reads != trimmed_after && !has_work()) {
        trimmed_after = reads;
        // Trimming can take a while, so callers may use mu_ meanwhile. Work that arrives in this
        // gap is not missed, because the wait below tests has_work before it sleeps.
        lock.unlock();
        ::malloc_trim(0);
        lock.lock();
      }
      cv_.wait(lock, stop, has_work);
      if (stop.stop_requested() || ctx_.Done()) break;
      std::vector<Work> ready;
      if (!rootQ_.empty()) ready.push_back(Work::kRoot);
      if (!queue_.empty()) ready.push_back(Work::kSession);
      if (flushSlot_) ready.push_back(Work::kFlush);
      if (tick_) ready.push_back(Work::kTick);
      if (ready.empty()) continue;  // a dirty root: taken at the top
      // The index runs over the sources ready now: with root, session and flush ready, turn 4
      // gives 4 % 3 = 1, a session.
      work = ready[turn++ % ready.size()];
      switch (work) {
        case Work::kRoot:
          item = rootQ_.front();
          rootQ_.pop_front();
          if (auto it = roots_.find(item); it != roots_.end()) root = it->second;
          break;
        case Work::kSession:
          item = queue_.front();
          queue_.pop_front();
          if (auto it = paths_.find(item); it != paths_.end()) {
            root = it->second;
            // Erased before the indexing starts, so a change reported while it runs queues the
            // directory again instead of being merged into this entry.
            paths_.erase(it);
          }
          break;
        case Work::kFlush:
          flush = std::move(flushSlot_);
          flushSlot_.reset();
          cv_.notify_all();  // room for the next flush request
          break;
        case Work::kTick:
          tick_ = false;
          break;
        case Work::kNone:
          break;
      }
    }
    switch (work) {
      case Work::kRoot:
        if (root) (void)reconcileRoot(ctx_, *root);
        break;
      case Work::kSession:
        if (root) indexQueuedSession(ctx_, item, *root);
        break;
      case Work::kFlush:
        // Drain first, then notify: Flush returns on this signal and relies on the queued work
        // having been run.
        drainPending(ctx_);
        flush->Notify();
        break;
      case Work::kTick:
        // The next rounds of the loop reconcile the marked roots before any queue is served.
        markAllRootsDirty();
        governSize(ctx_);
        armTimer();
        break;
      case Work::kNone:
        break;
    }
  }
  // A Flush whose request was not taken before the loop ended is released here, so its caller does
  // not wait on a worker that is gone.
  std::shared_ptr<Notification> waiting;
  {
    std::lock_guard lock(mu_);
    waiting = std::move(flushSlot_);
    flushSlot_.reset();
    if (timer_) timer_->Stop();
  }
  if (waiting) waiting->Notify();
}

// Runs on the worker's own thread and takes work in a fixed order without rotation: dirty roots,
// queued roots, then sessions. Work added during the drain is served too, so it ends once the
// queues are found empty or ctx ends.
void Catalog::drainPending(const Context& ctx) {
  while (!ctx.Done()) {
    if (std::optional<Root> root = takeDirtyRoot()) {
      (void)reconcileRoot(ctx, *root);
      continue;
    }
    std::string item;
    std::optional<Root> root;
    bool is_root = false;
    bool took = false;
    bool idle = false;
    {
      std::lock_guard lock(mu_);
      if (!rootQ_.empty()) {
        item = rootQ_.front();
        rootQ_.pop_front();
        is_root = true;
        took = true;
        if (auto it = roots_.find(item); it != roots_.end()) root = it->second;
      } else if (!queue_.empty()) {
        item = queue_.front();
        queue_.pop_front();
        took = true;
        if (auto it = paths_.find(item); it != paths_.end()) {
          root = it->second;
          paths_.erase(it);
        }
      } else {
        idle = paths_.empty() && dirtyRoots_.empty();
      }
    }
    if (took) {
      if (root && is_root) (void)reconcileRoot(ctx, *root);
      if (root && !is_root) indexQueuedSession(ctx, item, *root);
      continue;
    }
    if (idle) return;
    std::this_thread::yield();
    std::lock_guard lock(mu_);
    // An entry in paths_ without one in queue_ cannot be taken by this loop. After one yield the
    // queues alone decide, which keeps such an entry from making the loop spin.
    if (rootQ_.empty() && queue_.empty() && dirtyRoots_.empty()) return;
  }
}

Result<std::vector<std::string>> Catalog::currentPaths(const Context& ctx, const Root& root, RefMap& refs) {
  return currentPathsFrom(
      root, [&](const std::string& cursor) { return root.Query->List(ctx, cursor, kListPage); }, refs);
}

// Collects every page before returning: refs maps each path to its listing entry and the result is
// the same paths, sorted. A failed page discards the partial list, because reconcilePaths would
// treat the sessions absent from it as missing.
Result<std::vector<std::string>> Catalog::currentPathsFrom(const Root& root, const ListFunc& list, RefMap& refs) {
  refs.clear();
  std::vector<std::string> paths;
  std::string cursor;
  for (;;) {
    Result<session::SessionPage> page = list(cursor);
    if (!page.ok()) {
      setError(page.error());
      return page.error();
    }
    for (const session::SessionInfo& info : page->sessions) {
      if (info.path.empty() || !internal::catalogPathWithin(info.path, root.Path)) continue;
      const std::string path = CleanPath(info.path);
      // A path listed twice keeps its first entry and appears once in the result.
      if (refs.emplace(path, listedSession{session::SessionRef{root.Query->HostID(), info.session_id}, info}).second) {
        paths.push_back(path);
      }
    }
    if (page->next_cursor.empty()) break;
    // Cursors must grow in string order: after "b", both "b" and "a" are errors. This stops a
    // repeating cursor from looping forever.
    if (page->next_cursor <= cursor) {
      Error err = Error::New("history: catalog cursor did not advance");
      setError(err);
      return err;
    }
    cursor = page->next_cursor;
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Holds indexMu_ for the whole pass, listing included. A failed validation or listing returns
// before reconcilePaths, so no source is marked missing because its root could not be read.
Error Catalog::reconcileRoot(const Context& ctx, const Root& root) {
  std::lock_guard lock(indexMu_);
  TW_TRY(internal::validateRoot(root));
  RefMap refs;
  TW_ASSIGN_OR_RETURN(std::vector<std::string> paths, currentPaths(ctx, root, refs));
  return reconcilePaths(ctx, root, paths, refs);
}

// Works in three steps: one transaction starts a new scan generation, each listed session is
// indexed under it, and a second transaction treats the root's sources with another
// seen_generation as missing.
Error Catalog::reconcilePaths(const Context& ctx, const Root& root, const std::vector<std::string>& paths,
                              const RefMap& refs) {
  const int64_t now = nowMillis();
  int64_t generation = 0;
  TW_TRY(db_->Transaction(ctx, [&](projectiondb::Tx& tx) -> Error {
    // A new root starts at generation 1 and each later pass adds one; RETURNING hands back the
    // number this pass must use.
    TW_ASSIGN_OR_RETURN(
        generation,
        tx.QueryInt("INSERT INTO history_roots (path, source, scope, workspace_root, scan_generation, state, total) "
                    "VALUES (?, ?, ?, ?, 1, 'scanning', ?) ON CONFLICT(path) DO UPDATE SET source = excluded.source, "
                    "scope = excluded.scope, workspace_root = excluded.workspace_root, total = excluded.total, "
                    "scan_generation = history_roots.scan_generation + 1, state = 'scanning', error = '' "
                    "RETURNING scan_generation",
                    {root.Path, root.Source, root.Scope, root.WorkspaceRoot, static_cast<int64_t>(paths.size())}));
    return {};
  }));
  int64_t indexed = 0;
  int n = 0;
  for (const std::string& path : paths) {
    // Leaving here skips the second transaction, so an interrupted pass does not mark the sessions
    // it had not reached as missing.
    if (Error err = ctx.Err()) return err;
    // A set Error tests true, so this counts successes. One failing session does not end the pass.
    if (!indexCurrentSession(ctx, path, generation, root, &refs)) indexed++;
    if (++n % kYieldEvery == 0) std::this_thread::yield();
  }
  // For example, now = 1,000,000 with a grace of 60,000 ms gives 940,000: sources missing since
  // then or earlier are deleted, later ones are just marked.
  const int64_t cutoff = now - std::chrono::duration_cast<std::chrono::milliseconds>(opts_.MissingGrace).count();
  uint64_t rev = 0;
  TW_TRY(db_->Transaction(ctx, [&](projectiondb::Tx& tx) -> Error {
    // missing_since keeps the time of the first pass that missed the source, so repeated passes do
    // not restart the grace period.
    TW_TRY(
        tx.Exec("UPDATE history_sources SET health = 'missing', "
                "missing_since = CASE WHEN missing_since = 0 THEN ? ELSE missing_since END "
                "WHERE root = ? AND seen_generation <> ?",
                {now, root.Path, generation}));
    const std::string expired =
        "SELECT path FROM history_sources WHERE root = ? AND seen_generation <> ? AND missing_since > 0 AND "
        "missing_since <= ?";
    // The order of the three deletes matters: text rows are found through documents, and documents
    // through sources. Deleting the sources first would leave the other two subqueries with
    // nothing to match.
    TW_TRY(tx.Exec("DELETE FROM history_fts WHERE rowid IN (SELECT id FROM history_documents WHERE source_path IN (" +
                       expired + "))",
                   {root.Path, generation, cutoff}));
    TW_TRY(tx.Exec("DELETE FROM history_documents WHERE source_path IN (" + expired + ")",
                   {root.Path, generation, cutoff}));
    TW_TRY(tx.Exec("DELETE FROM history_sources WHERE path IN (" + expired + ")", {root.Path, generation, cutoff}));
    TW_TRY(
        tx.Exec("UPDATE history_roots SET state = 'ready', indexed = ?, completed_at = ?, scan_cursor = '' "
                "WHERE path = ?",
                {indexed, now, root.Path}));
    TW_ASSIGN_OR_RETURN(rev, bump(tx));
    return {};
  }));
  // Reached only when the transaction succeeded, so the revision announced is one that was stored.
  publish(rev, {root.Path}, "reconcile");
  return {};
}

}  // namespace tw::historycatalog
