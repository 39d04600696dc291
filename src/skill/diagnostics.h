#pragma once

// The read-only checks behind the capability diagnostics: the
// "allowed-tools" entries of skills against the tools known offline, and the
// MCP servers that skills require. Pure functions of their arguments.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "skill/skill.h"

namespace tw::config {
struct PluginEntry;
}  // namespace tw::config
namespace tw::tool {
struct MCPBinding;
}  // namespace tw::tool

namespace tw::skill {

struct ToolReferenceDiagnostic {
  std::string skill;
  std::string reference;  // trimmed
  std::string code;       // "skill.tool_reference_unknown", ...
  std::string severity;   // "warning" or "info"
  std::string message;
};

// One finding per allowed-tools entry that names nothing known: the given
// names, the declared tools' names and the bindings' callable names and
// capability identities count as known; a skill's own package bindings may
// select MCP tools by alias.
std::vector<ToolReferenceDiagnostic> CheckToolReferences(const std::vector<Skill>& skills,
                                                         const std::vector<std::string>& names,
                                                         const std::vector<std::string>& declared,
                                                         const std::vector<tool::MCPBinding>& bindings);
struct ReferenceFinding {
  std::string code, severity, detail;  // all empty when fine
};
ReferenceFinding checkToolReference(std::string_view reference, const std::set<std::string, std::less<>>& known,
                                    const std::vector<tool::MCPBinding>& bindings);
// References that only exist in a running session ("mcp__", "web:", a "/").
bool dynamicToolReference(std::string_view reference);
// "mcp-tool:", "mcp-server:" or "mcp__" references that do not parse.
bool invalidMCPReference(std::string_view reference);

// For skills whose auto-use is "require": each "mcp-server:" requirement
// whose server is not configured, or failed on the host (failed: server name
// to failure text).
std::vector<ToolReferenceDiagnostic> CheckMCPRequirements(const std::vector<Skill>& skills,
                                                          const std::vector<config::PluginEntry>& servers,
                                                          const std::map<std::string, std::string>& failed);

}  // namespace tw::skill
