/*
 * Builds the responses client and keeps its continuation state. newFromConfig turns the loosely
 * typed factory configuration into a Config, and New derives from that the vendor, endpoint,
 * output limit, image input and HTTP client. The start-up registration makes the adapter reachable
 * by kind. The last response identifier and the digest of its conversation belong together, so the
 * methods here read, write and clear them as a pair under one lock.
 */
#include "provider/responses/client.h"

#include "base/strings.h"
#include "base/url.h"
#include "provider/openai/vendor.h"
#include "provider/opencode_go.h"
#include "provider/opencode_go_contract.h"
#include "provider/send.h"
#include "provider/server_search.h"
#include "provider/vendor_hosts.h"

namespace tw::provider::responses {
namespace {

// DashScope's service host and the domain of Alibaba Cloud's model service.
constexpr std::string_view kDashScopeHost = "dashscope.aliyuncs.com";
constexpr std::string_view kAlibabaModelServiceDomain = "maas.aliyuncs.com";

// any_cast wants the exact stored type, so a value of another type counts as missing: an int under
// max_output_tokens, or a const char* where a std::string is read, gives the fallback.
template <class T>
T ExtraOr(const std::map<std::string, std::any, std::less<>>& extra, std::string_view key, T fallback) {
  auto it = extra.find(key);
  if (it == extra.end()) return fallback;
  const T* v = std::any_cast<T>(&it->second);
  return v ? *v : fallback;
}

provider::Config FactoryConfig(const Config& c, std::map<std::string, std::any, std::less<>> extra) {
  provider::Config f;
  f.name = c.name;
  f.display_name = c.display_name;
  f.protocol = c.protocol;
  f.base_url = c.base_url;
  f.model = c.model;
  f.api_key = c.api_key;
  f.extra = std::move(extra);
  f.model_info = c.model_info;
  return f;
}

// True for a real subdomain only: for the suffix a.b, x.a.b matches, while xa.b and a.b itself do
// not. The size test comes first and keeps the index of the dot from wrapping below zero.
bool EndsWithDot(std::string_view host, std::string_view suffix) {
  return host.size() > suffix.size() && HasSuffix(host, suffix) && host[host.size() - suffix.size() - 1] == '.';
}

bool NativeToolSearchModel(std::string_view model) {
  const std::string m = ToLowerASCII(TrimSpace(model));
  return HasPrefix(m, "gpt-5.4") || HasPrefix(m, "gpt-5.5") || HasPrefix(m, "gpt-5.6");
}

}  // namespace

// The values follow the field order of vendorCapabilities, so a field added or moved there can
// shift these rows without a compile error. In the mimo row, 32768 is defaultMaxOutputTokens.
vendorCapabilities capabilitiesFor(std::string_view vendor) {
  if (vendor == "dashscope") return vendorCapabilities{false, true, false, false, false, 0, true};
  if (vendor == "deepseek") return vendorCapabilities{true, false, true, false, false, 0, false};
  if (vendor == "mimo") return vendorCapabilities{true, false, true, true, true, 32768, false};
  if (vendor == "stepfun") return vendorCapabilities{true, false, true, false, false, 0, true};
  return vendorCapabilities{};
}

// A base URL without a scheme yields no vendor, since no host is found in it; the port does not
// matter.
std::string DetectVendor(std::string_view base_url) {
  Result<url::URL> parsed = url::Parse(TrimSpace(base_url));
  if (!parsed.ok()) return std::string();
  const std::string host = ToLowerASCII(parsed->Hostname());
  if (host.empty()) return std::string();
  auto hosts = CurrentVendorHosts();
  if (host == kDashScopeHost || EndsWithDot(host, kDashScopeHost) || EndsWithDot(host, kAlibabaModelServiceDomain)) {
    return "dashscope";
  }
  if (host == hosts->deepseek_api_host || EndsWithDot(host, hosts->deepseek_domain)) return "deepseek";
  if (EndsWithDot(host, hosts->mimo_domain)) return "mimo";
  for (const std::string& stepfun : hosts->stepfun_api_hosts) {
    if (host == stepfun) return "stepfun";
  }
  return std::string();
}

// With a base ending in v1/ and the same text as override, the result is the base without its
// slash and that base plus /responses. An override that differs is used as it stands apart from
// trimming, with nothing appended.
std::pair<std::string, std::string> resolveEndpoints(std::string_view base_url, std::string_view request_url) {
  std::string base(TrimSpace(base_url));
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string override_url(TrimSpace(request_url));
  if (!override_url.empty() && !EndpointOverrideRepeatsBase(override_url, {base})) return {base, override_url};
  return {base, base + "/responses"};
}

std::string Config::ContinuationMode() const {
  std::string m = ToLowerASCII(TrimSpace(mode));
  if (m == "stateful" || m == "stateless") return m;
  return capabilitiesFor(DetectVendor(base_url)).stateless ? "stateless" : "stateful";
}

std::shared_ptr<Client> New(const Config& config) {
  auto c = std::make_shared<Client>();
  std::map<std::string, std::any, std::less<>> extra = config.extra;
  if (!config.request_url.empty()) extra["request_url"] = config.request_url;
  // Only the map is taken from the result. A client made through newFromConfig has passed this
  // step once already, so the contract must bear being applied to its own output.
  extra = ApplyOpenCodeGoContract("responses", FactoryConfig(config, std::move(extra))).extra;

  c->vendor_ = DetectVendor(config.base_url);
  c->caps_ = capabilitiesFor(c->vendor_);
  const std::string protocol = ToLowerASCII(TrimSpace(ExtraOr<std::string>(extra, "reasoning_protocol", "")));
  // Lets a gateway on an unknown host replay tool-call reasoning. It only switches the flag on, in
  // this client's copy of the row; vendor_ stays as detected.
  if (protocol == "deepseek" || protocol == "mimo") c->caps_.toolCallReasoning = true;

  // A configured limit wins, a negative one included. MiMo's budget depends on the effort, for
  // example 65536 for high and 16384 for off; DeepSeek is left at 0.
  if (config.max_output_tokens != 0) {
    c->max_output_tokens_ = config.max_output_tokens;
  } else if (c->vendor_ == "mimo") {
    c->max_output_tokens_ = responsesAutoOutputBudget(c->vendor_, config.effort);
  } else if (c->vendor_ != "deepseek" && c->caps_.defaultMaxOutputTokens > 0) {
    c->max_output_tokens_ = c->caps_.defaultMaxOutputTokens;
  }
  c->session_cache_ = c->caps_.sessionCacheHeader;

  c->model_info_.id = config.model;
  c->model_info_.input_modalities = {std::string(kModalityText)};
  bool wish = ExtraOr<bool>(extra, "vision", false);
  if (config.model_info) {
    c->model_info_ = *config.model_info;
    c->model_info_.id = config.model;
    wish = c->model_info_.SupportsInput(kModalityImage);
  }
  c->vision_ = openai::DeepSeekImageInputAllowed(c->vendor_ == "deepseek", config.request_url, config.model,
                                                 config.model_info.has_value(), wish);
  // Keeps the published modalities in step with vision_: image input that was not allowed must not
  // be advertised. A list without images is left alone.
  if (c->vision_) {
    c->model_info_.input_modalities = {std::string(kModalityText), std::string(kModalityImage)};
  } else if (c->model_info_.SupportsInput(kModalityImage)) {
    c->model_info_.input_modalities = {std::string(kModalityText)};
  }

  // A client that cannot be built fails the first request instead.
  if (Result<netclient::Client> http = AdapterHTTPClient(config.http_client, config.proxy_spec); http.ok()) {
    c->http_ = std::move(*http);
  } else {
    c->http_err_ = http.error();
  }
  std::tie(c->base_url_, c->request_url_) = resolveEndpoints(config.base_url, config.request_url);
  c->search_.native_enabled = config.web_search;
  c->search_.client_enabled = ExtraOr<bool>(extra, "client_web_search", false);
  // A redirect then reaches the sending step as the status other than 200
  // that it is. The policy goes on this adapter's copy of the client only.
  if (ExtraOr<bool>(extra, "reject_redirects", false)) c->http_ = c->http_.WithoutRedirects();
  c->identity_headers_ = NewClientIdentityHeaders();
  c->reasoning_ = ReasoningForConfig(FactoryConfig(config, extra));
  c->mode_ = config.ContinuationMode();

  c->name_ = config.name;
  c->identity_ = RequestIdentity{config.name, config.display_name, config.protocol};
  c->api_key_ = config.api_key;
  c->key_env_ = config.api_key_env;
  c->key_source_ = config.api_key_source;
  c->model_ = config.model;
  c->effort_ = config.effort;
  c->idle_timeout_ = std::chrono::seconds(300);
  return c;
}

// Settings without a field of their own travel in extra under fixed keys. The contract comes first
// so that its changes are read below.
Result<std::shared_ptr<Provider>> newFromConfig(const provider::Config& input) {
  const provider::Config f = ApplyOpenCodeGoContract("responses", input);
  Config c;
  c.http_client = f.http_client;
  c.name = f.name;
  c.display_name = f.display_name;
  c.protocol = f.protocol;
  c.api_key = f.api_key;
  c.base_url = f.base_url;
  c.model = f.model;
  c.model_info = f.model_info;
  c.extra = f.extra;
  c.effort = ExtraOr<std::string>(f.extra, "effort", "");
  c.mode = ExtraOr<std::string>(f.extra, "mode", "");
  c.web_search = ExtraOr<bool>(f.extra, "web_search", false);
  c.proxy_spec = ExtraOr<netclient::ProxySpec>(f.extra, "proxy_spec", netclient::ProxySpec{});
  c.api_key_env = ExtraOr<std::string>(f.extra, "api_key_env", "");
  c.api_key_source = ExtraOr<std::string>(f.extra, "api_key_source", "");
  c.max_output_tokens = ExtraOr<int64_t>(f.extra, "max_output_tokens", 0);
  c.request_url = ExtraOr<std::string>(f.extra, "request_url", "");
  return std::shared_ptr<Provider>(New(c));
}

provider::ModelInfo Client::ModelInfo() const {
  return model_info_;
}

void Client::ResetContext() {
  std::lock_guard<std::mutex> lock(mu_);
  last_response_id_.clear();
  expected_prefix_digest_.clear();
}

// Returns copies, so the caller can build a request without holding the lock.
std::pair<std::string, std::string> Client::continuationState() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {last_response_id_, expected_prefix_digest_};
}

void Client::recordCompletion(const std::string& response_id, const MessageList& normalized, const Message& rebuilt) {
  MessageListBuilder answered;
  answered.Reserve(normalized.size() + 1);
  answered.KeepRange(normalized, 0, normalized.size());
  answered.Add(rebuilt);
  // Locked after the list is built. conversationDigest runs under mu_, which is not recursive, so
  // it must not take that lock itself.
  std::lock_guard<std::mutex> lock(mu_);
  last_response_id_ = response_id;
  expected_prefix_digest_ = conversationDigest(answered.Build());
}

namespace {

// Files the adapter under both of its kinds at program start-up.
const bool kRegistered = [] {
  // Runs during static initialisation, so the registries must already work then, and this object
  // file has to be linked in for the kinds to exist.
  RegisterReasoning("responses", ReasoningForConfig);
  RegisterReasoning("dashscope-responses", ReasoningForConfig);
  Register("responses", newFromConfig);
  Register("dashscope-responses", newFromConfig);
  return true;
}();

}  // namespace

bool Client::NativeToolSearchAvailable() const {
  return IsFirstPartyOpenAI(base_url_) && NativeToolSearchModel(model_);
}

}  // namespace tw::provider::responses
