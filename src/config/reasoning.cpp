// Reasoning effort and protocol of a provider entry: normalisation, the
// built-in defaults filled from the preset table, the effective level, and
// the persona line of the official DeepSeek V4 Pro model.

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "config/internal.h"
#include "config/provider_settings.h"
#include "provider/opencode_go_contract.h"
#include "provider/reasoning_config.h"
#include "provider/vendor_hosts.h"

namespace tw::config {
namespace {

// Protocols by lower-cased model id, for kind "openai".
std::string_view modelReasoningCapability(std::string_view model) {
  // Case and outer spaces are folded first, so " DeepSeek-V4-Flash " matches. The views returned
  // point at string literals, so they stay valid after m is gone.
  const std::string m = ToLowerASCII(TrimSpace(model));
  if (m == "deepseek-v4-flash" || m == "deepseek-v4-pro") return "deepseek";
  return {};
}

// The preset entries with the exact form of their request URL, computed
// once (the table never changes).
struct PresetEndpoint {
  // Points into the preset table instead of copying the entry, so the table must stay in place for
  // as long as the list is used.
  const ProviderEntry* entry;
  // Empty when the entry's URL has no exact form. builtinReasoningDefaults skips such rows.
  std::string form;
};

// call_once lets several threads make the first call together: one fills the list and the others
// wait for it. Nothing changes the list afterwards, so later readers need no lock.
const std::vector<PresetEndpoint>& PresetEndpoints() {
  static std::once_flag once;
  static std::vector<PresetEndpoint> list;
  std::call_once(once, [] {
    for (const ProviderPreset& p : builtinProviderPresets()) {
      for (const ProviderEntry& e : p.entries) {
        // The same two calls are made on a user's entry in builtinReasoningDefaults. Both sides
        // must go through the same steps, or equal endpoints would stop comparing equal.
        std::optional<std::string> form = normalizedExactProviderRequestURL(ProviderEffectiveRequestURL(e));
        list.push_back({&e, form.value_or("")});
      }
    }
  });
  return list;
}

bool IsBlank(std::string_view s) {
  return TrimSpace(s).empty();
}

}  // namespace

// " LOW " becomes "low". "auto" and "off" pass through unchanged, and each caller decides what
// they mean to it.
std::string normalizeEffortLevel(std::string_view level) {
  return ToLowerASCII(TrimSpace(level));
}

// The first occurrence of a level decides its place, and that order matters because
// EffectiveEffort falls back to the front of the list. {" High", "high", "AUTO", "", "max"} gives
// {"high", "max"}. "auto" is dropped because EffortCapabilityForEntry puts it in front itself.
std::vector<std::string> normalizedEffortLevels(const std::vector<std::string>& levels) {
  std::vector<std::string> out;
  for (const std::string& l : levels) {
    std::string n = normalizeEffortLevel(l);
    if (n.empty() || n == "auto" || std::find(out.begin(), out.end(), n) != out.end()) continue;
    out.push_back(std::move(n));
  }
  return out;
}

// An unknown value, "auto" included, becomes empty, which the rest of this code reads as
// undeclared. "none" is kept: it is a declaration and stops any protocol from being derived.
std::string normalizeReasoningProtocol(std::string_view protocol) {
  std::string p = ToLowerASCII(TrimSpace(protocol));
  if (p == "deepseek" || p == "glm" || p == "kimi-k3" || p == "openai" || p == "none") return p;
  return "";
}

// A header with a blank name or value is dropped. If two names become equal once trimmed, the one
// visited last wins. The case of names is kept.
StringMap normalizedProviderHeaders(const StringMap& headers) {
  StringMap out;
  for (const auto& [name, value] : headers) {
    std::string_view n = TrimSpace(name), v = TrimSpace(value);
    if (n.empty() || v.empty()) continue;
    out[std::string(n)] = std::string(v);
  }
  return out;
}

// An override that sets nothing after cleaning is dropped together with its key. Keys that become
// equal once trimmed are not merged: the later one replaces the earlier one whole.
std::map<std::string, ProviderModelOverride> normalizedModelOverrides(
    const std::map<std::string, ProviderModelOverride>& overrides) {
  std::map<std::string, ProviderModelOverride> out;
  for (const auto& [key, in] : overrides) {
    const std::string_view k = TrimSpace(key);
    if (k.empty()) continue;
    ProviderModelOverride o = in;
    o.display_name = std::string(TrimSpace(o.display_name));
    o.reasoning_protocol = normalizeReasoningProtocol(o.reasoning_protocol);
    if (o.supported_efforts) {
      std::vector<std::string> levels = normalizedEffortLevels(*o.supported_efforts);
      // A list that held only "auto" or blanks becomes unset, so that it cannot keep an otherwise
      // empty override alive.
      o.supported_efforts = levels.empty() ? std::nullopt : std::optional(std::move(levels));
    }
    o.default_effort = normalizeEffortLevel(o.default_effort);
    // Zero means not set, so an override holding only a context window of -4 is dropped by the
    // test below.
    if (o.context_window < 0) o.context_window = 0;
    // For vision and web_search this tests whether a value is present, so an explicit false keeps
    // the override.
    const bool keep = !o.display_name.empty() || !o.reasoning_protocol.empty() || o.supported_efforts ||
                      !o.default_effort.empty() || o.vision || o.web_search || o.context_window > 0 ||
                      o.max_output_tokens != 0;
    if (keep) out[std::string(k)] = std::move(o);
  }
  return out;
}

// Finds the first preset entry with the same kind, the same exact request URL form and the entry's
// model in its list. Names and preset ids play no part, so a renamed entry on a preset's endpoint
// still matches. The model is compared as written, with case and spaces.
std::optional<BuiltinReasoningDefaults> builtinReasoningDefaults(const ProviderEntry& entry) {
  const std::optional<std::string> form = normalizedExactProviderRequestURL(ProviderEffectiveRequestURL(entry));
  // A URL without an exact form can match no preset, for instance one that carries a query.
  if (!form) return std::nullopt;
  for (const PresetEndpoint& pe : PresetEndpoints()) {
    const ProviderEntry& p = *pe.entry;
    if (p.kind != entry.kind || pe.form.empty() || pe.form != *form) continue;
    const std::vector<std::string> models = p.ModelList();
    if (std::find(models.begin(), models.end(), entry.model) == models.end()) continue;
    // The override is applied to a clone because the preset table is shared. The model must be set
    // before applyModelOverride, so that the override is the one for this model.
    ProviderEntry copy = cloneProviderEntry(p);
    copy.model = entry.model;
    copy.applyModelOverride();
    // The resolved-entry variant is used here on purpose of order: ReasoningProtocolForEntry would
    // resolve again and come back into this function.
    return BuiltinReasoningDefaults{reasoningProtocolForResolvedEntry(copy), copy.supported_efforts,
                                    copy.default_effort};
  }
  return std::nullopt;
}

// Works on its own copy in a fixed order: pick a model, apply its override, settle the endpoint,
// then fill gaps from the preset. What the entry or its override declares therefore comes before
// the preset's values.
ProviderEntry ResolveReasoningEntry(ProviderEntry e) {
  if (e.model.empty()) {
    if (!e.default_model.empty()) {
      e.model = e.default_model;
    } else if (!e.models.empty()) {
      e.model = e.models.front();
    }
  }
  e.applyModelOverride();
  // Must come before the lookup below, which matches on the kind and request URL.
  RepairProviderEndpointContract(e);
  const std::optional<BuiltinReasoningDefaults> d = builtinReasoningDefaults(e);
  if (!d) return e;
  const std::string declared = normalizeReasoningProtocol(e.reasoning_protocol);
  // Levels belong to a protocol. An entry declaring "glm" on an endpoint whose preset says
  // "deepseek" gets neither levels nor default.
  if (!declared.empty() && declared != d->protocol) return e;
  if (declared.empty()) {
    e.reasoning_protocol = d->protocol;
    // The automatic flags record which fields were filled here, so that
    // stripRuntimeReasoningDefaults can take them out again before the entry is stored.
    e.reasoning_protocol_automatic = true;
  }
  if (e.supported_efforts.empty()) {
    e.supported_efforts = d->efforts;
    e.reasoning_automatic = true;
    // The default is filled only along with the list. An entry with its own list keeps an empty
    // default, since the preset's default need not be on that list.
    if (e.default_effort.empty()) {
      e.default_effort = d->default_effort;
      e.reasoning_default_automatic = true;
    }
  }
  return e;
}

// The caller's entry stays unchanged, because a clone is resolved. Null gives nullopt, which the
// callers below turn into their own empty result.
std::optional<ProviderEntry> ResolveReasoningEntry(const ProviderEntry* entry) {
  if (entry == nullptr) return std::nullopt;
  return ResolveReasoningEntry(cloneProviderEntry(*entry));
}

bool isTokenRhythmGLMEntry(const ProviderEntry& e) {
  if (e.kind != "openai") return false;
  // Host names are compared without case, and the same model ids on another host do not count.
  if (!EqualFoldASCII(provider::URLHostname(e.base_url), provider::CurrentVendorHosts()->tokenrhythm_api_host)) {
    return false;
  }
  const std::string m = ToLowerASCII(TrimSpace(e.model));
  return m == "glm-5" || m == "glm-5.1" || m == "glm-5.2";
}

// The first source that answers wins: the declared protocol, the endpoint contract, the model id,
// then the host. A contract ends the search with whatever protocol it holds. The entry is taken as
// it stands, so preset defaults count only if it was resolved before.
std::string reasoningProtocolForResolvedEntry(const ProviderEntry& e) {
  if (std::string declared = normalizeReasoningProtocol(e.reasoning_protocol); !declared.empty()) return declared;
  if (std::optional<provider::OpenCodeGoContract> c =
          provider::LookupOpenCodeGoContract(e.kind, e.base_url, e.request_url, e.model)) {
    return c->reasoning_protocol;
  }
  if (e.kind == "openai") {
    if (std::string_view p = modelReasoningCapability(e.model); !p.empty()) return std::string(p);
  }
  if (isTokenRhythmGLMEntry(e)) return "glm";
  if (e.kind == "openai") {
    const auto hosts = provider::CurrentVendorHosts();
    // Subdomains count too: a base URL on eu.deepseek.com gives "deepseek" for any model of kind
    // "openai".
    if (provider::MatchesVendorHost(e.base_url, hosts->deepseek_domain, {hosts->deepseek_api_host})) {
      return "deepseek";
    }
  }
  return "";
}

std::string ReasoningProtocolForEntry(const ProviderEntry& entry) {
  return reasoningProtocolForResolvedEntry(ResolveReasoningEntry(cloneProviderEntry(entry)));
}

// An entry without a kind has no provider to ask, so its stored levels become the options
// directly. Otherwise the resolved fields are packed into a provider config and the provider of
// that kind decides. Null gives an empty capability.
provider::ReasoningCapability ReasoningCapabilityForEntry(const ProviderEntry* entry) {
  std::optional<ProviderEntry> r = ResolveReasoningEntry(entry);
  if (!r) return {};
  if (r->kind.empty()) {
    provider::ReasoningCapability cap;
    // Unknown is reported only when there are no levels; a stored list is used even if the flag is
    // set.
    if (r->reasoning_metadata_unknown && r->supported_efforts.empty()) {
      cap.default_effort = r->default_effort;
      cap.unknown = true;
      return cap;
    }
    cap.options = provider::ReasoningOptions(r->supported_efforts);
    cap.default_effort = r->default_effort;
    return cap;
  }
  provider::Config pc;
  pc.name = r->name;
  pc.base_url = r->base_url;
  pc.model = r->model;
  pc.extra["thinking"] = r->thinking;
  pc.extra["reasoning_protocol"] = reasoningProtocolForResolvedEntry(*r);
  pc.extra["request_url"] = r->request_url;
  // The key is left out when no level is declared, so the provider never receives an empty list.
  if (std::vector<std::string> levels = normalizedEffortLevels(r->supported_efforts); !levels.empty()) {
    pc.extra["supported_efforts"] = std::move(levels);
  }
  pc.extra["default_effort"] = normalizeEffortLevel(r->default_effort);
  return provider::ReasoningForConfig(r->kind, pc);
}

// Offers "auto" ahead of the provider's levels: options low and high give {"auto", "low", "high"}.
// With no options, choice keeps its default and the list stays empty.
EffortChoice EffortCapabilityForEntry(const ProviderEntry* entry) {
  const provider::ReasoningCapability cap = ReasoningCapabilityForEntry(entry);
  if (!cap.options || cap.options->empty()) return {};
  EffortChoice out;
  out.choice = true;
  out.levels.push_back("auto");
  for (const provider::ReasoningOption& o : *cap.options) out.levels.push_back(o.id);
  out.default_effort = cap.default_effort.empty() ? "auto" : cap.default_effort;
  return out;
}

// The user's level wins, then the default, then the first level on the list. With {"low", "high"}
// and nothing else the result is "low"; a default of "high" changes it to "high". The chosen level
// is not checked against the list here; ResolveReasoningView does that.
std::string EffectiveEffort(const ProviderEntry* entry) {
  std::optional<ProviderEntry> r = ResolveReasoningEntry(entry);
  if (!r) return "";
  if (std::string sel = normalizeEffortLevel(r->effort); !sel.empty() && sel != "auto" && sel != "off") return sel;
  // For this protocol no level is derived from the default or the list; only an explicit choice
  // counts.
  if (normalizeReasoningProtocol(r->reasoning_protocol) == "kimi-k3") return "";
  const std::vector<std::string> levels = normalizedEffortLevels(r->supported_efforts);
  if (levels.empty()) return "";
  if (std::string d = normalizeEffortLevel(r->default_effort); !d.empty()) return d;
  return levels.front();
}

std::string EffortDisplay(const ProviderEntry* entry) {
  if (entry == nullptr || IsBlank(entry->effort)) return "auto";
  return normalizeEffortLevel(entry->effort);
}

Result<std::string> NormalizeEffort(const ProviderEntry* entry, std::string_view requested) {
  // "auto" is stored as an empty level. The comparison is exact, so "AUTO" goes on to validation
  // and is refused there.
  if (requested == "auto") return std::string();
  if (requested.empty()) return Error::New("usage: /effort auto|<level>");
  const provider::ReasoningCapability cap = ReasoningCapabilityForEntry(entry);
  TW_TRY(cap.Validate(entry ? std::string_view(entry->model) : std::string_view(), requested));
  return std::string(requested);
}

std::string ResolvedReasoningView::JSON() const {
  nlohmann::ordered_json j;
  // The ordered type writes keys in the order they are added here. state, effective, default and
  // error are left out when empty, while the other keys appear even without a value.
  if (!state.empty()) j["state"] = state;
  j["apiFormat"] = api_format;
  j["protocol"] = protocol;
  j["selected"] = selected;
  if (!effective.empty()) j["effective"] = effective;
  if (!default_effort.empty()) j["default"] = default_effort;
  j["options"] = nlohmann::ordered_json::array();
  for (const provider::ReasoningOption& o : options) {
    nlohmann::ordered_json oj;
    oj["id"] = o.id;
    oj["name"] = o.name;
    if (!o.description.empty()) oj["description"] = o.description;
    j["options"].push_back(std::move(oj));
  }
  if (!error.empty()) j["error"] = error;
  return j.dump();
}

std::optional<ResolvedReasoningView> ResolveReasoningView(const ProviderEntry* entry) {
  if (entry == nullptr) return std::nullopt;
  ResolvedReasoningView v;
  v.api_format = entry->kind;
  v.protocol = ReasoningProtocolForEntry(*entry);
  v.selected = EffortDisplay(entry);
  v.effective = EffectiveEffort(entry);
  const provider::ReasoningCapability cap = ReasoningCapabilityForEntry(entry);
  v.default_effort = cap.default_effort;
  if (cap.options) v.options = *cap.options;
  v.state = cap.State();
  // Validation sees the level before the fallback below, so an error concerns the entry's own
  // level and not the provider's default.
  if (Error err = cap.Validate(entry->model, v.effective)) v.error = err.Message();
  if (v.effective.empty()) v.effective = cap.default_effort;
  return v;
}

std::optional<std::string> RebindSessionEffort(const Config& cfg, std::string_view previous_ref,
                                               std::string_view new_ref, const std::optional<std::string>& effort) {
  if (!effort) return std::nullopt;
  // Turns a reference into "name/model", so "deepseek" equals "deepseek/deepseek-v4-flash" when
  // that is its default model. A reference that does not resolve is compared as trimmed text.
  auto canonical = [&cfg](std::string_view ref) {
    std::string t(TrimSpace(ref));
    if (std::optional<ProviderEntry> r = cfg.ResolveModel(t)) return r->name + "/" + r->model;
    return t;
  };
  if (canonical(previous_ref) == canonical(new_ref)) return std::string(*effort);
  return std::nullopt;
}

// A filled field is cleared only while it still equals the preset's value, so a later edit by the
// user survives. If the list was changed to {"low"} but the default is still "medium", the list
// stays and the default goes. The flags are reset in either case.
void stripRuntimeReasoningDefaults(ProviderEntry& e) {
  if (!e.reasoning_automatic && !e.reasoning_protocol_automatic && !e.reasoning_default_automatic) return;
  if (std::optional<BuiltinReasoningDefaults> d = builtinReasoningDefaults(e)) {
    if (e.reasoning_automatic && e.supported_efforts == d->efforts) e.supported_efforts.clear();
    if (e.reasoning_protocol_automatic && e.reasoning_protocol == d->protocol) e.reasoning_protocol.clear();
    if (e.reasoning_default_automatic && e.default_effort == d->default_effort) e.default_effort.clear();
  }
  e.reasoning_automatic = false;
  e.reasoning_protocol_automatic = false;
  e.reasoning_default_automatic = false;
}

void normalizeProviderEffortFields(ProviderEntry& e) {
  // Must run first: it compares fields with the preset exactly as they were filled, before the
  // lines below rewrite them.
  stripRuntimeReasoningDefaults(e);
  e.headers = normalizedProviderHeaders(e.headers);
  e.effort = normalizeEffortLevel(e.effort);
  if (e.effort == "auto" || e.effort == "off") e.effort.clear();
  e.reasoning_protocol = normalizeReasoningProtocol(e.reasoning_protocol);
  e.default_effort = normalizeEffortLevel(e.default_effort);
  e.supported_efforts = normalizedEffortLevels(e.supported_efforts);
  e.model_overrides = normalizedModelOverrides(e.model_overrides);
}

// "Chinese" gives "zh" and " EN " gives "en". Anything unrecognised, the empty string included,
// gives "auto".
std::string NormalizeReasoningLanguage(std::string_view value) {
  const std::string v = ToLower(TrimSpace(value));
  if (v == "zh" || v == "cn" || v == "chinese" || v == "\xE4\xB8\xAD\xE6\x96\x87") return "zh";
  if (v == "en" || v == "english") return "en";
  return "auto";
}

// Both the endpoint and the model must match, so the same model behind a custom proxy host gets no
// persona.
bool AppliesOfficialDeepSeekV4ProPersona(const ProviderEntry* entry) {
  return entry != nullptr && officialProviderKind(*entry) == "deepseek" &&
         EqualFoldASCII(TrimSpace(entry->model), "deepseek-v4-pro");
}

std::string stripOfficialDeepSeekV4ProPersona(std::string_view prompt) {
  const std::string two = std::string(kOfficialDeepSeekV4ProPersona) + "\n\n";
  const std::string one = std::string(kOfficialDeepSeekV4ProPersona) + "\n";
  // The longer form is tested first; otherwise a prompt with two newlines would match the shorter
  // one and keep a stray newline at its start. At most one persona is removed.
  if (HasPrefix(prompt, two)) return std::string(prompt.substr(two.size()));
  if (HasPrefix(prompt, one)) return std::string(prompt.substr(one.size()));
  if (prompt == kOfficialDeepSeekV4ProPersona) return "";
  return std::string(prompt);
}

// Stripping first makes repeated calls give the same text, and it removes the persona when the
// session moves to a model that does not use it.
std::string ApplyOfficialDeepSeekV4ProPersona(std::string_view prompt, const ProviderEntry* entry) {
  std::string stripped = stripOfficialDeepSeekV4ProPersona(prompt);
  if (!AppliesOfficialDeepSeekV4ProPersona(entry)) return stripped;
  if (IsBlank(stripped)) return std::string(kOfficialDeepSeekV4ProPersona);
  return std::string(kOfficialDeepSeekV4ProPersona) + "\n\n" + stripped;
}

// Only "auto" or an unrecognised setting is turned into "en". An explicit choice is returned as
// written, so "Chinese" stays "Chinese".
std::string ReasoningLanguageForEntry(const ProviderEntry* entry, std::string_view setting) {
  if (AppliesOfficialDeepSeekV4ProPersona(entry) && NormalizeReasoningLanguage(setting) == "auto") return "en";
  return std::string(setting);
}

}  // namespace tw::config
