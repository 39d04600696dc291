/*
 * Decides what a model may do on a gateway route and writes the result into a provider
 * configuration. A connection is first resolved to a route from its request URL or base URL; the
 * model then needs a recommended route and a limits row on the requested one before a contract is
 * filled with its reasoning protocol and efforts. LookupOpenCodeGoContract joins the two steps,
 * ApplyOpenCodeGoContract copies the outcome into the extras the user left open, and the filter
 * keeps the models that pass. The DeepSeek and endpoint override checks at the end stand apart
 * from this path.
 */
#include "provider/opencode_go_contract.h"

#include <algorithm>
#include <array>
#include <map>

#include "base/strings.h"
#include "base/url.h"
#include "provider/model_catalog.h"
#include "provider/opencode_go.h"

namespace tw::provider {

namespace {

// The order is the preference order of OpenCodeGoRecommendedRoute, and the tables array there is
// indexed in parallel, so both must change together.
constexpr std::array<std::string_view, 3> kRoutes = {"chat", "anthropic", "responses"};

// Compared exactly, case included. These ids skip the effort table and get the "deepseek"
// reasoning protocol on whichever route is asked about.
constexpr std::array<std::string_view, 4> kGatewayDeepSeek = {"deepseek-flash", "deepseek-v4-pro", "deepseek-v4-flash",
                                                              "deepseek-v4-flash-vision-exp"};

// Differs from the gateway list: "deepseek-v4-pro" is missing here, and
// "deepseek-v4.1-flash-expires-on-0910" is not in the gateway's.
constexpr std::array<std::string_view, 4> kOfficialDeepSeekImage = {
    "deepseek-flash", "deepseek-v4.1-flash-expires-on-0910", "deepseek-v4-flash", "deepseek-v4-flash-vision-exp"};

// Efforts of the gateway's other models on the chat and responses routes.
const std::map<std::string, std::vector<std::string>, std::less<>>& EffortTable() {
  // Built once on first use and never destroyed, so references to it stay valid during program
  // exit. Each row must include "high", because OpenCodeGoContractForRoute sets that as the
  // default for all of them.
  static const auto* table = new std::map<std::string, std::vector<std::string>, std::less<>>{
      {"glm-5.3", {"low", "high", "max"}},
      {"glm-5.2", {"high", "max"}},
      {"glm-5.1", {"low", "high"}},
      {"kimi-k3", {"high", "max"}},
      {"kimi-k2.7-code", {"low", "medium", "high"}},
      {"kimi-k2.6", {"low", "medium", "high"}},
      {"hy3", {"none", "low", "high"}},
      {"grok-4.5", {"low", "medium", "high"}},
      {"gpt-5.6-luna", {"none", "low", "medium", "high", "xhigh", "max"}},
      {"muse-spark-1.2-contributor", {"minimal", "low", "medium", "high", "xhigh"}},
  };
  return *table;
}

ReasoningCapability Efforts(const std::vector<std::string>& ids, std::string default_effort) {
  ReasoningCapability cap;
  cap.options = ReasoningOptions(ids);
  cap.default_effort = std::move(default_effort);
  return cap;
}

// Options can be absent or present but empty; both count as offering nothing.
bool OffersEfforts(const ReasoningCapability& cap) {
  return cap.options && !cap.options->empty();
}

// Requires scheme and host, so a relative "/v1" or blank text yields nothing.
std::optional<url::URL> ParseEndpoint(std::string_view raw) {
  auto u = url::Parse(TrimSpace(raw));
  if (!u.ok() || u->scheme.empty() || u->host.empty()) return std::nullopt;
  return *u;
}

std::string TrimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::optional<std::string> OpenCodeGoRequestRoute(std::string_view protocol_in, std::string_view base_url,
                                                  std::string_view request_url_in) {
  std::string protocol = ToLowerASCII(TrimSpace(protocol_in));
  std::string_view request_url = TrimSpace(request_url_in);
  // A given request URL decides alone: if it does not fit the protocol there is no fallback to
  // base_url. An empty protocol, which the base URL branch accepts as chat, matches nothing here.
  if (!request_url.empty()) {
    std::optional<std::string> path = officialOpenCodeGoPath(request_url);
    if (!path) return std::nullopt;
    if ((protocol == "openai" || protocol == "chat") && *path == kOpenCodeGoChatPath) return "chat";
    if (protocol == "anthropic" && *path == kOpenCodeGoMessagesPath) return "anthropic";
    if (protocol == "responses" && *path == kOpenCodeGoResponsesPath) return "responses";
    return std::nullopt;
  }
  if (protocol == "anthropic") {
    std::string_view base = TrimSpace(base_url);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    // Slashes must go first or the suffix would not be seen: a base ending in "/zen/go/v1/"
    // becomes "/zen/go/v1", then "/zen/go", the form OfficialOpenCodeGoRoute expects for
    // anthropic.
    if (base.ends_with("/v1")) base.remove_suffix(3);
    return OfficialOpenCodeGoRoute(protocol, base);
  }
  return OfficialOpenCodeGoRoute(protocol, base_url);
}

bool OpenCodeGoDeepSeekModel(std::string_view model) {
  std::string_view m = TrimSpace(model);
  return std::find(kGatewayDeepSeek.begin(), kGatewayDeepSeek.end(), m) != kGatewayDeepSeek.end();
}

std::optional<std::string> OpenCodeGoRecommendedRoute(std::string_view model_in) {
  std::string model(TrimSpace(model_in));
  if (OpenCodeGoDeepSeekModel(model)) return "chat";
  // The catalog is asked for every route before any limits table. "qwen3.7-max" is built in for
  // both chat and anthropic, so without catalog entries it gives "chat", but a catalog that lists
  // it under anthropic alone makes it "anthropic".
  for (std::string_view route : kRoutes) {
    std::vector<std::string> ids = CatalogOpenCodeGoModelIDs(route);
    if (std::find(ids.begin(), ids.end(), model) != ids.end()) return std::string(route);
  }
  const OpenCodeGoLimitMap tables[] = {OpenCodeGoChatModels(), OpenCodeGoAnthropicModels(),
                                       OpenCodeGoResponsesModels()};
  for (size_t i = 0; i < kRoutes.size(); ++i) {
    // An exact match, unlike the limits lookup: "GLM-5.2" does not match the built-in "glm-5.2"
    // and so gets no contract from it.
    if (tables[i].count(model)) return std::string(kRoutes[i]);
  }
  return std::nullopt;
}

std::optional<OpenCodeGoContract> OpenCodeGoContractForRoute(std::string_view route, std::string_view model_in) {
  std::string model(TrimSpace(model_in));
  std::optional<std::string> recommended = OpenCodeGoRecommendedRoute(model);
  if (!recommended) return std::nullopt;
  // Needed before the next check, since routeKind and routeURL map an unknown name to the chat
  // pair and "other" would pass as chat.
  if (std::find(kRoutes.begin(), kRoutes.end(), route) == kRoutes.end()) return std::nullopt;
  // DeepSeek models pass on the anthropic and responses routes too, through the fallback to the
  // chat rows in LookupOfficialOpenCodeGo.
  if (!LookupOfficialOpenCodeGo(routeKind(route), routeURL(route), model)) return std::nullopt;

  OpenCodeGoContract c;
  c.model_id = model;
  c.request_route = std::string(route);
  c.recommended_route = *recommended;
  if (OpenCodeGoDeepSeekModel(model)) {
    c.recommended_route = "chat";
    c.reasoning_protocol = "deepseek";
    // The level without reasoning is spelled "none" on the responses route and "disabled" on the
    // other two.
    c.reasoning = route == "responses" ? Efforts({"none", "low", "high", "max"}, "high")
                                       : Efforts({"disabled", "low", "high", "max"}, "high");
    return c;
  }
  if (route != "anthropic") {
    auto row = EffortTable().find(model);
    // The fixed table wins over the catalog. A model found in neither, such as "mimo-v2.5" with an
    // empty catalog, still gets a contract, with an empty protocol and no efforts.
    if (row != EffortTable().end()) {
      c.reasoning_protocol = "openai";
      c.reasoning = Efforts(row->second, "high");
    } else if (auto cap = CatalogOpenCodeGoReasoning(route, model); cap && OffersEfforts(*cap)) {
      c.reasoning_protocol = "openai";
      c.reasoning = *cap;
    }
    return c;
  }
  // The anthropic route leaves reasoning_protocol empty and names no default effort.
  c.reasoning = Efforts({"low", "medium", "high", "xhigh", "max"}, "");
  return c;
}

std::optional<OpenCodeGoContract> LookupOpenCodeGoContract(std::string_view protocol, std::string_view base_url,
                                                           std::string_view request_url, std::string_view model) {
  std::optional<std::string> route = OpenCodeGoRequestRoute(protocol, base_url, request_url);
  if (!route) return std::nullopt;
  return OpenCodeGoContractForRoute(*route, model);
}

std::vector<std::string> FilterOpenCodeGoRequestModels(std::string_view protocol, std::string_view base_url,
                                                       std::string_view request_url,
                                                       const std::vector<std::string>& models) {
  std::optional<std::string> route = OpenCodeGoRequestRoute(protocol, base_url, request_url);
  if (!route) return models;
  std::vector<std::string> out;
  for (const auto& m : models) {
    // Duplicates are kept, and the result is empty when the route serves none of the models.
    if (OpenCodeGoContractForRoute(*route, m)) out.push_back(m);
  }
  return out;
}

Config ApplyOpenCodeGoContract(std::string_view adapter_protocol, Config config) {
  const std::string* request_url = config.Extra<std::string>("request_url");
  std::optional<OpenCodeGoContract> contract = LookupOpenCodeGoContract(
      adapter_protocol, config.base_url, request_url ? std::string_view(*request_url) : "", config.model);
  if (!contract) return config;

  const std::string* configured = config.Extra<std::string>("reasoning_protocol");
  // A copy of the user's value, because the next step may overwrite the entry that configured
  // points to while the later test needs the original.
  std::string c = configured ? *configured : "";
  if (TrimSpace(c).empty() || c == "auto") config.extra["reasoning_protocol"] = contract->reasoning_protocol;
  // Efforts are filled only when the original value was empty, "auto" or the contract's protocol.
  // A value of blanks has its protocol replaced above but gets no efforts, and a different
  // protocol such as "deepseek" for "glm-5.2" is left entirely alone.
  if ((c.empty() || c == "auto" || c == contract->reasoning_protocol) && OffersEfforts(contract->reasoning)) {
    const auto* efforts = config.Extra<std::vector<std::string>>("supported_efforts");
    // An empty list counts as not configured. List and default are checked separately, so a user's
    // default can end up beside the contract's efforts.
    if (!efforts || efforts->empty()) {
      std::vector<std::string> ids;
      for (const auto& o : *contract->reasoning.options) ids.push_back(o.id);
      config.extra["supported_efforts"] = std::move(ids);
    }
    const std::string* def = config.Extra<std::string>("default_effort");
    if (!def || def->empty()) config.extra["default_effort"] = contract->reasoning.default_effort;
  }
  return config;
}

bool IsOfficialDeepSeekImageModel(std::string_view model) {
  std::string_view m = TrimSpace(model);
  return std::any_of(kOfficialDeepSeekImage.begin(), kOfficialDeepSeekImage.end(),
                     [&](std::string_view id) { return EqualFoldASCII(m, id); });
}

bool IsOfficialDeepSeekTextModel(std::string_view model) {
  // The whole id must match, so "deepseek-v4-pro-2" does not count.
  return ToLowerASCII(TrimSpace(model)) == "deepseek-v4-pro";
}

bool EndpointOverrideRepeatsBase(std::string_view override_url, const std::vector<std::string>& base_urls) {
  std::optional<url::URL> o = ParseEndpoint(override_url);
  // The raw text is searched as well because a bare trailing "#" leaves the parsed fragment fields
  // empty.
  if (!o || !o->raw_query.empty() || o->force_query || !o->fragment.empty() || !o->raw_fragment.empty() ||
      TrimSpace(override_url).find_first_of("?#") != std::string_view::npos) {
    return false;
  }
  for (const auto& raw : base_urls) {
    std::optional<url::URL> b = ParseEndpoint(raw);
    // A base URL that does not parse is skipped so that the ones after it can still match.
    if (!b) continue;
    if (EqualFoldASCII(o->scheme, b->scheme) && EqualFoldASCII(o->host, b->host) &&
        TrimSlashes(o->EscapedPath()) == TrimSlashes(b->EscapedPath())) {
      // Paths are compared with case, so "/V1" does not repeat "/v1"; a port is part of the host
      // and must be equal too.
      return true;
    }
  }
  return false;
}

}  // namespace tw::provider
