/*
 * Decides which model, provider entry and effort a child gets, and separately how that child is
 * labelled. Both paths qualify a child's reference through childModelRef, then try the
 * configuration and the resolver. The selection path reports an unknown model as an error, while
 * the display path falls back step by step until it has something to show. The skill helpers come
 * earlier in the flow: they pick the reference and effort that a skill's profile carries.
 */
#include "boot/subagent_identity.h"

#include "base/strings.h"
#include "boot/model_provider.h"
#include "boot/subagent_store.h"
#include "config/provider_settings.h"
#include "event/event.h"
#include "skill/skill.h"

namespace tw::boot {

namespace {

// "<provider>/<model>", the provider alone without a model, the model alone
// without a provider; `fallback` when both are blank.
std::string labelOf(const config::ProviderEntry& e, std::string_view fallback) {
  const std::string_view name = TrimSpace(e.name);
  const std::string_view model = TrimSpace(e.model);
  if (!name.empty() && !model.empty()) return std::string(name) + "/" + std::string(model);
  if (!name.empty()) return std::string(name);
  if (!model.empty()) return std::string(model);
  return std::string(fallback);
}

}  // namespace

std::string subagentModelRef(const config::Config& cfg, const skill::Skill& s) {
  // Blank values are skipped and the winner is trimmed: a map value of two spaces falls through to
  // the skill's own model, and " B/x " comes out as "B/x".
  return firstNonEmpty({lookupByKeys(cfg.agent.subagent_models, s.Name), s.Model, cfg.agent.subagent_model});
}

std::string subagentEffortRef(const config::Config& cfg, std::string_view fallback, const skill::Skill& s) {
  return firstNonEmpty({lookupByKeys(cfg.agent.subagent_efforts, s.Name), s.Effort, std::string(fallback)});
}

std::shared_ptr<const event::Profile> skillProfile(const config::Config& cfg, std::string_view default_effort,
                                                   const skill::Skill& s) {
  event::Profile p;
  p.model = subagentModelRef(cfg, s);
  p.effort = subagentEffortRef(cfg, default_effort, s);
  if (p.model.empty() && p.effort.empty()) return nullptr;
  return std::make_shared<const event::Profile>(std::move(p));
}

Result<subagentSelection> subagentModelSelection(const config::Config* cfg, const provider::Resolver* resolver,
                                                 const config::ProviderEntry* parent, std::string_view ref) {
  subagentSelection out;
  if (TrimSpace(ref).empty()) {
    // With neither a reference nor a parent this succeeds with an empty label and entry, so
    // callers that need a provider must rule that case out first.
    if (parent) {
      out.entry = *parent;
      out.label = TrimSpace(parent->model).empty() ? parent->name : parent->name + "/" + parent->model;
    }
    return out;
  }
  const std::string qualified = childModelRef(cfg, parent, ref);
  // A null configuration counts as one that knows no model, which leaves the decision to the
  // resolver.
  std::optional<config::ProviderEntry> resolved = cfg ? cfg->ResolveModel(qualified) : std::nullopt;
  if (!resolved) {
    if (!resolver) return Errorf("unknown model %q", qualified);
    out.entry = syntheticEntryFromResolver(resolver, qualified);
    out.label = qualified;
    return out;
  }
  // The label has to be built before the next line moves the entry away.
  out.label = TrimSpace(resolved->model).empty() ? resolved->name : resolved->name + "/" + resolved->model;
  out.entry = std::move(*resolved);
  return out;
}

std::pair<std::string, std::string> subagentEffectiveIdentity(const config::Config* cfg,
                                                              const provider::Resolver* resolver,
                                                              std::string_view parent_ref,
                                                              const config::ProviderEntry* parent,
                                                              std::string_view child_ref, std::string_view effort) {
  const std::string child(TrimSpace(child_ref));
  // The parent's reference is used as it stands, only trimmed; qualification applies to a child's
  // own reference.
  const std::string working = child.empty() ? std::string(TrimSpace(parent_ref)) : childModelRef(cfg, parent, child);
  // A blank child with a parent keeps this copy unchanged, and the working reference then serves
  // only as a fallback label.
  config::ProviderEntry e = parent ? *parent : config::ProviderEntry{};
  // The resolver's description of the working reference, when it names a
  // provider.
  auto synthetic = [&]() -> std::optional<config::ProviderEntry> {
    if (!resolver) return std::nullopt;
    config::ProviderEntry s = syntheticEntryFromResolver(resolver, working);
    if (TrimSpace(s.name).empty()) return std::nullopt;
    return s;
  };
  if (!child.empty()) {
    if (std::optional<config::ProviderEntry> resolved = cfg ? cfg->ResolveModel(working) : std::nullopt) {
      e = std::move(*resolved);
    } else if (std::optional<config::ProviderEntry> described = synthetic()) {
      e = std::move(*described);
    } else {
      // Only the model is replaced, so the parent's provider name stays: "zz" under parent A is
      // shown as "A/zz", and without a parent as plain "zz".
      e.model = working;
    }
  } else if (!parent) {
    // Here the resolver is asked before the configuration, the reverse of the order for a child
    // with its own reference.
    if (std::optional<config::ProviderEntry> described = synthetic()) {
      e = std::move(*described);
    } else if (std::optional<config::ProviderEntry> resolved = cfg ? cfg->ResolveModel(working) : std::nullopt) {
      e = std::move(*resolved);
    }
  }
  if (const std::string_view requested = TrimSpace(effort); !requested.empty()) {
    // The effort is checked against the entry chosen above, so this must follow the model lookup.
    Result<std::string> normalized = config::NormalizeEffort(&e, requested);
    e.effort = normalized.ok() ? *normalized : std::string(requested);
  }
  return {labelOf(e, working), std::string(TrimSpace(config::EffectiveEffort(&e)))};
}

}  // namespace tw::boot
