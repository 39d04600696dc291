/*
 * Checks, before a runtime is built, that each model role's reasoning effort is one its model
 * supports. A build first settles its configuration and session effort, and the preflight then
 * turns the agent settings into a list of roles and validates them one after another, stopping at
 * the first failure. It works in two passes, one for ordinary model references and one for those
 * owned by plug-ins. The rule for an effort that subagents inherit is shared by the preflight and
 * the later choice of their default, so both reach the same result.
 */
#include "boot/reasoning_preflight.h"

#include <algorithm>
#include <set>

#include "ablation/ablation.h"
#include "base/strings.h"
#include "boot/boot.h"
#include "boot/model_provider.h"
#include "boot/rebuild_live_settings.h"
#include "config/config.h"
#include "config/model_runtime.h"
#include "config/provider_settings.h"
#include "event/event.h"
#include "extension/protocol/model_ref.h"
#include "provider/reasoning.h"

namespace tw::boot {

namespace {

// One role to check.
struct roleSelection {
  std::string role;
  std::string ref;
  std::string source;  // of the explicit effort
  // Unset means the entry's own effort, or its default, is what gets validated.
  std::optional<std::string> effort;
  // An optional role whose model cannot be resolved is passed over in the ordinary pass instead of
  // failing.
  bool optional = false;
};

// Where the effort of a resolved entry comes from when no role names one.
std::string entryEffortSource(const config::Config& cfg, const config::ProviderEntry& e) {
  if (!TrimSpace(e.effort).empty()) return "providers." + e.name + ".effort";
  if (!TrimSpace(e.default_effort).empty()) {
    // The resolved entry carries a default effort but not where it came from, so the configured
    // provider is searched for an override of this model. With provider "acme", model "m" and an
    // override present, the result is "providers.acme.model_overrides.m.default_effort".
    for (const config::ProviderEntry& p : cfg.providers) {
      if (p.name != e.name) continue;
      auto it = p.model_overrides.find(e.model);
      if (it != p.model_overrides.end() && !TrimSpace(it->second.default_effort).empty()) {
        return "providers." + e.name + ".model_overrides." + e.model + ".default_effort";
      }
      break;
    }
    return "providers." + e.name + ".default_effort";
  }
  return "provider default";
}

// A role's explicit effort on an entry: it replaces the entry's own, and an
// Anthropic entry with an effort and no thinking mode thinks adaptively.
void applyEffort(config::ProviderEntry& e, const std::string& effort) {
  e.effort = effort;
  if (e.kind == "anthropic" && !TrimSpace(effort).empty() && TrimSpace(e.thinking).empty()) e.thinking = "adaptive";
}

// The validation of an entry's effective effort against its model's
// reasoning capability.
Error validateEntry(const config::ProviderEntry& e) {
  const provider::ReasoningCapability cap = config::ReasoningCapabilityForEntry(&e);
  return cap.Validate(e.model, config::EffectiveEffort(&e));
}

// Resolves a role's model, applies the role's explicit effort if it has one, and validates the
// result. A blank reference passes, since the role is then not configured.
Error checkSelection(const config::Config& cfg, const provider::Resolver* resolver, const roleSelection& s,
                     bool plugin_pass) {
  const std::string ref(TrimSpace(s.ref));
  if (ref.empty()) return Error();
  const bool owned = !extension::protocol::PluginRefOwner(ref).empty();
  // Each reference is checked in just one of the two passes; the other returns success for it
  // without resolving anything.
  if (owned != plugin_pass) return Error();
  Result<ResolvedModelEntry> resolved = resolveModelEntry(resolver, cfg, ref);
  if (!resolved.ok()) {
    // In the plug-in pass even an optional role fails here.
    if (s.optional && !plugin_pass) return Error();
    return Errorf("%s_model %q: %w", s.role, ref, resolved.error());
  }
  config::ProviderEntry e = config::ResolveReasoningEntry(std::move(resolved->entry));
  std::string source = entryEffortSource(cfg, e);
  if (s.effort) {
    applyEffort(e, *s.effort);
    source = s.source;
  }
  const provider::ReasoningCapability cap = config::ReasoningCapabilityForEntry(&e);
  std::string effort = config::EffectiveEffort(&e);
  Error err = cap.Validate(e.model, effort);
  if (!err) return Error();
  // The message names the effort that would take hold, so an empty one is replaced by the
  // capability's default.
  if (effort.empty()) effort = cap.default_effort;
  RoleReasoningError r{s.role, canonicalModelRef(e), effort, source, e.kind, cap.IDs()};
  std::string text = r.Text(err);
  // Callers can recover the role details from the typed error, and the validation error stays
  // wrapped as its cause.
  return Error::Typed(std::move(r), std::move(text), {err});
}

}  // namespace

std::string RoleReasoningError::Text(const Error& cause) const {
  return Sprintf("%s model %q: effort=%q (source=%s, API=%s, supported=[%s]): %v", role, ref, effort, source, kind,
                 Join(supported, " "), cause);
}

std::string explicitVisionModel(const config::Config& cfg) {
  std::string v(TrimSpace(cfg.agent.vision_model));
  // "auto" in any letter case counts as no explicit choice, the same as a blank setting.
  if (ToLower(v) == "auto") return "";
  return v;
}

// The subagent effort is tested against the execution model only when subagents inherit that
// model. With a subagent model of its own, or no execution entry, the setting is returned as
// effective without a check. Otherwise a supported effort comes back as effective and an
// unsupported one as rejected, with the other field empty.
InheritedEffort inheritedSubagentEffort(const config::Config& cfg, const config::ProviderEntry* execution) {
  const std::string e(TrimSpace(cfg.agent.subagent_effort));
  if (e.empty() || !TrimSpace(cfg.agent.subagent_model).empty() || !execution) return {e, ""};
  // The effort is tried on a copy, so the caller's entry keeps its own.
  config::ProviderEntry copy = config::ResolveReasoningEntry(*execution);
  applyEffort(copy, e);
  if (validateEntry(copy)) return {"", e};
  return {e, ""};
}

// If the execution model cannot be resolved, the configured effort is used unchecked. A rejected
// effort gives no value, so the preflight does not fail on a setting that subagentEffortDefault
// will drop with a warning.
std::optional<std::string> preflightSubagentEffort(const config::Config& cfg, std::string_view execution_ref,
                                                   const provider::Resolver* resolver) {
  std::string effort(TrimSpace(cfg.agent.subagent_effort));
  if (Result<ResolvedModelEntry> e = resolveModelEntry(resolver, cfg, execution_ref); e.ok()) {
    effort = inheritedSubagentEffort(cfg, &e->entry).effective;
  }
  if (effort.empty()) return std::nullopt;
  return effort;
}

// Returns an empty string for a rejected effort, which leaves subagents on the model's default.
// The warning needs a sink, but the result is the same without one.
std::string subagentEffortDefault(const config::Config& cfg, const config::ProviderEntry* execution,
                                  const event::SinkPtr& sink) {
  InheritedEffort inherited = inheritedSubagentEffort(cfg, execution);
  if (!inherited.rejected.empty()) {
    if (sink) {
      event::Event ev;
      ev.kind = event::Kind::kNotice;
      ev.level = event::kLevelWarning;
      ev.code = "subagent_effort";
      ev.text = "Subagents use the model's default effort.";
      ev.detail = Sprintf(
          "agent.subagent_effort = %q is not supported by %q, which subagents inherit because agent.subagent_model "
          "is unset; the setting is kept and applies again on a model that supports it.",
          inherited.rejected, execution ? execution->model : std::string());
      sink->Emit(std::move(ev));
    }
    return "";
  }
  return inherited.effective;
}

// Collects the roles in a fixed order, execution first, and returns the first error found. Callers
// choose the pass; a null resolver falls back to the one in the options.
Error preflightRoleReasoning(const config::Config& cfg, const Options& o, bool plugin_pass,
                             const provider::Resolver* resolver) {
  if (!resolver) resolver = o.provider_resolver.get();
  const std::string execution = executionModelRef(cfg, o.model);
  std::string planner(TrimSpace(cfg.agent.planner_model));
  // With the planner ablated its reference is cleared, and checkSelection skips a blank one.
  if (o.ablation.Off(ablation::kPlanner)) planner.clear();
  // The plug-in pass has nothing to do (and no catalog to walk) when no role
  // names a plug-in's model.
  if (plugin_pass) {
    // The list below holds string views, so this value needs a named local that outlives it.
    const std::string vision = explicitVisionModel(cfg);
    std::vector<std::string_view> refs = {execution, planner, vision, cfg.agent.guardian_model,
                                          cfg.agent.subagent_model};
    for (const auto& [_, ref] : cfg.agent.subagent_models) refs.push_back(ref);
    if (std::none_of(refs.begin(), refs.end(),
                     [](std::string_view r) { return !extension::protocol::PluginRefOwner(TrimSpace(r)).empty(); })) {
      return Error();
    }
  }
  const std::optional<std::string> inherited = preflightSubagentEffort(cfg, execution, resolver);
  const std::string subagent_model(TrimSpace(cfg.agent.subagent_model));
  const std::string default_subagent = subagent_model.empty() ? execution : subagent_model;

  std::vector<roleSelection> roles;
  roleSelection exec{"execution", execution, "session effort override", std::nullopt, false};
  if (!TrimSpace(o.effort).empty()) exec.effort = std::string(TrimSpace(o.effort));
  roles.push_back(std::move(exec));
  roles.push_back({"planner", planner, "", std::nullopt, false});
  roles.push_back({"vision", explicitVisionModel(cfg), "", std::nullopt, true});
  roles.push_back({"guardian", std::string(TrimSpace(cfg.agent.guardian_model)), "", std::nullopt, false});
  // Without a subagent model and without an inherited effort, the default subagent is just the
  // execution model, which is already checked.
  if (!cfg.agent.subagent_model.empty() || inherited) {
    roles.push_back({"subagent", default_subagent, "agent.subagent_effort", inherited, true});
  }
  // A name may appear in either map or in both; the set gives each name one check. With models
  // {review: x} and efforts {review: high, test: low}, review is checked as x at high, and test as
  // the default subagent model at low.
  std::set<std::string> names;
  for (const auto& [name, _] : cfg.agent.subagent_models) names.insert(name);
  for (const auto& [name, _] : cfg.agent.subagent_efforts) names.insert(name);
  for (const std::string& name : names) {
    roleSelection s{"subagent[" + name + "]", default_subagent, "agent.subagent_effort", inherited, true};
    if (auto it = cfg.agent.subagent_models.find(name); it != cfg.agent.subagent_models.end()) {
      if (std::string m(TrimSpace(it->second)); !m.empty()) s.ref = std::move(m);
    }
    // An effort set for this name wins over the inherited one, and the source follows it so that
    // an error points at the right setting.
    if (auto it = cfg.agent.subagent_efforts.find(name);
        it != cfg.agent.subagent_efforts.end() && !TrimSpace(it->second).empty()) {
      s.effort = std::string(TrimSpace(it->second));
      s.source = "agent.subagent_efforts." + name;
    }
    roles.push_back(std::move(s));
  }
  for (const roleSelection& s : roles) {
    TW_TRY(checkSelection(cfg, resolver, s, plugin_pass));
  }
  return Error();
}

Result<std::shared_ptr<const config::Config>> resolveBuildConfiguration(
    std::string_view root, std::string_view model, const std::shared_ptr<const config::Config>& snapshot) {
  (void)model;
  if (snapshot) {
    // Freezing credentials changes the configuration, so it is done on a copy and the shared
    // snapshot stays as it was.
    auto frozen = std::make_shared<config::Config>(*snapshot);
    config::FreezeProviderCredentials(*frozen);
    return std::shared_ptr<const config::Config>(std::move(frozen));
  }
  TW_ASSIGN_OR_RETURN(std::unique_ptr<config::Config> loaded, config::LoadModelRuntimeSnapshot(root));
  return std::shared_ptr<const config::Config>(std::move(loaded));
}

// Carries a session effort over from the model it was chosen for to the model now selected.
// Without a recorded effort model the options are returned unchanged.
Options rebindReasoningSelection(const config::Config& cfg, Options o) {
  if (TrimSpace(o.effort_model).empty()) return o;
  std::string current(TrimSpace(o.model));
  if (current.empty()) current = cfg.ResolveNewSessionChatModel().id;
  std::optional<std::string> effort;
  // An empty effort is passed on as unset, and an unset result is stored as empty again.
  if (!o.effort.empty()) effort = o.effort;
  std::optional<std::string> kept = config::RebindSessionEffort(cfg, o.effort_model, current, effort);
  o.effort = kept.value_or("");
  return o;
}

// The configuration has to be loaded first, since both the ratio check and the effort rebinding
// read it. The options are returned together with that same configuration, so later steps need not
// load it again.
Result<buildSelection> resolveBuildSelection(std::string_view root, Options o) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<const config::Config> cfg, resolveBuildConfiguration(root, o.model, o.config));
  TW_TRY(validateLiveCompactRatio(cfg->agent.compact_ratio));
  o = rebindReasoningSelection(*cfg, std::move(o));
  return buildSelection{std::move(o), std::move(cfg)};
}

}  // namespace tw::boot
