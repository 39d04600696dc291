#pragma once

// The Anthropic messages adapter: one Client per configured connection and
// model, serving every provider connection of the kind "anthropic" (the
// vendor's own API and Anthropic-compatible endpoints such as DeepSeek's,
// MiMo's and gateways). A Client is immutable after New and serves any
// number of concurrent streams.
//
// The package registers itself under the kind "anthropic" in the factory and
// reasoning registries at program start-up.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "netclient/http.h"
#include "provider/anthropic/wire.h"
#include "provider/errors.h"
#include "provider/limit_errors.h"
#include "provider/message.h"
#include "provider/model_info.h"
#include "provider/provider.h"
#include "provider/reasoning.h"
#include "provider/replay.h"
#include "provider/server_search.h"

namespace tw::provider::anthropic {

// The vendor's public API root: the default base URL, and the root that
// makes a connection the vendor's own ("native").
inline constexpr std::string_view kPublicAPIRoot = "https://api.anthropic.com";
// The protocol version header value.
inline constexpr std::string_view kAPIVersion = "2023-06-01";

// Whether the provider-run web search is wanted (native) and whether the
// system's own web search tool is used instead (client).
struct SearchPolicy {
  bool native_enabled = false;
  bool client_enabled = false;
};

class Client final : public Provider,
                     public ModelInfoProvider,
                     public ToolCallReasoningPolicy,
                     public MissingToolCallReasoningWarningIdentityPolicy,
                     public EmptyReasoningFallbackPolicy,
                     public AssistantReasoningReplayPolicy,
                     public ReasoningCapabilitiesProvider,
                     public ReasoningReplayConverter,
                     public ReasoningProvider,
                     public ContextBudgetPolicyProvider {
 public:
  // Use New.
  Client() = default;

  std::string Name() const override { return name_; }
  // Checks and masks the request, validates the effort, sends the body and
  // returns the stream of the accepted response. Fails, sending nothing, on
  // a refused replay, an unsupported effort or a body that cannot be
  // encoded; fails with the sending step's typed error otherwise.
  Result<ChunkStream> Stream(const Context& ctx, const Request& request) override;

  provider::ModelInfo ModelInfo() const override;
  // Closes the idle pooled connections of the HTTP client (see
  // netclient::Transport::CloseIdleConnections); streams in flight go on.
  void CloseIdleConnections() const { http_.CloseIdleConnections(); }

  // Reasoning answers.
  provider::ReasoningCapability ReasoningCapability() const override;
  bool RequiresToolCallReasoning() const override { return DeepSeekThinkingEnabled(); }
  bool AllowsEmptyReasoningFallback() const override { return false; }
  bool RequiresAssistantReasoningReplay(const Message& message) const override;
  std::string MissingToolCallReasoningWarningIdentity() const override;
  provider::ReasoningReplayCapabilities ReasoningReplayCapabilities() const override;
  std::pair<Message, bool> ConvertReasoningReplay(const Message& message) const override;
  provider::ContextBudgetPolicy ContextBudgetPolicy() const override;

  // Derived conditions.
  // Not DeepSeek, and thinking "adaptive", or "enabled" with the native
  // endpoint or an effort other than "disabled": received thinking blocks
  // are replayed and their signed content is kept unmasked.
  bool ReplaysReceivedThinking() const;
  // The native endpoint, not DeepSeek, thinking "adaptive" or "enabled".
  bool ReplaysSignedThinking() const;
  // DeepSeek with neither thinking nor effort "disabled".
  bool DeepSeekThinkingEnabled() const;

  // The reasoning blocks that lead an assistant message's content.
  std::vector<ContentBlock> ReplayReasoningBlocks(const Message& message) const;

  // The body for a masked request (system, messages, cache marks, tools,
  // thinking and effort per dialect).
  AnthRequest BuildRequest(const Request& masked) const;
  // The tool list: the server web search tool when wanted, then one entry
  // per tool schema.
  std::vector<AnthTool> EncodeTools(const Request& masked) const;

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
  bool native_anthropic_ = false;
  bool deepseek_ = false;
  std::string thinking_;
  std::string effort_;
  bool vision_ = false;
  provider::ModelInfo model_info_;
  bool mimo_ = false;
  SearchPolicy search_;
  std::optional<std::map<std::string, std::string>> headers_;
  bool auth_header_ = false;
  int64_t default_max_tokens_ = 0;
  netclient::Client http_;
  Duration idle_timeout_ = std::chrono::seconds(300);
  Clock* clock_ = &RealClock();  // the idle watchdog's clock; tests put a fake one here
};

// Builds a Client from a factory configuration. Fails with
// "anthropic: model is required for provider %q", the effort validation
// error, or "anthropic: network: %w" for an unusable proxy setting.
Result<std::shared_ptr<Client>> New(const Config& config);

// The efforts a connection offers and its default (registered under the
// kind "anthropic").
provider::ReasoningCapability ReasoningForConfig(const Config& config);
// The configured default effort: empty for "auto", "off" or none; the
// validation error of an effort the capability does not accept.
Result<std::string> configuredEffort(const Config& config);

// The API root and the messages endpoint of a base URL and the
// "request_url" setting.
std::pair<std::string, std::string> resolveEndpoints(std::string_view base_url, std::string_view request_url);
// Custom headers with blank or reserved names dropped, names and values
// trimmed; nullopt when none remain.
std::optional<std::map<std::string, std::string>> cleanCustomHeaders(const std::map<std::string, std::string>* headers);
// The canonical form of a header name ("x-custom-id" -> "X-Custom-Id"); a
// name with characters outside the token set is returned unchanged.
std::string canonicalHeaderKey(std::string_view key);
// "accept", "x-api-key", "content-type", "authorization", "anthropic-beta",
// "anthropic-version" (trimmed, any case).
bool reservedCustomHeader(std::string_view name);

}  // namespace tw::provider::anthropic
