#pragma once

// The lazy toolset of a configured MCP server that has not started: one
// lazy tool per cached tool, or a single connect tool when nothing is
// cached. The first call starts the server in the background on the host,
// waits at most 5 s and then forwards the call to the live tool (the connect
// tool answers that the server is connected) or tells the model to retry on
// a later turn. After the start the connect tool gives way
// to the live tools in the registry, the schema cache is refreshed, and each
// cached tool's safety flags are reconciled with the live ones before its
// first forwarded call. A failed start is final for the toolset.

#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "plugin/schema_cache.h"
#include "plugin/spec.h"
#include "tool/tool.h"

namespace tw::tool {
class Registry;
}  // namespace tw::tool

namespace tw::plugin {

class Host;

// Never fails; the tools are not registered (the caller adds them).
// `start_now` starts the server in the background at once.
std::vector<tool::ToolPtr> LazyToolset(const std::optional<CachedSchema>& cached, const std::shared_ptr<Host>& host,
                                       const std::shared_ptr<tool::Registry>& registry, const Context& ctx,
                                       const Spec& spec, bool start_now);

// For tests: the wait budget of a toolset's calls (5 s).
void setLazyWaitBudgetForTesting(Duration d);

}  // namespace tw::plugin
