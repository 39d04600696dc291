#pragma once

// The MCP servers of a runtime: the host, the launch spec of each enabled
// server entry, one lazy toolset per server in the runtime's registry
// (nothing starts while the runtime is built), and the MCP capability
// runtime over every configured server: it keeps the prefixes of servers
// that are off suspended and replaces a connected server's tools in the
// registry when its tool list changes.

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
namespace tw::capability {
class MCPCapabilityRuntime;
struct Catalog;
}  // namespace tw::capability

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
  // What the controller's own connections need: the default call time-out
  // and the completion of a spec with the launch authorisation, the default
  // start-up time-out and the private state directory.
  Duration default_call_timeout{};
  std::function<plugin::Spec(plugin::Spec)> configure_spec;
  std::shared_ptr<capability::MCPCapabilityRuntime> runtime;
  // Ends the toolsets' starts, the runtime's subscription and the host.
  std::function<void()> close;
};

// `profile`: "interactive-v1" or "desktop-apps-2026-01-26-v1", else "core-v1".
// A server that `admits` refuses (the agent preset's choice) gets no
// toolset, so nothing of the runtime can start it, and the capability
// runtime keeps it off; none admits every one. `catalog` is the capability
// catalog the runtime hands its front ends.
MCPServers buildMCPServers(const config::Config& cfg, const std::string& root, const std::string& profile,
                           const std::shared_ptr<tool::Registry>& registry,
                           const std::function<bool(std::string_view)>& admits = {},
                           std::function<capability::Catalog()> catalog = nullptr);

}  // namespace tw::boot
