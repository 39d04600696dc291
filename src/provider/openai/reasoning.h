#pragma once

// The reasoning dialects of OpenAI-compatible services: which family a
// connection speaks (from its "reasoning_protocol" setting, else its host),
// the efforts each family offers, and the checks and normalisation of the
// configured effort when a client is built.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "provider/provider.h"
#include "provider/reasoning.h"

namespace tw::provider::openai {

enum class reasoningFamily {
  kNone,
  kKimiK3,
  kZhipu,
  kLongCat,
  kMiniMax,
  kDeepSeek,
  kOllamaCloud,
  kOpenAIEffort,
  kUnknown
};

// "glm", "none", "openai", "kimi-k3" or "deepseek" (trimmed, lower-cased);
// empty for anything else, also for an absent setting.
std::string normalizeReasoningProtocol(const std::string* setting);

// The family of a connection: the first of none, Kimi K3, Zhipu, LongCat,
// MiniMax, DeepSeek, Ollama Cloud, OpenAI-style effort that holds; host
// tests count only when the protocol is empty.
reasoningFamily detectReasoningFamily(std::string_view protocol, std::string_view base_url, std::string_view model);

// The efforts of an "openai" connection (registered as its reasoning
// function): the family's options, the declared efforts over them, then the
// family's restriction and a "thinking" setting of "disabled".
ReasoningCapability ReasoningForConfig(const Config& config);

// The "effort" setting as written, validated against ReasoningForConfig
// unless it is "auto" or "off", the raw protocol is "none", or thinking is
// "disabled".
Result<std::string> configuredEffort(const Config& config);

// The family flags that the construction-time effort rules read.
struct effortRuleInput {
  std::string name;   // the connection name, for messages
  std::string model;  // the configured model
  bool none = false;  // reasoning_protocol "none"
  bool deepseek = false;
  bool minimax = false;
  bool zhipu = false;
  bool longcat = false;
  bool ollama_cloud = false;
  std::vector<std::string> efforts;  // the effort vocabulary
  bool explicit_efforts = false;     // the vocabulary counts as explicit
  bool thinking_disabled = false;    // the "thinking" setting is "disabled"
};

struct normalizedEffort {
  std::string effort;
  bool disable_thinking = false;  // DeepSeek effort "disabled": thinking type becomes "disabled"
};

// The default effort of a client from the configured one ("auto" already
// made empty), by the first family of none, DeepSeek, MiniMax, Zhipu,
// LongCat, Ollama Cloud, all others; fails with the family's message.
Result<normalizedEffort> normalizeConfiguredEffort(const effortRuleInput& in, std::string_view effort);

// Registers ReasoningForConfig under "openai" (once).
void RegisterReasoningFunction();

}  // namespace tw::provider::openai
