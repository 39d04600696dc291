#pragma once

// What an invocation of a skill settles for its one run: the MCP tools of
// the skill's own plug-in package under the names this runtime gave them.

#include <string>
#include <vector>

#include "skill/skill.h"
#include "tool/registry.h"

namespace tw::skill {

// The allowed-tools list with every entry that names exactly one binding
// replaced by its callable name and capability id, and every pattern
// followed by the callable names and capability ids it matches.
std::vector<std::string> bindAllowedTools(const std::vector<std::string>& allowed,
                                          const std::vector<tool::MCPBinding>& bindings);

// The bindings of the skill's plug-in package (none for a skill without
// one), in their given order.
std::vector<tool::MCPBinding> ToolBindingsForSkill(const std::vector<tool::MCPBinding>& bindings, const Skill& s);

}  // namespace tw::skill
