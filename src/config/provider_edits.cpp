// Adding, replacing and removing provider entries of a record loaded for
// editing, keeping its model references consistent. Validation comes before
// any change, so a failure leaves the record as it was.

#include <algorithm>

#include "base/strings.h"
#include "config/credentials.h"
#include "config/edits.h"
#include "config/internal.h"

namespace tw::config {
namespace {

ProviderEntry* FindProvider(std::vector<ProviderEntry>& list, std::string_view name) {
  for (ProviderEntry& p : list) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace

bool providerHasAnyModel(const ProviderEntry& e) {
  if (!TrimSpace(e.model).empty()) return true;
  return std::any_of(e.models.begin(), e.models.end(), [](const std::string& m) { return !TrimSpace(m).empty(); });
}

Error validateProvider(const ProviderEntry& e) {
  if (TrimSpace(e.name).empty()) return Error::New("provider: name is required");
  if (TrimSpace(e.kind).empty()) return Errorf("provider %q: kind is required", e.name);
  if (TrimSpace(e.base_url).empty()) return Errorf("provider %q: base_url is required", e.name);
  if (!providerHasAnyModel(e)) return Errorf("provider %q: model is required", e.name);
  if (!TrimSpace(e.api_key_env).empty() && !IsValidCredentialKey(e.api_key_env)) {
    return Errorf("provider %q: api_key_env %q is not a valid environment variable name", e.name, e.api_key_env);
  }
  return {};
}

bool ModelRefsProvider(std::string_view raw_ref, std::string_view raw_provider) {
  const std::string_view ref = TrimSpace(raw_ref);
  const std::string_view provider = TrimSpace(raw_provider);
  if (ref.empty() || provider.empty()) return false;
  if (ref == provider) return true;
  const size_t slash = ref.find('/');
  return slash != std::string_view::npos && ref.substr(0, slash) == provider;
}

Error Config::UpsertProvider(ProviderEntry entry) {
  normalizeProviderEffortFields(entry);
  TW_TRY(validateProvider(entry));
  if (ProviderEntry* existing = FindProvider(providers, entry.name)) {
    *existing = std::move(entry);
  } else {
    providers.push_back(std::move(entry));
  }
  return {};
}

Error Config::UpsertProviderPreservingRuntime(ProviderEntry entry) {
  if (const ProviderEntry* old = FindProvider(providers, entry.name)) {
    entry.persisted_official_currency = old->persisted_official_currency;
    if (TrimSpace(old->api_key_env) == TrimSpace(entry.api_key_env)) {
      entry.resolved_api_key = old->resolved_api_key;
      entry.resolved_source = old->resolved_source;
      entry.vision_override = old->vision_override;
    }
  }
  return UpsertProvider(std::move(entry));
}

bool Config::modelRefTargetsProvider(std::string_view ref, std::string_view provider) const {
  if (ModelRefsProvider(ref, provider)) return true;
  std::optional<ProviderEntry> resolved = ResolveModel(ref);
  return resolved && resolved->name == provider;
}

std::string Config::providerRemovalFallback(std::string_view excluded) const {
  for (const ProviderEntry& p : providers) {
    if (!excluded.empty() && p.name == excluded) continue;
    if (!p.Configured()) continue;
    if (p.models.empty() && p.model.empty()) continue;
    return p.name;
  }
  return "";
}

bool Config::retargetModelRefs(const std::function<bool(std::string_view)>& matches, std::string_view replacement) {
  bool any = false;
  for (std::string* ref : {&default_model, &agent.planner_model, &agent.guardian_model, &agent.subagent_model}) {
    if (!matches(*ref)) continue;
    any = true;
    *ref = std::string(replacement);
  }
  if (matches(agent.vision_model)) {
    any = true;
    agent.vision_model.clear();
  }
  for (auto it = agent.subagent_models.begin(); it != agent.subagent_models.end();) {
    if (!matches(it->second)) {
      ++it;
      continue;
    }
    any = true;
    if (replacement.empty()) {
      it = agent.subagent_models.erase(it);
    } else {
      it->second = std::string(replacement);
      ++it;
    }
  }
  return any;
}

Error Config::RemoveProvider(std::string_view raw_name) {
  const std::string name(TrimSpace(raw_name));
  auto it = std::find_if(providers.begin(), providers.end(), [&](const ProviderEntry& p) { return p.name == name; });
  if (it == providers.end()) return Errorf("remove provider: no provider %q", name);
  const std::string fallback = providerRemovalFallback(name);
  if (fallback.empty() && modelRefTargetsProvider(default_model, name)) {
    return Errorf("remove provider: %q is referenced by default_model and no other configured provider exists", name);
  }
  retargetModelRefs([&](std::string_view ref) { return modelRefTargetsProvider(ref, name); }, fallback);
  it = std::find_if(providers.begin(), providers.end(), [&](const ProviderEntry& p) { return p.name == name; });
  providers.erase(it);
  return {};
}

void Config::RetargetProviderRefs(const std::vector<std::string>& names, std::string_view raw_replacement) {
  const std::string replacement(TrimSpace(raw_replacement));
  retargetModelRefs(
      [&](std::string_view ref) {
        return std::any_of(names.begin(), names.end(),
                           [&](const std::string& n) { return modelRefTargetsProvider(ref, n); });
      },
      replacement);
}

}  // namespace tw::config
