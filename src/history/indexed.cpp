/*
 * Keeps one catalog for the process behind a lock; the free functions at the end forward to a
 * single manager object. Registering roots stores them and, when no catalog is published, starts
 * an open on its own thread. That thread hands the stored roots to the new catalog and only then
 * publishes it in catalog_. Close and rebuild take the published catalog away, cancel an open in
 * flight and wait for its thread within the caller's context. Meanwhile closing_ holds back new
 * opens, and the generation number tells a late open that it has been overtaken.
 */
#include "history/indexed.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "base/path.h"
#include "base/process_threads.h"
#include "base/strings.h"
#include "base/sync.h"

namespace tw::history {

namespace {

// lifecycleMu_ is taken before mu_. mu_ is not held across catalog calls or waits: an opening
// thread needs it to finish, and the catalog's revision reports take it in publish.
class indexedCatalogManager {
 public:
  void registerRoots(const std::vector<historycatalog::Root>& given);
  Error registerRootsAndWait(const Context& ctx, const std::vector<historycatalog::Root>& given);
  historycatalog::CatalogPtr get();
  Error flush(const Context& ctx);
  Error close(const Context& ctx);
  Error rebuildShared(const Context& ctx, const std::vector<historycatalog::Root>& given);
  void addObserver(CatalogObserver observer);
  void reset(internal::OpenFunc open, internal::RebuildFunc rebuild);
  uint64_t attempts() const { return attempts_.load(); }

 private:
  struct attempt {
    std::shared_ptr<Notification> done;
    std::function<void()> cancel;
  };
  // With mu_ held for writing.
  void startOpenLocked();
  void storeRootsLocked(const std::vector<historycatalog::Root>& given);
  void runOpen(Context ctx, uint64_t generation, std::shared_ptr<Notification> done, internal::OpenFunc open);
  void publish(const historycatalog::Status& status, const std::vector<std::string>& roots, const std::string& reason);
  // Cancels the attempts in flight; returns their completion signals.
  std::vector<std::shared_ptr<Notification>> cancelAttemptsLocked();
  static Error waitAttempts(const Context& ctx, const std::vector<std::shared_ptr<Notification>>& done, Error result);

  Mutex lifecycleMu_{"history.indexedCatalogManager.lifecycleMu", LockRank::kHistoryCatalogLifecycle};
  RWMutex mu_{"history.indexedCatalogManager.mu", LockRank::kHistoryCatalogShared};
  historycatalog::CatalogPtr catalog_;                 // guarded by mu_
  std::map<std::string, historycatalog::Root> roots_;  // guarded by mu_
  std::vector<CatalogObserver> observers_;             // guarded by mu_
  // Raised by each open, close and rebuild. An open remembers the number it started with: if open
  // 1 is running and a close raises this to 2, that open finds 2 != 1 and closes its catalog
  // instead of publishing it.
  uint64_t generation_ = 0;                            // guarded by mu_
  std::map<uint64_t, attempt> opening_;                // guarded by mu_
  bool closing_ = false;                               // guarded by mu_
  internal::OpenFunc open_;                            // guarded by mu_
  internal::RebuildFunc rebuild_;                      // guarded by mu_
  std::atomic<uint64_t> attempts_{0};
};

indexedCatalogManager& manager() {
  // Never destroyed: the catalog lives until the process ends.
  static indexedCatalogManager* m = new indexedCatalogManager;
  return *m;
}

void indexedCatalogManager::storeRootsLocked(const std::vector<historycatalog::Root>& given) {
  for (historycatalog::Root root : given) {
    if (TrimSpace(root.Path).empty()) continue;
    root.Path = CleanPath(root.Path);
    std::string key = root.Path;
    roots_[key] = std::move(root);
  }
}

void indexedCatalogManager::registerRoots(const std::vector<historycatalog::Root>& given) {
  historycatalog::CatalogPtr open;
  {
    std::unique_lock lock(mu_);
    storeRootsLocked(given);
    // Storing the roots and reading the pointer happen under one lock. An opening thread publishes
    // under the same lock, so it either sees these roots or has already published the catalog that
    // receives them below.
    open = catalog_;
    if (!open) {
      startOpenLocked();
      return;
    }
  }
  for (const historycatalog::Root& root : given) open->RegisterRoot(root);
}

Error indexedCatalogManager::registerRootsAndWait(const Context& ctx, const std::vector<historycatalog::Root>& given) {
  std::vector<std::shared_ptr<Notification>> done;
  {
    std::unique_lock lock(mu_);
    if (!catalog_) {
      storeRootsLocked(given);
      startOpenLocked();
      for (const auto& [gen, a] : opening_) done.push_back(a.done);
    }
  }
  if (done.empty()) {
    registerRoots(given);
    return {};
  }
  // A failed open fires its signal too, so an empty Error says that the attempt ended, not that a
  // catalog is there.
  return waitAttempts(ctx, done, Error());
}

void indexedCatalogManager::startOpenLocked() {
  // One open at a time: a registration during an open just leaves its roots in roots_, where
  // runOpen finds them before it publishes.
  if (catalog_ || closing_ || !opening_.empty()) return;
  const uint64_t generation = ++generation_;
  auto [ctx, cancel] = WithCancel(Background());
  auto done = std::make_shared<Notification>();
  opening_[generation] = attempt{done, cancel};
  attempts_.fetch_add(1);
  internal::OpenFunc open = open_;
  // The attempt's end is signalled through `done`, which close and rebuild
  // wait for; the thread itself holds nothing of the caller's.
  GoProcessThread([this, ctx, generation, done, open] { runOpen(ctx, generation, done, open); });
}

void indexedCatalogManager::runOpen(Context ctx, uint64_t generation, std::shared_ptr<Notification> done,
                                    internal::OpenFunc open) {
  historycatalog::Options opts;
  opts.OnRevision = [this](const historycatalog::Status& s, const std::vector<std::string>& roots,
                           const std::string& reason) { publish(s, roots, reason); };
  Result<historycatalog::CatalogPtr> opened = open ? open(ctx, opts) : historycatalog::Open(ctx, opts);
  if (opened.ok()) {
    historycatalog::CatalogPtr c = *opened;
    std::set<std::string> registered;
    // Roots can arrive while others are being registered, which is done without mu_. So the loop
    // looks again after each round and publishes only in a locked pass that finds nothing new.
    // With A stored and B added meanwhile, round one registers A, round two B, and round three
    // publishes.
    for (;;) {
      std::vector<historycatalog::Root> todo;
      {
        std::unique_lock lock(mu_);
        // Overtaken by a close or rebuild. This catalog was not published, so it has to be closed
        // here, with Background() because ctx may already be cancelled.
        if (closing_ || generation_ != generation || ctx.Done()) {
          lock.unlock();
          (void)c->Close(Background());
          break;
        }
        for (const auto& [path, root] : roots_) {
          if (registered.insert(path).second) todo.push_back(root);
        }
        if (todo.empty()) {
          catalog_ = c;
          break;
        }
      }
      for (const historycatalog::Root& root : todo) c->RegisterRoot(root);
    }
  }
  {
    // Runs after a failed open as well, so that the next registration can try again. It must come
    // before Notify: rebuildShared calls startOpenLocked after its wait and would find opening_
    // still occupied.
    std::unique_lock lock(mu_);
    opening_.erase(generation);
  }
  done->Notify();
}

historycatalog::CatalogPtr indexedCatalogManager::get() {
  std::shared_lock lock(mu_);
  return catalog_;
}

Error indexedCatalogManager::flush(const Context& ctx) {
  historycatalog::CatalogPtr c = get();
  if (!c) return {};
  return c->Flush(ctx);
}

void indexedCatalogManager::publish(const historycatalog::Status& status, const std::vector<std::string>& roots,
                                    const std::string& reason) {
  // Observers are copied and then called without mu_, so one of them can add an observer without
  // deadlocking on it.
  std::vector<CatalogObserver> observers;
  {
    std::shared_lock lock(mu_);
    observers = observers_;
  }
  for (const CatalogObserver& o : observers) {
    const std::vector<std::string> copy = roots;
    o(status, copy, reason);
  }
}

void indexedCatalogManager::addObserver(CatalogObserver observer) {
  if (!observer) return;
  std::unique_lock lock(mu_);
  observers_.push_back(std::move(observer));
}

std::vector<std::shared_ptr<Notification>> indexedCatalogManager::cancelAttemptsLocked() {
  std::vector<std::shared_ptr<Notification>> done;
  for (auto& [gen, a] : opening_) {
    a.cancel();
    done.push_back(a.done);
  }
  return done;
}

Error indexedCatalogManager::waitAttempts(const Context& ctx, const std::vector<std::shared_ptr<Notification>>& done,
                                          Error result) {
  // Stops at the first wait that fails, as the others share the same ctx. An error already in
  // result is kept in preference to a wait error.
  for (const std::shared_ptr<Notification>& d : done) {
    if (Error err = d->Wait(ctx)) {
      if (!result) result = err;
      break;
    }
  }
  return result;
}

Error indexedCatalogManager::close(const Context& ctx) {
  std::lock_guard life(lifecycleMu_);
  historycatalog::CatalogPtr c;
  std::vector<std::shared_ptr<Notification>> done;
  {
    std::unique_lock lock(mu_);
    closing_ = true;
    ++generation_;
    c = std::move(catalog_);
    catalog_.reset();
    roots_.clear();
    observers_.clear();
    done = cancelAttemptsLocked();
  }
  Error result;
  // mu_ is free here, because the threads waited for need it to erase their entries.
  if (c) result = c->Close(ctx);
  result = waitAttempts(ctx, done, result);
  std::unique_lock lock(mu_);
  closing_ = false;
  return result;
}

Error indexedCatalogManager::rebuildShared(const Context& ctx, const std::vector<historycatalog::Root>& given) {
  std::lock_guard life(lifecycleMu_);
  historycatalog::CatalogPtr c;
  std::vector<std::shared_ptr<Notification>> done;
  std::vector<historycatalog::Root> snapshot;
  internal::RebuildFunc rebuild;
  {
    std::unique_lock lock(mu_);
    storeRootsLocked(given);
    closing_ = true;
    ++generation_;
    c = std::move(catalog_);
    catalog_.reset();
    done = cancelAttemptsLocked();
    // Taken after storeRootsLocked, so it includes the given roots. Roots that arrive later stay
    // in roots_ and reach the catalog through the reopen.
    for (const auto& [path, root] : roots_) snapshot.push_back(root);
    rebuild = rebuild_;
  }
  Error result;
  if (c) {
    (void)c->Flush(ctx);
    result = c->Close(ctx);
  }
  result = waitAttempts(ctx, done, result);
  if (!result) result = ctx.Err();
  // Rebuilding waits for a clean end: if the old catalog's Close, a wait or ctx failed, that error
  // is returned and the rebuild is skipped.
  if (!result) {
    auto [status, err] = rebuild ? rebuild(ctx, snapshot, historycatalog::Options{})
                                 : historycatalog::Rebuild(ctx, snapshot, historycatalog::Options{});
    result = err;
  }
  std::unique_lock lock(mu_);
  closing_ = false;
  // A failed rebuild still leads to a reopen; a finished ctx prevents it. The caller gets the
  // rebuild's error, while the reopen goes on in the background.
  if (!ctx.Done()) startOpenLocked();
  return result;
}

void indexedCatalogManager::reset(internal::OpenFunc open, internal::RebuildFunc rebuild) {
  (void)close(Background());
  // Locked only after close, which takes mu_ itself.
  std::unique_lock lock(mu_);
  open_ = std::move(open);
  rebuild_ = std::move(rebuild);
  attempts_.store(0);
}

}  // namespace

void RegisterCatalogRoots(const std::vector<historycatalog::Root>& roots) {
  manager().registerRoots(roots);
}

Error OpenSharedCatalog(const Context& ctx, const std::vector<historycatalog::Root>& roots) {
  return manager().registerRootsAndWait(ctx, roots);
}

historycatalog::CatalogPtr SharedCatalog() {
  return manager().get();
}

Error FlushSharedCatalog(const Context& ctx) {
  return manager().flush(ctx);
}

Error CloseSharedCatalog(const Context& ctx) {
  return manager().close(ctx);
}

Error RebuildSharedCatalog(const Context& ctx, const std::vector<historycatalog::Root>& roots) {
  return manager().rebuildShared(ctx, roots);
}

void RegisterCatalogObserver(CatalogObserver observer) {
  manager().addObserver(std::move(observer));
}

void internal::ResetManager(OpenFunc open, RebuildFunc rebuild) {
  manager().reset(std::move(open), std::move(rebuild));
}

uint64_t internal::OpenAttempts() {
  return manager().attempts();
}

}  // namespace tw::history
