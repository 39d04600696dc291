#include "team/seat.h"

#include <mutex>

#include "agentpreset/preset.h"

namespace tw::team {

Result<agentpreset::Preset> Seat::PresetDefinition() const {
  if (!preset_) return Error::New("team seat defines no agent preset");
  return preset_();
}

void Service::Observed(const SeatRef& ref, const Observation& o) {
  if (ref.group_id.empty()) return;
  std::lock_guard lock(mu_);
  SeatActivity& a = activity_[ref];
  a.last_event = o.at;
  if (o.kind == kObservationToolStarted) {
    // A start while another call runs keeps the earlier time.
    if (a.tool_since == WallTime{}) a.tool_since = o.at;
  } else if (o.kind == kObservationToolFinished) {
    a.tool_since = WallTime{};
  }
}

SeatActivity Service::Seen(const SeatRef& ref) const {
  std::lock_guard lock(mu_);
  auto it = activity_.find(ref);
  return it == activity_.end() ? SeatActivity{} : it->second;
}

void Service::Reset(const SeatRef& ref) {
  std::lock_guard lock(mu_);
  activity_.erase(ref);
}

}  // namespace tw::team
