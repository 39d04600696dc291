#pragma once

// The usage catalog of the configured stats directory, opened lazily in the
// background by the first recorder made for it, published for the appends
// (receipts) and the queries (when ready), and closed at the end of the
// process. Every open attempt is a generation, so a close that overtakes a
// slow open is never undone by it. Managers live in a process-wide
// registry, separate from the dispatcher registry; neither registry lock is
// held while the other is taken, nor while a catalog opens or closes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"

namespace tw::usagecatalog {
class Catalog;
}

namespace tw::stats {

// Opens a catalog: (context, path) → catalog; an empty path is the
// catalog's default place in the cache directory.
using CatalogOpener =
    std::function<Result<std::shared_ptr<usagecatalog::Catalog>>(const Context& ctx, const std::string& path)>;

class usageManager {
 public:
  usageManager() = default;
  ~usageManager();
  usageManager(const usageManager&) = delete;
  usageManager& operator=(const usageManager&) = delete;

  // The published catalog, or none; read without a lock.
  std::shared_ptr<usagecatalog::Catalog> catalog() const { return catalog_.load(); }
  // Begins an open on a thread of the manager unless one is in flight or a
  // catalog is published.
  void start(std::string dir);
  // Takes the catalog away and closes it, makes an open in flight stale and
  // waits for it until ctx ends.
  Error close(const Context& ctx);

 private:
  void openGeneration(Context ctx, uint64_t generation, std::shared_ptr<Notification> done, std::string dir,
                      CatalogOpener opener);

  std::atomic<std::shared_ptr<usagecatalog::Catalog>> catalog_;
  std::mutex mu_;
  uint64_t generation_ = 0;                  // guarded by mu_
  bool opening_ = false;                     // guarded by mu_
  std::shared_ptr<Notification> open_done_;  // guarded by mu_
  std::function<void()> open_cancel_;        // guarded by mu_
  std::jthread opener_thread_;               // guarded by mu_
};

// The manager of the directory (created, registered and started), or none
// unless the directory is the configured stats directory.
std::shared_ptr<usageManager> managerForUsage(std::string_view dir);
// The registered manager of the trimmed directory, or none; never creates.
std::shared_ptr<usageManager> existingUsageManager(std::string_view dir);
// Closes every registered manager (each one, also after an error) and
// empties the registry; the first error is returned.
Error CloseUsageCatalogs(const Context& ctx);
// Whether both paths, cleaned and made absolute, are the same text.
bool sameUsageDirectory(std::string_view a, std::string_view b);

namespace internal {
// The opener of every manager made from now on (none: usagecatalog::Open).
void SetCatalogOpenerForTest(CatalogOpener opener);
// Stops the dispatchers and closes the catalogs of the process, then clears
// the test opener.
void ResetForTest();
}  // namespace internal

}  // namespace tw::stats
