#pragma once

// Text for a terminal: the one display width (terminal cells over grapheme
// clusters, escape sequences taking none), escape stripping, cuts, word
// wrapping and padding; the clean-up of text from outside the program for
// one-line display and for the transcript (`Visible`); and styled blocks
// (colours by profile, bold, italic, reverse, rules, padding, width, joins).
//
// All functions are pure and safe from any thread. Text is UTF-8; a byte that
// does not begin a valid sequence counts as one character of one cell.
// Widths are signed: a width below what a function needs is treated as that
// function says, never as an error.

#include <string>
#include <string_view>
#include <vector>

namespace tw::termtext {

// ---- measuring ------------------------------------------------------------

// The cells the text takes on a terminal: escape sequences and control
// characters none, every grapheme cluster the width of its widest code point
// (East Asian wide characters and emoji two, combining marks and joiners
// none). Line feeds count nothing; measure one line at a time.
int Width(std::string_view text);
// Width(text) <= width, without measuring past the width.
bool FitsWidth(std::string_view text, int width);

// The cells of one code point measured alone (0 for controls and marks).
int CodePointWidth(char32_t cp);

// The code point is of East Asian ambiguous width ("─", "│", "●", "·", "…",
// Greek letters): one cell here, two on a terminal set up for CJK text.
bool AmbiguousWidth(char32_t cp);

// The length in bytes of the escape sequence that starts at text[pos] (ESC or
// the single byte 0x9B), or 0 when none starts there. A sequence that the text
// ends inside runs to the end. Recognised: control sequences (ESC "[" or
// 0x9B, parameters, intermediates, a final byte), operating-system commands
// (ESC "]" to BEL or ESC "\"), string sequences (ESC "P", "X", "^", "_" to
// ESC "\" or BEL), and the short ESC forms (intermediates and a final byte).
size_t EscapeLength(std::string_view text, size_t pos);

// The text without its escape sequences.
std::string Strip(std::string_view text);

// ---- cutting, wrapping, padding -------------------------------------------

// The leading part of text that fits `width` cells, whole grapheme clusters
// only, followed by `tail` when something was cut. Escape sequences are kept
// wherever they stand, also behind the cut, so styles still end. Text that
// fits is returned whole. The tail's cells come out of the width; a width
// that cannot hold the tail gives the tail alone.
std::string Truncate(std::string_view text, int width, std::string_view tail = "…");

// The byte offset in one line at which display cell `col` begins: the start
// of the first grapheme cluster at or after that cell (a wide cluster that
// covers it lies before the offset), the escape sequences before that
// cluster counted as before it; the line's length when the line is narrower.
size_t CellOffset(std::string_view line, int col);

// Tabs expanded to stops every four cells (a wide character counts two, a
// line break starts again at 0); text without a tab comes back unchanged.
std::string expandTabs(std::string_view text);

// expandTabs, then cut to max(1, width) cells without an ellipsis.
std::string clampPlain(std::string_view line, int width);

// Word wrap to `width` cells (at least 1): breaks at spaces, inside a word
// only when the word is longer than a line. Line feeds of the input stay; the
// spaces at a break are dropped. Escape-aware: a style (SGR) open at a break
// is closed with ESC "[0m" before the line feed and opened again after it;
// other sequences (copy-span markers) stay where they stand.
std::string Wrap(std::string_view text, int width);

// The text followed by spaces up to `width` cells; never cuts.
std::string padRight(std::string_view text, int width);

// The text split at line feeds (an empty text gives one empty line).
std::vector<std::string_view> Lines(std::string_view text);

// ---- outside text ---------------------------------------------------------

// Text from outside (names, descriptions, errors, paths) as one clean display
// line: escape sequences removed whole, tab, line feed and carriage return as
// spaces, other control characters (C0, DEL, C1) dropped, invalid bytes as
// U+FFFD, runs of white space as one space, none at the ends. Format
// characters such as U+200B and the bidirectional controls pass.
std::string sanitizeExternalDisplayText(std::string_view text);

// The text when it fits `max` cells (or max <= 0); "…" alone for max 1;
// otherwise the longest prefix that leaves a cell for "…", then "…".
std::string compactEnd(std::string_view text, int max);
// The text when it fits (or max <= 0); compactEnd for max <= 3; otherwise the
// left (max-1)/2 cells, "…" and the right remaining cells.
std::string compactMiddle(std::string_view text, int max);
// The longest prefix no wider than max.
std::string takeLeftWidth(std::string_view text, int max);
// The longest suffix whose code points, each measured alone, add up to no
// more than max.
std::string takeRightWidth(std::string_view text, int max);

// Model, tool and file text made safe to hand to a renderer: control
// characters other than TAB and LF become visible placeholders (the control
// pictures "␀".."␟", "␛" for ESC, "␡" for DEL; a C1 control shows as "␛"
// and its seven-bit equivalent, U+009B as "␛["), a CR directly before a LF is
// dropped, and invalid bytes become U+FFFD. Nothing of the text can then
// drive the terminal; its visible content and line breaks stay.
std::string Visible(std::string_view text);

// ---- styles ---------------------------------------------------------------

// How many colours the output can show, in increasing order.
enum class Profile { kNoTerminal, kASCII, kANSI, kANSI256, kTrueColor };

// Colour is shown at ANSI or better.
inline bool ColorAllowed(Profile p) {
  return p >= Profile::kANSI;
}

// One colour: "#rrggbb" (used at TrueColor) and a 256-colour index (used
// below it). An index below 0 means no colour.
struct Color {
  std::string hex;
  int index = -1;
  bool Set() const { return index >= 0; }
};

// The three components of "#rrggbb" (one leading "#" optional); false unless
// exactly six hexadecimal digits remain.
bool ParseHexColor(std::string_view text, int* r, int* g, int* b);

// ESC "[38;2;r;g;bm" at TrueColor when hex parses, else ESC "[38;5;<index>m";
// BackgroundSGR the same with 48. Neither checks whether colour is allowed.
std::string ForegroundSGR(const Color& c, Profile p);
std::string BackgroundSGR(const Color& c, Profile p);

// A text style: attributes, colours, rules, padding and a width, applied to a
// block of lines. Colours and attributes are written only when the profile
// allows colour; rules and padding are drawn at every profile. A value type:
// copy it and change the copy.
class Style {
 public:
  Style() = default;
  explicit Style(Profile profile) : profile_(profile) {}

  Style& SetProfile(Profile p) { return profile_ = p, *this; }
  Style& Foreground(Color c) { return fg_ = std::move(c), *this; }
  Style& Background(Color c) { return bg_ = std::move(c), *this; }
  Style& Bold(bool on = true) { return bold_ = on, *this; }
  Style& Italic(bool on = true) { return italic_ = on, *this; }
  Style& Reverse(bool on = true) { return reverse_ = on, *this; }
  // Rules: "─" above and below, "│" at the sides; the corners "┌┐└┘" appear
  // where two sides meet.
  Style& Border(bool top, bool right, bool bottom, bool left) {
    return border_top_ = top, border_right_ = right, border_bottom_ = bottom, border_left_ = left, *this;
  }
  Style& BorderForeground(Color c) { return border_fg_ = std::move(c), *this; }
  Style& Padding(int top, int right, int bottom, int left) {
    return pad_top_ = top, pad_right_ = right, pad_bottom_ = bottom, pad_left_ = left, *this;
  }
  // The width of the block inside the rules, padding included; text is
  // wrapped to it and lines are padded to it. 0: the widest line.
  Style& Width(int w) { return width_ = w, *this; }

  Profile profile() const { return profile_; }
  const Color& foreground() const { return fg_; }
  bool bold() const { return bold_; }
  bool HasBorder() const { return border_top_ || border_right_ || border_bottom_ || border_left_; }

  // The escape that opens this style's attributes and colours ("" when none
  // apply at the profile).
  std::string OpenSGR() const;
  // The text in the style, lines separated by line feeds, no trailing one.
  std::string Render(std::string_view text) const;

 private:
  Profile profile_ = Profile::kTrueColor;
  Color fg_, bg_, border_fg_;
  bool bold_ = false, italic_ = false, reverse_ = false;
  bool border_top_ = false, border_right_ = false, border_bottom_ = false, border_left_ = false;
  int pad_top_ = 0, pad_right_ = 0, pad_bottom_ = 0, pad_left_ = 0;
  int width_ = 0;
};

// Blocks side by side, top-aligned, each padded to its widest line.
std::string JoinHorizontal(const std::vector<std::string>& blocks);
// Blocks one below the other, left-aligned, joined by line feeds.
std::string JoinVertical(const std::vector<std::string>& blocks);

}  // namespace tw::termtext
