#pragma once

// The subagent store of a runtime: the run records and child transcripts
// beside the session store's child sessions (".subagents"), with the runs a
// dead process left "running" marked interrupted before the store is used.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::agent {
class SubagentStore;
}  // namespace tw::agent
namespace tw::config {
struct Config;
struct ProviderEntry;
}  // namespace tw::config
namespace tw::session {
class Service;
}  // namespace tw::session

namespace tw::boot {

// No store without a service; the store over the service's nested child
// sessions, its parent lineage and idle guard taken from the service's
// query. A failed clean-up fails "cleanup stale subagents: %w".
Result<std::shared_ptr<agent::SubagentStore>> newSubagentStore(const std::shared_ptr<session::Service>& service);

// --- subagent model references
// The keys a subagent's name is looked up by in agent.subagent_models and
// agent.subagent_efforts: the trimmed name, then with "-" made "_", then
// with "_" made "-"; duplicates dropped; none for a blank name.
std::vector<std::string> SubagentModelKeys(std::string_view name);
// The trimmed value of the first key whose value is not blank; empty when none.
std::string lookupByKeys(const std::map<std::string, std::string>& values, std::string_view name);
// The first entry that is not blank, trimmed; empty when none.
std::string firstNonEmpty(const std::vector<std::string>& values);
// A child's reference qualified by its parent: a bare model of the parent's
// provider (and no provider's name) becomes "<parent>/<model>"; anything
// else stays as it is.
std::string childModelRef(const config::Config* cfg, const config::ProviderEntry* parent, std::string_view ref);

// The general subagent's defaults: the model of the "task" entry of
// agent.subagent_models, else agent.subagent_model; the effort of the "task"
// entry of agent.subagent_efforts, else the default subagent effort.
struct generalSubagentDefaults {
  std::string model;
  std::string effort;
};
generalSubagentDefaults generalSubagent(const config::Config& cfg, std::string_view default_effort);

}  // namespace tw::boot
