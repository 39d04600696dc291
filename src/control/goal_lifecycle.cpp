// The goal lifecycle of an exclusively bound session: a goal machine
// restored from the session's last "goal/state" document at construction
// and at every publication of a session runtime. A document the machine
// refuses leaves an empty machine and the load error, which the runtime
// state shows until the next installation. A restored goal is never armed.

#include "agent/agent.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/controller.h"
#include "goal/machine.h"
#include "session/runtime.h"
#include "session/session.h"

namespace tw::control {

namespace {

std::pair<std::shared_ptr<goal::Machine>, Error> goalLifecycleFromProjection(std::string_view payload) {
  auto machine = std::make_shared<goal::Machine>();
  if (payload.empty() || TrimSpace(payload) == "null") return {machine, Error()};
  Result<std::optional<goal::View>> restored = machine->Restore(payload);
  return {machine, restored.ok() ? Error() : restored.error()};
}

}  // namespace

void Controller::installGoalLifecycle(const std::shared_ptr<session::Runtime>& runtime) {
  std::shared_ptr<goal::Machine> machine = std::make_shared<goal::Machine>();
  Error err;
  if (runtime) {
    if (std::shared_ptr<session::Session> s = runtime->Session()) {
      std::tie(machine, err) = goalLifecycleFromProjection(s->ExecutionSnapshot().projection.goal_state.str());
    }
  }
  std::unique_lock lock(goal_lifecycle_mu_);
  goal_lifecycle_ = std::move(machine);
  goal_lifecycle_load_err_ = std::move(err);
}

std::pair<std::optional<goal::View>, Error> Controller::goalLifecycleView() const {
  std::shared_ptr<goal::Machine> machine;
  Error err;
  {
    std::shared_lock lock(goal_lifecycle_mu_);
    machine = goal_lifecycle_;
    err = goal_lifecycle_load_err_;
  }
  if (err) return {std::nullopt, err};
  if (!machine) return {std::nullopt, Error()};
  return {machine->Get(), Error()};
}

// --- The in-memory goal machine of a controller without an exclusive
// session binding, restored at the same points from the same payload.

Error Controller::checkGoalEventRestore(std::string_view payload) const {
  goalMachine scratch(0);
  if (Error err = scratch.restoreGoalEvent(payload)) return Errorf("restore v3 goal state: %w", err);
  return Error();
}

void Controller::restoreGoalMachine(std::string_view payload) {
  if (Error err = goals_->restoreGoalEvent(payload)) {
    log::Warn("controller: restore goal state", {{"err", err.Message()}});
    return;
  }
  if (executor_) executor_->RestoreDeliveryCheckpoint(goals_->deliveryState());
}

void Controller::persistGoalState() {
  if (!v3Binding().exclusive || !executor_) return;
  std::optional<std::string> payload = goals_->eventState();
  if (!payload) return;
  if (Error err = appendDomainState("goal/state", *payload, "goal-update")) {
    log::Warn("controller: append goal state event", {{"err", err.Message()}});
    failTurnEventLedger(err);
  }
}

void Controller::stopGoal() {
  // A person's cancel also stops automatic continuation of the durable goal.
  disarmGoalLifecycle("cancelled");
  if (!goals_->active()) return;
  goals_->stop("stopped");
  persistGoalState();
}

}  // namespace tw::control
