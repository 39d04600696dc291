#include "capability/audit.h"

#include <array>

namespace tw::capability {

namespace {
constexpr std::array<std::string_view, 6> kPhases = {"provider", "tool", "review", "compact", "user", "subagent"};
}  // namespace

void Audit::RecordPhaseMs(std::string_view phase, int64_t ms) {
  if (ms <= 0) return;
  bool known = false;
  for (std::string_view p : kPhases) known = known || p == phase;
  if (!known) return;
  std::lock_guard lock(mu_);
  phase_ms_[std::string(phase)] += ms;
}

int64_t Audit::PhaseMs(std::string_view phase) const {
  std::lock_guard lock(mu_);
  auto it = phase_ms_.find(phase);
  return it == phase_ms_.end() ? 0 : it->second;
}

}  // namespace tw::capability
