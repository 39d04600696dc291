#pragma once

// Frame: what a model's View returns, and the renderer that puts it on the
// terminal.
//
// The renderer parses the content into styled cells (termtext's widths over
// grapheme clusters), compares them with the last frame and writes only the
// runs that changed. Rows are cut to the width and autowrap is off, so a line
// wider than the terminal never wraps or scrolls. Only SGR styling of the
// content reaches the terminal: every other escape sequence (OSC strings,
// cursor moves) and control character is dropped. The cursor is placed last;
// modes are written when the frame's fields change. Inside a synchronized
// update (mode 2026) when the terminal has it.
//
// Not thread-safe: the Program's update thread owns the renderer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/terminal.h"

namespace tw::tui {

struct FrameCursor {
  int x = 0;  // cell column
  int y = 0;  // row from the frame's top
  CursorShape shape = CursorShape::kDefault;
};

struct Frame {
  std::string content;                // lines separated by "\n", SGR styling allowed
  std::optional<FrameCursor> cursor;  // none: the cursor is hidden
  bool alt_screen = false;            // on the alternate screen; else inline below the shell's output
  MouseMode mouse = MouseMode::kNone;
};

class Renderer {
 public:
  // Appends to `out` the bytes that bring the terminal from the last frame
  // to `frame`.
  void Render(const Frame& frame, std::string& out);
  // The terminal's new size; the next Render repaints in full.
  void Resize(int width, int height);
  // The next Render clears and repaints in full (clear screen, resume, after
  // Exec).
  void Invalidate() { full_ = true; }
  // The terminal's modes were reset (the restore ran): the next Render
  // writes every mode again and repaints in full.
  void ModesReset();
  void SetSync(bool on) { sync_ = on; }
  // The terminal draws the East Asian ambiguous characters two cells wide
  // (its answer to the width probe). The frame's own characters are then
  // drawn as one-cell stand-ins (box lines as "-", "|" and "+", blocks as
  // "#" or "|", filled shapes as "*", hollow ones as "o", "·" as ".", "•"
  // as "*"), and after any other ambiguous character the cursor is placed
  // again, so the cells right of it and the right edge stay in place. The
  // next Render repaints in full when this changes.
  void SetAmbiguousWide(bool on);
  bool ambiguous_wide() const { return ambiguous_wide_; }
  bool sync() const { return sync_; }
  // Inline mode: prints text (lines split at "\n") above the live area into
  // the scrollback; the next Render draws the live area again below it. On
  // the alternate screen nothing is printed.
  void PrintAbove(std::string_view text, std::string& out);
  // Inline mode, at the end: the cursor goes below the live area.
  void Finish(std::string& out);

  int width() const { return width_; }
  int height() const { return height_; }

  // One styled cell, for tests of the parse.
  struct Style {
    uint32_t fg = 0, bg = 0;  // 0 default; 1<<24|index; 2<<24|rgb
    uint16_t attrs = 0;       // bold 1, faint 2, italic 4, underline 8, blink 16, reverse 32, hidden 64, strike 128
    bool operator==(const Style& o) const { return fg == o.fg && bg == o.bg && attrs == o.attrs; }
  };
  struct Cell {
    std::string glyph = " ";
    uint8_t width = 1;  // 0 for the right half of a wide cluster
    Style style;
    bool operator==(const Cell& o) const { return width == o.width && style == o.style && glyph == o.glyph; }
  };
  // The cells of one content line cut to `width` cells.
  static void ParseLine(std::string_view line, int width, Cell* cells);

 private:
  void MoveTo(int row, int col, std::string& out);
  void SetStyle(const Style& s, std::string& out);
  void DrawRow(int row, const Cell* now, const Cell* before, std::string& out);
  // Writes one cell's glyph at the cursor (a stand-in, see SetAmbiguousWide).
  void PutGlyph(const Cell& cell, std::string& out);

  int width_ = 80, height_ = 24;
  bool full_ = true;
  bool sync_ = false;
  bool ambiguous_wide_ = false;
  bool modes_known_ = false;
  bool alt_ = false;
  MouseMode mouse_ = MouseMode::kNone;
  bool cursor_visible_ = true;
  CursorShape shape_ = CursorShape::kDefault;
  bool shape_known_ = false;
  // The cells on screen: rows_ x width_ (in inline mode rows_ is the live
  // area's height).
  std::vector<Cell> cells_;
  int rows_ = 0;
  // The line each row's cells were parsed from; none when not known (after
  // a full repaint, for rows the live area gained).
  std::vector<std::optional<std::string>> texts_;
  std::vector<Cell> next_;  // one row being parsed
  // Where the terminal's cursor is (row from the area's top, column); -1
  // when unknown.
  int cur_row_ = 0, cur_col_ = -1;
  Style cur_style_;
  bool style_known_ = false;
};

}  // namespace tw::tui
