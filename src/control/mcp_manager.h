#pragma once

// The controller's MCP manager: the runtime's tool registry, through which
// MCP servers' tools are offered, and the host profile the session runs
// under. Thread-safe (mu_, a leaf of the controller's locks).

#include <memory>
#include <string>

#include "base/sync.h"

namespace tw::tool {
class Registry;
}  // namespace tw::tool

namespace tw::control {

class mcpManager {
 public:
  mcpManager();
  // The registry and the profile; a profile other than "interactive-v1" or
  // "desktop-apps-2026-01-26-v1" is "core-v1".
  void init(std::shared_ptr<tool::Registry> registry, const std::string& host_profile);
  std::shared_ptr<tool::Registry> registry() const;
  std::string hostProfileOf() const;

 private:
  mutable Mutex mu_;
  std::shared_ptr<tool::Registry> reg_;   // guarded by mu_
  std::string host_profile_ = "core-v1";  // guarded by mu_
};

}  // namespace tw::control
