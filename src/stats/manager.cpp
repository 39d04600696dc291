/*
 * Keeps one manager per trimmed directory text in a process-wide map and runs each catalog open on
 * a thread of that manager. managerForUsage finds or creates the manager and calls start; the
 * thread then opens the catalog, reconciles the directory and publishes the result only if its
 * generation is still current. close raises the generation and cancels the context, so an open
 * that finishes later closes its own catalog instead.
 */
#include "stats/manager.h"

#include <unistd.h>

#include <map>

#include "base/path.h"
#include "base/strings.h"
#include "config/paths.h"
#include "stats/writer.h"
#include "usagecatalog/catalog.h"

namespace tw::stats {

namespace {

struct managerRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<usageManager>> by_dir;  // guarded by mu
  CatalogOpener test_opener;                                    // guarded by mu
};

managerRegistry& managers() {
  static auto* const r = new managerRegistry();  // leaked: used until the process ends
  return *r;
}

Result<std::shared_ptr<usagecatalog::Catalog>> defaultOpener(const Context& ctx, const std::string& path) {
  return usagecatalog::Open(ctx, path);
}

std::string absoluteClean(std::string_view p) {
  if (IsAbs(p)) return CleanPath(p);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return CleanPath(JoinPath(buf, p));
}

}  // namespace

usageManager::~usageManager() {
  // Joined when it goes out of scope, after mu_ is released: openGeneration needs mu_ to finish,
  // so joining under the lock would deadlock.
  std::jthread t;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (open_cancel_) open_cancel_();
    t = std::move(opener_thread_);
  }
}

void usageManager::start(std::string dir) {
  CatalogOpener opener;
  {
    managerRegistry& reg = managers();
    std::lock_guard<std::mutex> rl(reg.mu);
    opener = reg.test_opener;
  }
  if (!opener) opener = defaultOpener;
  std::jthread previous;
  {
    std::lock_guard<std::mutex> l(mu_);
    // managerForUsage gets here on each call. A failed open leaves neither of these set, so the
    // next call tries again.
    if (catalog_.load() || opening_) return;
    ++generation_;
    auto [ctx, cancel] = WithCancel(Background());
    auto done = std::make_shared<Notification>();
    opening_ = true;
    open_done_ = done;
    open_cancel_ = cancel;
    // The previous opener has fired its signal and only returns: it is
    // joined below, outside the lock.
    previous = std::move(opener_thread_);
    opener_thread_ = std::jthread(
        [this, ctx = ctx, gen = generation_, done, dir = std::move(dir), opener = std::move(opener)]() mutable {
          openGeneration(std::move(ctx), gen, std::move(done), std::move(dir), std::move(opener));
        });
  }
}

void usageManager::openGeneration(Context ctx, uint64_t generation, std::shared_ptr<Notification> done, std::string dir,
                                  CatalogOpener opener) {
  Result<std::shared_ptr<usagecatalog::Catalog>> opened = opener(ctx, "");
  std::shared_ptr<usagecatalog::Catalog> cat = opened.ok() ? *opened : nullptr;
  // The whole directory is read into the catalog before anyone uses it.
  if (cat) (void)cat->ReconcileDir(ctx, dir);
  bool publish = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Decided under the lock that close also takes, so either close finds the published catalog or
    // this open finds itself stale. If this open is generation 1 and close has moved generation_
    // to 2, the catalog is not stored and is closed below.
    const bool stale = generation != generation_ || ctx.Done();
    publish = cat != nullptr && !stale;
    if (publish) catalog_.store(cat);
  }
  if (cat && !publish) (void)cat->Close(Background());
  {
    std::lock_guard<std::mutex> l(mu_);
    // close leaves opening_ set, so start begins no second open until this one has got here.
    if (open_done_ == done) {
      opening_ = false;
      open_done_.reset();
      open_cancel_ = nullptr;
    }
  }
  // Fired last, so a close that waits on it wakes after the stale catalog is closed and opening_
  // is cleared.
  done->Notify();
}

Error usageManager::close(const Context& ctx) {
  std::shared_ptr<Notification> in_flight;
  std::shared_ptr<usagecatalog::Catalog> cat;
  {
    std::lock_guard<std::mutex> l(mu_);
    ++generation_;
    if (open_cancel_) open_cancel_();
    in_flight = open_done_;
    cat = catalog_.exchange(nullptr);
  }
  Error close_err;
  if (cat) close_err = cat->Close(ctx);
  if (in_flight) {
    // The wait takes place even when closing the catalog failed, and that earlier error is the one
    // returned.
    if (Error err = in_flight->Wait(ctx); err && !close_err) return err;
  }
  return close_err;
}

bool sameUsageDirectory(std::string_view a, std::string_view b) {
  std::string x = absoluteClean(a), y = absoluteClean(b);
  // absoluteClean gives an empty string when getcwd fails, and two such failures must not count as
  // the same directory. Symbolic links are not resolved.
  return !x.empty() && !y.empty() && x == y;
}

std::shared_ptr<usageManager> managerForUsage(std::string_view dir) {
  const std::string d(TrimSpace(dir));
  if (d.empty() || !sameUsageDirectory(d, config::StatsDir())) return nullptr;
  std::shared_ptr<usageManager> m;
  {
    managerRegistry& reg = managers();
    std::lock_guard<std::mutex> l(reg.mu);
    // The key is the trimmed text as given, not cleaned; existingUsageManager looks it up in the
    // same form.
    std::shared_ptr<usageManager>& slot = reg.by_dir[d];
    if (!slot) slot = std::make_shared<usageManager>();
    m = slot;
  }
  m->start(d);
  return m;
}

std::shared_ptr<usageManager> existingUsageManager(std::string_view dir) {
  managerRegistry& reg = managers();
  std::lock_guard<std::mutex> l(reg.mu);
  auto it = reg.by_dir.find(std::string(TrimSpace(dir)));
  return it == reg.by_dir.end() ? nullptr : it->second;
}

Error CloseUsageCatalogs(const Context& ctx) {
  std::map<std::string, std::shared_ptr<usageManager>> taken;
  {
    managerRegistry& reg = managers();
    std::lock_guard<std::mutex> l(reg.mu);
    // Emptied under the lock but closed outside it, since a close may wait for an open in flight.
    taken.swap(reg.by_dir);
  }
  Error first;
  for (auto& [dir, m] : taken) {
    if (Error err = m->close(ctx); err && !first) first = err;
  }
  return first;
}

namespace internal {

void SetCatalogOpenerForTest(CatalogOpener opener) {
  managerRegistry& reg = managers();
  std::lock_guard<std::mutex> l(reg.mu);
  reg.test_opener = std::move(opener);
}

void ResetForTest() {
  (void)CloseRecordDispatchers(Background());
  (void)CloseUsageCatalogs(Background());
  // With an empty opener, start falls back to defaultOpener.
  SetCatalogOpenerForTest(nullptr);
}

}  // namespace internal

}  // namespace tw::stats
