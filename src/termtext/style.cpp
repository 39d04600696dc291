// Styled blocks: colours by profile, attributes, rules, padding and joins.

#include <algorithm>
#include <string>

#include "termtext/termtext.h"

namespace tw::termtext {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An unset colour gives an empty string, so callers can append the result unconditionally. Hex
// digits are tried only at kTrueColor; if they do not parse, the index is used there too: hex
// "bad" with index 22 and base 48 gives "48;5;22".
std::string colorSGR(const Color& c, Profile p, int base) {
  if (!c.Set()) return {};
  int r = 0, g = 0, b = 0;
  if (p == Profile::kTrueColor && ParseHexColor(c.hex, &r, &g, &b)) {
    return "\x1b[" + std::to_string(base) + ";2;" + std::to_string(r) + ";" + std::to_string(g) + ";" +
           std::to_string(b) + "m";
  }
  return "\x1b[" + std::to_string(base) + ";5;" + std::to_string(c.index) + "m";
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

}  // namespace

// The outputs are written only after all six digits have passed, so a false return leaves the
// caller's values untouched.
bool ParseHexColor(std::string_view text, int* r, int* g, int* b) {
  if (!text.empty() && text[0] == '#') text.remove_prefix(1);
  if (text.size() != 6) return false;
  int v[3];
  for (int i = 0; i < 3; ++i) {
    const int hi = hexDigit(text[2 * i]);
    const int lo = hexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // Two digits make one component from 0 to 255: "d9" is 13 * 16 + 9 = 217.
    v[i] = hi * 16 + lo;
  }
  *r = v[0];
  *g = v[1];
  *b = v[2];
  return true;
}

std::string ForegroundSGR(const Color& c, Profile p) {
  return colorSGR(c, p, 38);
}

std::string BackgroundSGR(const Color& c, Profile p) {
  return colorSGR(c, p, 48);
}

std::string Style::OpenSGR() const {
  if (!ColorAllowed(profile_)) return {};
  std::string out;
  if (bold_) out += "\x1b[1m";
  if (italic_) out += "\x1b[3m";
  if (reverse_) out += "\x1b[7m";
  out += ForegroundSGR(fg_, profile_);
  out += BackgroundSGR(bg_, profile_);
  return out;
}

std::string Style::Render(std::string_view text) const {
  // Negative paddings count as 0 here and again where the rows are built, so block_w matches the
  // cells written.
  const int pads = std::max(0, pad_left_) + std::max(0, pad_right_);
  std::string wrapped;
  if (width_ > 0) {
    // Padding comes out of the width, but the text keeps at least one cell: width 4 with pads 6
    // wraps at 1 and gives a block of 7 cells.
    wrapped = Wrap(text, std::max(1, width_ - pads));
    // The line views made below point into wrapped, which therefore has to live, unchanged, until
    // the rows are built.
    text = wrapped;
  }
  std::vector<std::string_view> lines = Lines(text);
  int content_w = 0;
  if (width_ > 0) {
    content_w = std::max(1, width_ - pads);
  } else {
    for (std::string_view l : lines) content_w = std::max(content_w, termtext::Width(l));
  }
  const int block_w = content_w + pads;
  const std::string open = OpenSGR();
  // With nothing opened, no reset is written either, so plain output stays free of escapes.
  const auto styled = [&](const std::string& s) { return open.empty() ? s : open + s + "\x1b[0m"; };
  std::string border_open;
  if (ColorAllowed(profile_)) border_open = ForegroundSGR(border_fg_, profile_);
  const auto rule = [&](const std::string& s) { return border_open.empty() ? s : border_open + s + "\x1b[0m"; };

  std::vector<std::string> rows;
  const std::string blank(static_cast<size_t>(block_w), ' ');
  for (int i = 0; i < pad_top_; ++i) rows.push_back(styled(blank));
  for (std::string_view l : lines) {
    std::string row(static_cast<size_t>(std::max(0, pad_left_)), ' ');
    row += padRight(l, content_w);
    row.append(static_cast<size_t>(std::max(0, pad_right_)), ' ');
    // The padding is inside the styled string, so a background colour or reverse covers it as
    // well.
    rows.push_back(styled(row));
  }
  for (int i = 0; i < pad_bottom_; ++i) rows.push_back(styled(blank));

  std::string out;
  bool first = true;
  // A flag marks the first line because out can still be empty after it: an unstyled "\n" has two
  // rows of no cells and must still give one line feed.
  const auto line = [&](const std::string& s) {
    if (!first) out.push_back('\n');
    first = false;
    out += s;
  };
  if (border_top_) {
    line(rule((border_left_ ? "┌" : "") + repeat("─", block_w) + (border_right_ ? "┐" : "")));
  }
  for (const std::string& r : rows) {
    // Side rules stand outside block_w and carry their own colour and reset, so they do not take
    // on the row's style. A width of 4 with both sides takes 6 cells.
    line((border_left_ ? rule("│") : "") + r + (border_right_ ? rule("│") : ""));
  }
  if (border_bottom_) {
    line(rule((border_left_ ? "└" : "") + repeat("─", block_w) + (border_right_ ? "┘" : "")));
  }
  return out;
}

std::string JoinHorizontal(const std::vector<std::string>& blocks) {
  std::vector<std::vector<std::string_view>> cols;
  std::vector<int> widths;
  size_t height = 0;
  for (const std::string& b : blocks) {
    cols.push_back(Lines(b));
    int w = 0;
    for (std::string_view l : cols.back()) w = std::max(w, Width(l));
    widths.push_back(w);
    height = std::max(height, cols.back().size());
  }
  std::string out;
  for (size_t row = 0; row < height; ++row) {
    if (row > 0) out.push_back('\n');
    for (size_t c = 0; c < cols.size(); ++c) {
      // A block that has run out of lines supplies an empty one, padded to its width, so later
      // blocks keep their column: "a\nbb" beside "x\ny\nz" ends in "  z".
      std::string_view l = row < cols[c].size() ? cols[c][row] : std::string_view();
      // The last block is not padded: nothing follows it.
      out += c + 1 == cols.size() ? std::string(l) : padRight(l, widths[c]);
    }
  }
  return out;
}

std::string JoinVertical(const std::vector<std::string>& blocks) {
  std::string out;
  for (size_t i = 0; i < blocks.size(); ++i) {
    // The separator depends on the position, so an empty block still takes up a line.
    if (i > 0) out.push_back('\n');
    out += blocks[i];
  }
  return out;
}

}  // namespace tw::termtext
