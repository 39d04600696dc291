#pragma once

// The text of a skill file as the system writes it: YAML front matter of the
// managed keys, then the body. Pure; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace tw::skill {

// "---\n", the front matter (name and description always; color,
// invocation "manual", and for run mode "subagent" only runAs, model,
// effort, read-only and allowed-tools as a flow sequence), "---\n\n", the
// body without trailing white space, "\n".
std::string RenderSkillFile(std::string_view name, std::string_view description, std::string_view body,
                            std::string_view run_as, std::string_view model, std::string_view effort,
                            const std::vector<std::string>& tools, bool read_only, std::string_view color,
                            std::string_view invocation);

}  // namespace tw::skill
