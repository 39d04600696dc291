// The endpoint gate: a provider entry that the project file brought in
// takes effect only after the user approved it for this workspace, like a
// project program. Held-back entries leave the provider list, and model
// references that pointed only at them are put back to the user's values.

#include <tuple>

#include "base/strings.h"
#include "config/internal.h"
#include "config/project_programs.h"

namespace tw::config {
namespace {

// Field-by-field equality of what a file can say about a provider.
bool SameFileFields(const ProviderEntry& a, const ProviderEntry& b) {
  // The tuple holds references, so comparing copies nothing. A field that a file can set must be
  // listed here: if it were left out, a project entry differing from the user's only in that field
  // would count as the user's own.
  auto fields = [](const ProviderEntry& p) {
    return std::tie(p.display_name, p.name, p.kind, p.base_url, p.request_url, p.models, p.models_url, p.default_model,
                    p.api_key_env, p.preset_id, p.preset_version, p.headers, p.extra_body, p.auth_header,
                    p.responses_mode, p.balance_url, p.context_window, p.max_output_tokens, p.prices,
                    p.billing_currency, p.billing_mode, p.thinking, p.effort, p.vision_detail, p.web_search,
                    p.reasoning_protocol, p.supported_efforts, p.default_effort, p.no_proxy);
  };
  // Equal sizes are checked first because the loop below tests only the first iterator for the
  // end.
  if (fields(a) != fields(b) || a.model_overrides.size() != b.model_overrides.size()) return false;
  for (auto ia = a.model_overrides.begin(), ib = b.model_overrides.begin(); ia != a.model_overrides.end(); ++ia, ++ib) {
    const ProviderModelOverride& x = ia->second;
    const ProviderModelOverride& y = ib->second;
    if (ia->first != ib->first ||
        std::tie(x.display_name, x.reasoning_protocol, x.supported_efforts, x.default_effort, x.vision, x.web_search,
                 x.context_window, x.max_output_tokens) !=
            std::tie(y.display_name, y.reasoning_protocol, y.supported_efforts, y.default_effort, y.vision,
                     y.web_search, y.context_window, y.max_output_tokens)) {
      return false;
    }
  }
  return true;
}

// An entry passes without approval if its trimmed name is recorded with the source "user", or if
// it equals one of the user's entries in every compared field. A shared name with another base URL
// is not enough.
bool trustedProvider(const HeldScope& held, const Config& cfg, const ProviderEntry& entry) {
  auto src = cfg.provider_sources.find(std::string(TrimSpace(entry.name)));
  if (src != cfg.provider_sources.end() && src->second == "user") return true;
  for (const ProviderEntry& u : held.providers) {
    if (SameFileFields(entry, u)) return true;
  }
  return false;
}

// Call this after cfg.providers has its final list, because the check for a broken reference
// resolves against that list.
void restoreUnresolvedModels(const HeldScope& held, Config& cfg, const std::vector<ProviderEntry>& held_back) {
  // A configuration holding just the held-back entries tells whether a reference would have
  // resolved through one of them.
  Config only_held_back;
  only_held_back.providers = held_back;
  auto points_at_held_back = [&](const std::string& ref) {
    // A reference that is broken for some other reason does not resolve here either and stays as
    // it is.
    return !TrimSpace(ref).empty() && !cfg.resolves(ref) && only_held_back.ResolveModel(ref).has_value();
  };
  const std::tuple<std::string_view, std::string*, const std::string*> refs[] = {
      {"default_model", &cfg.default_model, &held.default_model},
      {"agent.planner_model", &cfg.agent.planner_model, &held.agent.planner_model},
      {"agent.guardian_model", &cfg.agent.guardian_model, &held.agent.guardian_model},
      {"agent.subagent_model", &cfg.agent.subagent_model, &held.agent.subagent_model},
      {"agent.vision_model", &cfg.agent.vision_model, &held.agent.vision_model},
      {"agent.web_search_model", &cfg.agent.web_search_model, &held.agent.web_search_model},
  };
  for (const auto& [key, current, user] : refs) {
    // A value equal to the user's has nothing to put back and is not reported.
    if (*current == *user || !points_at_held_back(*current)) continue;
    // The project's value is reported before the next line overwrites it.
    cfg.ignoreProject(key, *current, kReasonAwaitingApproval);
    *current = *user;
  }
  StringMap& roles = cfg.agent.subagent_models;
  for (auto it = roles.begin(); it != roles.end();) {
    auto h = held.agent.subagent_models.find(it->first);
    // A role that the user does not have counts as different.
    const bool differs = h == held.agent.subagent_models.end() || h->second != it->second;
    if (!differs || !points_at_held_back(it->second)) {
      ++it;
      continue;
    }
    // This reads the key and value through the iterator, so it must come before the erase.
    cfg.ignoreProject("agent.subagent_models." + it->first, it->second, kReasonAwaitingApproval);
    if (h == held.agent.subagent_models.end()) {
      it = roles.erase(it);
    } else {
      it->second = h->second;
      ++it;
    }
  }
}

}  // namespace

// Sorts the entries into kept, admitted and held back, and rebuilds the provider list only if
// something was held back.
void gateEndpoints(const HeldScope& held, Config& cfg, const ProjectProgramStore& store, std::string_view workspace) {
  std::vector<ProviderEntry> kept;
  std::vector<ProviderEntry> admitted;
  std::vector<ProviderEntry> held_back;
  bool kept_user = false;
  for (const ProviderEntry& p : cfg.providers) {
    if (trustedProvider(held, cfg, p)) {
      auto src = cfg.provider_sources.find(std::string(TrimSpace(p.name)));
      // An entry kept only because its fields match does not set this flag; its recorded source
      // must be "user".
      kept_user = kept_user || (src != cfg.provider_sources.end() && src->second == "user");
      kept.push_back(p);
      continue;
    }
    // The detail shows the name of the key variable, not the key itself.
    const std::string detail(TrimSpace(p.name + " " + p.base_url + " " + p.request_url + " key=" + p.api_key_env));
    ProjectProgram program = NewProjectProgram("provider", p.name, detail, workspace, workspace, DeclProvider(p), {});
    if (admit(cfg, store, workspace, "providers." + p.name, std::move(program))) {
      admitted.push_back(p);
    } else {
      cfg.provider_sources.erase(std::string(TrimSpace(p.name)));
      held_back.push_back(p);
    }
  }
  // Without a held-back entry the provider list and the references stay untouched.
  if (held_back.empty()) return;

  // If no kept entry is recorded as the user's, the user's whole list comes back. No provider is
  // lost by that, since each kept entry then equals one in held.providers.
  std::vector<ProviderEntry> next = kept_user ? std::move(kept) : held.providers;
  for (ProviderEntry& a : admitted) {
    const std::string_view name = TrimSpace(a.name);
    // An admitted entry replaces those with the same trimmed name and goes to the end: a, b with
    // an admitted a becomes b, a. The name is a view into the entry, so the move must wait until
    // the erase is done.
    std::erase_if(next, [&](const ProviderEntry& e) { return TrimSpace(e.name) == name; });
    next.push_back(std::move(a));
  }
  cfg.providers = std::move(next);
  restoreUnresolvedModels(held, cfg, held_back);
}

}  // namespace tw::config
