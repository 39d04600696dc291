#pragma once

// The lifecycle hooks of a runtime as the agent sees them: the hook runner
// behind the agent's tool-hook interface and its mutation-hook question.

#include <memory>

namespace tw::agent {
class ToolHooks;
}  // namespace tw::agent
namespace tw::hook {
class Runner;
}  // namespace tw::hook

namespace tw::boot {

// The agent's hooks backed by the runner (which the result keeps alive).
std::shared_ptr<agent::ToolHooks> NewToolHooks(std::shared_ptr<hook::Runner> runner);

}  // namespace tw::boot
