// The MCP servers of a session as the front ends manage them: add a global
// server, import servers, connect a configured one or register it for a
// start on first use, disconnect it, withdraw its tools, remove its
// declaration. The manager's connections and tools, the capability
// runtime's servers and the configuration files stay in step; every
// configuration read loads the workspace root's configuration afresh.

#include <algorithm>
#include <map>

#include "base/error.h"
#include "base/strings.h"
#include "capability/mcp_runtime.h"
#include "config/config.h"
#include "config/load.h"
#include "config/mcp_activation.h"
#include "config/mcp_edits.h"
#include "config/paths.h"
#include "control/controller.h"
#include "control/mcp_spec.h"
#include "mcpdiag/clear_auth.h"
#include "mcplaunch/store.h"
#include "plugin/host.h"
#include "plugin/launch_approval.h"
#include "plugin/oauth_authorize.h"
#include "plugin/overrides.h"
#include "plugin/spec.h"

namespace tw::control {

namespace {

// The match is exact, so the source has to be trimmed before it gets here.
bool projectSource(std::string_view source) {
  return source == config::kSourceProjectConfig || source == config::kSourceProjectMCPJSON;
}

}  // namespace

// Carries over only what the entry itself says; authorisation, workspace and launch approval are
// added by mcpSpec. A startup or call timeout below one second becomes zero, so 0 and -5 give the
// same spec.
plugin::Spec MCPSpecFromEntry(const config::PluginEntry& e) {
  plugin::Spec s;
  s.Name = e.name;
  s.Type = e.type;
  s.Command = e.command;
  s.Args = e.args;
  s.Env = std::map<std::string, std::string>(e.env.begin(), e.env.end());
  s.URL = e.url;
  s.Headers = std::map<std::string, std::string>(e.headers.begin(), e.headers.end());
  s.StartupTimeout =
      e.startup_timeout_seconds >= 1 ? Duration(std::chrono::seconds(e.startup_timeout_seconds)) : Duration::zero();
  s.CallTimeout =
      e.call_timeout_seconds >= 1 ? Duration(std::chrono::seconds(e.call_timeout_seconds)) : Duration::zero();
  // Names are trimmed, and blank names or limits that are not positive are dropped: " build " with
  // 30 is stored as "build" with 30 seconds, while "slow" with -1 leaves no trace.
  for (const auto& [name, secs] : e.tool_timeout_seconds) {
    const std::string_view key = TrimSpace(name);
    if (!key.empty() && secs > 0) s.ToolTimeouts[std::string(key)] = std::chrono::seconds(secs);
  }
  return s;
}

// The order of the layers matters. Overrides come after the entry's own values, the configuring
// hook sees the result of both, and launch approval is set last, so neither an override nor the
// hook can turn it off for a project server.
plugin::Spec Controller::mcpSpec(const config::PluginEntry& entry) const {
  const config::PluginEntry e = entry.ExpandedPlugin();
  plugin::Spec s = MCPSpecFromEntry(e);
  s.DefaultCallTimeout = mcp_default_call_timeout_;
  s.WorkspaceRoot = workspace_root_;
  s.ConfigSource = std::string(TrimSpace(e.source));
  // The source is compared here as written, although ConfigSource is trimmed. " user_config" with
  // its leading space is therefore not authorised.
  s.Authorized = e.source == config::kSourceUserConfig || e.source == config::kSourceProjectConfig ||
                 e.source == config::kSourceProjectMCPJSON || e.source == config::kSourcePluginPackage;
  s.ProcessMode = std::string(plugin::kProcessModeHost);
  s = plugin::ApplyKnownOverrides(workspace_root_, std::move(s));
  // Decided before the hook runs, so a hook that rewrites ConfigSource does not change whether
  // approval is required. The workspace is only a default directory; one set by an override stays.
  const bool project = projectSource(s.ConfigSource);
  if (project && TrimSpace(s.Dir).empty()) s.Dir = workspace_root_;
  if (mcp_configure_spec_) {
    s = mcp_configure_spec_(std::move(s));
    if (s.ProcessMode.empty()) s.ProcessMode = std::string(plugin::kProcessModeHost);
  }
  // A server the project declares runs only as the user approved it, also
  // when nothing completed the spec with the launch authorisation.
  if (project) {
    s.RequireLaunchApproval = true;
    // A manager supplied by the hook is kept. Without a home directory none can be made, and the
    // spec still demands approval.
    if (!s.LaunchManager) {
      const std::string home = config::TarnwickHomeDir();
      if (!TrimSpace(home).empty()) s.LaunchManager = mcplaunch::ForWorkspace(home, workspace_root_);
    }
  }
  return s;
}

// An empty Error means admitted. Without a capability runtime there is no admission rule, so no
// server is refused here.
Error Controller::checkAgentPresetMCPServer(const std::string& name) const {
  if (!capability_runtime_ || capability_runtime_->AdmitsServer(name)) return Error();
  const std::string preset = AgentPreset();
  return Errorf("MCP server %q is excluded by agent preset %q", name, preset.empty() ? std::string("default") : preset);
}

// The capability runtime is told last and only on success, so a server that fails to connect does
// not show up there as enabled. The count is that of the tools registered.
Result<int> Controller::connectMCPServer(const config::PluginEntry& entry) {
  TW_TRY(checkAgentPresetMCPServer(entry.name));
  const plugin::Spec spec = mcpSpec(entry);
  TW_ASSIGN_OR_RETURN(int n, mcp_.connectSpec(spec));
  if (capability_runtime_) capability_runtime_->UpsertServer(entry, spec, true);
  return n;
}

Result<int> Controller::ConnectMCPServer(const config::PluginEntry& entry) {
  return connectMCPServer(entry);
}

// Follows the same steps as connectMCPServer, but a server that is not connected gets lazy tools
// and no process. The runtime marks it enabled either way.
Result<int> Controller::RegisterMCPServerOnDemand(const config::PluginEntry& entry) {
  TW_TRY(checkAgentPresetMCPServer(entry.name));
  const plugin::Spec spec = mcpSpec(entry);
  TW_ASSIGN_OR_RETURN(int n, mcp_.registerSpecOnDemand(spec));
  if (capability_runtime_) capability_runtime_->UpsertServer(entry, spec, true);
  return n;
}

// A reference is not consent. Unlike ConnectConfiguredMCPServer, this path approves no launch and
// records no start, so it goes ahead only when the stored decision is already kEnabled. A server
// that turns out to be connected counts as success.
Error Controller::startMCPServerForReference(const std::string& name) {
  TW_ASSIGN_OR_RETURN(config::PluginEntry entry, configuredMCPServer(name));
  if (config::MCPServerDecision(workspace_root_, entry) != config::MCPDecision::kEnabled) {
    return Errorf("MCP server %q is not enabled", name);
  }
  Result<int> n = connectMCPServer(entry);
  if (!n.ok() && !plugin::IsServerAlreadyConnected(n.error())) return n.error();
  return Error();
}

// Names match exactly and the first entry wins. The entry is returned by value because the
// configuration it came from is destroyed on return.
Result<config::PluginEntry> Controller::configuredMCPServer(const std::string& name) const {
  TW_ASSIGN_OR_RETURN(std::unique_ptr<config::Config> cfg, config::LoadForRoot(workspace_root_));
  for (const config::PluginEntry& e : cfg->plugins) {
    if (e.name == name) return e;
  }
  return Errorf("no configured MCP server named %q", name);
}

Result<int> Controller::ConnectConfiguredMCPServer(const std::string& name) {
  // Asked before the configuration is read, so an excluded server gets the preset's refusal and
  // neither an approval nor a start is recorded for it.
  TW_TRY(checkAgentPresetMCPServer(name));
  TW_ASSIGN_OR_RETURN(config::PluginEntry entry, configuredMCPServer(name));
  // The user's start of a project server approves what it declares and what
  // it launches now, for this session and the runs after it.
  const plugin::Spec spec = mcpSpec(entry);
  // Approval has to be stored before connectMCPServer builds its own spec and launches. A failure
  // here returns before the start is recorded; a failure to connect later leaves both the approval
  // and the record in place.
  if (spec.RequireLaunchApproval) TW_TRY(plugin::AuthorizeSpecLaunch(Background(), spec));
  TW_TRY(config::RecordExplicitStart(workspace_root_, entry));
  return connectMCPServer(entry);
}

// Connects first and saves second, so a server that cannot start never reaches the user's
// configuration. The caller's source is overwritten, because the entry is about to become a user
// declaration.
Result<int> Controller::AddMCPServer(config::PluginEntry entry) {
  entry.source = std::string(config::kSourceUserConfig);
  TW_ASSIGN_OR_RETURN(std::unique_ptr<config::Config> cfg, config::LoadForRoot(workspace_root_));
  for (const config::PluginEntry& e : cfg->plugins) {
    if (e.name != entry.name) continue;
    // An existing user entry of this name may be replaced. Any other source is refused, and that
    // happens before anything is connected or written.
    if (e.source == config::kSourceUserConfig) break;
    return Errorf(
        "MCP server %q is already configured by %s; edit or remove that declaration before installing a global "
        "server with the same name",
        entry.name, e.source);
  }
  TW_ASSIGN_OR_RETURN(int n, connectMCPServer(entry));
  config::PluginEditResult saved = config::InstallUserPluginForRoot(workspace_root_, true, entry);
  // Undoes the connection made above, so that a failed save does not leave the server running. The
  // error reports the save, not the outcome of the undo.
  if (saved.err) {
    (void)DisconnectMCPServer(entry.name);
    return Errorf("saving MCP server config: %w", saved.err);
  }
  return n;
}

// Writes all entries first, then reloads and acts on what is in effect. Only a failed write or
// reload is returned as an error; trouble with a single server is just counted. With a shadowed by
// the project, b already connected and c starting well, the result is skipped 2, connected 1,
// failed 0.
Result<Controller::MCPImportCounts> Controller::ImportMCPEntries(const std::vector<config::PluginEntry>& entries) {
  Result<config::MCPImportCounts> written = config::ImportCCSwitchMCPEntries(entries);
  if (!written.ok()) return written.error();
  Result<std::unique_ptr<config::Config>> cfg = config::LoadForRoot(workspace_root_);
  if (!cfg.ok()) return cfg.error();
  MCPImportCounts out;
  out.imported = written->given;
  out.added = written->added;
  out.updated = written->updated;
  // The pointers reach into cfg, which must outlive this map. emplace keeps the first entry of a
  // name, the same choice configuredMCPServer makes.
  std::map<std::string, const config::PluginEntry*> effective;
  for (const config::PluginEntry& e : (*cfg)->plugins) effective.emplace(e.name, &e);
  for (const config::PluginEntry& given : entries) {
    auto it = effective.find(given.name);
    if (it == effective.end() || it->second->source != config::kSourceUserConfig) {
      ++out.skipped;
      continue;
    }
    const config::PluginEntry& e = *it->second;
    // A running server is not restarted. Only the capability runtime receives the newly imported
    // entry, and the server counts as skipped.
    if (mcp_.hasServer(e.name)) {
      if (capability_runtime_) capability_runtime_->UpsertServer(e, mcpSpec(e), true);
      ++out.skipped;
    } else if (AddMCPServer(e).ok()) {
      ++out.connected;
    } else {
      ++out.failed;
    }
  }
  return out;
}

// An unreadable configuration gives an empty list and not an error, and DisconnectedMCPNames
// inherits that.
std::vector<std::string> Controller::ConfiguredMCPNames() const {
  Result<std::unique_ptr<config::Config>> cfg = config::LoadForRoot(workspace_root_);
  if (!cfg.ok()) return {};
  std::vector<std::string> out;
  for (const config::PluginEntry& e : (*cfg)->plugins) out.push_back(e.name);
  return out;
}

std::vector<std::string> Controller::DisconnectedMCPNames() const {
  std::vector<std::string> out = ConfiguredMCPNames();
  const std::vector<std::string> connected = mcp_.serverNames();
  std::erase_if(
      out, [&](const std::string& n) { return std::find(connected.begin(), connected.end(), n) != connected.end(); });
  return out;
}

// Call it after the declaration has been deleted: it reloads to learn whether another source still
// declares the name, and that entry decides which OAuth resource is still in use. When the reload
// fails it returns before any OAuth state is touched, since it cannot tell what remains.
Controller::removedMCPState Controller::reconcileRemovedMCPState(const std::string& root, const std::string& name) {
  removedMCPState out;
  Result<std::unique_ptr<config::Config>> cfg = config::LoadForRoot(root);
  if (!cfg.ok()) {
    out.err = Errorf("reload MCP configuration after removing %q: %w", name, cfg.error());
    return out;
  }
  std::string resource;
  for (const config::PluginEntry& e : (*cfg)->plugins) {
    if (e.name != name) continue;
    // A copy, because the loaded configuration ends with this function while the caller goes on
    // using the entry.
    out.remaining = std::make_shared<const config::PluginEntry>(e);
    const config::PluginEntry x = e.ExpandedPlugin();
    const std::map<std::string, std::string> headers(x.headers.begin(), x.headers.end());
    const std::map<std::string, std::string> env(x.env.begin(), x.env.end());
    resource = mcpdiag::HTTPMCPOAuthResource(x.type, x.url, mcpdiag::HasAuthConfig(headers, env, x.url));
    break;
  }
  plugin::Spec spec;
  spec.Name = name;
  const std::string home = config::TarnwickHomeDir();
  if (!TrimSpace(home).empty()) spec.StateDir = plugin::MCPStateDir(home, root, name);
  if (Result<bool> r = plugin::ReconcileHTTPMCPOAuthAfterRemoval(resource, spec); !r.ok()) {
    out.err = Errorf("reconcile OAuth state after removing MCP server %q: %w", name, r.error());
  }
  return out;
}

// The flag says whether a live connection was closed, not whether the removal worked. Once the
// declaration is gone the remaining steps run to the end, so {true, error} is possible when only
// the OAuth clean-up failed.
std::pair<bool, Error> Controller::RemoveMCPServer(const std::string& name) {
  Result<std::unique_ptr<config::Config>> cfg = config::LoadForRoot(workspace_root_);
  if (!cfg.ok()) return {false, cfg.error()};
  // A package's server is refused before anything is written, as its declaration belongs to the
  // package.
  if (std::optional<std::string> owner = (*cfg)->PluginPackageOwner(name)) {
    return {false, Errorf("MCP server %q is managed by plugin %q; disable or remove the plugin instead", name, *owner)};
  }
  config::PluginRemoval removal = config::RemovePluginFromEffectiveSourceForRoot(workspace_root_, name);
  if (removal.err) return {false, removal.err};
  if (!removal.removed) return {false, Errorf("no removable MCP server named %q", name)};
  // Clears the activation kept for the deleted entry. The result is dropped, so a failure here
  // does not stop the rest of the removal.
  if (std::unique_ptr<config::MCPActivationStore> store = config::DefaultMCPActivationStore()) {
    (void)store->ClearServer(workspace_root_, removal.entry);
  }
  removedMCPState left = reconcileRemovedMCPState(workspace_root_, name);
  if (capability_runtime_) capability_runtime_->RemoveServer(name);
  const bool closed = mcp_.disconnect(name);
  // A server that was only registered for a lazy start has no connection to close, but its tools
  // still sit in the registry.
  if (!closed) mcp_.removeToolPrefix(name);
  // If both the user and the project declared "x", deleting one brings the other into effect. When
  // enabled it is registered for first use and not started; otherwise the runtime lists it as
  // disabled.
  if (left.remaining) {
    if (config::MCPServerDecision(workspace_root_, *left.remaining) == config::MCPDecision::kEnabled) {
      (void)RegisterMCPServerOnDemand(*left.remaining);
    } else {
      syncCapabilityRuntimeFromConfig(name, false);
    }
  } else {
    syncCapabilityRuntimeFromConfig(name, std::nullopt);
  }
  return {closed, left.err};
}

// The runtime is switched off before the connection goes. The closing sync then writes the entry
// back as disabled, or removes it when no configuration declares it. Withdrawing lazy tools alone
// also counts as a change.
bool Controller::DisconnectMCPServer(const std::string& name) {
  if (capability_runtime_) capability_runtime_->SetServerEnabled(name, false);
  bool changed = mcp_.disconnect(name);
  if (!changed) changed = mcp_.removeToolPrefix(name) > 0;
  syncCapabilityRuntimeFromConfig(name, false);
  return changed;
}

// The connection stays up and only the tools go. Suspending, rather than removing, also stops a
// lazy start still under way from putting them back.
bool Controller::UnregisterMCPServerTools(const std::string& name) {
  if (capability_runtime_) capability_runtime_->SetServerEnabled(name, false);
  return mcp_.suspendToolPrefix(name);
}

// A given value is used as it is; nullopt asks the activation store and falls back to the declared
// default when the store reports an error. A failed configuration read leaves the runtime
// unchanged, whereas a successful read without the name removes the server. Names are compared
// trimmed here, unlike in configuredMCPServer.
void Controller::syncCapabilityRuntimeFromConfig(const std::string& name, std::optional<bool> enabled) {
  if (!capability_runtime_) return;
  const std::string_view want = TrimSpace(name);
  Result<std::unique_ptr<config::Config>> cfg = config::LoadForRoot(workspace_root_);
  if (!cfg.ok()) return;
  for (const config::PluginEntry& e : (*cfg)->plugins) {
    if (TrimSpace(e.name) != want) continue;
    bool on = false;
    if (enabled) {
      on = *enabled;
    } else {
      std::unique_ptr<config::MCPActivationStore> store = config::DefaultMCPActivationStore();
      auto [decision, err] = config::Decision(store.get(), workspace_root_, e);
      on = err ? config::DeclaredDefaultOn(e) : decision == config::MCPDecision::kEnabled;
    }
    capability_runtime_->UpsertServer(e, mcpSpec(e), on);
    return;
  }
  capability_runtime_->RemoveServer(want);
}

std::vector<plugin::CapabilityView> Controller::MCPCapabilityViews() const {
  return mcp_.capabilityViews();
}

}  // namespace tw::control
