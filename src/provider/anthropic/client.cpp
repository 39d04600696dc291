/*
 * Turns a connection's configuration into a ready Client and files the adapter in the factory and
 * reasoning registries during static initialization. New settles the endpoints, dialect, effort,
 * image input, output limit and HTTP client in that order, since later choices read earlier ones.
 * The free functions beside it split a base URL into root and endpoint and clean up header names.
 * A missing model, a refused effort or an unusable proxy ends New with an error instead of a
 * Client.
 */
#include "provider/anthropic/client.h"

#include <chrono>

#include "base/strings.h"
#include "netclient/proxy.h"
#include "provider/normalize.h"
#include "provider/openai/vendor.h"
#include "provider/opencode_go.h"
#include "provider/opencode_go_contract.h"
#include "provider/schema.h"
#include "provider/send.h"

namespace tw::provider::anthropic {
namespace {

template <class T>
T ExtraOr(const Config& config, std::string_view key, T fallback) {
  // A null pointer selects the fallback; a value that is present wins even when it is false, zero
  // or empty.
  const T* v = config.Extra<T>(key);
  return v ? *v : fallback;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::string canonicalHeaderKey(std::string_view key) {
  for (char c : key) {
    if (!IsTokenChar(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only a hyphen arms the next capital, so "X-API-KEY" becomes "X-Api-Key" and "x-1a" becomes
    // "X-1a".
    upper = c == '-';
  }
  return out;
}

bool reservedCustomHeader(std::string_view name) {
  const std::string n = ToLowerASCII(TrimSpace(name));
  return n == "accept" || n == "x-api-key" || n == "content-type" || n == "authorization" || n == "anthropic-beta" ||
         n == "anthropic-version";
}

std::optional<std::map<std::string, std::string>> cleanCustomHeaders(
    const std::map<std::string, std::string>* headers) {
  if (headers == nullptr || headers->empty()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : *headers) {
    std::string_view k = TrimSpace(key);
    if (k.empty() || reservedCustomHeader(k)) continue;
    // Names that become equal by trimming share one entry, and the later one in map order wins: "
    // x-a" sorts before "x-a", so the value of "x-a" stays. Names that differ in case remain
    // separate entries.
    out[std::string(k)] = std::string(TrimSpace(value));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::pair<std::string, std::string> resolveEndpoints(std::string_view base_url, std::string_view request_url) {
  std::string base(TrimSpace(base_url));
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Remembered before the suffix is cut, because a base that already names the endpoint is used as
  // it stands: a path of "/messages" without "/v1" gives the endpoint "/messages", not
  // "/v1/messages".
  const bool ends_with_messages = HasSuffix(base, "/messages");
  std::string root(TrimSuffix(base, "/messages"));
  root = std::string(TrimSuffix(root, "/v1"));
  if (root.empty()) root = std::string(kPublicAPIRoot);
  const std::string override_url(TrimSpace(request_url));
  // An override that merely repeats the root, with or without "/v1", is not an endpoint, so the
  // derived one is used instead.
  if (!override_url.empty() && !EndpointOverrideRepeatsBase(override_url, {root, root + "/v1"})) {
    return {root, override_url};
  }
  return {root, ends_with_messages ? base : root + "/v1/messages"};
}

Result<std::shared_ptr<Client>> New(const Config& input) {
  // Everything below reads config, not input, so that the contract's changes take effect.
  const Config config = ApplyOpenCodeGoContract("anthropic", input);
  if (config.model.empty()) return Errorf("anthropic: model is required for provider %q", config.name);

  auto c = std::make_shared<Client>();
  const std::string base = TrimSpace(config.base_url).empty() ? std::string(kPublicAPIRoot) : config.base_url;
  std::tie(c->base_url_, c->request_url_) = resolveEndpoints(base, ExtraOr<std::string>(config, "request_url", ""));

  const bool deepseek_host = openai::IsDeepSeek(c->base_url_);
  const std::string protocol = ToLowerASCII(TrimSpace(ExtraOr<std::string>(config, "reasoning_protocol", "")));
  // The protocol setting overrides the host for the dialect only. Image input and the output limit
  // below still go by deepseek_host.
  c->deepseek_ = protocol == "none" ? false : protocol == "deepseek" ? true : deepseek_host;

  c->key_env_ = ExtraOr<std::string>(config, "api_key_env", "");
  c->key_source_ = ExtraOr<std::string>(config, "api_key_source", "");
  c->thinking_ = ToLowerASCII(TrimSpace(ExtraOr<std::string>(config, "thinking", "")));

  TW_ASSIGN_OR_RETURN(c->effort_, configuredEffort(config));

  c->model_ = config.model;
  c->model_info_.id = config.model;
  c->model_info_.input_modalities = {std::string(kModalityText)};
  bool wish = ExtraOr<bool>(config, "vision", false);
  if (config.model_info) {
    c->model_info_ = *config.model_info;
    c->model_info_.id = config.model;
    // Model info, when given, replaces the "vision" setting instead of adding to it.
    wish = c->model_info_.SupportsInput(kModalityImage);
  }
  c->vision_ = openai::DeepSeekImageInputAllowed(deepseek_host, c->request_url_, config.model,
                                                 config.model_info.has_value(), wish);
  // The modality list is brought into line with vision_, so that ModelInfo never offers images the
  // adapter will not send, or the reverse.
  if (c->vision_) {
    c->model_info_.input_modalities = {std::string(kModalityText), std::string(kModalityImage)};
  } else if (c->model_info_.SupportsInput(kModalityImage)) {
    c->model_info_.input_modalities = {std::string(kModalityText)};
  }

  c->search_.native_enabled = ExtraOr<bool>(config, "web_search", false);
  c->search_.client_enabled = ExtraOr<bool>(config, "client_web_search", false);
  c->headers_ = cleanCustomHeaders(config.Extra<std::map<std::string, std::string>>("headers"));
  c->auth_header_ = ExtraOr<bool>(config, "auth_header", false);

  const int64_t max_output = ExtraOr<int64_t>(config, "max_output_tokens", 0);
  // A configured limit below 1 counts as unset. Otherwise the DeepSeek host comes before the
  // thinking mode, and the budget for thinking needs effort_, which is set above.
  if (max_output >= 1) {
    c->default_max_tokens_ = max_output;
  } else if (deepseek_host) {
    c->default_max_tokens_ = 384000;
  } else if (c->thinking_ == "adaptive" || c->thinking_ == "enabled") {
    c->default_max_tokens_ = AutoOutputBudget(true, c->effort_);
  } else {
    c->default_max_tokens_ = 16384;
  }

  Result<netclient::Client> http = AdapterHTTPClient(
      config.http_client, ExtraOr<netclient::ProxySpec>(config, "proxy_spec", netclient::ProxySpec{}));
  if (!http.ok()) return Errorf("anthropic: network: %w", http.error());
  c->http_ = std::move(*http);
  // A redirect then reaches the sending step as the status other than 200
  // that it is. The policy goes on this adapter's copy of the client only.
  if (ExtraOr<bool>(config, "reject_redirects", false)) c->http_ = c->http_.WithoutRedirects();

  c->identity_headers_ = NewClientIdentityHeaders();
  c->reasoning_ = ReasoningForConfig(config);
  // Compared after the root was derived, so the public root with "/v1" or "/v1/messages" appended
  // also counts as native.
  c->native_anthropic_ = EqualFoldASCII(c->base_url_, kPublicAPIRoot);
  c->mimo_ = IsMiMoEndpoint(c->base_url_);
  c->name_ = config.name.empty() ? std::string("anthropic") : config.name;
  c->identity_ = RequestIdentity{c->name_, config.display_name, config.protocol};
  c->api_key_ = config.api_key;
  c->idle_timeout_ = std::chrono::seconds(300);
  return c;
}

provider::ModelInfo Client::ModelInfo() const {
  return model_info_;
}

namespace {

// Files the adapter under its kind at program start-up.
const bool kRegistered = [] {
  RegisterReasoning("anthropic", ReasoningForConfig);
  Register("anthropic", [](const Config& config) -> Result<std::shared_ptr<Provider>> {
    TW_ASSIGN_OR_RETURN(std::shared_ptr<Client> client, New(config));
    return std::shared_ptr<Provider>(std::move(client));
  });
  return true;
}();

}  // namespace

}  // namespace tw::provider::anthropic
