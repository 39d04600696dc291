// Rebuilding the runtime of an open session: a new runtime under the same
// session binding and background scope, with the session's state carried
// over from the controller being replaced.

#include "base/error.h"
#include "boot/boot.h"
#include "boot/rebuild_config.h"
#include "boot/rebuild_live_settings.h"
#include "boot/rebuild_subgraph.h"
#include "boot/runtime_owner.h"
#include "config/paths.h"
#include "control/controller.h"
#include "event/records.h"
#include "extension/builder.h"
#include "extension/plan.h"
#include "extension/receipts.h"
#include "provider/message.h"
#include "session/layout.h"

namespace tw::boot {

namespace {

// Work that depends on the runtime and keeps it from being replaced.
bool runtimeDependentWork(control::Controller& c) {
  const std::string phase = c.Phase();
  if (phase == "running" || phase == "cancelling" || phase == "finalizing" || phase == "closed") return true;
  const event::RuntimeStateSnapshot s = c.RuntimeStateSnapshot();
  return s.running || s.pending_prompt || s.background_jobs > 0;
}

}  // namespace

Result<std::shared_ptr<control::Controller>> Build(const Context& ctx, Options options) {
  TW_ASSIGN_OR_RETURN(BuildResult r, BuildRuntime(ctx, std::move(options)));
  return r.controller;
}

Result<BuildResult> RebuildFrom(const Context& ctx, const BuildResult* previous, Options options) {
  if (previous == nullptr || !previous->controller) {
    return Error::New("boot: RebuildFrom requires the BuildResult being replaced");
  }
  if (previous->extensions) options.reload.extensions = previous->extensions;
  if (previous->plan && previous->plan->graph) options.reload.graph = previous->plan->graph;
  if (previous->snapshot) {
    options.reload.generation = previous->snapshot->Generation();
    options.reload.previous_snapshot = previous->snapshot;
  }
  if (previous->dispatcher) options.reload.previous_dispatcher = previous->dispatcher;
  if (previous->owner) options.reload.owner = previous->owner;
  if (options.workspace_root.empty()) options.workspace_root = previous->controller->WorkspaceRoot();
  if (!options.reload.force_full_rebuild && !runtimeDependentWork(*previous->controller)) {
    subgraphAttempt attempt = tryRebuildSubgraph(ctx, previous->controller, *previous, options);
    if (attempt.decided) return std::move(attempt.result);
  }
  return Rebuild(ctx, previous->controller, std::move(options));
}

Result<BuildResult> Rebuild(const Context& ctx, const std::shared_ptr<control::Controller>& old, Options options) {
  if (!old) return Error::New("boot: Rebuild requires the controller being replaced");
  if (runtimeDependentWork(*old)) return Error::New("runtime-dependent work prevents configuration replacement");
  // The new runtime owns what the old one shared with the session.
  options.background_scope = old->BackgroundScope();
  if (!options.session_temp) options.session_temp = old->SessionTemp();
  if (!options.persistent_shell) options.persistent_shell = old->PersistentShell();
  if (options.workspace_root.empty()) options.workspace_root = old->WorkspaceRoot();
  const std::string approval_mode = old->ToolApprovalMode();
  const control::SessionAuthorizations auth = old->snapshotSessionAuthorizations();
  const auto [ref, bound] = old->SessionRef();

  if (!options.reload.owner) options.reload.owner = old->RuntimeOwner();
  if (options.reload.keep_system_prompt && options.reload.preserved_system_prompt.empty()) {
    for (const provider::Message& m : old->History()) {
      if (m.role == provider::kRoleSystem) {
        options.reload.preserved_system_prompt = m.content;
        break;
      }
    }
  }
  extension::Metrics().full_rebuilds.fetch_add(1);
  // The new generation is published only once the new runtime has taken
  // the session over: until then the old one stays the published one.
  options.defer_publish = true;
  TW_ASSIGN_OR_RETURN(BuildResult built, BuildRuntime(ctx, std::move(options)));
  std::shared_ptr<control::Controller> fresh = built.controller;
  if (bound) {
    // The session is persisted and opened by the new controller through the
    // service that holds its writer; the old controller keeps its binding
    // until it is closed, so a failure here leaves it in service.
    if (Error err = old->Snapshot()) {
      fresh->Close();
      return err.Wrap("rebuild: snapshot");
    }
    Result<session::SessionRef> opened = fresh->OpenSessionFromService(ctx, old->SessionService(), ref);
    if (!opened.ok()) {
      fresh->Close();
      return opened.error();
    }
  }
  // Images staged in the composer stay usable: the drafts of the same
  // session move over and are rebound on first use.
  fresh->adoptDraftsFrom(*old);
  // A running goal goes on in the new runtime.
  if (old->GoalStatus() == "running" && fresh->Goal().empty()) fresh->SetGoal(old->Goal());
  if (Error err = fresh->InheritLifecycleFrom(old)) {
    fresh->Close();
    return Errorf("inherit controller lifecycle: %w", err);
  }
  // A session opened from the service already restored its plan mode; an
  // unbound one takes the old controller's.
  fresh->SetPlanMode(old->PlanMode());
  fresh->ApplyToolApprovalMode(approval_mode);
  fresh->RestoreSessionAuthorizations(auth.Grants, auth.WriteRoots, auth.externalFolderRefs);
  // The new generation is published once the caller has put the new
  // controller in place; one closed instead publishes nothing.
  stageBuildPublication(built);
  return built;
}

}  // namespace tw::boot
