#include "permission/policy.h"

#include "base/strings.h"
#include "permission/approval.h"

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
  if (level == 2) return mode;
  if (level == 1) return read_only ? Decision::kAllow : mode;
  if (matchAnyAllow(allow, tool, subject) || read_only) return Decision::kAllow;
  return mode;
}

bool Policy::ExplicitlyDenies(std::string_view tool, std::string_view raw_args) const {
  for (const std::string& s : subjectsOrEmpty(raw_args)) {
    if (matchAnyRaw(deny, tool, s)) return true;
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
  return std::nullopt;
}

std::string ruleConfigString(const Rule& rule) {
  if (rule.subject.empty()) return rule.tool;
  if (rule.literal) return rule.tool + "=" + rule.subject;
  return rule.tool + "(" + rule.subject + ")";
}

}  // namespace tw::permission
