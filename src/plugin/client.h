#pragma once

// A Client is one live connection to one MCP server. start prepares the
// spec (the stored launcher lock, then the launch approval), builds the
// session transport and initialises; call carries every request with its
// progress token and time-out; close runs once. The client also keeps the
// server's tool catalog (catalog.cpp): listed, validated, fingerprinted and
// published as remote tools with a generation, so that no call acts on a
// catalogue or safety flag changed after it was authorised.
//
// Thread-safe. Lock order: toolListFetchMu, toolDispatchMu, toolsMu.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "plugin/session.h"
#include "plugin/spec.h"
#include "tool/tool.h"

namespace tw::plugin {

struct clientCapabilities {
  bool tools = false;
  bool prompts = false;
  bool resources = false;
  bool toolsListChanged = false;
  bool promptsListChanged = false;
  bool resourcesListChanged = false;
  std::optional<std::set<std::string>> serverExtensions;
};

// The status summary of one model-visible tool.
struct ToolInfo {
  std::string Name;
  std::string Description;
  bool ReadOnlyHint = false;
  bool DestructiveHint = false;
  std::string SchemaError;
};

struct toolCatalogSnapshot {
  bool listed = false;
  uint64_t generation = 0;
  std::string fingerprint;  // 32 bytes
  std::vector<ToolInfo> infos;
  std::vector<tool::ToolPtr> adapters;
  std::vector<tool::ToolPtr> appAdapters;
};

class remoteTool;
class Host;
struct Prompt;
struct Resource;
struct AppResourceRead;

// The canonical form of an input schema, or why it is no tool schema.
Result<std::string> normalizeAndValidateToolSchema(std::string_view schema);

class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Errors are start-up failures at the stage "launch", "authorization" or
  // "initialize".
  static Result<std::shared_ptr<Client>> start(const Context& life, const Context& request, const HostProfile& profile,
                                               const Spec& spec);
  // A client over a given transport, not initialised (for tests).
  static std::shared_ptr<Client> newForTesting(const Spec& spec, const HostProfile& profile,
                                               std::shared_ptr<transport> t);

  Error initialize(const Context& ctx);
  // params: a JSON object text, or "" for none.
  Result<std::string> call(const Context& ctx, std::string_view method, std::string_view params);
  // The time-out of a request without a deadline of its own: the server's
  // time-out for the raw tool name (empty for other methods), else its call
  // time-out, else its default call time-out, else 300 s.
  Duration callTimeout(std::string_view tool_name) const;
  void close();
  std::string startupStderr() const;

  const std::string& name() const { return name_; }
  const Spec& spec() const { return spec_; }
  const HostProfile& profile() const { return profile_; }
  const clientCapabilities& capabilities() const { return caps_; }
  const std::string& protocolVersion() const { return protocol_; }
  const std::string& transportName() const { return transport_name_; }
  bool closed() const { return closed_.load(); }
  bool appsNegotiated() const;

  // The catalog.
  Result<std::vector<tool::ToolPtr>> listTools(const Context& ctx);
  Result<std::pair<std::vector<tool::ToolPtr>, bool>> refreshTools(const Context& ctx, uint64_t revision);
  std::optional<std::vector<tool::ToolPtr>> cachedTools() const;
  std::vector<ToolInfo> toolInfos() const;
  Result<toolCatalogSnapshot> fetchToolCatalog(const Context& ctx, bool settled);
  Result<std::pair<std::vector<tool::ToolPtr>, bool>> publishToolCatalog(uint64_t revision,
                                                                         toolCatalogSnapshot snapshot);
  uint64_t catalogGeneration() const;
  // A tool-list change notice arrived (the refresh cycle counts them).
  void noteToolListChanged() { noticeRevision_.fetch_add(1); }
  bool toolCatalogStale() const { return publishedRevision_.load() < noticeRevision_.load(); }

  // --- tool-list refresh (refresh.cpp)
  // Registers the "notifications/tools/list_changed" handler when the
  // server declared listChanged and the transport delivers notices.
  void watchToolListChanges();
  // One notice: counted, and a cycle started unless one runs.
  void requestToolsRefresh();
  // A call on a stale catalog starts a cycle unless one runs.
  void ensureToolsRefresh();
  // Waits for the refresh of a stale catalog: true once every change notice
  // is applied; false when the cycle it waited for ended with the catalog
  // still stale (its listing failed), the client closed or ctx ended first.
  // Starts a cycle when none runs. Holds no catalogue lock while it waits.
  bool waitToolsRefreshed(const Context& ctx);
  // Whether the published catalog lists a tool of t's raw name that a call
  // may take for t: the same input and output schemas, safety marks,
  // visibility and App resource (its description may differ).
  bool publishedToolMatches(const remoteTool& t) const;
  // Where a changed tool list goes (the host's publisher).
  void setToolsChangedCallback(std::function<void(const std::vector<tool::ToolPtr>&)> fn);
  // The smaller of the start-up and the call time-out.
  Duration toolListRefreshTimeout() const;
  // The first delay of a cycle (300 ms; tests shorten it), which a call
  // waiting for the cycle cuts short.
  void setRefreshDelayForTesting(Duration d) { refresh_delay_ = d; }
  // Registers a notice handler through the transport; none without one.
  std::function<void()> registerNotification(std::string_view method, std::function<void(std::string_view)> cb);
  // Removal functions of the prompts and resources handlers, run by close.
  void addSurfaceStops(std::vector<std::function<void()>> stops);
  const Context& refreshContext() const { return refresh_ctx_; }

  // --- prompts and resources (surface.cpp)
  Result<std::vector<Prompt>> listPrompts(const Context& ctx);
  Result<std::string> getPrompt(const Context& ctx, std::string_view raw,
                                const std::map<std::string, std::string>& args);
  Result<std::vector<Resource>> listResources(const Context& ctx);
  Result<std::string> readResource(const Context& ctx, std::string_view uri);
  Result<AppResourceRead> readResourceWithMime(const Context& ctx, std::string_view uri);

  // For tests: waits between empty settled listings.
  void setSettleDelaysForTesting(std::vector<Duration> delays) { settle_delays_ = std::move(delays); }

 private:
  friend class remoteTool;
  friend class Host;
  Client() = default;
  void runToolsRefreshes();
  // Under refresh_mu_: wakes the waiters of waitToolsRefreshed.
  void signalRefreshWaitersLocked();
  // Under refresh_mu_: the cycle is over.
  void endRefreshCycleLocked();
  Result<std::string> listToolsRaw(const Context& ctx);
  Result<std::string> listToolsRawSettled(const Context& ctx);

  std::string name_;
  std::shared_ptr<transport> t_;
  Spec spec_;
  HostProfile profile_;
  clientCapabilities caps_;
  std::string protocol_;
  std::string transport_name_;
  Context refresh_ctx_;
  std::function<void()> refresh_cancel_;

  Mutex toolListFetchMu_{"plugin.Client.toolListFetchMu", LockRank::kMCPToolListFetch};
  mutable RWMutex toolDispatchMu_{"plugin.Client.toolDispatchMu", LockRank::kMCPToolDispatch};
  mutable RWMutex toolsMu_{"plugin.Client.toolsMu", LockRank::kMCPToolCatalog};
  toolCatalogSnapshot catalog_;     // guarded by toolsMu_
  uint64_t catalogGeneration_ = 0;  // guarded by toolsMu_ (written exclusively)
  std::atomic<uint64_t> noticeRevision_{0};
  std::atomic<uint64_t> publishedRevision_{0};
  std::mutex refresh_mu_;
  bool refresh_running_ = false;                                       // guarded by refresh_mu_
  std::function<void(const std::vector<tool::ToolPtr>&)> on_changed_;  // guarded by refresh_mu_
  std::function<void()> stop_notifications_;                           // guarded by refresh_mu_
  // Notified (and replaced) when a catalog is published, a cycle ends or
  // the client closes; the cycles that ended so far.
  std::shared_ptr<Notification> refresh_signal_ = std::make_shared<Notification>();  // guarded by refresh_mu_
  uint64_t refresh_cycles_ = 0;                                                      // guarded by refresh_mu_
  // Notified when a call waits for the running (or next) cycle, which then
  // ends its first delay; replaced when a cycle ends.
  std::shared_ptr<Notification> refresh_hurry_ = std::make_shared<Notification>();  // guarded by refresh_mu_
  std::mutex surface_stops_mu_;
  std::vector<std::function<void()>> surface_stops_;  // guarded by surface_stops_mu_
  Duration refresh_delay_ = std::chrono::milliseconds(300);
  WaitGroup refresh_tasks_;
  std::atomic<std::thread::id> refresh_thread_{};

  // The prompts and resources refreshes (host_surface.cpp).
  struct auxiliaryRefreshState {
    std::atomic<uint64_t> revision{0};
    std::atomic<uint64_t> applied{0};
    std::atomic<bool> running{false};
  };
  auxiliaryRefreshState prompt_refresh_;
  auxiliaryRefreshState resource_refresh_;

  // Registration on a host, guarded by the host's mu.
  uint64_t instanceID_ = 0;
  std::set<uint64_t> registrationClaims_;
  bool registrationCommitted_ = false;
  std::vector<Duration> settle_delays_{std::chrono::milliseconds(50), std::chrono::milliseconds(150),
                                       std::chrono::milliseconds(300)};

  std::atomic<bool> closed_{false};
  std::once_flag close_once_;
  std::atomic<uint64_t> progressID_{0};
};

// The set of member names of the "extensions" capability; none for an empty
// or non-object value or one without members.
std::optional<std::set<std::string>> parseServerExtensions(std::string_view raw);
// "300s" for whole seconds, else the compact duration form ("1.5s", "250ms").
std::string formatTimeout(Duration d);

}  // namespace tw::plugin
