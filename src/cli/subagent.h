#pragma once

// `tarnwick subagent list|create|edit|delete|try|run`: subagent profiles
// (skill files that run as a subagent) from the shell. Project profiles
// live in .tarnwick/skills/<name>/SKILL.md, global ones in the data home's
// skills folder; built-in profiles have no file and take only a model and
// an effort override, kept under [agent] of the user configuration.
// Results on standard output, errors and usage on standard error; 0 done,
// 1 failed, 2 wrong usage.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace tw::control {
class Controller;
}  // namespace tw::control

namespace tw::cli {

// A flag value that remembers whether it was given: "--model=" (given,
// empty) clears a field, an absent --model leaves it.
struct optionalString {
  std::string value;
  bool set = false;
};

// Split at ",", each piece trimmed, empty and repeated pieces dropped, order
// kept.
std::vector<std::string> parseToolList(std::string_view value);

// The profile file as the editor writes it.
std::string renderCLIProfile(std::string_view name, std::string_view description, std::string_view prompt,
                             std::string_view model, std::string_view effort, const std::vector<std::string>& tools,
                             bool read_only, std::string_view color);

// Builds the runtime `subagent run|try` runs the profile in (replaceable
// for tests): the context, the --model value and the --max-steps value.
using subagentControllerBuilder = std::function<Result<std::shared_ptr<control::Controller>>(
    const Context& ctx, const std::string& model, int max_steps)>;
extern subagentControllerBuilder buildSubagentController;

// The usage text.
const std::string& subagentUsage();

// The words after "subagent"; the exit code.
int subagentCommand(const std::vector<std::string>& args);

}  // namespace tw::cli
