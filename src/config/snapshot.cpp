// The stored form of a provider entry and the probe copy with a typed key.

#include <tuple>

#include "base/strings.h"
#include "config/provider_settings.h"

namespace tw::config {
namespace {

// The tuple holds references, so it is compared while both overrides are alive, as OverridesEqual
// does in one expression. An override field left out here does not count in that comparison, so a
// new one has to be added.
auto OverrideTie(const ProviderModelOverride& o) {
  return std::tie(o.display_name, o.reasoning_protocol, o.supported_efforts, o.default_effort, o.vision, o.web_search,
                  o.context_window, o.max_output_tokens);
}

bool OverridesEqual(const std::map<std::string, ProviderModelOverride>& a,
                    const std::map<std::string, ProviderModelOverride>& b) {
  // Equal sizes let the loop test one iterator against its end. Maps iterate in key order, so the
  // pairs line up: keys {a, b} against {a, c} differ at the second step.
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || OverrideTie(ia->second) != OverrideTie(ib->second)) return false;
  }
  return true;
}

// Every field of the record, run-time ones included (a snapshot has them
// cleared, so they compare equal there).
auto EntryTie(const ProviderEntry& e) {
  // model_overrides is not in this tuple; ProviderEntriesConfigEqual compares it through
  // OverridesEqual.
  return std::tie(e.display_name, e.name, e.kind, e.base_url, e.request_url, e.model, e.models, e.models_url,
                  e.default_model, e.api_key_env, e.preset_id, e.preset_version, e.headers, e.extra_body, e.auth_header,
                  e.responses_mode, e.resolved_api_key, e.credentials_frozen, e.resolved_source.kind,
                  e.resolved_source.path, e.resolved_source.label, e.balance_url, e.context_window, e.max_output_tokens,
                  e.prices, e.billing_currency, e.billing_mode, e.persisted_official_currency, e.thinking, e.effort,
                  e.vision, e.vision_models, e.vision_detail, e.web_search, e.reasoning_protocol, e.supported_efforts,
                  e.default_effort, e.reasoning_automatic, e.reasoning_protocol_automatic,
                  e.reasoning_default_automatic, e.reasoning_metadata_unknown, e.vision_override, e.no_proxy);
}

}  // namespace

ProviderEntry ProviderEntryConfigSnapshot(ProviderEntry e) {
  stripRuntimeReasoningDefaults(e);
  // The selected model and its price are folded into the lists before both are cleared below. With
  // model "m", no models and price P, the result has models {"m"} and prices {"m": P}. A price
  // already listed for "m" is kept.
  if (e.models.empty() && !e.model.empty()) e.models = {e.model};
  if (e.price && !e.model.empty() && e.prices.count(e.model) == 0) e.prices[e.model] = *e.price;
  e.model.clear();
  e.price.reset();
  e.vision = false;
  e.vision_models.clear();
  e.resolved_api_key.clear();
  e.credentials_frozen = false;
  e.resolved_source = {};
  e.vision_override.reset();
  e.persisted_official_currency.clear();
  e.reasoning_metadata_unknown = false;
  return e;
}

std::vector<ProviderEntry> providerConfigSnapshots(const std::vector<ProviderEntry>& entries) {
  std::vector<ProviderEntry> out;
  out.reserve(entries.size());
  for (const ProviderEntry& e : entries) out.push_back(ProviderEntryConfigSnapshot(e));
  return out;
}

// Both sides are reduced to snapshots first, so entries that differ only in a resolved key or its
// source compare equal.
bool ProviderEntriesConfigEqual(const ProviderEntry& a, const ProviderEntry& b) {
  const ProviderEntry sa = ProviderEntryConfigSnapshot(a);
  const ProviderEntry sb = ProviderEntryConfigSnapshot(b);
  if (EntryTie(sa) != EntryTie(sb)) return false;
  if (static_cast<bool>(sa.price) != static_cast<bool>(sb.price) || (sa.price && *sa.price != *sb.price)) return false;
  return OverridesEqual(sa.model_overrides, sb.model_overrides);
}

// Works on its own copy, so the caller's entry keeps its key. ProviderEntryConfigSnapshot clears
// both fields set here, which keeps a typed key out of the stored form. A key of blanks gives an
// empty one.
ProviderEntry WithAPIKeyForProbe(ProviderEntry e, std::string_view key) {
  e.resolved_api_key = std::string(TrimSpace(key));
  e.resolved_source = CredentialSource{"environment", "", "settings probe"};
  return e;
}

}  // namespace tw::config
