// The turn loop: its state as the front ends read it, the turn tasks, the
// in-memory queue of a busy controller, the return to idle, and the cancel
// entry points.

#include <thread>

#include "agent/agent.h"
#include "base/log.h"
#include "base/process_threads.h"
#include "control/turn_pipeline.h"
#include "event/event.h"
#include "event/records.h"
#include "session/runtime.h"

namespace tw::control {

// Busy is wider than a running phase: a maintenance operation, a turn whose end is not yet
// signalled and a queued turn on its way to admission count too. A closed controller answers false
// whatever it still holds.
bool Controller::Running() const {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  const std::string& p = turns_.phase;
  if (p == "running" || p == "cancelling" || p == "finalizing") return true;
  if (turns_.done || maintenance_cancel_ || starting_queued_ > 0) return true;
  // Queued work keeps the loop busy (in recovery too: it waits there).
  return !queued_turns_.empty();
}

bool Controller::CancelRequested() const {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  return turns_.cancelRequested || turns_.phase == "cancelling";
}

int64_t Controller::Turn() const {
  std::lock_guard lock(mu_);
  return turn_count_;
}

// Phase and notification are read under one lock, so a caller that gets true holds the
// notification of the turn being finalized.
std::pair<std::shared_ptr<Notification>, bool> Controller::TurnFinishingDone() const {
  std::lock_guard lock(mu_);
  if (turns_.phase != "finalizing" || !finishing_) return {nullptr, false};
  return {finishing_, true};
}

// When idle or closed, the answer is the last token with an empty turn id and false, so the flag
// has to be checked before the token is taken as that of a live turn.
std::tuple<uint64_t, std::string, bool> Controller::currentTurnToken() const {
  std::lock_guard lock(mu_);
  if (turns_.phase == "idle" || turns_.phase == "closed") return {turns_.lastToken, std::string(), false};
  return {turns_.token, turns_.turnID, true};
}

// The lock is released before the executor is asked, so mu_ is not held during that call.
bool Controller::hasPendingUserWork() const {
  {
    std::lock_guard lock(mu_);
    if (turns_.cancelRequested || turns_.phase == "cancelling" || !queued_turns_.empty() || starting_queued_ > 0) {
      return true;
    }
  }
  return executor_ && executor_->HasUnappliedSteer();
}

void Controller::SetIdleDispatchHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  idle_dispatch_hook_ = std::move(hook);
}

void Controller::reportRefusal(const Error& err) {
  if (Is(err, kErrRefusalNoticed)) return;
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = event::kLevelWarning;
  e.text = err.Message();
  if (event::SinkPtr sink = Sink()) sink->Emit(std::move(e));
}

void Controller::startTurnTask(std::shared_ptr<admittedTurn> turn) {
  // The task holds the controller until the turn has ended; a controller
  // whose last owner lets go meanwhile is destroyed on the task.
  GoProcessThread([self = shared_from_this(), turn = std::move(turn)]() mutable {
    (void)self->runAdmittedTurn(turn);
    // The turn is dropped before the controller, so what the turn still owns is released while the
    // controller exists.
    turn.reset();
    self.reset();
  });
}

void Controller::submitPlain(std::shared_ptr<turnSpec> spec) {
  submitPlainWithResult(std::move(spec), nullptr);
}

// There are two ways into the queue: the check under the lock, and a kBusy answer from admitTurn,
// which runs without it. The spec is handed to admitTurn as a copy of the pointer, so it is still
// here to queue after a refusal.
void Controller::submitPlainWithResult(std::shared_ptr<turnSpec> spec, AdmissionCode* result) {
  AdmissionCode ignored = AdmissionCode::kStarted;
  if (!result) result = &ignored;
  {
    // Behind a running or queued turn the submission waits its turn.
    std::lock_guard lock(mu_);
    // An idle phase with older turns still queued also queues, which keeps submissions in order.
    // In recovery_required the submission goes on to admitTurn instead, whose code decides what
    // becomes of it.
    if (!closed_ && (turns_.done || turns_.phase != "idle" || !queued_turns_.empty()) &&
        turns_.phase != "recovery_required") {
      queued_turns_.push_back(std::move(spec));
      *result = AdmissionCode::kQueued;
      return;
    }
  }
  AdmissionCode code = AdmissionCode::kStarted;
  Result<std::shared_ptr<admittedTurn>> turn = admitTurn(spec, &code);
  if (turn.ok()) {
    *result = AdmissionCode::kStarted;
    startTurnTask(std::move(*turn));
    return;
  }
  // Another turn can take the loop between the check above and the admission; the submission then
  // waits like one that found the loop busy from the start.
  if (code == AdmissionCode::kBusy) {
    std::lock_guard lock(mu_);
    if (!closed_) {
      queued_turns_.push_back(std::move(spec));
      *result = AdmissionCode::kQueued;
      return;
    }
  }
  *result = code;
  reportRefusal(turn.error());
}

// Takes at most one turn from the queue per call, and calls the idle hook only when the phase is
// idle and the queue is empty. On a closed controller the queued turns are discarded.
void Controller::afterTurnEnded() {
  std::shared_ptr<turnSpec> next;
  std::function<void()> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      queued_turns_.clear();
      return;
    }
    if (turns_.phase != "idle") return;
    if (!queued_turns_.empty()) {
      next = std::move(queued_turns_.front());
      queued_turns_.pop_front();
      // Raised under the same lock as the pop, so Running() sees no gap: with one turn queued, the
      // queue goes from 1 to 0 while this count goes from 0 to 1.
      ++starting_queued_;
    } else {
      idle = idle_dispatch_hook_;
    }
  }
  if (next) {
    // The next queued turn starts on a task of its own, so that the turn
    // that ended returns to its caller.
    GoProcessThread([self = shared_from_this(), next = std::move(next)]() mutable {
      AdmissionCode code = AdmissionCode::kStarted;
      Result<std::shared_ptr<admittedTurn>> turn = self->admitTurn(next, &code);
      {
        // The count drops only once admitTurn has answered, so the popped turn stays visible as
        // pending work throughout its admission.
        std::lock_guard lock(self->mu_);
        --self->starting_queued_;
      }
      if (turn.ok()) {
        (void)self->runAdmittedTurn(*turn);
      } else if (code == AdmissionCode::kBusy) {
        // Another submission took the loop first: wait behind it.
        std::lock_guard lock(self->mu_);
        // It came from the front and goes back there, so with B popped and C still queued, B again
        // stands before C.
        if (!self->closed_) self->queued_turns_.push_front(std::move(next));
      } else {
        self->reportRefusal(turn.error());
        // A refused turn never runs, so this call moves the queue on to the next turn or, if none
        // is left, to the idle hook.
        self->afterTurnEnded();
      }
      self.reset();
    });
    return;
  }
  // Called after the lock is released, so the hook may use methods that take mu_.
  if (idle) idle();
}

// ---------------------------------------------------------------------------
// Cancellation.

void Controller::recordCancelLifecycle(std::string_view stage, std::string_view source, std::string_view id) {
  recordLifecycle(std::string(stage), std::string(source), std::string(id), 0, "");
  log::Info("controller: cancel lifecycle", {{"stage", std::string(stage)},
                                             {"source", std::string(source)},
                                             {"id", std::string(id)},
                                             {"sessionId", parentSessionID()}});
}

// A set cancel function is what marks maintenance as running for Running() and Cancel(); an empty
// one clears that mark.
void Controller::SetMaintenanceCancel(std::string operation_id, std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  maintenance_operation_ = std::move(operation_id);
  maintenance_cancel_ = std::move(cancel);
}

void Controller::signalMaintenanceCancel(const std::string& operation_id) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    // An empty id matches whichever operation is registered, while a given id must be equal: a
    // request for "a" does nothing once "b" is registered.
    if (!maintenance_cancel_ || (!operation_id.empty() && operation_id != maintenance_operation_)) return;
    cancel = maintenance_cancel_;
  }
  recordCancelLifecycle("cancel_signalled", "maintenance", operation_id);
  cancel();
}

// Tries maintenance first and the turn last, and stops at the first that it finds. The cancel
// functions are copied under the lock and called outside it; with nothing to cancel, only the
// request is recorded.
void Controller::Cancel() {
  recordCancelLifecycle("cancel_requested", "unknown", "");
  // A running maintenance operation is cancelled first.
  if (cancelMaintenanceOperation()) return;
  std::string maintenance;
  bool has_maintenance = false;
  std::function<void()> cancel;
  std::shared_ptr<Notification> done;
  std::string turn_id;
  {
    std::lock_guard lock(mu_);
    if (maintenance_cancel_) {
      has_maintenance = true;
      maintenance = maintenance_operation_;
    } else {
      if (!turns_.cancel) return;
      cancel = turns_.cancel;
      done = turns_.done;
      turn_id = turns_.turnID;
      // The request is noted in whatever phase the turn is, but only a running turn moves to
      // cancelling; one that is finalizing keeps its phase.
      turns_.cancelRequested = true;
      if (turns_.phase == "running") {
        turns_.phase = "cancelling";
        if (turns_.runtime && turns_.generation != 0) {
          turns_.runtime->NoteExecution(turns_.generation, std::string(session::kPhaseCancelling), "cancelling");
        }
      }
    }
  }
  if (has_maintenance) {
    signalMaintenanceCancel(maintenance);
    return;
  }
  recordCancelLifecycle("cancel_signalled", "turn", turn_id);
  cancel();
  // The notification was read together with the cancel function, so the watchdog follows the turn
  // that was cancelled and not one started since.
  startCancellationWatchdog(done);
  // The turn's pending prompts end with it.
  prompt_owner_.cancelMatching([&](const PromptIdentity& p) { return turn_id.empty() || p.TurnID == turn_id; });
  refreshRuntimeState();
}

CancelReceipt Controller::CancelSession() {
  return CancelSessionFrom("unknown");
}

// The receipt is accepted even when nothing runs; alreadyIdle tells the two cases apart and
// describes the state found before the cancel.
CancelReceipt Controller::CancelSessionFrom(std::string_view source) {
  const std::string src = source.empty() ? std::string("unknown") : std::string(source);
  recordCancelLifecycle("cancel_received", src, "");
  CancelReceipt r;
  r.accepted = true;
  bool busy = false;
  {
    std::lock_guard lock(mu_);
    // Queued turns alone do not count as busy here, unlike in Running().
    busy = turns_.phase == "running" || turns_.phase == "cancelling" || turns_.phase == "finalizing" ||
           turns_.cancel != nullptr || maintenance_cancel_ != nullptr;
  }
  recordCancelLifecycle("cancel_requested", src, "");
  if (busy) Cancel();
  r.alreadyIdle = !busy;
  // Read after Cancel(), so the epoch and the recovery flag describe the state the request left
  // behind. Recovery is reported if either the live or the published phase says so.
  const event::RuntimeStateSnapshot published = PublishedRuntimeStateSnapshot();
  r.sessionRef = parentSessionID();
  r.runtimeEpoch = published.runtime_epoch;
  {
    std::lock_guard lock(mu_);
    r.recoveryRequired = turns_.phase == "recovery_required" || published.phase == "recovery_required";
  }
  recordCancelLifecycle("cancel_acknowledged", src, "");
  return r;
}

}  // namespace tw::control
