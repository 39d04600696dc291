#pragma once

// The runtime's view of the controller as its bound execution; shared by the
// controller's files that bind and unbind it.

#include <memory>
#include <mutex>

#include "control/controller.h"
#include "session/runtime.h"

namespace tw::control {

// The runtime's view of the controller as its bound execution.
class Controller::executionControl : public session::ExecutionControl {
 public:
  explicit executionControl(std::weak_ptr<Controller> c) : c_(std::move(c)) {}
  bool Cancel() override {
    std::shared_ptr<Controller> c = c_.lock();
    if (!c) return false;
    {
      std::lock_guard lock(c->mu_);
      if (!c->turns_.cancel) return false;
    }
    c->Cancel();
    return true;
  }
  session::RuntimeSnapshot Snapshot() override {
    session::RuntimeSnapshot s;
    if (std::shared_ptr<Controller> c = c_.lock()) s.phase = c->Phase();
    return s;
  }

 private:
  std::weak_ptr<Controller> c_;
};

}  // namespace tw::control
