/*
 * Decides whether a hook applies to a tool call: events without matchers pass at once, and others
 * go through an anchored RE2 pattern tested against the names the hook's payload format uses.
 */
#include "hook/matcher.h"

#include <re2/re2.h>

#include <memory>

#include "base/strings.h"

namespace tw::hook {

namespace {

std::unique_ptr<RE2> compileAnchored(std::string_view matcher) {
  RE2::Options options;
  options.set_log_errors(false);
  // The group keeps both anchors around every branch: bash|pwsh becomes ^(?:bash|pwsh)$.
  std::string pattern = "^(?:" + std::string(matcher) + ")$";
  return std::make_unique<RE2>(pattern, options);
}

}  // namespace

bool UsesToolMatcher(std::string_view event) {
  return event == kPreToolUse || event == kPostToolUse || event == kPostToolUseFailure || event == kPermissionRequest;
}

bool MatchesTool(std::string_view tool, const ResolvedHook& hook) {
  if (!UsesToolMatcher(hook.event)) return true;
  if (hook.match.empty() || hook.match == "*") return true;
  std::unique_ptr<RE2> re = compileAnchored(hook.match);
  if (!re->ok()) return false;
  auto matches = [&](std::string_view name) { return RE2::FullMatch(name, *re); };
  if (hook.payload_format == kPayloadClaude) {
    // When a tool has an alias list, that list alone decides; ClaudeToolName is not consulted.
    if (const std::vector<std::string>* aliases = ClaudeToolMatchAliases(tool)) {
      for (const std::string& a : *aliases) {
        if (matches(a)) return true;
      }
      return false;
    }
    return matches(ClaudeToolName(tool));
  }
  if (matches(tool)) return true;
  // A matcher written for bash or powershell thus also covers pwsh, but not the reverse.
  if (tool == "pwsh") {
    for (std::string_view alt : {"bash", "Bash", "powershell", "PowerShell"}) {
      if (matches(alt)) return true;
    }
  }
  return false;
}

std::string ValidateMatcher(std::string_view matcher) {
  std::string_view m = TrimSpace(matcher);
  if (m.empty() || m == "*") return "";
  std::unique_ptr<RE2> re = compileAnchored(m);
  if (!re->ok()) return "invalid matcher regex: " + re->error();
  return "";
}

}  // namespace tw::hook
