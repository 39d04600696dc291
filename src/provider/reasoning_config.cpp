/*
 * Settles the reasoning capability of a connection from its settings or from the function
 * registered for its kind, and checks a wanted effort against a live provider. The functions are
 * independent of each other and share only the capability type.
 */
#include "provider/reasoning_config.h"

#include <algorithm>
#include <vector>

#include "base/strings.h"

namespace tw::provider {

ReasoningCapability DeclaredReasoning(const ReasoningCapability& fallback, const Config& config) {
  ReasoningCapability out = fallback;
  if (const auto* declared = config.Extra<std::vector<std::string>>("supported_efforts")) {
    std::vector<std::string> kept;
    for (const std::string& e : *declared) {
      const std::string_view t = TrimSpace(e);
      if (t.empty() || t == "auto") continue;
      if (std::find(kept.begin(), kept.end(), e) != kept.end()) continue;
      kept.push_back(e);
    }
    // A list holding only blanks and "auto" leaves the fallback whole, its unknown flag included;
    // otherwise all three fields are replaced.
    if (!kept.empty()) {
      out = ReasoningCapability{ReasoningOptions(kept), kept.front(), false};
    }
  }
  if (const auto* def = config.Extra<std::string>("default_effort"); def && !def->empty()) {
    out.default_effort = *def;
  }
  return out;
}

ReasoningCapability ReasoningForConfig(std::string_view kind, const Config& config) {
  const ReasoningFactory* fn = LookupReasoning(kind);
  // Covers both a kind with no entry and an entry holding an empty function.
  if (fn == nullptr || !*fn) {
    return ReasoningCapability{std::vector<ReasoningOption>{}, "", true};
  }
  return (*fn)(config).Clone();
}

std::string PreferredReasoning(const Provider* provider, std::string_view effort) {
  const auto* rp = dynamic_cast<const ReasoningProvider*>(provider);
  if (rp == nullptr) return "";
  // An Error tests true when it holds a failure, so this is the refusal branch.
  if (rp->ReasoningCapability().Validate("", effort)) return "";
  return std::string(effort);
}

}  // namespace tw::provider
