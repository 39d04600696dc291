#pragma once

// Widgets of the terminal UI toolkit: TextArea (the multi-line editor),
// Viewport (a window over content lines) and Spinner. Value types for the
// update thread; none is thread-safe.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "tui/msg.h"

namespace tw::tui {

// ---- Viewport -------------------------------------------------------------

// A window of `height` rows over content lines, from line `yOffset` on. The
// lines are kept as given (unpadded); View cuts each to `width` cells.
class Viewport {
 public:
  int width = 0;
  int height = 0;
  int yOffset = 0;

  void SetContent(std::vector<std::string> lines);
  const std::vector<std::string>& Lines() const { return lines_; }
  int TotalLines() const { return static_cast<int>(lines_.size()); }
  // The largest offset: the last line on the last row.
  int MaxYOffset() const;
  bool AtTop() const { return yOffset <= 0; }
  bool AtBottom() const { return yOffset >= MaxYOffset(); }
  // Offsets are held within 0 .. MaxYOffset().
  void SetYOffset(int y);
  void LineUp(int n = 1) { SetYOffset(yOffset - n); }
  void LineDown(int n = 1) { SetYOffset(yOffset + n); }
  void PageUp() { LineUp(std::max(1, height)); }
  void PageDown() { LineDown(std::max(1, height)); }
  void HalfPageUp() { LineUp(std::max(1, height / 2)); }
  void HalfPageDown() { LineDown(std::max(1, height / 2)); }
  void GotoTop() { yOffset = 0; }
  void GotoBottom() { yOffset = MaxYOffset(); }
  // The visible lines (at most `height`), not padded.
  std::vector<std::string_view> VisibleLines() const;
  // The visible lines cut to `width` cells, joined by "\n".
  std::string View() const;

 private:
  std::vector<std::string> lines_;
};

// ---- Spinner --------------------------------------------------------------

struct SpinnerTickMsg {
  int id = 0;
  int tag = 0;
  WallTime time;
};

// A cycling indicator. Each spinner has its own id; a tick carries the id
// and a tag, so ticks of another spinner and stale ticks (from before a
// Reset) change nothing and schedule nothing.
class Spinner {
 public:
  Spinner(std::vector<std::string> frames, Duration interval);
  int id() const { return id_; }
  // The command that delivers the next tick after the interval.
  Cmd Tick() const;
  // On its own current tick: the next frame and the next tick. Otherwise
  // nothing.
  Cmd Update(const Msg& msg);
  // Ticks already scheduled will die.
  void Reset() { ++tag_; }
  const std::string& View() const { return frames_[frame_]; }
  const std::vector<std::string>& frames() const { return frames_; }
  Duration interval() const { return interval_; }

 private:
  std::vector<std::string> frames_;
  Duration interval_;
  int id_;
  int tag_ = 0;
  size_t frame_ = 0;
};

// ---- TextArea -------------------------------------------------------------

// One visual row of a logical line: code point columns [start, end) of the
// line. The caret at `end` is on this row when it is the line's last row or
// the next row does not start there.
struct WrapRow {
  int start = 0;
  int end = 0;
};
// Wraps one logical line (its code points) to `width` cells. Must return at
// least one row; rows cover the line in order.
using WrapFunc = std::function<std::vector<WrapRow>(std::u32string_view line, int width)>;
// The default: word wrap at white space, words longer than the width cut,
// and a line that fills the width exactly gets a further empty row for the
// caret at its end.
std::vector<WrapRow> DefaultWrap(std::u32string_view line, int width);

// The editing actions of the key map.
namespace action {
inline constexpr const char* kInsertNewline = "insert_newline";
inline constexpr const char* kCharForward = "char_forward";
inline constexpr const char* kCharBackward = "char_backward";
inline constexpr const char* kWordForward = "word_forward";
inline constexpr const char* kWordBackward = "word_backward";
inline constexpr const char* kDeleteAfterCursor = "delete_after_cursor";
inline constexpr const char* kDeleteBeforeCursor = "delete_before_cursor";
inline constexpr const char* kDeleteCharBackward = "delete_char_backward";
inline constexpr const char* kDeleteCharForward = "delete_char_forward";
inline constexpr const char* kDeleteWordBackward = "delete_word_backward";
inline constexpr const char* kDeleteWordForward = "delete_word_forward";
inline constexpr const char* kLineStart = "line_start";
inline constexpr const char* kLineEnd = "line_end";
inline constexpr const char* kLineNext = "line_next";
inline constexpr const char* kLinePrevious = "line_previous";
inline constexpr const char* kInputBegin = "input_begin";
inline constexpr const char* kInputEnd = "input_end";
}  // namespace action

// Named actions and the key strings bound to them (emacs-like defaults).
class KeyMap {
 public:
  static KeyMap Default();
  // Replaces the keys of an action.
  void SetKeys(const std::string& action, std::vector<std::string> keys);
  const std::vector<std::string>& Keys(const std::string& action) const;
  // The action bound to a key string, or "".
  std::string ActionFor(std::string_view key) const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> keys_;
};

// A multi-line text editor. Offsets, columns and the limit count code points;
// a line break counts one.
class TextArea {
 public:
  TextArea();

  // ---- configuration
  // The prompt drawn before each visible row (its visual row index, focus);
  // it takes `width` cells (padded or cut to it).
  void SetPrompt(std::function<std::string(int row, bool focused)> fn, int width);
  int PromptWidth() const { return prompt_width_; }
  void SetCharLimit(int limit) { char_limit_ = limit; }
  int CharLimit() const { return char_limit_; }
  // The width including the prompt; the text width is that minus the prompt.
  void SetWidth(int w);
  int Width() const { return width_; }
  int TextWidth() const { return std::max(1, width_ - prompt_width_); }
  // Height: fixed, or with DynamicHeight the number of visual rows held in
  // MinHeight .. MaxHeight.
  void SetHeight(int h);
  int Height() const;
  void SetMaxHeight(int h);
  int MaxHeight() const { return max_height_; }
  void SetMinHeight(int h) { min_height_ = std::max(1, h); }
  void SetDynamicHeight(bool on) { dynamic_ = on; }
  bool DynamicHeight() const { return dynamic_; }
  void SetWrapFunc(WrapFunc fn);
  KeyMap& Keys() { return keys_; }
  void Focus() { focused_ = true; }
  void Blur() { focused_ = false; }
  bool Focused() const { return focused_; }

  // ---- content
  std::string Value() const;
  void SetValue(std::string_view text);  // caret at the end; cut to the limit
  void Reset() { SetValue(""); }
  int Length() const;
  int LineCount() const { return static_cast<int>(lines_.size()); }
  // Inserts text at the caret as a paste does: tab as four blanks, CR, LF
  // and CRLF as a line break, other controls and U+FFFD dropped, cut to the
  // limit.
  void InsertString(std::string_view text);

  // ---- caret
  int CursorRow() const { return row_; }  // logical line
  int CursorCol() const { return col_; }  // code points within it
  void SetCursorColumn(int col);          // within the caret's line, held in range
  void SetPreferredColumn(int col) { preferred_ = col; }
  void MoveToBegin();
  void MoveToEnd();
  // One visual row down / up, aiming at the remembered column.
  void CursorDown();
  void CursorUp();
  // The caret's visual row among all rows, and the first visible row of the
  // widget's own view (which always holds the caret).
  int CursorVisualRow() const;
  int ScrollOffset() const { return scroll_; }
  int VisualRowCount() const;
  // The caret relative to the widget's top-left corner, prompt included;
  // none when not focused.
  std::optional<std::pair<int, int>> CursorPosition() const;

  // ---- loop
  // Keys (through the key map, or typed text) and pastes.
  Cmd Update(const Msg& msg);
  // Performs a named action; false for an unknown name.
  bool Do(std::string_view action);
  // The visible rows, one line per row, prompt first.
  std::string View() const;

 private:
  struct Row {
    int line;
    WrapRow span;
  };
  std::vector<Row> Layout() const;
  void InsertRunes(std::u32string_view text);
  void Changed();
  void KeepCaretInView();
  void DeleteRange(int from_row, int from_col, int to_row, int to_col);

  std::vector<std::u32string> lines_{std::u32string()};
  int row_ = 0, col_ = 0;
  int preferred_ = -1;
  int width_ = 40, prompt_width_ = 0;
  int height_ = 1, min_height_ = 1, max_height_ = 8;
  bool dynamic_ = false;
  int char_limit_ = 0;
  int scroll_ = 0;
  bool focused_ = false;
  std::function<std::string(int, bool)> prompt_;
  WrapFunc wrap_;
  KeyMap keys_;
  mutable std::vector<Row> layout_cache_;
  mutable bool layout_valid_ = false;
};

}  // namespace tw::tui
