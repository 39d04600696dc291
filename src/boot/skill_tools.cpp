/*
 * Registers a run's skill tools and its slash_command tool, passing each one through a single
 * filter that applies the enabled list. Skills and custom commands are first gathered as slash
 * entries and handed over together, which is why slash_command is built last. The closures made
 * here share ownership of the skill store, so they can still load skills long after registration
 * has returned.
 */
#include "boot/skill_tools.h"

#include <algorithm>

#include "base/strings.h"
#include "command/command.h"
#include "skill/store.h"
#include "tool/registry.h"

namespace tw::boot {

namespace {

// A null tool is dropped, and a null or empty list lets every tool through. Names must match
// exactly: with only "read_skill" listed, run_skill is left out.
void addListed(tool::Registry& registry, const std::vector<std::string>* enabled, tool::ToolPtr t) {
  if (!t) return;
  if (enabled && !enabled->empty() && std::find(enabled->begin(), enabled->end(), t->Name()) == enabled->end()) {
    return;
  }
  registry.Add(std::move(t));
}

}  // namespace

skill::SubagentRunner refusingSubagentRunner() {
  return [](const Context&, const skill::Skill& s, std::string_view,
            const skill::SubagentRunOptions&) -> Result<std::string> {
    return Errorf("subagent skill %q is disabled for this run (subagent ablation arm)", s.Name);
  };
}

control::SubagentSkillRunner controllerSkillRunner(std::shared_ptr<skill::Store> skills, skill::SubagentRunner run) {
  // Without a store or a runner the result is empty, so a caller has to test it before calling.
  if (!skills || !run) return nullptr;
  return [skills = std::move(skills), run = std::move(run)](const Context& ctx,
                                                            const control::SubagentSkillRun& r) -> Result<std::string> {
    std::optional<skill::Skill> s = skills->Load(ctx, r.skill);
    if (!s) return Errorf("unknown or disabled subagent profile %q", r.profile);
    skill::SubagentRunOptions ro;
    ro.HostInitiated = true;
    return run(ctx, *s, r.task, ro);
  };
}

void addSkillTools(tool::Registry& registry, const skillToolInputs& in) {
  std::vector<command::SlashEntry> entries;
  if (in.implicit_invocation && in.skills) {
    // Switching subagents off swaps both runners but keeps the tools that take them, so a subagent
    // skill started through either runner comes back as an error.
    const skill::SubagentRunner run = in.subagents_off ? refusingSubagentRunner() : in.run;
    const skill::SubagentRunner read_only = in.subagents_off ? refusingSubagentRunner() : in.read_only_run;
    addListed(registry, in.enabled, skill::NewReadOnlySkillTool(in.skills, read_only, in.profile));
    addListed(registry, in.enabled, skill::NewRunSkillTool(in.skills, run, in.profile));
    addListed(registry, in.enabled, skill::NewReadSkillTool(in.skills));
    addListed(registry, in.enabled, skill::NewInstallSkillTool(in.skills));
    if (!in.subagents_off) {
      for (tool::ToolPtr& t : skill::BuiltinSubagentTools(in.skills, in.run, in.profile)) {
        addListed(registry, in.enabled, std::move(t));
      }
    }
    // The skills the user may invoke by name, rendered as the skill's
    // invocation with the arguments joined by single spaces.
    std::shared_ptr<skill::Store> store = in.skills;
    for (skill::Skill& s : store->SlashList()) {
      command::SlashEntry e;
      e.Name = s.SlashName();
      e.Description = s.Description;
      // The body is read when the command is used, so an edited skill
      // renders as it now stands.
      e.Render = [store, s](const std::vector<std::string>& args) {
        // The entry owns a copy of the skill from listing time and falls back to it when the store
        // no longer loads that name.
        std::optional<skill::Skill> loaded = store->Load(Background(), s.Name);
        return skill::RenderInvocation(Join(args, " "), store->Prepare(loaded ? std::move(*loaded) : s));
      };
      entries.push_back(std::move(e));
    }
  }
  if (in.commands) {
    for (const command::Command& c : *in.commands) entries.push_back(command::EntryFor(c));
  }
  // This runs even when no entry was gathered, and the enabled list can leave this tool out too.
  addListed(registry, in.enabled, command::NewSlashCommandTool(entries));
}

}  // namespace tw::boot
