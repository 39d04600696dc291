#pragma once

// The model list of an OpenAI-compatible connection ("GET <base>/models"),
// which the provider settings use to offer models and their input kinds.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "netclient/proxy.h"
#include "provider/model_info.h"

namespace tw::provider::openai {

// The options of a model list fetch.
struct modelFetchOptions {
  std::map<std::string, std::string> headers;  // custom headers
  std::string auth_mode;                       // "bearer", "x-api-key" or empty (the chat adapter's rule)
  netclient::ProxySpec proxy;
};

// A non-200 answer: "fetch models: status %d: %s".
struct modelFetchStatusError {
  int status = 0;
  std::string body;  // trimmed, at most 512 characters followed by "..."

  std::string Text() const;
  Error ToError() const;
};

// The largest model list body read.
inline constexpr size_t kMaxModelListBytes = 2097152;

// Fetches the models of url (a base URL, or one ending in "/models"), with a
// total time-out of 10 seconds, and returns them sorted by id with their id,
// display name and input modalities (empty when not known, or when entries
// for one id disagree). Errors: "fetch models: network: ...", "fetch models:
// build request: ...", "fetch models: request failed: ...", "fetch models:
// read response: ...", "fetch models: response too large (exceeds 2097152
// bytes)", a modelFetchStatusError, "fetch models: decode response: ...".
Result<std::vector<ModelInfo>> FetchModelCatalogWithOptions(const Context& ctx, std::string_view url,
                                                            std::string_view api_key, const modelFetchOptions& options);

// The model ids of one model-list URL, in the catalog's order (ascending,
// without repeats); the errors of FetchModelCatalogWithOptions unchanged.
Result<std::vector<std::string>> FetchModelsWithOptions(const Context& ctx, std::string_view url,
                                                        std::string_view api_key, const modelFetchOptions& options);

// Whether err is a fetch answered with status 404 or 405 (the caller may try
// another candidate URL).
bool IsModelFetchEndpointMiss(const Error& err);

// The input modalities of a model list entry's value: a non-empty list of
// "text" and "image" (any case, trimmed), repeats dropped, ["image","text"]
// turned round; nullopt when not known.
std::optional<std::vector<std::string>> decodeModalities(std::string_view raw_json);

}  // namespace tw::provider::openai
