#pragma once

// The permission policy: a default mode and four ordered rule lists, deciding
// allow, ask or deny for a tool call. Shell commands are decided with their
// approval level and, when compound, segment by segment: deny and ask rules
// see the raw command text, allow rules may allow a pattern only for plain
// commands. Deny rules also see every command the line may run
// (shellparse::CommandsOfLine), and a line whose commands a deny rule may
// name, depending on words not fixed before it runs, is asked, not allowed by
// the mode.
//
// A Policy is a value; its operations only read it, so any number of threads
// may decide with one policy at once as long as nothing changes its lists
// meanwhile (the Gate serialises its own changes).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "permission/rule.h"

namespace tw::permission {

enum class Decision : int { kAllow = 0, kAsk = 1, kDeny = 2 };

// "allow", "ask", "deny", or "unknown" for any other value.
std::string_view DecisionString(Decision d);
// Trimmed and lower-cased: "deny" and "allow"; every other text gives ask.
Decision ParseDecision(std::string_view text);

struct Policy {
  Decision mode = Decision::kAsk;
  std::vector<Rule> allow;
  std::vector<Rule> ask;
  std::vector<Rule> deny;
  std::vector<Rule> session_allow;
  // The other names under which a file tool's path or a file a shell line
  // reads or writes is held against the deny and ask rules, besides the
  // path as given: its resolved form (absolute, links resolved) and that
  // form relative to the workspace, so that a link to a protected file is
  // refused like the file. Unset: paths are judged as given. Allow rules see
  // the given path only. Called on the deciding thread; must be thread-safe.
  std::function<std::vector<std::string>(std::string_view path)> path_aliases;

  // A copy whose session-allow list gains the valid rules of `rule_texts`.
  Policy WithSessionAllow(const std::vector<std::string>& rule_texts) const;

  Decision Decide(std::string_view tool, bool read_only, std::string_view raw_args) const;
  Decision DecideSubjects(std::string_view tool, bool read_only, const std::vector<std::string>& subjects) const;
  Decision DecideSubject(std::string_view tool, bool read_only, std::string_view subject) const;
  // True when a deny rule matches the call: its raw text or, for the shell,
  // one of the commands the line may run.
  bool ExplicitlyDenies(std::string_view tool, std::string_view raw_args) const;
  // The text of the ask or deny rule behind a decision, or nullopt.
  std::optional<std::string> MatchedRule(std::string_view tool, Decision decision, std::string_view raw_args) const;
};

// A policy from a mode text and rule texts; texts that are not rules are dropped.
Policy New(std::string_view mode, const std::vector<std::string>& allow, const std::vector<std::string>& ask,
           const std::vector<std::string>& deny);

// The display text of a rule: Tool, Tool(subject), or Tool=subject for a literal.
std::string ruleConfigString(const Rule& rule);

}  // namespace tw::permission
