#pragma once

// The use_capability proxy of a child registry: none, an unrestricted proxy
// (an empty allowed-tools list, or one naming "use_capability"), or a proxy
// restricted to the MCP servers and tools the allowed-tools list names. Both
// resolve registered tools against the child's own registry
// (capability/subagent_proxy.h).

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tool/tool.h"

namespace tw::capability {
class MCPCapabilityRuntime;
}  // namespace tw::capability
namespace tw::tool {
class Registry;
}  // namespace tw::tool

namespace tw::agent {

// Replaces any "use_capability" tools of the child with the child's proxy,
// or removes them when the child gets none.
void attachSubagentCapabilityProxy(const tool::Registry* parent, const std::shared_ptr<tool::Registry>& child,
                                   const std::vector<std::string>& allowed,
                                   const std::shared_ptr<capability::MCPCapabilityRuntime>& runtime = nullptr);
// The child's own front end, only when the parent has "use_capability":
// with a runtime, a new one over it (no ledger, no audit, nothing bound; it
// shares the runtime's live tool lists and connections); else a per-agent
// copy of the parent's. Null otherwise.
tool::ToolPtr newSubagentCapabilityFrontend(const tool::Registry* parent,
                                            const std::shared_ptr<capability::MCPCapabilityRuntime>& runtime = nullptr);
// The capability keys an allowed-tools list admits ("mcp-server:<server>",
// "mcp-tool:<server>/<tool>"); absent for an empty list.
std::optional<std::set<std::string, std::less<>>> mcpCapabilityAllowlist(const tool::Registry* parent,
                                                                         const std::vector<std::string>& allowed);

}  // namespace tw::agent
