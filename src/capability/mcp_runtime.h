#pragma once

// The MCP capability runtime: one per agent runtime, the session's
// authority on the MCP servers the capability proxy may reach. It knows
// which servers are configured (by trimmed name), whether each is enabled in
// this session and why not, the cached tool schemas of each, whether each
// server's tool-name prefix is open or suspended in the shared tool registry,
// which use_capability front ends are active, and which servers the agent
// preset admits. It starts and talks to no server itself: the MCP host does
// that, and the runtime applies the tool-list changes the host reports.
//
// Locks: dispatch_mu_ (outermost; write mode for every reconfiguration and
// every applied tool-list change, read mode for the reads that must not see
// a half-applied change and for the whole of every proxied MCP call), then
// mu_ (the server table), the shared state's lock and the registry's lock.
// mu_ is never held while dispatch_mu_ is taken; frontends_mu_ is never
// taken while dispatch_mu_ is held (front ends are told after it is
// released). The admission predicate is called under dispatch_mu_.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "capability/catalog.h"
#include "capability/mcp_availability.h"
#include "capability/use_capability.h"
#include "config/config.h"
#include "config/mcp_activation.h"
#include "plugin/schema_cache.h"
#include "plugin/spec.h"
#include "tool/tool.h"

namespace tw::plugin {
class Host;
}  // namespace tw::plugin
namespace tw::tool {
class Registry;
}  // namespace tw::tool

namespace tw::capability {

class Audit;
class Ledger;
class UseCapabilityTool;

// One configured server.
struct MCPRuntimeServer {
  // Reduced: name (trimmed), concurrency (trimmed, lower-cased), auto start
  // and source only.
  config::PluginEntry entry;
  plugin::Spec spec;  // a copy; callers never reach the stored one
  bool enabled = false;
  config::MCPDecision decision = config::MCPDecision::kDisabled;
  // The schemas the schema cache held for the host profile when the server
  // was configured, and whether that cache key matched the spec.
  std::vector<plugin::CachedTool> cached;
  bool cache_key_ok = false;
};

// What the catalog builder reads, taken at one moment. A map that would be
// empty is absent; entries are sorted by server name.
struct MCPCatalogState {
  std::vector<config::PluginEntry> entries;
  std::optional<CachedTools> cached;
  std::optional<FreshMap> cache_key_ok;
  std::optional<NameSet> disabled;
  // Only CapabilityCatalogState: the live tool lists of servers that are
  // connected, still configured and enabled.
  std::optional<CachedTools> proxy_tools;
};

// The agent preset's admission of a (trimmed) server name.
using ServerAdmission = std::function<bool(std::string_view server)>;

// Whether the server may be used (1) or why not: the configuration's
// decision for the entry in the spec's workspace when that is 2 or 3, else 0.
config::MCPDecision serverDecision(bool enabled, const config::PluginEntry& entry, const plugin::Spec& spec);

// The tools as cached-tool descriptions, in order: tools without an MCP
// raw name are left out; the raw name, description, input schema, read-only
// flag and destructive hint are kept.
std::vector<plugin::CachedTool> snapshotMCPTools(const std::vector<tool::ToolPtr>& tools);

class MCPCapabilityRuntime : public std::enable_shared_from_this<MCPCapabilityRuntime> {
 public:
  // Every spec with a non-empty trimmed name becomes an enabled server with
  // the cached schemas of the host's profile. The registry is held weakly
  // (whoever made it keeps it), and so should the catalog function hold
  // what holds the runtime's front ends. With a host, the runtime
  // follows the host's tool-list changes (those already known replayed at
  // once) until life ends.
  static std::shared_ptr<MCPCapabilityRuntime> New(const Context& life, std::shared_ptr<plugin::Host> host,
                                                   const std::vector<plugin::Spec>& specs,
                                                   std::shared_ptr<tool::Registry> registry,
                                                   std::function<Catalog()> catalog);
  ~MCPCapabilityRuntime();
  MCPCapabilityRuntime(const MCPCapabilityRuntime&) = delete;
  MCPCapabilityRuntime& operator=(const MCPCapabilityRuntime&) = delete;

  // Replaces the server table: one server per spec (the later of two with
  // one name), its entry looked up by name, enabled when admitted and, given
  // an enabled set, in it. Prefixes and the shared state follow.
  void ConfigureServers(const std::vector<config::PluginEntry>& entries, const std::vector<plugin::Spec>& specs,
                        const NameSet* enabled);
  // Takes effect at the next configure, upsert or enable.
  void SetServerAdmission(ServerAdmission admit);
  bool AdmitsServer(std::string_view server) const;
  // Stores (replacing) one server; it counts as not connected afterwards.
  void UpsertServer(const config::PluginEntry& entry, const plugin::Spec& spec, bool enabled);
  // Whether the name was registered; an unregistered name changes nothing.
  bool SetServerEnabled(std::string_view server, bool enabled);
  // Whether the name was registered; its prefix is suspended either way.
  bool RemoveServer(std::string_view server);

  MCPCatalogState CatalogState() const;
  MCPCatalogState CapabilityCatalogState() const;
  std::optional<CachedTools> ConnectedProxyTools() const;

  // A front end over this runtime with its own ledger and audit.
  std::shared_ptr<UseCapabilityTool> NewFrontend(std::shared_ptr<Ledger> ledger, std::shared_ptr<Audit> audit,
                                                 DispatchValidator validate = {});
  // Counts the front end active; the returned step (effective once) takes
  // one count away.
  std::function<void()> activateFrontend(const UseCapabilityTool* frontend);

  // Quick lookups (server table only). Names are trimmed first.
  std::vector<MCPRuntimeServer> configuredServers() const;
  std::pair<plugin::Spec, bool> enabledSpec(std::string_view server) const;
  bool serverEnabled(std::string_view server) const;
  bool serverRegistered(std::string_view server) const;
  // The decision recorded for a registered server.
  std::optional<config::MCPDecision> recordedDecision(std::string_view server) const;
  bool serverIsSerial(std::string_view server) const;
  // Runs op at once for a server that is not serial; otherwise behind the
  // server's one-call gate (see MCPServerGates::withServerGate).
  Error withServerGate(const Context& ctx, std::string_view server, const std::function<Error()>& op);

  // A tool-list change reported by the host: applied only for a registered,
  // enabled server with the same runtime identity; the active front ends
  // are told afterwards.
  void applyToolListChange(const std::vector<tool::ToolPtr>& tools, const plugin::Spec& reporting);
  void notifyToolListChanged(std::string_view server, const std::vector<tool::ToolPtr>& tools);

  // Proxied MCP calls hold this in read mode from their authorisation check
  // until they return.
  RWMutex& dispatchMutex() const { return dispatch_mu_; }
  const Context& lifeContext() const { return life_; }
  const std::shared_ptr<plugin::Host>& host() const { return host_; }
  std::shared_ptr<tool::Registry> registry() const { return registry_.lock(); }
  const std::shared_ptr<MCPProxySharedState>& sharedState() const { return state_; }

 private:
  struct frontendEntry {
    std::weak_ptr<const UseCapabilityTool> tool;
    int count = 0;
  };
  using serverMap = std::map<std::string, MCPRuntimeServer, std::less<>>;

  MCPCapabilityRuntime(const Context& life, std::shared_ptr<plugin::Host> host,
                       std::shared_ptr<tool::Registry> registry, std::function<Catalog()> catalog);
  std::string hostProfile() const;
  // Both with dispatch_mu_ held for writing.
  bool admitsLocked(std::string_view server) const;
  void syncRegistryInventory(const serverMap& before, const serverMap& after);
  void setRegistryServerEnabled(std::string_view server, bool enabled);
  MCPCatalogState catalogStateLocked() const;
  std::optional<CachedTools> connectedProxyToolsLocked() const;

  Context life_;
  std::shared_ptr<plugin::Host> host_;
  // Weak: the registry holds the front ends, which hold the runtime.
  std::weak_ptr<tool::Registry> registry_;
  std::function<Catalog()> catalog_;
  mutable RWMutex dispatch_mu_{"capability.MCPCapabilityRuntime.dispatchMu", LockRank::kCapabilityMCPDispatch};
  mutable RWMutex mu_{"capability.MCPCapabilityRuntime.mu", LockRank::kCapabilityMCPServers};
  serverMap servers_;  // guarded by mu_
  MCPServerGates gates_;
  std::shared_ptr<MCPProxySharedState> state_;
  mutable RWMutex frontends_mu_{"capability.MCPCapabilityRuntime.frontendsMu", LockRank::kCapabilityMCPFrontends};
  std::map<const UseCapabilityTool*, frontendEntry> frontends_;  // guarded by frontends_mu_
  ServerAdmission admit_;                                        // guarded by dispatch_mu_
};

// The runtime's front end, or without a runtime a detached one (background
// context, no host, registry or catalog, a state of its own).
std::shared_ptr<UseCapabilityTool> NewFrontend(const std::shared_ptr<MCPCapabilityRuntime>& runtime,
                                               std::shared_ptr<Ledger> ledger, std::shared_ptr<Audit> audit,
                                               DispatchValidator validate = {});

}  // namespace tw::capability
