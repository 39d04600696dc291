// Session lifecycle: the rotation claim, /new and /clear, the session start,
// the turn context, session job destruction and saving.

#include <thread>

#include "agent/agent.h"
#include "agent/turn_context.h"
#include "base/log.h"
#include "base/process_threads.h"
#include "base/strings.h"
#include "control/controller.h"
#include "extension/dispatch/dispatch.h"
#include "hook/runner.h"
#include "jobs/jobs.h"
#include "memory/set.h"
#include "sandbox/writable_roots.h"
#include "session/runtime.h"
#include "session/service.h"
#include "session/session.h"

namespace tw::control {

namespace dispatch = extension::dispatch;

namespace {

// Replaces the bound session by a new one, announces session starts and ends, prepares the turn
// context and saves the session. Both rotation commands claim rotating_ through beginRotation and
// give it back through endRotation, with rotateExclusiveSession in between. That method stops the
// old session's jobs if it is being cleared, saves it, announces its end, then binds and starts
// the new one. The start is shared with maybeSessionStart through started_once_, so a session
// started by a rotation is not started a second time there.
const Error kErrRotationInProgress =
    Error::New("cannot start a new session while another session change is in progress");

}  // namespace

// Tests and sets the claim under one lock, so two callers cannot both win. A caller that gets
// success must call endRotation; one that gets an error must not, as the claim may belong to
// someone else.
Error Controller::beginRotation() {
  std::lock_guard lock(mu_);
  const std::string& phase = turns_.phase;
  if (phase == "running" || phase == "cancelling" || phase == "finalizing") return kErrRotationTurnRunning;
  if (rotating_) return kErrRotationInProgress;
  rotating_ = true;
  return Error();
}

void Controller::endRotation() {
  {
    // The inner scope gives up mu_ before the inbox is dispatched, and the dispatch already sees
    // the rotation as over.
    std::lock_guard lock(mu_);
    rotating_ = false;
  }
  maybeDispatchInbox();
}

Error Controller::NewSession() {
  if (!executor_) return Error();
  TW_TRY(beginRotation());
  // The error is kept rather than returned at once, so that endRotation runs after a failure too.
  // Otherwise rotating_ would stay set and block later rotations.
  Error err = rotateExclusiveSession(false);
  endRotation();
  return err;
}

Error Controller::ClearSession() {
  if (!executor_) return Error();
  if (Error err = beginRotation()) {
    if (Is(err, kErrRotationTurnRunning)) return Errorf("cannot clear while a turn is running: %w", err);
    return err;
  }
  Error err = rotateExclusiveSession(true);
  endRotation();
  return err;
}

// Replaces the bound session by a new one. The new session is bound and
// started (goal cleared, hooks run, session write grants dropped) before
// the cleared session is deleted, so that a failed delete never leaves the
// new session without its start or with the old session's grants; that
// failure is reported on its own.
Error Controller::rotateExclusiveSession(bool clear) {
  const std::string reason = clear ? "clear" : "new";
  binding b = v3Binding();
  if (!b.service) return Error::New("exclusive v3 session runtime is unavailable");
  // Without a runtime there is no old session to save, end or delete, so binding and starting are
  // the whole job.
  if (!b.runtime) {
    TW_ASSIGN_OR_RETURN(session::SessionRef fresh, bindFreshSessionWithCommit(Background(), nullptr, {}));
    startExclusiveSession(fresh, reason);
    return Error();
  }
  const session::SessionRef old_ref = b.runtime->Ref();
  std::function<void()> finish;
  // Calls finish on whichever path leaves the method, early error returns included. It holds a
  // pointer because finish is still empty here and is filled in only after the jobs have stopped.
  struct finishOnExit {
    std::function<void()>* f;
    ~finishOnExit() {
      if (*f) (*f)();
    }
  } finish_on_exit{&finish};
  if (clear && jobs_ && jobs_->HasUnfinishedForSession(old_ref.session_id)) {
    SessionDestroyHandle h = BeginDestroySession(old_ref.session_id);
    // A negative duration selects the manager's own grace period.
    jobs::TeardownResult waited = h.WaitFor(Duration(-1));
    if (waited.HasTimedOut()) {
      // The jobs outlast the grace period, so a separate thread waits for them and then finishes
      // the teardown. finish stays empty on this path, which keeps Finish from running early, and
      // the old session remains bound.
      GoProcessThread([h] {
        h.WaitAll();
        h.Finish();
      });
      return Error::New("cannot clear while cancelled session jobs are still stopping; retry after they exit");
    }
    finish = h.Finish;
  }
  // The old session is saved before anything announces its end. If saving fails, the rotation
  // stops here with that session still bound.
  TW_TRY(snapshotWithDurability().error());
  TW_TRY(extensionSessionPhase(Background(), dispatch::kPointSessionRotate, "rotate", old_ref.session_id));
  if (hooks_) hooks_->SessionEnd(Background(), {reason});
  extensionSessionPayloadEvent(dispatch::kPointSessionEnd, old_ref.session_id, "end");
  SessionRotationPlan plan;
  if (on_session_rotation_) {
    TW_ASSIGN_OR_RETURN(plan, on_session_rotation_(Background(), SessionRotationRequest{old_ref, reason}));
  }
  TW_ASSIGN_OR_RETURN(session::SessionRef fresh,
                      bindFreshSessionWithCommit(Background(), plan.commit, plan.create_options));
  startExclusiveSession(fresh, reason);
  // The old session is deleted here only when the rotation plan brought no commit of its own.
  if (clear && !plan.commit) {
    if (Error err = b.service->Delete(Background(), old_ref)) {
      return Errorf("new session %s is active; delete cleared session: %w", fresh.session_id, err);
    }
  }
  return Error();
}

void Controller::startExclusiveSession(const session::SessionRef& ref, const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    // Makes a later maybeSessionStart return before it runs the start hooks again.
    started_once_ = true;
  }
  if (hooks_) {
    // The id is set before SessionStart, so the start hooks already run under the new session.
    hooks_->SetSessionID(ref.session_id);
    enqueueHookContexts(hooks_->SessionStart(Background(), {reason}));
  }
  extensionSessionPayloadEvent(dispatch::kPointSessionStart, ref.session_id, "start");
  if (writable_roots_) writable_roots_->ClearSession();
}

// The hooks' session id is refreshed on each call, but the start itself happens once. The flag is
// tested and set under mu_, and the hooks run after the lock is released.
void Controller::maybeSessionStart(const Context& ctx) {
  if (hooks_) hooks_->SetSessionID(parentSessionID());
  {
    std::lock_guard lock(mu_);
    if (started_once_) return;
    started_once_ = true;
  }
  if (hooks_) enqueueHookContexts(hooks_->SessionStart(ctx));
  extensionSessionPayloadEvent(dispatch::kPointSessionStart, "session-id:" + parentSessionID(), "start");
}

// Works on a copy of the stored sections, so neither the memory block nor the clearing below
// changes session_context_.
Context Controller::withTurnContext(const Context& ctx, bool refresh) const {
  sessioncontext::Sections sections = session_context_;
  if (std::shared_ptr<const memory::Set> set = memory_.current())
    sections.background_memory = set->BackgroundDataBlock();
  if (disable_runtime_context_) {
    sections.environment.clear();
    sections.background_memory.clear();
    sections.skills_catalog.clear();
  }
  // With nothing to tell, the caller's context comes back unchanged instead of carrying an empty
  // bundle.
  if (sections == sessioncontext::Sections{}) return ctx;
  agent::TurnContextBundle bundle;
  bundle.executor = sessioncontext::Build(sections);
  bundle.planner = bundle.executor;
  // Without refresh the bundle is marked as meant for the initial context only.
  bundle.initial_only = !refresh;
  return agent::WithTurnContextBundle(ctx, std::move(bundle));
}

// The returned closures share ownership of the job manager and the teardown, so the handle can
// outlive this call and move to another thread. Without a manager or with a blank id they do
// nothing, and callers need no special case.
SessionDestroyHandle Controller::BeginDestroySession(const std::string& session_id) {
  SessionDestroyHandle h;
  if (!jobs_ || TrimSpace(session_id).empty()) {
    h.WaitFor = [](Duration) { return jobs::TeardownResult{}; };
    h.WaitAll = [] {};
    h.Finish = [] {};
    return h;
  }
  std::shared_ptr<jobs::Manager> m = jobs_;
  auto teardown = std::make_shared<jobs::SessionTeardown>(m->BeginDestroySession(session_id));
  const Duration grace = m->TeardownGrace();
  h.WaitFor = [m, teardown, grace](Duration d) {
    // The grace period is the upper limit: with a grace of 5 seconds, a request for 2 waits 2,
    // while 9 or -1 waits 5.
    return m->WaitTeardown(Background(), *teardown, d >= Duration(0) && d < grace ? d : grace);
  };
  // A year stands in for waiting without a limit.
  h.WaitAll = [m, teardown] { (void)m->WaitTeardown(Background(), *teardown, std::chrono::hours(24 * 365)); };
  h.Finish = [m, id = teardown->session_id] { m->FinishDestroySession(id); };
  h.Async = !teardown->targets.empty();
  return h;
}

// False means there was no content to save, true that the flush succeeded. Content without a bound
// session is an error, since it has nowhere to go.
Result<bool> Controller::snapshotWithDurability() {
  std::lock_guard lock(snapshot_mu_);
  if (!executor_ || !executor_->Session() || !executor_->Session()->HasContent()) return false;
  if (!boundSession()) return kErrSessionNotAttached;
  // The session policy rules first: its error fails the snapshot and
  // nothing is flushed.
  const std::string id = parentSessionID();
  TW_ASSIGN_OR_RETURN(auto ruled, extensionSessionStrategy(Background(), dispatch::kPointSessionSave, "save", id));
  TW_TRY(flushSessionEvents(Background()).error());
  extensionSessionPayloadEvent(dispatch::kPointSessionSave, ruled.first, ruled.second);
  return true;
}

Error Controller::Snapshot() {
  return snapshotWithDurability().error();
}

Error Controller::ensureWriteAuthorityReady(const Context& ctx) {
  binding b = v3Binding();
  // Binds a session only in exclusive mode with a service and no runtime yet; in other cases there
  // is nothing to prepare and the call succeeds.
  if (!b.exclusive || !b.service || b.runtime) return Error();
  return BindFreshSession(ctx, "").error();
}

}  // namespace tw::control
