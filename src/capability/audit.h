#pragma once

// The capability audit of a session: the time spent per phase of work.
// Thread-safe.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tw::capability {

class Audit {
 public:
  // Adds ms to one of the phase totals "provider", "tool", "review",
  // "compact", "user", "subagent"; other names and ms <= 0 add nothing.
  void RecordPhaseMs(std::string_view phase, int64_t ms);
  // The total of a phase; 0 for an unknown one.
  int64_t PhaseMs(std::string_view phase) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, int64_t, std::less<>> phase_ms_;  // guarded by mu_
};

}  // namespace tw::capability
