#pragma once

// What the system derives from one provider entry: request URLs and the
// repair of an entry whose URL belongs to another protocol of the same
// vendor; the reasoning protocol, levels and default filled from the
// built-in presets; the stored form of an entry; and the model list fetch.
//
// Every function works on the entry it is given or on a copy it returns;
// only the functions documented as changing an entry do so. The tables
// read are fixed at start. Safe on any thread for distinct entries.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "config/config.h"
#include "config/presets.h"
#include "netclient/proxy.h"
#include "provider/model_info.h"
#include "provider/reasoning.h"

namespace tw::config {

// ---------------------------------------------------------------------------
// Endpoint contracts and request URLs.

// An endpoint that contradicts the entry's protocol.
struct ProviderEndpointMismatch {
  std::string protocol;     // normalised protocol
  std::string request_url;  // effective request URL
  std::string recommended;  // the vendor's request URL for the protocol, or empty

  // "provider endpoint %q does not match protocol %q[; use %s]".
  std::string Text() const;
  Error ToError() const;
};

// The report of one repair.
struct ProviderEndpointRepair {
  std::string provider_name;  // display name, else name
  std::string request_url;    // before the repair
  std::string from_protocol;
  std::string to_protocol;

  bool operator==(const ProviderEndpointRepair&) const = default;
};

// The kind trimmed and lower-cased; "dashscope-responses" reads "responses".
std::string normalizedProviderProtocol(std::string_view kind);
// The request URL of a protocol for a base URL (trimmed, trailing "/"
// removed; empty stays empty).
std::string ProviderRequestURL(std::string_view protocol, std::string_view base_url);
// The stored request URL trimmed when set, else the derived one.
std::string ProviderEffectiveRequestURL(const ProviderEntry& entry);
// "scheme://host[:port]/path" lower-casing scheme and host and dropping
// trailing "/"; nullopt for a URL that does not parse, lacks scheme or
// host, or has user information, a query or a fragment.
std::optional<std::string> normalizedExactProviderRequestURL(std::string_view raw_url);

struct EntryCatalog {
  ProviderCatalog catalog;
  std::string preset_id;
};
// The catalog of the curated preset named by the entry's preset_id.
std::optional<EntryCatalog> CatalogForProviderEntry(const ProviderEntry& entry);
std::string recommendedProviderRequestURL(std::string_view protocol, const ProviderCatalog& catalog);

// Switches an entry whose effective request URL is exactly its catalog's
// URL of one other protocol to that protocol (kind, base URL, auth header,
// responses mode; request URL cleared). Changes `entry` in place.
std::optional<ProviderEndpointRepair> RepairProviderEndpointContract(ProviderEntry& entry);
// The repair of every entry of cfg, in order; the reports of those changed.
std::vector<ProviderEndpointRepair> repairProviderEndpointContracts(Config& cfg);
std::optional<ProviderEndpointMismatch> ProviderEndpointMismatchForEntry(const ProviderEntry& entry);

// ---------------------------------------------------------------------------
// Reasoning effort and protocol.

std::string normalizeEffortLevel(std::string_view level);
std::vector<std::string> normalizedEffortLevels(const std::vector<std::string>& levels);
// "deepseek", "glm", "kimi-k3", "openai" or "none"; anything else "".
std::string normalizeReasoningProtocol(std::string_view protocol);
StringMap normalizedProviderHeaders(const StringMap& headers);
std::map<std::string, ProviderModelOverride> normalizedModelOverrides(
    const std::map<std::string, ProviderModelOverride>& overrides);

// A resolved copy: model chosen, its override applied, endpoint repaired,
// and built-in reasoning defaults filled where the entry declares none
// (marked automatic so that they never reach a file).
ProviderEntry ResolveReasoningEntry(ProviderEntry entry);
std::optional<ProviderEntry> ResolveReasoningEntry(const ProviderEntry* entry);

// The built-in reasoning defaults of the first preset entry on the same
// kind, request URL and model.
struct BuiltinReasoningDefaults {
  std::string protocol;
  std::vector<std::string> efforts;
  std::string default_effort;
};
std::optional<BuiltinReasoningDefaults> builtinReasoningDefaults(const ProviderEntry& entry);

std::string reasoningProtocolForResolvedEntry(const ProviderEntry& entry);
bool isTokenRhythmGLMEntry(const ProviderEntry& entry);
std::string ReasoningProtocolForEntry(const ProviderEntry& entry);
provider::ReasoningCapability ReasoningCapabilityForEntry(const ProviderEntry* entry);

struct EffortChoice {
  bool choice = false;
  std::vector<std::string> levels;  // "auto" first
  std::string default_effort;
};
EffortChoice EffortCapabilityForEntry(const ProviderEntry* entry);
std::string EffectiveEffort(const ProviderEntry* entry);
std::string EffortDisplay(const ProviderEntry* entry);
// "auto" gives ""; "" fails with "usage: /effort auto|<level>"; any other
// request is validated against the entry's capability and returned as given.
Result<std::string> NormalizeEffort(const ProviderEntry* entry, std::string_view requested);

struct ResolvedReasoningView {
  std::string state;
  std::string api_format;
  std::string protocol;
  std::string selected;
  std::string effective;
  std::string default_effort;
  std::vector<provider::ReasoningOption> options;
  std::string error;

  // {"state","apiFormat","protocol","selected","effective","default","options","error"}.
  std::string JSON() const;
};
std::optional<ResolvedReasoningView> ResolveReasoningView(const ProviderEntry* entry);

// The session's effort when both references name the same provider and
// model, else none.
std::optional<std::string> RebindSessionEffort(const Config& cfg, std::string_view previous_ref,
                                               std::string_view new_ref, const std::optional<std::string>& effort);

// Normalises the reasoning fields and headers of an entry in place (after
// removing values filled at run time).
void normalizeProviderEffortFields(ProviderEntry& entry);
// Removes reasoning values filled from built-in defaults that still equal
// them, and clears the automatic flags.
void stripRuntimeReasoningDefaults(ProviderEntry& entry);

inline constexpr std::string_view kOfficialDeepSeekV4ProPersona =
    "You are a helpful software engineer assistant. when you thought, thought in ENGLISH, start with \"We need..\"";
// "zh", "en" or "auto" for a reasoning-language setting.
std::string NormalizeReasoningLanguage(std::string_view value);
bool AppliesOfficialDeepSeekV4ProPersona(const ProviderEntry* entry);
std::string stripOfficialDeepSeekV4ProPersona(std::string_view prompt);
std::string ApplyOfficialDeepSeekV4ProPersona(std::string_view prompt, const ProviderEntry* entry);
std::string ReasoningLanguageForEntry(const ProviderEntry* entry, std::string_view setting);

// ---------------------------------------------------------------------------
// Stored form of an entry.

// The entry as a file stores it: filled reasoning values removed, the
// run-time model folded into `models` and its price into `prices`, every
// run-time field cleared.
ProviderEntry ProviderEntryConfigSnapshot(ProviderEntry entry);
std::vector<ProviderEntry> providerConfigSnapshots(const std::vector<ProviderEntry>& entries);
bool ProviderEntriesConfigEqual(const ProviderEntry& a, const ProviderEntry& b);
// A copy that uses the typed key (trimmed), with source "settings probe".
ProviderEntry WithAPIKeyForProbe(ProviderEntry entry, std::string_view key);

// ---------------------------------------------------------------------------
// Model list fetch.

// The candidate model-list URLs in the order tried; fails with
// "fetch models: base_url is required".
Result<std::vector<std::string>> BuildModelFetchURLs(std::string_view base_url, std::string_view models_url);
// "", "bearer" or "x-api-key".
std::string modelFetchAuthMode(const ProviderEntry* entry);
std::optional<std::string> canonicalVendorModelsURL(std::string_view raw_url);
bool endsWithVersionSegment(std::string_view text);
// The models of the first candidate that answers; see BuildModelFetchURLs.
Result<std::vector<provider::ModelInfo>> FetchModelCatalogWithProxy(const ProviderEntry& entry, const Context& ctx,
                                                                    const netclient::ProxySpec& proxy);
Result<std::vector<std::string>> FetchModelsWithProxy(const ProviderEntry& entry, const Context& ctx,
                                                      const netclient::ProxySpec& proxy);

}  // namespace tw::config
