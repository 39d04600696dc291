// Reasoning efforts, replay answers and budget policies of a connection.

#include "base/strings.h"
#include "provider/normalize.h"
#include "provider/opencode_go.h"
#include "provider/opencode_go_contract.h"
#include "provider/reasoning_config.h"
#include "provider/responses/client.h"

namespace tw::provider::responses {

// The contract is applied first, and everything after it reads the adjusted copy, not the input.
ReasoningCapability ReasoningForConfig(const provider::Config& input) {
  const provider::Config config = ApplyOpenCodeGoContract("responses", input);
  const std::string* p = config.Extra<std::string>("reasoning_protocol");
  const std::string protocol = p ? *p : std::string();
  // Returns before DeclaredReasoning, so nothing declared in the configuration is merged in. The
  // options are present but empty.
  if (protocol == "none") {
    ReasoningCapability none;
    none.options.emplace();
    return none;
  }
  ReasoningCapability base;
  const std::string vendor = DetectVendor(config.base_url);
  // The vendor found from the address is tested before the "openai" protocol, so a mimo address
  // with that protocol still gets the mimo list, including "none" as an effort.
  if (protocol == "deepseek" || (vendor == "deepseek")) {
    base.options = ReasoningOptions({"none", "low", "high", "max"});
    base.default_effort = "high";
  } else if (vendor == "mimo") {
    base.options = ReasoningOptions({"none", "low", "medium", "high"});
  } else if (protocol == "openai") {
    base.options = ReasoningOptions({"low", "medium", "high"});
  } else {
    // The options are as empty as for "none"; the unknown flag is what tells the two apart.
    base.options.emplace();
    base.unknown = true;
  }
  return DeclaredReasoning(base, config);
}

// Case and surrounding blanks do not matter: " OFF " counts as disabled. An empty effort does not.
bool responsesReasoningDisabled(std::string_view effort) {
  const std::string e = ToLowerASCII(TrimSpace(effort));
  return e == "off" || e == "none" || e == "disabled";
}

// The first argument has no influence on the result; only the effort decides.
int64_t responsesAutoOutputBudget(std::string_view, std::string_view effort) {
  if (responsesReasoningDisabled(effort)) return AutoOutputBudget(false, effort);
  return AutoOutputBudget(true, effort);
}

ReasoningCapability Client::ReasoningCapability() const {
  return reasoning_.Clone();
}

bool Client::RequiresToolCallReasoning() const {
  return caps_.toolCallReasoning && !responsesReasoningDisabled(effort_);
}

// "flash" anywhere in the model name, in any case, suppresses the warning.
bool Client::WarnOnMissingToolCallReasoning() const {
  return RequiresToolCallReasoning() && !caps_.singleSegmentReasoning &&
         !Contains(ToLowerASCII(TrimSpace(model_)), "flash");
}

// The NUL before each part keeps neighbours apart: "ab", "c" and "a", "bc" give different
// identities. The result must be handled with its length, as a C string would end after
// "responses".
std::string Client::MissingToolCallReasoningWarningIdentity() const {
  std::string out = "responses";
  for (std::string_view part : {std::string_view(name_), std::string_view(request_url_), std::string_view(model_),
                                std::string_view(vendor_), std::string_view(mode_), std::string_view(effort_)}) {
    out += '\0';
    out += TrimSpace(part);
  }
  return out;
}

// A replayable stored item is enough by itself, even with reasoning disabled. Otherwise the
// message needs tool calls or reasoning text, so a plain answer returns false.
bool Client::RequiresAssistantReasoningReplay(const Message& m) const {
  for (const json::RawMessage& item : m.responses_items) {
    if (IsReplayableResponsesReasoning(item.str())) return true;
  }
  return RequiresToolCallReasoning() && (!m.tool_calls.empty() || !m.reasoning_content.empty());
}

provider::ReasoningReplayCapabilities Client::ReasoningReplayCapabilities() const {
  provider::ReasoningReplayCapabilities caps;
  caps.format = std::string(kReplayFormatResponsesItems);
  if (RequiresToolCallReasoning()) caps.empty_fallback = "omit-item";
  return caps;
}

provider::ContextBudgetPolicy Client::ContextBudgetPolicy() const {
  provider::ContextBudgetPolicy policy;
  // Limits found by this lookup take precedence over the vendor's, and only this branch sets the
  // limit mode. When neither branch applies, the policy keeps its defaults.
  if (std::optional<OpenCodeGoModelLimits> limits = LookupOfficialOpenCodeGo("responses", base_url_, model_)) {
    policy.window_mode = ContextWindowMode::kShared;
    policy.auto_output_tokens = limits->max_output;
    policy.max_output_tokens = limits->max_output;
    policy.limit_mode = OutputLimitMode::kAlways;
  } else if (vendor_ == "deepseek") {
    policy.window_mode = ContextWindowMode::kShared;
    policy.auto_output_tokens = 384000;
    policy.max_output_tokens = 384000;
  }
  return policy;
}

// Both members follow the same condition, so they are either both set or both unset.
provider::SharedWindowInputPolicy Client::SharedWindowInputPolicy() const {
  const bool deepseek = vendor_ == "deepseek";
  return provider::SharedWindowInputPolicy{deepseek, deepseek};
}

}  // namespace tw::provider::responses
