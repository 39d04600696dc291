#pragma once

// The built-in provider presets: ready-made connection templates for model
// vendors and gateways, their vendor catalogs (brand, region, product and
// the base address of every wire protocol the vendor serves) and the
// per-model override tables of the gateway presets.
//
// All tables are built once at process start (InitPackageTables) from the
// data compiled into the program; a damaged table ends the process there.
// Afterwards they are read-only and every function hands out fresh copies,
// so callers may change what they receive. Safe on any thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace tw::config {

// One built-in connection template.
struct ProviderPreset {
  std::string id;  // lower case with hyphens; the lookup key
  std::string label;
  std::string description;
  std::string key_env;  // the credential variable of the preset's key
  bool recommended = false;
  std::string billing_mode;
  std::vector<ProviderEntry> entries;
  std::string display_group;
  std::string display_section;
  std::string display_tier;
  std::string route_kind;
  bool optional = false;
  int64_t display_order = 0;
};

// One protocol's endpoint at a vendor.
struct ProviderProtocolEndpoint {
  std::string base_url;
  std::string source;      // documentation page the endpoint was checked against
  std::string checked_on;  // YYYY-MM-DD
  bool auth_header = false;
  std::string responses_mode;

  bool operator==(const ProviderProtocolEndpoint&) const = default;
};

// Where a preset's vendor stands and which protocols it serves.
struct ProviderCatalog {
  std::string brand_id;
  std::string brand_label;
  std::string region;   // "cn", "global", "sgp", "ams" or "local"
  std::string product;  // "api", "coding", "token", "go", "zen" or "local"
  std::string format;   // the entry's kind, or "bundle"
  std::string base_url;
  std::map<std::string, ProviderProtocolEndpoint> protocols;  // protocol name -> endpoint
};

// Catalog key ("brand|region|product") -> protocol name -> endpoint.
using ProviderEndpointTable = std::map<std::string, std::map<std::string, ProviderProtocolEndpoint>>;

// The presets (deep copies without built-in reasoning metadata, stamped
// with preset_id and preset_version 1) in display order; the internal
// "deepseek-anthropic" preset is left out.
std::vector<ProviderPreset> CuratedProviderPresets();
// The preset whose id equals `id` trimmed and lower-cased (the whole
// table, "deepseek-anthropic" included), prepared as above; found false
// and an empty preset otherwise.
std::pair<ProviderPreset, bool> CuratedProviderPreset(std::string_view id);

// The prepared copy of one preset.
ProviderPreset cloneProviderPreset(const ProviderPreset& preset);
// A copy of an entry that shares nothing with it (the price is a new cell,
// empty lists and tables stay empty). Nothing is removed.
ProviderEntry cloneProviderEntry(const ProviderEntry& entry);
// The sort rank of a preset id in the curated list (-3 .. 4).
int providerPresetDisplayRank(std::string_view id);

// New price tables for the models of `models` (trimmed ids compared
// exactly, stored under the id as given).
std::map<std::string, provider::Pricing> mimoDomesticPrices(const std::vector<std::string>& models);
std::map<std::string, provider::Pricing> longCat20Prices(const std::vector<std::string>& models);

// The table itself as built at start, with reasoning metadata (read-only).
const std::vector<ProviderPreset>& builtinProviderPresets();

// The gateway override tables (each a new table).
using ModelOverrideMap = std::map<std::string, ProviderModelOverride>;
ModelOverrideMap withOpenCodeGoChatContextOverrides(ModelOverrideMap table);
ModelOverrideMap openCodeGoChatBaseOverrides();
ModelOverrideMap openCodeGoAnthropicContextOverrides();
ModelOverrideMap openCodeGoResponsesContextOverrides();
ModelOverrideMap openCodeGoRecommendedChatOverrides();
ModelOverrideMap openCodeGoRecommendedAnthropicOverrides();
ModelOverrideMap openCodeGoRecommendedResponsesOverrides();
ModelOverrideMap tokenRhythmModelOverrides();
// The output limit of a recommended entry for a route maximum: 1..32767
// unchanged, anything else 32768.
int64_t openCodeGoRecommendedOutputCap(int64_t max_output);

// The catalog of a preset.
ProviderCatalog CatalogForProviderPreset(const ProviderPreset& preset);
// The decoded endpoint table (a copy).
ProviderEndpointTable ProviderEndpoints();
// The catalog as JSON text: brandId, brandLabel, region, product, format,
// baseUrl and, when not empty, protocols (baseUrl, source, checkedOn,
// authHeader when true, responsesMode when set).
std::string ProviderCatalogJSON(const ProviderCatalog& catalog);

}  // namespace tw::config
