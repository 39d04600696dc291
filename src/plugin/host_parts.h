#pragma once

// The host's inner parts: the server proxy and the MCP Apps instance
// registry. For the plugin package's own files.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "plugin/client.h"
#include "plugin/host.h"

namespace tw::plugin {

// A stable handle per server name whose backend can be replaced.

class serverProxy {
 public:
  explicit serverProxy(std::string name) : name_(std::move(name)) {}
  Result<std::shared_ptr<Client>> swap(std::shared_ptr<Client> c) {
    if (closed_.load()) return Errorf("plugin: server proxy %q closed", name_);
    std::unique_lock lock(mu_);
    std::shared_ptr<Client> prev = std::move(active_);
    active_ = std::move(c);
    return prev;
  }
  std::shared_ptr<Client> client() const {
    std::shared_lock lock(mu_);
    return active_;
  }
  bool detachIf(const std::shared_ptr<Client>& c) {
    if (!c) return false;
    std::unique_lock lock(mu_);
    if (active_ != c) return false;
    active_.reset();
    return true;
  }
  void close() {
    bool expected = false;
    if (!closed_.compare_exchange_strong(expected, true)) return;
    std::shared_ptr<Client> prev;
    {
      std::unique_lock lock(mu_);
      prev = std::move(active_);
    }
    if (prev) prev->close();
  }

 private:
  const std::string name_;
  mutable RWMutex mu_{"plugin.serverProxy.mu", LockRank::kMCPServerProxy};
  std::shared_ptr<Client> active_;  // guarded by mu_
  std::atomic<bool> closed_{false};
};

// The App instances of one host: at most 32 live, a bound resource of at
// most 4194304 bytes, all bound resources together at most 16777216 bytes.
class appInstanceRegistry {
 public:
  static constexpr size_t kMaxInstances = 32;
  static constexpr int64_t kMaxResourceBytes = 4194304;
  static constexpr int64_t kMaxTotalBytes = 16777216;

  appInstanceRegistry() = default;
  ~appInstanceRegistry();
  AppInstance Register(const std::string& server, const std::string& tool, uint64_t generation,
                       const std::string& call_id, const std::string& uri);
  std::optional<AppInstance> Lookup(const std::string& token) const;
  bool BindResource(const std::string& token, std::string content, std::string mime, std::string digest,
                    std::map<std::string, std::vector<std::string>> csp);
  std::optional<AppResourceSnapshot> Resource(const std::string& token) const;
  std::optional<Context> ContextOf(const std::string& token) const;
  void Release(const std::string& token);
  void ReleaseServer(const std::string& server);
  size_t Len() const;

 private:
  struct entry {
    AppInstance inst;
    Context ctx;
    std::function<void()> cancel;
  };
  void releaseOldestLocked();
  mutable Mutex mu_{"plugin.appInstanceRegistry.mu", LockRank::kMCPAppsRegistry};
  std::map<std::string, entry> instances_;  // guarded by mu_
  std::vector<std::string> order_;          // guarded by mu_
  int64_t bytes_ = 0;                       // guarded by mu_
};

// 48 lowercase hex digits from the system's random source.
std::string newAppToken();
// The charge of a resource: content plus CSP directive names and sources.
int64_t appCSPBytes(const std::map<std::string, std::vector<std::string>>& csp);

}  // namespace tw::plugin
