#pragma once

// What the system knows of a model without asking its provider: input kinds,
// context window, output limit, reasoning and, for the OpenCode Go gateway,
// the efforts offered. Two sources: the catalog of known models (records per
// catalog provider identifier, at most one per model identifier) and small
// built-in tables for the OpenCode Go gateway, the ModelScope inference hub
// and DeepSeek's official API. Prices are never filled in here.
//
// Every lookup is a pure function of its arguments and the catalog, safe on
// any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/model_info.h"
#include "provider/reasoning.h"

namespace tw::provider {

// The catalog's thinking levels, in the order they are walked.
inline constexpr std::string_view kCatalogThinkingLevels[] = {"off",  "minimal", "low", "medium",
                                                              "high", "xhigh",   "max"};

// One catalog model record, as far as the system reads it.
struct CatalogModel {
  std::string id;
  std::string name;
  std::string api;  // "openai-completions", "anthropic-messages", "openai-responses", ...
  std::string base_url;
  bool reasoning = false;
  // Thinking level -> the value the gateway expects on the wire for it, or
  // nullopt when the level is not offered. A level may also be missing.
  std::map<std::string, std::optional<std::string>> thinking_levels;
  std::vector<std::string> input;  // input kinds as the catalog writes them
  int64_t context_window = 0;
  int64_t max_output_tokens = 0;
};

// The catalog: catalog provider identifier -> its records.
using ModelCatalog = std::map<std::string, std::vector<CatalogModel>, std::less<>>;

// The catalog in use. The built-in catalog ships empty: every catalog lookup
// then finds nothing and the built-in tables answer alone.
std::shared_ptr<const ModelCatalog> CurrentModelCatalog();

// Replaces the catalog for its lifetime (tests only).
class ScopedModelCatalogForTesting {
 public:
  explicit ScopedModelCatalogForTesting(ModelCatalog catalog);
  ~ScopedModelCatalogForTesting();
  ScopedModelCatalogForTesting(const ScopedModelCatalogForTesting&) = delete;
  ScopedModelCatalogForTesting& operator=(const ScopedModelCatalogForTesting&) = delete;

 private:
  std::shared_ptr<const ModelCatalog> previous_;
};

// "openai-completions" for an empty protocol, "chat" and "openai";
// "anthropic-messages" for "anthropic"; "openai-responses" for "responses"
// (trimmed, any case); empty otherwise.
std::string expectedCatalogAPI(std::string_view protocol);

// A ModelInfo from a catalog record: input modalities are its "text" and
// "image" kinds (trimmed, lower-cased, in order), or "text" when none.
ModelInfo modelInfoFromCatalog(const CatalogModel& record);

// The catalog's "opencode-go" records served on a gateway route ("chat",
// "anthropic" or "responses", exactly): matching API kind, base URL equal to
// the route's base URL (trailing "/" ignored), not moved to another route.
std::vector<CatalogModel> catalogOpenCodeGoModels(std::string_view route);
// Their identifiers, sorted.
std::vector<std::string> CatalogOpenCodeGoModelIDs(std::string_view route);
// The efforts the catalog offers for a gateway model (model compared exactly).
std::optional<ReasoningCapability> CatalogOpenCodeGoReasoning(std::string_view route, std::string_view model);
// The catalog record of a model on an official gateway route.
std::optional<ModelInfo> CatalogOpenCodeGoModelInfo(std::string_view protocol, std::string_view base_url,
                                                    std::string_view model);
// The catalog record of a model for a configured connection, looked up under
// the connection's name as catalog provider identifier.
std::optional<ModelInfo> CatalogModelInfoForProvider(std::string_view provider_id, std::string_view protocol,
                                                     std::string_view base_url, std::string_view model);

// What is known of a model on an official OpenCode Go route: the catalog's
// record, else the built-in limits.
std::optional<ModelInfo> OpenCodeGoModelInfo(std::string_view protocol, std::string_view base_url,
                                             std::string_view model);
// The ModelScope inference hub's image table (protocol "openai" only).
std::optional<ModelInfo> ModelScopeModelInfo(std::string_view protocol, std::string_view base_url,
                                             std::string_view model);

// The built-in answer for any connection: the OpenCode Go gateway, then the
// ModelScope hub, then DeepSeek's official API (https on its host, any port;
// protocol "openai", "responses" or "anthropic"), whose image models take
// "text" and "image" and whose text model takes "text".
std::optional<ModelInfo> BuiltinModelInfo(std::string_view protocol, std::string_view base_url, std::string_view model);

}  // namespace tw::provider
