#pragma once

// The OpenCode Go gateway: which models each of its three routes serves
// ("chat" chat completions, "anthropic" messages, "responses") with their
// context window and output limit, which of them take images, and the
// gateway's identity headers. A connection counts as the gateway only when
// its URL is the gateway's own https origin with one of its paths.
//
// Nothing is cached: the limit maps are rebuilt on every call. All of it is
// safe on any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "netclient/http.h"

namespace tw::provider {

struct OpenCodeGoModelLimits {
  int64_t context = 0;     // context window in tokens
  int64_t max_output = 0;  // output token limit

  bool operator==(const OpenCodeGoModelLimits&) const = default;
};

using OpenCodeGoLimitMap = std::map<std::string, OpenCodeGoModelLimits>;

// The models of each route: the built-in rows, then the catalog's records
// for the route (a catalog record replaces a built-in row of the same id).
// Callers may change the map they get.
OpenCodeGoLimitMap OpenCodeGoChatModels();
OpenCodeGoLimitMap OpenCodeGoAnthropicModels();
OpenCodeGoLimitMap OpenCodeGoResponsesModels();

// The model ids of route ("chat", "anthropic" or "responses", exactly),
// sorted; empty for any other route.
std::vector<std::string> OpenCodeGoModelIDs(std::string_view route);
// Those of them that accept images, in the same order.
std::vector<std::string> OpenCodeGoVisionModelIDs(std::string_view route);

// The escaped path, trailing "/" removed, of an official gateway URL: https
// (any case) on the gateway's host with no port, user information, query or
// fragment. nullopt for any other URL.
std::optional<std::string> officialOpenCodeGoPath(std::string_view raw_url);

// The route of a protocol (trimmed, any case) and base URL: empty, "chat" or
// "openai" with "/zen/go/v1" is "chat"; "anthropic" with "/zen/go" is
// "anthropic"; "responses" with "/zen/go/v1" is "responses".
std::optional<std::string> OfficialOpenCodeGoRoute(std::string_view protocol, std::string_view base_url);

// The limits of a model (any case) on the official route of protocol and
// base URL; on the messages and responses routes a "deepseek-" model not
// found there falls back to the chat route's rows.
std::optional<OpenCodeGoModelLimits> LookupOfficialOpenCodeGo(std::string_view protocol, std::string_view base_url,
                                                              std::string_view model);

// The row of model (trimmed, any case) in limits.
std::optional<OpenCodeGoModelLimits> lookupOpenCodeGoLimits(const OpenCodeGoLimitMap& limits, std::string_view model);
// The trimmed, lower-cased model begins with "deepseek-".
bool isDeepSeekModelID(std::string_view model);

// "anthropic" and "responses" for those routes, "openai" for any other name.
std::string routeKind(std::string_view route);
// The gateway's https origin followed by "/zen/go" for "anthropic" and
// "/zen/go/v1" for any other name.
std::string routeURL(std::string_view route);

// Request paths of the gateway's routes and model list.
inline constexpr std::string_view kOpenCodeGoChatPath = "/zen/go/v1/chat/completions";
inline constexpr std::string_view kOpenCodeGoMessagesPath = "/zen/go/v1/messages";
inline constexpr std::string_view kOpenCodeGoResponsesPath = "/zen/go/v1/responses";
inline constexpr std::string_view kOpenCodeGoModelsPath = "/zen/go/v1/models";

// A context whose requests carry the gateway session derived from
// session_id: "tarnwick-" and the first 16 bytes of its SHA-256 in hex. The
// same identifier always gives the same value.
Context WithCacheSession(const Context& ctx, std::string_view session_id);
// The cache session bound in ctx, or empty.
std::string CacheSession(const Context& ctx);

// "tarnwick-" followed by 26 random characters of A-Z and 2-7.
std::string NewCacheSessionID();

// The identity headers an adapter client makes once, at construction:
// User-Agent "Tarnwick" and an X-Opencode-Session of its own.
netclient::Header NewClientIdentityHeaders();

// Adds the gateway headers to a request whose URL is an official gateway
// URL with one of the gateway's request paths (chat, messages, responses,
// models); any other request is left alone. A missing User-Agent becomes the
// identity's (also when that is empty); a request without X-Opencode-Session
// gets the cache session bound in ctx, else the identity's session.
void ApplyOpenCodeGoHeaders(const Context& ctx, netclient::Request& request, const netclient::Header& identity);

}  // namespace tw::provider
