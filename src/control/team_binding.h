#pragma once

// The team member's seat a controller serves: the seat as the controller
// sees it, the team work of the turn that runs now, and the binding that
// holds both behind a lock of its own.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/sync.h"

namespace tw::team {
class Seat;
class Service;
struct SeatRef;
struct Projection;
}  // namespace tw::team

namespace tw::control {

// The seat a controller serves. Thread-safe.
class TeamSeat {
 public:
  virtual ~TeamSeat() = default;
  // What the seat's model is told of itself, the team, its group and the
  // shared memory; the error of a seat whose agent left the roster.
  virtual Result<team::Projection> Projection() const = 0;
  // The team service (may be null) and the seat's reference.
  virtual std::pair<std::shared_ptr<team::Service>, team::SeatRef> Team() const = 0;
};

// The controller's view of a team package seat; null for a null seat.
std::shared_ptr<TeamSeat> TeamSeatOf(std::shared_ptr<team::Seat> seat);

// The team work of one turn; all empty while no team delivery runs.
struct teamTurn {
  std::string id;  // empty: the controller's current turn id stands for it
  std::vector<std::string> serving;
  std::vector<std::string> consumed;
  std::vector<std::string> steps;
  std::string ceiling;  // a tool approval mode; empty: none
};

// The seat and the team turn of a controller. seat and preset_fingerprint
// are set once before the controller is shared; the lock covers the copy
// of one field in or out and nothing is taken under it (a leaf, so it
// needs no place in the rank table).
struct teamBinding {
  mutable Mutex mu{"controller team binding"};
  std::shared_ptr<TeamSeat> seat;  // guarded by mu
  teamTurn turn;                   // guarded by mu
  std::string preset_fingerprint;  // guarded by mu

  std::shared_ptr<TeamSeat> bound() const {
    std::lock_guard lock(mu);
    return seat;
  }
};

}  // namespace tw::control
