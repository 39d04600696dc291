#pragma once

// The session goal's state machine: the stored goal, the reference to the
// last cleared goal and the unknown keys of its stored document, beside the
// run-time activation ("armed" or "disarmed") and stop reason, which are
// never stored. A restored goal never comes back armed.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "goal/goal.h"

namespace tw::goal {

inline constexpr std::string_view kActivationArmed = "armed";
inline constexpr std::string_view kActivationDisarmed = "disarmed";

class Machine {
 public:
  // An empty machine: no goal, "disarmed".
  Machine() = default;
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The current goal as a view, or none.
  std::optional<View> Get() const;
  // An active goal becomes "disarmed" with the trimmed reason as its stop
  // reason; never a new revision. None when there is no goal.
  std::optional<View> Disarm(std::string_view reason);
  // The stored document: {"current": goal or null, "version": 1}, with
  // "cleared" and "clearedAt" while a cleared reference exists and the
  // restored document's unknown keys, keys in ascending byte order.
  Result<std::string> Encode() const;
  // Installs the goal of a stored document (version 1), "disarmed" with the
  // stop reason "cold-restore". A refused document leaves the machine as it
  // was; the error is a goal Error with the code GOAL_UNSUPPORTED_VERSION
  // (or the code of the objective, limit or block reason rule).
  Result<std::optional<View>> Restore(std::string_view document);

 private:
  View viewLocked() const;

  mutable std::mutex mu_;
  std::optional<Snapshot> current_;
  std::string activation_ = std::string(kActivationDisarmed);
  std::string stop_reason_;
  std::optional<Ref> cleared_;
  std::optional<WallTime> cleared_at_;
  std::map<std::string, std::string> extra_;  // key -> raw JSON value
};

}  // namespace tw::goal
