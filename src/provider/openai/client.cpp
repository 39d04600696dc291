/*
 * Turns a factory Config into an immutable clientState and answers capability questions from it.
 * newClient works in dependency order: contract and required fields, reasoning protocol,
 * endpoints, vision, vendor family, effort, then the HTTP client; the family flags feed the effort
 * rules, whose result may switch thinking off. The capability methods only read the finished
 * state, so they need no lock. Registration runs during static initialisation and again harmlessly
 * on an explicit call.
 */
#include "provider/openai/client.h"

#include <mutex>

#include "base/strings.h"
#include "provider/openai/reasoning.h"
#include "provider/openai/request.h"
#include "provider/openai/vendor.h"
#include "provider/opencode_go.h"
#include "provider/opencode_go_contract.h"
#include "provider/send.h"

namespace tw::provider::openai {

namespace {

// May return null, so each caller picks its own fallback for a setting it cannot read as a T.
template <class T>
const T* Setting(const Config& config, std::string_view key) {
  return config.Extra<T>(key);
}

// Folds a missing setting into the empty string, so callers cannot tell unset from empty.
std::string StringSetting(const Config& config, std::string_view key) {
  const std::string* v = Setting<std::string>(config, key);
  return v ? *v : std::string();
}

// Removes every trailing slash, not just one: a base ending in "/v1//" ends in "/v1". A string
// made only of slashes becomes empty.
std::string TrimRightSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// True when thinking is explicitly enabled, or else when the lowercased model contains one of the
// listed names. The match is by substring, so a prefixed or suffixed "deepseek-r1" counts, while
// "deepseek-chat" does not.
bool ExpectsDeepSeekToolCallReasoning(std::string_view model, std::string_view thinking_type) {
  if (EqualFoldASCII(TrimSpace(thinking_type), "enabled")) return true;
  const std::string m = ToLower(TrimSpace(model));
  for (std::string_view name :
       {"deepseek-v4-flash", "deepseek-v4-pro", "deepseek-v3.2", "deepseek-reasoner", "deepseek-r1"}) {
    if (Contains(m, name)) return true;
  }
  return false;
}

}  // namespace

// The state keeps a plain pointer to clock, and running streams share that state, so the clock
// must outlive both the client and its streams.
Result<std::shared_ptr<client>> newClient(const Config& input, Clock& clock) {
  const Config config = ApplyOpenCodeGoContract("openai", input);
  // Both checks look at the config after the contract was applied, and blanks count as missing.
  // Their texts quote config.name as given, so an unnamed connection shows as "" here although
  // s.name falls back to "openai" below.
  if (TrimSpace(config.base_url).empty()) return Errorf("openai: base_url is required for provider %q", config.name);
  if (TrimSpace(config.model).empty()) return Errorf("openai: model is required for provider %q", config.name);

  clientState s;
  s.name = config.name.empty() ? std::string("openai") : config.name;
  s.key_env = StringSetting(config, "api_key_env");
  s.key_source = StringSetting(config, "api_key_source");

  TW_ASSIGN_OR_RETURN(std::string effort, configuredEffort(config));
  // "auto" is treated as no effort at all, which leaves the choice to the family rules: on
  // DeepSeek an empty effort becomes "high".
  if (effort == "auto") effort.clear();

  const std::string protocol = normalizeReasoningProtocol(Setting<std::string>(config, "reasoning_protocol"));
  s.kimi_k3 = usesKimiK3Contract(protocol, config.base_url, config.model);
  const auto* declared = Setting<std::vector<std::string>>(config, "supported_efforts");
  auto [efforts, explicit_efforts] =
      reasoningEffortVocabulary(s.kimi_k3, declared ? *declared : std::vector<std::string>{});

  // The prefix URL is derived from the resolved chat URL, so these two lines must keep their
  // order.
  s.chat_url = resolveOpenAIChatURL(config.base_url, StringSetting(config, "request_url"));
  s.prefix_chat_url = deepSeekPrefixChatURL(s.chat_url);

  const auto* headers = Setting<HeaderMap>(config, "headers");
  const auto* extra_body = Setting<ExtraBody>(config, "extra_body");
  const bool* vision_setting = Setting<bool>(config, "vision");

  // Model information and vision.
  bool wish = false;
  // Supplied model information is copied, but its id is replaced by the configured model. In this
  // branch the "vision" setting is not consulted; it counts only when there is no model
  // information.
  if (config.model_info) {
    s.model_info = *config.model_info;
    s.model_info.id = config.model;
    wish = s.model_info.SupportsInput(kModalityImage);
  } else {
    s.model_info.id = config.model;
    s.model_info.input_modalities = {std::string(kModalityText)};
    wish = vision_setting != nullptr && *vision_setting;
  }
  // The wish is an input, not the decision. With DeepSeek's "deepseek-v4-pro" a wish for images is
  // turned down, while "deepseek-v4-flash" gets vision without one.
  s.vision = DeepSeekImageInputAllowed(IsDeepSeek(config.base_url), s.chat_url, config.model,
                                       config.model_info.has_value(), wish);
  // Keeps the advertised modalities in step with s.vision. A list that names images is cut to text
  // when vision is off; a list without images is left as it is.
  if (s.vision) {
    s.model_info.input_modalities = {std::string(kModalityText), std::string(kModalityImage)};
  } else if (s.model_info.SupportsInput(kModalityImage)) {
    s.model_info.input_modalities = {std::string(kModalityText)};
  }

  // Case and outer blanks are ignored, so "  HIGH " gives "high". Other values, "auto" among them,
  // leave the detail empty.
  const std::string detail = ToLower(TrimSpace(StringSetting(config, "vision_detail")));
  if (detail == "low" || detail == "high") s.vision_detail = detail;
  if (const auto* max = Setting<int64_t>(config, "max_output_tokens")) s.max_output_tokens = *max;

  // Reasoning family and the default effort.
  const bool hosts = protocol.empty();
  // An explicit protocol turns host detection off: "none" on a DeepSeek host leaves all five flags
  // false. MiniMax, LongCat and Ollama Cloud can be recognised only by host.
  s.deepseek = protocol == "deepseek" || (hosts && IsDeepSeek(config.base_url));
  s.minimax = hosts && IsMiniMax(config.base_url);
  s.zhipu = protocol == "glm" || (hosts && IsZhipu(config.base_url));
  s.longcat = hosts && IsLongCat(config.base_url);
  s.ollama_cloud = hosts && IsOllamaCloud(config.base_url);
  const std::string thinking = configuredThinkingType(Setting<std::string>(config, "thinking"));
  // The lock reflects only the "thinking" setting. An effort of "disabled" can still change
  // thinking_type further down, but it does not set the lock.
  s.thinking_locked = thinking == "disabled";
  s.thinking_type = thinking;

  effortRuleInput rules;
  rules.name = s.name;
  rules.model = config.model;
  rules.none = protocol == "none";
  rules.deepseek = s.deepseek;
  rules.minimax = s.minimax;
  rules.zhipu = s.zhipu;
  rules.longcat = s.longcat;
  rules.ollama_cloud = s.ollama_cloud;
  rules.efforts = efforts;
  rules.explicit_efforts = explicit_efforts;
  rules.thinking_disabled = s.thinking_locked;
  // A refused effort ends construction here, before the HTTP client is made. The rules get s.name,
  // so their texts say "openai" for an unnamed connection.
  TW_ASSIGN_OR_RETURN(normalizedEffort normalized, normalizeConfiguredEffort(rules, effort));
  s.effort = normalized.effort;
  // Must follow the assignment of thinking_type above, because a disabling effort overrides the
  // configured type.
  if (normalized.disable_thinking) s.thinking_type = "disabled";

  const auto* proxy = Setting<netclient::ProxySpec>(config, "proxy_spec");
  Result<netclient::Client> http = AdapterHTTPClient(config.http_client, proxy ? *proxy : netclient::ProxySpec{});
  if (!http.ok()) return Errorf("openai: network: %w", http.error());
  s.http = *http;

  s.identity_headers = NewClientIdentityHeaders();
  s.reasoning = ReasoningForConfig(config);

  s.headers = cleanCustomHeaders(headers);
  s.extra_body = cleanExtraBody(extra_body);
  // The wire name may differ from config.model. The effort rules and model_info.id use the
  // configured name, whereas the capability methods below see this one.
  s.model = deepSeekChatWireModel(s.chat_url, normalizeModelID(config.base_url, config.model));
  s.mimo = IsMiMo(config.base_url);

  s.identity = RequestIdentity{s.name, config.display_name, config.protocol};
  s.api_key = config.api_key;
  s.base_url = TrimRightSlashes(config.base_url);
  s.idle_timeout = kIdleTimeout;
  s.clock = &clock;
  return std::make_shared<client>(std::move(s));
}

Result<std::shared_ptr<Provider>> New(const Config& config) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<client> c, newClient(config, RealClock()));
  return std::shared_ptr<Provider>(std::move(c));
}

void RegisterAdapter() {
  // Both the static initialiser below and explicit callers reach this, and the flag keeps the
  // registries from being filled twice.
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterReasoningFunction();
    Register("openai", [](const Config& config) { return New(config); });
  });
}

namespace {
// The adapter registers itself when the package is linked in.
[[maybe_unused]] const bool kRegistered = (RegisterAdapter(), true);
}  // namespace

// --- capability answers ------------------------------------------------------

bool client::RequiresToolCallReasoning() const {
  return thinkingReplayOn(*s_);
}

bool client::AllowsEmptyReasoningFallback() const {
  // Wider than the tool-call requirement: Zhipu accepts an empty reasoning field while thinking is
  // not disabled, even though it does not demand reasoning with tool calls.
  return RequiresToolCallReasoning() || (s_->zhipu && thinkingModeOf(*s_) != "disabled");
}

bool client::RequiresReasoningRoundTrip() const {
  return s_->kimi_k3 || (s_->zhipu && thinkingModeOf(*s_) != "disabled");
}

bool client::WarnOnMissingToolCallReasoning() const {
  // Narrower than the requirement itself: without thinking_type "enabled", a model outside the
  // name list gives no warning.
  return RequiresToolCallReasoning() && ExpectsDeepSeekToolCallReasoning(s_->model, s_->thinking_type);
}

std::string client::MissingToolCallReasoningWarningIdentity() const {
  const std::vector<std::string> parts = {
      "openai",
      std::string(TrimSpace(s_->name)),
      std::string(TrimSpace(s_->base_url)),
      std::string(TrimSpace(s_->model)),
      s_->deepseek ? "deepseek" : "openai",
      std::string(TrimSpace(s_->thinking_type)),
      std::string(TrimSpace(s_->effort)),
  };
  // The explicit length 1 is needed, since "\0" read as a C string would be an empty separator.
  // With NUL between them, neighbouring fields such as "a","bc" and "ab","c" stay distinct.
  return Join(parts, std::string_view("\0", 1));
}

provider::ReasoningReplayCapabilities client::ReasoningReplayCapabilities() const {
  provider::ReasoningReplayCapabilities caps;
  caps.format = std::string(kReplayFormatChatCompletions);
  caps.require_signature = false;
  if (AllowsEmptyReasoningFallback()) caps.empty_fallback = "empty-field";
  return caps;
}

provider::SharedWindowInputPolicy client::SharedWindowInputPolicy() const {
  provider::SharedWindowInputPolicy p;
  // The family flags decide alone, so DeepSeek answers true even with thinking disabled;
  // thinking_type matters only outside these families.
  p.replays_ordinary_reasoning = s_->deepseek || s_->kimi_k3 || s_->zhipu || s_->thinking_type == "enabled";
  p.replays_responses_items = false;
  return p;
}

provider::ContextBudgetPolicy client::ContextBudgetPolicy() const {
  provider::ContextBudgetPolicy p;
  // The first match wins, so OpenCode Go limits take precedence over the host checks. Kimi needs
  // both the K3 contract and the Kimi host. With no match the default policy is returned.
  if (std::optional<OpenCodeGoModelLimits> limits = LookupOfficialOpenCodeGo("openai", s_->base_url, s_->model)) {
    p.window_mode = ContextWindowMode::kShared;
    p.auto_output_tokens = limits->max_output;
    p.max_output_tokens = limits->max_output;
    p.limit_mode = OutputLimitMode::kAlways;
  } else if (IsDeepSeek(s_->base_url)) {
    p.window_mode = ContextWindowMode::kShared;
    p.auto_output_tokens = 384000;
    p.max_output_tokens = 384000;
    p.limit_mode = OutputLimitMode::kOmitWhenSafe;
  } else if (s_->kimi_k3 && IsKimiAPI(s_->base_url)) {
    p.window_mode = ContextWindowMode::kShared;
    p.auto_output_tokens = 131072;
    p.max_output_tokens = 131072;
    p.limit_mode = OutputLimitMode::kAlways;
  }
  return p;
}

// The families are tested in order and the first one answers. Kimi K3 wants every message
// replayed, even a bare one. Zhipu looks only at reasoning text, while DeepSeek also counts tool
// calls unless thinking is disabled. Blank reasoning counts as none.
bool client::RequiresAssistantReasoningReplay(const Message& message) const {
  const bool has_reasoning = !TrimSpace(message.reasoning_content).empty();
  const bool has_calls = !message.tool_calls.empty();
  if (s_->kimi_k3) return true;
  if (s_->zhipu) return has_reasoning;
  if (s_->deepseek) return has_reasoning || (has_calls && s_->thinking_type != "disabled");
  return s_->thinking_type == "enabled" && (has_calls || has_reasoning);
}

}  // namespace tw::provider::openai
