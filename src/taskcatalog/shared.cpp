// The process-wide task catalog: opened in the background on first use,
// absent (null) while it opens, is rebuilt or after a failed open; what is
// registered or changed meanwhile is remembered per project and applied to
// the next generation before it becomes visible.

#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/path.h"
#include "base/strings.h"
#include "projectiondb/projectiondb.h"
#include "taskcatalog/catalog.h"

namespace tw::taskcatalog {

std::vector<projectiondb::Migration> migrations();

// Builds the catalog a rebuild populates: over the replacement's database,
// without a worker, never reconciling in the background, leaving the
// database to the rebuild.
class RebuildAccess {
 public:
  static std::shared_ptr<Catalog> over(std::shared_ptr<projectiondb::DB> db, const std::string& path) {
    std::shared_ptr<Catalog> c(new Catalog());
    c->db_ = std::move(db);
    c->owns_db_ = false;
    c->status_.State = "ready";
    c->status_.Mode = "disk";
    c->status_.Path = path;
    stopReconciles(*c);
    return c;
  }
  // Rebuild also calls this on a catalog it got from Open, so that reconcileProjects does its
  // passes without background ones beside it. The flag is set under reconcile_mu_, the lock it
  // belongs to.
  static void stopReconciles(Catalog& c) {
    std::lock_guard lock(c.reconcile_mu_);
    c.reconcile_done_ = true;
  }
};

namespace {

// Lock order is lifecycle_mu first, then mu. Shutdown and rebuild hold lifecycle_mu from start to
// end and so exclude each other, while mu is held for short state changes and released before a
// catalog is flushed, closed or called.
struct sharedManager {
  Mutex lifecycle_mu{"taskcatalog.shared.lifecycle", LockRank::kTaskCatalogLifecycle};
  RWMutex mu{"taskcatalog.shared.mu", LockRank::kTaskCatalogShared};
  std::shared_ptr<Catalog> catalog;            // guarded by mu
  std::map<std::string, std::string> pending;  // guarded by mu: root -> label
  bool closing = false;                        // guarded by mu
  bool rebuilding = false;                     // guarded by mu
  // Raised by start and by closeLocked. An opener publishes only while its own number is still
  // current: if start hands out 1 and a close raises it to 2, the catalog opened for 1 is closed
  // instead of shown.
  uint64_t generation = 0;                     // guarded by mu
  bool opening = false;                        // guarded by mu
  std::shared_ptr<Notification> open_done;     // guarded by mu
  std::function<void()> open_cancel;           // guarded by mu
  internal::OpenFunc open;                     // guarded by mu
  internal::RebuildFunc rebuild;               // guarded by mu
  std::jthread opener;                         // guarded by mu; the last open attempt
};

// Leaked on purpose: notifications may arrive from any thread until exit.
sharedManager& mgr() {
  static sharedManager* m = new sharedManager();
  return *m;
}

std::string lastElement(const std::string& root) {
  return Base(CleanPath(root));
}

// Runs on the opener thread. Registration happens in rounds without mu, and the catalog is
// published only when a round, under mu, finds nothing new. If A is pending and B arrives while A
// is registered, round two takes B and round three publishes. A failed open skips all this and
// leaves pending for the next attempt.
void openGeneration(const Context& ctx, uint64_t generation, const std::shared_ptr<Notification>& done,
                    const internal::OpenFunc& open) {
  sharedManager& m = mgr();
  Result<std::shared_ptr<Catalog>> opened = open ? open(ctx, "") : Open(ctx, "");
  if (opened.ok()) {
    std::shared_ptr<Catalog> cat = *opened;
    std::set<std::string> registered;
    for (;;) {
      std::vector<std::pair<std::string, std::string>> todo;
      {
        std::unique_lock lock(m.mu);
        // Checked again in each round, because a close or rebuild can begin while projects are
        // being registered. The lock is dropped before Close, which may take time.
        if (m.closing || m.rebuilding || m.generation != generation || ctx.Done()) {
          lock.unlock();
          (void)cat->Close(Background());
          break;
        }
        for (const auto& [root, label] : m.pending) {
          if (registered.insert(root).second) todo.emplace_back(root, label);
        }
        if (todo.empty()) {
          // Publishing and clearing happen under the same lock hold as the empty check, so no
          // registration can slip in between and be lost.
          m.catalog = cat;
          m.pending.clear();
          break;
        }
      }
      for (const auto& [root, label] : todo) (void)cat->RegisterProject(ctx, root, label);
    }
  }
  std::unique_lock lock(m.mu);
  // Reached after success, failure and abandonment alike. With opening cleared and no catalog, the
  // next start tries again. Notify comes last because closeLocked waits on it and must find this
  // attempt's catalog already published or closed.
  if (m.open_done == done) {
    m.opening = false;
    m.open_done = nullptr;
    m.open_cancel = nullptr;
  }
  done->Notify();
}

// Begins an open unless one is running, a catalog exists, or a close or rebuild is under way. It
// does not wait for the result, so callers must still expect a null catalog afterwards.
void start() {
  sharedManager& m = mgr();
  std::jthread previous;
  {
    std::unique_lock lock(m.mu);
    if (m.catalog || m.opening || m.closing || m.rebuilding) return;
    const uint64_t generation = ++m.generation;
    // Derived from Background and not from a caller, so the open outlives the call that triggered
    // it. closeLocked cancels it through open_cancel.
    auto [ctx, cancel] = WithCancel(Background());
    auto done = std::make_shared<Notification>();
    m.opening = true;
    m.open_done = done;
    m.open_cancel = cancel;
    // Assigning over a joinable jthread would join it on the spot with mu held. Moving it out
    // first puts the join after the lock is released.
    previous = std::move(m.opener);
    m.opener =
        std::jthread([ctx = ctx, generation, done, open = m.open] { openGeneration(ctx, generation, done, open); });
  }
  // The previous attempt has finished (opening was clear); reap its thread.
  if (previous.joinable()) previous.join();
}

std::shared_ptr<Catalog> catalogForNotification(const std::string& root) {
  start();
  sharedManager& m = mgr();
  std::unique_lock lock(m.mu);
  // Must be tested before closing: during the first part of a rebuild both flags are set, and the
  // project has to be remembered then, not dropped as in a plain shutdown.
  if (m.rebuilding) {
    m.pending[root] = lastElement(root);
    return nullptr;
  }
  if (m.closing) return nullptr;
  if (!m.catalog) {
    m.pending[root] = lastElement(root);
    return nullptr;
  }
  return m.catalog;
}

class sharedSink : public taskmonitor::ProjectionSink {
 public:
  void SnapshotChanged(const std::string& root, const std::string& task_id) override {
    // When there is no catalog yet, the task id is dropped and just the project root is
    // remembered; the project is then registered as a whole with the next generation.
    if (std::shared_ptr<Catalog> c = catalogForNotification(root)) c->SnapshotChanged(root, task_id);
  }
  void EventsChanged(const std::string& root, const std::string& task_id) override {
    if (std::shared_ptr<Catalog> c = catalogForNotification(root)) c->EventsChanged(root, task_id);
  }
};

// The caller holds lifecycle_mu, not mu, which is taken here. The catalog is detached first, then
// flushed and closed, and a running open is waited for last. A flush error wins over a close
// error, and a wait error counts only if closing gave none.
Error closeLocked(const Context& ctx, bool rebuilding) {
  sharedManager& m = mgr();
  std::shared_ptr<Catalog> cat;
  std::shared_ptr<Notification> done;
  {
    std::unique_lock lock(m.mu);
    m.closing = true;
    m.rebuilding = rebuilding;
    // Needed besides the closing flag: if the wait below ends early because ctx is done, closing
    // is cleared while the opener may still run, and the changed number then keeps it from
    // publishing.
    ++m.generation;
    if (m.open_cancel) m.open_cancel();
    done = m.open_done;
    cat = std::exchange(m.catalog, nullptr);
    if (!rebuilding) m.pending.clear();
  }
  Error flush_err, close_err;
  if (cat) {
    flush_err = cat->Flush(ctx);
    close_err = cat->Close(ctx);
  }
  if (done) {
    if (Error err = done->Wait(ctx); err && !close_err) close_err = err;
  }
  {
    std::unique_lock lock(m.mu);
    m.closing = false;
    // For a rebuild the flag stays set after the return, which holds start back until
    // RebuildSharedCatalog clears it.
    m.rebuilding = rebuilding;
  }
  return flush_err ? flush_err : close_err;
}

// Reconciles with the key, root and label that RegisterProject hands back, not the ones passed in.
// The first failure ends the loop and leaves the later projects untouched.
Error reconcileProjects(const Context& ctx, Catalog& cat, const std::vector<Project>& projects) {
  for (const Project& p : projects) {
    auto [normal, err] = cat.RegisterProject(ctx, p.Root, p.Label);
    TW_TRY(err);
    TW_TRY(cat.ReconcileProject(ctx, normal.Key, normal.Root, normal.Label));
  }
  return Error();
}

void closeRebuildCatalog(const std::shared_ptr<Catalog>& cat) {
  // Uses a fresh context with a one second limit, so the catalog is still closed when the caller's
  // context is already done, but cannot hold the rebuild up for long.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(1));
  (void)cat->Close(ctx);
  cancel();
}

}  // namespace

std::shared_ptr<Catalog> Shared() {
  start();
  sharedManager& m = mgr();
  std::shared_lock lock(m.mu);
  return m.catalog;
}

std::shared_ptr<taskmonitor::WriteStore> ObservedStore() {
  start();
  static auto* sink = new std::shared_ptr<sharedSink>(std::make_shared<sharedSink>());
  return std::make_shared<taskmonitor::FileStore>(std::string(taskmonitor::kDefaultBaseDir), *sink);
}

// Returns the key whether the project was registered, remembered or dropped. The catalog pointer
// is copied under mu and used after the lock is released.
std::string RegisterSharedProject(std::string_view root, std::string_view label) {
  start();
  const std::string key = ProjectKey(root);
  sharedManager& m = mgr();
  std::shared_ptr<Catalog> cat;
  {
    std::unique_lock lock(m.mu);
    if (m.rebuilding) {
      m.pending[std::string(root)] = std::string(label);
    } else if (m.closing) {
      // dropped
    } else if (m.catalog) {
      cat = m.catalog;
    } else {
      m.pending[std::string(root)] = std::string(label);
    }
  }
  if (cat) (void)cat->RegisterProject(Background(), root, label);
  return key;
}

// Not final: closing is false again on return, so the next use opens a new generation.
Error ShutdownShared(const Context& ctx) {
  std::lock_guard lock(mgr().lifecycle_mu);
  return closeLocked(ctx, false);
}

Error RebuildSharedCatalog(const Context& ctx, const std::vector<Project>& projects) {
  sharedManager& m = mgr();
  std::lock_guard lifecycle(m.lifecycle_mu);
  Error err = closeLocked(ctx, true);
  internal::RebuildFunc rebuild;
  {
    std::unique_lock lock(m.mu);
    // Entered before the rebuild runs, so the next generation registers these projects even if the
    // rebuild fails.
    for (const Project& p : projects) m.pending[internal::NormalizeRoot(p.Root)] = std::string(TrimSpace(p.Label));
    if (err) m.rebuilding = false;
    rebuild = m.rebuild;
  }
  if (err) {
    // The flag was cleared above because start does nothing while rebuilding is set. With ctx done
    // the reopening is left to the next use.
    if (!ctx.Done()) start();
    return err;
  }
  std::pair<taskcatalog::Status, Error> r = rebuild ? rebuild(ctx, "", projects) : Rebuild(ctx, "", projects);
  {
    std::unique_lock lock(m.mu);
    m.rebuilding = false;
  }
  if (!ctx.Done()) start();
  return r.second;
}

// With a path, a replacement database is filled and the result is opened once more to read its
// status. With a blank path, a catalog is opened, filled and closed directly, and its status is
// returned even beside a reconcile error.
std::pair<taskcatalog::Status, Error> Rebuild(const Context& ctx, std::string path,
                                              const std::vector<Project>& projects) {
  if (path.empty()) path = DefaultPath();
  if (!TrimSpace(path).empty()) {
    projectiondb::Options o;
    o.Path = path;
    o.Name = "task-catalog-rebuild";
    o.Migrations = migrations();
    Error err = projectiondb::Rebuild(
        ctx,
        [&](const Context& pctx, projectiondb::DB& db) -> Error {
          std::shared_ptr<Catalog> cat = RebuildAccess::over(db.shared_from_this(), path);
          Error e = reconcileProjects(pctx, *cat, projects);
          closeRebuildCatalog(cat);
          return e;
        },
        std::move(o));
    if (err) return {taskcatalog::Status{}, err};
    Result<std::shared_ptr<Catalog>> opened = Open(ctx, path);
    if (!opened.ok()) return {taskcatalog::Status{}, opened.error()};
    taskcatalog::Status st = (*opened)->Status();
    closeRebuildCatalog(*opened);
    return {st, Error()};
  }
  Result<std::shared_ptr<Catalog>> opened = Open(ctx, " ");
  if (!opened.ok()) return {taskcatalog::Status{}, opened.error()};
  RebuildAccess::stopReconciles(**opened);
  Error err = reconcileProjects(ctx, **opened, projects);
  taskcatalog::Status st = (*opened)->Status();
  closeRebuildCatalog(*opened);
  return {st, err};
}

namespace internal {

void ResetShared(OpenFunc open, RebuildFunc rebuild) {
  (void)ShutdownShared(Background());
  sharedManager& m = mgr();
  std::jthread opener;
  {
    std::unique_lock lock(m.mu);
    m.pending.clear();
    m.open = std::move(open);
    m.rebuild = std::move(rebuild);
    opener = std::move(m.opener);
  }
  // Joined outside mu, since the opener needs that lock to finish.
  if (opener.joinable()) opener.join();
}

}  // namespace internal

}  // namespace tw::taskcatalog
