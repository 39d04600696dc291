#pragma once

// The composer's soft-wrap layout: which character of the text every screen
// cell of the composer shows, the mapping between screen columns and text
// offsets in both directions, and the rules of the composer's mouse
// selection. The chat's text area wraps with composerWrapFunc, so its rows
// and this layout agree row for row.
//
// Offsets count code points of the whole text, a line break counting one.
// Pure functions, safe from any thread.

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tui/msg.h"
#include "tui/widgets.h"

namespace tw::cli::chat {

// One screen cell of a visual row.
struct composerCell {
  char32_t r = U' ';  // the character shown; white space as U+0020
  int offset = 0;     // in the whole text; -1 for the synthetic trailing cell of a line
  int lineCol = 0;    // code point column within the logical line
  bool operator==(const composerCell&) const = default;
};

struct composerCaret {
  int offset = 0;
  int logicalRow = 0;
  int lineCol = 0;
  int visualRow = 0;
  bool operator==(const composerCaret&) const = default;
};

// One visual row.
struct composerVisualRow {
  std::vector<composerCell> cells;
  int logicalRow = 0;
  int logicalStart = 0;
  int logicalEnd = 0;
  int visualRow = 0;
  int startOffset = 0;
  int endOffset = 0;

  bool operator==(const composerVisualRow&) const = default;

  // The caret for a screen column of this row: before a cluster when the
  // column is on its left half, after it on its right half or beyond it.
  composerCaret caretAt(int column) const;
};

// One grapheme cluster of a visual row.
struct composerCluster {
  int startOffset = 0, endOffset = 0;
  int startLineCol = 0, endLineCol = 0;
  int startVisualCol = 0, endVisualCol = 0;
};

// The layout of `value` at `width`, kept while neither changes.
struct composerLayoutCache {
  std::string value;
  int width = 0;
  std::vector<composerVisualRow> rows;
};

// A mouse selection inside the composer; it counts only while `value`
// equals the composer's text.
struct composerSelection {
  bool active = false;
  int anchor = 0;
  int head = 0;
  std::string value;

  bool empty() const { return anchor == head; }
  std::pair<int, int> ordered() const { return anchor <= head ? std::pair{anchor, head} : std::pair{head, anchor}; }
  void clear() { *this = composerSelection{}; }
};

// Display width of the cells' characters, by grapheme clusters.
int composerCellsWidth(const std::vector<composerCell>& cells);

// Wraps one logical line (its code points) at `width` cells: words move to
// the next row when they do not fit, a word wider than the row is cut, and
// every line ends in a synthetic cell for the caret (a further row when the
// line fills the width exactly).
std::vector<composerVisualRow> wrapComposerLine(std::u32string_view line, int width, int logicalRow, int lineStart);

// The wrapped rows of logical lines by their text, so that an edit rewraps
// only the lines it changed. Not thread-safe.
class composerLineCache {
 public:
  // The rows of one line as wrapComposerLine gives them for line 0 at offset 0.
  const std::vector<composerVisualRow>& rows(std::u32string_view line, int width);

 private:
  int width_ = -1;
  std::unordered_map<std::u32string, std::vector<composerVisualRow>> lines_;
};

// All rows of a text, numbered from 0; with a cache, lines seen before are
// not wrapped again.
std::vector<composerVisualRow> composerLayout(std::string_view text, int width, composerLineCache* cache = nullptr);

std::vector<composerCluster> composerClusters(const composerVisualRow& row);

// The caret for an offset: an offset on the boundary of two wrapped rows
// belongs to the lower row; an offset beyond the text is the end of the last
// row; no rows give the zero caret.
composerCaret composerCaretForOffset(const std::vector<composerVisualRow>& rows, int offset);

// The screen columns [first, end) of a row that the selection [lo, hi)
// covers, one column past the text when it takes the line break.
struct composerSpan {
  int first = 0;
  int end = 0;
  bool present = false;
};
composerSpan composerRowSelectionSpan(const composerVisualRow& row, int lo, int hi);

// Keys that delete a selection (bound to a deleting action), and keys that
// replace it (a line break or typed text without Ctrl, Meta, Hyper or Super).
bool composerSelectionDeletes(const tui::KeyMsg& key, const tui::KeyMap& keys);
bool composerSelectionReplaces(const tui::KeyMsg& key, const tui::KeyMap& keys);

// The text area's wrap function that reproduces wrapComposerLine.
tui::WrapFunc composerWrapFunc();

// Code points of a UTF-8 text, and the byte offset of a code point offset
// (clamped to the text).
std::u32string toCodePoints(std::string_view text);
size_t byteOffsetOf(std::string_view text, int cp_offset);
// The code point offset of a byte offset (clamped).
int codePointOffsetOf(std::string_view text, size_t byte_offset);

}  // namespace tw::cli::chat
