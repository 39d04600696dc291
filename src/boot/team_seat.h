#pragma once

// What a runtime of a team member's seat adds: the team tools, through
// which the member coordinates with the others.

#include <memory>
#include <string>
#include <vector>

namespace tw::team {
class Seat;
}  // namespace tw::team
namespace tw::tool {
class Registry;
class TeamLink;
}  // namespace tw::tool

namespace tw::boot {

struct TeamTools {
  // The link the tools reach the team through; they refuse until the team
  // service binds its directory.
  std::shared_ptr<tool::TeamLink> link;
  // The names of the team tools, for the model-visible tool surface.
  std::vector<std::string> names;
};

// For a seat: registers the team tools over a new link (the registry's
// admission, the agent preset's, may refuse some) and returns the link and
// their names; nothing without a seat.
TeamTools addTeamTools(tool::Registry& registry, const std::shared_ptr<team::Seat>& seat);

}  // namespace tw::boot
