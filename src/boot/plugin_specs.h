#pragma once

// The launch specs of a runtime's MCP servers: configured entries and the
// servers a host session hands in become specs with their time-outs,
// owning package, launch authorisation, working directory and process
// isolation; the capability inventory merges the two; and a project that
// declares servers the user has not enabled hears about them once per
// process. The desktop and the capability diagnostics make their specs with
// the same functions.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "event/sink.h"

namespace tw {
class Context;
}  // namespace tw
namespace tw::config {
struct Config;
struct PluginEntry;
}  // namespace tw::config
namespace tw::mcplaunch {
class Manager;
}  // namespace tw::mcplaunch
namespace tw::plugin {
struct Spec;
using StderrWriter = std::function<void(std::string_view)>;
}  // namespace tw::plugin

namespace tw::boot {

// The defaults every spec of one assembly shares.
struct PluginSpecOptions {
  Duration DefaultStartupTimeout{};
  Duration DefaultCallTimeout{};
  std::shared_ptr<mcplaunch::Manager> LaunchManager;
  std::string ConfigSource;  // for entries that carry no source word
  std::string StateHome;     // blank: no state directories and no isolation
  std::vector<std::string> WriterRoots;
  std::vector<std::string> ForbidReadRoots;
  bool Network = false;
  bool HostLoopback = false;                         // [sandbox] host_loopback
  std::map<std::string, std::string> PackageOwners;  // server name -> package
  size_t MaxMessageBytes = 0;                        // given to every spec that sets none
};

// The launch spec of one configured entry: its ${VAR} references expanded,
// the entry's own time-outs (below one second: none), the package that
// contributed it, the workspace, the source word (else the options'), and
// authorised when it comes from the user's configuration, a plug-in package
// or the project (a project's server still needs the user's launch
// approval); the known servers' overrides; a project server runs in the
// workspace unless it names a directory; then applyMCPIsolation.
plugin::Spec pluginSpecFromEntryWithOptions(std::string_view root, const config::PluginEntry& entry,
                                            const PluginSpecOptions& opts);
// One spec per entry, in entry order.
std::vector<plugin::Spec> PluginSpecsForRootWithOptions(const std::vector<config::PluginEntry>& entries,
                                                        std::string_view root, const PluginSpecOptions& opts);

// Entry name -> owning package, for the configured entries a plug-in package
// contributed; empty without a configuration.
std::map<std::string, std::string> pluginPackageOwners(const config::Config* cfg);

// Tool name -> time-out for each entry with a non-blank (trimmed) name and
// a value above zero; empty when none survives.
std::map<std::string, Duration> toolTimeoutDurations(const std::map<std::string, int64_t>& seconds);

// A spec without a message limit takes the options'; a blank process mode
// becomes "host". With a state home: the server's
// private state directory, and for a "confined" server the sandbox (enforced,
// minimal writes, the state directory then the runtime's write roots, the
// runtime's forbidden reads and network switch).
void applyMCPIsolation(plugin::Spec& spec, std::string_view root, const PluginSpecOptions& opts);

// Every spec through the known-server overrides.
std::vector<plugin::Spec> applyKnownPluginOverrides(std::vector<plugin::Spec> specs, std::string_view root);

// The servers a host session hands in, ready for this runtime: the known
// overrides; the options' default time-outs where they set none; the
// workspace, the launch manager and the source "host_session" where blank;
// authorised unless they ask for launch approval; applyMCPIsolation.
std::vector<plugin::Spec> prepareHostSessionSpecs(std::vector<plugin::Spec> specs, std::string_view root,
                                                  const PluginSpecOptions& opts);

// A spec added while the session runs: the options' launch manager, a blank
// source and a missing default start-up time-out from the options, then
// applyMCPIsolation.
plugin::Spec prepareAddedSpec(plugin::Spec spec, std::string_view root, const PluginSpecOptions& opts);

// The capability inventory: every configured entry (enabled or not) with its
// spec, where a host-session spec replaces the configured entry and spec of
// its (trimmed) name and follows the configured ones. The host-session names
// join `enabled`.
struct ServerInventory {
  std::vector<config::PluginEntry> entries;
  std::vector<plugin::Spec> specs;
  ServerInventory();
  ~ServerInventory();
  ServerInventory(ServerInventory&&) noexcept;
  ServerInventory& operator=(ServerInventory&&) noexcept;
};
ServerInventory capabilityServerInventory(const std::vector<config::PluginEntry>& entries, std::string_view root,
                                          const std::vector<plugin::Spec>& host_specs,
                                          std::set<std::string, std::less<>>* enabled, const PluginSpecOptions& opts);
ServerInventory mergeHostSessionCapabilitySpecs(const std::vector<config::PluginEntry>& entries,
                                                const std::vector<plugin::Spec>& specs,
                                                const std::vector<plugin::Spec>& host_specs);

// The launch approval of a server a project declares, as a run of `root`
// checks it: the spec that run starts (pluginSpecFromEntryWithOptions with
// the data home's launch manager) approved as it launches now, its stored
// launcher pin applied and nothing resolved. A server that needs no launch
// approval is left alone. Fails when the launch cannot be described (its
// program is not found) or the store cannot be written.
Error ApproveMCPServerLaunch(const Context& ctx, std::string_view root, const config::PluginEntry& entry);
// Whether a run of `root` would refuse to start the server as it is declared
// now for want of the user's launch approval (not for a server that needs
// none, nor for one whose launch fails otherwise, say its program is
// missing).
bool MCPServerLaunchAwaitsApproval(const Context& ctx, std::string_view root, const config::PluginEntry& entry);
// The user's approval of a project server: its launch (above), then its
// activation, recorded enabled for what it declares now. Nothing is enabled
// when the launch cannot be approved.
Error ApproveProjectMCPServer(const Context& ctx, std::string_view root, const config::PluginEntry& entry);

// One warning notice naming the project's servers that wait for the user's
// decision or changed since they were enabled, each reported once per
// process for its data home, workspace, name, decision and launch line.
void emitProjectMCPDecisionNotice(const event::SinkPtr& sink, const config::Config* cfg, std::string_view root);

}  // namespace tw::boot
