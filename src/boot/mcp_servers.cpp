/*
 * Assembles the MCP side of a runtime and lets servers be added or removed later. buildMCPServers
 * makes the host and one owner context, turns the configuration into specs, fills the registry
 * with tools, and then hands the server inventory to the capability runtime. Host-session servers
 * are connected at once, while configured ones get lazy toolsets unless a client exists. The skill
 * bindings and InstallSourceServers work from the MCPServers it returns, and Bind must run before
 * Add or Remove can have an effect.
 */
#include "boot/mcp_servers.h"

#include <algorithm>
#include <mutex>
#include <ostream>

#include "base/context.h"
#include "base/strings.h"
#include "capability/mcp_runtime.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/mcp_activation.h"
#include "config/paths.h"
#include "event/event.h"
#include "mcplaunch/store.h"
#include "plugin/host.h"
#include "plugin/launch_approval.h"
#include "plugin/lazy.h"
#include "plugin/overrides.h"
#include "plugin/schema_cache.h"
#include "plugin/spec.h"
#include "skill/invocation.h"
#include "skill/skill.h"
#include "tool/registry.h"

namespace tw::boot {

namespace {

// Values below 1 count as unset. With a fallback of 30, no value, 0 and -5 all give 30 s, while 12
// gives 12 s.
Duration secondsOr(const std::optional<int64_t>& v, int64_t fallback) {
  return std::chrono::seconds(v && *v >= 1 ? *v : fallback);
}

// The tools of one host-session server, connected now within 5 s; one that
// fails keeps the tools of its cached schema (started on first use) and
// says so.
void connectHostSessionServer(const MCPServerInputs& in, const std::shared_ptr<plugin::Host>& host,
                              const Context& owner, const plugin::Spec& spec) {
  auto add = [&](const std::vector<tool::ToolPtr>& tools) {
    for (const tool::ToolPtr& t : tools) in.registry->Add(t);
  };
  // A client that already exists is reused; if its tools cannot be read, the code goes on to the
  // connect attempt.
  if (host->HasClient(spec.Name)) {
    if (Result<std::vector<tool::ToolPtr>> tools = host->ToolsFor(owner, spec.Name); tools.ok()) {
      add(*tools);
      return;
    }
  }
  // Two contexts go into the call: `connect` ends after 5 s and bounds the attempt, while `owner`
  // carries no such limit and serves what outlives it.
  auto [connect, release] = WithTimeout(owner, std::chrono::seconds(5));
  Result<std::vector<tool::ToolPtr>> tools = host->EnsureConnectedWithLifecycle(owner, connect, 0, spec);
  release();
  if (tools.ok()) {
    add(*tools);
    return;
  }
  // The server may have been connected by someone else since the check above. That is no failure,
  // so its tools are read from the existing client.
  if (plugin::IsServerAlreadyConnected(tools.error())) {
    if (Result<std::vector<tool::ToolPtr>> again = host->ToolsFor(owner, spec.Name); again.ok()) {
      add(*again);
      return;
    }
  }
  // The cache may hold nothing for this spec; LazyToolset takes the optional as it is, so that
  // case needs no branch here.
  std::optional<plugin::CachedSchema> cached = plugin::LoadCachedSchemaForSpec(spec);
  add(plugin::LazyToolset(cached, host, in.registry, owner, spec, false));
  if (in.sink) {
    event::Event e;
    e.kind = event::Kind::kNotice;
    e.level = event::kLevelWarning;
    e.code = "mcp_start_failed";
    e.text = "An MCP server failed to start.";
    // This is the error of the connect attempt, even when a second ToolsFor call failed after it.
    e.detail = Sprintf("mcp %s: %s", {spec.Name, tools.error().Message()});
    in.sink->Emit(std::move(e));
  }
}

}  // namespace

MCPServers buildMCPServers(const MCPServerInputs& in) {
  const config::Config& cfg = *in.cfg;
  const std::string& root = in.root;
  MCPServers out;
  out.host = std::make_shared<plugin::Host>(plugin::HostProfile(in.profile));
  // The context comes from Background, so no caller's deadline or cancellation reaches the
  // servers. Its cancel function is kept by out.close alone.
  auto [owner, cancel] = WithCancel(Background());
  out.owner = owner;
  PluginSpecOptions opts;
  opts.DefaultStartupTimeout = secondsOr(cfg.tools.mcp_startup_timeout_seconds, 30);
  opts.DefaultCallTimeout = secondsOr(cfg.tools.mcp_call_timeout_seconds, 300);
  const std::string home = config::TarnwickHomeDir();
  // Without a home directory LaunchManager stays unset, which is why InstallSourceServers tests it
  // before revoking.
  if (!TrimSpace(home).empty()) opts.LaunchManager = mcplaunch::ForWorkspace(home, root);
  opts.StateHome = home;
  opts.WriterRoots = in.write_roots;
  opts.ForbidReadRoots = in.forbid_read_roots;
  opts.Network = in.network;
  opts.HostLoopback = in.host_loopback;
  opts.PackageOwners = pluginPackageOwners(&cfg);
  opts.MaxMessageBytes = static_cast<size_t>(cfg.MaxServerMessageBytes());
  out.default_call_timeout = opts.DefaultCallTimeout;
  // The lambda copies opts and root so that it can be used after this function returns. Options
  // set below this line would not reach it.
  out.configure_spec = [opts, root](plugin::Spec s) { return prepareAddedSpec(std::move(s), root, opts); };

  // The configured servers that are on; the project's that are not yet are
  // named to the user first.
  std::unique_ptr<config::MCPActivationStore> store = config::DefaultMCPActivationStore();
  const std::vector<config::PluginEntry> on = config::EnabledPlugins(&cfg, root, store.get());
  emitProjectMCPDecisionNotice(in.sink, &cfg, root);
  capability::NameSet enabled;
  for (const config::PluginEntry& e : on) {
    if (std::string_view name = TrimSpace(e.name); !name.empty()) enabled.insert(std::string(name));
  }
  std::vector<plugin::Spec> extra = prepareHostSessionSpecs(in.extra, root, opts);
  std::vector<plugin::Spec> configured = PluginSpecsForRootWithOptions(on, root, opts);
  // The writer has to be on the specs before the loops below, which pass them on as they stand.
  if (in.stderr_writer) {
    for (plugin::Spec& s : extra) s.Stderr = in.stderr_writer;
    for (plugin::Spec& s : configured) s.Stderr = in.stderr_writer;
  }
  // Host-session servers go first. A configured server of the same name then finds their client
  // and takes its live tools in place of a lazy toolset.
  for (const plugin::Spec& spec : extra) {
    if (in.admits && !in.admits(spec.Name)) continue;
    connectHostSessionServer(in, out.host, owner, spec);
  }
  for (const plugin::Spec& spec : configured) {
    if (TrimSpace(spec.Name).empty() || (in.admits && !in.admits(spec.Name))) continue;
    if (out.host->HasClient(spec.Name)) {
      if (Result<std::vector<tool::ToolPtr>> tools = out.host->ToolsFor(owner, spec.Name); tools.ok()) {
        for (const tool::ToolPtr& t : *tools) in.registry->Add(t);
        continue;
      }
    }
    std::optional<plugin::CachedSchema> cached = plugin::LoadCachedSchemaForSpec(spec);
    for (const tool::ToolPtr& t : plugin::LazyToolset(cached, out.host, in.registry, owner, spec, false)) {
      in.registry->Add(t);
    }
  }
  if (in.admits) {
    // erase returns the iterator after the removed name, so the loop header must not advance by
    // itself.
    for (auto it = enabled.begin(); it != enabled.end();) it = in.admits(*it) ? std::next(it) : enabled.erase(it);
  }
  // Every configured server and every host-session one in the capability
  // inventory, with the identity its started client will have (the lazy
  // toolset resolves the stored authorisation the same way).
  ServerInventory inventory = capabilityServerInventory(cfg.plugins, root, extra, &enabled, opts);
  for (plugin::Spec& s : inventory.specs) {
    s = plugin::ResolveStoredAuthorization(owner, s);
    // The inventory is made from cfg.plugins and not from the prepared `configured` list, so the
    // writer set earlier has to be set here too.
    if (in.stderr_writer) s.Stderr = in.stderr_writer;
  }
  out.runtime = capability::MCPCapabilityRuntime::New(owner, out.host, {}, in.registry, in.catalog);
  // The admission filter is set first, so that it is in place when the servers are handed over.
  if (in.admits) out.runtime->SetServerAdmission(in.admits);
  out.runtime->ConfigureServers(inventory.entries, inventory.specs, &enabled);
  // The specs and options are moved out only now, after their last use above.
  out.capability_specs = std::move(inventory.specs);
  out.spec_options = std::move(opts);
  std::shared_ptr<plugin::Host> host = out.host;
  out.close = [host, cancel] {
    // Cancelling comes first, so that work waiting on the owner context is told to stop before the
    // host closes. The lambda shares ownership of the host and can run after the MCPServers value
    // is gone.
    cancel();
    host->Close();
  };
  return out;
}

std::function<void(std::string_view)> serverStderrWriter(std::ostream* err) {
  if (!err) return nullptr;
  // Copies of the returned function must share one lock, hence the shared pointer. The stream is
  // only borrowed and must outlive all copies.
  auto mu = std::make_shared<std::mutex>();
  return [err, mu](std::string_view text) {
    std::lock_guard lock(*mu);
    *err << text << std::flush;
  };
}

std::vector<tool::MCPBinding> skillMCPBindings(const tool::Registry* registry, const std::vector<plugin::Spec>& specs,
                                               const capability::CachedTools& cached, const capability::FreshMap& fresh,
                                               const skill::Skill& s) {
  std::vector<tool::MCPBinding> out;
  // A skill that belongs to no package gets no bindings.
  if (TrimSpace(s.Plugin).empty()) return out;
  std::set<std::string, std::less<>> registered;
  if (registry) {
    std::vector<tool::MCPBinding> all = registry->MCPBindings();
    // Names are collected from all bindings, before the selection for this skill. A server with
    // live tools is therefore never filled up from the cache below, even if none of its tools were
    // selected.
    for (const tool::MCPBinding& b : all) registered.insert(b.server);
    out = skill::ToolBindingsForSkill(all, s);
  }
  for (const plugin::Spec& spec : specs) {
    if (spec.Package != s.Plugin || registered.contains(spec.Name)) continue;
    auto f = fresh.find(spec.Name);
    auto c = cached.find(spec.Name);
    // Cached tools count only when their server is marked fresh; a server missing from either map
    // is left out.
    if (f == fresh.end() || !f->second || c == cached.end()) continue;
    for (const plugin::CachedTool& t : c->second) {
      tool::MCPBinding b;
      b.package = spec.Package;
      b.server = spec.Name;
      b.raw_name = t.Name;
      b.visible_name = t.Name;
      // With the prefix "acme_", the tool "acme_search" becomes "search" in the visible and
      // callable names, while raw_name and capability_id keep "acme_search".
      if (!spec.StripRawPrefix.empty() && HasPrefix(b.visible_name, spec.StripRawPrefix)) {
        b.visible_name.erase(0, spec.StripRawPrefix.size());
      }
      b.callable_name = plugin::toolName(spec.Name, b.visible_name);
      b.capability_id = "mcp-tool:" + spec.Name + "/" + t.Name;
      out.push_back(std::move(b));
    }
  }
  return out;
}

std::function<std::vector<tool::MCPBinding>(const skill::Skill&)> skillMCPBindingsFunc(
    const std::shared_ptr<tool::Registry>& registry, const MCPServers& servers) {
  // The cache is read once, here, and later calls answer from these copies. Only the registry is
  // looked at anew each time.
  auto [cached, fresh] =
      capability::LoadCachedToolsForSpecs(servers.capability_specs, servers.host->Profile().String());
  return [weak = std::weak_ptr<tool::Registry>(registry), specs = servers.capability_specs, cached = std::move(cached),
          fresh = std::move(fresh)](const skill::Skill& s) {
    // The weak reference keeps this function from prolonging the registry's life. Once it is gone,
    // the pointer is null and only cached tools are considered.
    std::shared_ptr<tool::Registry> reg = weak.lock();
    return skillMCPBindings(reg.get(), specs, cached, fresh, s);
  };
}

void InstallSourceServers::Bind(const MCPServers& servers, const std::string& root,
                                std::shared_ptr<tool::Registry> registry,
                                std::function<void(std::string_view)> stderr_writer) {
  host_ = servers.host;
  // The runtime and the registry are held weakly, so each use has to lock them and allow for their
  // being gone.
  runtime_ = servers.runtime;
  root_ = root;
  registry_ = std::move(registry);
  opts_ = servers.spec_options;
  owner_ = servers.owner;
  stderr_ = std::move(stderr_writer);
}

Result<InstallSourceServers::Connected> InstallSourceServers::Add(const config::PluginEntry& entry) const {
  std::shared_ptr<tool::Registry> registry = registry_.lock();
  // Covers both a call before Bind and one after the registry was destroyed.
  if (!host_ || !registry) return Error::New("MCP servers are unavailable");
  plugin::Spec spec = pluginSpecFromEntryWithOptions(root_, entry, opts_);
  if (stderr_) spec.Stderr = stderr_;
  // Remembered so that a failed Add below takes back only an authorisation given in this call. The
  // authorisation itself has to come before the host gets the spec.
  const bool approve = spec.RequireLaunchApproval;
  if (approve) TW_TRY(plugin::AuthorizeSpecLaunch(owner_, spec));
  Result<std::vector<tool::ToolPtr>> tools = host_->Add(owner_, spec);
  if (!tools.ok()) {
    if (approve && spec.LaunchManager) (void)spec.LaunchManager->Revoke(spec.Name);
    return tools.error();
  }
  // The runtime first (it resumes the prefix), then the live tools.
  if (std::shared_ptr<capability::MCPCapabilityRuntime> runtime = runtime_.lock()) {
    runtime->UpsertServer(entry, spec, true);
  }
  // Tools under the same prefix are cleared first, so that ones the server no longer offers do not
  // stay beside the new ones.
  registry->RemovePrefix(plugin::ToolPrefix(spec.Name));
  for (const tool::ToolPtr& t : *tools) registry->Add(t);
  Connected out;
  out.tool_count = static_cast<int64_t>(tools->size());
  // The undo keeps the host alive but not the registry or the runtime, and skips those that are
  // gone. It withdraws the server in the order used by Remove.
  out.undo = [host = host_, weak = registry_, runtime = runtime_, name = spec.Name, manager = spec.LaunchManager] {
    if (std::shared_ptr<capability::MCPCapabilityRuntime> rt = runtime.lock()) rt->RemoveServer(name);
    auto [prefix, removed] = host->Remove(name);
    if (std::shared_ptr<tool::Registry> registry = weak.lock(); removed && registry) registry->RemovePrefix(prefix);
    if (manager) (void)manager->Revoke(name);
  };
  return out;
}

bool InstallSourceServers::Remove(std::string_view name) const {
  std::shared_ptr<tool::Registry> registry = registry_.lock();
  if (!host_ || !registry) return false;
  // The runtime entry is dropped whether or not the host knows the server. The prefix is used only
  // when the host did remove one, and that is also what the return value tells.
  if (std::shared_ptr<capability::MCPCapabilityRuntime> runtime = runtime_.lock()) runtime->RemoveServer(name);
  auto [prefix, removed] = host_->Remove(std::string(name));
  if (removed) registry->RemovePrefix(prefix);
  return removed;
}

}  // namespace tw::boot
