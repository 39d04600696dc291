/*
 * Answers questions about a connection from its URL and model text: which vendor a host belongs
 * to, which chat or models endpoint to call, and which model names, image rules and effort lists
 * apply. Vendor tests go through HostIs for exact hosts or MatchesVendorHost for domains, with
 * host names read from CurrentVendorHosts on each call. Endpoint functions share
 * CanonicalEndpoint, which takes a host list and a path test and rebuilds the URL from scratch.
 * resolveOpenAIChatURL tries these recognisers before it uses an override or the base.
 */
#include "provider/openai/vendor.h"

#include <algorithm>
#include <initializer_list>

#include "base/strings.h"
#include "base/url.h"
#include "provider/opencode_go_contract.h"
#include "provider/vendor_hosts.h"

namespace tw::provider::openai {

namespace {

// Compares the hostname apart from its port, ignoring ASCII case, so a subdomain does not match.
// An empty expected host matches nothing, which keeps a vendor without a configured host from
// being recognised.
bool HostIs(std::string_view raw_url, std::string_view host) {
  if (host.empty()) return false;
  Result<url::URL> u = url::Parse(raw_url);
  if (!u.ok() || u->host.empty()) return false;
  return EqualFoldASCII(u->Hostname(), host);
}

// Removes at most one slash and leaves "/" as it is. "/v1/" becomes "/v1", but "/v1//" becomes
// "/v1/", which then equals no known path.
std::string_view TrimOneTrailingSlash(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Accepts each base alone, with one tail, or with the same tail twice, so a setting whose suffix
// was appended again is still recognised. With base "/v1", "/v1/models/models" matches, while
// "/v1/models/chat/completions" mixes tails and does not. The comparison is case-sensitive.
bool KnownUnderBases(std::string_view path, std::initializer_list<std::string_view> bases) {
  static constexpr std::string_view kTails[] = {"/chat/completions", "/models"};
  for (std::string_view base : bases) {
    if (path == base) return true;
    for (std::string_view tail : kTails) {
      const std::string once = std::string(base) + std::string(tail);
      if (path == once || path == once + std::string(tail)) return true;
    }
  }
  return false;
}

bool stepFunPlanKnownPath(std::string_view path) {
  path = TrimOneTrailingSlash(path);
  return KnownUnderBases(path, {"/step_plan", "/step_plan/v1", "/step_plan/v1/v1"});
}

bool tokenRhythmKnownPath(std::string_view path) {
  path = TrimOneTrailingSlash(path);
  // "/" needs its own test because TrimOneTrailingSlash keeps it and no base equals it.
  if (path.empty() || path == "/") return true;
  return KnownUnderBases(path, {"", "/v1", "/v1/v1"});
}

// The shared recogniser of the two vendors' canonical endpoints.
std::optional<std::string> CanonicalEndpoint(std::string_view raw_url, std::string_view suffix,
                                             const std::vector<std::string>& hosts,
                                             bool (*known_path)(std::string_view)) {
  const std::string_view s = TrimSpace(raw_url);
  // Searching the text also rejects a bare trailing "?" or "#", which would leave nothing to see
  // in an empty query or fragment.
  if (s.empty() || Contains(s, "?") || Contains(s, "#")) return std::nullopt;
  Result<url::URL> u = url::Parse(s);
  if (!u.ok() || u->scheme != "https" || u->host.empty() || !u->opaque.empty()) return std::nullopt;
  const std::string hostname = u->Hostname();
  bool host_ok = false;
  for (const std::string& h : hosts) host_ok = host_ok || EqualFoldASCII(hostname, h);
  if (!host_ok) return std::nullopt;
  const std::string port = u->Port();
  // The port is compared as text and never copied to the result, so ":443" disappears and any
  // other port is refused.
  if (!port.empty() && port != "443") return std::nullopt;
  // The result holds only the hostname and suffix, so a URL with user information or a raw path is
  // refused instead of silently losing them.
  if (u->user || !u->raw_path.empty()) return std::nullopt;
  if (!known_path(u->path)) return std::nullopt;
  return "https://" + ToLowerASCII(hostname) + std::string(suffix);
}

std::string TrimRightSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

bool IsDeepSeek(std::string_view raw_url) {
  auto h = CurrentVendorHosts();
  return MatchesVendorHost(raw_url, h->deepseek_domain, {h->deepseek_api_host});
}

bool IsZhipu(std::string_view raw_url) {
  auto h = CurrentVendorHosts();
  return MatchesVendorHost(raw_url, h->zhipu_cn_domain, {h->zhipu_cn_api_host}) ||
         MatchesVendorHost(raw_url, h->zhipu_intl_domain, {h->zhipu_intl_api_host});
}

bool IsMiniMax(std::string_view raw_url) {
  auto h = CurrentVendorHosts();
  return MatchesVendorHost(raw_url, h->minimax_domain, {h->minimax_api_host});
}

bool IsLongCat(std::string_view raw_url) {
  auto h = CurrentVendorHosts();
  return MatchesVendorHost(raw_url, h->longcat_domain, {h->longcat_api_host});
}

// The domain is also passed as an exact host, because the domain match alone covers only hosts
// beneath it.
bool IsOllamaCloud(std::string_view raw_url) {
  auto h = CurrentVendorHosts();
  return MatchesVendorHost(raw_url, h->ollama_cloud_domain, {h->ollama_cloud_domain});
}

// With no exact host listed, the bare domain is not recognised.
bool IsMiMo(std::string_view raw_url) {
  return MatchesVendorHost(raw_url, CurrentVendorHosts()->mimo_domain, {});
}

bool IsOpenAI(std::string_view raw_url) {
  return HostIs(raw_url, CurrentVendorHosts()->openai_api_host);
}
bool IsGeminiAPI(std::string_view raw_url) {
  return HostIs(raw_url, CurrentVendorHosts()->gemini_api_host);
}
bool IsTokenRhythm(std::string_view raw_url) {
  return HostIs(raw_url, CurrentVendorHosts()->tokenrhythm_api_host);
}

bool IsKimiAPI(std::string_view raw_url) {
  auto h = CurrentVendorHosts();
  return HostIs(raw_url, h->kimi_intl_api_host) || HostIs(raw_url, h->kimi_cn_api_host);
}

bool IsOfficialDeepSeekVisionModel(std::string_view model) {
  return EqualFoldASCII(TrimSpace(model), "deepseek-v4-flash-vision-exp");
}

std::optional<std::string> canonicalStepFunPlanEndpoint(std::string_view raw_url, std::string_view suffix) {
  return CanonicalEndpoint(raw_url, suffix, CurrentVendorHosts()->stepfun_api_hosts, stepFunPlanKnownPath);
}

std::optional<std::string> canonicalTokenRhythmEndpoint(std::string_view raw_url, std::string_view suffix) {
  return CanonicalEndpoint(raw_url, suffix, {CurrentVendorHosts()->tokenrhythm_api_host}, tokenRhythmKnownPath);
}

std::optional<std::string> canonicalStepFunPlanChatURL(std::string_view raw_url) {
  return canonicalStepFunPlanEndpoint(raw_url, "/step_plan/v1/chat/completions");
}
std::optional<std::string> canonicalTokenRhythmChatURL(std::string_view raw_url) {
  return canonicalTokenRhythmEndpoint(raw_url, "/v1/chat/completions");
}
std::optional<std::string> CanonicalStepFunPlanModelsURL(std::string_view raw_url) {
  return canonicalStepFunPlanEndpoint(raw_url, "/step_plan/v1/models");
}
std::optional<std::string> CanonicalTokenRhythmModelsURL(std::string_view raw_url) {
  return canonicalTokenRhythmEndpoint(raw_url, "/v1/models");
}

// The order does not affect the result: every known StepFun path starts with "/step_plan" and no
// TokenRhythm path does, so one URL cannot match both.
std::optional<std::string> canonicalKnownVendorChatURL(std::string_view raw_url) {
  if (auto u = canonicalTokenRhythmChatURL(raw_url)) return u;
  return canonicalStepFunPlanChatURL(raw_url);
}

std::string normalizeChatURL(std::string_view base_url) {
  if (auto u = canonicalKnownVendorChatURL(base_url)) return *u;
  // This fallback does not parse the base, so it accepts any text; an empty base yields just
  // "/chat/completions".
  return TrimRightSlashes(TrimSpace(base_url)) + "/chat/completions";
}

std::string resolveOpenAIChatURL(std::string_view base_url, std::string_view request_url) {
  const std::string_view req = TrimSpace(request_url);
  // Recognised vendors come first, so a request URL naming only a plan's base, such as
  // "/step_plan/v1", is expanded to its chat endpoint instead of being used literally.
  if (auto u = canonicalKnownVendorChatURL(req)) return *u;
  // A real override is returned verbatim apart from trimming, query included, with no suffix
  // added.
  if (!req.empty() && !EndpointOverrideRepeatsBase(req, {std::string(base_url)})) return std::string(req);
  return normalizeChatURL(base_url);
}

bool IsOfficialDeepSeekImageModel(std::string_view model) {
  return provider::IsOfficialDeepSeekImageModel(model);
}
bool IsOfficialDeepSeekTextModel(std::string_view model) {
  return provider::IsOfficialDeepSeekTextModel(model);
}

std::string normalizeModelID(std::string_view base_url, std::string_view model) {
  std::string_view m = TrimSpace(model);
  // Trimming has to come first, or a leading space would hide the prefix. "models/" alone becomes
  // empty.
  if (IsGeminiAPI(base_url)) m = TrimPrefix(m, "models/");
  return std::string(m);
}

std::string deepSeekChatWireModel(std::string_view chat_url, std::string_view model) {
  if (model != "DeepSeek-V4.1-Flash-Expires-On-0910") return std::string(model);
  Result<url::URL> u = url::Parse(chat_url);
  // The host field includes the port, so even an explicit ":443" leaves the model unchanged.
  if (!u.ok() || u->scheme != "https" || u->host != CurrentVendorHosts()->deepseek_api_host) return std::string(model);
  if (u->user || !u->raw_query.empty() || u->force_query || !u->fragment.empty()) return std::string(model);
  if (u->path != "/chat/completions" && u->path != "/v1/chat/completions") return std::string(model);
  return "deepseek-v4.1-flash-expires-on-0910";
}

std::string deepSeekPrefixChatURL(std::string_view chat_url) {
  if (!IsDeepSeek(chat_url)) return "";
  Result<url::URL> u = url::Parse(TrimSpace(chat_url));
  if (!u.ok() || u->scheme.empty() || u->host.empty()) return "";
  // Starting from an empty URL leaves the query, fragment and old path behind, while a port
  // survives as part of the host.
  url::URL out;
  out.scheme = u->scheme;
  out.user = u->user;
  out.host = u->host;
  out.path = "/beta/chat/completions";
  return out.String();
}

// The order of the tests is the rule. The text model is refused before the wish is read, and model
// information without a wish means no. Only when both are absent does the model name decide.
// Either the base flag or the endpoint is enough to count as DeepSeek.
bool DeepSeekImageInputAllowed(bool base_is_deepseek, std::string_view endpoint, std::string_view model,
                               bool has_model_info, bool wish) {
  if (!base_is_deepseek && !IsDeepSeek(endpoint)) return wish;
  if (IsOfficialDeepSeekTextModel(model)) return false;
  if (wish) return true;
  if (has_model_info) return false;
  return IsOfficialDeepSeekImageModel(model);
}

bool usesGeminiThoughtSignatures(std::string_view base_url, std::string_view model) {
  if (IsGeminiAPI(base_url)) return true;
  const std::string m = ToLower(TrimSpace(model));
  size_t start = 0;
  // The bound includes m.size() so that an empty model or a trailing separator yields one empty
  // segment, which is skipped; start then passes the end and the loop stops.
  // "google/gemini-2.5-pro:free" is read as "google", then "gemini-2.5-pro", which matches.
  while (start <= m.size()) {
    size_t end = m.find_first_of("/:", start);
    if (end == std::string::npos) end = m.size();
    std::string_view seg(m.data() + start, end - start);
    if (!seg.empty() && (seg == "gemini" || HasPrefix(seg, "gemini-") || HasPrefix(seg, "gemini_"))) return true;
    start = end + 1;
  }
  return false;
}

bool usesKimiK3Contract(std::string_view reasoning_protocol, std::string_view base_url, std::string_view model) {
  if (reasoning_protocol == "kimi-k3") return true;
  return IsKimiAPI(base_url) && EqualFoldASCII(TrimSpace(model), "kimi-k3");
}

// Under the contract the configured list is ignored entirely, even if it names other efforts.
std::pair<std::vector<std::string>, bool> reasoningEffortVocabulary(bool kimi_k3,
                                                                    const std::vector<std::string>& configured) {
  if (kimi_k3) return {{"low", "high", "max"}, true};
  return {configured, hasExplicitSupportedEfforts(configured)};
}

// Only an exactly empty effort is replaced; other text passes through without a check against the
// vocabulary.
std::string kimiK3ReasoningEffort(bool kimi_k3, std::string_view effort) {
  if (kimi_k3 && effort.empty()) return "max";
  return std::string(effort);
}

// A null pointer means unset and gives the same empty result as an unknown value.
std::string configuredThinkingType(const std::string* thinking_setting) {
  if (thinking_setting == nullptr) return "";
  const std::string t = ToLower(TrimSpace(*thinking_setting));
  return t == "enabled" || t == "disabled" ? t : "";
}

// A blank effort is not special: it matches only a blank entry in the list.
bool supportsEffort(const std::vector<std::string>& efforts, std::string_view effort) {
  const std::string want = ToLower(TrimSpace(effort));
  return std::any_of(efforts.begin(), efforts.end(),
                     [&](const std::string& e) { return ToLower(TrimSpace(e)) == want; });
}

// An empty list is not explicit, since any_of is false on an empty range, and neither is {" AUTO
// ", ""}.
bool hasExplicitSupportedEfforts(const std::vector<std::string>& efforts) {
  return std::any_of(efforts.begin(), efforts.end(), [](const std::string& e) {
    const std::string x = ToLower(TrimSpace(e));
    return !x.empty() && x != "auto";
  });
}

}  // namespace tw::provider::openai
