// The team member's seat a controller serves: the binding of the seat and
// of the running turn's team work, the team tail every model turn of a seat
// carries, and the seat's activity as the team's round book sees it (every
// event the seat emits, a started tool call as "tool_started" and a tool
// result as "tool_finished").

#include "control/controller.h"
#include "control/team_binding.h"
#include "event/event.h"
#include "hostframe/hostframe.h"
#include "team/seat.h"
#include "tool/bindings.h"

namespace tw::control {
namespace {

// The seat of the team package; its texts are read from the roster anew.
class seatView final : public TeamSeat {
 public:
  explicit seatView(std::shared_ptr<team::Seat> seat) : seat_(std::move(seat)) {}

  Result<team::Projection> Projection() const override { return seat_->Projection(); }

  std::pair<std::shared_ptr<team::Service>, team::SeatRef> Team() const override { return seat_->Team(); }

 private:
  std::shared_ptr<team::Seat> seat_;
};

}  // namespace

std::shared_ptr<TeamSeat> TeamSeatOf(std::shared_ptr<team::Seat> seat) {
  if (!seat) return nullptr;
  return std::make_shared<seatView>(std::move(seat));
}

void Controller::startTeam(std::shared_ptr<TeamSeat> seat, const std::shared_ptr<tool::TeamLink>& link,
                           std::string preset_fingerprint) {
  // Runs inside New, before any other task sees the controller.
  team_.seat = std::move(seat);
  team_.preset_fingerprint = std::move(preset_fingerprint);
  if (link) link->Bind(newTeamDirectory());
}

std::shared_ptr<TeamSeat> Controller::BoundTeamSeat() const {
  return team_.bound();
}

std::string Controller::TeamPresetFingerprint() const {
  std::lock_guard lock(team_.mu);
  return team_.preset_fingerprint;
}

teamTurn Controller::currentTeamTurn() const {
  std::lock_guard lock(team_.mu);
  return team_.turn;
}

Result<std::string> Controller::withTeamTail(std::string_view input) {
  std::shared_ptr<TeamSeat> seat = team_.bound();
  if (!seat) return std::string(input);
  TW_ASSIGN_OR_RETURN(team::Projection p, seat->Projection());
  if (p.Identity.empty()) return Error::New("team seat has no current identity");
  const std::pair<std::string_view, std::string_view> sections[] = {
      {"agent-identity", p.Identity},
      {"team-roster", p.Roster},
      {"group-roster", p.Group.empty() ? std::string_view("This seat is not in a current group.") : p.Group},
      {"shared-memory", p.Memory},
  };
  std::string out(input);
  out += "\n\n";
  for (const auto& [name, text] : sections) {
    if (text.empty()) continue;
    out += hostframe::Block(name, {}, text).String();
  }
  return out;
}

void Controller::observeTeamEvent(const event::Event& e) {
  std::shared_ptr<TeamSeat> seat = team_.bound();
  if (!seat) return;
  auto [service, ref] = seat->Team();
  if (!service || ref.group_id.empty()) return;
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
