/*
 * Turns a unified diff into finished terminal rows. The text is first made harmless to the
 * terminal as a whole, split into views, and given one gutter width for the entire diff; then a
 * single pass looks at the first character of each line to pick its drawing. Two running counters,
 * set by hunk headers and advanced by the lines after them, supply the line numbers. Folding comes
 * last, on rows already drawn, and the head line is put in front outside the fold limit.
 */
#include "cli/render/diffview.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "cli/render/highlight.h"
#include "cli/render/theme.h"
#include "cli/render/toolcard.h"
#include "i18n/messages.h"
#include "termtext/termtext.h"

namespace tw::cli::render {

namespace {

const RE2& hunkPattern() {
  // Compiled once, on the first call. The two counts are optional groups, which come back as empty
  // pieces when the header leaves them out.
  static const RE2 re(R"(^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@)");
  return re;
}

// Empty digits mean the group was absent and give `missing`; digits too large for a long long make
// from_chars fail and give 0.
long long number(std::string_view digits, long long missing) {
  if (digits.empty()) return missing;
  long long v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return ec == std::errc() && p == digits.data() + digits.size() ? v : 0;
}

int digits(long long v) {
  int n = 1;
  while (v >= 10) v /= 10, ++n;
  return n;
}

// 7 at width 3 becomes "  7"; a number wider than the gutter is kept whole, never cut.
std::string rightAligned(long long v, int width) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), ' ');
  return s;
}

// A reset ends the background as well as the text colour, so the band would stop at the first
// highlighted token. Writing `bg` again after each reset carries it through to the end of the
// code.
std::string replaceResets(std::string_view text, std::string_view bg) {
  constexpr std::string_view kReset = "\x1b[0m";
  std::string out;
  out.reserve(text.size() + 32);
  size_t from = 0;
  for (size_t at = text.find(kReset); at != std::string_view::npos; at = text.find(kReset, from)) {
    out.append(text, from, at + kReset.size() - from);
    out.append(bg);
    from = at + kReset.size();
  }
  out.append(text, from);
  return out;
}

}  // namespace

bool parseHunkHeader(std::string_view line, hunkHeader* out) {
  re2::StringPiece a, b, c, d;
  // Spares ordinary diff lines the regular expression.
  if (line.empty() || line[0] != '@') return false;
  if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), hunkPattern(), &a, &b, &c, &d)) return false;
  const auto view = [](re2::StringPiece p) { return std::string_view(p.data(), p.size()); };
  out->old_start = number(view(a), 0);
  out->old_count = number(view(b), 1);
  out->new_start = number(view(c), 0);
  out->new_count = number(view(d), 1);
  return true;
}

int gutterWidth(const std::vector<std::string_view>& lines) {
  long long largest = 0;
  for (std::string_view line : lines) {
    hunkHeader h;
    if (!parseHunkHeader(line, &h)) continue;
    // Saturating: a header of absurd numbers must not overflow.
    const auto end = [](long long start, long long count) {
      return start > (1LL << 62) || count > (1LL << 62) ? (1LL << 62) : start + count;
    };
    // For "@@ -98,2 +98,3 @@" the ends are 100 and 101, so the gutter gets three digits before the
    // numbering reaches them.
    largest = std::max({largest, end(h.old_start, h.old_count), end(h.new_start, h.new_count)});
  }
  return std::max(2, digits(largest));
}

std::string diffStat(int added, int removed) {
  std::string out;
  if (added > 0) out = green("+" + std::to_string(added));
  if (removed > 0) {
    if (!out.empty()) out += " ";
    out += red("-" + std::to_string(removed));
  }
  return out;
}

std::string diffBar(std::string_view sign, std::string_view text, std::string_view path, int width, std::string_view bg,
                    long long line_no, std::string_view fg, int gutter) {
  // The 3 cells are the two leading spaces and the one after the number. With width 80 and gutter
  // 3 the band is 74 cells and the code gets 72, since the sign and its space take two.
  const int band = std::max(4, width - gutter - 3);
  const std::string code = termtext::clampPlain(text, band - 2);
  std::string out = "  " + dim(rightAligned(line_no, gutter)) + " ";
  // Without colour there is no band to fill, so the sign alone marks the line and no padding
  // follows.
  if (!colorAllowed()) {
    out.append(sign);
    out += " ";
    out += code;
    return out;
  }
  out.append(bg);
  out.append(fg);
  out.append(sign);
  // This reset ends the sign's foreground colour but also the background, which is why `bg` is
  // written again before the code.
  out += "\x1b[0m";
  out.append(bg);
  out += " ";
  out += replaceResets(highlightCode(path, code), bg);
  // Measured on the plain code, as the highlighted text also holds escapes. Ten cells of code in a
  // band of 74 leave 62 spaces; the lower bound of 0 keeps a negative count from turning into a
  // huge size_t.
  out.append(static_cast<size_t>(std::max(0, band - termtext::Width(code) - 2)), ' ');
  out += "\x1b[0m";
  return out;
}

std::string diffContext(std::string_view text, std::string_view path, int width, long long line_no, int gutter) {
  // Three spaces stand for the gap, the sign and the space after it, so unchanged code lines up
  // with the code in diffBar.
  return "  " + dim(rightAligned(line_no, gutter)) + "   " + highlightClamped(text, path, width - gutter - 5);
}

std::vector<std::string> diffBody(std::string_view diff, std::string_view path, int width, int fold_limit) {
  // Owns the bytes that `body` and every view in `lines` point into, so it must outlive the loop
  // below.
  const std::string text = termtext::Visible(diff);
  std::string_view body = text;
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  std::vector<std::string_view> lines = termtext::Lines(body);
  // Only a pair at the very start is taken as the file header. Further down, "--- " can be a
  // removed line whose own text begins with "-- ".
  if (lines.size() >= 2 && lines[0].starts_with("--- ") && lines[1].starts_with("+++ ")) {
    lines.erase(lines.begin(), lines.begin() + 2);
  }
  const int gutter = gutterWidth(lines);
  const cliPalette& p = activePalette();
  const std::string add_bg = bgSGR(p.diffAddBG), add_fg = fgSGR(p.success);
  const std::string del_bg = bgSGR(p.diffDelBG), del_fg = fgSGR(p.err);
  long long old_no = 0, new_no = 0;
  int hunks = 0;
  std::vector<std::string> out;
  for (std::string_view line : lines) {
    if (line.empty()) continue;
    switch (line[0]) {
      case '+':
        out.push_back(diffBar("+", line.substr(1), path, width, add_bg, new_no, add_fg, gutter));
        ++new_no;
        break;
      case '-':
        out.push_back(diffBar("-", line.substr(1), path, width, del_bg, old_no, del_fg, gutter));
        ++old_no;
        break;
      case '@': {
        hunkHeader h;
        if (parseHunkHeader(line, &h)) {
          old_no = h.old_start;
          new_no = h.new_start;
        }
        // The first header draws nothing; each later one draws the separator, even when its
        // numbers did not parse and the counters run on.
        if (hunks++ > 0) out.push_back("  " + dim("⋮"));
        break;
      }
      case '\\':
        out.push_back("  " + dim(termtext::clampPlain(line, width - 2)));
        break;
      default:
        // Shown with its number in the new file, though both counters advance. Only a leading
        // space is stripped; a line with another first character is shown whole.
        out.push_back(diffContext(line[0] == ' ' ? line.substr(1) : line, path, width, new_no, gutter));
        ++old_no;
        ++new_no;
    }
  }
  if (fold_limit > 0 && static_cast<size_t>(fold_limit) < out.size()) {
    // The notice takes one row of the limit: 30 rows with a limit of 10 keep 9 and report 21 more.
    // A diff of exactly 10 rows is not folded.
    const size_t more = out.size() - static_cast<size_t>(fold_limit) + 1;
    out.resize(static_cast<size_t>(fold_limit) - 1);
    out.push_back("  " + dim(Sprintf(i18n::Current().DiffFoldedFmt, static_cast<int64_t>(more))));
  }
  return out;
}

std::vector<std::string> diffBlock(std::string_view tool, std::string_view arguments_json, std::string_view diff,
                                   int added, int removed, int width, int fold_limit) {
  if (diff.empty()) return {};
  std::string path;
  // With exceptions turned off, malformed JSON gives a discarded value that is not an object, so
  // the path stays empty and the diff is still drawn.
  const nlohmann::json args = nlohmann::json::parse(arguments_json, nullptr, false);
  if (args.is_object()) {
    if (auto it = args.find("path"); it != args.end() && it->is_string()) path = it->get<std::string>();
  }
  std::string head = "  " + toolDot(tool) + " " + toolHead(tool, path, width);
  if (const std::string stat = diffStat(added, removed); !stat.empty()) head += "  " + stat;
  std::vector<std::string> out;
  out.push_back(std::move(head));
  for (std::string& line : diffBody(diff, path, width, fold_limit)) out.push_back(std::move(line));
  return out;
}

}  // namespace tw::cli::render
