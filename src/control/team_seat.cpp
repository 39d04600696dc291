// The team member's seat a controller serves: every event the seat emits
// is reported to the team's round book as the seat's activity, a started
// tool call as "tool_started" and a tool result as "tool_finished".

#include "control/controller.h"
#include "event/event.h"
#include "team/seat.h"

namespace tw::control {

void Controller::startTeam(std::shared_ptr<team::Seat> seat) {
  team_seat_.store(std::move(seat));
}

void Controller::observeTeamEvent(const event::Event& e) {
  std::shared_ptr<team::Seat> seat = team_seat_.load();
  if (!seat) return;
  auto [service, ref] = seat->Team();
  if (!service) return;
  team::Observation o;
  o.at = RealClock().Now();
  if (e.kind == event::Kind::kToolResult) {
    o.kind = std::string(team::kObservationToolFinished);
  } else if (e.kind == event::Kind::kToolStarted) {
    o.kind = std::string(team::kObservationToolStarted);
  } else {
    o.kind = std::string(team::kObservationEvent);
  }
  service->Observed(ref, o);
}

}  // namespace tw::control
