#include "permission/policy.h"

#include "base/strings.h"
#include "permission/approval.h"
#include "shellparse/shellparse.h"

namespace tw::permission {

namespace {

std::vector<Rule> parseRules(const std::vector<std::string>& texts) {
  std::vector<Rule> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) {
    if (auto r = ParseRule(t)) out.push_back(std::move(*r));
  }
  return out;
}

// What the deny rules say of the commands a shell line may run: the first
// rule (in list order) that names one of them, and whether some rule may name
// one, depending on words that are not fixed before the line runs.
struct denyScan {
  const Rule* rule = nullptr;
  bool undecided = false;
};

denyScan scanDenyCommands(const std::vector<Rule>& deny, std::string_view tool, std::string_view line) {
  denyScan out;
  std::vector<const Rule*> rules;
  for (const Rule& r : deny) {
    if (ruleToolMatches(r.tool, tool)) rules.push_back(&r);
  }
  if (rules.empty() || TrimSpace(line).empty()) return out;
  std::vector<shellparse::LineCommand> commands = shellparse::CommandsOfLine(line);
  for (const Rule* r : rules) {
    for (const shellparse::LineCommand& c : commands) {
      CommandMatch m = ruleMatchesCommand(*r, c);
      if (m == CommandMatch::kYes) {
        out.rule = r;
        return out;
      }
      if (m == CommandMatch::kMaybe) out.undecided = true;
    }
  }
  return out;
}

std::vector<std::string> subjectsOrEmpty(std::string_view raw_args) {
  auto subjects = Subjects(raw_args);
  if (subjects.empty()) subjects.emplace_back();
  return subjects;
}

}  // namespace

std::string_view DecisionString(Decision d) {
  switch (d) {
    case Decision::kAllow:
      return "allow";
    case Decision::kAsk:
      return "ask";
    case Decision::kDeny:
      return "deny";
  }
  return "unknown";
}

Decision ParseDecision(std::string_view text) {
  std::string t = ToLower(TrimSpace(text));
  if (t == "deny") return Decision::kDeny;
  if (t == "allow") return Decision::kAllow;
  return Decision::kAsk;
}

Policy New(std::string_view mode, const std::vector<std::string>& allow, const std::vector<std::string>& ask,
           const std::vector<std::string>& deny) {
  Policy p;
  p.mode = ParseDecision(mode);
  p.allow = parseRules(allow);
  p.ask = parseRules(ask);
  p.deny = parseRules(deny);
  return p;
}

Policy Policy::WithSessionAllow(const std::vector<std::string>& rule_texts) const {
  Policy p = *this;
  for (Rule& r : parseRules(rule_texts)) p.session_allow.push_back(std::move(r));
  return p;
}

Decision Policy::Decide(std::string_view tool, bool read_only, std::string_view raw_args) const {
  return DecideSubjects(tool, read_only, Subjects(raw_args));
}

Decision Policy::DecideSubjects(std::string_view tool, bool read_only, const std::vector<std::string>& subjects) const {
  if (subjects.empty()) return DecideSubject(tool, read_only, "");
  bool asked = false;
  for (const std::string& s : subjects) {
    Decision d = DecideSubject(tool, read_only, s);
    if (d == Decision::kDeny) return Decision::kDeny;
    if (d == Decision::kAsk) asked = true;
  }
  return asked ? Decision::kAsk : Decision::kAllow;
}

Decision Policy::DecideSubject(std::string_view tool, bool read_only, std::string_view subject) const {
  if (!isCanonicalBash(tool)) {
    if (matchAny(deny, tool, subject)) return Decision::kDeny;
    if (matchAny(session_allow, tool, subject)) return Decision::kAllow;
    if (matchAny(ask, tool, subject)) return Decision::kAsk;
    if (matchAny(allow, tool, subject)) return Decision::kAllow;
    if (read_only) return Decision::kAllow;
    return mode;
  }
  uint8_t level = classifyBashApproval(subject);
  std::vector<std::string> segments = DecomposeBashCommand(subject);
  if (matchAnyRaw(deny, tool, subject)) return Decision::kDeny;
  // A denied segment denies the whole line before any ask rule that matches
  // the line's text can turn it into a question.
  for (const std::string& seg : segments) {
    if (matchAnyRaw(deny, tool, seg)) return Decision::kDeny;
  }
  // Every command the line may run, at any depth and behind any wrapper, is
  // held against the deny rules. A line with commands whose words are not
  // fixed may run what a deny rule names: the mode alone never allows it.
  denyScan scan = scanDenyCommands(deny, tool, subject);
  if (scan.rule != nullptr) return Decision::kDeny;
  const Decision by_mode = mode == Decision::kAllow && scan.undecided ? Decision::kAsk : mode;
  if (matchAnyExact(session_allow, tool, subject)) return Decision::kAllow;
  if (level == 0 && segments.empty() && matchAnyAllow(session_allow, tool, subject)) return Decision::kAllow;
  if (matchAnyRaw(ask, tool, subject)) return Decision::kAsk;
  if (matchAnyExact(allow, tool, subject)) return Decision::kAllow;
  if (!segments.empty()) {
    // decideBashSegments: a compound command is allowed only when every segment is.
    Decision result = Decision::kAllow;
    for (const std::string& seg : segments) {
      bool hint = read_only || isReadOnlyBashSubject(seg);
      Decision d = DecideSubject("bash", hint, seg);
      if (d == Decision::kDeny) return Decision::kDeny;
      if (d == Decision::kAsk) result = Decision::kAsk;
    }
    return result;
  }
  if (level == 2) return by_mode;
  if (level == 1) return read_only ? Decision::kAllow : by_mode;
  if (matchAnyAllow(allow, tool, subject) || read_only) return Decision::kAllow;
  return by_mode;
}

bool Policy::ExplicitlyDenies(std::string_view tool, std::string_view raw_args) const {
  bool shell = isCanonicalBash(tool);
  for (const std::string& s : subjectsOrEmpty(raw_args)) {
    if (matchAnyRaw(deny, tool, s)) return true;
    if (shell && scanDenyCommands(deny, tool, s).rule != nullptr) return true;
  }
  return false;
}

std::optional<std::string> Policy::MatchedRule(std::string_view tool, Decision decision,
                                               std::string_view raw_args) const {
  const std::vector<Rule>* list = nullptr;
  if (decision == Decision::kAsk) list = &ask;
  if (decision == Decision::kDeny) list = &deny;
  if (list == nullptr) return std::nullopt;
  bool raw = isCanonicalBash(tool);
  for (const std::string& s : subjectsOrEmpty(raw_args)) {
    std::vector<std::string> candidates{s};
    if (raw) {
      for (std::string& seg : DecomposeBashCommand(s)) candidates.push_back(std::move(seg));
    }
    for (const std::string& c : candidates) {
      if (DecideSubject(tool, false, c) != decision) continue;
      for (const Rule& r : *list) {
        if (!ruleToolMatches(r.tool, tool)) continue;
        bool subject_ok =
            r.subject.empty() || (!c.empty() && (raw ? rawRuleSubjectMatches(r, c) : ruleSubjectMatches(r, c)));
        if (subject_ok) return ruleConfigString(r);
      }
    }
  }
  // A deny that came from a command inside the line (a substitution, a
  // wrapped command, a shell's -c text) names the rule that matched it.
  if (raw && decision == Decision::kDeny) {
    for (const std::string& s : subjectsOrEmpty(raw_args)) {
      if (const Rule* r = scanDenyCommands(deny, tool, s).rule) return ruleConfigString(*r);
    }
  }
  return std::nullopt;
}

std::string ruleConfigString(const Rule& rule) {
  if (rule.subject.empty()) return rule.tool;
  if (rule.literal) return rule.tool + "=" + rule.subject;
  return rule.tool + "(" + rule.subject + ")";
}

}  // namespace tw::permission
