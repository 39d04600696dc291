#pragma once

// Vendor knowledge shared by the provider adapters and the model settings:
// the OpenCode Go gateway's per-route contracts (which models it serves on
// which request route, the recommended route, the reasoning protocol and the
// effort levels), the official DeepSeek model identifiers that take images,
// and whether a configured endpoint override merely repeats a base URL.
//
// Pure functions of their arguments and the model catalogue; safe on any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/provider.h"
#include "provider/reasoning.h"

namespace tw::provider {

struct OpenCodeGoContract {
  std::string model_id;            // the trimmed model identifier
  std::string request_route;       // "chat", "anthropic" or "responses": the route asked about
  std::string recommended_route;   // the route the model is best used on
  std::string reasoning_protocol;  // "deepseek", "openai" or empty
  ReasoningCapability reasoning;   // the efforts (id and name are the effort) and the default

  bool operator==(const OpenCodeGoContract&) const = default;
};

// The gateway route of a connection: from an official request URL when one
// is given (its path must match the protocol), else from the base URL.
std::optional<std::string> OpenCodeGoRequestRoute(std::string_view protocol, std::string_view base_url,
                                                  std::string_view request_url);
// The route a model is best used on: "chat" for the gateway's DeepSeek
// models, else the first route whose catalogue, then whose limits table,
// lists it.
std::optional<std::string> OpenCodeGoRecommendedRoute(std::string_view model);
// The contract of a model on a route, when the gateway serves it there.
std::optional<OpenCodeGoContract> OpenCodeGoContractForRoute(std::string_view route, std::string_view model);
// OpenCodeGoRequestRoute, then OpenCodeGoContractForRoute.
std::optional<OpenCodeGoContract> LookupOpenCodeGoContract(std::string_view protocol, std::string_view base_url,
                                                           std::string_view request_url, std::string_view model);
// The models that have a contract on the connection's route, in order; all
// of them when the connection is not a gateway route.
std::vector<std::string> FilterOpenCodeGoRequestModels(std::string_view protocol, std::string_view base_url,
                                                       std::string_view request_url,
                                                       const std::vector<std::string>& models);
// The configuration with the contract written into its extras
// ("reasoning_protocol", "supported_efforts", "default_effort") unless the
// user configured otherwise; unchanged without a contract. The caller's
// extras are not touched (config is a copy).
Config ApplyOpenCodeGoContract(std::string_view adapter_protocol, Config config);

// The trimmed model is one of the gateway's DeepSeek models (exact match).
bool OpenCodeGoDeepSeekModel(std::string_view model);
// An official DeepSeek model that accepts images (trimmed, any case).
bool IsOfficialDeepSeekImageModel(std::string_view model);
// The official text-only DeepSeek model (trimmed, any case).
bool IsOfficialDeepSeekTextModel(std::string_view model);

// True when the override (a URL with scheme and host and without query or
// fragment) equals one of the base URLs up to the case of scheme and host
// and trailing "/" of the path.
bool EndpointOverrideRepeatsBase(std::string_view override_url, const std::vector<std::string>& base_urls);

}  // namespace tw::provider
