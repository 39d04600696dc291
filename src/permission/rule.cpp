/*
 * Parses rule texts and decides whether a rule matches a tool call. ParseRule turns text into a
 * tool name and a subject, and Subjects draws the matching texts out of a call's JSON arguments.
 * Two families of matchers then compare them: the strict one, for allow rules, wants a command
 * made of static words, while the raw one also falls back to the command's text. A third path,
 * ruleMatchesCommand, compares a rule with a command found inside a line and may answer "maybe"
 * when some of its words are not fixed. The list matchers share one lazily filled cache for each
 * subject, so a long rule list does not parse the same command again.
 */
#include "permission/rule.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "base/json.h"
#include "base/strings.h"
#include "permission/approval.h"
#include "shellparse/shellparse.h"
#include "shellsafe/shellsafe.h"

namespace tw::permission {

using namespace std::string_view_literals;

namespace {

// canonicalRuleTool without a copy.
std::string_view canonicalView(std::string_view name) {
  std::string_view t = TrimSpace(name);
  for (std::string_view b : {"Bash"sv, "bash"sv, "Pwsh"sv, "pwsh"sv, "PowerShell"sv, "powershell"sv}) {
    if (t == b) return "bash";
  }
  for (std::string_view e : {"Edit"sv, "edit"sv, "file_mutation"sv}) {
    if (t == e) return "file_mutation";
  }
  // A name without aliases comes back as given, untrimmed, as a view into the argument, so the
  // argument must outlive the result.
  return name;
}

bool hasGlobMeta(std::string_view s) {
  return s.find_first_of("*?") != std::string_view::npos;
}

bool foldEqual(std::string_view a, std::string_view b) {
  return ToLower(a) == ToLower(b);
}

// True when some text that begins with `s` matches the glob pattern: some
// leading piece of the pattern matches `s` whole.
bool globMatchesSomeExtension(std::string_view pattern, std::string_view s) {
  // The bound includes the whole pattern. For the pattern "rm -rf*" and the text "rm", the piece
  // "rm" matches, so "rm" may still grow into a full match.
  for (size_t i = 0; i <= pattern.size(); ++i) {
    if (matchGlob(pattern.substr(0, i), s)) return true;
  }
  return false;
}

std::string joinCommandWords(const std::vector<std::string>& words, bool base_name) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    // Only the program's word is cut to its base name: "/bin/rm" and "x" give "rm x". Joining
    // loses the word boundaries, so an argument that holds a space reads like two words.
    out += i == 0 && base_name ? shellparse::WordBase(words[0]) : std::string_view(words[i]);
  }
  return out;
}

}  // namespace

bool isCanonicalBash(std::string_view name) {
  return canonicalView(name) == "bash";
}

std::string canonicalRuleTool(std::string_view name) {
  return std::string(canonicalView(name));
}

bool IsFileMutationTool(std::string_view tool) {
  for (std::string_view t : {"edit_file"sv, "move_file"sv, "multi_edit"sv, "write_file"sv, "delete_range"sv,
                             "delete_symbol"sv, "notebook_edit"sv}) {
    if (tool == t) return true;
  }
  return false;
}

// Accepts Tool, Tool(pattern) and Tool("literal"), and gives nullopt for text that is not a rule.
// The order of the checks matters, because each form is recognised by what the earlier ones left
// over.
std::optional<Rule> ParseRule(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return std::nullopt;
  std::string lower = ToLower(t);
  // Without this check a bare cmdlet name would be taken for a rule about a tool of that name.
  if (lower == "out-file" || lower == "add-content" || lower == "set-content") return std::nullopt;
  size_t eq = t.find('=', 1);
  size_t paren = t.find('(');
  // An equals sign counts only before the parenthesis: "Bash=ls" is refused, while "Bash(FOO=1
  // make)" keeps its equals sign as part of the subject.
  if (eq != std::string_view::npos && (paren == std::string_view::npos || t.find('=') < paren)) return std::nullopt;
  // With no closed parenthesis the whole text becomes the tool name, and an empty subject matches
  // each call of that tool.
  if (paren == std::string_view::npos || !HasSuffix(t, ")")) return Rule{std::string(t), "", false};
  std::string tool(TrimSpace(t.substr(0, paren)));
  if (tool.empty()) return std::nullopt;
  // Drops the first opening and the last closing parenthesis, so inner ones survive: "Bash(echo
  // (x))" gives "echo (x)".
  std::string_view inner = t.substr(paren + 1, t.size() - paren - 2);
  if (!inner.empty() && inner.front() == '"') {
    // A quoted subject is read as a JSON string and compared literally. If it does not parse, it
    // falls through and is used as a pattern, quotes included.
    auto v = json::Value::Parse(inner);
    if (v.ok() && v->IsString()) return Rule{tool, std::string(v->AsString()), true};
  }
  // A shell prefix is written with ":*", so "Bash(git *)" is refused here and not read as a glob.
  if (isCanonicalBash(tool) && inner.size() >= 2 && HasSuffix(inner, " *")) return std::nullopt;
  return Rule{tool, std::string(inner), false};
}

// A call with both a source and a destination gives both paths, so that each can be judged. Other
// calls give one subject, the first non-empty key in the order below. Blank, malformed or
// non-object arguments give none.
std::vector<std::string> Subjects(std::string_view raw_args) {
  std::vector<std::string> out;
  if (TrimSpace(raw_args).empty()) return out;
  auto parsed = json::Value::Parse(raw_args);
  if (!parsed.ok() || !parsed->IsObject()) return out;
  const json::Value& v = *parsed;
  // A missing key, a value that is not a string and an empty string all read as empty, which
  // counts as absent.
  auto stringArg = [&](std::string_view key) -> std::string {
    auto f = v.Find(key);
    if (!f || !f->IsString()) return {};
    return std::string(f->AsString());
  };
  std::string src = stringArg("source_path");
  std::string dst = stringArg("destination_path");
  if (!src.empty() && !dst.empty()) {
    out.push_back(src);
    if (src != dst) out.push_back(dst);
    return out;
  }
  // The order is part of the behaviour: a search with both "path" and "pattern" is judged by its
  // path.
  for (std::string_view key :
       {"command"sv, "file_path"sv, "path"sv, "source_path"sv, "destination_path"sv, "pattern"sv}) {
    std::string s = stringArg(key);
    if (!s.empty()) {
      out.push_back(std::move(s));
      return out;
    }
  }
  return out;
}

// Gives the first subject only: for a move this is the source, so code that must judge both paths
// needs Subjects.
std::string Subject(std::string_view raw_args) {
  auto subjects = Subjects(raw_args);
  return subjects.empty() ? std::string() : subjects.front();
}

// Matches the whole text without recursion. "*" stands for any run of characters, empty or with
// slashes, and "?" for exactly one byte; there is no escape for either.
bool matchGlob(std::string_view pattern, std::string_view s) {
  size_t p = 0, i = 0;
  size_t star = std::string_view::npos, star_i = 0;
  while (i < s.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Remembers the star and lets it match nothing at first.
      star = p++;
      star_i = i;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == s[i])) {
      ++p;
      ++i;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes one more character and matching resumes behind it. For
      // "*ab" against "aab" the star first takes nothing and fails at the second "a", then takes
      // one "a" and "ab" matches. Earlier stars need no second try.
      p = star + 1;
      i = ++star_i;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool IsFileReadTool(std::string_view tool) {
  for (std::string_view t : {"read_file"sv, "grep"sv, "glob"sv, "ls"sv, "view_image"sv}) {
    if (tool == t) return true;
  }
  return false;
}

// The relation runs one way: a read_file rule covers a grep call, but a grep rule does not cover
// read_file. Likewise "Edit" covers write_file and not the reverse.
bool ruleToolMatches(std::string_view rule_tool, std::string_view call_tool) {
  std::string_view r = canonicalView(rule_tool);
  std::string_view c = canonicalView(call_tool);
  if (r == c) return true;
  if (r == "file_mutation") return IsFileMutationTool(call_tool);
  // A rule for reading a file holds for every tool that reads one.
  return r == "read_file" && IsFileReadTool(call_tool);
}

bool ruleToolCompatible(std::string_view a_tool, std::string_view b_tool) {
  return ruleToolMatches(a_tool, b_tool);
}

std::optional<std::string> bashPrefixBase(std::string_view subject) {
  // A bare ":*" has no base and gives nullopt, so it is treated as an ordinary glob.
  if (subject.size() < 2 || !HasSuffix(subject, ":*")) return std::nullopt;
  std::string_view base = subject.substr(0, subject.size() - 2);
  if (base.empty()) return std::nullopt;
  return std::string(base);
}

// PowerShell ignores letter case in command names. The prefix matchers use this to fold case for
// these cmdlets only; other programs are compared exactly.
bool isCaseInsensitivePowerShellCmdlet(std::string_view word) {
  std::string_view t = TrimSpace(word);
  if (std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // ASCII folds byte for byte: no copy.
    return EqualFoldASCII(t, "out-file") || EqualFoldASCII(t, "add-content") || EqualFoldASCII(t, "set-content");
  }
  std::string w = ToLower(t);
  return w == "out-file" || w == "add-content" || w == "set-content";
}

namespace {

// The static words of a command with its harmless redirections removed, or
// nullopt when it is not one static simple command.
std::optional<std::vector<std::string>> commandStaticWords(std::string_view command) {
  auto words = shellparse::StaticFields(cleanedForMatch(command));
  if (!words.message.empty()) return std::nullopt;
  return std::move(words.fields);
}

// The static words of a rule's prefix base (empty when it has none), read
// once per thread: rule texts are few and decided again and again.
const std::vector<std::string>& baseWords(std::string_view base) {
  // Each thread has its own cache, so lookups need no lock.
  thread_local std::unordered_map<std::string, std::vector<std::string>> cache;
  auto it = cache.find(std::string(base));
  if (it != cache.end()) return it->second;
  // Bounds the memory: at 1024 entries the cache is emptied as a whole and fills again on demand.
  if (cache.size() >= 1024) cache.clear();
  auto fields = shellparse::StaticFields(base);
  std::vector<std::string> words;
  // A base that is not static words is stored as an empty list, so the failed parse is not
  // repeated; the matchers treat an empty list as one that cannot match by words.
  if (fields.message.empty()) words = std::move(fields.fields);
  return cache.emplace(std::string(base), std::move(words)).first->second;
}

// Compares whole words from the start: the base "go test" matches "go test ./..." but not "go
// testing". A command without static words does not match.
bool prefixWordsMatch(std::string_view base, const std::optional<std::vector<std::string>>& words) {
  if (!words) return false;
  const std::vector<std::string>& b = baseWords(base);
  if (b.empty() || words->size() < b.size()) return false;
  return std::equal(b.begin(), b.end(), words->begin());
}

// What a list matcher reads of one subject at most once, whatever the
// number of rules: its static words and its approval features.
struct subjectCache {
  std::string_view subject;
  // The outer optional tells whether the subject has been read yet, the inner one whether reading
  // it succeeded, so a failure is also remembered.
  std::optional<std::optional<std::vector<std::string>>> words;
  std::optional<std::optional<shellparse::ApprovalFeatures>> features;
  const std::optional<std::vector<std::string>>& Words() {
    if (!words) words = commandStaticWords(subject);
    return *words;
  }
  const std::optional<shellparse::ApprovalFeatures>& Features() {
    if (!features) features = approvalFeatures(subject);
    return *features;
  }
};

// Looser than prefixWordsMatch: it first compares the leading words from the approval features
// and, failing that, the command's text, so a command that has no static reading can still match.
bool rawPrefixMatchesCached(std::string_view base, subjectCache& cache) {
  std::string_view command = cache.subject;
  bool cmdlet = isCaseInsensitivePowerShellCmdlet(base);
  const std::vector<std::string>& base_words = baseWords(base);
  if (!base_words.empty()) {
    const auto& features = cache.Features();
    if (features && features->command_prefix.size() >= base_words.size()) {
      bool all = true;
      for (size_t i = 0; i < base_words.size() && all; ++i) {
        const std::string& b = base_words[i];
        const std::string& c = features->command_prefix[i];
        all = b == c || (i == 0 && isCaseInsensitivePowerShellCmdlet(b) && foldEqual(b, c));
      }
      if (all) return true;
    }
  }
  std::string_view b = TrimSpace(base);
  std::string_view c = TrimSpace(command);
  if (c == b || (cmdlet && foldEqual(c, b))) return true;
  // Equal texts were settled above, so from here the command must be longer than the base, which
  // also keeps the index of the next character in range.
  if (b.size() >= c.size()) return false;
  std::string_view head = c.substr(0, b.size());
  if (!(head == b || (cmdlet && foldEqual(head, b)))) return false;
  // The base must end at a word boundary: "rm" matches "rm -rf x" but not "rmdir x".
  char next = c[b.size()];
  return next == ' ' || next == '\t' || next == '\n' || next == '\r';
}

bool subjectMatchesCached(const Rule& rule, subjectCache& cache) {
  std::string_view s = cache.subject;
  // A rule without a subject matches even a call that has none, so this test has to come before
  // the one for an empty subject.
  if (rule.subject.empty()) return true;
  if (s.empty()) return false;
  if (rule.literal) return s == rule.subject;
  if (isCanonicalBash(rule.tool)) {
    // A prefix rule for the shell is decided by its words alone. For other tools ":*" has no
    // special meaning and the subject goes to the glob below.
    if (auto base = bashPrefixBase(rule.subject)) return prefixWordsMatch(*base, cache.Words());
  }
  return matchGlob(rule.subject, s);
}

// Unlike the strict form, this one does not treat an empty rule subject as a match for everything;
// matchAnyRawOf settles that before calling it.
bool rawSubjectMatchesCached(const Rule& rule, subjectCache& cache) {
  std::string_view s = cache.subject;
  if (rule.literal) return s == rule.subject;
  if (isCanonicalBash(rule.tool)) {
    if (auto base = bashPrefixBase(rule.subject)) return rawPrefixMatchesCached(*base, cache);
  }
  return matchGlob(rule.subject, s);
}

}  // namespace

bool bashPrefixMatches(std::string_view base, std::string_view command) {
  return prefixWordsMatch(base, commandStaticWords(command));
}

bool rawBashPrefixMatches(std::string_view base, std::string_view command) {
  subjectCache cache{command};
  return rawPrefixMatchesCached(base, cache);
}

bool ruleSubjectMatches(const Rule& rule, std::string_view s) {
  subjectCache cache{s};
  return subjectMatchesCached(rule, cache);
}

bool rawRuleSubjectMatches(const Rule& rule, std::string_view s) {
  subjectCache cache{s};
  return rawSubjectMatchesCached(rule, cache);
}

namespace {

// git's options before its subcommand; those of the first list take the next
// word as their value unless it is attached with "=".
bool gitGlobalOptionTakesValue(std::string_view w) {
  for (std::string_view o : {"-C"sv, "-c"sv, "--git-dir"sv, "--work-tree"sv, "--namespace"sv, "--config-env"sv,
                             "--super-prefix"sv, "--attr-source"sv, "--exec-path"sv, "--list-cmds"sv}) {
    // These two take a value only when it is attached with "=", so the word after them must not be
    // skipped. An attached spelling such as "--git-dir=.git" equals no entry and skips nothing
    // either.
    if (w == o) return o != "--exec-path" && o != "--list-cmds";
  }
  return false;
}

// The letters a command's options name: each letter of a cluster of short
// options, the first letter of a long option (its short spelling in the
// programs that have one: --recursive is -r, --force is -f), both folded to
// lower case. A rule naming "-rf" so matches "-fr", "-r -f", "-Rf", "-rfv"
// and "--recursive --force".
void optionLetters(std::string_view w, std::string& out) {
  if (w.size() < 2 || w[0] != '-') return;
  if (w[1] == '-') {
    if (w.size() > 2) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(w[2]))));
    return;
  }
  for (char c : w.substr(1)) {
    // What follows an equals sign is a value, not more options: "-o=x" adds only "o".
    if (c == '=') break;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
}

bool isOptionWord(std::string_view w) {
  return w.size() > 1 && w[0] == '-';
}

// A prefix rule's words against a command's fixed words: the program by its
// name or base name; then the rule's plain words equal to the command's first
// plain words in order, with options anywhere between (git's global options
// before the subcommand skipped), and every letter of the rule's options
// among those of the command's options before "--".
CommandMatch prefixMatchesWords(const std::vector<std::string>& b, const std::vector<std::string>& w, bool complete) {
  // With no fixed word even the program is unknown, so an incomplete command may be the one the
  // rule names.
  if (w.empty()) return complete ? CommandMatch::kNo : CommandMatch::kMaybe;
  // The rule's words must not be empty here; ruleMatchesCommand returns before the call when they
  // are.
  bool cmdlet = isCaseInsensitivePowerShellCmdlet(b[0]);
  if (!(w[0] == b[0] || shellparse::WordBase(w[0]) == b[0] || (cmdlet && foldEqual(w[0], b[0])))) {
    return CommandMatch::kNo;
  }
  std::vector<std::string_view> plain;
  std::string want_letters;
  for (size_t i = 1; i < b.size(); ++i) {
    if (isOptionWord(b[i])) {
      optionLetters(b[i], want_letters);
    } else {
      plain.push_back(b[i]);
    }
  }
  size_t i = 1;
  if (shellparse::WordBase(w[0]) == "git") {
    // For "git -C . clean -f" this steps over "-C" and its value ".", so that clean is compared as
    // the subcommand.
    while (i < w.size() && isOptionWord(w[i])) {
      bool value = gitGlobalOptionTakesValue(w[i]);
      ++i;
      if (value) ++i;
    }
  }
  std::string have_letters;
  size_t next_plain = 0;
  bool options_end = false;
  for (; i < w.size(); ++i) {
    const std::string& a = w[i];
    if (!options_end && a == "--") {
      options_end = true;
      continue;
    }
    if (!options_end && isOptionWord(a)) {
      optionLetters(a, have_letters);
      continue;
    }
    if (next_plain < plain.size()) {
      // A fixed word that differs settles the matter even if unknown words follow: "git status $x"
      // cannot become a push.
      if (a != plain[next_plain]) return CommandMatch::kNo;
      ++next_plain;
    }
  }
  bool letters = std::all_of(want_letters.begin(), want_letters.end(),
                             [&](char c) { return have_letters.find(c) != std::string::npos; });
  // Words that are not fixed can only add to the command, so a match already found stands whether
  // or not it is complete.
  if (next_plain == plain.size() && letters) return CommandMatch::kYes;
  // Something the rule wants is still missing. The unknown words of "git $sub" may supply it; a
  // command with only fixed words cannot.
  return complete ? CommandMatch::kNo : CommandMatch::kMaybe;
}

}  // namespace

// Nullopt means that the rule is not a prefix rule, while an empty list means that its prefix
// could not be read as static words. The list is returned as a copy, so it does not depend on the
// cache.
std::optional<std::vector<std::string>> rulePrefixWords(const Rule& rule) {
  if (rule.literal || rule.subject.empty()) return std::nullopt;
  auto base = bashPrefixBase(rule.subject);
  if (!base) return std::nullopt;
  return baseWords(*base);
}

CommandMatch ruleMatchesCommand(const Rule& rule, const shellparse::LineCommand& command) {
  return ruleMatchesCommand(rule, rulePrefixWords(rule), command);
}

// Takes the prefix words ready made, so a caller that tests one rule against many commands
// computes them once. They must come from the same rule.
CommandMatch ruleMatchesCommand(const Rule& rule, const std::optional<std::vector<std::string>>& prefix,
                                const shellparse::LineCommand& command) {
  if (rule.subject.empty()) return CommandMatch::kYes;
  const std::vector<std::string>& w = command.words;
  if (prefix) {
    if (prefix->empty()) return CommandMatch::kNo;
    return prefixMatchesWords(*prefix, w, command.complete);
  }
  CommandMatch out = CommandMatch::kNo;
  // Tries the program as written and then by its base name, so a pattern such as "rm x" also
  // matches "/bin/rm x".
  for (bool base_name : {false, true}) {
    if (base_name && (w.empty() || shellparse::WordBase(w[0]) == w[0])) continue;
    std::string text = joinCommandWords(w, base_name);
    bool matches = rule.literal ? text == rule.subject : matchGlob(rule.subject, text);
    // A pattern that ends in "*" also takes in whatever the unknown words turn into, so an
    // incomplete command can still be a certain match.
    if (matches && (command.complete || (!rule.literal && HasSuffix(rule.subject, "*")))) return CommandMatch::kYes;
    if (command.complete) continue;
    // Words that are not fixed follow: any text that begins with these words.
    if (rule.literal ? HasPrefix(rule.subject, text) : globMatchesSomeExtension(rule.subject, text)) {
      // Does not return yet, because the second round with the base name may still give a certain
      // match.
      out = CommandMatch::kMaybe;
    }
  }
  return out;
}

// Gives the base name of the program a rule is about, or "*" when it cannot be told. For a glob
// the first word is used as it stands, so "rm* x" gives "rm*", and a caller must be ready for a
// pattern.
std::string ruleProgramName(const Rule& rule) {
  if (rule.subject.empty()) return "*";
  if (auto base = rule.literal ? std::nullopt : bashPrefixBase(rule.subject)) {
    auto words = shellparse::StaticFields(*base);
    if (!words.message.empty() || words.fields.empty()) return "*";
    return std::string(shellparse::WordBase(words.fields[0]));
  }
  std::string_view subject = TrimSpace(rule.subject);
  std::string_view first = subject.substr(0, subject.find_first_of(" \t\n"));
  std::string_view name = shellparse::WordBase(first);
  if (name.empty()) return "*";
  return std::string(name);
}

bool matchAny(const std::vector<Rule>& rules, std::string_view tool, std::string_view subject) {
  subjectCache cache{subject};
  return std::any_of(rules.begin(), rules.end(), [&](const Rule& r) {
    return ruleToolMatches(r.tool, tool) && (r.subject.empty() || (!subject.empty() && subjectMatchesCached(r, cache)));
  });
}

bool matchAnyRaw(const std::vector<Rule>& rules, std::string_view tool, std::string_view subject) {
  return matchAnyRawOf(rules, tool, subject, true);
}

// Passing false for maybe_simple promises that the line is not a single simple command. Its
// features are then marked as read and absent, which saves the parse; prefix rules fall back to
// comparing text.
bool matchAnyRawOf(const std::vector<Rule>& rules, std::string_view tool, std::string_view subject, bool maybe_simple) {
  subjectCache cache{subject};
  // A line of several commands has no approval features.
  if (!maybe_simple) cache.features = std::optional<shellparse::ApprovalFeatures>();
  return std::any_of(rules.begin(), rules.end(), [&](const Rule& r) {
    return ruleToolMatches(r.tool, tool) &&
           (r.subject.empty() || (!subject.empty() && rawSubjectMatchesCached(r, cache)));
  });
}

bool matchAnyExact(const std::vector<Rule>& rules, std::string_view tool, std::string_view subject) {
  if (subject.empty()) return false;
  return std::any_of(rules.begin(), rules.end(), [&](const Rule& r) {
    // A pattern that happens to equal the command's text is not an exact match: the rule "ls *"
    // counts here only if it was written as a literal.
    return !r.subject.empty() && r.subject == subject && (r.literal || !hasGlobMeta(r.subject)) &&
           ruleToolMatches(r.tool, tool);
  });
}

bool matchAnyAllow(const std::vector<Rule>& rules, std::string_view tool, std::string_view subject) {
  // The exact match comes first, because it is the only way to allow a command whose approval
  // level is not zero, such as "ls > out".
  if (matchAnyExact(rules, tool, subject)) return true;
  if (isCanonicalBash(tool) && classifyBashApproval(subject) != 0) return false;
  return matchAny(rules, tool, subject);
}

// Decides like matchAnyAllow with a level the caller has already worked out, which avoids
// classifying the same command for each list.
bool matchAnyAllowAtLevel(const std::vector<Rule>& rules, std::string_view tool, std::string_view subject,
                          uint8_t level) {
  if (matchAnyExact(rules, tool, subject)) return true;
  if (isCanonicalBash(tool) && level != 0) return false;
  return matchAny(rules, tool, subject);
}

bool RuleMatchesString(std::string_view rule_text, std::string_view tool, std::string_view subject) {
  auto rule = ParseRule(rule_text);
  if (!rule) return false;
  return matchAnyAllow({*rule}, tool, subject);
}

// Tells whether the first rule allows all that the second one does. It is cautious: where this
// cannot be shown by the comparisons below, the answer is no.
bool RuleCoversString(std::string_view a_text, std::string_view b_text) {
  auto a = ParseRule(a_text);
  auto b = ParseRule(b_text);
  if (!a || !b) return false;
  if (!ruleToolCompatible(a->tool, b->tool)) return false;
  // A rule for the whole tool is covered only by another rule for the whole tool.
  if (b->subject.empty()) return a->subject.empty();
  bool b_concrete = b->literal || !hasGlobMeta(b->subject);
  // Must come before the test for an empty subject: even plain "Bash" does not allow "ls > out",
  // so only a rule naming that exact command covers it.
  if (isCanonicalBash(b->tool) && b_concrete && classifyBashApproval(b->subject) != 0) {
    return matchAnyExact({*a}, canonicalRuleTool(b->tool), b->subject);
  }
  if (a->subject.empty()) return true;
  if (isCanonicalBash(a->tool) && isCanonicalBash(b->tool)) {
    auto ab = bashPrefixBase(a->subject);
    auto bb = bashPrefixBase(b->subject);
    if (ab && bb) {
      if (*ab == *bb) return true;
      // A shorter prefix whose words begin the other's allows all it allows:
      // "git:*" covers "git status:*".
      const std::vector<std::string>& aw = baseWords(*ab);
      const std::vector<std::string>& bw = baseWords(*bb);
      if (!aw.empty() && aw.size() < bw.size() && std::equal(aw.begin(), aw.end(), bw.begin())) return true;
    }
  }
  // A concrete subject is treated like a call and matched by the first rule.
  if (b_concrete) return ruleSubjectMatches(*a, b->subject);
  return !a->literal && a->subject == b->subject;
}

}  // namespace tw::permission
