// The projection of a seat: the texts its model is given of itself, the
// team, its group and the shared memory, built afresh at every ask.

#include "team/seat.h"
#include "team/texts.h"

namespace tw::team {

Result<team::Projection> Service::Projection(std::string_view agent_id, std::string_view group_id) const {
  TW_ASSIGN_OR_RETURN(teamroster::Roster roster, teamroster::Load(store_));
  const teamroster::Agent* agent = roster.FindAgent(agent_id);
  if (!agent) return teamroster::kErrNoSuchAgent;
  team::Projection out;
  out.Identity = renderIdentity(*agent);
  out.Roster = renderRoster(agent->id, roster);
  const teamroster::Group* g = group_id.empty() ? nullptr : roster.FindGroup(group_id);
  const bool show_group = g && g->IsMember(agent->id);
  if (show_group) out.Group = renderGroup(roster, *g);
  out.Memory = renderMemory(SeatRef{agent->id, std::string(group_id)}, show_group);
  return out;
}

Result<team::Projection> Seat::Projection() const {
  if (!service_) return teamroster::kErrNoSuchAgent;
  return service_->Projection(ref_.agent_id, ref_.group_id);
}

}  // namespace tw::team
