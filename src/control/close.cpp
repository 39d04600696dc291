// Controller close: a first stage that runs at once and once (closed,
// turn cancelled, prompts cleared) and a finalisation that releases what
// the controller owns, at once when nothing is in flight, else when the
// running turn ends. Finalisation also runs once; Closed() signals its end.

#include "agent/agent.h"
#include "control/controller.h"
#include "extension/dispatch/dispatch.h"
#include "hook/runner.h"
#include "jobs/jobs.h"
#include "persistentshell/manager.h"
#include "session/runtime.h"

namespace tw::control {

namespace dispatch = extension::dispatch;

void Controller::Close() {
  recordLifecycle("close", "controller_close", "", 0, "");
  close(true, 0);
}

void Controller::CloseAfterDestroy() {
  close(true, 1);
}

void Controller::ReleaseResources() {
  close(false, 0);
}

void Controller::close(bool fire_session_end, int jobs_mode) {
  std::call_once(close_once_, [&] {
    attachment_state_->end_lifetime();
    std::function<void()> cancel;
    std::shared_ptr<Notification> done;
    bool wait = false;
    {
      std::lock_guard lock(mu_);
      wait = turns_.done != nullptr || turns_.phase == "finalizing";
      cancel = turns_.cancel;
      done = turns_.done;
      closed_ = true;
      close_fire_session_end_ = fire_session_end;
      close_jobs_mode_ = jobs_mode;
      if (cancel) {
        turns_.cancelRequested = true;
        if (turns_.phase == "running") {
          turns_.phase = "cancelling";
          if (turns_.runtime && turns_.generation != 0) {
            turns_.runtime->NoteExecution(turns_.generation, std::string(session::kPhaseCancelling), "cancelling");
          }
        }
      } else {
        turns_.cancelRequested = false;
      }
      if (!wait) turns_.phase = "closed";
    }
    if (cancel) {
      cancel();
      startCancellationWatchdog(done);
      prompt_owner_.cancelMatching([](const PromptIdentity&) { return true; });
      approval_.clearAll();
    } else {
      prompt_owner_.Clear();
      // A prompt asked outside a turn (a planner, a team change, a server's
      // elicitation) still has a waiter: close releases it too.
      approval_.clearAll();
    }
    // A pending flush of the goal driver ends quietly.
    if (goal_driver_cancel_) goal_driver_cancel_();
    if (!wait) finalizeControllerClose();
  });
  refreshRuntimeState();
  // The "closed" record reaches the front end before Close returns.
  waitRuntimeStatePublished();
}

void Controller::finalizeControllerClose() {
  std::call_once(close_finalize_once_, [&] {
    struct signal {
      std::shared_ptr<Notification> n;
      ~signal() { n->Notify(); }
    } signal_at_end{close_finalized_};
    // No goal driver task outlives the close (the driver never waits for a
    // turn, so this does not wait for the turn that finalises).
    goal_driver_wg_.Wait();
    std::lock_guard init(session_init_mu_);
    bool started = false;
    bool fire = false;
    int mode = 0;
    {
      std::lock_guard lock(mu_);
      started = started_once_;
      fire = close_fire_session_end_ && !background_retired_;
      mode = close_jobs_mode_;
    }
    closeInbox();
    if (fire && started && hooks_) hooks_->SessionEnd(Background());
    if (fire && started) extensionSessionPayloadEvent(dispatch::kPointSessionEnd, SessionRoute(), "end");
    finishBackgroundReplacement(false);
    if (std::shared_ptr<jobs::SessionBackgroundScope> scope = std::exchange(background_, nullptr)) {
      scope->Release(mode == 1);
    }
    dropPendingExecutionCommit(nullptr);
    std::exchange(session_temp_, sessiontemp::Manager()).Release();
    if (std::shared_ptr<persistentshell::Manager> shell = std::exchange(persistent_shell_, nullptr)) shell->Release();
    if (binding b = v3Binding(); b.exclusive && b.runtime) releaseSessionRuntimeBinding(b.service);
    // The agent lets go of the controller's checkpointer and sink (both
    // hold the controller weakly).
    if (executor_) {
      executor_->SetSessionCheckpointer(nullptr);
      executor_->SetSink(nullptr);
    }
    // Lazy starts and connections end; a host the manager created closes.
    mcp_.close();
    if (std::function<void()> cleanup = std::exchange(cleanup_, nullptr)) cleanup();
  });
}

}  // namespace tw::control
