#pragma once

// The built-in skills: seven defined in code and the embedded guide skill
// `tarnwick-guide`, all of scope "builtin", and the widening of the
// built-in read-only subagents with the session's code-graph tools.
// Everything here is safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "skill/skill.h"

namespace tw::tool {
class Registry;
}  // namespace tw::tool

namespace tw::skill {

// The fixed note appended to a widened subagent's body.
extern const std::string_view kCodeGraphHint;

// The seven code-defined built-ins followed by the embedded ones; a new
// list on every call.
std::vector<Skill> builtinSkills();
// The embedded built-ins (read once per process) as records; a copy each
// call. A broken embedded tree ends the process ("embedded builtin skills:
// ...").
std::vector<Skill> loadEmbeddedBuiltins();

// The read-only code-graph tools of a registry ("codegraph_*",
// "mcp__codegraph__*"), trimmed, unique, sorted; none without a registry.
std::vector<std::string> CodeGraphReadTools(const tool::Registry* registry);
// The built-in explore, research, review and security-review skills with
// the extra tools appended to their allowed tools and the code-graph hint
// to their body; every other skill unchanged.
Skill WithCodeGraphTools(const std::vector<std::string>& extra, Skill s);
std::vector<std::string> normalizeExtraToolNames(const std::vector<std::string>& names);
std::string withOptionalCodeGraphHint(std::string body, bool on);

}  // namespace tw::skill
