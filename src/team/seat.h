#pragma once

// The team service's round book as a team member's seat reaches it: the
// seat names its member and group, and its session controller reports the
// seat's activity (each event, and when a tool call starts and finishes),
// which the round work reads to tell a working seat from a stalled one.
// The book lives in memory and is lost at restart.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/result.h"
#include "base/sync.h"

namespace tw::agentpreset {
struct Preset;
}  // namespace tw::agentpreset

namespace tw::team {

// One member's seat in one group.
struct SeatRef {
  std::string agent_id;
  std::string group_id;
  friend auto operator<=>(const SeatRef&, const SeatRef&) = default;
};

inline constexpr std::string_view kObservationToolStarted = "tool_started";
inline constexpr std::string_view kObservationToolFinished = "tool_finished";
inline constexpr std::string_view kObservationEvent = "event";

// Activity a seat reports. Only "tool_started" and "tool_finished" carry
// meaning; any other kind counts as activity alone.
struct Observation {
  std::string kind;
  WallTime at{};
};

// When the seat last reported anything, and since when its running tool
// call runs (zero when none).
struct SeatActivity {
  WallTime last_event{};
  WallTime tool_since{};
  friend bool operator==(const SeatActivity&, const SeatActivity&) = default;
};

class Service {
 public:
  // Records a seat's activity; a reference without a group is ignored.
  void Observed(const SeatRef& ref, const Observation& o);
  // The seat's activity; zero when none was reported.
  SeatActivity Seen(const SeatRef& ref) const;
  // Forgets the seat's activity (a new turn of the seat begins).
  void Reset(const SeatRef& ref);

 private:
  // The innermost lock of the team's work: one map operation at a time.
  mutable Mutex mu_{"team roundBook mu", LockRank::kTeamRoundBook};
  std::map<SeatRef, SeatActivity> activity_;  // guarded by mu_
};

// A team member's seat: the team service it belongs to, its reference and,
// when the team defines one for the member, the member's agent preset.
class Seat {
 public:
  // The member's preset as the team defines it now (read at every runtime
  // build of the seat), or why it cannot be had.
  using PresetDefinitionFunc = std::function<Result<agentpreset::Preset>()>;

  Seat(std::shared_ptr<Service> service, SeatRef ref, PresetDefinitionFunc preset = nullptr)
      : service_(std::move(service)), ref_(std::move(ref)), preset_(std::move(preset)) {}
  std::pair<std::shared_ptr<Service>, SeatRef> Team() const { return {service_, ref_}; }
  // Whether the seat offers a preset definition; a runtime of a seat that
  // offers one runs that preset and nothing else is consulted.
  bool OffersPresetDefinition() const { return static_cast<bool>(preset_); }
  // The definition; only to be asked when offered.
  Result<agentpreset::Preset> PresetDefinition() const;

 private:
  std::shared_ptr<Service> service_;
  SeatRef ref_;
  PresetDefinitionFunc preset_;
};

}  // namespace tw::team
