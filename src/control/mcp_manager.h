#pragma once

// The controller's MCP manager: the runtime's tool registry, through which
// MCP servers' tools are offered, and the host profile the session runs
// under. Thread-safe (mu_, a leaf of the controller's locks).

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/sync.h"

namespace tw {
class Context;
}  // namespace tw

namespace tw::tool {
class Registry;
}  // namespace tw::tool

namespace tw::control {

// The connected MCP servers as far as @-references need them: their names
// and the text of one of their resources.
class mcpResourceHost {
 public:
  virtual ~mcpResourceHost() = default;
  virtual std::vector<std::string> ServerNames() const = 0;
  virtual Result<std::string> ReadResource(const Context& ctx, const std::string& server, const std::string& uri) = 0;
};

class mcpManager {
 public:
  mcpManager();
  // The registry and the profile; a profile other than "interactive-v1" or
  // "desktop-apps-2026-01-26-v1" is "core-v1".
  void init(std::shared_ptr<tool::Registry> registry, const std::string& host_profile);
  std::shared_ptr<tool::Registry> registry() const;
  std::string hostProfileOf() const;
  // The MCP servers of the session (null: none connected).
  void setResourceHost(std::shared_ptr<mcpResourceHost> host);
  std::vector<std::string> serverNames() const;
  // "no MCP servers connected" without servers; `no MCP server named %q`
  // for a name that is not among them.
  Result<std::string> readResource(const Context& ctx, const std::string& server, const std::string& uri) const;

 private:
  mutable Mutex mu_;
  std::shared_ptr<tool::Registry> reg_;         // guarded by mu_
  std::string host_profile_ = "core-v1";        // guarded by mu_
  std::shared_ptr<mcpResourceHost> resources_;  // guarded by mu_
};

}  // namespace tw::control
