#pragma once

// The planner of a runtime: with agent.planner_model set, a planner agent
// over the planner's registry (its own use_capability front end, ledger and
// audit) and a coordinator in front of the executor, which becomes the
// runtime's turn runner.

#include <memory>

#include "base/result.h"
#include "event/sink.h"
#include "netclient/proxy.h"

namespace tw::agent {
class Agent;
class Coordinator;
struct AgentOptions;
}  // namespace tw::agent
namespace tw::capability {
class MCPCapabilityRuntime;
}  // namespace tw::capability
namespace tw::config {
struct Config;
}  // namespace tw::config
namespace tw::hook {
class Runner;
}  // namespace tw::hook
namespace tw::memory {
struct Set;
}  // namespace tw::memory
namespace tw::provider {
class Resolver;
}  // namespace tw::provider
namespace tw::tool {
class Registry;
}  // namespace tw::tool

namespace tw::boot {

struct plannerWiring {
  const config::Config* cfg = nullptr;
  std::shared_ptr<agent::Agent> executor;
  // The runtime's full registry, after every tool was added.
  std::shared_ptr<tool::Registry> tools;
  std::shared_ptr<capability::MCPCapabilityRuntime> mcp_runtime;
  const memory::Set* memory = nullptr;
  // The executor's options: the planner shares its gate, workspace and
  // hooks.
  const agent::AgentOptions* executor_options = nullptr;
  // The runtime's hook runner; the planner runs a copy of it in the role
  // "planner". None: the executor's hooks.
  std::shared_ptr<hook::Runner> hooks;
  // Implicit skill invocation is on: the planner's prompt names the
  // read-only skills.
  bool implicit_skills = false;
  event::SinkPtr sink;
  // The runtime's resolver: the planner's model is looked up and its
  // provider made through it (none: the configuration alone).
  const provider::Resolver* resolver = nullptr;
  netclient::ProxySpec proxy;
};

// None without a planner model; an error for a planner model that names no
// configured provider or whose provider cannot be made.
Result<std::shared_ptr<agent::Coordinator>> buildPlanner(const plannerWiring& w);

}  // namespace tw::boot
