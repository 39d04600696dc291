#include "boot/mcp_servers.h"

#include <algorithm>

#include "base/context.h"
#include "base/strings.h"
#include "capability/mcp_runtime.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/mcp_activation.h"
#include "config/paths.h"
#include "control/mcp_spec.h"
#include "mcplaunch/store.h"
#include "plugin/host.h"
#include "plugin/launch_approval.h"
#include "plugin/lazy.h"
#include "plugin/overrides.h"
#include "plugin/schema_cache.h"
#include "plugin/spec.h"
#include "tool/registry.h"

namespace tw::boot {

namespace {

Duration secondsOr(const std::optional<int64_t>& v, int64_t fallback) {
  return std::chrono::seconds(v && *v >= 1 ? *v : fallback);
}

}  // namespace

plugin::Spec pluginSpecFromEntryWithOptions(std::string_view root, const config::PluginEntry& in,
                                            const PluginSpecOptions& opts) {
  const config::PluginEntry e = in.ExpandedPlugin();
  plugin::Spec s = control::MCPSpecFromEntry(e);
  s.DefaultStartupTimeout = opts.DefaultStartupTimeout;
  s.DefaultCallTimeout = opts.DefaultCallTimeout;
  s.WorkspaceRoot = std::string(TrimSpace(root));
  s.LaunchManager = opts.LaunchManager;
  const std::string source(TrimSpace(e.source));
  s.ConfigSource = source.empty() ? opts.ConfigSource : source;
  s.Authorized = source == config::kSourceUserConfig || source == config::kSourcePluginPackage ||
                 source == config::kSourceProjectConfig || source == config::kSourceProjectMCPJSON;
  s = plugin::ApplyKnownOverrides(root, std::move(s));
  const bool project = source == config::kSourceProjectConfig || source == config::kSourceProjectMCPJSON;
  if (project && TrimSpace(s.Dir).empty()) s.Dir = s.WorkspaceRoot;
  // A project's server runs only as the user approved it.
  if (project) s.RequireLaunchApproval = true;
  if (s.ProcessMode.empty()) s.ProcessMode = std::string(plugin::kProcessModeHost);
  if (!TrimSpace(opts.StateHome).empty()) s.StateDir = plugin::MCPStateDir(opts.StateHome, root, s.Name);
  return s;
}

MCPServers buildMCPServers(const config::Config& cfg, const std::string& root, const std::string& profile,
                           const std::shared_ptr<tool::Registry>& registry,
                           const std::function<bool(std::string_view)>& admits,
                           std::function<capability::Catalog()> catalog) {
  MCPServers out;
  out.host = std::make_shared<plugin::Host>(plugin::HostProfile(profile));
  auto [owner, cancel] = WithCancel(Background());
  PluginSpecOptions opts;
  opts.DefaultStartupTimeout = secondsOr(cfg.tools.mcp_startup_timeout_seconds, 30);
  opts.DefaultCallTimeout = secondsOr(cfg.tools.mcp_call_timeout_seconds, 300);
  const std::string home = config::TarnwickHomeDir();
  if (!TrimSpace(home).empty()) opts.LaunchManager = mcplaunch::ForWorkspace(home, root);
  opts.StateHome = home;
  out.default_call_timeout = opts.DefaultCallTimeout;
  out.configure_spec = [opts, root](plugin::Spec s) {
    if (s.DefaultStartupTimeout == Duration::zero()) s.DefaultStartupTimeout = opts.DefaultStartupTimeout;
    if (!s.LaunchManager) s.LaunchManager = opts.LaunchManager;
    if (s.StateDir.empty() && !TrimSpace(opts.StateHome).empty()) {
      s.StateDir = plugin::MCPStateDir(opts.StateHome, root, s.Name);
    }
    return s;
  };
  std::unique_ptr<config::MCPActivationStore> store = config::DefaultMCPActivationStore();
  capability::NameSet enabled;
  for (const config::PluginEntry& e : config::EnabledPlugins(&cfg, root, store.get())) {
    if (TrimSpace(e.name).empty() || (admits && !admits(e.name))) continue;
    enabled.insert(std::string(TrimSpace(e.name)));
    const plugin::Spec spec = pluginSpecFromEntryWithOptions(root, e, opts);
    std::optional<plugin::CachedSchema> cached = plugin::LoadCachedSchemaForSpec(spec);
    for (const tool::ToolPtr& t : plugin::LazyToolset(cached, out.host, registry, owner, spec, false)) registry->Add(t);
  }
  // Every configured server, with the identity its started client will
  // have (the lazy toolset resolves the stored authorisation the same way).
  std::vector<plugin::Spec> specs;
  for (const config::PluginEntry& e : cfg.plugins) {
    if (TrimSpace(e.name).empty()) continue;
    specs.push_back(plugin::ResolveStoredAuthorization(owner, pluginSpecFromEntryWithOptions(root, e, opts)));
  }
  out.runtime = capability::MCPCapabilityRuntime::New(owner, out.host, {}, registry, std::move(catalog));
  if (admits) out.runtime->SetServerAdmission(admits);
  out.runtime->ConfigureServers(cfg.plugins, specs, &enabled);
  std::shared_ptr<plugin::Host> host = out.host;
  out.close = [host, cancel] {
    cancel();
    host->Close();
  };
  return out;
}

}  // namespace tw::boot
