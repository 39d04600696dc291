/*
 * Turns a runtime's wiring into a subagent runner, first filling the options the runner is created
 * with and then attaching records, identity, limits and profiles to it. Much of the behaviour
 * lives in callbacks that run later, when a child is started or shown. They hold copies of the
 * configuration and parent entry and shared pointers to the rest, so they do not depend on the
 * wiring outliving this call.
 */
#include "boot/subagent_runner.h"

#include "agent/subagent_profiles.h"
#include "agent/subagent_registry.h"
#include "agent/subagent_scheduler.h"
#include "base/strings.h"
#include "boot/model_provider.h"
#include "boot/subagent_identity.h"
#include "boot/subagent_store.h"
#include "config/config.h"
#include "config/provider_settings.h"
#include "control/compose.h"
#include "provider/provider.h"
#include "sandbox/writable_roots.h"
#include "skill/skill.h"
#include "skill/store.h"

namespace tw::boot {

std::shared_ptr<agent::SubagentRunner> newSubagentRunner(const subagentWiring& w) {
  agent::SubagentRunnerOptions o;
  o.prov = w.prov;
  // Without a parent entry there is no price and the context window is 0.
  o.pricing = w.entry ? w.entry->price : nullptr;
  o.context_window = w.entry ? w.entry->context_window : 0;
  o.parent_reg = w.tools;
  o.max_steps = w.max_steps;
  o.compaction_initial = w.cfg ? w.cfg->agent.compact_ratio : 0;
  o.gate = w.gate;
  o.image_input = w.image_input;
  // The general worker runs on the "task" entries when they are set.
  if (w.cfg) {
    generalSubagentDefaults general = generalSubagent(*w.cfg, w.subagent_effort);
    o.subagent_model = std::move(general.model);
    o.subagent_effort = std::move(general.effort);
  }
  o.plan_mode_notice = std::string(control::kPlanModeNotice);
  if (std::shared_ptr<agent::ToolHooks> hooks = w.hooks) {
    // Every session gets the same hooks object, whatever its argument; without hooks the option is
    // left unset.
    o.hooks_for_session = [hooks](const std::string&) { return hooks; };
  }
  // A child naming a model of its own runs on that configured provider: a
  // bare model of the parent's provider is qualified by it; a child with an
  // effort of its own and no model runs on the parent's entry.
  std::optional<config::ProviderEntry> parent;
  // The wiring holds plain pointers, so the entry and the configuration are copied for the
  // callbacks to keep.
  if (w.entry) parent = *w.entry;
  std::shared_ptr<const config::Config> cfg;
  if (w.cfg) cfg = std::make_shared<const config::Config>(*w.cfg);
  if (cfg) {
    o.resolve_provider = [cfg, parent, resolver = w.resolver, proxy = w.proxy](
                             const std::string& model, const std::string& effort) -> Result<agent::subSessionRuntime> {
      // The selection below would accept this case and return an empty entry, so it is refused
      // here.
      if (TrimSpace(model).empty() && !parent) return Error::New("subagents are unavailable");
      TW_ASSIGN_OR_RETURN(subagentSelection selected,
                          subagentModelSelection(cfg.get(), resolver.get(), parent ? &*parent : nullptr, model));
      // This is a reference, so the effort and thinking changes below land in the entry the
      // provider is built from.
      config::ProviderEntry& e = selected.entry;
      const std::string_view requested = TrimSpace(effort);
      if (!requested.empty()) {
        // A resolver judges the effort itself when it builds the provider.
        Result<std::string> normalized = config::NormalizeEffort(&e, requested);
        // Without a resolver a rejected effort ends the call; with one, the requested text is
        // passed on as given.
        if (!normalized.ok() && !resolver) return normalized.error();
        e.effort = normalized.ok() ? *normalized : std::string(requested);
        // An explicit thinking setting is left alone, and an effort that normalises to blank does
        // not turn thinking on.
        if (e.kind == "anthropic" && !TrimSpace(e.effort).empty() && TrimSpace(e.thinking).empty()) {
          e.thinking = "adaptive";
        }
      }
      std::shared_ptr<provider::Provider> prov;
      if (resolver) {
        // This stays unset when the caller names no effort, even if the entry has one, so the
        // resolver can tell an explicit request from none.
        std::optional<std::string> with_effort;
        if (!requested.empty()) with_effort = e.effort;
        TW_ASSIGN_OR_RETURN(prov, resolveProvider(resolver.get(), cfg, selected.label, with_effort, proxy));
      } else {
        TW_ASSIGN_OR_RETURN(prov, NewProviderWithProxy(e, proxy));
      }
      // Price and context window come from the selected entry on both paths, also when the
      // resolver built the provider.
      return agent::subSessionRuntime{std::move(prov), e.price, e.context_window};
    };
  }
  std::shared_ptr<agent::SubagentRunner> r = agent::NewSubagentRunner(std::move(o));
  r->WithTranscripts(w.store, w.workspace_root, w.model_ref, w.effort);
  // A child is shown under the label and effort it actually runs with.
  r->WithTranscriptIdentityResolver([cfg, parent, parent_ref = w.model_ref, resolver = w.identity_resolver](
                                        const std::string& model, const std::string& effort) {
    return subagentEffectiveIdentity(cfg.get(), resolver.get(), parent_ref, parent ? &*parent : nullptr, model, effort);
  });
  r->WithAblation(w.ablation);
  if (w.lease) r->WithWorkspaceLease(w.lease);
  if (w.scheduler) r->WithScheduler(w.scheduler);
  r->WithWriteRoots(sandbox::NewWritableRootSet(w.write_roots));
  if (std::shared_ptr<skill::Store> skills = w.skills) {
    r->WithProfileLookup([skills](const std::string& name) -> std::optional<agent::ProfileDefinition> {
      std::optional<skill::Skill> s = skills->Candidate(name);
      // A skill that does not run as a subagent is reported as no profile, just like an unknown
      // name.
      if (!s || s->RunAs != skill::kRunAsSubagent) return std::nullopt;
      return agent::ProfileFromSkill(skills->Prepare(std::move(*s)));
    });
  }
  if (w.cfg) {
    const config::StringMap models = w.cfg->agent.subagent_models;
    const config::StringMap efforts = w.cfg->agent.subagent_efforts;
    // Each returned function owns its own copy of the map, so it stays valid after this block's
    // locals are gone.
    auto lookup = [](const config::StringMap& m) {
      return [m](const std::string& name) -> std::string { return lookupByKeys(m, name); };
    };
    r->WithProfileConfigResolvers(lookup(models), lookup(efforts));
    // The default model is trimmed, so a value of blanks counts as none.
    r->WithProfileDefaults(TrimSpace(w.cfg->agent.subagent_model), w.subagent_effort);
  }
  return r;
}

}  // namespace tw::boot
