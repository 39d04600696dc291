// The goal lifecycle of an exclusively bound session: a goal machine
// restored from the session's last "goal/state" document at construction
// and at every publication of a session runtime. A document the machine
// refuses leaves an empty machine and the load error, which the runtime
// state shows until the next installation. A restored goal is never armed.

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

void Controller::disarmGoalLifecycle(std::string_view reason) {
  std::shared_ptr<goal::Machine> machine;
  {
    std::shared_lock lock(goal_lifecycle_mu_);
    machine = goal_lifecycle_;
  }
  if (machine) machine->Disarm(reason);
  refreshRuntimeState();
}

}  // namespace tw::control
