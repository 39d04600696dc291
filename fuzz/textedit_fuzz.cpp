// The excerpt replacement of the editing tools over any content, excerpt and
// replacement (NUL-separated fields after one flag byte: replace_all):
// nothing changes unless a place was replaced; without replace_all at most
// one; an exact edit is the text with each occurrence replaced, and the
// reverse edit restores the content when the replacement is unique; a fuzzy
// edit keeps what lies around its ranges, and every range covers whole lines
// that equal the excerpt's up to trailing blanks, tabs and read_file line
// prefixes.

#include <string>
#include <vector>

#include "fuzz.h"
#include "tool/builtin/textedit.h"

namespace tw::fuzz {
namespace {

using tool::builtin::editRange;

size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t nl = s.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? s.size() : nl + 1;
    out.push_back(s.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// A line without its line feed, trailing blanks, tabs and carriage returns,
// and (when asked) its read_file prefix, with tabs as four spaces.
std::string loose(std::string_view line, bool strip_prefix) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (strip_prefix) line = tool::builtin::stripReadFileLinePrefix(line).first;
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  std::string out;
  for (char c : line) out += c == '\t' ? std::string("    ") : std::string(1, c);
  return out;
}

bool looselyEqual(std::string_view content_part, std::string_view old_text, bool strip_prefix) {
  // A range stops before the line feed of its last line when the excerpt
  // has none, so that last line may be empty.
  auto a = lines(content_part);
  if (old_text.back() != '\n' && (content_part.empty() || content_part.back() == '\n')) a.emplace_back();
  const auto b = lines(old_text);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (loose(a[i], false) != loose(b[i], strip_prefix)) return false;
  }
  return true;
}

TW_FUZZ_TARGET(textedit) {
  const bool replace_all = in.Bool();
  const std::string_view content = in.Field();
  const std::string_view old_text = in.Field();
  const std::string_view new_text = in.TakeRest();
  if (old_text.empty() || content.size() > 8192 || old_text.size() > 2048) return;

  const auto r = tool::builtin::applyOldStringEdit(content, old_text, new_text, replace_all);
  if (r.applied == 0) {
    TW_FUZZ_CHECK_EQ(r.text, std::string(content), "an edit that applied nothing changed the text");
    TW_FUZZ_CHECK(r.matches != 1 || replace_all, "a single match was not applied");
    return;
  }
  TW_FUZZ_CHECK_EQ(r.applied, r.matches, "applied and matches differ");
  TW_FUZZ_CHECK(replace_all || r.applied == 1, "several places replaced without replace_all");

  if (!r.fuzzy) {
    const std::string& matched = r.receipt.matched;
    const std::string& replacement = r.receipt.replacement;
    TW_FUZZ_CHECK_EQ(count(content, matched), static_cast<size_t>(r.applied), "the exact count");
    std::string want;
    size_t pos = 0;
    for (size_t hit = content.find(matched); hit != std::string_view::npos;
         hit = content.find(matched, hit + matched.size())) {
      want.append(content.substr(pos, hit - pos));
      want.append(replacement);
      pos = hit + matched.size();
    }
    want.append(content.substr(pos));
    TW_FUZZ_CHECK_EQ(r.text, want, "an exact edit is not the replacement of each occurrence");
    // Unique also counting overlapping places, so that it is the one put in.
    if (r.applied == 1 && !replacement.empty() && r.text.find(replacement) == r.text.rfind(replacement)) {
      const auto back = tool::builtin::applyOldStringEdit(r.text, replacement, matched, false);
      TW_FUZZ_CHECK_EQ(back.text, std::string(content), "the reverse edit does not restore the content");
    }
    return;
  }

  TW_FUZZ_CHECK(count(content, old_text) == 0, "a fuzzy edit although the excerpt occurs as it is");
  // The excerpt was not converted to CRLF: that happens only when its CRLF
  // form occurs, and then the edit is exact.
  const std::vector<editRange> ranges = tool::builtin::fuzzyEditRanges(content, old_text);
  TW_FUZZ_CHECK_EQ(ranges.size(), static_cast<size_t>(r.applied), "the fuzzy ranges and the count differ");
  size_t last = 0;
  for (const editRange& g : ranges) {
    TW_FUZZ_CHECK(g.start >= last && g.start <= g.end && g.end <= content.size(), "ranges out of order or range");
    TW_FUZZ_CHECK(g.start == 0 || content[g.start - 1] == '\n', "a range does not begin at a line");
    last = g.end;
    const std::string_view part = content.substr(g.start, g.end - g.start);
    TW_FUZZ_CHECK(looselyEqual(part, old_text, false) || looselyEqual(part, old_text, true),
                  "a fuzzy range is not the excerpt up to blanks and prefixes: " + Show(part));
  }
  const std::string_view head = content.substr(0, ranges.front().start);
  const std::string_view tail = content.substr(ranges.back().end);
  TW_FUZZ_CHECK(std::string_view(r.text).substr(0, head.size()) == head, "a fuzzy edit changed what lies before");
  TW_FUZZ_CHECK(r.text.size() >= tail.size() && std::string_view(r.text).substr(r.text.size() - tail.size()) == tail,
                "a fuzzy edit changed what lies after");
}

}  // namespace
}  // namespace tw::fuzz
