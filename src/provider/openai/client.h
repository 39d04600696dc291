#pragma once

// The chat completions adapter: one client per configured OpenAI-compatible
// connection and model (the first-party OpenAI API and the services that
// copy its chat completions endpoint, with their vendor dialects). Registered
// under the kind "openai" in the factory and reasoning registries.
//
// A client is immutable after New and shared freely: every stream runs on
// tasks of its own, so one client serves any number of concurrent requests.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "netclient/http.h"
#include "provider/errors.h"
#include "provider/limit_errors.h"
#include "provider/model_info.h"
#include "provider/openai/http_headers.h"
#include "provider/provider.h"
#include "provider/reasoning.h"
#include "provider/replay.h"

namespace tw::provider::openai {

// The stream idle limit: a response that sends no line for this long ends
// with the stalled-stream error.
inline constexpr Duration kIdleTimeout = std::chrono::seconds(300);

// Extra top-level body fields by name, each a JSON value.
using ExtraBody = std::map<std::string, json::RawMessage>;

// Everything a client knows, set once by New.
struct clientState {
  netclient::Header identity_headers;  // OpenCode Go identity, made once per client

  // Reasoning state.
  bool ollama_cloud = false;      // the Ollama Cloud family
  bool thinking_locked = false;   // the "thinking" setting is "disabled"
  ReasoningCapability reasoning;  // the effort options of the connection

  std::string name;          // the connection name; "openai" when unnamed
  RequestIdentity identity;  // name, display name, protocol for error texts
  std::string api_key;
  std::string key_env;                  // "api_key_env" setting
  std::string key_source;               // "api_key_source" setting
  std::string base_url;                 // trailing "/" removed
  std::string chat_url;                 // the chat completions endpoint
  std::string prefix_chat_url;          // DeepSeek prefix completion; empty elsewhere
  std::optional<HeaderMap> headers;     // cleaned custom headers
  std::optional<ExtraBody> extra_body;  // cleaned extra body fields
  std::string model;                    // the model name sent on the wire
  netclient::Client http;

  // Reasoning families.
  bool deepseek = false;
  bool minimax = false;
  bool zhipu = false;
  bool longcat = false;
  bool kimi_k3 = false;
  bool mimo = false;  // MiMo endpoint: key header form, tool schema dialect

  std::string thinking_type;  // "enabled", "disabled" or empty
  bool vision = false;        // user and tool images are sent
  ModelInfo model_info;
  std::string vision_detail;      // "low", "high" or empty
  int64_t max_output_tokens = 0;  // when a request gives none (0: none)
  std::string effort;             // the normalised default effort; empty: none
  Duration idle_timeout = kIdleTimeout;
  Clock* clock = &RealClock();  // drives the idle watchdog
};

class client final : public Provider,
                     public ModelInfoProvider,
                     public ToolCallReasoningPolicy,
                     public ReasoningRoundTripPolicy,
                     public MissingToolCallReasoningWarningPolicy,
                     public MissingToolCallReasoningWarningIdentityPolicy,
                     public EmptyReasoningFallbackPolicy,
                     public AssistantReasoningReplayPolicy,
                     public ReasoningCapabilitiesProvider,
                     public ReasoningProvider,
                     public ContextBudgetPolicyProvider,
                     public SharedWindowInputPolicyProvider {
 public:
  explicit client(clientState state) : s_(std::make_shared<const clientState>(std::move(state))) {}

  std::string Name() const override { return s_->name; }
  // Sends one request and streams its answer (see stream.cpp): text,
  // reasoning, tool calls assembled from their deltas, usage, then one done
  // or error chunk. On DeepSeek a response cut by the output limit is
  // continued once through the prefix-completion endpoint and reaches the
  // consumer as one response.
  Result<ChunkStream> Stream(const Context& ctx, const Request& input) override;

  provider::ModelInfo ModelInfo() const override { return s_->model_info; }
  provider::ReasoningCapability ReasoningCapability() const override { return s_->reasoning.Clone(); }
  // Closes the idle pooled connections of the HTTP client (see
  // netclient::Transport::CloseIdleConnections); streams in flight go on.
  void CloseIdleConnections() const {
    if (s_) s_->http.CloseIdleConnections();
  }

  bool RequiresToolCallReasoning() const override;
  bool AllowsEmptyReasoningFallback() const override;
  bool RequiresReasoningRoundTrip() const override;
  bool WarnOnMissingToolCallReasoning() const override;
  std::string MissingToolCallReasoningWarningIdentity() const override;
  provider::SharedWindowInputPolicy SharedWindowInputPolicy() const override;
  provider::ContextBudgetPolicy ContextBudgetPolicy() const override;
  provider::ReasoningReplayCapabilities ReasoningReplayCapabilities() const override;
  bool RequiresAssistantReasoningReplay(const Message& message) const override;

  const clientState& state() const { return *s_; }

 private:
  // Shared with the tasks of running streams, which may outlive the client.
  const std::shared_ptr<const clientState> s_;
};

// Builds a client from a factory Config (the factory registered as "openai").
// Fails with "openai: base_url is required for provider %q", "openai: model
// is required for provider %q", an effort the connection refuses, or
// "openai: network: ..." for an unusable proxy setting.
Result<std::shared_ptr<Provider>> New(const Config& config);
// New with the clock that drives the stream idle watchdog (for tests).
Result<std::shared_ptr<client>> newClient(const Config& config, Clock& clock);

// Registers the factory and the reasoning function under "openai". Called
// once at program start-up (idempotent).
void RegisterAdapter();

}  // namespace tw::provider::openai
