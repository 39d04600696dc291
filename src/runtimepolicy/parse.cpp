// The lexical reader of the constraints a user states in a turn.

#include <re2/re2.h>

#include <array>

#include "base/strings.h"
#include "runtimepolicy/constraints.h"
#include "shellparse/shellparse.h"

namespace tw::runtimepolicy {

namespace {

// Drops every span from an opener to the next closer (both included); an
// opener without a closer drops the rest of the text.
std::string dropSpans(std::string_view text, std::string_view open, std::string_view close) {
  // With straight quotes as both marks, a "b" c becomes a and c with the two blanks between them
  // kept.
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t o = text.find(open, i);
    if (o == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, o - i));
    // The search starts behind the opener; otherwise, where both marks are the same, the opener
    // would be found as its own closer.
    size_t c = text.find(close, o + open.size());
    if (c == std::string_view::npos) break;
    i = c + close.size();
  }
  return out;
}

std::string dropFences(std::string_view text) {
  std::string out;
  bool fenced = false;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Leading blanks and a language tag are tolerated, as in an indented "```sh". The fence line
    // itself is dropped, and a fence that is never closed drops the rest of the text.
    if (TrimSpace(line).starts_with("```")) {
      fenced = !fenced;
    } else if (!fenced) {
      out.append(line);
      // Added even to a last line that had none; StripQuotedConstraints trims it off in the end.
      out.push_back('\n');
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Backticks toggle a code span; the marks and the code are dropped (an odd
// backtick drops the rest). A backtick is one byte in UTF-8, so bytes do.
std::string dropInlineCode(std::string_view text) {
  std::string out;
  bool code = false;
  for (char ch : text) {
    if (ch == '`') {
      code = !code;
    } else if (!code) {
      out.push_back(ch);
    }
  }
  return out;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (std::string_view p : phrases) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// Trims white space, then quotes, backticks and full stops at both ends.
std::string trimCheck(std::string_view s) {
  s = TrimSpace(s);
  // Strings rather than characters, because the ideographic full stop takes three bytes in UTF-8.
  constexpr std::array<std::string_view, 5> kMarks = {"\"", "'", "`", "\u3002", "."};
  bool changed = true;
  // Repeats until a whole pass removes nothing, since marks can be nested: for "go test". the
  // first pass takes the opening quote and the full stop, and the second the closing quote that
  // this uncovers.
  while (changed && !s.empty()) {
    changed = false;
    for (std::string_view m : kMarks) {
      if (s.starts_with(m)) {
        s.remove_prefix(m.size());
        changed = true;
      }
      if (s.ends_with(m)) {
        s.remove_suffix(m.size());
        changed = true;
      }
    }
  }
  return std::string(s);
}

std::vector<std::string> allowedChecks(std::string_view text) {
  // Compiled once, on the first call, and kept for the life of the process. The capture runs to a
  // comma, semicolon or line end: "Only run go test, then stop" gives "go test".
  static const RE2* const kPatterns[] = {
      new RE2("(?i)\u53ea\u8dd1\\s+([^\\n,\uff0c;\uff1b]+)"),
      new RE2("(?i)\u53ea\u8fd0\u884c\\s+([^\\n,\uff0c;\uff1b]+)"),
      new RE2("(?i)only\\s+run\\s+([^\\n,;]+)"),
      new RE2("(?i)just\\s+run\\s+([^\\n,;]+)"),
  };
  std::vector<std::string> out;
  for (const RE2* re : kPatterns) {
    std::string group;
    // Only the first match of each pattern counts, and results follow the order of the patterns,
    // not of the text.
    if (RE2::PartialMatch(text, *re, &group)) {
      std::string check = trimCheck(group);
      if (!check.empty()) out.push_back(std::move(check));
    }
  }
  return out;
}

}  // namespace

std::string StripQuotedConstraints(std::string_view text) {
  // Fences must go first, since dropInlineCode removes every backtick and with it the marks of a
  // fence. Quotes come after code, so that a lone quote mark inside code cannot swallow the text
  // behind it.
  std::string s = dropFences(text);
  s = dropInlineCode(s);
  s = dropSpans(s, "\"", "\"");
  s = dropSpans(s, "\u201c", "\u201d");
  s = dropSpans(s, "\u300c", "\u300d");
  return std::string(TrimSpace(s));
}

Constraints ParseConstraints(std::string_view text) {
  Constraints c;
  // The phrases below are in lower case, so this is what makes the search ignore case.
  const std::string lower = ToLower(text);
  if (containsAny(lower,
                  {"\u4e0d\u8981\u6d4b\u8bd5", "\u522b\u8dd1\u6d4b\u8bd5", "\u4e0d\u7528\u6d4b\u8bd5",
                   "\u8df3\u8fc7\u6d4b\u8bd5", "\u4e0d\u8981\u8dd1\u6d4b\u8bd5", "don't run tests", "do not run tests",
                   "no tests", "skip tests", "without tests", "don't test", "do not test"})) {
    c.forbid_tests = true;
    c.notes.emplace_back("user_forbid_tests");
  }
  if (containsAny(lower,
                  {"\u5b8c\u5168\u91cd\u5199", "\u4ece\u5934\u91cd\u5199", "\u6574\u4e2a\u91cd\u5199",
                   "\u76f4\u63a5\u91cd\u5199", "\u8986\u76d6\u91cd\u5199", "\u6574\u4e2a\u6587\u4ef6\u91cd\u5199",
                   "from scratch", "rewrite it completely", "rewrite the file completely", "overwrite it completely",
                   "replace it entirely", "rebuild the file", "rewrite this file", "rewrite the whole file"})) {
    c.allow_rebuild = true;
    c.notes.emplace_back("user_allow_rebuild");
  }
  // Reads the original text, so a check keeps its spelling; the patterns ignore case themselves.
  // "Don't push, only run go test" yields the check "go test" here and sets forbid_external below.
  c.allowed_checks = allowedChecks(text);
  if (!c.allowed_checks.empty()) c.notes.emplace_back("user_allowed_checks");
  if (containsAny(
          lower, {"\u4e0d\u8981 push", "\u4e0d\u8981push", "\u522b push", "\u522bpush", "\u4e0d\u8981\u63a8\u9001",
                  "\u4e0d\u8981\u53d1\u5e03", "don't push", "do not push", "no push", "don't publish", "do not publish",
                  "no publish", "don't deploy", "do not deploy"})) {
    c.forbid_external = true;
    c.notes.emplace_back("user_forbid_external");
  }
  return c;
}

bool Constraints::AllowsCommand(std::string_view command) const {
  if (forbid_tests) return false;
  command = TrimSpace(command);
  // An empty command passes as well, even when there is a list.
  if (command.empty() || allowed_checks.empty()) return true;
  for (const std::string& check : allowed_checks) {
    // Whole commands are compared before any splitting, so a listed command passes even if
    // StaticFields cannot split it.
    if (ToLower(TrimSpace(check)) == ToLower(command)) return true;
  }
  shellparse::StaticFieldsResult words = shellparse::StaticFields(command);
  // A command that cannot be split into static words cannot be matched word by word, so it is
  // refused.
  if (!words.message.empty() || words.fields.empty()) return false;
  for (const std::string& check : allowed_checks) {
    shellparse::StaticFieldsResult want = shellparse::StaticFields(TrimSpace(check));
    // A check that cannot be split, or has more words than the command, cannot be its prefix.
    // Skipping the longer ones also keeps the index into words.fields in range.
    if (!want.message.empty() || want.fields.empty() || want.fields.size() > words.fields.size()) continue;
    bool prefix = true;
    for (size_t i = 0; i < want.fields.size() && prefix; ++i) {
      // Whole words are compared: "go test" admits "go test ./pkg" but not "go testing".
      prefix = ToLower(want.fields[i]) == ToLower(words.fields[i]);
    }
    if (prefix) return true;
  }
  return false;
}

}  // namespace tw::runtimepolicy
