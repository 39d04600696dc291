#pragma once

// A scripted ProviderClient for the resolver's tests: a handshake, a
// catalog answer (counted, optionally held until released), stream opens
// recorded and answered, cancels recorded, a disconnect on demand.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/sync.h"
#include "extension/providerext/resolver.h"

namespace tw::extension::providerext::testutil {

class FakeClient : public ProviderClient {
 public:
  explicit FakeClient(std::string plugin) : plugin_(std::move(plugin)) {}

  bool Crashed() const override { return crashed.load(); }
  const Notification& Disconnected() const override { return disconnected; }
  protocol::InitializeResult Handshake() const override {
    std::lock_guard l(mu);
    return handshake;
  }
  std::string PluginID() const override { return plugin_; }
  Result<std::vector<protocol::ProviderDescriptor>> ProviderCatalog(const Context&) override {
    catalog_calls.fetch_add(1);
    catalog_entered.Notify();
    if (hold_catalog) catalog_release.Wait();
    if (crash_during_catalog) crashed.store(true);
    std::lock_guard l(mu);
    if (catalog_error) return catalog_error;
    return catalog;
  }
  void ProviderStreamCancel(std::string_view stream_id) override {
    std::lock_guard l(mu);
    cancels.emplace_back(stream_id);
    cv.notify_all();
  }
  Result<protocol::StreamOpenResult> ProviderStreamOpen(const Context& ctx,
                                                        const protocol::StreamOpenParams& params) override {
    {
      std::lock_guard l(mu);
      opens.push_back(params);
      cv.notify_all();
    }
    if (on_open) on_open(params);
    if (hold_open) {
      if (Error e = open_release.Wait(ctx)) return e;
    }
    std::lock_guard l(mu);
    if (open_error) return open_error;
    return protocol::StreamOpenResult{accept};
  }

  // Waits (real time, generously) until n cancels were sent.
  bool AwaitCancels(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(60), [&] { return cancels.size() >= n; });
  }
  std::vector<std::string> Cancels() {
    std::lock_guard l(mu);
    return cancels;
  }

  mutable std::mutex mu;
  std::condition_variable cv;
  protocol::InitializeResult handshake;                            // guarded by mu
  std::vector<protocol::ProviderDescriptor> catalog;               // guarded by mu
  Error catalog_error;                                             // guarded by mu
  std::vector<protocol::StreamOpenParams> opens;                   // guarded by mu
  std::vector<std::string> cancels;                                // guarded by mu
  Error open_error;                                                // guarded by mu
  bool accept = true;                                              // guarded by mu
  std::function<void(const protocol::StreamOpenParams&)> on_open;  // set before use
  std::atomic<bool> crashed{false};
  std::atomic<int> catalog_calls{0};
  bool hold_catalog = false;
  bool crash_during_catalog = false;
  Notification catalog_entered;
  Notification catalog_release;
  bool hold_open = false;
  Notification open_release;
  Notification disconnected;

 private:
  std::string plugin_;
};

inline protocol::ProviderDescriptor Declared(std::string ref, std::string model = "m1") {
  protocol::ProviderDescriptor d;
  d.ref = std::move(ref);
  d.model = std::move(model);
  d.tools = true;
  return d;
}

}  // namespace tw::extension::providerext::testutil
