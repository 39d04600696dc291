/*
 * Registers the team tools over one new shared link when a seat is given; the returned names are
 * the full list, whatever the registry admitted.
 */
#include "boot/team_seat.h"

#include "tool/bindings.h"
#include "tool/builtin/team_tools.h"
#include "tool/registry.h"

namespace tw::boot {

TeamTools addTeamTools(tool::Registry& registry, const std::shared_ptr<team::Seat>& seat) {
  TeamTools out;
  if (!seat) return out;
  out.link = std::make_shared<tool::TeamLink>();
  for (tool::ToolPtr& t : tool::builtin::TeamTools(out.link)) registry.Add(std::move(t));
  out.names = tool::builtin::TeamToolNames();
  return out;
}

}  // namespace tw::boot
