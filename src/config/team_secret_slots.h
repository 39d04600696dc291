#pragma once

// Team secret slots: secret values of team members, each in a file of its own
// in a private directory of the data home. Team records hold only slot names.

#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace tw::config {

inline constexpr size_t kTeamSecretMinBytes = 4;
inline constexpr size_t kTeamSecretMaxBytes = 16384;

class TeamSecretSlots {
 public:
  std::string dir;  // the slot directory

  // A new slot "ts-<32 hex>" holding the value (4 to 16384 bytes).
  Result<std::string> Save(const Context& ctx, std::string_view value) const;
  // As Save, announcing the slot first by an intent file in `intent_dir`.
  Result<std::string> SaveWithIntent(const Context& ctx, std::string_view value, std::string_view intent_dir) const;
  // The value of a slot, reached only inside the slot directory.
  Result<std::string> Read(std::string_view slot) const;
  // Removes a slot; a missing slot or directory is success.
  Error Remove(std::string_view slot) const;
  // Removes the intents of `intent_dir` and the slots they announce that are
  // not in `published`.
  Error RecoverPending(const Context& ctx, std::string_view intent_dir, const std::set<std::string>& published) const;
  // 64 hex digits: HMAC-SHA-256 of the request under the directory's key.
  Result<std::string> Fingerprint(const Context& ctx, std::string_view request) const;

 private:
  Result<std::string> saveSlot(const Context& ctx, std::string_view value, std::string_view intent_dir) const;
  Error removeUnpublished(std::string_view slot) const;
};

// The store in the data home ("team-secret-slots" beside the credential store).
TeamSecretSlots DefaultTeamSecretSlots();
// "ts-" followed by exactly 32 lower-case hex digits.
bool ValidTeamSecretSlotName(std::string_view name);

}  // namespace tw::config
