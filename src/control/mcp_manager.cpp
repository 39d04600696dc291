#include "control/mcp_manager.h"

#include <algorithm>
#include <mutex>

#include "base/error.h"

namespace tw::control {

namespace {

std::string knownProfile(const std::string& profile) {
  if (profile == "interactive-v1" || profile == "desktop-apps-2026-01-26-v1") return profile;
  return "core-v1";
}

}  // namespace

mcpManager::mcpManager() : mu_("controller mcp", LockRank::kControllerMCP) {}

void mcpManager::init(std::shared_ptr<tool::Registry> registry, const std::string& host_profile) {
  std::lock_guard lock(mu_);
  reg_ = std::move(registry);
  host_profile_ = knownProfile(host_profile);
}

std::shared_ptr<tool::Registry> mcpManager::registry() const {
  std::lock_guard lock(mu_);
  return reg_;
}

std::string mcpManager::hostProfileOf() const {
  std::lock_guard lock(mu_);
  return knownProfile(host_profile_);
}

void mcpManager::setResourceHost(std::shared_ptr<mcpResourceHost> host) {
  std::lock_guard lock(mu_);
  resources_ = std::move(host);
}

std::vector<std::string> mcpManager::serverNames() const {
  std::shared_ptr<mcpResourceHost> host;
  {
    std::lock_guard lock(mu_);
    host = resources_;
  }
  return host ? host->ServerNames() : std::vector<std::string>{};
}

Result<std::string> mcpManager::readResource(const Context& ctx, const std::string& server,
                                             const std::string& uri) const {
  std::shared_ptr<mcpResourceHost> host;
  {
    std::lock_guard lock(mu_);
    host = resources_;
  }
  std::vector<std::string> names = host ? host->ServerNames() : std::vector<std::string>{};
  if (names.empty()) return Error::New("no MCP servers connected");
  if (std::find(names.begin(), names.end(), server) == names.end()) {
    return Errorf("no MCP server named %q", server);
  }
  return host->ReadResource(ctx, server, uri);
}

}  // namespace tw::control
