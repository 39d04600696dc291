/*
 * Works out which reasoning settings a connection offers and turns the configured effort into the
 * value to use. The protocol setting, or failing that the host and model, selects a family;
 * ReasoningForConfig maps the family to its options and then applies the user's declared efforts
 * and thinking setting. configuredEffort checks a setting against those options, while
 * normalizeConfiguredEffort applies each family's own rules to flags the caller has already worked
 * out. RegisterReasoningFunction makes the capability lookup available under the adapter's name.
 */
#include "provider/openai/reasoning.h"

#include <algorithm>
#include <mutex>

#include "base/strings.h"
#include "provider/openai/vendor.h"
#include "provider/opencode_go_contract.h"
#include "provider/reasoning_config.h"

namespace tw::provider::openai {

namespace {

const std::string* ExtraString(const Config& config, std::string_view key) {
  return config.Extra<std::string>(key);
}

// Compares the exact spelling, and decides whether ReasoningForConfig offers "low".
bool DeepSeekLowModel(std::string_view model) {
  return model == "deepseek-v4-flash" || model == "deepseek-v4-pro" || IsOfficialDeepSeekVisionModel(model);
}

// The same models, compared without case, as the construction rules do.
bool DeepSeekLowModelFolded(std::string_view model) {
  const std::string m = ToLower(TrimSpace(model));
  return m == "deepseek-v4-flash" || m == "deepseek-v4-pro" || IsOfficialDeepSeekVisionModel(m);
}

Error NotListed(const effortRuleInput& in, std::string_view effort) {
  return Errorf("openai: provider %q: effort %q is not listed in supported_efforts: [%s]", in.name, effort,
                Join(in.efforts, " "));
}

}  // namespace

// An unrecognised value gives the same result as no setting, so detectReasoningFamily falls back
// to looking at the host.
std::string normalizeReasoningProtocol(const std::string* setting) {
  if (setting == nullptr) return "";
  std::string p = ToLower(TrimSpace(*setting));
  if (p == "glm" || p == "none" || p == "openai" || p == "kimi-k3" || p == "deepseek") return p;
  return "";
}

// A named protocol switches all host checks off: "openai" on a Zhipu URL gives kOpenAIEffort, not
// kZhipu. The first match wins, so the Kimi K3 test, which also looks at the model, takes
// precedence over the tests that look at the host alone.
reasoningFamily detectReasoningFamily(std::string_view p, std::string_view base_url, std::string_view model) {
  const bool hosts = p.empty();
  if (p == "none") return reasoningFamily::kNone;
  if (p == "kimi-k3" || (hosts && usesKimiK3Contract(p, base_url, model))) return reasoningFamily::kKimiK3;
  if (p == "glm" || (hosts && IsZhipu(base_url))) return reasoningFamily::kZhipu;
  if (hosts && IsLongCat(base_url)) return reasoningFamily::kLongCat;
  if (hosts && IsMiniMax(base_url)) return reasoningFamily::kMiniMax;
  if (p == "deepseek" || (hosts && IsDeepSeek(base_url))) return reasoningFamily::kDeepSeek;
  if (hosts && IsOllamaCloud(base_url)) return reasoningFamily::kOllamaCloud;
  if (p == "openai" || (hosts && IsMiMo(base_url))) return reasoningFamily::kOpenAIEffort;
  return reasoningFamily::kUnknown;
}

ReasoningCapability ReasoningForConfig(const Config& input) {
  // Everything below must read this result and not the input, or the contract's changes would be
  // lost.
  const Config config = ApplyOpenCodeGoContract("openai", input);
  const std::string p = normalizeReasoningProtocol(ExtraString(config, "reasoning_protocol"));
  const reasoningFamily family = detectReasoningFamily(p, config.base_url, config.model);
  ReasoningCapability cap;
  switch (family) {
    case reasoningFamily::kNone:
      // Makes the list present but empty, which is different from leaving it unset.
      cap.options.emplace();
      return cap;
    // Returns at once, so neither declared efforts nor the thinking setting alter these options.
    case reasoningFamily::kKimiK3:
      return ReasoningCapability{ReasoningOptions({"low", "high", "max"}), "max", false};
    case reasoningFamily::kZhipu:
    case reasoningFamily::kLongCat:
      cap = ReasoningCapability{ReasoningOptions({"enabled", "disabled"}), "enabled", false};
      break;
    case reasoningFamily::kMiniMax:
      cap = ReasoningCapability{ReasoningOptions({"adaptive", "disabled"}), "adaptive", false};
      break;
    case reasoningFamily::kDeepSeek:
      cap = ReasoningCapability{DeepSeekLowModel(config.model) ? ReasoningOptions({"disabled", "low", "high", "max"})
                                                               : ReasoningOptions({"disabled", "high", "max"}),
                                "high", false};
      break;
    case reasoningFamily::kOllamaCloud:
      cap = ReasoningCapability{ReasoningOptions({"none", "low", "medium", "high", "max"}), "", false};
      break;
    case reasoningFamily::kOpenAIEffort:
      cap = ReasoningCapability{ReasoningOptions({"low", "medium", "high"}), "", false};
      break;
    case reasoningFamily::kUnknown:
      cap = ReasoningCapability{std::vector<ReasoningOption>{}, "", true};
      break;
  }
  cap = DeclaredReasoning(cap, config);
  // Runs after DeclaredReasoning, so that a declared list is still held to the words
  // normalizeConfiguredEffort accepts for these families.
  if (family == reasoningFamily::kZhipu || family == reasoningFamily::kLongCat) {
    cap = RestrictReasoning(cap, {"enabled", "disabled"});
  } else if (family == reasoningFamily::kMiniMax) {
    cap = RestrictReasoning(cap, {"adaptive", "disabled"});
  }
  // Placed last so that disabled thinking overrides the family's options and the declared ones
  // alike.
  if (configuredThinkingType(ExtraString(config, "thinking")) == "disabled") {
    cap = ReasoningCapability{ReasoningOptions({"disabled"}), "disabled", false};
  }
  return cap;
}

Result<std::string> configuredEffort(const Config& config) {
  const std::string* setting = ExtraString(config, "effort");
  const std::string effort = setting ? *setting : std::string();
  const std::string* protocol = ExtraString(config, "reasoning_protocol");
  // These cases skip validation and hand the setting back as written, since "auto" and "off" need
  // not appear among a family's options.
  if (effort == "auto" || effort == "off" || (protocol && *protocol == "none") ||
      configuredThinkingType(ExtraString(config, "thinking")) == "disabled") {
    return effort;
  }
  TW_TRY(ReasoningForConfig(config).Validate(config.model, effort));
  return effort;
}

// The family flags are tested in a fixed order and the first one set decides. Errors name the
// provider, so that a user with several connections can find the setting at fault.
Result<normalizedEffort> normalizeConfiguredEffort(const effortRuleInput& in, std::string_view raw) {
  std::string effort(raw);
  if (in.none) return normalizedEffort{};
  if (in.deepseek) {
    if (in.thinking_disabled) return normalizedEffort{};
    // Without a declared list, the two levels these models lack are moved to "high"; for other
    // models "medium" runs on to the error at the end of this block.
    if (DeepSeekLowModelFolded(in.model) && !in.explicit_efforts && (effort == "medium" || effort == "xhigh")) {
      effort = "high";
    }
    // The default is filled in before the list is consulted, so it must be listed too: with
    // supported_efforts [low, max], an empty setting becomes "high" and is refused.
    if (effort.empty() || effort == "off") effort = "high";
    if (effort == "disabled") {
      if (in.explicit_efforts && !supportsEffort(in.efforts, effort)) return NotListed(in, effort);
      // The only result with the second field true; the effort is left empty.
      return normalizedEffort{"", true};
    }
    if (in.explicit_efforts) {
      if (!supportsEffort(in.efforts, effort)) return NotListed(in, effort);
      return normalizedEffort{effort, false};
    }
    if (effort == "high" || effort == "max") return normalizedEffort{effort, false};
    if (effort == "low") {
      if (DeepSeekLowModelFolded(in.model)) return normalizedEffort{effort, false};
      return Errorf(
          "openai: provider %q uses DeepSeek thinking; effort low requires deepseek-v4-flash, deepseek-v4-pro, "
          "deepseek-v4-flash-vision-exp, or explicit supported_efforts",
          in.name);
    }
    return Errorf("openai: provider %q uses DeepSeek thinking; effort must be low, high, max, or disabled", in.name);
  }
  if (in.minimax) {
    // Only this family trims and folds case; the others compare the effort as written.
    effort = ToLower(TrimSpace(effort));
    if (effort.empty() || effort == "adaptive" || effort == "disabled") return normalizedEffort{effort, false};
    return Errorf("openai: provider %q uses MiniMax thinking; effort must be adaptive or disabled", in.name);
  }
  if (in.zhipu || in.longcat) {
    if (effort.empty() || effort == "enabled" || effort == "disabled") return normalizedEffort{effort, false};
    return Errorf("openai: provider %q uses %s thinking; effort must be enabled or disabled", in.name,
                  in.zhipu ? "Zhipu" : "LongCat");
  }
  if (in.ollama_cloud) {
    // All the words for no thinking give the same empty result as no setting.
    if (effort.empty() || effort == "off" || effort == "none" || effort == "disabled") return normalizedEffort{};
    if (effort == "low" || effort == "medium" || effort == "high" || effort == "max") {
      return normalizedEffort{effort, false};
    }
    // This family has no "xhigh", so it is raised to the top level.
    if (effort == "xhigh") return normalizedEffort{"max", false};
    return Errorf("openai: provider %q uses Ollama Cloud thinking; effort must be none, low, medium, high, or max",
                  in.name);
  }
  if (effort.empty()) return normalizedEffort{};
  // A declared list replaces the built-in rules below: "max" is kept as "max" if listed, while
  // without a list it is lowered to "high".
  if (in.explicit_efforts) {
    if (!supportsEffort(in.efforts, effort)) return NotListed(in, effort);
    return normalizedEffort{effort, false};
  }
  if (effort == "low" || effort == "medium" || effort == "high") return normalizedEffort{effort, false};
  if (effort == "max") return normalizedEffort{"high", false};
  return Errorf("openai: provider %q: effort must be low, medium, or high", in.name);
}

void RegisterReasoningFunction() {
  static std::once_flag once;
  // Safe to call repeatedly and from several threads; a function already registered under this
  // name is kept.
  std::call_once(once, [] {
    if (LookupReasoning("openai") == nullptr) provider::RegisterReasoning("openai", ReasoningForConfig);
  });
}

}  // namespace tw::provider::openai
