#include "permission/policy.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "base/strings.h"
#include "permission/approval.h"
#include "shellparse/shellparse.h"
#include "shellsafe/shellsafe.h"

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

// What the deny and ask rules say of the commands a shell line may run: the
// first rule (deny rules first, in list order) that names one of them or a
// file one of them reads or writes, and whether some rule may name one,
// depending on what the line does not show before it runs.
struct shellScan {
  const Rule* deny = nullptr;
  const Rule* ask = nullptr;
  bool undecided = false;
};

// The words that a text may hand on as a program's name: runs of name
// characters, with quotes and backslashes both taken out and read as breaks
// (r''m, r\m and $'\trm' all give rm), each by its base name.
void nameTokens(std::string_view text, std::vector<std::string>& out) {
  auto nameChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '+' || c == '/';
  };
  auto split = [&](const std::string& t) {
    size_t i = 0;
    while (i < t.size()) {
      while (i < t.size() && !nameChar(t[i])) ++i;
      size_t j = i;
      while (j < t.size() && nameChar(t[j])) ++j;
      if (j > i) {
        std::string_view tok = shellparse::WordBase(std::string_view(t).substr(i, j - i));
        if (!tok.empty()) out.emplace_back(tok);
      }
      i = j;
    }
  };
  std::string joined, broken, escapes;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool quote = c == '\'' || c == '"' || c == '\\';
    if (!quote) joined.push_back(c);
    broken.push_back(quote ? ' ' : c);
    if (c == '\\' && i + 1 < text.size()) {
      escapes.push_back(' ');
      ++i;
      escapes.push_back(' ');
      continue;
    }
    escapes.push_back(quote ? ' ' : c);
  }
  split(joined);
  split(broken);
  split(escapes);
}

bool fileRuleTool(const Rule& r, std::string_view call_tool) {
  return !isCanonicalBash(r.tool) && ruleToolMatches(r.tool, call_tool);
}

bool isFileTool(std::string_view tool) {
  return IsFileReadTool(tool) || IsFileMutationTool(tool);
}

// The path as given, then the policy's other names for it.
std::vector<std::string> pathNames(const Policy& p, std::string_view path) {
  std::vector<std::string> out{std::string(path)};
  if (!p.path_aliases || TrimSpace(path).empty()) return out;
  for (std::string& a : p.path_aliases(path)) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  }
  return out;
}

// A line parsed once, when an analysis first needs it, for all of them.
struct sharedParse {
  std::string_view text;
  std::optional<Result<shellparse::File>> file;
  Result<shellparse::File>& get() {
    if (!file) file.emplace(shellparse::ParseBash(text));
    return *file;
  }
};

// `parsed`, when given, is the line's shared parse.
shellScan scanShell(const Policy& p, std::string_view tool, std::string_view line, sharedParse* parsed = nullptr) {
  shellScan out;
  std::vector<const Rule*> deny, ask;
  bool file_rules = false;
  for (const Rule& r : p.deny) {
    if (ruleToolMatches(r.tool, tool)) deny.push_back(&r);
    file_rules = file_rules || fileRuleTool(r, "read_file") || fileRuleTool(r, "write_file");
  }
  for (const Rule& r : p.ask) {
    if (ruleToolMatches(r.tool, tool)) ask.push_back(&r);
    file_rules = file_rules || fileRuleTool(r, "read_file") || fileRuleTool(r, "write_file");
  }
  if ((deny.empty() && ask.empty() && !file_rules) || TrimSpace(line).empty()) return out;
  std::vector<shellparse::LineCommand> commands =
      parsed != nullptr ? shellparse::CommandsOfLine(line, parsed->get()) : shellparse::CommandsOfLine(line);
  for (const Rule* r : deny) {
    const std::optional<std::vector<std::string>> prefix = rulePrefixWords(*r);
    for (const shellparse::LineCommand& c : commands) {
      CommandMatch m = ruleMatchesCommand(*r, prefix, c);
      if (m == CommandMatch::kYes) {
        out.deny = r;
        return out;
      }
      if (m == CommandMatch::kMaybe) out.undecided = true;
    }
  }
  // The files the line is seen to read (a reader's operands, an input
  // redirection) and write (an output redirection), under the rules of the
  // file tools.
  if (file_rules) {
    for (const shellparse::LineCommand& c : commands) {
      std::vector<std::string_view> reads(c.reads.begin(), c.reads.end());
      if (!c.words.empty() && shellsafe::ReadsItsOperands(c.words[0])) {
        for (const std::string& o : c.operands) {
          if (!HasPrefix(o, "-")) reads.push_back(o);
        }
      }
      for (std::string_view given : reads) {
        for (const std::string& path : pathNames(p, given)) {
          for (const Rule& r : p.deny) {
            if (fileRuleTool(r, "read_file") && matchAny({r}, "read_file", path)) {
              out.deny = &r;
              return out;
            }
          }
          for (const Rule& r : p.ask) {
            if (!out.ask && fileRuleTool(r, "read_file") && matchAny({r}, "read_file", path)) out.ask = &r;
          }
        }
      }
      for (const std::string& given : c.writes) {
        for (const std::string& path : pathNames(p, given)) {
          for (const Rule& r : p.deny) {
            if (fileRuleTool(r, "write_file") && matchAny({r}, "write_file", path)) {
              out.deny = &r;
              return out;
            }
          }
          for (const Rule& r : p.ask) {
            if (!out.ask && fileRuleTool(r, "write_file") && matchAny({r}, "write_file", path)) out.ask = &r;
          }
        }
      }
    }
  }
  for (const Rule* r : ask) {
    const std::optional<std::vector<std::string>> prefix = rulePrefixWords(*r);
    for (const shellparse::LineCommand& c : commands) {
      CommandMatch m = ruleMatchesCommand(*r, prefix, c);
      if (m == CommandMatch::kYes && !out.ask) out.ask = r;
      if (m == CommandMatch::kMaybe) out.undecided = true;
    }
  }
  if (deny.empty() && ask.empty()) return out;
  // A program that is not proven to run nothing of its arguments may run a
  // program whose name it is given (./fwd rm x, flock f rm x, git -c
  // alias.x='!rm x' x): a denied or asked program's name, or an
  // interpreter's, among its words, or words that are not fixed, are asked.
  std::vector<std::string> names;
  for (const Rule* r : deny) names.push_back(ruleProgramName(*r));
  for (const Rule* r : ask) names.push_back(ruleProgramName(*r));
  std::vector<std::string> tokens;
  // A command the line repeats word for word is read once.
  std::unordered_set<std::string> judged;
  std::string key;
  for (const shellparse::LineCommand& c : commands) {
    if (out.undecided) break;
    if (c.words.empty()) {
      out.undecided = !c.complete;
      continue;
    }
    if (c.through) continue;
    key.assign(c.complete ? "1" : "0");
    for (const std::string& w : c.words) key.append(std::to_string(w.size())).append(1, ':').append(w);
    key.append(1, ';').append(c.text);
    if (!judged.insert(key).second) continue;
    if (shellsafe::RunsNoCommand(c.words, c.complete)) continue;
    if (!c.complete) {
      out.undecided = true;
      break;
    }
    tokens.clear();
    nameTokens(c.text, tokens);
    // git's own subcommand (git rm) is not a program it runs.
    if (shellparse::WordBase(c.words[0]) == "git") {
      size_t i = 1;
      while (i < c.words.size() && HasPrefix(c.words[i], "-")) i += c.words[i] == "-C" || c.words[i] == "-c" ? 2 : 1;
      if (i < c.words.size()) tokens.erase(std::remove(tokens.begin(), tokens.end(), c.words[i]), tokens.end());
    }
    for (const std::string& t : tokens) {
      bool named = shellparse::IsShellName(t) || shellparse::IsInterpreterName(ToLower(t)) || t == "source";
      for (size_t i = 0; i < names.size() && !named; ++i) named = matchGlob(names[i], t);
      if (named) {
        out.undecided = true;
        break;
      }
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

static Decision decideShell(const Policy& p, std::string_view tool, bool read_only, std::string_view subject,
                            bool whole);
// A segment's read-only hint, read from its static effect only where a step
// needs it.
static bool segmentHint(bool read_only, bool whole, std::string_view subject) {
  return read_only || (!whole && isReadOnlyBashSubject(subject));
}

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
    // A file tool's path is denied or asked under any of its names.
    std::vector<std::string> names;
    if (isFileTool(tool) && path_aliases) names = pathNames(*this, subject);
    for (size_t i = 1; i < names.size(); ++i) {
      if (matchAny(deny, tool, names[i])) return Decision::kDeny;
    }
    if (matchAny(session_allow, tool, subject)) return Decision::kAllow;
    if (matchAny(ask, tool, subject)) return Decision::kAsk;
    for (size_t i = 1; i < names.size(); ++i) {
      if (matchAny(ask, tool, names[i])) return Decision::kAsk;
    }
    if (matchAny(allow, tool, subject)) return Decision::kAllow;
    if (read_only) return Decision::kAllow;
    return mode;
  }
  return decideShell(*this, tool, read_only, subject, true);
}

static Decision decideShell(const Policy& p, std::string_view tool, bool read_only, std::string_view subject,
                            bool whole) {
  // A segment is one simple command: it has no segments of its own, and its
  // raw text was held against the deny rules with the whole line.
  std::vector<std::string> segments;
  bool ask_raw = false;
  sharedParse parsed{subject, std::nullopt};
  if (whole) {
    // DecomposeBashCommand on the shared parse; a plain command has no
    // segments and needs no parse.
    if (!shellparse::IsPlainCommand(subject)) {
      shellparse::SplitResult split = shellparse::SplitTopLevel(subject, parsed.get());
      if (split.ok && split.compound && split.segments.size() >= 2) segments = std::move(split.segments);
    }
    if (matchAnyRawOf(p.deny, tool, subject, segments.empty())) return Decision::kDeny;
    // Read while the line's own analysis is at hand.
    ask_raw = matchAnyRawOf(p.ask, tool, subject, segments.empty());
    // A denied segment denies the whole line before any ask rule that
    // matches the line's text can turn it into a question.
    // A command the line repeats is judged once: its decision is the same.
    std::unordered_set<std::string_view> seen;
    std::vector<std::string> distinct;
    for (std::string& seg : segments) {
      if (seen.insert(seg).second) distinct.push_back(seg);
    }
    segments = std::move(distinct);
    for (const std::string& seg : segments) {
      if (matchAnyRaw(p.deny, tool, seg)) return Decision::kDeny;
    }
  }
  // Every command the line may run, at any depth and behind any wrapper, is
  // held against the deny and ask rules (segments were seen with the whole
  // line). A line whose commands a rule may name by what is not fixed before
  // it runs is asked: no pattern, prefix, hint or mode allows it.
  shellScan scan;
  if (whole) scan = scanShell(p, tool, subject, &parsed);
  if (scan.deny != nullptr) return Decision::kDeny;
  const Decision allowed = scan.undecided || scan.ask != nullptr ? Decision::kAsk : Decision::kAllow;
  const Decision by_mode = p.mode == Decision::kAllow ? allowed : p.mode;
  if (matchAnyExact(p.session_allow, tool, subject)) return Decision::kAllow;
  // The approval level matters only for a line without segments.
  const uint8_t level = !whole             ? classifyBashSegmentApproval(subject)
                        : segments.empty() ? classifyBashApproval(subject)
                                           : 2;
  if (level == 0 && segments.empty() && matchAnyAllowAtLevel(p.session_allow, tool, subject, level)) return allowed;
  if (!whole) ask_raw = matchAnyRaw(p.ask, tool, subject);
  if (ask_raw || scan.ask != nullptr) return Decision::kAsk;
  if (matchAnyExact(p.allow, tool, subject)) return Decision::kAllow;
  if (!segments.empty()) {
    // decideBashSegments: a compound command is allowed only when every segment is.
    Decision result = Decision::kAllow;
    for (const std::string& seg : segments) {
      Decision d = decideShell(p, "bash", read_only, seg, false);
      if (d == Decision::kDeny) return Decision::kDeny;
      if (d == Decision::kAsk) result = Decision::kAsk;
    }
    return result == Decision::kAllow ? allowed : result;
  }
  if (level == 2) return by_mode;
  if (level == 1) return segmentHint(read_only, whole, subject) ? allowed : by_mode;
  if (matchAnyAllowAtLevel(p.allow, tool, subject, level) || segmentHint(read_only, whole, subject)) return allowed;
  return by_mode;
}

bool Policy::ExplicitlyDenies(std::string_view tool, std::string_view raw_args) const {
  bool shell = isCanonicalBash(tool);
  for (const std::string& s : subjectsOrEmpty(raw_args)) {
    if (matchAnyRaw(deny, tool, s)) return true;
    if (shell && scanShell(*this, tool, s).deny != nullptr) return true;
    if (!shell && isFileTool(tool) && path_aliases) {
      for (const std::string& name : pathNames(*this, s)) {
        if (matchAnyRaw(deny, tool, name)) return true;
      }
    }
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
    } else if (isFileTool(tool)) {
      candidates = pathNames(*this, s);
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
  if (raw && decision != Decision::kAllow) {
    for (const std::string& s : subjectsOrEmpty(raw_args)) {
      shellScan scan = scanShell(*this, tool, s);
      if (const Rule* r = decision == Decision::kDeny ? scan.deny : scan.ask) return ruleConfigString(*r);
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
