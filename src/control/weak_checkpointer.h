#pragma once

// The controller as the agent's session checkpointer and recorders, held
// weakly: the agent keeps its checkpointer strongly, and a controller that
// the agent kept alive would never be destroyed when its last owner lets go
// without closing it.

#include <memory>

namespace tw::agent {
class SessionCheckpointer;
}  // namespace tw::agent

namespace tw::control {

class Controller;

// Forwards every checkpoint and record to the controller while it lives;
// afterwards each one fails with "controller is closed" (reads find
// nothing).
std::shared_ptr<agent::SessionCheckpointer> newWeakSessionCheckpointer(std::weak_ptr<Controller> controller);

}  // namespace tw::control
