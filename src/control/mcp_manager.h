#pragma once

// The controller's MCP manager: the binding between the controller, the MCP
// server host of its workspace root and the runtime's tool registry. It
// connects servers and registers their tools under their prefix, registers
// lazy tools for servers that start on first use, withdraws or suspends a
// server's tools, and answers the read questions about the host. It carries
// no policy (agent presets, configuration sources and activation decisions
// are the management operations' concern, mcp_servers.cpp).
//
// Thread-safe: mu_ (a leaf of the controller's locks) is held only to read
// the fields and to create the host; connections, listings and registry
// changes run outside it. A host handed in by runtime assembly may be
// shared with other runtimes and is never closed here; a host this manager
// created on its first connection is closed with the controller.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"

namespace tw::plugin {
class Host;
struct Spec;
struct Prompt;
struct Failure;
struct CapabilityView;
}  // namespace tw::plugin

namespace tw::tool {
class Registry;
class Tool;
}  // namespace tw::tool

namespace tw::control {

class mcpManager {
 public:
  mcpManager();
  ~mcpManager();
  mcpManager(const mcpManager&) = delete;
  mcpManager& operator=(const mcpManager&) = delete;

  // The registry and the profile of a host created here; a profile other
  // than "interactive-v1" or "desktop-apps-2026-01-26-v1" is "core-v1".
  void init(std::shared_ptr<tool::Registry> registry, const std::string& host_profile);
  // The host of the workspace root that runtime assembly built (null: one
  // is created on the first connection).
  void setHost(std::shared_ptr<plugin::Host> host);
  // Ends the lifetime context (lazy starts and connections) and closes a
  // host created here. Idempotent.
  void close();

  std::string hostProfileOf() const;
  std::shared_ptr<plugin::Host> hostRef() const;
  std::shared_ptr<tool::Registry> registry() const;

  // Connects the server and (re)registers its tools; a server already
  // connected is not started again, its current tools are registered.
  Result<int> connectSpec(const plugin::Spec& spec);
  // Registers the server's current tools when connected, else its lazy
  // tools (from the cached schema of this profile, if any).
  Result<int> registerSpecOnDemand(const plugin::Spec& spec);
  // True when the server was connected and is now removed (its tools too).
  bool disconnect(const std::string& server);
  // The number of the server's tools removed from the registry.
  size_t removeToolPrefix(const std::string& server);
  // Removes the server's tools and keeps them out until it is connected or
  // registered again; true when a registry exists.
  bool suspendToolPrefix(const std::string& server);
  void registerTool(std::shared_ptr<const tool::Tool> t);

  std::vector<std::string> serverNames() const;
  bool hasServer(const std::string& server) const;
  std::vector<plugin::Prompt> prompts() const;
  std::vector<plugin::Failure> failures() const;
  // "no MCP servers connected" without a host.
  Result<std::string> readResource(const Context& ctx, const std::string& server, const std::string& uri) const;
  // The host's capability views; without a host, those of its profile.
  std::vector<plugin::CapabilityView> capabilityViews() const;

 private:
  struct fields {
    std::shared_ptr<plugin::Host> host;
    std::shared_ptr<tool::Registry> reg;
    Context ctx;
  };
  // Creates the host when there is none (under mu_), then reads the fields.
  Result<fields> hostOnDemand();
  void registerTools(const std::shared_ptr<tool::Registry>& reg, const std::string& server,
                     const std::vector<std::shared_ptr<const tool::Tool>>& tools);

  mutable Mutex mu_;
  std::shared_ptr<plugin::Host> host_;    // guarded by mu_
  std::shared_ptr<tool::Registry> reg_;   // guarded by mu_
  std::string host_profile_ = "core-v1";  // guarded by mu_
  bool owns_host_ = false;                // guarded by mu_
  bool closed_ = false;                   // guarded by mu_
  Context plugin_ctx_;                    // guarded by mu_
  std::function<void()> cancel_;          // guarded by mu_
};

}  // namespace tw::control
