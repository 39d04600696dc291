// The built-in provider presets, the gateway override tables and the vendor
// catalogs, assembled once from the data file compiled into the program.

#include "config/presets.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/strings.h"
#include "config/internal.h"
#include "config/tables.h"
#include "provider/opencode_go.h"
#include "provider/opencode_go_contract.h"
#include "provider/preset_hosts.h"

namespace tw::config {

// The two values belong together: a changed data text needs a new checksum, or
// checkProviderTableData aborts the program.
extern const std::string_view kProviderPresetData;
extern const uint32_t kProviderPresetDataFnv1a;

namespace {

using Json = nlohmann::json;

// One row can serve several presets: the data lists the preset ids next to it, and BuildTables
// stores a copy of the row under each id.
struct CatalogRow {
  std::string brand_id;
  std::string brand_label;
  std::string region;
  std::string product;
};

struct ProviderTables {
  // Presets keep the order of the data file, which later decides between presets of equal display
  // rank.
  std::vector<ProviderPreset> presets;
  std::map<std::string, CatalogRow> catalog_rows;
  // The outer key is "brand|region|product" and the inner key is the protocol name.
  ProviderEndpointTable endpoints;
};

// The tables and their data live until the process ends, never destroyed:
// taking them apart at exit cost more than anything it would give back.
ProviderTables& Tables() {
  // The tables start out empty and are filled by BuildTables, so the public accessors call
  // InitPackageTables before they read them.
  static ProviderTables* tables = new ProviderTables;
  return *tables;
}

// Because this never returns, callers such as GatewayTable can end with it and need no return
// value after it.
[[noreturn]] void FailStart(const std::string& what) {
  std::fprintf(stderr, "tarnwick: built-in provider tables: %s\n", what.c_str());
  std::abort();
}

// The data file, parsed on first use (the tables and the override builders
// read it).
const Json& Data() {
  // A function-local static is initialised once even when several threads arrive together. The
  // result is const, so operator[] on it does not create a missing key and requires the key to
  // exist; lookups that may miss use contains(), value() or at().
  static const Json* data = [] {
    // The last argument turns exceptions off, so a syntax error comes back as a discarded value,
    // which the next line tests.
    Json d = Json::parse(kProviderPresetData.begin(), kProviderPresetData.end(), nullptr, false);
    if (d.is_discarded()) FailStart("data file does not parse");
    return new Json(std::move(d));
  }();
  return *data;
}

// "https://{label}/path" -> the label's host in place of the braces.
std::string ExpandHostTemplate(const std::string& text) {
  const size_t open = text.find('{');
  // Text without a brace, the empty string included, passes unchanged. Optional URLs can therefore
  // be sent through here without a check of their own.
  if (open == std::string::npos) return text;
  const size_t close = text.find('}', open);
  if (close == std::string::npos) FailStart("unclosed host label in " + text);
  const std::string label = text.substr(open + 1, close - open - 1);
  const std::string_view host = provider::PresetHost(label);
  if (host.empty()) FailStart("unknown host label " + label);
  // Only the first brace pair is replaced; a second label in the same text would stay as written.
  return text.substr(0, open) + std::string(host) + text.substr(close + 1);
}

std::vector<std::string> StringList(const Json& v) {
  std::vector<std::string> out;
  for (const Json& s : v) out.push_back(s.get<std::string>());
  return out;
}

ProviderModelOverride OverrideFromJSON(const Json& v) {
  ProviderModelOverride o;
  o.display_name = v.value("display_name", "");
  o.reasoning_protocol = v.value("protocol", "");
  // The efforts, vision and web keys are assigned only when present, so a key that is absent
  // leaves the default of the struct in place.
  if (v.contains("efforts")) o.supported_efforts = StringList(v["efforts"]);
  o.default_effort = v.value("default", "");
  if (v.contains("vision")) o.vision = v["vision"].get<bool>();
  if (v.contains("web")) o.web_search = v["web"].get<bool>();
  // The type of the default decides the type value() returns, so int64_t{0} keeps large limits
  // from being narrowed to int.
  o.context_window = v.value("context", int64_t{0});
  o.max_output_tokens = v.value("output", int64_t{0});
  return o;
}

ModelOverrideMap OverrideTable(const Json& v) {
  ModelOverrideMap out;
  for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = OverrideFromJSON(it.value());
  return out;
}

provider::Pricing PriceFromJSON(const Json& v) {
  // The row holds three numbers and then a string. at() throws when the row is too short, and
  // while the tables are built that ends in FailStart.
  return provider::Pricing{v.at(0).get<double>(), v.at(1).get<double>(), v.at(2).get<double>(),
                           v.at(3).get<std::string>()};
}

// Each row pairs a list of names with a price, and the first row that lists the model wins. Names
// are compared trimmed, but the result is stored under the caller's spelling: " m " takes the
// price of "m" under the key " m ". A model without a row is left out of the result.
std::map<std::string, provider::Pricing> BuildPrices(std::string_view builder, const std::vector<std::string>& models) {
  std::map<std::string, provider::Pricing> out;
  const Json& rows = Data()["price_builders"][std::string(builder)];
  for (const std::string& model : models) {
    const std::string_view id = TrimSpace(model);
    for (const Json& row : rows) {
      bool hit = false;
      for (const Json& name : row[0]) hit = hit || name.get<std::string>() == id;
      if (hit) {
        out[model] = PriceFromJSON(row[1]);
        break;
      }
    }
  }
  return out;
}

bool OverrideEmpty(const ProviderModelOverride& o) {
  return o.display_name.empty() && o.reasoning_protocol.empty() &&
         (!o.supported_efforts || o.supported_efforts->empty()) && o.default_effort.empty() && !o.vision &&
         !o.web_search && o.context_window < 1 && o.max_output_tokens == 0;
}

// Apply a row's reasoning fields (and a context window above 0) onto `o`.
void ApplyReasoningRow(ProviderModelOverride& o, const Json& row, bool with_protocol) {
  // When with_protocol is false the protocol already in the override stays, even if the row names
  // one.
  if (with_protocol) o.reasoning_protocol = row.value("protocol", "");
  o.supported_efforts = StringList(row["efforts"]);
  o.default_effort = row.value("default", "");
  // A row without a positive context leaves the window that came from the model limits.
  if (int64_t ctx = row.value("context", int64_t{0}); ctx > 0) o.context_window = ctx;
}

ModelOverrideMap GatewayTable(std::string_view name) {
  // The chat table is built in two steps: the base rows from the data file, then the context
  // windows and contract reasoning laid over them.
  if (name == "@opencode-go-chat") return withOpenCodeGoChatContextOverrides(openCodeGoChatBaseOverrides());
  if (name == "@opencode-go-messages-context") return openCodeGoAnthropicContextOverrides();
  if (name == "@opencode-go-responses-context") return openCodeGoResponsesContextOverrides();
  if (name == "@recommended-chat") return openCodeGoRecommendedChatOverrides();
  if (name == "@recommended-messages") return openCodeGoRecommendedAnthropicOverrides();
  if (name == "@recommended-responses") return openCodeGoRecommendedResponsesOverrides();
  FailStart("unknown gateway table " + std::string(name));
}

// The list comes in three forms: an array written in place, "@" plus a route name for the
// provider's own ids, or the name of a shared list. The vision flag matters only for the "@" form,
// where it selects the ids that accept images.
std::vector<std::string> ModelListFromJSON(const Json& v, bool vision) {
  if (v.is_array()) return StringList(v);
  const std::string name = v.get<std::string>();
  if (HasPrefix(name, "@")) {
    const std::string route = name.substr(1);
    return vision ? provider::OpenCodeGoVisionModelIDs(route) : provider::OpenCodeGoModelIDs(route);
  }
  const Json& lists = Data()["model_lists"];
  if (!lists.contains(name)) FailStart("unknown model list " + name);
  return StringList(lists[name]);
}

ProviderEntry EntryFromJSON(const Json& v, const std::string& preset_id, const std::string& key_env) {
  ProviderEntry e;
  // An entry without a name takes the id of its preset, and the key variable is passed in from the
  // preset, so entries of one preset share it.
  e.name = v.value("name", preset_id);
  e.kind = v.at("kind").get<std::string>();
  e.base_url = ExpandHostTemplate(v.at("url").get<std::string>());
  e.default_model = v.at("default").get<std::string>();
  e.models = ModelListFromJSON(v.at("models"), false);
  if (v.contains("vision")) e.vision_models = ModelListFromJSON(v["vision"], true);
  e.models_url = ExpandHostTemplate(v.value("models_url", ""));
  e.balance_url = ExpandHostTemplate(v.value("balance", ""));
  e.api_key_env = key_env;
  e.context_window = v.value("context", int64_t{0});
  e.max_output_tokens = v.value("output", int64_t{0});
  e.thinking = v.value("thinking", "");
  e.responses_mode = v.value("rmode", "");
  e.reasoning_protocol = v.value("protocol", "");
  if (v.contains("efforts")) e.supported_efforts = StringList(v["efforts"]);
  e.default_effort = v.value("deff", "");
  e.auth_header = v.value("bearer", false);
  e.no_proxy = v.value("no_proxy", false);
  if (v.contains("web")) e.web_search = v["web"].get<bool>();
  e.billing_mode = v.value("billing", "");
  if (v.contains("headers")) {
    for (auto it = v["headers"].begin(); it != v["headers"].end(); ++it) e.headers[it.key()] = it.value();
  }
  if (v.contains("extra")) {
    for (auto it = v["extra"].begin(); it != v["extra"].end(); ++it) {
      // The value is stored as JSON text, so numbers, objects and quoted strings keep their type
      // when they are used again.
      e.extra_body[it.key()] = tw::json::RawMessage(it.value().dump());
    }
  }
  if (v.contains("prices")) {
    const std::string table = v["prices"].get<std::string>();
    // Data() returns the same object on each call, so the begin and end iterators belong to one
    // table.
    for (auto it = Data()["prices"][table].begin(); it != Data()["prices"][table].end(); ++it) {
      e.prices[it.key()] = PriceFromJSON(it.value());
    }
  }
  // This replaces prices taken from a named table above, and it needs e.models to be filled
  // already, because prices are looked up per listed model.
  if (v.contains("price_builder")) e.prices = BuildPrices(v["price_builder"].get<std::string>(), e.models);
  if (v.contains("overrides")) {
    const std::string table = v["overrides"].get<std::string>();
    if (HasPrefix(table, "@")) {
      e.model_overrides = GatewayTable(table);
    } else {
      // The name is checked first because operator[] on const JSON must not be given a missing
      // key.
      if (!Data()["overrides"].contains(table)) FailStart("unknown override table " + table);
      e.model_overrides = OverrideTable(Data()["overrides"][table]);
    }
  }
  return e;
}

ProviderPreset PresetFromJSON(const Json& v) {
  ProviderPreset p;
  p.id = v.at("id").get<std::string>();
  p.label = v.at("label").get<std::string>();
  p.description =
      v.contains("desc") ? v["desc"].get<std::string>() : p.label + Data()["standard_description"].get<std::string>();
  p.key_env = v.at("key").get<std::string>();
  p.recommended = v.value("recommended", false);
  p.billing_mode = v.value("billing_mode", "");
  p.display_group = v.value("group", "");
  p.display_section = v.value("section", "");
  p.display_tier = v.value("tier", "");
  p.route_kind = v.value("route", "");
  p.optional = v.value("optional", false);
  p.display_order = v.value("order", int64_t{0});
  // The entries come last because each one takes the id and key variable already stored in p.
  for (const Json& e : v.at("entries")) p.entries.push_back(EntryFromJSON(e, p.id, p.key_env));
  return p;
}

// Runs once through initProviderTables. A second run would append the presets again and stop at
// the first catalog row as a duplicate. Missing keys and wrong types throw inside the JSON
// library; the handler turns them into FailStart, so the program does not go on with half-filled
// tables.
void BuildTables() {
  ProviderTables& t = Tables();
  try {
    for (const Json& p : Data().at("presets")) t.presets.push_back(PresetFromJSON(p));
    for (const Json& row : Data().at("catalog_rows")) {
      CatalogRow r{row.at(0).get<std::string>(), row.at(1).get<std::string>(), row.at(2).get<std::string>(),
                   row.at(3).get<std::string>()};
      for (const Json& id : row.at(4)) {
        // emplace does not overwrite, so a preset id listed in two catalog rows is caught here
        // instead of silently taking one of them.
        if (!t.catalog_rows.emplace(id.get<std::string>(), r).second) FailStart("duplicate catalog row " + id.dump());
      }
    }
    const std::string checked_on = Data().at("endpoint_checked_on").get<std::string>();
    const Json& sources = Data().at("endpoint_sources");
    for (const Json& row : Data().at("endpoints")) {
      const std::string key = row.at(0).get<std::string>();
      // The brand is the part before the first "|": "b|global|api" gives "b". It selects the
      // source, and a brand without one throws from at().
      const std::string brand = key.substr(0, key.find('|'));
      ProviderProtocolEndpoint ep;
      ep.base_url = ExpandHostTemplate(row.at(2).get<std::string>());
      ep.source = sources.at(brand).get<std::string>();
      ep.checked_on = checked_on;
      // The fourth column is optional, and its checkedOn date takes the place of the common date
      // for this endpoint alone.
      if (row.size() > 3) {
        const Json& flags = row[3];
        ep.auth_header = flags.value("authHeader", false);
        ep.responses_mode = flags.value("responsesMode", "");
        ep.checked_on = flags.value("checkedOn", checked_on);
      }
      // One key may have several protocols, but the same protocol twice under a key aborts.
      if (!t.endpoints[key].emplace(row.at(1).get<std::string>(), ep).second) FailStart("duplicate endpoint " + key);
    }
  } catch (const std::exception& e) {
    FailStart(e.what());
  }
}

}  // namespace

void initProviderTables() {
  static std::once_flag once;
  // Concurrent callers wait here until the tables are complete. Code reached from BuildTables must
  // not call this function again, since call_once on the same flag would deadlock.
  std::call_once(once, BuildTables);
}

// The text is a parameter, so the comparison can also be run on data other than the built-in text.
bool providerTableDataIntact(std::string_view data) {
  return Fnv1a32(data) == kProviderPresetDataFnv1a;
}

// BuildTables does not make this check itself; it parses whatever text is there, so the check has
// to be called separately.
void checkProviderTableData() {
  if (!providerTableDataIntact(kProviderPresetData)) FailStart("data file is damaged");
}

// ---------------------------------------------------------------------------
// Gateway override tables.

int64_t openCodeGoRecommendedOutputCap(int64_t max_output) {
  // Limits from 1 to 32767 pass through, so 8000 stays 8000. Zero, negative and larger values all
  // give 32768: an unset limit gets the cap, and 100000 is cut down to it.
  if (max_output >= 1 && max_output < 32768) return max_output;
  return 32768;
}

ModelOverrideMap openCodeGoChatBaseOverrides() {
  return OverrideTable(Data()["gateway"]["chat_base"]);
}

ModelOverrideMap withOpenCodeGoChatContextOverrides(ModelOverrideMap table) {
  const Json& contract_models = Data()["gateway"]["chat_contract_models"];
  for (const auto& [model, limits] : provider::OpenCodeGoChatModels()) {
    // Starting from the existing row keeps fields such as the display name; a model the base table
    // lacks starts with an empty override. The context window is overwritten in both cases.
    ProviderModelOverride o = table.count(model) ? table[model] : ProviderModelOverride{};
    o.context_window = limits.context;
    const std::string_view id = TrimSpace(model);
    bool contract_model = false;
    for (const Json& m : contract_models) contract_model = contract_model || m.get<std::string>() == id;
    if (contract_model) {
      // A listed model without a contract for this route keeps the reasoning fields of its base
      // row.
      if (std::optional<provider::OpenCodeGoContract> c = provider::OpenCodeGoContractForRoute("chat", model)) {
        o.reasoning_protocol = c->reasoning_protocol;
        o.supported_efforts = c->reasoning.IDs();
        o.default_effort = c->reasoning.default_effort;
      }
    }
    table[model] = std::move(o);
  }
  return table;
}

ModelOverrideMap openCodeGoAnthropicContextOverrides() {
  ModelOverrideMap out;
  for (const auto& [model, limits] : provider::OpenCodeGoAnthropicModels()) out[model].context_window = limits.context;
  return out;
}

ModelOverrideMap openCodeGoResponsesContextOverrides() {
  ModelOverrideMap out;
  for (const auto& [model, limits] : provider::OpenCodeGoResponsesModels()) out[model].context_window = limits.context;
  for (const Json& row : Data()["gateway"]["responses_context"]) {
    // The data row replaces the whole override, including the window set by the loop above. It
    // must therefore run second, and a row that gives no context ends up with 0.
    out[row[0].get<std::string>()] = OverrideFromJSON(row[1]);
  }
  return out;
}

namespace {

ModelOverrideMap RecommendedLimits(const provider::OpenCodeGoLimitMap& limits) {
  ModelOverrideMap out;
  for (const auto& [model, l] : limits) {
    // operator[] creates the override on first use, so fields other than the two limits keep their
    // defaults.
    out[model].context_window = l.context;
    out[model].max_output_tokens = openCodeGoRecommendedOutputCap(l.max_output);
  }
  return out;
}

}  // namespace

ModelOverrideMap openCodeGoRecommendedChatOverrides() {
  ModelOverrideMap out = RecommendedLimits(provider::OpenCodeGoChatModels());
  for (const Json& row : Data()["gateway"]["recommended_chat"]) {
    // The row is applied onto the limits instead of replacing them, so the output cap stays. A
    // model that has no limits gets a new entry.
    ApplyReasoningRow(out[row[0].get<std::string>()], row[1], true);
  }
  return out;
}

ModelOverrideMap openCodeGoRecommendedAnthropicOverrides() {
  return RecommendedLimits(provider::OpenCodeGoAnthropicModels());
}

ModelOverrideMap openCodeGoRecommendedResponsesOverrides() {
  ModelOverrideMap out = RecommendedLimits(provider::OpenCodeGoResponsesModels());
  for (const Json& row : Data()["gateway"]["recommended_responses"]) {
    // These rows leave the protocol alone, unlike the chat rows above.
    ApplyReasoningRow(out[row[0].get<std::string>()], row[1], false);
  }
  return out;
}

ModelOverrideMap tokenRhythmModelOverrides() {
  return OverrideTable(Data()["overrides"]["Token Rhythm"]);
}

// ---------------------------------------------------------------------------
// Presets.

std::map<std::string, provider::Pricing> mimoDomesticPrices(const std::vector<std::string>& models) {
  InitPackageTables();
  return BuildPrices("MiMo", models);
}

std::map<std::string, provider::Pricing> longCat20Prices(const std::vector<std::string>& models) {
  InitPackageTables();
  return BuildPrices("LongCat", models);
}

const std::vector<ProviderPreset>& builtinProviderPresets() {
  InitPackageTables();
  // The reference stays valid until the process ends. These presets still carry their reasoning
  // metadata, which cloneProviderPreset removes from the copies it hands out.
  return Tables().presets;
}

ProviderEntry cloneProviderEntry(const ProviderEntry& entry) {
  // Values copy deeply; only the price cell is shared by a plain copy.
  ProviderEntry copy = entry;
  // Without a new cell, a price edited through the copy would also change the original entry. A
  // null price stays null.
  if (entry.price) copy.price = std::make_shared<provider::Pricing>(*entry.price);
  return copy;
}

namespace {

// Clears the built-in reasoning metadata of an entry handed out for editing.
void presetReasoningForEdit(ProviderEntry& e) {
  e.reasoning_protocol.clear();
  e.supported_efforts.clear();
  e.default_effort.clear();
  // erase() returns the next element, so the iterator is advanced by hand only when the override
  // stays. An override with nothing but efforts disappears; one that also sets a context window is
  // kept without its reasoning fields.
  for (auto it = e.model_overrides.begin(); it != e.model_overrides.end();) {
    ProviderModelOverride& o = it->second;
    o.reasoning_protocol.clear();
    o.supported_efforts.reset();
    o.default_effort.clear();
    if (OverrideEmpty(o)) {
      it = e.model_overrides.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

ProviderPreset cloneProviderPreset(const ProviderPreset& preset) {
  ProviderPreset copy = preset;
  for (size_t i = 0; i < copy.entries.size(); ++i) {
    // The preset copy above still shares the price cells with the built-in table, so each entry is
    // cloned again from the original before it is edited.
    copy.entries[i] = cloneProviderEntry(preset.entries[i]);
    presetReasoningForEdit(copy.entries[i]);
    copy.entries[i].preset_id = preset.id;
    copy.entries[i].preset_version = 1;
  }
  return copy;
}

// Lower ranks come first, and the negative ones go ahead of every group. An id that matches
// nothing gets 4 and goes last.
int providerPresetDisplayRank(std::string_view id) {
  if (id == "opencode-go-recommended") return -3;
  if (id == "deepseek-responses") return -2;
  if (id == "glm-cn" || id == "zai-global" || HasPrefix(id, "glm-coding-plan-") || HasPrefix(id, "zai-coding-plan-")) {
    return 0;
  }
  if (id == "token-rhythm" || HasPrefix(id, "longcat-")) return 1;
  if (HasPrefix(id, "kimi-")) return 2;
  if (HasPrefix(id, "minimax-")) return 3;
  return 4;
}

std::vector<ProviderPreset> CuratedProviderPresets() {
  std::vector<ProviderPreset> out;
  for (const ProviderPreset& p : builtinProviderPresets()) {
    // This preset is left out of the list only; CuratedProviderPreset searches the full table and
    // can still return it by id.
    if (p.id == "deepseek-anthropic") continue;
    out.push_back(cloneProviderPreset(p));
  }
  // Many presets share a rank, and the stable sort keeps those in the order of the data file.
  std::stable_sort(out.begin(), out.end(), [](const ProviderPreset& a, const ProviderPreset& b) {
    return providerPresetDisplayRank(a.id) < providerPresetDisplayRank(b.id);
  });
  return out;
}

std::pair<ProviderPreset, bool> CuratedProviderPreset(std::string_view id) {
  // Only the requested id is trimmed and lowercased. Stored ids are compared as they stand, so an
  // id with capitals in the data file could not be found.
  const std::string key = ToLowerASCII(TrimSpace(id));
  for (const ProviderPreset& p : builtinProviderPresets()) {
    if (p.id == key) return {cloneProviderPreset(p), true};
  }
  return {ProviderPreset{}, false};
}

// ---------------------------------------------------------------------------
// Catalogs.

ProviderCatalog CatalogForProviderPreset(const ProviderPreset& preset) {
  InitPackageTables();
  const ProviderTables& t = Tables();
  ProviderCatalog c;
  if (auto it = t.catalog_rows.find(preset.id); it != t.catalog_rows.end()) {
    c.brand_id = it->second.brand_id;
    c.brand_label = it->second.brand_label;
    c.region = it->second.region;
    c.product = it->second.product;
  } else {
    // A preset without a catalog row becomes its own brand: id "x" gives the endpoint key
    // "x|global|api" below.
    c.brand_id = preset.id;
    c.brand_label = preset.label;
    c.region = "global";
    c.product = "api";
  }
  if (preset.entries.size() == 1) {
    c.format = preset.entries[0].kind;
    c.base_url = preset.entries[0].base_url;
  } else {
    // A preset with several entries, or with none, has no single address, so base_url keeps its
    // default.
    c.format = "bundle";
  }
  // The key must be put together just as the endpoint rows spell it. If there is no match,
  // protocols stays empty and ProviderCatalogJSON leaves that field out.
  if (auto it = t.endpoints.find(c.brand_id + "|" + c.region + "|" + c.product); it != t.endpoints.end()) {
    c.protocols = it->second;
  }
  return c;
}

ProviderEndpointTable ProviderEndpoints() {
  InitPackageTables();
  // The caller gets a copy, so changes to it do not reach the shared table.
  return Tables().endpoints;
}

std::string ProviderCatalogJSON(const ProviderCatalog& c) {
  // ordered_json writes fields in the order they are assigned, so moving a line changes the
  // output; the plain json type would sort them by name.
  nlohmann::ordered_json j;
  j["brandId"] = c.brand_id;
  j["brandLabel"] = c.brand_label;
  j["region"] = c.region;
  j["product"] = c.product;
  j["format"] = c.format;
  j["baseUrl"] = c.base_url;
  if (!c.protocols.empty()) {
    nlohmann::ordered_json protocols = nlohmann::ordered_json::object();
    for (const auto& [name, ep] : c.protocols) {
      nlohmann::ordered_json e;
      e["baseUrl"] = ep.base_url;
      e["source"] = ep.source;
      e["checkedOn"] = ep.checked_on;
      // The two optional fields appear only when set, whereas the base URL, source and date are
      // written even if they are empty.
      if (ep.auth_header) e["authHeader"] = true;
      if (!ep.responses_mode.empty()) e["responsesMode"] = ep.responses_mode;
      protocols[name] = std::move(e);
    }
    j["protocols"] = std::move(protocols);
  }
  return j.dump();
}

}  // namespace tw::config
