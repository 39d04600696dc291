// Reasoning efforts of a connection and the replay of received reasoning.

#include <string>

#include "base/strings.h"
#include "provider/anthropic/client.h"
#include "provider/opencode_go.h"
#include "provider/opencode_go_contract.h"
#include "provider/reasoning_config.h"
#include "provider/vendor_hosts.h"

namespace tw::provider::anthropic {
namespace {

// A missing value reads as an empty string, so callers cannot tell an unset key from an empty one.
std::string ExtraString(const Config& config, std::string_view key) {
  const std::string* v = config.Extra<std::string>(key);
  return v ? *v : std::string();
}

bool IsDeepSeekHost(std::string_view url) {
  auto hosts = CurrentVendorHosts();
  return MatchesVendorHost(url, hosts->deepseek_domain, {hosts->deepseek_api_host});
}

// Any non-empty payload counts, whatever the type of the block; blocks whose three fields are all
// empty do not.
bool HasReasoning(const Message& m) {
  if (!m.reasoning_content.empty() || !m.reasoning_signature.empty()) return true;
  for (const ThinkingBlock& b : m.thinking_blocks) {
    if (!b.thinking.empty() || !b.signature.empty() || !b.data.empty()) return true;
  }
  return false;
}

// Either field can mark the reasoning as unfinished. For the state, anything other than no value,
// "empty" or "complete" counts, so an unfamiliar state is treated as unfinished.
bool UnfinishedReasoning(const Message& m) {
  if (m.reasoning_status == "in_progress" || m.reasoning_status == "incomplete") return true;
  return !m.reasoning_state.empty() && m.reasoning_state != "empty" && m.reasoning_state != "complete";
}

}  // namespace

// Works from the widest choice to the narrowest: the base efforts for the kind of connection, then
// what the configuration declares, then the limits set by "thinking". The limits come last so that
// a declared list cannot bring back efforts they rule out.
ReasoningCapability ReasoningForConfig(const Config& input) {
  const Config config = ApplyOpenCodeGoContract("anthropic", input);
  const std::string protocol = ExtraString(config, "reasoning_protocol");
  const std::string thinking = ExtraString(config, "thinking");
  if (protocol == "none") {
    ReasoningCapability none;
    // The options are set to an empty list instead of being left unset, which states that there
    // are no efforts to choose from.
    none.options.emplace();
    return none;
  }
  const bool deepseek = protocol == "deepseek" || IsDeepSeekHost(config.base_url);
  ReasoningCapability base;
  if (deepseek) {
    base.options = ReasoningOptions({"disabled", "low", "high", "max"});
    base.default_effort = "high";
  } else if (thinking == "enabled" || thinking == "disabled") {
    base.options = ReasoningOptions({"enabled", "disabled"});
    base.default_effort = thinking;
  } else {
    base.options = ReasoningOptions({"low", "medium", "high", "xhigh", "max"});
  }
  ReasoningCapability declared = DeclaredReasoning(base, config);
  // Applies to DeepSeek as well and discards the declared efforts, leaving "disabled" as the
  // single choice and the default.
  if (thinking == "disabled") {
    ReasoningCapability off;
    off.options = ReasoningOptions({"disabled"});
    off.default_effort = "disabled";
    return off;
  }
  // DeepSeek is exempt because its efforts are levels: of its four base options, this restriction
  // would keep only "disabled".
  if (thinking == "enabled" && !deepseek) return RestrictReasoning(declared, {"enabled", "disabled"});
  return declared;
}

// "auto" and "off" become the empty effort before validation, so neither has to be among the
// offered options. Any other value, the empty one included, must pass Validate.
Result<std::string> configuredEffort(const Config& config) {
  const std::string effort = ExtraString(config, "effort");
  if (effort == "auto" || effort == "off") return std::string();
  if (Error err = ReasoningForConfig(config).Validate(config.model, effort)) return err;
  return effort;
}

ReasoningCapability Client::ReasoningCapability() const {
  return reasoning_.Clone();
}

// With "enabled" thinking, a native connection replays even when the effort is "disabled", while
// others do not. DeepSeek is answered with false because ReplayReasoningBlocks rebuilds its
// reasoning in a branch of its own.
bool Client::ReplaysReceivedThinking() const {
  if (deepseek_) return false;
  if (thinking_ == "adaptive") return true;
  return thinking_ == "enabled" && (native_anthropic_ || effort_ != "disabled");
}

bool Client::ReplaysSignedThinking() const {
  return native_anthropic_ && !deepseek_ && (thinking_ == "adaptive" || thinking_ == "enabled");
}

bool Client::DeepSeekThinkingEnabled() const {
  return deepseek_ && thinking_ != "disabled" && effort_ != "disabled";
}

// For DeepSeek, reasoning made only of whitespace does not count, but a tool call or search needs
// replay while thinking is on. With signed thinking, calls and searches need it even if the
// message holds no reasoning; other connections go by the reasoning alone.
bool Client::RequiresAssistantReasoningReplay(const Message& m) const {
  if (deepseek_) {
    if (!TrimSpace(m.reasoning_content).empty()) return true;
    return (!m.tool_calls.empty() || !m.server_search.empty()) && DeepSeekThinkingEnabled();
  }
  if (!ReplaysReceivedThinking()) return false;
  if (ReplaysSignedThinking()) {
    return HasReasoning(m) || UnfinishedReasoning(m) || !m.tool_calls.empty() || !m.server_search.empty();
  }
  return HasReasoning(m) || UnfinishedReasoning(m);
}

// Parts are trimmed, so stray spaces do not make a new identity, and separated by a NUL byte, so
// that "ab" and "c" differ from "a" and "bc".
std::string Client::MissingToolCallReasoningWarningIdentity() const {
  std::string out = "anthropic";
  for (std::string_view part : {std::string_view(name_), std::string_view(request_url_), std::string_view(model_),
                                std::string_view(deepseek_ ? "deepseek-anthropic" : "anthropic"),
                                std::string_view(thinking_), std::string_view(effort_)}) {
    out += '\0';
    out += TrimSpace(part);
  }
  return out;
}

provider::ReasoningReplayCapabilities Client::ReasoningReplayCapabilities() const {
  provider::ReasoningReplayCapabilities caps;
  caps.format = std::string(kReplayFormatAnthropicThinking);
  caps.require_signature = native_anthropic_ && !deepseek_;
  return caps;
}

// Turns unsigned thinking into ordinary text where a signature would be required to replay it.
// Thinking "plan" with content "done" becomes the content "plan", a blank line, "done". The
// message comes back unchanged with false if it has calls, searches or any signature, or if a
// single block is signed, carries data or is not of type "thinking".
std::pair<Message, bool> Client::ConvertReasoningReplay(const Message& m) const {
  if (!ReplaysSignedThinking() || m.role != kRoleAssistant || !m.tool_calls.empty() || !m.server_search.empty() ||
      !m.reasoning_signature.empty() || !m.responses_items.empty()) {
    return {m, false};
  }
  std::vector<std::string> texts;
  if (!m.thinking_blocks.empty()) {
    for (const ThinkingBlock& b : m.thinking_blocks) {
      if (b.type != "thinking" || !b.signature.empty() || !b.data.empty()) return {m, false};
      if (!b.thinking.empty()) texts.push_back(b.thinking);
    }
  } else if (!m.reasoning_content.empty()) {
    texts.push_back(m.reasoning_content);
  }
  if (texts.empty() || TrimSpace(Join(texts, "")).empty()) return {m, false};
  if (!m.content.empty()) texts.push_back(m.content);
  Message out = m;
  out.content = Join(texts, "\n\n");
  // Every reasoning field has to go, or the same text could be sent a second time as thinking and
  // the message would still count as holding reasoning or as unfinished.
  out.reasoning_content.clear();
  out.reasoning_signature.clear();
  out.reasoning_id.clear();
  out.reasoning_status.clear();
  out.reasoning_state.clear();
  out.thinking_blocks.clear();
  return {std::move(out), true};
}

// Uses the first source that applies, so reasoning is not sent twice: the stored blocks as
// received, then for DeepSeek the bare text without a signature, then for others the text together
// with its signature. Text lacking a signature is dropped outside DeepSeek.
std::vector<ContentBlock> Client::ReplayReasoningBlocks(const Message& m) const {
  std::vector<ContentBlock> out;
  if (ReplaysReceivedThinking() && !m.thinking_blocks.empty()) {
    for (const ThinkingBlock& b : m.thinking_blocks) {
      ContentBlock block;
      block.type = b.type;
      block.thinking = b.thinking;
      block.signature = b.signature;
      block.data = b.data;
      out.push_back(std::move(block));
    }
    return out;
  }
  if (deepseek_) {
    if (!m.reasoning_content.empty()) {
      ContentBlock block;
      block.type = "thinking";
      block.thinking = m.reasoning_content;
      out.push_back(std::move(block));
    }
    return out;
  }
  if (ReplaysReceivedThinking() && !m.reasoning_signature.empty()) {
    ContentBlock block;
    block.type = "thinking";
    block.thinking = m.reasoning_content;
    block.signature = m.reasoning_signature;
    out.push_back(std::move(block));
  }
  return out;
}

// Limits found for the gateway win over the DeepSeek figures. When neither applies, only the limit
// mode is set and the other fields keep their defaults.
provider::ContextBudgetPolicy Client::ContextBudgetPolicy() const {
  provider::ContextBudgetPolicy policy;
  policy.limit_mode = OutputLimitMode::kRequired;
  if (std::optional<OpenCodeGoModelLimits> limits = LookupOfficialOpenCodeGo("anthropic", base_url_, model_)) {
    policy.window_mode = ContextWindowMode::kShared;
    policy.auto_output_tokens = limits->max_output;
    policy.max_output_tokens = limits->max_output;
  } else if (deepseek_) {
    policy.window_mode = ContextWindowMode::kShared;
    policy.auto_output_tokens = 384000;
    policy.max_output_tokens = 384000;
  }
  return policy;
}

}  // namespace tw::provider::anthropic
