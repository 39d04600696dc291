#pragma once

// The skill tools of a runtime and its slash_command tool: with implicit
// skill invocation on, read_only_skill, run_skill, read_skill,
// install_skill, the built-in subagent skills' own tools and a
// slash_command that offers the skills beside the custom commands; with it
// off, a slash_command of the custom commands alone.

#include <memory>
#include <string>
#include <vector>

#include "control/compose.h"
#include "skill/tools.h"

namespace tw::command {
struct Command;
}  // namespace tw::command
namespace tw::tool {
class Registry;
}  // namespace tw::tool

namespace tw::boot {

struct skillToolInputs {
  std::shared_ptr<skill::Store> skills;  // the runtime skill store
  bool implicit_invocation = true;       // skills.disable_implicit_invocation unset
  // Subagents are switched off for the run: subagent skills are refused
  // and the built-in subagent skill tools left out.
  bool subagents_off = false;
  skill::SubagentRunner run;            // a subagent skill run
  skill::SubagentRunner read_only_run;  // the same, read-only
  skill::ProfileResolver profile;       // the model and effort of a skill's run
  const std::vector<command::Command>* commands = nullptr;
  // tools.enabled: when not empty, only the tools it names are added.
  const std::vector<std::string>* enabled = nullptr;
};

// Adds the tools in that order.
void addSkillTools(tool::Registry& registry, const skillToolInputs& in);

// A runner that refuses every subagent skill of an ablation run: "subagent
// skill %q is disabled for this run (subagent ablation arm)".
skill::SubagentRunner refusingSubagentRunner();

// The controller's run of a subagent skill the user names: the skill loaded
// from the store by its name and run through `run` as started by the host.
control::SubagentSkillRunner controllerSkillRunner(std::shared_ptr<skill::Store> skills, skill::SubagentRunner run);

}  // namespace tw::boot
