#pragma once

// The MCP servers of a runtime: the host, the servers a host session hands
// in (connected while the runtime is built; one that fails gets its cached
// tools and a notice), the launch spec of each enabled server entry, one
// lazy toolset per configured server in the runtime's registry (none of them
// starts while the runtime is built), and the MCP capability
// runtime over every configured server: it keeps the prefixes of servers
// that are off suspended and replaces a connected server's tools in the
// registry when its tool list changes.

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "boot/plugin_specs.h"
#include "capability/catalog.h"
#include "event/sink.h"
#include "plugin/spec.h"
#include "tool/registry.h"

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
namespace tw::skill {
struct Skill;
}  // namespace tw::skill

namespace tw::boot {

struct MCPServers {
  std::shared_ptr<plugin::Host> host;
  // What the controller's own connections need: the default call time-out
  // and the completion of a spec with the launch authorisation, the default
  // start-up time-out and the private state directory.
  Duration default_call_timeout{};
  std::function<plugin::Spec(plugin::Spec)> configure_spec;
  std::shared_ptr<capability::MCPCapabilityRuntime> runtime;
  // The defaults of every spec of the runtime (install_source's servers
  // are made with them), and the capability inventory's specs.
  PluginSpecOptions spec_options;
  std::vector<plugin::Spec> capability_specs;
  // Cancelled when the servers close; the host's connections live in it.
  Context owner;
  // Ends the toolsets' starts, the runtime's subscription and the host.
  std::function<void()> close;
};

// What the MCP servers of one runtime are made from.
struct MCPServerInputs {
  const config::Config* cfg = nullptr;
  std::string root;
  // "interactive-v1" or "desktop-apps-2026-01-26-v1", else "core-v1".
  std::string profile;
  std::shared_ptr<tool::Registry> registry;
  // A server that `admits` refuses (the agent preset's choice) gets no
  // toolset, so nothing of the runtime can start it, and the capability
  // runtime keeps it off; none admits every one.
  std::function<bool(std::string_view)> admits;
  // The capability catalog the runtime hands its front ends.
  std::function<capability::Catalog()> catalog;
  // The servers a host session hands in: connected now, each within 5 s.
  std::vector<plugin::Spec> extra;
  event::SinkPtr sink;  // the project MCP notice and failed starts
  // When set, the standard error of every server process.
  std::function<void(std::string_view)> stderr_writer;
  // The runtime's write roots, forbidden read roots and network switch,
  // for confined servers.
  std::vector<std::string> write_roots;
  std::vector<std::string> forbid_read_roots;
  bool network = false;
  bool host_loopback = false;  // [sandbox] host_loopback
};

MCPServers buildMCPServers(const MCPServerInputs& in);

// A writer of servers' standard error onto `err` (which must outlive the
// runtime), one write at a time; none for a null stream.
std::function<void(std::string_view)> serverStderrWriter(std::ostream* err);

// The MCP tools a skill of a plug-in package may use: the registered tools
// of its package's servers, then, for each of its package's servers that is
// not registered, the tools of its current cached schema (their visible
// names without the spec's raw prefix). A skill outside any package gets
// none.
std::vector<tool::MCPBinding> skillMCPBindings(const tool::Registry* registry, const std::vector<plugin::Spec>& specs,
                                               const capability::CachedTools& cached, const capability::FreshMap& fresh,
                                               const skill::Skill& skill);
// The bindings function of the runtime skill store over the capability
// inventory's specs and their cached schemas for the host's profile (read
// once, now); the registry is held weakly.
std::function<std::vector<tool::MCPBinding>(const skill::Skill&)> skillMCPBindingsFunc(
    const std::shared_ptr<tool::Registry>& registry, const MCPServers& servers);

// What install_source does to the runtime's MCP servers: start a server it
// installed (its launch approved first when it needs one; its tools replace
// any of the same prefix; the capability runtime takes it in, so that
// use_capability reaches it in the same session) and stop one it removed.
// The tool is made before the servers, so they are bound later; until then
// both refuse.
class InstallSourceServers {
 public:
  struct Connected {
    int64_t tool_count = -1;
    std::function<void()> undo;  // stops it again and withdraws its launch grant
  };
  void Bind(const MCPServers& servers, const std::string& root, std::shared_ptr<tool::Registry> registry,
            std::function<void(std::string_view)> stderr_writer);
  Result<Connected> Add(const config::PluginEntry& entry) const;
  bool Remove(std::string_view name) const;

 private:
  std::shared_ptr<plugin::Host> host_;
  std::weak_ptr<capability::MCPCapabilityRuntime> runtime_;
  std::string root_;
  // Weak: the registry holds install_source, which holds this.
  std::weak_ptr<tool::Registry> registry_;
  PluginSpecOptions opts_;
  Context owner_;
  std::function<void(std::string_view)> stderr_;
};

}  // namespace tw::boot
