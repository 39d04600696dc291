#include "boot/subagent_runner.h"

#include "agent/subagent_profiles.h"
#include "agent/subagent_registry.h"
#include "agent/subagent_scheduler.h"
#include "base/strings.h"
#include "boot/provider_config.h"
#include "config/config.h"
#include "control/compose.h"
#include "provider/provider.h"
#include "sandbox/writable_roots.h"
#include "skill/skill.h"
#include "skill/store.h"

namespace tw::boot {

std::shared_ptr<agent::SubagentRunner> newSubagentRunner(const subagentWiring& w) {
  agent::SubagentRunnerOptions o;
  o.prov = w.prov;
  o.pricing = w.entry ? w.entry->price : nullptr;
  o.context_window = w.entry ? w.entry->context_window : 0;
  o.parent_reg = w.tools;
  o.max_steps = w.max_steps;
  o.compaction_initial = w.cfg ? w.cfg->agent.compact_ratio : 0;
  o.gate = w.gate;
  if (w.cfg) {
    o.subagent_model = w.cfg->agent.subagent_model;
    o.subagent_effort = w.cfg->agent.subagent_effort;
  }
  o.plan_mode_notice = std::string(control::kPlanModeNotice);
  if (std::shared_ptr<agent::ToolHooks> hooks = w.hooks) {
    o.hooks_for_session = [hooks](const std::string&) { return hooks; };
  }
  // A child naming a model of its own runs on that configured provider.
  if (w.cfg) {
    const config::Config cfg = *w.cfg;
    o.resolve_provider = [cfg](const std::string& model, const std::string&) -> Result<agent::subSessionRuntime> {
      std::optional<config::ProviderEntry> e = cfg.ResolveModel(model);
      if (!e) return Errorf("model %q is not a configured provider", model);
      TW_ASSIGN_OR_RETURN(std::shared_ptr<provider::Provider> prov, provider::New(e->kind, providerConfig(*e)));
      return agent::subSessionRuntime{std::move(prov), e->price, e->context_window};
    };
  }
  std::shared_ptr<agent::SubagentRunner> r = agent::NewSubagentRunner(std::move(o));
  r->WithTranscripts(w.store, w.workspace_root, w.model_ref, w.effort);
  if (w.scheduler) r->WithScheduler(w.scheduler);
  r->WithWriteRoots(sandbox::NewWritableRootSet(w.write_roots));
  if (std::shared_ptr<skill::Store> skills = w.skills) {
    r->WithProfileLookup([skills](const std::string& name) -> std::optional<agent::ProfileDefinition> {
      std::optional<skill::Skill> s = skills->Candidate(name);
      if (!s || s->RunAs != skill::kRunAsSubagent) return std::nullopt;
      return agent::ProfileFromSkill(skills->Prepare(std::move(*s)));
    });
  }
  if (w.cfg) {
    const config::StringMap models = w.cfg->agent.subagent_models;
    const config::StringMap efforts = w.cfg->agent.subagent_efforts;
    auto lookup = [](const config::StringMap& m) {
      return [m](const std::string& name) -> std::string {
        auto it = m.find(name);
        return it == m.end() ? std::string() : std::string(TrimSpace(it->second));
      };
    };
    r->WithProfileConfigResolvers(lookup(models), lookup(efforts));
  }
  return r;
}

}  // namespace tw::boot
