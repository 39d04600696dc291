/*
 * Counts write permissions per digest of the exact argument bytes; one method grants or revokes
 * them, the other spends them singly.
 */
#include "control/owners.h"

#include <mutex>

#include "base/crypto.h"

namespace tw::control {

memoryManager::memoryManager()
    : mu_("controller memory", LockRank::kControllerMemory),
      write_mu_("controller memory writeMu", LockRank::kControllerMemoryWrite) {}

void memoryManager::noteAutoWrite(std::string_view args, bool allowed) {
  const std::string key = Sha256Hex(args);
  std::lock_guard lock(mu_);
  if (allowed) {
    ++auto_writes_[key];
  } else {
    // Drops the whole count, so two grants followed by one refusal leave nothing to claim.
    auto_writes_.erase(key);
  }
}

bool memoryManager::claimAutoWrite(std::string_view args) {
  const std::string key = Sha256Hex(args);
  std::lock_guard lock(mu_);
  auto it = auto_writes_.find(key);
  if (it == auto_writes_.end() || it->second <= 0) return false;
  // Erasing at zero keeps spent keys from piling up: after two grants, a third claim finds no
  // entry.
  if (--it->second == 0) auto_writes_.erase(it);
  return true;
}

}  // namespace tw::control
