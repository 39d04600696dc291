#pragma once

// Subagent profiles: skill files the profile editor writes (run as a
// subagent, invoked manually, only the front matter keys the editor
// manages). A profile's name becomes a slash command, so new names are
// checked against the slash-command namespace; and since the editor rewrites
// the whole file, it refuses a file holding anything it would lose. Both
// checks only report.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "skill/skill.h"

namespace tw::skill {

// The name rule, the names the program's own slash commands reserve (and
// "mcp__..."), then the names already taken (skills and their slash names,
// custom commands, MCP prompts).
Error ValidateSubagentProfileName(std::string_view name, const std::vector<std::string>& taken);
// Whether the editor may update or delete the profile's file.
Error ValidateEditableSubagentProfile(const Skill& s);

}  // namespace tw::skill
