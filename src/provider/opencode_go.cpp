/*
 * Answers which models the gateway serves on a route and puts its headers on outgoing requests.
 * The limit lookups follow one chain: officialOpenCodeGoPath reduces a base URL to a path, path
 * and protocol give a route name, the route selects a map of fixed rows merged with catalog
 * records, and the model is searched in that map. routeKind and routeURL go the other way, from
 * route to protocol and base URL. ApplyOpenCodeGoHeaders prefers the session that WithCacheSession
 * bound in the context over the one in a client's identity headers.
 */
#include "provider/opencode_go.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/strings.h"
#include "base/url.h"
#include "provider/model_catalog.h"
#include "provider/vendor_hosts.h"

namespace tw::provider {

namespace {

// WithCacheSession writes and CacheSession reads under this one key, so the two must agree on it
// and on std::string as the value type.
const ContextKey<std::string> cacheSessionContextKey{"provider.cache_session"};

// Works on its own copy of the rows. A catalog record replaces both numbers of a built-in row
// together, and when the catalog repeats an id the later record wins.
OpenCodeGoLimitMap Merge(OpenCodeGoLimitMap rows, std::string_view route) {
  for (const CatalogModel& record : catalogOpenCodeGoModels(route)) {
    rows[record.id] = OpenCodeGoModelLimits{record.context_window, record.max_output_tokens};
  }
  return rows;
}

// The names must match those OfficialOpenCodeGoRoute returns: a route unknown here gives an empty
// map, so a lookup finds nothing instead of reporting an error.
OpenCodeGoLimitMap RouteModels(std::string_view route) {
  if (route == "chat") return OpenCodeGoChatModels();
  if (route == "anthropic") return OpenCodeGoAnthropicModels();
  if (route == "responses") return OpenCodeGoResponsesModels();
  return {};
}

}  // namespace

// The "deepseek-" rows also serve the other two routes through the fallback in
// LookupOfficialOpenCodeGo, so a change to them reaches beyond chat.
OpenCodeGoLimitMap OpenCodeGoChatModels() {
  return Merge(
      {
          {"glm-5.3", {1000000, 131072}},
          {"glm-5.2", {1000000, 131072}},
          {"glm-5.1", {202752, 32768}},
          {"kimi-k3", {1048576, 131072}},
          {"kimi-k2.7-code", {262144, 262144}},
          {"kimi-k2.6", {262144, 65536}},
          {"deepseek-flash", {1000000, 384000}},
          {"deepseek-v4-pro", {1000000, 384000}},
          {"deepseek-v4-flash", {1000000, 384000}},
          {"deepseek-v4-flash-vision-exp", {1000000, 384000}},
          {"mimo-v2.5-pro", {1048576, 128000}},
          {"mimo-v2.5", {1000000, 128000}},
          {"hy3", {256000, 64000}},
          {"qwen3.6-plus", {1000000, 65536}},
          {"qwen3.7-max", {1000000, 65536}},
      },
      "chat");
}

// "qwen3.7-max" and "qwen3.6-plus" are in the chat rows too, so a model id alone does not
// determine its route.
OpenCodeGoLimitMap OpenCodeGoAnthropicModels() {
  return Merge(
      {
          {"qwen3.8-max", {1000000, 131072}},
          {"qwen3.7-max", {1000000, 65536}},
          {"qwen3.7-plus", {1000000, 65536}},
          {"qwen3.6-plus", {1000000, 65536}},
          {"minimax-m3", {1000000, 131072}},
          {"minimax-m2.7", {204800, 131072}},
          {"minimax-m2.5", {204800, 65536}},
      },
      "anthropic");
}

OpenCodeGoLimitMap OpenCodeGoResponsesModels() {
  return Merge(
      {
          {"grok-4.5", {500000, 500000}},
          {"gpt-5.6-luna", {1050000, 128000}},
          {"muse-spark-1.2-contributor", {1048576, 131072}},
      },
      "responses");
}

std::vector<std::string> OpenCodeGoModelIDs(std::string_view route) {
  std::vector<std::string> ids;
  for (const auto& [id, limits] : RouteModels(route)) ids.push_back(id);
  return ids;  // map order is ascending
}

std::vector<std::string> OpenCodeGoVisionModelIDs(std::string_view route) {
  std::vector<std::string> out;
  const std::string kind = routeKind(route);
  const std::string base = routeURL(route);
  for (const std::string& id : OpenCodeGoModelIDs(route)) {
    // An id without model info is left out, just like one whose info lacks image input.
    std::optional<ModelInfo> info = OpenCodeGoModelInfo(kind, base, id);
    if (info && info->SupportsInput(kModalityImage)) out.push_back(id);
  }
  return out;
}

std::optional<std::string> officialOpenCodeGoPath(std::string_view raw_url) {
  Result<url::URL> u = url::Parse(TrimSpace(raw_url));
  if (!u.ok()) return std::nullopt;
  if (!EqualFoldASCII(u->scheme, "https")) return std::nullopt;
  // The parsed host still carries a port, so an explicit ":8443" makes this comparison fail.
  if (!EqualFoldASCII(u->host, CurrentVendorHosts()->opencode_go_host)) return std::nullopt;
  // force_query covers a bare trailing "?", which leaves raw_query empty.
  if (u->user || !u->raw_query.empty() || u->force_query || !u->fragment.empty()) return std::nullopt;
  std::string path = u->EscapedPath();
  while (!path.empty() && path.back() == '/') path.pop_back();
  // "/zen/go/v1//" comes out as "/zen/go/v1". A URL with nothing but slashes after the host gives
  // an empty string, which is still a value: callers must test the optional, not the text.
  return path;
}

std::optional<std::string> OfficialOpenCodeGoRoute(std::string_view protocol, std::string_view base_url) {
  std::optional<std::string> path = officialOpenCodeGoPath(base_url);
  if (!path) return std::nullopt;
  const std::string p = ToLower(TrimSpace(protocol));
  if ((p.empty() || p == "chat" || p == "openai") && *path == "/zen/go/v1") return "chat";
  // The anthropic base ends before "/v1", so "/zen/go/v1" gives no route here;
  // OpenCodeGoRequestRoute removes that suffix before it calls.
  if (p == "anthropic" && *path == "/zen/go") return "anthropic";
  if (p == "responses" && *path == "/zen/go/v1") return "responses";
  return std::nullopt;
}

std::optional<OpenCodeGoModelLimits> lookupOpenCodeGoLimits(const OpenCodeGoLimitMap& limits, std::string_view model) {
  const std::string wanted = ToLower(TrimSpace(model));
  if (wanted.empty()) return std::nullopt;
  // A scan rather than a map find, because the keys keep their own spelling and the match ignores
  // case. If two ids differ only in case, the first in map order is returned.
  for (const auto& [id, row] : limits) {
    if (ToLower(id) == wanted) return row;
  }
  return std::nullopt;
}

bool isDeepSeekModelID(std::string_view model) {
  return HasPrefix(ToLower(TrimSpace(model)), "deepseek-");
}

std::optional<OpenCodeGoModelLimits> LookupOfficialOpenCodeGo(std::string_view protocol, std::string_view base_url,
                                                              std::string_view model) {
  std::optional<std::string> route = OfficialOpenCodeGoRoute(protocol, base_url);
  if (!route) return std::nullopt;
  if (*route == "chat") return lookupOpenCodeGoLimits(OpenCodeGoChatModels(), model);
  std::optional<OpenCodeGoModelLimits> found = lookupOpenCodeGoLimits(RouteModels(*route), model);
  // For example, "deepseek-v4-flash" has no built-in responses row, so without a catalog record
  // there it gets 1000000 and 384000 from the chat rows. The route's own row is tried first and
  // wins.
  if (!found && isDeepSeekModelID(model)) found = lookupOpenCodeGoLimits(OpenCodeGoChatModels(), model);
  return found;
}

// Together with routeURL this inverts OfficialOpenCodeGoRoute for the three routes. An unknown
// name turns into the chat pair, so callers that must reject such names have to check before
// calling.
std::string routeKind(std::string_view route) {
  if (route == "anthropic") return "anthropic";
  if (route == "responses") return "responses";
  return "openai";
}

std::string routeURL(std::string_view route) {
  const std::string origin = "https://" + CurrentVendorHosts()->opencode_go_host;
  return route == "anthropic" ? origin + "/zen/go" : origin + "/zen/go/v1";
}

Context WithCacheSession(const Context& ctx, std::string_view session_id) {
  // 16 digest bytes become 32 hex digits, so the bound value has 41 characters with the prefix.
  std::string digest = Sha256(session_id).substr(0, 16);
  return WithValue(ctx, cacheSessionContextKey, "tarnwick-" + HexEncode(digest));
}

std::string CacheSession(const Context& ctx) {
  const std::string* v = ctx.Value(cacheSessionContextKey);
  return v ? *v : std::string();
}

std::string NewCacheSessionID() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  const std::string random = RandomBytes(26);
  std::string id = "tarnwick-";
  // The unsigned type matters: a negative char would give a negative index into the alphabet.
  for (unsigned char b : random) id.push_back(kAlphabet[b % 32]);  // 256 is a multiple of 32: uniform
  return id;
}

netclient::Header NewClientIdentityHeaders() {
  netclient::Header h;
  h.Set("User-Agent", "Tarnwick");
  // Drawn anew on each call, so a client has to keep the returned headers to stay in one session.
  h.Set("X-Opencode-Session", NewCacheSessionID());
  return h;
}

void ApplyOpenCodeGoHeaders(const Context& ctx, netclient::Request& request, const netclient::Header& identity) {
  std::optional<std::string> path = officialOpenCodeGoPath(request.url);
  if (!path) return;
  if (*path != kOpenCodeGoChatPath && *path != kOpenCodeGoMessagesPath && *path != kOpenCodeGoResponsesPath &&
      *path != kOpenCodeGoModelsPath) {
    return;
  }
  if (request.header.Get("User-Agent").empty()) request.header.Set("User-Agent", identity.Get("User-Agent"));
  // Comes after the User-Agent step, so a request that brings its own session still gets a missing
  // User-Agent filled in.
  if (!request.header.Get("X-Opencode-Session").empty()) return;
  std::string session = CacheSession(ctx);
  if (session.empty()) session = identity.Get("X-Opencode-Session");
  // With no session in the context or the identity, the header is left off rather than sent empty.
  if (!session.empty()) request.header.Set("X-Opencode-Session", session);
}

}  // namespace tw::provider
