// Who may change what in the team, and which changes need the user's
// approval.

#include "team/seat.h"

namespace tw::team {

bool AgentChange::RequiresApproval(const teamroster::Agent& a) const {
  if (Role && *Role != a.role) return true;
  if (Instructions && *Instructions != a.instructions) return true;
  if (Model && a.sessionPath.empty() && *Model != a.initialModel) return true;
  if (Folder && !Folder->empty() && *Folder != a.folder) return true;
  return false;
}

}  // namespace tw::team
