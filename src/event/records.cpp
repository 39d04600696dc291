/*
 * Decides which turn statuses are final, passes write approvals through and holds the JSON
 * definitions of the records.
 */
#include "event/records.h"

namespace tw::event {

bool Terminal(std::string_view status) {
  // An empty or unknown status matches nothing and so counts as not terminal.
  return status == kStatusCompleted || status == kStatusFailed || status == kStatusInterrupted ||
         status == kStatusProtocolFailed || status == kStatusRecoveryRequired;
}

std::shared_ptr<const WriteAccessApproval> NormalizeWriteAccessApproval(
    std::shared_ptr<const WriteAccessApproval> approval) {
  // Hands back the same shared object, so null stays null.
  return approval;
}

TW_JSON_DEFINE(Todo);
TW_JSON_DEFINE(ShellExecution);
TW_JSON_DEFINE(WriteAccessApproval);
TW_JSON_DEFINE(ContextMaintenance);
TW_JSON_DEFINE(SessionOperationInfo);
TW_JSON_DEFINE(MaintenanceState);
TW_JSON_DEFINE(RecoveryStatus);
TW_JSON_DEFINE(WorkspaceRevision);
TW_JSON_DEFINE(WorkspacePathChange);
TW_JSON_DEFINE(TeamUsageAttribution);
TW_JSON_DEFINE(PendingInteraction);
TW_JSON_DEFINE(RuntimeStateSnapshot);

}  // namespace tw::event
