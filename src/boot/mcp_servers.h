#pragma once

// The MCP servers of a runtime: the host, the launch spec of each enabled
// server entry, and one lazy toolset per server in the runtime's registry
// (nothing starts while the runtime is built). A changed tool list of a
// connected server replaces that server's tools in the registry.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace tw::config {
struct Config;
struct PluginEntry;
}  // namespace tw::config
namespace tw::mcplaunch {
class Manager;
}  // namespace tw::mcplaunch
namespace tw::plugin {
class Host;
struct Spec;
}  // namespace tw::plugin
namespace tw::tool {
class Registry;
}  // namespace tw::tool
namespace tw::control {
class mcpResourceHost;
}  // namespace tw::control

namespace tw::boot {

// The defaults every spec of one assembly shares.
struct PluginSpecOptions {
  Duration DefaultStartupTimeout{};
  Duration DefaultCallTimeout{};
  std::shared_ptr<mcplaunch::Manager> LaunchManager;
  std::string ConfigSource;
  std::string StateHome;  // blank: no state directories
};

// The launch spec of one configured entry.
plugin::Spec pluginSpecFromEntryWithOptions(std::string_view root, const config::PluginEntry& entry,
                                            const PluginSpecOptions& opts);

struct MCPServers {
  std::shared_ptr<plugin::Host> host;
  std::shared_ptr<control::mcpResourceHost> resources;  // for the controller
  // Ends the toolsets' starts, the subscription and the host.
  std::function<void()> close;
};

// `profile`: "interactive-v1" or "desktop-apps-2026-01-26-v1", else "core-v1".
// A server that `admits` refuses (the agent preset's choice) gets no
// toolset, so nothing of the runtime can start it; none admits every one.
MCPServers buildMCPServers(const config::Config& cfg, const std::string& root, const std::string& profile,
                           const std::shared_ptr<tool::Registry>& registry,
                           const std::function<bool(std::string_view)>& admits = {});

}  // namespace tw::boot
