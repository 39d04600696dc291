#pragma once

// The responses adapter: one Client per configured connection and model,
// serving the protocol kinds "responses" and "dashscope-responses" (the
// first-party responses interface and responses-style endpoints of
// DashScope, DeepSeek, MiMo, StepFun and gateways). Unlike the other
// adapters a Client keeps one piece of mutable state: the identifier of the
// last completed response and the digest of the conversation it answered,
// so that the next request can continue on the server ("previous_response_id")
// instead of resending the conversation.
//
// The package registers itself under both kinds in the factory and
// reasoning registries at program start-up.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <any>
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "netclient/http.h"
#include "netclient/proxy.h"
#include "provider/errors.h"
#include "provider/limit_errors.h"
#include "provider/message.h"
#include "provider/model_info.h"
#include "provider/provider.h"
#include "provider/reasoning.h"
#include "provider/replay.h"
#include "provider/send.h"

namespace tw::provider::responses {

// The per-vendor switches.
struct vendorCapabilities {
  bool stateless = false;               // default continuation mode "stateless"
  bool sessionCacheHeader = false;      // understands "x-dashscope-session-cache"
  bool toolCallReasoning = false;       // tool-call turns must carry their reasoning back
  bool singleSegmentReasoning = false;  // reasoning streams as one segment
  bool ignoresTemperature = false;      // temperature is never sent
  int64_t defaultMaxOutputTokens = 0;   // output limit when none is configured (0: none)
  bool summaryRequired = false;         // replayed reasoning items carry a summary

  bool operator==(const vendorCapabilities&) const = default;
};

// The row of a vendor name ("dashscope", "deepseek", "mimo", "stepfun"); all
// off for any other name.
vendorCapabilities capabilitiesFor(std::string_view vendor);

// The vendor of a base URL by host: "dashscope", "deepseek", "mimo",
// "stepfun" or empty.
std::string DetectVendor(std::string_view base_url);

// The base URL (trimmed, trailing "/" removed) and the responses endpoint.
std::pair<std::string, std::string> resolveEndpoints(std::string_view base_url, std::string_view request_url);

// Whether the provider-run web search is wanted (native) and whether the
// system's own web search tool is used instead (client).
struct SearchPolicy {
  bool native_enabled = false;
  bool client_enabled = false;
};

// The construction record of the package.
struct Config {
  std::shared_ptr<netclient::Client> http_client;  // a ready client, else one is built
  std::string name;
  std::string display_name;
  std::string protocol;  // "responses" or "dashscope-responses"
  std::string api_key;
  std::string base_url;
  std::string model;
  std::optional<ModelInfo> model_info;
  std::string effort;
  std::string mode;  // continuation mode setting
  bool web_search = false;
  netclient::ProxySpec proxy_spec;
  std::string api_key_env;
  std::string api_key_source;
  std::string request_url;
  int64_t max_output_tokens = 0;
  std::map<std::string, std::any, std::less<>> extra;

  // "stateful" or "stateless": the trimmed, lower-cased Mode when it is one
  // of them, else the vendor's default.
  std::string ContinuationMode() const;
};

class Client final : public std::enable_shared_from_this<Client>,
                     public Provider,
                     public ModelInfoProvider,
                     public ToolCallReasoningPolicy,
                     public MissingToolCallReasoningWarningPolicy,
                     public MissingToolCallReasoningWarningIdentityPolicy,
                     public EmptyReasoningFallbackPolicy,
                     public AssistantReasoningReplayPolicy,
                     public ReasoningCapabilitiesProvider,
                     public ReasoningProvider,
                     public ContextBudgetPolicyProvider,
                     public SharedWindowInputPolicyProvider,
                     public NativeToolSearchProvider {
 public:
  // Use New.
  Client() = default;

  std::string Name() const override { return name_; }
  // Checks and masks the request, validates the efforts, sends the body
  // (continuing on the server when the conversation allows it) and returns
  // the stream of the accepted response. A refused continuation is resent
  // once in full; the gateway's transient refusal once as it was.
  Result<ChunkStream> Stream(const Context& ctx, const Request& request) override;

  provider::ModelInfo ModelInfo() const override;
  // Closes the idle pooled connections of the HTTP client (see
  // netclient::Transport::CloseIdleConnections); streams in flight go on.
  // Nothing happens when the client could not be built.
  void CloseIdleConnections() const {
    if (!http_err_) http_.CloseIdleConnections();
  }
  // Forgets the continuation state.
  void ResetContext();
  bool NativeToolSearchAvailable() const override;

  // Reasoning answers.
  provider::ReasoningCapability ReasoningCapability() const override;
  bool RequiresToolCallReasoning() const override;
  bool AllowsEmptyReasoningFallback() const override { return RequiresToolCallReasoning(); }
  bool WarnOnMissingToolCallReasoning() const override;
  std::string MissingToolCallReasoningWarningIdentity() const override;
  bool RequiresAssistantReasoningReplay(const Message& message) const override;
  provider::ReasoningReplayCapabilities ReasoningReplayCapabilities() const override;
  provider::ContextBudgetPolicy ContextBudgetPolicy() const override;
  provider::SharedWindowInputPolicy SharedWindowInputPolicy() const override;

  // The body of a masked request: its sorted JSON text, whether it
  // continues the previous response, and the normalised messages.
  struct Body {
    std::string json;
    bool continuation = false;
    MessageList normalized;
  };
  Result<Body> buildRequestBody(const Request& masked) const;
  // The tool list entries, each in its sorted form.
  std::vector<std::string> encodeResponsesTools(const Request& masked) const;
  // Whether the request may send only its last message with the previous
  // response's identifier.
  bool canUseStatefulContinuation(const MessageList& normalized, const std::string& last_id,
                                  const std::string& expected_digest) const;
  std::string conversationDigest(const MessageList& messages) const;
  // Records a completed response: its identifier and the digest of the
  // conversation it answered (normalized followed by its rebuilt answer).
  void recordCompletion(const std::string& response_id, const MessageList& normalized, const Message& rebuilt);
  // Copies of the continuation state.
  std::pair<std::string, std::string> continuationState() const;

  // Read-only fields, set once by New.
  netclient::Header identity_headers_;
  provider::ReasoningCapability reasoning_;
  std::string name_;
  RequestIdentity identity_;
  std::string api_key_;
  std::string key_env_;
  std::string key_source_;
  std::string base_url_;
  std::string request_url_;
  std::string model_;
  std::string effort_;
  std::string vendor_;
  std::string mode_;
  vendorCapabilities caps_;
  bool session_cache_ = false;
  SearchPolicy search_;
  int64_t max_output_tokens_ = 0;
  bool vision_ = false;
  provider::ModelInfo model_info_;
  netclient::Client http_;
  // The failure to build the HTTP client from the proxy setting. Every
  // stream then fails with "responses: network: ..." before anything is
  // sent, instead of silently connecting directly.
  Error http_err_;
  Duration idle_timeout_ = std::chrono::seconds(300);
  Clock* clock_ = &RealClock();  // the idle watchdog's clock; tests put a fake one here

 private:
  Result<ModelResponse> send(const Context& ctx, const std::string& body) const;

  mutable std::mutex mu_;
  std::string last_response_id_;        // guarded by mu_
  std::string expected_prefix_digest_;  // guarded by mu_
};

// Reads one response body to its end (the reading task of a stream): the
// decoder over every line, a watchdog that calls abort_body after the idle
// limit without a line or when ctx ends, and at a terminal event the
// continuation state of the client.
void ReadStream(const Context& ctx, const std::shared_ptr<Client>& client, ModelResponse& body,
                const std::function<void()>& abort_body, const MessageList& normalized, ChunkWriter& out);

// Builds a Client; never fails.
std::shared_ptr<Client> New(const Config& config);
// The factory: reads the package's Config from a factory configuration.
Result<std::shared_ptr<Provider>> newFromConfig(const provider::Config& config);

// The efforts a connection offers (registered under both kinds).
provider::ReasoningCapability ReasoningForConfig(const provider::Config& config);
// "off", "none" or "disabled" (trimmed, any case).
bool responsesReasoningDisabled(std::string_view effort);
// The automatic output budget of a MiMo connection for an effort.
int64_t responsesAutoOutputBudget(std::string_view vendor, std::string_view effort);

// A 400 answer that refuses the previous response's identifier.
bool isStalePreviousResponseError(const Error& err);
// The outside gateway's transient 400 on its responses path.
bool isCommandCodeTransientResponsesError(std::string_view request_url, const Error& err);

}  // namespace tw::provider::responses
