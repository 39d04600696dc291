/*
 * Turns frames of styled text into terminal output and sends only what changed since the last
 * frame. Render sets the screen and mouse modes, clears to a known blank when a full redraw is
 * due, parses each changed line into cells, has DrawRow write the differing runs, and places the
 * cursor last. The cells, row texts, cursor position and style kept between calls mirror what the
 * terminal shows, so every byte written must be matched in them. ModesReset, Resize,
 * SetAmbiguousWide and PrintAbove drop parts of that mirror and make the next Render redraw in
 * full.
 */
#include "tui/frame.h"

#include <algorithm>
#include <cstdio>

#include "termtext/scan.h"
#include "termtext/termtext.h"
#include "tui/restore.h"

namespace tw::tui {
namespace {

// The longest int, "-2147483648", is 11 characters, so 16 bytes hold it and n is the full length.
void appendInt(std::string& out, int v) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "%d", v);
  out.append(buf, static_cast<size_t>(n));
}

// Applies the SGR parameters of "ESC [ params m" to s.
void applySgr(std::string_view params, Renderer::Style& s) {
  std::vector<int> p;
  std::vector<bool> sub;  // the parameter came after ':'
  // -1 means no digit yet. An empty parameter is stored as 0, so "ESC [ m" yields the single code
  // 0, a reset.
  int v = -1;
  bool after_colon = false, this_sub = false;
  for (char c : params) {
    if (c >= '0' && c <= '9') {
      v = (v < 0 ? 0 : v) * 10 + (c - '0');
      // The cap keeps a long run of digits from overflowing int on the next multiplication by ten.
      if (v > 100000) v = 100000;
    } else if (c == ';' || c == ':') {
      p.push_back(v < 0 ? 0 : v);
      sub.push_back(this_sub);
      v = -1;
      after_colon = c == ':';
      this_sub = after_colon;
    } else {
      // The style is touched only after the whole list has been read, so leaving here changes
      // nothing.
      return;  // private or odd parameters: not a style
    }
  }
  p.push_back(v < 0 ? 0 : v);
  sub.push_back(this_sub);
  for (size_t i = 0; i < p.size(); ++i) {
    int x = p[i];
    if (sub[i]) continue;
    // Packs a colour with its kind in the top byte, leaving 0 for the default colour: 38;5;9 gives
    // 0x01000009 and 38;2;255;0;0 gives 0x02FF0000. It moves i past the operands, otherwise the 5
    // and the 1 of 38;5;1 would be read as blink and bold.
    auto color = [&](uint32_t& target) {
      if (i + 1 < p.size() && p[i + 1] == 5 && i + 2 < p.size()) {
        target = (1u << 24) | static_cast<uint32_t>(p[i + 2] & 255);
        i += 2;
      } else if (i + 1 < p.size() && p[i + 1] == 2 && i + 4 < p.size()) {
        target = (2u << 24) | (static_cast<uint32_t>(p[i + 2] & 255) << 16) |
                 (static_cast<uint32_t>(p[i + 3] & 255) << 8) | static_cast<uint32_t>(p[i + 4] & 255);
        i += 4;
      }
      while (i + 1 < p.size() && sub[i + 1]) ++i;
    };
    switch (x) {
      case 0:
        s = Renderer::Style{};
        break;
      case 1:
        s.attrs |= 1;
        break;
      case 2:
        s.attrs |= 2;
        break;
      case 3:
        s.attrs |= 4;
        break;
      case 4:
        s.attrs |= 8;
        // "4:0" turns underline off; another form such as "4:3" is kept as plain underline, since
        // one bit is all there is for it.
        if (i + 1 < p.size() && sub[i + 1]) {
          if (p[i + 1] == 0) s.attrs &= ~8;
          ++i;
        }
        break;
      case 5:
      case 6:
        s.attrs |= 16;
        break;
      case 7:
        s.attrs |= 32;
        break;
      case 8:
        s.attrs |= 64;
        break;
      case 9:
        s.attrs |= 128;
        break;
      case 21:
      case 22:
        // Bold and faint share this off code, so both bits go.
        s.attrs &= ~3;
        break;
      case 23:
        s.attrs &= ~4;
        break;
      case 24:
        s.attrs &= ~8;
        break;
      case 25:
        s.attrs &= ~16;
        break;
      case 27:
        s.attrs &= ~32;
        break;
      case 28:
        s.attrs &= ~64;
        break;
      case 29:
        s.attrs &= ~128;
        break;
      case 38:
        color(s.fg);
        break;
      case 39:
        s.fg = 0;
        break;
      case 48:
        color(s.bg);
        break;
      case 49:
        s.bg = 0;
        break;
      // Underline colour is not kept, but its operands must still be consumed, or they would be
      // applied as codes of their own.
      case 58: {
        uint32_t ignored = 0;
        color(ignored);
        break;
      }
      default:
        // The eight basic colours become palette entries 0 to 7 and the bright ones 8 to 15: code
        // 91 gives entry 9.
        if (x >= 30 && x <= 37) s.fg = (1u << 24) | static_cast<uint32_t>(x - 30);
        if (x >= 40 && x <= 47) s.bg = (1u << 24) | static_cast<uint32_t>(x - 40);
        if (x >= 90 && x <= 97) s.fg = (1u << 24) | static_cast<uint32_t>(x - 90 + 8);
        if (x >= 100 && x <= 107) s.bg = (1u << 24) | static_cast<uint32_t>(x - 100 + 8);
        break;
    }
  }
}

// The reverse of the packing in applySgr: foreground entry 9 gives "91;", entry 200 gives
// "38;5;200;". The trailing ';' is expected by SetStyle, which also leaves out colour 0, because
// here it would come out as RGB black.
void colorSgr(uint32_t c, bool bg, std::string& out) {
  uint32_t kind = c >> 24;
  if (kind == 1) {
    uint32_t idx = c & 255;
    if (idx < 8) {
      appendInt(out, static_cast<int>((bg ? 40 : 30) + idx));
    } else if (idx < 16) {
      appendInt(out, static_cast<int>((bg ? 100 : 90) + idx - 8));
    } else {
      out += bg ? "48;5;" : "38;5;";
      appendInt(out, static_cast<int>(idx));
    }
  } else {
    out += bg ? "48;2;" : "38;2;";
    appendInt(out, static_cast<int>((c >> 16) & 255));
    out += ';';
    appendInt(out, static_cast<int>((c >> 8) & 255));
    out += ';';
    appendInt(out, static_cast<int>(c & 255));
  }
  out += ';';
}

// The one-cell stand-in of a frame character that an ambiguous-wide
// terminal draws two cells wide; empty for other glyphs.
std::string_view narrowStandIn(std::string_view glyph) {
  const termtext::internal::Decoded d = termtext::internal::decode(glyph, 0);
  if (!d.valid || d.len != glyph.size()) return {};
  const char32_t c = d.cp;
  if (c == 0xB7) return ".";
  if (c == 0x2022) return "*";
  if (c >= 0x2500 && c <= 0x257F) {
    // Horizontal strokes become '-', the vertical ones below '|', and whatever else is in the
    // block, corners and crossings included, '+'.
    static constexpr std::u32string_view kAcross =
        U"\u2500\u2501\u2504\u2505\u2508\u2509\u254C\u254D\u2550\u2574\u2576\u2578\u257A\u257C\u257E";
    static constexpr std::u32string_view kDown =
        U"\u2502\u2503\u2506\u2507\u250A\u250B\u254E\u254F\u2551\u2575\u2577\u2579\u257B\u257D\u257F";
    if (kAcross.find(c) != std::u32string_view::npos) return "-";
    if (kDown.find(c) != std::u32string_view::npos) return "|";
    return "+";
  }
  if (c >= 0x2580 && c <= 0x259F) return c >= 0x258A && c <= 0x258F ? "|" : "#";
  if (c >= 0x25A0 && c <= 0x25FF) {
    static constexpr std::u32string_view kHollow =
        U"\u25A1\u25A2\u25AB\u25B3\u25B7\u25BD\u25C1\u25C7\u25CB\u25CC\u25E6";
    return kHollow.find(c) != std::u32string_view::npos ? "o" : "*";
  }
  return {};
}

// The first code point of the glyph is of ambiguous width.
bool ambiguousGlyph(std::string_view glyph) {
  const termtext::internal::Decoded d = termtext::internal::decode(glyph, 0);
  return d.valid && termtext::AmbiguousWidth(d.cp);
}

// A space with a background or underline is not blank: DrawRow erases blank tails in the default
// style, which would lose it.
bool blank(const Renderer::Cell& c) {
  return c.width == 1 && c.glyph == " " && c.style == Renderer::Style{};
}

}  // namespace

// Writes only the cells the text covers, so the caller fills `cells` with `width` default cells
// first. The style starts afresh on each line; Render relies on this when it skips a row because
// its text is unchanged.
void Renderer::ParseLine(std::string_view line, int width, Cell* cells) {
  Style style;
  int col = 0;
  termtext::internal::Scanner sc(line);
  termtext::internal::Piece piece;
  while (col < width && sc.Next(&piece)) {
    std::string_view text = line.substr(piece.start, piece.len);
    if (piece.escape) {
      // Only SGR styling passes; OSC strings and cursor moves never do.
      if (text.size() >= 3 && text[0] == '\x1b' && text[1] == '[' && text.back() == 'm') {
        applySgr(text.substr(2, text.size() - 3), style);
      }
      continue;
    }
    if (piece.width <= 0) continue;  // controls, lone marks
    // A tab takes no cell: sent to the terminal it would jump to a tab stop and put the tracked
    // column out of step.
    if (text == "\t") continue;
    // At width 80, a two-cell cluster at column 79 becomes one styled space there, and nothing is
    // written past the array.
    if (col + piece.width > width) {
      // A wide cluster that does not fit the last column.
      cells[col].glyph = " ";
      cells[col].width = 1;
      cells[col].style = style;
      ++col;
      break;
    }
    Cell& c = cells[col];
    c.glyph.assign(text.data(), text.size());
    c.width = static_cast<uint8_t>(piece.width);
    c.style = style;
    // The rest of a wide cluster is marked by width 0 and an empty glyph. DrawRow uses the mark to
    // find the cluster's start and to skip these cells when writing.
    for (int k = 1; k < piece.width; ++k) {
      Cell& half = cells[col + k];
      half.glyph.clear();
      half.width = 0;
      half.style = style;
    }
    col += piece.width;
  }
}

void Renderer::Resize(int width, int height) {
  if (width < 1) width = 1;
  if (height < 1) height = 1;
  // The cells are laid out by row times width, so the old ones cannot be compared with a frame of
  // another size.
  if (width != width_ || height != height_) full_ = true;
  width_ = width;
  height_ = height;
}

void Renderer::SetAmbiguousWide(bool on) {
  if (on == ambiguous_wide_) return;
  ambiguous_wide_ = on;
  // The cells would compare equal although PutGlyph now writes them differently, so the diff alone
  // would leave the old glyphs on screen.
  full_ = true;
  texts_.clear();
}

void Renderer::PutGlyph(const Cell& cell, std::string& out) {
  // UTF-8 lead bytes below 0xC2 are ASCII here, which has no ambiguous width; wide cells are
  // already counted as wide. Both go out unchanged.
  if (!ambiguous_wide_ || cell.width != 1 || static_cast<unsigned char>(cell.glyph[0]) < 0xC2) {
    out += cell.glyph;
    cur_col_ += cell.width;
    return;
  }
  if (std::string_view stand_in = narrowStandIn(cell.glyph); !stand_in.empty()) {
    out += stand_in;
    cur_col_ += 1;
    return;
  }
  out += cell.glyph;
  if (ambiguousGlyph(cell.glyph)) {
    // Drawn two cells wide perhaps: the next cell is placed by position.
    cur_col_ = -1;
    return;
  }
  cur_col_ += cell.width;
}

// For use after something else has had the terminal: nothing about its modes, cursor shape or
// style is assumed any more, and the next Render sends them all again. Marking the cursor visible
// makes that Render send an explicit hide.
void Renderer::ModesReset() {
  modes_known_ = false;
  shape_known_ = false;
  style_known_ = false;
  cursor_visible_ = true;
  full_ = true;
  if (!alt_) {
    // Whatever ran meanwhile (a shell, a child) wrote below the old live
    // area: a new one starts on the cursor's line.
    rows_ = 0;
    cells_.clear();
    cur_row_ = 0;
    cur_col_ = -1;
  }
}

// On the alternate screen the position is absolute and counts from 1: row 2, column 4 is "ESC [ 3
// ; 5 H". Inline, the live area's place on the screen is unknown, so rows are relative moves and
// only the column is absolute. A column of -1 means unknown and matches no target, which forces a
// move. Cursor down does not scroll, so the target row must already exist.
void Renderer::MoveTo(int row, int col, std::string& out) {
  if (row == cur_row_ && col == cur_col_) return;
  if (alt_) {
    out += "\x1b[";
    appendInt(out, row + 1);
    out += ';';
    appendInt(out, col + 1);
    out += 'H';
  } else {
    if (row < cur_row_) {
      out += "\x1b[";
      appendInt(out, cur_row_ - row);
      out += 'A';
    } else if (row > cur_row_) {
      out += "\x1b[";
      appendInt(out, row - cur_row_);
      out += 'B';
    }
    if (col != cur_col_) {
      if (col == 0) {
        out += '\r';
      } else {
        out += "\x1b[";
        appendInt(out, col + 1);
        out += 'G';
      }
    }
  }
  cur_row_ = row;
  cur_col_ = col;
}

void Renderer::SetStyle(const Style& s, std::string& out) {
  if (style_known_ && s == cur_style_) return;
  // Starts from a reset, so attributes of the previous style need no codes to turn them off.
  out += "\x1b[0;";
  // Indexed by attribute bit; 6 is absent because applySgr stores it in the same bit as 5.
  static const int kAttr[] = {1, 2, 3, 4, 5, 7, 8, 9};
  for (int i = 0; i < 8; ++i) {
    if (s.attrs & (1 << i)) {
      appendInt(out, kAttr[i]);
      out += ';';
    }
  }
  if (s.fg != 0) colorSgr(s.fg, false, out);
  if (s.bg != 0) colorSgr(s.bg, true, out);
  // The last ';' becomes the final 'm': bold with palette entry 9 is "ESC [ 0;1;91m", the default
  // style "ESC [ 0m".
  out.back() = 'm';
  cur_style_ = s;
  style_known_ = true;
}

// Both arrays hold width_ cells. `before` is what the terminal shows, and Render copies `now` over
// it afterwards.
void Renderer::DrawRow(int row, const Cell* now, const Cell* before, std::string& out) {
  int w = width_;
  // The blank tail of the new row: erased with one EL when it changed.
  int tail = w;
  while (tail > 0 && blank(now[tail - 1])) --tail;
  int col = 0;
  while (col < tail) {
    if (now[col] == before[col]) {
      ++col;
      continue;
    }
    int start = col;
    while (start > 0 && now[start].width == 0) --start;  // begin at the whole cluster
    // The run goes on while cells differ or the gap of equal cells is too
    // short to be worth a cursor move.
    int end = col + 1;
    int same = 0;
    for (int k = end; k < tail; ++k) {
      if (now[k] == before[k]) {
        // Up to four equal cells are redrawn within a run. With changes at columns 2 and 7 there
        // is one run; at 2 and 8 the fifth equal cell ends the first run at column 3.
        if (++same > 4) break;
      } else {
        same = 0;
        end = k + 1;
      }
    }
    while (end < tail && now[end].width == 0) ++end;
    MoveTo(row, start, out);
    for (int k = start; k < end; ++k) {
      if (now[k].width == 0) continue;
      // Writes nothing as long as PutGlyph knows the column; after a glyph of uncertain width it
      // puts the cursor right again.
      MoveTo(row, k, out);
      SetStyle(now[k].style, out);
      PutGlyph(now[k], out);
    }
    col = end;
  }
  bool tail_changed = false;
  for (int k = tail; k < w; ++k) {
    if (!(now[k] == before[k])) {
      tail_changed = true;
      break;
    }
  }
  if (tail_changed) {
    MoveTo(row, tail, out);
    // Many terminals fill erased cells with the current background, so the default style must be
    // set before the erase.
    SetStyle(Style{}, out);
    out += "\x1b[K";
  }
}

void Renderer::Render(const Frame& frame, std::string& out) {
  // Marks where this frame starts, so that an update that turns out empty can be taken back.
  size_t begin = out.size();
  if (sync_) out += "\x1b[?2026h";
  size_t after_open = out.size();

  if (!modes_known_ || frame.alt_screen != alt_) {
    if (!modes_known_ || frame.alt_screen) {
      if (frame.alt_screen) out += "\x1b[?1049h";
    }
    if (modes_known_ && !frame.alt_screen) {
      out += "\x1b[?1049l";
      rows_ = 0;
      cur_row_ = 0;
      cur_col_ = -1;
    }
    if (!modes_known_ && !frame.alt_screen) {
      // Inline: start the live area at the beginning of the cursor's line.
      rows_ = 0;
      cur_row_ = 0;
      cur_col_ = -1;
    }
    alt_ = frame.alt_screen;
    RestoreRegistry::Get().NoteAltScreen(alt_);
    full_ = true;
  }
  MouseMode mouse_before = modes_known_ ? mouse_ : MouseMode::kAllMotion;
  if (!modes_known_) {
    // The modes left by others are unknown, so all are switched off, and the sequence for the
    // wanted mode can start from none.
    out += "\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l";
    mouse_before = MouseMode::kNone;
  }
  out += MouseModeSequence(mouse_before, frame.mouse);
  mouse_ = frame.mouse;
  if (!modes_known_) {
    // With autowrap off, writing the last column cannot spill onto the next row. The tracked
    // column is then width_, which no target equals, so the next move is always sent.
    out += "\x1b[?7l";
    cursor_visible_ = true;
  }
  modes_known_ = true;

  // The new cells.
  std::vector<std::string_view> lines = termtext::Lines(frame.content);
  if (!frame.content.empty() && frame.content.back() == '\n') lines.pop_back();
  // The alternate screen is always filled; inline takes as many rows as there are lines, at least
  // one and at most the height, and lines beyond that are not drawn.
  int rows = alt_ ? height_ : std::min<int>(static_cast<int>(lines.size()), height_);
  if (!alt_ && rows < 1) rows = 1;

  bool hide_during = false;
  auto hideCursor = [&] {
    if (cursor_visible_) {
      out += "\x1b[?25l";
      cursor_visible_ = false;
      hide_during = true;
    }
  };

  // Brings the screen and the cells to the same blank state, after which the ordinary diff draws
  // the whole frame. The row texts are cleared too, or unchanged lines would be skipped and stay
  // blank.
  if (full_) {
    hideCursor();
    if (alt_) {
      SetStyle(Style{}, out);
      out += "\x1b[H\x1b[2J";
      cur_row_ = 0;
      cur_col_ = 0;
    } else {
      if (rows_ > 0) {
        MoveTo(0, 0, out);
      } else {
        // With no live area yet, the cursor's line becomes its only row; the growing step below
        // adds the others.
        out += '\r';
        cur_col_ = 0;
        cur_row_ = 0;
        rows_ = 1;
      }
      SetStyle(Style{}, out);
      out += "\x1b[J";
    }
    cells_.assign(static_cast<size_t>(alt_ ? rows : rows_) * width_, Cell{});
    if (alt_) rows_ = rows;
    texts_.clear();
    full_ = false;
  }
  if (static_cast<int>(cells_.size()) != rows_ * width_) cells_.resize(static_cast<size_t>(rows_) * width_, Cell{});

  if (!alt_) {
    if (rows > rows_) {
      // Grow the live area downwards: new lines below it (scrolling the
      // screen when it is at the bottom).
      hideCursor();
      MoveTo(rows_ - 1, 0, out);
      // CR LF scrolls at the bottom of the screen where a cursor move would stop. Growing from 2
      // rows to 5 writes three, from row 1 to row 4.
      for (int k = rows_; k < rows; ++k) out += "\r\n";
      cur_row_ = rows - 1;
      cur_col_ = 0;
      cells_.resize(static_cast<size_t>(rows) * width_, Cell{});
      rows_ = rows;
    } else if (rows < rows_) {
      hideCursor();
      MoveTo(rows, 0, out);
      SetStyle(Style{}, out);
      out += "\x1b[J";
      rows_ = rows;
      cells_.resize(static_cast<size_t>(rows) * width_);
    }
  }

  // A row whose text is the one its cells were parsed from is unchanged
  // (a line's cells depend on its text and the width alone): only the rows
  // whose text changed are parsed and diffed, so a key costs its own rows.
  texts_.resize(static_cast<size_t>(rows_));
  next_.resize(static_cast<size_t>(width_));
  // Only rows that differ add output after this point, so the cursor hide can be put here once the
  // first such row is found.
  size_t before_rows = out.size();
  for (int r = 0; r < rows; ++r) {
    std::string_view line = r < static_cast<int>(lines.size()) ? lines[r] : std::string_view();
    std::optional<std::string>& text = texts_[static_cast<size_t>(r)];
    // An unset text is not an empty line: a new or cleared row is parsed even when its line is
    // empty.
    if (text && *text == line) continue;
    std::fill(next_.begin(), next_.end(), Cell{});
    ParseLine(line, width_, next_.data());
    text.emplace(line);
    Cell* was = &cells_[static_cast<size_t>(r) * width_];
    // Different text can give the same cells, for example when only a redundant reset was added;
    // nothing is written then.
    if (std::equal(next_.begin(), next_.end(), was)) continue;
    if (!hide_during && cursor_visible_) {
      // Hide the cursor while drawing so that it does not wander visibly.
      out.insert(before_rows, "\x1b[?25l");
      cursor_visible_ = false;
      hide_during = true;
    }
    DrawRow(r, next_.data(), was, out);
    std::copy(next_.begin(), next_.end(), was);
  }
  if (alt_) rows_ = rows;

  // The cursor last.
  if (frame.cursor) {
    // A position outside the area goes to its edge: x = 80 at width 80 becomes 79.
    int x = std::clamp(frame.cursor->x, 0, width_ - 1);
    int y = std::clamp(frame.cursor->y, 0, std::max(0, rows_ - 1));
    if (!shape_known_ || frame.cursor->shape != shape_) {
      out += CursorShapeSequence(frame.cursor->shape);
      shape_ = frame.cursor->shape;
      shape_known_ = true;
    }
    MoveTo(y, x, out);
    if (!cursor_visible_) {
      out += "\x1b[?25h";
      cursor_visible_ = true;
    }
  } else if (cursor_visible_) {
    out += "\x1b[?25l";
    cursor_visible_ = false;
  }
  if (sync_) {
    if (out.size() == after_open) {
      out.resize(begin);  // nothing changed: no empty update
    } else {
      out += "\x1b[?2026l";
    }
  }
}

// Writes text over the inline live area, which is erased first and drawn anew below it by the next
// Render. On the alternate screen the text is dropped.
void Renderer::PrintAbove(std::string_view text, std::string& out) {
  if (alt_ || !modes_known_) {
    if (!modes_known_) {
      // Before the first frame: print where the cursor is.
      out += '\r';
      for (std::string_view line : termtext::Lines(text)) {
        out += "\x1b[?7h";
        out += line;
        out += "\x1b[0m\r\n\x1b[?7l";
      }
    }
    return;
  }
  if (sync_) out += "\x1b[?2026h";
  if (rows_ > 0) MoveTo(0, 0, out);
  out += '\r';
  SetStyle(Style{}, out);
  // Autowrap is on for the text, so long lines wrap instead of being cut at the edge, and off
  // again before the live area is drawn.
  out += "\x1b[J\x1b[?7h";
  for (std::string_view line : termtext::Lines(text)) {
    out += line;
    out += "\x1b[0m\r\n";
  }
  out += "\x1b[?7l";
  // The text may carry styling of its own, so the tracked style no longer counts.
  style_known_ = false;
  // The last CR LF left the cursor at the start of a fresh line, which becomes row 0 of the next
  // live area.
  rows_ = 0;
  cur_row_ = 0;
  cur_col_ = 0;
  cells_.clear();
  full_ = true;
  if (sync_) out += "\x1b[?2026l";
}

// Leaves the last inline frame in place and the cursor on the line below it, so that what is
// printed next does not overwrite it. Modes are not restored here.
void Renderer::Finish(std::string& out) {
  if (alt_ || !modes_known_ || rows_ == 0) return;
  MoveTo(rows_ - 1, 0, out);
  SetStyle(Style{}, out);
  out += "\r\n";
  cur_col_ = 0;
}

}  // namespace tw::tui
