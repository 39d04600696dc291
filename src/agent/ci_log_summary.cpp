// CI log summaries: a tool result that looks like a build or test log is
// replaced, for the model, by its exit code, its failure lines and its first
// and last lines. The full masked text stays beside the result.

#include <re2/re2.h>

#include "agent/tool_call.h"
#include "base/strings.h"

namespace tw::agent {

namespace {

constexpr size_t kMaxFailureLines = 12;
constexpr size_t kHeadTailLines = 8;
// Measured in bytes: the count of "FAIL" is made only above this size, so a short text that
// mentions failures a few times passes through whole.
constexpr size_t kFailCountMinBytes = 8192;

const RE2& teamCityPattern() {
  // Compiled on the first call and kept for the life of the process, since the pointer is not
  // deleted; later calls share the same object.
  static const RE2* re = new RE2(R"((?m)^##teamcity\[.*\]$)");
  return *re;
}
const RE2& failurePattern() {
  static const RE2* re = new RE2(R"((?i)(FAIL|ERROR|error:|failed|exit status|exit code))");
  return *re;
}
const RE2& exitCodePattern() {
  static const RE2* re = new RE2(R"((?i)exit (status|code)[:= ]+(-?\d+))");
  return *re;
}

// Each search restarts past the whole match, so "FAILFAIL" counts as 2. The word must not be
// empty, or the search would stay at one position.
size_t countNonOverlapping(std::string_view text, std::string_view word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size())) ++n;
  return n;
}

std::string joinLines(const std::vector<std::string>& lines, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

bool looksLikeCILog(std::string_view text) {
  if (RE2::PartialMatch(text, teamCityPattern())) return true;
  if (Contains(text, "TeamCity") || Contains(text, "BUILD FAILED")) return true;
  return text.size() > kFailCountMinBytes && countNonOverlapping(text, "FAIL") >= 3;
}

std::pair<std::string, std::string> ciHeadTail(std::string_view text, size_t h, size_t t) {
  std::vector<std::string> lines = Split(text, "\n");
  // When head and tail would cover the text, it comes back whole as the head with an empty tail,
  // so no line appears twice. With 8 and 8, 16 lines return whole; of 17, only the line at index 8
  // is left out.
  if (h + t >= lines.size()) return {std::string(text), ""};
  return {joinLines(lines, 0, h), joinLines(lines, lines.size() - t, lines.size())};
}

std::string summarizeCIOutput(std::string_view text) {
  if (!looksLikeCILog(text)) return std::string(text);
  std::string exit_code;
  bool have_exit = false;
  std::vector<std::string> failures;
  for (const std::string& raw : Split(text, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.empty()) continue;
    if (!have_exit) {
      std::string kind;
      // The first match wins. The number is the second group of the pattern, so the first needs a
      // place too, though its text is not used: "exit status 2" stores "2".
      if (RE2::PartialMatch(line, exitCodePattern(), &kind, &exit_code)) have_exit = true;
    }
    // The list stops at its limit but the loop goes on, because the exit code may stand further
    // down.
    if (failures.size() < kMaxFailureLines &&
        (RE2::PartialMatch(line, failurePattern()) || Contains(line, "##teamcity"))) {
      failures.emplace_back(line);
    }
  }
  auto [head, tail] = ciHeadTail(text, kHeadTailLines, kHeadTailLines);
  std::string out = "CI/log summary (full original retained locally):\n";
  if (have_exit) out += "exit_code: " + exit_code + "\n";
  if (!failures.empty()) {
    out += "failures:\n";
    for (const std::string& f : failures) out += "- " + f + "\n";
  }
  out += "head:\n" + head + "\n...\ntail:\n" + tail;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace tw::agent
