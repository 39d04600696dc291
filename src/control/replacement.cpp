// The hand-over of a session to a rebuilt controller: the replacement takes
// the session's execution (carrying the old execution generation when both
// use the same runtime), the old controller's background is retired and
// the background scope's jobs report to the replacement from then on (a
// reserved hand-over is finished: its staged steps run).

#include "attachment/service.h"
#include "control/controller.h"
#include "jobs/jobs.h"
#include "session/runtime.h"

namespace tw::control {

namespace {

// The attachment scope part of an owner identity ("<host>\0<scope>").
std::string scopeOf(const std::string& owner_identity) {
  const size_t at = owner_identity.find('\0');
  return at == std::string::npos ? owner_identity : owner_identity.substr(at + 1);
}

}  // namespace

Error ActivateControllerReplacement(const std::shared_ptr<Controller>& old_controller,
                                    const std::shared_ptr<Controller>& new_controller) {
  if (!new_controller) return kErrSessionNotAttached;
  if (old_controller == new_controller) return Error();
  // Set once by New (finalisation drops it, after which no replacement is
  // activated).
  const std::shared_ptr<jobs::SessionBackgroundScope> scope =
      old_controller ? old_controller->background_ : std::shared_ptr<jobs::SessionBackgroundScope>();
  if (old_controller) {
    // A replacement stands for the same workspace and session; the
    // background jobs of one never move to another.
    if (old_controller->workspace_root_ != new_controller->workspace_root_) {
      return Error::New("background ownership cannot cross workspaces");
    }
    if (old_controller->parentSessionID() != new_controller->parentSessionID()) {
      return Error::New("background ownership cannot cross sessions");
    }
    if (scope != new_controller->background_) return Error::New("controller replacement changes the background scope");
    if (old_controller->replacementSourceChanging()) return Error::New("session changed while preparing replacement");
    const std::string session = old_controller->parentSessionID();
    if (old_controller->ToolApprovalMode() != new_controller->ToolApprovalMode() && old_controller->jobs_ &&
        !session.empty() && !old_controller->jobs_->RunningForSession(session).empty()) {
      return Error::New("permission changes require stopping background jobs before replacement");
    }
  }
  // The replacement commits under the old generation when it took over the
  // same runtime; otherwise under its own.
  uint64_t generation = 0;
  if (old_controller) {
    const Controller::binding before = old_controller->v3Binding();
    const Controller::binding after = new_controller->v3Binding();
    if (before.runtime && before.runtime == after.runtime) generation = old_controller->ExecutionGeneration();
  }
  new_controller->ActivateSessionExecution(generation);
  // An armed goal the replacement inherited goes on there.
  new_controller->ActivateGoalDriverAfterRebuild();
  if (old_controller) {
    // The successor owns the scope from here on: the old controller no
    // longer ends the session when it closes.
    std::lock_guard lock(old_controller->mu_);
    old_controller->background_retired_ = true;
  }
  if (scope) scope->Bind(new_controller->Sink(), nullptr);
  // What the runtime assembly staged for this moment: the publication of
  // the new runtime's generation, and the scope bound to it; a reserved
  // hand-over of the background jobs ends here (admission resumes).
  new_controller->finishBackgroundReplacement(true);
  new_controller->refreshRuntimeState();
  return Error();
}

Error ActivateSessionAPIReplacement(const std::shared_ptr<Controller>& current,
                                    const std::shared_ptr<Controller>& replacement) {
  if (!replacement) return kErrSessionNotAttached;
  // Drafts the person staged stay usable when the replacement serves the
  // same attachment scope of the same workspace.
  if (current && current != replacement && current->WorkspaceRoot() == replacement->WorkspaceRoot()) {
    const std::string scope = scopeOf(current->AttachmentOwnerIdentity());
    std::shared_ptr<attachment::Service> from = current->AttachmentService();
    std::shared_ptr<attachment::Service> to = replacement->AttachmentService();
    if (!scope.empty() && scope == scopeOf(replacement->AttachmentOwnerIdentity()) && from && to &&
        from->Drafts() != to->Drafts()) {
      from->Drafts()->CopyScopeTo(scope, to->Drafts().get());
    }
  }
  return ActivateControllerReplacement(current, replacement);
}

}  // namespace tw::control
