// Plan mode and the session's languages: the switch is told to the runner
// every time and stored only when it changes.

#include <memory>
#include <string>

#include "agent/agent.h"
#include "agent/coordinator.h"
#include "base/log.h"
#include "config/accessors.h"
#include "config/provider_settings.h"
#include "control/controller.h"

namespace tw::control {

void Controller::SetPlanMode(bool on) {
  applyPlanMode(on);
}

// The old value is read and the new one stored under one lock, so of two racing calls with the
// same value at most one sees a change and appends an event. The runner is told after the lock is
// released.
void Controller::applyPlanMode(bool on) {
  bool old = false;
  {
    std::lock_guard lock(mu_);
    old = plan_mode_;
    plan_mode_ = on;
  }
  tellRunnerPlanMode(on);
  if (old == on) return;
  const std::string payload = on ? R"({"enabled":true})" : R"({"enabled":false})";
  // A failed append is only logged. The flag and the runner already hold the new mode by then, and
  // neither is rolled back.
  if (Error err = appendDomainState("plan/state", payload, "mode")) {
    log::Warn("controller: append plan mode event", {{"err", err.Message()}});
  }
}

// A coordinator takes the switch itself; with any other runner the executor takes it, and with
// neither the call does nothing.
void Controller::tellRunnerPlanMode(bool on) {
  if (auto coordinator = std::dynamic_pointer_cast<agent::Coordinator>(runner_)) {
    coordinator->SetPlanMode(on);
  } else if (executor_) {
    executor_->SetPlanMode(on);
  }
}

void Controller::ResetPlannerSession() {
  if (auto coordinator = std::dynamic_pointer_cast<agent::Coordinator>(runner_)) coordinator->ResetPlannerSession();
}

// The value is normalized before it is stored, so ResponseLanguage may return something other than
// what was passed in. The runner gets the same normalized form.
void Controller::SetResponseLanguage(std::string_view value) {
  const std::string language = config::NormalizeLanguage(value);
  {
    std::lock_guard lock(mu_);
    response_language_ = language;
  }
  if (auto coordinator = std::dynamic_pointer_cast<agent::Coordinator>(runner_)) {
    coordinator->SetResponseLanguage(language);
  } else if (executor_) {
    executor_->SetResponseLanguage(language);
  }
}

void Controller::SetReasoningLanguage(std::string_view value) {
  const std::string language = config::NormalizeReasoningLanguage(value);
  {
    std::lock_guard lock(mu_);
    reasoning_language_ = language;
  }
  if (auto coordinator = std::dynamic_pointer_cast<agent::Coordinator>(runner_)) {
    coordinator->SetReasoningLanguage(language);
  } else if (executor_) {
    executor_->SetReasoningLanguage(language);
  }
}

std::string Controller::ResponseLanguage() const {
  std::lock_guard lock(mu_);
  return response_language_;
}

std::string Controller::ReasoningLanguage() const {
  std::lock_guard lock(mu_);
  return reasoning_language_;
}

}  // namespace tw::control
