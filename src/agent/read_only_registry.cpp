/*
 * Takes the names of a source registry one by one through a chain of checks, excluded name first,
 * then the read-only flag, then the MCP standing, and adds what passes to a fresh registry.
 */
#include "agent/read_only_registry.h"

#include <algorithm>

#include "base/strings.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace tw::agent {

std::shared_ptr<tool::Registry> FilterReadOnlyRegistry(const std::shared_ptr<tool::Registry>& source,
                                                       const std::vector<std::string>& exclude) {
  auto out = std::make_shared<tool::Registry>();
  if (!source) return out;
  for (const std::string& name : source->AllNames()) {
    if (std::find(exclude.begin(), exclude.end(), name) != exclude.end()) continue;
    tool::ToolPtr t = source->Get(name);
    if (!t || !t->ReadOnly()) continue;
    // An MCP tool only of an authorised server, and never a destructive one.
    auto* meta = tool::Ability<tool::MCPMetadata>(t);
    // Only a tool with both a server name and a raw tool name meets the MCP check. A missing
    // authorization ability drops it, while missing annotations count as no hint.
    if (meta && !TrimSpace(meta->MCPServerName()).empty() && !TrimSpace(meta->MCPRawToolName()).empty()) {
      auto* auth = tool::Ability<tool::MCPServerAuthorization>(t);
      auto* ann = tool::Ability<tool::MCPAnnotations>(t);
      if (!auth || !auth->MCPServerAuthorized() || (ann && ann->MCPDestructiveHint())) continue;
    }
    out->Add(t);
  }
  return out;
}

}  // namespace tw::agent
