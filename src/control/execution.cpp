// Execution authority over the bound session and what guards it: the
// activation of a session's execution (with the batch that waited for
// commit authority), recovery, and the watchdog of a cancelled turn that
// does not end. The hand-over to a replacement controller is in
// replacement.cpp.

#include <thread>

#include "base/log.h"
#include "base/process_threads.h"
#include "control/controller.h"
#include "event/event.h"
#include "session/runtime.h"
#include "session/session.h"

namespace tw::control {

namespace {

constexpr Duration kCancelGrace = std::chrono::seconds(15);

}  // namespace

void Controller::ActivateSessionExecution(uint64_t generation) {
  if (generation != 0) {
    execution_generation_.store(generation);
    binding b = v3Binding();
    std::lock_guard lock(mu_);
    turns_.generation = generation;
    turns_.runtime = b.runtime;
  }
  std::lock_guard commit(commit_mu_);
  std::shared_ptr<session::PreparedBatch> pending = std::exchange(pending_execution_commit_, nullptr);
  std::shared_ptr<session::Runtime> pending_runtime = std::exchange(pending_execution_runtime_, {}).lock();
  if (!pending) return;
  binding b = v3Binding();
  // A batch prepared for another session is never committed here.
  if (!b.runtime || b.runtime != pending_runtime) {
    pending->Release();
    return;
  }
  auto [taken, c] = b.runtime->ReplaceExecutionAndCommit(execution_generation_.load(), newExecutionControl(), *pending);
  if (!c.ok()) {
    pending->Release();
    log::Warn("controller: commit pending execution batch", {{"err", c.error().Message()}});
    return;
  }
  execution_generation_.store(taken);
  std::lock_guard lock(mu_);
  turns_.generation = taken;
  turns_.runtime = b.runtime;
}

void Controller::SetCancelGraceForTest(Duration grace) {
  std::lock_guard lock(mu_);
  test_cancel_grace_ = grace;
}

// After a cancel the turn has its grace to end; one that is still running
// or cancelling then leaves the session requiring recovery, and its end is
// reported now, since the turn itself may never report it.
void Controller::startCancellationWatchdog(std::shared_ptr<Notification> done) {
  if (!done) return;
  Duration grace = kCancelGrace;
  uint64_t token = 0;
  {
    std::lock_guard lock(mu_);
    if (test_cancel_grace_ > Duration(0)) grace = test_cancel_grace_;
    token = turns_.token;
  }
  std::weak_ptr<Controller> weak = weak_from_this();
  GoProcessThread([weak, done, grace, token] {
    if (done->WaitFor(grace)) return;
    std::shared_ptr<Controller> c = weak.lock();
    if (!c) return;
    std::string turn_id;
    {
      std::lock_guard lock(c->mu_);
      if (c->turns_.done != done || c->turns_.token != token) return;
      if (c->turns_.phase != "running" && c->turns_.phase != "cancelling") return;
      c->enterRecoveryLocked("cancellation_grace_expired");
      turn_id = c->turns_.turnID;
    }
    event::Event e;
    e.kind = event::Kind::kTurnDone;
    e.session_id = c->parentSessionID();
    e.turn_id = turn_id;
    e.cancelled = true;
    e.status = "recovery_required";
    e.outcome = "unknown";
    auto recovery = std::make_shared<event::RecoveryStatus>();
    recovery->state = "recovery_required";
    recovery->phase = "cancellation_grace_expired";
    recovery->reason = "cancellation_grace_expired";
    recovery->requires_user_decision = true;
    e.recovery = std::move(recovery);
    if (event::SinkPtr sink = c->Sink()) sink->Emit(std::move(e));
    c->refreshRuntimeState();
  });
}

}  // namespace tw::control
