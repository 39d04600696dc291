/*
 * Holds the configured MCP servers and keeps the tool registry and the shared live-tool state in
 * step with them. Configuration calls and tool-list changes from the host take dispatch_mu_
 * exclusively, while catalog reads take it shared, so a catalog never shows a half-applied change.
 * Inside it, mu_ guards the server map for short reads and writes; where both are needed,
 * dispatch_mu_ comes first. Front ends are built with the same shared state, and those activated
 * are told of each applied list change after the dispatch lock is released.
 */
#include "capability/mcp_runtime.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/strings.h"
#include "capability/audit.h"
#include "capability/use_capability.h"
#include "plugin/host.h"
#include "tool/registry.h"

namespace tw::capability {

namespace {

std::string trimmed(std::string_view s) {
  return std::string(TrimSpace(s));
}

// Only what the catalog needs of a configuration entry.
config::PluginEntry runtimePluginEntry(const config::PluginEntry& in) {
  config::PluginEntry out;
  out.name = trimmed(in.name);
  // Normalised here, so that spellings such as " Serial " reach the catalog as "serial".
  out.concurrency = ToLower(TrimSpace(in.concurrency));
  out.auto_start = in.auto_start;
  out.source = in.source;
  return out;
}

// What the schema cache holds for one server; key_ok stays false when the cache reports nothing
// for the name.
struct cachedForSpec {
  std::vector<plugin::CachedTool> tools;
  bool key_ok = false;
};

// The cached schemas of one spec for the host profile.
cachedForSpec cachedToolsForSpec(std::string_view profile, const plugin::Spec& spec) {
  // The loader answers with maps keyed by name, though one spec is asked for; the lookups below
  // use the trimmed name.
  auto [cached, fresh] = LoadCachedToolsForSpecs({spec}, profile);
  cachedForSpec out;
  const std::string name = trimmed(spec.Name);
  if (auto it = cached.find(name); it != cached.end()) out.tools = std::move(it->second);
  if (auto it = fresh.find(name); it != fresh.end()) out.key_ok = it->second;
  return out;
}

int64_t schemaBytes(const std::vector<tool::ToolPtr>& tools) {
  int64_t n = 0;
  for (const tool::ToolPtr& t : tools) {
    if (t) n += static_cast<int64_t>(t->Schema().size());
  }
  return n;
}

}  // namespace

// When the server is off, only a decision that waits for the user is passed on. Everything else
// becomes kDisabled, including a configuration that says enabled while the caller has the server
// switched off.
config::MCPDecision serverDecision(bool enabled, const config::PluginEntry& entry, const plugin::Spec& spec) {
  if (enabled) return config::MCPDecision::kEnabled;
  const config::MCPDecision d = config::MCPServerDecision(spec.WorkspaceRoot, entry);
  return config::AwaitsUser(d) ? d : config::MCPDecision::kDisabled;
}

// Turns live tools into the form the cache uses, under the raw name the server gave them. Null
// tools, tools without MCP metadata and tools with an empty raw name are skipped, so the result
// can be shorter than the input.
std::vector<plugin::CachedTool> snapshotMCPTools(const std::vector<tool::ToolPtr>& tools) {
  std::vector<plugin::CachedTool> out;
  out.reserve(tools.size());
  for (const tool::ToolPtr& t : tools) {
    if (!t) continue;
    const auto* meta = dynamic_cast<const tool::MCPMetadata*>(t.get());
    if (!meta) continue;
    std::string raw = meta->MCPRawToolName();
    if (raw.empty()) continue;
    plugin::CachedTool c;
    c.Name = std::move(raw);
    c.Description = t->Description();
    c.Schema = json::RawMessage(t->Schema());
    c.ReadOnly = t->ReadOnly();
    // Annotations are optional; a tool without them keeps the default of Destructive.
    if (const auto* ann = dynamic_cast<const tool::MCPAnnotations*>(t.get())) c.Destructive = ann->MCPDestructiveHint();
    out.push_back(std::move(c));
  }
  return out;
}

// The registry is held weakly, so this object does not keep it alive and each use must lock it
// first. The state is created here once and handed to the front ends.
MCPCapabilityRuntime::MCPCapabilityRuntime(const Context& life, std::shared_ptr<plugin::Host> host,
                                           std::shared_ptr<tool::Registry> registry, std::function<Catalog()> catalog)
    : life_(life),
      host_(std::move(host)),
      registry_(std::move(registry)),
      catalog_(std::move(catalog)),
      state_(std::make_shared<MCPProxySharedState>()) {}

MCPCapabilityRuntime::~MCPCapabilityRuntime() = default;

std::shared_ptr<MCPCapabilityRuntime> MCPCapabilityRuntime::New(const Context& life, std::shared_ptr<plugin::Host> host,
                                                                const std::vector<plugin::Spec>& specs,
                                                                std::shared_ptr<tool::Registry> registry,
                                                                std::function<Catalog()> catalog) {
  std::shared_ptr<MCPCapabilityRuntime> rt(
      new MCPCapabilityRuntime(life, std::move(host), std::move(registry), std::move(catalog)));
  // Must come before the subscription: a replayed tool list for a server not yet in the map would
  // be dropped by applyToolListChange. The null set means that no server is switched off by the
  // list.
  rt->ConfigureServers({}, specs, nullptr);
  if (rt->host_) {
    // The subscription ends with the life context; a runtime gone before
    // it hears nothing more.
    std::weak_ptr<MCPCapabilityRuntime> weak = rt;
    (void)rt->host_->SubscribeToolListChangesWithReplay(
        life, [weak](const plugin::Spec& spec, const std::vector<tool::ToolPtr>& tools) {
          if (std::shared_ptr<MCPCapabilityRuntime> self = weak.lock()) self->applyToolListChange(tools, spec);
        });
  }
  return rt;
}

// Names the profile under which cached schemas are looked up; without a host it is the core
// profile.
std::string MCPCapabilityRuntime::hostProfile() const {
  return host_ ? host_->Profile().String() : std::string(plugin::kProfileCore);
}

// The caller holds dispatch_mu_, which guards admit_. The admission function runs under that lock,
// so it must not call back into methods that take it. With no function set, every server is
// admitted.
bool MCPCapabilityRuntime::admitsLocked(std::string_view server) const {
  return !admit_ || admit_(server);
}

// Switching off suspends the server's tools under their common prefix instead of removing them, so
// that switching on can resume them. Does nothing once the registry is gone.
void MCPCapabilityRuntime::setRegistryServerEnabled(std::string_view server, bool enabled) {
  std::shared_ptr<tool::Registry> registry = registry_.lock();
  if (!registry) return;
  const std::string prefix = plugin::ToolPrefix(server);
  if (enabled) {
    registry->ResumePrefix(prefix);
  } else {
    registry->SuspendPrefix(prefix);
  }
}

// Brings the registry and the live state in line with a replaced server map. With a and b before
// and b and c after, a is suspended and forgotten, while b and c follow their own enabled flags. A
// server that stays enabled keeps its live tools.
void MCPCapabilityRuntime::syncRegistryInventory(const serverMap& before, const serverMap& after) {
  for (const auto& [name, _] : before) {
    if (after.find(name) != after.end()) continue;
    setRegistryServerEnabled(name, false);
    state_->clearServer(name);
  }
  for (const auto& [name, server] : after) {
    setRegistryServerEnabled(name, server.enabled);
    if (!server.enabled) state_->clearServer(name);
  }
}

// Replaces the whole server set. The specs decide which servers exist, and entries only add
// settings to a spec of the same trimmed name, so an entry without a spec is ignored. A null
// enabled_set places no limit, whereas an empty one turns every server off.
void MCPCapabilityRuntime::ConfigureServers(const std::vector<config::PluginEntry>& entries,
                                            const std::vector<plugin::Spec>& specs, const NameSet* enabled_set) {
  std::unique_lock dispatch(dispatch_mu_);
  // Points into the caller's entries, so it must not outlive this call. When two entries share a
  // name, the later one wins.
  std::map<std::string, const config::PluginEntry*, std::less<>> by_name;
  for (const config::PluginEntry& e : entries) {
    std::string name = trimmed(e.name);
    if (name.empty()) continue;
    by_name.insert_or_assign(std::move(name), &e);
  }
  const std::string profile = hostProfile();
  serverMap next;
  for (const plugin::Spec& in : specs) {
    plugin::Spec spec = in;
    std::string name = trimmed(spec.Name);
    if (name.empty()) continue;
    MCPRuntimeServer server;
    auto found = by_name.find(name);
    bool enabled = admitsLocked(name);
    // Membership can only take away: a listed server that the admission function refuses stays
    // off.
    if (enabled_set && enabled_set->find(name) == enabled_set->end()) enabled = false;
    if (found != by_name.end()) {
      server.entry = runtimePluginEntry(*found->second);
      server.decision = serverDecision(enabled, *found->second, spec);
    } else {
      server.entry.name = name;
      // Without a configuration entry there is no review to wait for.
      server.decision = config::MCPDecision::kEnabled;
    }
    server.enabled = enabled;
    // Schemas are loaded before mu_ is taken, so lookups such as enabledSpec keep working on the
    // old map meanwhile.
    cachedForSpec cached = cachedToolsForSpec(profile, spec);
    server.cached = std::move(cached.tools);
    server.cache_key_ok = cached.key_ok;
    server.spec = std::move(spec);
    next.insert_or_assign(std::move(name), std::move(server));
  }
  serverMap before;
  {
    std::unique_lock lock(mu_);
    // next is copied, not moved, because the sync below still reads it after mu_ is released.
    before = std::exchange(servers_, next);
  }
  // Runs without mu_ but still under dispatch_mu_, so catalog readers see the new map and its
  // effects on the live state together.
  syncRegistryInventory(before, next);
}

// Servers already configured keep their flags. The new function is asked at the next
// ConfigureServers, UpsertServer, SetServerEnabled or AdmitsServer call.
void MCPCapabilityRuntime::SetServerAdmission(ServerAdmission admit) {
  std::unique_lock dispatch(dispatch_mu_);
  admit_ = std::move(admit);
}

bool MCPCapabilityRuntime::AdmitsServer(std::string_view server) const {
  const std::string name = trimmed(server);
  std::shared_lock dispatch(dispatch_mu_);
  return admitsLocked(name);
}

// Adds or replaces one server, named by its spec; a blank name is ignored without an error. The
// enabled argument is a request that the admission function can still turn down.
void MCPCapabilityRuntime::UpsertServer(const config::PluginEntry& entry, const plugin::Spec& in, bool enabled) {
  std::unique_lock dispatch(dispatch_mu_);
  plugin::Spec spec = in;
  std::string name = trimmed(spec.Name);
  if (name.empty()) return;
  enabled = enabled && admitsLocked(name);
  MCPRuntimeServer server;
  // Uses the full entry, as the reduced copy made next keeps only a few of its fields.
  server.decision = serverDecision(enabled, entry, spec);
  server.entry = runtimePluginEntry(entry);
  if (server.entry.name.empty()) server.entry.name = name;
  server.enabled = enabled;
  cachedForSpec cached = cachedToolsForSpec(hostProfile(), spec);
  server.cached = std::move(cached.tools);
  server.cache_key_ok = cached.key_ok;
  server.spec = std::move(spec);
  {
    std::unique_lock lock(mu_);
    servers_.insert_or_assign(name, std::move(server));
  }
  setRegistryServerEnabled(name, enabled);
  // Until the next connect or applied list change it is not connected.
  state_->clearServer(name);
}

// The result says whether the server is registered, not whether it is now on. Enabling a server
// that admission refuses switches it off, records kDisabled and still returns true.
bool MCPCapabilityRuntime::SetServerEnabled(std::string_view server, bool enabled) {
  std::unique_lock dispatch(dispatch_mu_);
  const std::string name = trimmed(server);
  enabled = enabled && admitsLocked(name);
  bool registered = false;
  {
    std::unique_lock lock(mu_);
    if (auto it = servers_.find(name); it != servers_.end()) {
      registered = true;
      it->second.enabled = enabled;
      it->second.decision = enabled ? config::MCPDecision::kEnabled : config::MCPDecision::kDisabled;
    }
  }
  if (registered) {
    setRegistryServerEnabled(name, enabled);
    // An enabled server keeps its state, so repeating an enable does not drop its live tools.
    if (!enabled) state_->clearServer(name);
  }
  return registered;
}

bool MCPCapabilityRuntime::RemoveServer(std::string_view server) {
  std::unique_lock dispatch(dispatch_mu_);
  const std::string name = trimmed(server);
  bool registered = false;
  {
    std::unique_lock lock(mu_);
    if (auto it = servers_.find(name); it != servers_.end()) {
      registered = true;
      servers_.erase(it);
    }
  }
  // Done even for a name that is not in the map, so leftover tools or live state under that name
  // go too.
  setRegistryServerEnabled(name, false);
  state_->clearServer(name);
  return registered;
}

// The caller holds dispatch_mu_, at least shared; mu_ is taken here. The optional members stay
// unset until there is something to put in them, so with no cached tools and no disabled server
// only the entries are filled.
MCPCatalogState MCPCapabilityRuntime::catalogStateLocked() const {
  MCPCatalogState out;
  std::shared_lock lock(mu_);
  out.entries.reserve(servers_.size());
  // The map is ordered by name.
  for (const auto& [name, server] : servers_) {
    out.entries.push_back(server.entry);
    if (!server.cached.empty()) {
      if (!out.cached) out.cached.emplace();
      if (!out.cache_key_ok) out.cache_key_ok.emplace();
      // Both maps get the same names, so each cached list has a matching key flag.
      out.cached->emplace(name, server.cached);
      out.cache_key_ok->emplace(name, server.cache_key_ok);
    }
    if (!server.enabled) {
      if (!out.disabled) out.disabled.emplace();
      out.disabled->insert(name);
    }
  }
  return out;
}

// Live lists are kept apart from the server map, so those of servers now missing or disabled are
// filtered out. The snapshot is a copy, which makes erasing from it harmless to the shared state.
// An empty outcome is returned as none.
std::optional<CachedTools> MCPCapabilityRuntime::connectedProxyToolsLocked() const {
  std::optional<CachedTools> live = state_->snapshotLiveTools();
  if (!live || live->empty()) return std::nullopt;
  {
    std::shared_lock lock(mu_);
    for (auto it = live->begin(); it != live->end();) {
      auto s = servers_.find(it->first);
      if (s == servers_.end() || !s->second.enabled) {
        it = live->erase(it);
      } else {
        ++it;
      }
    }
  }
  if (live->empty()) return std::nullopt;
  return live;
}

MCPCatalogState MCPCapabilityRuntime::CatalogState() const {
  std::shared_lock dispatch(dispatch_mu_);
  return catalogStateLocked();
}

MCPCatalogState MCPCapabilityRuntime::CapabilityCatalogState() const {
  // One shared lock covers both parts. Calling the two public methods in turn would let a
  // configuration change slip in between, and the tools might then not match the entries.
  std::shared_lock dispatch(dispatch_mu_);
  MCPCatalogState out = catalogStateLocked();
  out.proxy_tools = connectedProxyToolsLocked();
  return out;
}

std::optional<CachedTools> MCPCapabilityRuntime::ConnectedProxyTools() const {
  std::shared_lock dispatch(dispatch_mu_);
  return connectedProxyToolsLocked();
}

std::shared_ptr<UseCapabilityTool> MCPCapabilityRuntime::NewFrontend(std::shared_ptr<Ledger> ledger,
                                                                     std::shared_ptr<Audit> audit,
                                                                     DispatchValidator validate) {
  FrontendParts parts;
  parts.host = host_;
  parts.life = life_;
  // Requires that a shared_ptr owns this runtime, as it does when created through New.
  parts.runtime = shared_from_this();
  parts.registry = registry_;
  parts.ledger = std::move(ledger);
  parts.audit = std::move(audit);
  parts.catalog = catalog_;
  parts.state = state_;
  parts.validate = std::move(validate);
  return std::make_shared<UseCapabilityTool>(std::move(parts));
}

// With a null runtime the front end still gets its ledger, audit and validator, but no host,
// registry, catalog or shared state.
std::shared_ptr<UseCapabilityTool> NewFrontend(const std::shared_ptr<MCPCapabilityRuntime>& runtime,
                                               std::shared_ptr<Ledger> ledger, std::shared_ptr<Audit> audit,
                                               DispatchValidator validate) {
  if (runtime) return runtime->NewFrontend(std::move(ledger), std::move(audit), std::move(validate));
  FrontendParts parts;
  parts.ledger = std::move(ledger);
  parts.audit = std::move(audit);
  parts.validate = std::move(validate);
  return std::make_shared<UseCapabilityTool>(std::move(parts));
}

// Registers a front end for list-change notices and returns the function that ends this
// registration. Activations are counted: after two, the first release lowers the count to 1 and
// the second erases the entry. A null front end gets a function that does nothing.
std::function<void()> MCPCapabilityRuntime::activateFrontend(const UseCapabilityTool* frontend) {
  if (!frontend) return [] {};
  {
    std::unique_lock lock(frontends_mu_);
    frontendEntry& e = frontends_[frontend];
    // Held weakly, so registration does not keep a front end alive.
    if (e.count == 0) e.tool = frontend->weak_from_this();
    ++e.count;
  }
  // A std::function must be copyable and a once_flag is not, so the flag is shared. All copies of
  // the returned function then release one activation between them, however often they are called.
  auto once = std::make_shared<std::once_flag>();
  // The release function may outlive the runtime, in which case it does nothing.
  std::weak_ptr<MCPCapabilityRuntime> weak = weak_from_this();
  return [once, weak, frontend] {
    std::call_once(*once, [&] {
      std::shared_ptr<MCPCapabilityRuntime> self = weak.lock();
      if (!self) return;
      std::unique_lock lock(self->frontends_mu_);
      auto it = self->frontends_.find(frontend);
      if (it == self->frontends_.end()) return;
      if (it->second.count > 1) {
        --it->second.count;
      } else {
        self->frontends_.erase(it);
      }
    });
  };
}

// Takes only mu_, like the lookups that follow, and returns copies that stay valid when the
// configuration changes.
std::vector<MCPRuntimeServer> MCPCapabilityRuntime::configuredServers() const {
  std::shared_lock lock(mu_);
  std::vector<MCPRuntimeServer> out;
  out.reserve(servers_.size());
  for (const auto& [_, server] : servers_) out.push_back(server);
  return out;
}

// The flag is false both for an unknown server and for a disabled one; serverRegistered tells them
// apart.
std::pair<plugin::Spec, bool> MCPCapabilityRuntime::enabledSpec(std::string_view server) const {
  const std::string name = trimmed(server);
  std::shared_lock lock(mu_);
  auto it = servers_.find(name);
  if (it == servers_.end() || !it->second.enabled) return {plugin::Spec{}, false};
  return {it->second.spec, true};
}

bool MCPCapabilityRuntime::serverEnabled(std::string_view server) const {
  const std::string name = trimmed(server);
  std::shared_lock lock(mu_);
  auto it = servers_.find(name);
  return it != servers_.end() && it->second.enabled;
}

bool MCPCapabilityRuntime::serverRegistered(std::string_view server) const {
  const std::string name = trimmed(server);
  std::shared_lock lock(mu_);
  return servers_.find(name) != servers_.end();
}

std::optional<config::MCPDecision> MCPCapabilityRuntime::recordedDecision(std::string_view server) const {
  const std::string name = trimmed(server);
  std::shared_lock lock(mu_);
  auto it = servers_.find(name);
  // None means that the server is unknown, which differs from a recorded kDisabled.
  if (it == servers_.end()) return std::nullopt;
  return it->second.decision;
}

bool MCPCapabilityRuntime::serverIsSerial(std::string_view server) const {
  const std::string name = trimmed(server);
  std::shared_lock lock(mu_);
  auto it = servers_.find(name);
  // An unknown server is not serial, so its calls run without a gate.
  return it != servers_.end() && mcpServerIsSerial(it->second.entry);
}

// Whether the server is serial is settled before any waiting, and mu_ is not held while op runs.
// The gate is keyed by the name as passed, so callers must use one spelling per server.
Error MCPCapabilityRuntime::withServerGate(const Context& ctx, std::string_view server,
                                           const std::function<Error()>& op) {
  return gates_.withServerGate(ctx, server, serverIsSerial(server), op);
}

// Takes over a tool list reported by the host. A report for an unknown or disabled server changes
// nothing and notifies nobody. Otherwise the registry and the live state change under one
// exclusive dispatch lock.
void MCPCapabilityRuntime::applyToolListChange(const std::vector<tool::ToolPtr>& tools, const plugin::Spec& reporting) {
  const std::string name = trimmed(reporting.Name);
  // Asking tools for their flags may take their own locks: done before the
  // dispatch lock.
  std::vector<plugin::CachedTool> live = snapshotMCPTools(tools);
  {
    std::unique_lock dispatch(dispatch_mu_);
    plugin::Spec configured;
    {
      std::shared_lock lock(mu_);
      auto it = servers_.find(name);
      if (it == servers_.end() || !it->second.enabled) return;
      configured = it->second.spec;
    }
    // Drops a report from a connection whose spec no longer matches the configured one, for
    // example after UpsertServer replaced it.
    if (!plugin::MCPRuntimeSpecMatches(configured, reporting)) return;
    if (std::shared_ptr<tool::Registry> registry = registry_.lock()) {
      // Clearing the prefix first makes tools that are absent from the new list disappear from the
      // registry.
      registry->RemovePrefix(plugin::ToolPrefix(name));
      for (const tool::ToolPtr& t : tools) {
        if (t && plugin::MCPToolMatchesSpec(t.get(), configured)) registry->Add(t);
      }
    }
    state_->markConnected(name);
    state_->setLiveTools(name, std::move(live));
  }
  // Called after the dispatch lock is released, so a front end may query this runtime without
  // blocking on its own thread.
  notifyToolListChanged(name, tools);
}

// Tells the active front ends and their audits about a new list. The count covers the tools as
// reported, including null ones, while the byte total skips nulls.
void MCPCapabilityRuntime::notifyToolListChanged(std::string_view server, const std::vector<tool::ToolPtr>& tools) {
  const auto count = static_cast<int64_t>(tools.size());
  const int64_t bytes = schemaBytes(tools);
  // Strong references are gathered under the lock and used after it. This keeps each front end
  // alive during its call and lets it activate or release without deadlocking on frontends_mu_.
  // Expired ones are left out.
  std::vector<std::shared_ptr<const UseCapabilityTool>> active;
  {
    std::shared_lock lock(frontends_mu_);
    active.reserve(frontends_.size());
    for (const auto& [_, e] : frontends_) {
      if (std::shared_ptr<const UseCapabilityTool> t = e.tool.lock()) active.push_back(std::move(t));
    }
  }
  MCPListObservation obs;
  obs.server = std::string(server);
  obs.source = "remote";
  obs.trigger = "list_changed";
  obs.tool_count = count;
  obs.schema_bytes = bytes;
  // The duration stays 0 because the list was delivered by the host and nothing is timed here; the
  // audit call below passes 0 as well.
  obs.network_call = true;
  for (const std::shared_ptr<const UseCapabilityTool>& f : active) {
    if (const std::shared_ptr<Audit>& audit = f->audit())
      audit->RecordMCPList("remote", "list_changed", 0, count, bytes);
    f->observeMCPList(obs);
  }
}

}  // namespace tw::capability
