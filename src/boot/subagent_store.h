#pragma once

// The subagent store of a runtime: the run records and child transcripts
// beside the session store's child sessions (".subagents"), with the runs a
// dead process left "running" marked interrupted before the store is used.

#include <memory>

#include "base/result.h"

namespace tw::agent {
class SubagentStore;
}  // namespace tw::agent
namespace tw::session {
class Service;
}  // namespace tw::session

namespace tw::boot {

// No store without a service; the store over the service's nested child
// sessions, its parent lineage and idle guard taken from the service's
// query. A failed clean-up fails "cleanup stale subagents: %w".
Result<std::shared_ptr<agent::SubagentStore>> newSubagentStore(const std::shared_ptr<session::Service>& service);

}  // namespace tw::boot
