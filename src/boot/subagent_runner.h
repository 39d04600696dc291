#pragma once

// The subagent wiring of a runtime: the runner that spawn_agents and the
// subagent skills run their children with, over the parent's provider,
// tools and run records.

#include <memory>
#include <string>

#include "ablation/ablation.h"
#include "base/result.h"
#include "netclient/proxy.h"

namespace tw::agent {
class SubagentRunner;
class SubagentScheduler;
class SubagentStore;
class Gate;
class ToolHooks;
}  // namespace tw::agent
namespace tw::imageinput {
struct Config;
}  // namespace tw::imageinput
namespace tw::config {
struct Config;
struct ProviderEntry;
}  // namespace tw::config
namespace tw::provider {
class Provider;
class Resolver;
}  // namespace tw::provider
namespace tw::skill {
class Store;
}  // namespace tw::skill
namespace tw::tool {
class Registry;
}  // namespace tw::tool
namespace tw::workspacelease {
class Owner;
}  // namespace tw::workspacelease

namespace tw::boot {

struct subagentWiring {
  const config::Config* cfg = nullptr;
  const config::ProviderEntry* entry = nullptr;
  std::shared_ptr<provider::Provider> prov;
  std::shared_ptr<tool::Registry> tools;
  std::shared_ptr<agent::Gate> gate;
  std::shared_ptr<agent::ToolHooks> hooks;
  std::shared_ptr<agent::SubagentScheduler> scheduler;
  std::shared_ptr<agent::SubagentStore> store;  // null: runs stay in memory
  std::shared_ptr<skill::Store> skills;         // profiles; null: none
  std::string workspace_root;
  std::string model_ref;
  std::string effort;
  // The default effort of subagents (see subagentEffortDefault).
  std::string subagent_effort;
  int max_steps = 0;
  std::vector<std::string> write_roots;
  // The run's switched-off modules and the workspace write lease children
  // write under.
  ablation::Set ablation;
  std::shared_ptr<workspacelease::Owner> lease;
  // The runtime's resolver: children naming another model get their
  // provider from it (none: built from the configuration). The caller's own
  // resolver, when the runtime was given one, describes the models children
  // are shown under.
  std::shared_ptr<provider::Resolver> resolver;
  std::shared_ptr<provider::Resolver> identity_resolver;
  netclient::ProxySpec proxy;
  // How children describe the images they are handed; none: they do not.
  std::shared_ptr<const imageinput::Config> image_input;
};

// The runner of a runtime: children on the parent's model (or the model a
// profile names, resolved from the configuration), the parent's gate and
// hooks, the runtime's scheduler, profiles from the subagent skills, run
// records in the store.
std::shared_ptr<agent::SubagentRunner> newSubagentRunner(const subagentWiring& w);

}  // namespace tw::boot
