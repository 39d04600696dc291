#pragma once

// Rule texts that are well formed but can never match a tool call: a shell
// command written where a tool name belongs, and a subject whose closing
// parenthesis is missing. Each finding comes with the text to write instead.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::permission {

enum class RuleDefect : int {
  kToolNameHasSpace = 0,  // the tool name holds white space, so it names no tool
  kUnclosedSubject = 1,   // "(" without a closing ")": the whole text is read as a tool name
};

struct UnmatchableRule {
  std::string list;  // "allow", "ask" or "deny"
  std::string rule;  // the text, trimmed
  RuleDefect defect = RuleDefect::kToolNameHasSpace;
  std::string suggestion;
  friend bool operator==(const UnmatchableRule&, const UnmatchableRule&) = default;
};

// Findings for the allow texts, then the ask texts, then the deny texts.
std::vector<UnmatchableRule> UnmatchableRules(const std::vector<std::string>& allow,
                                              const std::vector<std::string>& ask,
                                              const std::vector<std::string>& deny);

std::optional<UnmatchableRule> unmatchableRule(std::string_view list, std::string_view text);
std::string closedSubjectSuggestion(std::string_view list, std::string_view text);
std::string bashRuleSuggestion(std::string_view list, std::string_view tool, std::string_view subject, bool literal);

}  // namespace tw::permission
