/*
 * Answers what is known of a model by trying sources in a fixed order. BuiltinModelInfo asks the
 * OpenCode Go gateway first, where a catalog record beats the built-in limits, then the ModelScope
 * table, then the DeepSeek host. CatalogModelInfoForProvider stands apart and searches the catalog
 * under a connection's own name. The catalog is one shared immutable object behind a mutex:
 * lookups take a snapshot pointer and read it without the lock. An empty optional means the source
 * knows nothing, and the next one may be tried.
 */
#include "provider/model_catalog.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/strings.h"
#include "base/url.h"
#include "provider/opencode_go.h"
#include "provider/opencode_go_contract.h"
#include "provider/vendor_hosts.h"

namespace tw::provider {

namespace {

// A function-local static is built on first use, so the lock also works for callers that run
// during static initialisation.
std::mutex& CatalogMutex() {
  static std::mutex mu;
  return mu;
}

// Guarded by CatalogMutex().
std::shared_ptr<const ModelCatalog>& CatalogSlot() {
  // The slot starts with an empty catalog and not with null, which lets lookups dereference the
  // snapshot without a check.
  static std::shared_ptr<const ModelCatalog> slot = std::make_shared<const ModelCatalog>();
  return slot;
}

std::string TrimRightSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The only gateway route on which the catalog's entry for these models counts.
const std::map<std::string, std::string, std::less<>>& CatalogRouteOverrides() {
  static const std::map<std::string, std::string, std::less<>> kOverrides = {{"minimax-m2.7", "anthropic"}};
  return kOverrides;
}

// True only for a model listed above and asked for on a different route: "minimax-m2.7" on "chat"
// gives true, on "anthropic" false, and an unlisted model false on any route.
bool catalogRouteCorrectedAway(std::string_view model, std::string_view route) {
  auto it = CatalogRouteOverrides().find(model);
  return it != CatalogRouteOverrides().end() && it->second != route;
}

// An unknown route yields an empty string, which would match a record with an empty api. Callers
// therefore check IsGatewayRoute first.
std::string_view RouteCatalogAPI(std::string_view route) {
  if (route == "chat") return "openai-completions";
  if (route == "anthropic") return "anthropic-messages";
  if (route == "responses") return "openai-responses";
  return "";
}

bool IsGatewayRoute(std::string_view route) {
  return route == "chat" || route == "anthropic" || route == "responses";
}

// Images per gateway route, by lower-cased model id.
bool InOpenCodeGoImageTable(std::string_view route, std::string_view lowered_model) {
  // The route matters as well as the model: "qwen3.8-max" is listed for "anthropic" but not for
  // "chat". The caller must pass the model already lower-cased.
  static const std::map<std::string, std::set<std::string>, std::less<>> kImages = {
      {"chat", {"kimi-k3", "kimi-k2.6", "qwen3.6-plus"}},
      {"anthropic", {"qwen3.8-max", "qwen3.7-plus", "qwen3.6-plus"}},
      {"responses", {"grok-4.5", "gpt-5.6-luna", "muse-spark-1.2-contributor"}},
  };
  auto it = kImages.find(route);
  return it != kImages.end() && it->second.count(std::string(lowered_model)) > 0;
}

// model (lower-cased) -> accepts images.
const std::map<std::string, bool, std::less<>>& ModelScopeTable() {
  // The value false is an answer of its own, known to take text only, whereas a missing key means
  // nothing is known.
  static const std::map<std::string, bool, std::less<>> kTable = {
      {"qwen/qwen3.5-397b-a17b", true},
      {"qwen/qwen3.5-122b-a10b", true},
      {"qwen/qwen3.5-27b", true},
      {"deepseek-ai/deepseek-v4-flash-0731", false},
      {"deepseek-ai/deepseek-v4-pro", false},
      {"minimax/minimax-m3", false},
      {"zhipuai/glm-5.2", false},
  };
  return kTable;
}

}  // namespace

// Copies the pointer under the lock. The caller's copy keeps that catalog alive and unchanged even
// if the slot is replaced during a lookup.
std::shared_ptr<const ModelCatalog> CurrentModelCatalog() {
  std::lock_guard<std::mutex> l(CatalogMutex());
  return CatalogSlot();
}

// Saving the old pointer and installing the new one happen under one lock, so no other swap can
// slip in between. Nested scopes must end in reverse order, or an outer catalog would be restored
// too early.
ScopedModelCatalogForTesting::ScopedModelCatalogForTesting(ModelCatalog catalog) {
  std::lock_guard<std::mutex> l(CatalogMutex());
  previous_ = CatalogSlot();
  CatalogSlot() = std::make_shared<const ModelCatalog>(std::move(catalog));
}

ScopedModelCatalogForTesting::~ScopedModelCatalogForTesting() {
  std::lock_guard<std::mutex> l(CatalogMutex());
  CatalogSlot() = previous_;
}

std::string expectedCatalogAPI(std::string_view protocol) {
  const std::string p = ToLower(TrimSpace(protocol));
  if (p.empty() || p == "chat" || p == "openai") return "openai-completions";
  if (p == "anthropic") return "anthropic-messages";
  if (p == "responses") return "openai-responses";
  return "";
}

// Kinds other than text and image are dropped, so {" Text", "audio"} gives {"text"}. The other
// fields are copied as the record writes them, base URL included.
ModelInfo modelInfoFromCatalog(const CatalogModel& record) {
  ModelInfo info;
  for (const std::string& kind : record.input) {
    std::string k = ToLower(TrimSpace(kind));
    if (k == kModalityText || k == kModalityImage) info.input_modalities.push_back(std::move(k));
  }
  if (info.input_modalities.empty()) info.input_modalities.push_back(std::string(kModalityText));
  info.id = record.id;
  info.name = record.name;
  info.api = record.api;
  info.base_url = record.base_url;
  info.context_window = record.context_window;
  info.max_output_tokens = record.max_output_tokens;
  info.reasoning = record.reasoning;
  return info;
}

// Returns copies, so the result stays valid after the snapshot is released. An unknown route or a
// catalog without this provider gives an empty list.
std::vector<CatalogModel> catalogOpenCodeGoModels(std::string_view route) {
  std::vector<CatalogModel> out;
  if (!IsGatewayRoute(route)) return out;
  std::shared_ptr<const ModelCatalog> catalog = CurrentModelCatalog();
  auto it = catalog->find(std::string_view("opencode-go"));
  if (it == catalog->end()) return out;
  const std::string base = routeURL(route);
  for (const CatalogModel& record : it->second) {
    // The api is compared without regard to case but is not trimmed here, unlike in
    // CatalogModelInfoForProvider.
    if (!EqualFoldASCII(record.api, RouteCatalogAPI(route))) continue;
    if (TrimRightSlashes(record.base_url) != base) continue;
    if (catalogRouteCorrectedAway(record.id, route)) continue;
    out.push_back(record);
  }
  return out;
}

std::vector<std::string> CatalogOpenCodeGoModelIDs(std::string_view route) {
  std::vector<std::string> ids;
  for (const CatalogModel& record : catalogOpenCodeGoModels(route)) ids.push_back(record.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Separates two kinds of nothing: no record gives nullopt, while a record without reasoning gives
// a capability whose option list is present but empty.
std::optional<ReasoningCapability> CatalogOpenCodeGoReasoning(std::string_view route, std::string_view model) {
  for (const CatalogModel& record : catalogOpenCodeGoModels(route)) {
    if (record.id != model) continue;
    ReasoningCapability cap;
    cap.options.emplace();
    if (!record.reasoning) return cap;
    std::vector<std::string> names;
    // Walking the fixed level order keeps the names in that order whatever the map holds. With low
    // as "low", medium as nullopt and max as "max", the names are minimal, low, high, max.
    for (std::string_view level : kCatalogThinkingLevels) {
      auto entry = record.thinking_levels.find(std::string(level));
      std::string name;
      if (entry == record.thinking_levels.end()) {
        // A level the map does not mention counts, except the two top levels
        // (and "off", which has no name of its own).
        if (level == "xhigh" || level == "max" || level == "off") continue;
        name = std::string(level);
      } else {
        if (!entry->second) continue;
        name = *entry->second;
      }
      // Two levels may map to the same wire value; it is offered once, at the place of the first.
      // An empty value is skipped.
      if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
      names.push_back(std::move(name));
    }
    // "high" is preferred as a wire name, not as a level. Without it the first name wins, so low
    // and medium alone give "low"; with no names the default is left unset.
    if (std::find(names.begin(), names.end(), "high") != names.end()) {
      cap.default_effort = "high";
    } else if (!names.empty()) {
      cap.default_effort = names.front();
    }
    cap.options = ReasoningOptions(names);
    return cap;
  }
  return std::nullopt;
}

// Applies only when protocol and base URL form an official route. The requested model is trimmed,
// then compared with the record's id including case.
std::optional<ModelInfo> CatalogOpenCodeGoModelInfo(std::string_view protocol, std::string_view base_url,
                                                    std::string_view model) {
  std::optional<std::string> route = OfficialOpenCodeGoRoute(protocol, base_url);
  if (!route) return std::nullopt;
  const std::string_view wanted = TrimSpace(model);
  for (const CatalogModel& record : catalogOpenCodeGoModels(*route)) {
    if (record.id == wanted) return modelInfoFromCatalog(record);
  }
  return std::nullopt;
}

std::optional<ModelInfo> CatalogModelInfoForProvider(std::string_view provider_id, std::string_view protocol,
                                                     std::string_view base_url, std::string_view model) {
  const std::string_view id = TrimSpace(provider_id);
  if (id.empty()) return std::nullopt;
  const std::string expected = expectedCatalogAPI(protocol);
  const std::string base = TrimRightSlashes(TrimSpace(base_url));
  const std::string_view wanted = TrimSpace(model);
  // The route correction is checked before the catalog and whatever the provider is called, so a
  // connection under another name cannot bring back a record for the wrong route.
  if (std::optional<std::string> route = OfficialOpenCodeGoRoute(protocol, base);
      route && catalogRouteCorrectedAway(wanted, *route)) {
    return std::nullopt;
  }
  std::shared_ptr<const ModelCatalog> catalog = CurrentModelCatalog();
  auto it = catalog->find(id);
  if (it == catalog->end()) return std::nullopt;
  // Identifier, api and base URL must all agree, and the first such record wins. The same model at
  // another address is passed over.
  for (const CatalogModel& record : it->second) {
    if (record.id != wanted) continue;
    if (ToLower(TrimSpace(record.api)) != expected) continue;
    if (TrimRightSlashes(TrimSpace(record.base_url)) != base) continue;
    return modelInfoFromCatalog(record);
  }
  return std::nullopt;
}

std::optional<ModelInfo> OpenCodeGoModelInfo(std::string_view protocol, std::string_view base_url,
                                             std::string_view model) {
  if (std::optional<ModelInfo> info = CatalogOpenCodeGoModelInfo(protocol, base_url, model)) return info;
  // The route is worked out again because an empty catalog answer does not tell an unofficial
  // address from a missing record.
  std::optional<std::string> route = OfficialOpenCodeGoRoute(protocol, base_url);
  if (!route) return std::nullopt;
  std::optional<OpenCodeGoModelLimits> limits = LookupOfficialOpenCodeGo(protocol, base_url, model);
  if (!limits) return std::nullopt;
  ModelInfo info;
  info.id = std::string(TrimSpace(model));
  info.api = expectedCatalogAPI(protocol);
  info.base_url = routeURL(*route);
  info.context_window = limits->context;
  info.max_output_tokens = limits->max_output;
  info.reasoning = model == "kimi-k2.6";
  info.input_modalities.push_back(std::string(kModalityText));
  if (model == "deepseek-v4-flash-vision-exp" || InOpenCodeGoImageTable(*route, ToLower(TrimSpace(model)))) {
    info.input_modalities.push_back(std::string(kModalityImage));
  }
  return info;
}

// Needs https, the configured inference host and no explicit port; the path is not looked at.
// "QWEN/Qwen3.5-27B" finds its lower-case key and gives text and image, while the returned id
// keeps the caller's spelling.
std::optional<ModelInfo> ModelScopeModelInfo(std::string_view protocol, std::string_view base_url,
                                             std::string_view model) {
  if (!EqualFoldASCII(TrimSpace(protocol), "openai")) return std::nullopt;
  Result<url::URL> u = url::Parse(TrimSpace(base_url));
  if (!u.ok() || !EqualFoldASCII(u->scheme, "https") || !u->Port().empty()) return std::nullopt;
  if (!EqualFoldASCII(u->Hostname(), CurrentVendorHosts()->modelscope_inference_host)) return std::nullopt;
  auto it = ModelScopeTable().find(ToLower(TrimSpace(model)));
  if (it == ModelScopeTable().end()) return std::nullopt;
  ModelInfo info;
  info.id = std::string(TrimSpace(model));
  info.input_modalities.push_back(std::string(kModalityText));
  if (it->second) info.input_modalities.push_back(std::string(kModalityImage));
  return info;
}

std::optional<ModelInfo> BuiltinModelInfo(std::string_view protocol, std::string_view base_url,
                                          std::string_view model) {
  if (std::optional<ModelInfo> info = OpenCodeGoModelInfo(protocol, base_url, model)) return info;
  if (std::optional<ModelInfo> info = ModelScopeModelInfo(protocol, base_url, model)) return info;
  const std::string p = ToLower(TrimSpace(protocol));
  // Narrower than expectedCatalogAPI: an empty protocol or "chat" gets no answer from this last
  // source.
  if (p != "openai" && p != "responses" && p != "anthropic") return std::nullopt;
  Result<url::URL> u = url::Parse(TrimSpace(base_url));
  if (!u.ok() || !EqualFoldASCII(u->scheme, "https")) return std::nullopt;
  if (!EqualFoldASCII(u->Hostname(), CurrentVendorHosts()->deepseek_api_host)) return std::nullopt;
  const std::string_view m = TrimSpace(model);
  ModelInfo info;
  info.id = std::string(m);
  // The image check comes first, so a model that met both conditions would be reported with
  // images. A model that meets neither gets no answer, even on the right host.
  if (IsOfficialDeepSeekImageModel(m)) {
    info.input_modalities = {std::string(kModalityText), std::string(kModalityImage)};
    return info;
  }
  if (IsOfficialDeepSeekTextModel(m)) {
    info.input_modalities = {std::string(kModalityText)};
    return info;
  }
  return std::nullopt;
}

}  // namespace tw::provider
