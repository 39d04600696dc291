#pragma once

// The model's skill tools: read_skill (an inline skill's instructions or one
// page of a built-in skill's embedded references), run_skill (any skill:
// inline instructions, or a subagent run through the session's runner),
// read_only_skill (the same on the read-only surface), the dedicated
// explore, research, review and security_review tools of the built-in
// subagent skills, and install_skill, which writes a new skill that is
// callable in the same turn. The tools keep no state of their own; every
// call asks the store, so any number of calls may run at once.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "skill/skill.h"
#include "tool/tool.h"

namespace tw::event {
struct Profile;
}  // namespace tw::event

namespace tw::skill {

class Store;

// Options of one subagent run; the skill tools pass them empty.
struct SubagentRunOptions {
  std::string ContinueFrom;
  bool HostInitiated = false;
};
// Runs a subagent skill on a task and gives its final answer. A failure
// that still carries output worth showing has a SubagentOutputError
// payload (As<SubagentOutputError>).
using SubagentRunner =
    std::function<Result<std::string>(const Context&, const Skill&, std::string_view task, const SubagentRunOptions&)>;
struct SubagentOutputError {
  std::string SubagentOutput;
};
// The model and effort a subagent run of the skill will use; null: none.
using ProfileResolver = std::function<std::shared_ptr<const event::Profile>(const Skill&)>;
// Called after install_skill wrote a skill file.
using InstalledHook = std::function<void(std::string_view name, std::string_view path, std::string_view scope)>;

// Optional abilities of the skill tools, found with tool::Ability.
// The profile of the subagent run a call would start, or null.
class ProfileResolving {
 public:
  virtual ~ProfileResolving() = default;
  virtual std::shared_ptr<const event::Profile> ResolveProfile(std::string_view arguments) const = 0;
};
// The argument contract of a skill capability ("skill:<name>"), for the
// capability tool's inspect answer; none for a name that is no skill.
class CapabilityArgumentsProviding {
 public:
  virtual ~CapabilityArgumentsProviding() = default;
  virtual std::optional<tool::CapabilityArgumentContract> CapabilityArguments(std::string_view capability_id) const = 0;
};

tool::ToolPtr NewReadSkillTool(std::shared_ptr<Store> store);
// runner may be empty: subagent skills are then refused.
tool::ToolPtr NewRunSkillTool(std::shared_ptr<Store> store, SubagentRunner runner, ProfileResolver profile = {});
tool::ToolPtr NewReadOnlySkillTool(std::shared_ptr<Store> store, SubagentRunner runner, ProfileResolver profile = {});
// One tool for each of explore, research, review and security_review whose
// built-in skill the store loads (exists and is not disabled), in that order.
std::vector<tool::ToolPtr> BuiltinSubagentTools(std::shared_ptr<Store> store, SubagentRunner runner,
                                                ProfileResolver profile = {});
tool::ToolPtr NewInstallSkillTool(std::shared_ptr<Store> store, InstalledHook on_installed = {});

// The answer of install_skill.
struct installResult {
  std::string name;
  std::string note;
  bool ok = true;
  std::string path;
  std::string runAs;
  std::string scope;
};
TW_JSON_RECORD(installResult, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(note, "note"), TW_JSON_FIELD(ok, "ok"),
               TW_JSON_FIELD(path, "path"), TW_JSON_FIELD(runAs, "runAs"), TW_JSON_FIELD(scope, "scope"));

// Shared steps.
// The bare skill name in what the model wrote: bracketed tags dropped, the
// first word that starts with a letter or digit, or with "/" and then one
// (the "/" dropped); "" when there is none.
std::string cleanSkillName(std::string_view text);
// "<skill-pin name=\"<name>\">\n" + render(arguments, s) + "\n</skill-pin>".
std::string RenderInvocation(std::string_view arguments, const Skill& s);
std::string render(std::string_view arguments, const Skill& s);
// The store's enabled names joined by ", ", or "(none — no skills defined)".
std::string availableNames(Store& store);
// "<key> is retired; start a fresh independent subagent" for the first of
// continue_from, fork_from, run_in_background, write_paths, depends_on.
Error rejectRetiredSubagentArgs(std::string_view arguments);
std::shared_ptr<const event::Profile> profileForSkill(const ProfileResolver& resolver, const Skill& s);
Result<std::string> renderEmbeddedReference(std::string_view reference, const Skill& s);

}  // namespace tw::skill
