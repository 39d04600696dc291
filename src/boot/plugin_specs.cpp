/*
 * Turns MCP server declarations into launch specs and handles the user's approval of servers that
 * a project declares. Configured entries and host-session servers take different routes, but both
 * pass through the known overrides first and applyMCPIsolation last, so isolation acts on the
 * final process mode. The approval functions build their spec through the same entry route as a
 * run, so that they judge the same launch. Only the pending-server notice shares state between
 * calls: a process-wide set, guarded by a mutex, of the decisions already reported.
 */
#include "boot/plugin_specs.h"

#include <mutex>

#include "base/strings.h"
#include "boot/additional_dirs.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/mcp_activation.h"
#include "config/paths.h"
#include "control/mcp_spec.h"
#include "event/event.h"
#include "mcplaunch/store.h"
#include "plugin/launch_approval.h"
#include "plugin/launcher_lock.h"
#include "plugin/overrides.h"
#include "plugin/spec.h"

namespace tw::boot {

namespace {

constexpr std::string_view kSourceHostSession = "host_session";

// Sources for which this holds get the stricter treatment: the workspace as default directory and
// a launch that needs approval.
bool projectSource(std::string_view source) {
  return source == config::kSourceProjectConfig || source == config::kSourceProjectMCPJSON;
}

}  // namespace

// The special members are defined here because the header only forward-declares the element types,
// and destroying or moving the vectors needs them complete.
ServerInventory::ServerInventory() = default;
ServerInventory::~ServerInventory() = default;
ServerInventory::ServerInventory(ServerInventory&&) noexcept = default;
ServerInventory& ServerInventory::operator=(ServerInventory&&) noexcept = default;

std::map<std::string, Duration> toolTimeoutDurations(const std::map<std::string, int64_t>& seconds) {
  std::map<std::string, Duration> out;
  for (const auto& [name, secs] : seconds) {
    const std::string_view key = TrimSpace(name);
    // Names that become equal once trimmed share one key, and the later one in map order wins: "
    // grep" with 5 and "grep" with 9 give 9 seconds, as a blank sorts before letters.
    if (!key.empty() && secs > 0) out[std::string(key)] = std::chrono::seconds(secs);
  }
  return out;
}

void applyMCPIsolation(plugin::Spec& s, std::string_view root, const PluginSpecOptions& opts) {
  if (s.MaxMessageBytes == 0) s.MaxMessageBytes = opts.MaxMessageBytes;
  if (s.ProcessMode.empty()) s.ProcessMode = std::string(plugin::kProcessModeHost);
  // The message limit and process mode are settled before this return, so they hold without a
  // state home too.
  if (TrimSpace(opts.StateHome).empty()) return;
  s.StateDir = plugin::MCPStateDir(opts.StateHome, root, s.Name);
  if (s.ProcessMode != plugin::kProcessModeConfined) return;
  sandbox::Confinement sb;
  sb.mode = "enforce";
  sb.minimal_writes = true;
  // The server's own state directory comes first, followed by those writer roots that are not yet
  // in the list.
  sb.write_roots = AppendUniquePaths({s.StateDir}, opts.WriterRoots);
  sb.forbid_read_roots = opts.ForbidReadRoots;
  sb.network = opts.Network;
  sb.host_loopback = opts.HostLoopback;
  s.Sandbox = std::move(sb);
}

plugin::Spec pluginSpecFromEntryWithOptions(std::string_view root, const config::PluginEntry& in,
                                            const PluginSpecOptions& opts) {
  const config::PluginEntry e = in.ExpandedPlugin();
  plugin::Spec s = control::MCPSpecFromEntry(e);
  // A server without an owner in the map keeps whatever package the conversion gave it.
  if (auto it = opts.PackageOwners.find(e.name); it != opts.PackageOwners.end()) {
    s.Package = std::string(TrimSpace(it->second));
  }
  s.ToolTimeouts = toolTimeoutDurations(e.tool_timeout_seconds);
  s.DefaultStartupTimeout = opts.DefaultStartupTimeout;
  s.DefaultCallTimeout = opts.DefaultCallTimeout;
  s.WorkspaceRoot = std::string(TrimSpace(root));
  s.LaunchManager = opts.LaunchManager;
  const std::string source(TrimSpace(e.source));
  s.ConfigSource = source.empty() ? opts.ConfigSource : source;
  // Authorisation looks at the entry's own source, not at the fallback just taken from the
  // options: an entry with a blank source gets the options' ConfigSource but stays unauthorised.
  s.Authorized = source == config::kSourceUserConfig || source == config::kSourcePluginPackage || projectSource(source);
  s = plugin::ApplyKnownOverrides(root, std::move(s));
  if (projectSource(source)) {
    // The directory is filled in after the overrides, so one set by the entry or an override is
    // kept. A relative meaning of "no directory" would otherwise be left to the launcher.
    if (TrimSpace(s.Dir).empty()) s.Dir = s.WorkspaceRoot;
    // A project's server runs only as the user approved it: a cloned
    // repository starts nothing on its own.
    s.RequireLaunchApproval = true;
  }
  applyMCPIsolation(s, root, opts);
  return s;
}

std::vector<plugin::Spec> PluginSpecsForRootWithOptions(const std::vector<config::PluginEntry>& entries,
                                                        std::string_view root, const PluginSpecOptions& opts) {
  std::vector<plugin::Spec> out;
  out.reserve(entries.size());
  for (const config::PluginEntry& e : entries) out.push_back(pluginSpecFromEntryWithOptions(root, e, opts));
  return out;
}

std::map<std::string, std::string> pluginPackageOwners(const config::Config* cfg) {
  std::map<std::string, std::string> out;
  if (!cfg) return out;
  for (const config::PluginEntry& e : cfg->plugins) {
    // Entries without an owner get no key at all, so a lookup by name misses instead of finding a
    // blank package.
    if (std::optional<std::string> owner = cfg->PluginPackageOwner(e.name)) out[e.name] = std::move(*owner);
  }
  return out;
}

std::vector<plugin::Spec> applyKnownPluginOverrides(std::vector<plugin::Spec> specs, std::string_view root) {
  for (plugin::Spec& s : specs) s = plugin::ApplyKnownOverrides(root, std::move(s));
  return specs;
}

std::vector<plugin::Spec> prepareHostSessionSpecs(std::vector<plugin::Spec> specs, std::string_view root,
                                                  const PluginSpecOptions& opts) {
  specs = applyKnownPluginOverrides(std::move(specs), root);
  for (plugin::Spec& s : specs) {
    // Anything under one second counts as unset: 500 ms is replaced by the default, while exactly
    // 1 s stays.
    if (s.DefaultCallTimeout < std::chrono::seconds(1)) s.DefaultCallTimeout = opts.DefaultCallTimeout;
    if (s.DefaultStartupTimeout < std::chrono::seconds(1)) s.DefaultStartupTimeout = opts.DefaultStartupTimeout;
    if (TrimSpace(s.WorkspaceRoot).empty()) s.WorkspaceRoot = std::string(root);
    if (!s.LaunchManager) s.LaunchManager = opts.LaunchManager;
    if (TrimSpace(s.ConfigSource).empty()) s.ConfigSource = std::string(kSourceHostSession);
    // A spec that asks for launch approval keeps the Authorized value it came with; the host
    // session's word does not override the request.
    if (!s.RequireLaunchApproval) s.Authorized = true;
    applyMCPIsolation(s, root, opts);
  }
  return specs;
}

plugin::Spec prepareAddedSpec(plugin::Spec s, std::string_view root, const PluginSpecOptions& opts) {
  // The launch manager is replaced even when the spec brings its own, unlike in
  // prepareHostSessionSpecs.
  s.LaunchManager = opts.LaunchManager;
  if (TrimSpace(s.ConfigSource).empty()) s.ConfigSource = opts.ConfigSource;
  if (s.DefaultStartupTimeout < std::chrono::seconds(1)) s.DefaultStartupTimeout = opts.DefaultStartupTimeout;
  applyMCPIsolation(s, root, opts);
  return s;
}

ServerInventory mergeHostSessionCapabilitySpecs(const std::vector<config::PluginEntry>& entries,
                                                const std::vector<plugin::Spec>& specs,
                                                const std::vector<plugin::Spec>& host_specs) {
  ServerInventory out;
  if (host_specs.empty()) {
    out.entries = entries;
    out.specs = specs;
    return out;
  }
  std::set<std::string, std::less<>> taken;
  // Host names are collected first because they decide which configured entries and specs drop
  // out. With a and b configured and b and c from the host, specs becomes a, host b, host c, while
  // entries holds only a; the two lists therefore cannot be paired by index.
  for (const plugin::Spec& s : host_specs) taken.insert(std::string(TrimSpace(s.Name)));
  for (const plugin::Spec& s : specs) {
    if (!taken.contains(TrimSpace(s.Name))) out.specs.push_back(s);
  }
  out.specs.insert(out.specs.end(), host_specs.begin(), host_specs.end());
  for (const config::PluginEntry& e : entries) {
    if (!taken.contains(TrimSpace(e.name))) out.entries.push_back(e);
  }
  return out;
}

ServerInventory capabilityServerInventory(const std::vector<config::PluginEntry>& entries, std::string_view root,
                                          const std::vector<plugin::Spec>& host_specs,
                                          std::set<std::string, std::less<>>* enabled, const PluginSpecOptions& opts) {
  // The set is optional. Blank host names are not added to it, though their specs still reach the
  // merge.
  if (enabled) {
    for (const plugin::Spec& s : host_specs) {
      if (std::string_view name = TrimSpace(s.Name); !name.empty()) enabled->insert(std::string(name));
    }
  }
  return mergeHostSessionCapabilitySpecs(entries, PluginSpecsForRootWithOptions(entries, root, opts), host_specs);
}

namespace {

// Only the launch manager and state home are set here; time-outs, writer roots and the other
// options stay at their defaults. A blank home leaves the spec without a launch manager.
plugin::Spec launchSpecForRun(std::string_view root, const config::PluginEntry& entry) {
  PluginSpecOptions opts;
  const std::string home = config::TarnwickHomeDir();
  if (!TrimSpace(home).empty()) opts.LaunchManager = mcplaunch::ForWorkspace(home, root);
  opts.StateHome = home;
  return pluginSpecFromEntryWithOptions(root, entry, opts);
}

}  // namespace

Error ApproveMCPServerLaunch(const Context& ctx, std::string_view root, const config::PluginEntry& entry) {
  const plugin::Spec spec = launchSpecForRun(root, entry);
  if (!spec.RequireLaunchApproval) return Error();
  return plugin::AuthorizeSpecLaunch(ctx, spec);
}

bool MCPServerLaunchAwaitsApproval(const Context& ctx, std::string_view root, const config::PluginEntry& entry) {
  const plugin::Spec spec = launchSpecForRun(root, entry);
  if (!spec.RequireLaunchApproval) return false;
  // A project's spec comes marked authorised by its source: only the check
  // a start makes tells whether its launch is approved.
  Result<plugin::Spec> pinned = plugin::applyStoredLauncherLock(spec);
  // A stored pin that cannot be applied is a different failure from a missing approval, so the
  // answer is false.
  if (!pinned.ok()) return false;
  Result<plugin::Spec> checked = plugin::resolveProjectLaunchAuthorization(ctx, *pinned);
  // The error's kind matters: a launch that fails for another reason is not waiting for the user.
  return !checked.ok() && plugin::requiresLaunchApproval(checked.error());
}

Error ApproveProjectMCPServer(const Context& ctx, std::string_view root, const config::PluginEntry& entry) {
  // The launch approval must come first, as a failure returns here and leaves the server's
  // activation untouched.
  TW_TRY(ApproveMCPServerLaunch(ctx, root, entry));
  return config::DefaultMCPActivationStore()->SetServerEnabled(root, true, entry);
}

void emitProjectMCPDecisionNotice(const event::SinkPtr& sink, const config::Config* cfg, std::string_view root) {
  if (!sink || !cfg) return;
  // The decisions reported in this process: runtimes built side by side
  // report each one once.
  static std::mutex mu;
  // The set is allocated once and never destroyed, so a call late in process shutdown still finds
  // it usable.
  static std::set<std::string, std::less<>>* const reported = new std::set<std::string, std::less<>>();
  const std::string home = config::TarnwickHomeDir();
  std::vector<std::string> lines;
  for (const config::PluginEntry& e : cfg->plugins) {
    const config::MCPDecision d = config::MCPServerDecision(root, e);
    if (!config::AwaitsUser(d)) continue;
    const std::string_view word = config::Code(d);
    const std::string launch = config::MCPLaunchLine(e);
    std::string key = home;
    for (std::string_view part : {root, std::string_view(e.name), word, std::string_view(launch)}) {
      // The zero byte keeps neighbouring parts apart: without it, "ab" then "c" and "a" then "bc"
      // would give the same key. As the launch line is part of the key, a changed command is
      // reported again.
      key.push_back('\0');
      key.append(part);
    }
    {
      std::lock_guard lock(mu);
      // Testing and recording are one step under the lock, so of two runtimes reaching the same
      // decision together only one adds the line.
      if (!reported->insert(std::move(key)).second) continue;
    }
    lines.push_back(Sprintf("  %s [%s]: %s", {e.name, word, launch}));
  }
  // Decisions reported earlier add no line, so a repeated call with nothing new stays silent.
  if (lines.empty()) return;
  event::Event ev;
  ev.kind = event::Kind::kNotice;
  ev.level = event::kLevelWarning;
  ev.code = "project_mcp_pending";
  ev.text = "This project declares MCP servers that stay off until you enable them.";
  ev.detail = Join(lines, "\n") +
              "\nReview each one (full declaration: `tarnwick mcp get <name>`), then enable it with `tarnwick mcp "
              "enable <name>`, /mcp connect, or the MCP panel.";
  sink->Emit(std::move(ev));
}

}  // namespace tw::boot
