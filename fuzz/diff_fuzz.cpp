// Diff rendering: the unified diff of two texts applied to the old text
// gives the new text; its "+" and "-" lines are the counts of added and
// removed lines; its hunk count is the number of hunks.

#include <charconv>

#include "diff/diff.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

struct Range {
  size_t start = 0;
  size_t count = 1;
  bool explicit_count = false;
};

bool ParseRange(std::string_view s, Range& r) {
  const size_t comma = s.find(',');
  const std::string_view a = s.substr(0, comma);
  if (std::from_chars(a.data(), a.data() + a.size(), r.start).ptr != a.data() + a.size()) return false;
  if (comma != std::string_view::npos) {
    const std::string_view b = s.substr(comma + 1);
    if (std::from_chars(b.data(), b.data() + b.size(), r.count).ptr != b.data() + b.size()) return false;
    r.explicit_count = true;
  }
  return true;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(at, end - at));
    at = end;
  }
  return lines;
}

// Applies a unified diff the way patch does, checking each hunk's context
// and removed lines against the old text and its header against its body.
Result<std::string> Apply(std::string_view old_text, std::string_view unified, int64_t& added, int64_t& removed,
                          int64_t& hunks) {
  const std::vector<std::string_view> old_lines = Lines(old_text);
  std::vector<std::string_view> d = Lines(unified);
  if (d.size() < 2 || !d[0].starts_with("--- ") || !d[1].starts_with("+++ ")) return Error::New("no header");
  std::string out;
  size_t next_old = 0;  // old lines consumed
  size_t i = 2;
  while (i < d.size()) {
    std::string_view h = d[i];
    if (!h.starts_with("@@ -") || h.size() < 10 || h.substr(h.size() - 4) != " @@\n") return Error::New("bad hunk");
    ++hunks;
    const std::string_view ranges = h.substr(4, h.size() - 8);
    const size_t plus = ranges.find(" +");
    if (plus == std::string_view::npos) return Error::New("bad hunk ranges");
    Range from, to;
    if (!ParseRange(ranges.substr(0, plus), from) || !ParseRange(ranges.substr(plus + 2), to)) {
      return Error::New("bad hunk numbers");
    }
    ++i;
    // The body: lines with their tag, "\ No newline" cutting the line break.
    std::vector<std::pair<char, std::string>> body;
    for (; i < d.size() && !d[i].starts_with("@@ "); ++i) {
      if (d[i] == "\\ No newline at end of file\n" || d[i] == "\\ No newline at end of file") {
        if (body.empty() || body.back().second.empty() || body.back().second.back() != '\n') {
          return Error::New("misplaced no-newline marker");
        }
        body.back().second.pop_back();
        continue;
      }
      if (d[i].empty() || (d[i][0] != ' ' && d[i][0] != '-' && d[i][0] != '+')) return Error::New("bad body line");
      body.emplace_back(d[i][0], std::string(d[i].substr(1)));
    }
    size_t old_count = 0, new_count = 0;
    for (const auto& [tag, text] : body) {
      old_count += tag != '+';
      new_count += tag != '-';
      added += tag == '+';
      removed += tag == '-';
    }
    const size_t before = from.count == 0 ? from.start : from.start - 1;
    if (old_count != from.count) return Error::New("hunk old count");
    if (new_count != to.count) return Error::New("hunk new count");
    if (before < next_old || before > old_lines.size()) return Error::New("hunk out of order");
    for (; next_old < before; ++next_old) out += old_lines[next_old];
    for (const auto& [tag, text] : body) {
      if (tag == '+') {
        out += text;
        continue;
      }
      if (next_old >= old_lines.size() || old_lines[next_old] != text) return Error::New("context does not match");
      if (tag == ' ') out += text;
      ++next_old;
    }
  }
  for (; next_old < old_lines.size(); ++next_old) out += old_lines[next_old];
  return out;
}

TW_FUZZ_TARGET(diff) {
  const std::string_view old_text = in.Field();
  const std::string_view new_text = in.TakeRest();
  Rng rng(in.Text());
  diff::BuildOptions options;
  options.context_lines = static_cast<int>(rng.Below(6)) - 1;
  const diff::Change c = diff::BuildWithOptions("f.txt", old_text, new_text, "modify", options);

  if (new_text.find('\0') != std::string_view::npos) {
    TW_FUZZ_CHECK(c.binary && c.diff.empty(), "binary content was diffed");
    return;
  }
  if (old_text == new_text) {
    TW_FUZZ_CHECK(c.diff.empty() && c.added == 0 && c.removed == 0, "equal texts gave a diff");
    return;
  }
  if (c.hunks == 0) {
    TW_FUZZ_CHECK(c.diff.starts_with("(diff omitted: "), "a change without hunks or a note: " + Show(c.diff));
    return;
  }
  int64_t added = 0, removed = 0, hunks = 0;
  Result<std::string> applied = Apply(old_text, c.diff, added, removed, hunks);
  TW_FUZZ_CHECK(applied.ok(),
                "the diff does not apply (" + (applied.ok() ? "" : applied.error().Message()) + "): " + Show(c.diff));
  if (!applied.ok()) return;
  TW_FUZZ_CHECK_EQ(*applied, std::string(new_text), "the applied diff gives another text; diff " + Show(c.diff));
  TW_FUZZ_CHECK_EQ(added, c.added, "added lines");
  TW_FUZZ_CHECK_EQ(removed, c.removed, "removed lines");
  TW_FUZZ_CHECK_EQ(hunks, c.hunks, "hunk count");
}

}  // namespace
}  // namespace tw::fuzz
