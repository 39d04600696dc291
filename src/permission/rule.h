#pragma once

// Permission rules: the text in which users, configuration files and
// remembered approvals write them, the canonical tool names that rules and
// calls are compared under, the subject taken from a tool call's JSON
// arguments, and the matching of rules against calls and against other rules.
//
// Rule texts:
//   Tool                  every call of the tool
//   Tool(pattern)         a subject glob: "*" any run of bytes ("/" included), "?" one byte
//   Bash(cmd words:*)     a shell command prefix, compared word by word
//   Tool("exact")         a literal subject given as a JSON string
//
// Everything here is pure and safe on any number of threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::shellparse {
struct LineCommand;
}  // namespace tw::shellparse

namespace tw::permission {

// One permission rule. Lists of rules are ordered and may hold duplicates.
struct Rule {
  std::string tool;      // as written, trimmed
  std::string subject;   // empty: every call of the tool
  bool literal = false;  // the subject was a JSON string, compared byte for byte
  friend bool operator==(const Rule&, const Rule&) = default;
};

// The rule of a text, or nullopt when the text is not a rule.
std::optional<Rule> ParseRule(std::string_view text);

// The canonical name of a tool name: "bash" for the shell spellings,
// "file_mutation" for "Edit", "edit" and "file_mutation", else the name.
std::string canonicalRuleTool(std::string_view name);
// Whether name is the shell tool under any of its names.
bool isCanonicalBash(std::string_view name);
// "edit_file", "move_file", "multi_edit", "write_file", "delete_range",
// "delete_symbol", "notebook_edit".
bool IsFileMutationTool(std::string_view tool);
// "read_file", "grep", "glob", "ls", "view_image": a rule for read_file
// covers all five, on the path they read.
bool IsFileReadTool(std::string_view tool);

// The subjects of a call's raw JSON arguments, and the first of them (or "").
std::vector<std::string> Subjects(std::string_view raw_args);
std::string Subject(std::string_view raw_args);

// Whether the rule text would allow this call through the allow-list test.
bool RuleMatchesString(std::string_view rule_text, std::string_view tool, std::string_view subject);
// Whether every call that rule B allows is also allowed by rule A.
bool RuleCoversString(std::string_view a, std::string_view b);

// Byte-wise glob, anchored at both ends: "*" any run of bytes, "?" one byte.
bool matchGlob(std::string_view pattern, std::string_view s);

// Rule against call tool; between two rules.
bool ruleToolMatches(std::string_view rule_tool, std::string_view call_tool);
bool ruleToolCompatible(std::string_view a_tool, std::string_view b_tool);

// The base of a shell prefix subject ("npm run:*" -> "npm run"), or nullopt.
std::optional<std::string> bashPrefixBase(std::string_view subject);
bool bashPrefixMatches(std::string_view base, std::string_view command);
bool rawBashPrefixMatches(std::string_view base, std::string_view command);
bool isCaseInsensitivePowerShellCmdlet(std::string_view word);

bool ruleSubjectMatches(const Rule& rule, std::string_view s);
bool rawRuleSubjectMatches(const Rule& rule, std::string_view s);

// How a rule bears on one command that a shell line may run
// (shellparse::CommandsOfLine): it names the command, it may name it
// depending on the words that are not fixed before the line runs, or it
// cannot. The command is compared by its words: a prefix rule word by word
// (the command name also by its base name, so /bin/rm is rm), a pattern or a
// literal subject with the words joined by single blanks.
enum class CommandMatch { kNo, kMaybe, kYes };
// A prefix rule naming options matches them in any order and grouping, by
// their letters (see rule.cpp), and skips git's options before its
// subcommand.
CommandMatch ruleMatchesCommand(const Rule& rule, const shellparse::LineCommand& command);
// The same with the rule's prefix words read once (rulePrefixWords): nullopt
// for a rule that is not a shell prefix, empty for a prefix that is not
// static.
std::optional<std::vector<std::string>> rulePrefixWords(const Rule& rule);
CommandMatch ruleMatchesCommand(const Rule& rule, const std::optional<std::vector<std::string>>& prefix,
                                const shellparse::LineCommand& command);

// The program a shell rule names, as a glob over a program's base name: the
// first word of its prefix or subject ("rm" for Bash(rm -rf:*)), or "*" when
// it may name any program.
std::string ruleProgramName(const Rule& rule);

// List matchers; each stops at the first rule that matches.
bool matchAny(const std::vector<Rule>& rules, std::string_view tool, std::string_view subject);
bool matchAnyRaw(const std::vector<Rule>& rules, std::string_view tool, std::string_view subject);
// matchAnyRaw for a subject known not to be one simple command when
// `maybe_simple` is false.
bool matchAnyRawOf(const std::vector<Rule>& rules, std::string_view tool, std::string_view subject, bool maybe_simple);
bool matchAnyExact(const std::vector<Rule>& rules, std::string_view tool, std::string_view subject);
bool matchAnyAllow(const std::vector<Rule>& rules, std::string_view tool, std::string_view subject);
// matchAnyAllow for a subject whose approval level is known.
bool matchAnyAllowAtLevel(const std::vector<Rule>& rules, std::string_view tool, std::string_view subject,
                          uint8_t level);

}  // namespace tw::permission
