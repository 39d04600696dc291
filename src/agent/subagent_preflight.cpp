// The check of a subagent run before anything starts, and skill runs as
// fresh subagents.

#include "agent/subagent_registry.h"
#include "base/strings.h"
#include "skill/diagnostics.h"
#include "skill/skill.h"
#include "skill/tools.h"
#include "tool/registry.h"

namespace tw::agent {

// Changes the spec in place: read_only may turn true here and is not turned back, so the caller
// runs the same spec it passed in. An error ends the check before a child is started.
Error SubagentRunner::preflight(const Context& ctx, ProfileExecSpec& spec) const {
  TW_TRY(nextSubagentDepth(ctx).error());
  if (spec.worker.use_profile_prompt && TrimSpace(spec.worker.system_prompt).empty()) {
    return Error::New("profile system prompt is empty");
  }
  // Set before buildSubagentRegistry, which takes the spec and so sees the forced value.
  if (forceReadOnlySpawn(ctx)) spec.grant.read_only = true;
  std::vector<std::string> known = tool::KnownToolNames();
  if (parent_) {
    for (const std::string& n : parent_->Names()) known.push_back(n);
  }
  const std::vector<std::string> profile_tools = cleanToolList(spec.grant.profile_tools);
  // The profile's tools go through the skill checker as a throwaway skill; the first finding of
  // severity "warning" stops the run, other severities pass.
  if (!profile_tools.empty()) {
    skill::Skill probe;
    probe.Name = spec.worker.name;
    probe.AllowedTools = profile_tools;
    for (const skill::ToolReferenceDiagnostic& d : skill::CheckToolReferences({probe}, known, {}, {})) {
      if (d.severity == "warning") return Error::New(d.message);
    }
  }
  TW_ASSIGN_OR_RETURN(std::vector<std::string> allowed,
                      IntersectToolLists(parent_.get(), spec.grant.profile_tools, spec.grant.call_tools));
  TW_ASSIGN_OR_RETURN(childTools tools, buildSubagentRegistry(allowed, 1, spec));
  if (!tools.registry || tools.registry->Len() == 0) return Error::New("subagent has no permitted tools");
  // A run that holds no changing tool becomes read-only. use_capability counts as changing
  // whatever its tool reports, and another name without a tool does not count.
  if (!spec.grant.read_only) {
    bool changes = false;
    for (const std::string& n : tools.registry->Names()) {
      tool::ToolPtr t = tools.registry->Get(n);
      if (n == "use_capability" || (t && !t->ReadOnly())) {
        changes = true;
        break;
      }
    }
    if (!changes) spec.grant.read_only = true;
  }
  // The error alone matters here; the resolved runtime is dropped.
  return resolveSubSessionRuntime(spec.worker.model, spec.worker.effort).error();
}

Result<std::string> SubagentRunner::RunSkill(const Context& ctx, const skill::Skill& s, std::string_view task,
                                             const skill::SubagentRunOptions& options) const {
  if (!options.ContinueFrom.empty()) return Error::New("continue_from is retired; start a fresh subagent");
  std::optional<CallContextInfo> call = CallContext(ctx);
  // Plan mode in the calling context makes even a writing skill read-only.
  const bool read_only = s.ReadOnly || (call && call->plan_mode);
  ProfileExecSpec spec;
  spec.task.objective = std::string(task);
  spec.task.description = s.Name;
  spec.worker.kind = "skill";
  spec.worker.name = s.Name;
  spec.worker.profile = s.Name;
  spec.worker.system_prompt = s.Body;
  spec.worker.use_profile_prompt = true;
  spec.grant.read_only = read_only;
  spec.grant.profile_tools = s.AllowedTools;
  const std::string configured_model = profile_config_model_ ? profile_config_model_(s.Name) : "";
  const std::string configured_effort = profile_config_effort_ ? profile_config_effort_(s.Name) : "";
  // One flag picks both defaults, so a blank profile default is not filled from opts_.
  const std::string& default_model = has_profile_defaults_ ? profile_default_model_ : opts_.subagent_model;
  const std::string& default_effort = has_profile_defaults_ ? profile_default_effort_ : opts_.subagent_effort;
  // The two empty texts are the call's slots: a skill call names no model or effort. With nothing
  // configured, a skill model "m1" and a default "m2", "m1" wins.
  std::tie(spec.worker.model, spec.worker.effort) =
      ResolveModelEffort(configured_model, configured_effort, "", "", s.Model, s.Effort, default_model, default_effort);
  if (!spec.grant.read_only) spec.grant.write_paths = WritePathSet{true, workspace_root_};
  // Runs before the spec is moved away, since it can still change read_only.
  TW_TRY(preflight(ctx, spec));
  auto [text, err] = RunProfileSpec(ctx, std::move(spec));
  if (err) {
    // The failed outcome stays visible to the skill tool.
    if (!text.empty()) return Error::Typed(skill::SubagentOutputError{text}, err.Message(), {err});
    return err;
  }
  return text;
}

}  // namespace tw::agent
