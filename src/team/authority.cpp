// Who may change what in the team, and which changes need the user's
// approval.

#include "team/seat.h"

namespace tw::team {

// Looks only at fields that are set and differ exactly from what is stored, so sending the present
// role again needs no approval while "reviewer " instead of "reviewer" does.
bool AgentChange::RequiresApproval(const teamroster::Agent& a) const {
  if (Role && *Role != a.role) return true;
  if (Instructions && *Instructions != a.instructions) return true;
  // Counts only before the agent has a session; with a sessionPath a different model asks for
  // nothing.
  if (Model && a.sessionPath.empty() && *Model != a.initialModel) return true;
  // An empty folder is passed over even when the agent has one.
  if (Folder && !Folder->empty() && *Folder != a.folder) return true;
  return false;
}

}  // namespace tw::team

namespace tw::team {

// Tries the id before the name and returns null if neither fits. The pointer leads into the given
// roster and is valid only as long as that agent stays in place there.
teamroster::Agent* agentByRef(teamroster::Roster& roster, std::string_view ref) {
  if (teamroster::Agent* a = roster.FindAgent(ref)) return a;
  return roster.AgentNamed(ref);
}

// Accepts an id only, so an agent's display name cannot stand in for its identity.
Result<teamroster::Agent*> callerAgent(teamroster::Roster& roster, const Caller& caller) {
  teamroster::Agent* a = roster.FindAgent(caller.Agent);
  if (!a) return teamroster::kErrNoSuchAgent;
  return a;
}

Error authorizeCreate(teamroster::Roster& roster, const Caller& caller) {
  TW_ASSIGN_OR_RETURN(teamroster::Agent * self, callerAgent(roster, caller));
  return self->main ? Error() : kErrNotMainAgent;
}

Result<teamroster::Agent*> authorizeUpdate(teamroster::Roster& roster, std::string_view ref, const Caller& caller) {
  TW_ASSIGN_OR_RETURN(teamroster::Agent * self, callerAgent(roster, caller));
  teamroster::Agent* target = ref.empty() ? self : agentByRef(roster, ref);
  // Comes before the check of rights, so an unknown reference gives the same error to every known
  // caller.
  if (!target) return teamroster::kErrNoSuchAgent;
  if (target->id == self->id || self->main) return target;
  return kErrOnlyItself;
}

Error Service::CheckCreateAgent(const Caller& caller) const {
  TW_ASSIGN_OR_RETURN(teamroster::Roster roster, teamroster::Load(store_));
  return authorizeCreate(roster, caller);
}

Result<std::pair<uint64_t, teamroster::Agent>> Service::AgentForUpdateAt(const Caller& caller,
                                                                         std::string_view ref) const {
  TW_ASSIGN_OR_RETURN(teamroster::Roster roster, teamroster::Load(store_));
  TW_ASSIGN_OR_RETURN(teamroster::Agent * target, authorizeUpdate(roster, ref, caller));
  // Revision and agent come from one load and so belong together. The agent is copied because the
  // roster ends with this function.
  return std::make_pair(roster.revision, *target);
}

Result<teamroster::Agent> Service::AgentForUpdate(const Caller& caller, std::string_view ref) const {
  TW_ASSIGN_OR_RETURN(auto at, AgentForUpdateAt(caller, ref));
  return std::move(at.second);
}

}  // namespace tw::team
