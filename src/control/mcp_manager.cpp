#include "control/mcp_manager.h"

#include <mutex>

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

}  // namespace tw::control
