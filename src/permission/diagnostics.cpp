/*
 * Finds rule texts that parse but can never match a call, and builds the text to write instead.
 * Each text is parsed, its tool part is tested for a stray parenthesis and then for white space,
 * and either finding turns the shell words into a Bash(...) rule where it can. Nothing here keeps
 * state, so the result depends only on the texts and their list name.
 */
#include "permission/diagnostics.h"

#include "base/strings.h"
#include "permission/rule.h"

namespace tw::permission {

namespace {

bool hasSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    if (r.size == 0) break;
    // A malformed byte decodes as kRuneError with size 1; it is stepped over and never counts as
    // white space.
    if (!(r.rune == kRuneError && r.size == 1) && IsSpaceRune(r.rune)) return true;
    s.remove_prefix(r.size);
  }
  return false;
}

}  // namespace

std::string bashRuleSuggestion(std::string_view list, std::string_view tool, std::string_view subject,
                               bool /*literal*/) {
  std::string t(TrimSpace(tool));
  std::string s(TrimSpace(subject));
  if (!s.empty()) return "Bash(" + t + " " + s + ")";
  // Without a subject the form depends on the list: "git push" becomes Bash(git push) for allow,
  // but Bash(git push:*) for ask and deny.
  if (list == "allow") return "Bash(" + t + ")";
  return "Bash(" + t + ":*)";
}

std::string closedSubjectSuggestion(std::string_view list, std::string_view text) {
  std::string closed = std::string(text) + ")";
  auto rule = ParseRule(closed);
  if (!rule) return closed;
  // Closing the text can reveal a command in the tool's place: "npm run(build" closes to "npm
  // run(build)", whose tool "npm run" has a space, so Bash(npm run build) is offered.
  if (hasSpace(rule->tool)) return bashRuleSuggestion(list, rule->tool, rule->subject, rule->literal);
  return closed;
}

std::optional<UnmatchableRule> unmatchableRule(std::string_view list, std::string_view text) {
  auto rule = ParseRule(text);
  if (!rule) return std::nullopt;
  std::string trimmed(TrimSpace(text));
  // Tested before white space, because an unclosed "Bash(git push" also has a space in its tool
  // name and would otherwise be reported as the wrong defect.
  if (!rule->literal && rule->tool.find('(') != std::string::npos) {
    return UnmatchableRule{std::string(list), trimmed, RuleDefect::kUnclosedSubject,
                           closedSubjectSuggestion(list, trimmed)};
  }
  if (hasSpace(rule->tool)) {
    return UnmatchableRule{std::string(list), trimmed, RuleDefect::kToolNameHasSpace,
                           bashRuleSuggestion(list, rule->tool, rule->subject, rule->literal)};
  }
  return std::nullopt;
}

std::vector<UnmatchableRule> UnmatchableRules(const std::vector<std::string>& allow,
                                              const std::vector<std::string>& ask,
                                              const std::vector<std::string>& deny) {
  std::vector<UnmatchableRule> out;
  for (const auto& [name, texts] : {std::pair<std::string_view, const std::vector<std::string>*>{"allow", &allow},
                                    {"ask", &ask},
                                    {"deny", &deny}}) {
    for (const std::string& t : *texts) {
      if (auto f = unmatchableRule(name, t)) out.push_back(std::move(*f));
    }
  }
  return out;
}

}  // namespace tw::permission
