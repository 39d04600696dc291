/*
 * Lays out the composer's text as soft-wrapped rows of cells and maps between screen columns,
 * grapheme clusters and text offsets. wrapComposerLine splits one logical line, and composerLayout
 * runs it over the whole text, through a composerLineCache when given one. composerWrapFunc hands
 * the same row boundaries to the text area, so drawing and hit testing rest on one algorithm.
 * caretAt and composerRowSelectionSpan first regroup a row's cells into clusters, so that their
 * results fall on cluster boundaries.
 */
#include "cli/chat/composer.h"

#include <utf8proc.h>

#include <algorithm>
#include <memory>

#include "termtext/termtext.h"
#include "tui/utf8.h"

namespace tw::cli::chat {
namespace {

// Judges a code point by itself, without its cluster; wrapComposerLine uses it to ask whether one
// more character would fit.
int runeWidth(char32_t c) {
  return (c >= 0x20 && c < 0x7F) ? 1 : termtext::CodePointWidth(c);
}

bool isWhiteSpace(char32_t c) {
  return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The display width of a run of code points built up one at a time: each
// grapheme cluster as wide as its widest code point.
struct WidthAcc {
  int total = 0;
  // The part of total that belongs to the current cluster, so that a wider code point joining it
  // adds only the difference.
  int cluster = 0;
  char32_t prev = 0;
  // Carried between utf8proc calls because some break rules look back further than one pair, as
  // with the regional indicators of flags. It returns to 0 whenever a cluster starts.
  utf8proc_int32_t state = 0;
  bool any = false;

  void add(char32_t cp) {
    // Printable ASCII after printable ASCII always starts a cluster of one
    // cell.
    if (cp >= 0x20 && cp < 0x7F && (!any || (prev >= 0x20 && prev < 0x7F))) {
      state = 0;
      total += 1;
      cluster = 1;
      prev = cp;
      any = true;
      return;
    }
    const int w = termtext::CodePointWidth(cp);
    if (any && !utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev), static_cast<utf8proc_int32_t>(cp),
                                                 &state)) {
      if (w > cluster) {
        total += w - cluster;
        cluster = w;
      }
    } else {
      state = 0;
      total += w;
      cluster = w;
    }
    prev = cp;
    any = true;
  }
  void reset() { *this = WidthAcc{}; }
};

void finishRow(composerVisualRow& row) {
  // These values stand for a row that holds only the synthetic cell. The last row of "abcdefghij"
  // at width 10 thus starts and ends at offset 10.
  row.startOffset = row.logicalEnd;
  row.endOffset = row.logicalEnd;
  for (const composerCell& c : row.cells) {
    if (c.offset >= 0) {
      row.startOffset = c.offset;
      break;
    }
  }
  for (auto it = row.cells.rbegin(); it != row.cells.rend(); ++it) {
    if (it->offset >= 0) {
      row.endOffset = it->offset + 1;
      break;
    }
  }
}

}  // namespace

std::u32string toCodePoints(std::string_view text) {
  return tui::internal::toUtf32(text);
}

// Steps from lead byte to lead byte, taking the length from the high bits; a byte that is no valid
// lead counts as one character. In "a中b" offset 2 gives byte 1 + 3 = 4. The clamp keeps a sequence
// cut short at the end from running past the text.
size_t byteOffsetOf(std::string_view text, int cp_offset) {
  size_t i = 0;
  int n = 0;
  while (i < text.size() && n < cp_offset) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    i = std::min(text.size(), i + len);
    ++n;
  }
  return i;
}

// Counts the bytes before byte_offset that are not continuation bytes. A byte offset inside a
// character therefore counts that character: byte 2 of "a中b" gives 2.
int codePointOffsetOf(std::string_view text, size_t byte_offset) {
  byte_offset = std::min(byte_offset, text.size());
  int n = 0;
  for (size_t i = 0; i < byte_offset; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++n;
  }
  return n;
}

int composerCellsWidth(const std::vector<composerCell>& cells) {
  WidthAcc acc;
  for (const composerCell& c : cells) acc.add(c.r);
  return acc.total;
}

// Gathers a word in `word` and moves it to a row only when a blank, the width or the line's end
// settles where it goes. At width 10, "hello " fills 6 cells; "world" would make 11, so it opens a
// second row. row_w and word_w must be reset together with the row or word they measure.
std::vector<composerVisualRow> wrapComposerLine(std::u32string_view line, int width, int logicalRow, int lineStart) {
  width = std::max(1, width);
  const int n = static_cast<int>(line.size());
  std::vector<composerVisualRow> rows;
  auto newRow = [&] {
    composerVisualRow r;
    r.logicalRow = logicalRow;
    r.logicalStart = lineStart;
    r.logicalEnd = lineStart + n;
    rows.push_back(std::move(r));
  };
  newRow();
  WidthAcc row_w, word_w;
  std::vector<composerCell> word;
  word.reserve(16);
  auto appendWord = [&] {
    for (const composerCell& c : word) {
      rows.back().cells.push_back(c);
      row_w.add(c.r);
    }
    word.clear();
    word_w.reset();
  };
  for (int i = 0; i < n; ++i) {
    const char32_t c = line[static_cast<size_t>(i)];
    composerCell cell{c, lineStart + i, i};
    if (isWhiteSpace(c)) {
      // The word and the blank that ends it go together.
      if (row_w.total + word_w.total + 1 > width && !rows.back().cells.empty()) {
        newRow();
        row_w.reset();
      }
      appendWord();
      // Only the shown character changes to a space; offset and lineCol still point at the
      // original tab or other blank.
      cell.r = U' ';
      rows.back().cells.push_back(cell);
      row_w.add(U' ');
      continue;
    }
    // A wide character that would carry the word past the width starts the
    // next piece instead, so that no row is wider than the composer.
    if (!word.empty() && word_w.total + runeWidth(c) > width) {
      if (!rows.back().cells.empty()) {
        newRow();
        row_w.reset();
      }
      appendWord();
    }
    word.push_back(cell);
    word_w.add(c);
    // Asks whether another character as wide as c would still fit. At width 10 a run of "x" is cut
    // at 10 cells, since 10 + 1 > 10, and a run of "中" after five characters, since 10 + 2 > 10.
    if (word_w.total + runeWidth(c) > width) {
      // The word fills a row: it is cut here.
      if (!rows.back().cells.empty()) {
        newRow();
        row_w.reset();
      }
      appendWord();
    }
  }
  // The comparison is >= because the synthetic cell needs a column too: a line that fills the
  // width exactly gets a further row for the caret.
  if (row_w.total + word_w.total >= width && !rows.back().cells.empty()) {
    newRow();
    row_w.reset();
  }
  appendWord();
  rows.back().cells.push_back(composerCell{U' ', -1, n});
  // Has to wait until all cells are placed, since the row's offsets are read from its first and
  // last real cells.
  for (composerVisualRow& r : rows) finishRow(r);
  return rows;
}

namespace {

// A cache stops growing here; it is emptied and fills again.
constexpr size_t kMaxCachedLines = 4096;

}  // namespace

const std::vector<composerVisualRow>& composerLineCache::rows(std::u32string_view line, int width) {
  // Rows depend on the width, so a new width voids every entry. The returned reference holds until
  // a later call clears the map; adding other lines does not move it.
  if (width != width_ || lines_.size() > kMaxCachedLines) {
    lines_.clear();
    width_ = width;
  }
  auto it = lines_.find(std::u32string(line));
  if (it == lines_.end()) it = lines_.emplace(std::u32string(line), wrapComposerLine(line, width, 0, 0)).first;
  return it->second;
}

std::vector<composerVisualRow> composerLayout(std::string_view text, int width, composerLineCache* cache) {
  std::u32string cps = toCodePoints(text);
  std::vector<composerVisualRow> out;
  int start = 0;
  int logical = 0;
  size_t pos = 0;
  while (true) {
    // An empty text still yields one empty line, and a text ending in a line break yields an empty
    // last one, because the loop stops only after a search that finds no break.
    size_t nl = cps.find(U'\n', pos);
    std::u32string_view line =
        std::u32string_view(cps).substr(pos, nl == std::u32string::npos ? std::u32string::npos : nl - pos);
    if (cache == nullptr) {
      for (composerVisualRow& r : wrapComposerLine(line, width, logical, start)) {
        r.visualRow = static_cast<int>(out.size());
        out.push_back(std::move(r));
      }
    } else {
      for (const composerVisualRow& base : cache->rows(line, width)) {
        composerVisualRow r = base;
        for (composerCell& c : r.cells) {
          // The synthetic cell keeps its -1; shifted, it would pass for a real character.
          if (c.offset >= 0) c.offset += start;
        }
        r.logicalRow = logical;
        r.logicalStart += start;
        r.logicalEnd += start;
        r.startOffset += start;
        r.endOffset += start;
        r.visualRow = static_cast<int>(out.size());
        out.push_back(std::move(r));
      }
    }
    // The extra one is the line break, which takes an offset but has no cell.
    start += static_cast<int>(line.size()) + 1;
    ++logical;
    if (nl == std::u32string::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::vector<composerCluster> composerClusters(const composerVisualRow& row) {
  std::vector<composerCluster> out;
  int col = 0;
  utf8proc_int32_t state = 0;
  // Both point into row.cells and mark the first and last cell of the open cluster; flush turns
  // them into half-open ranges and does nothing while no cluster is open.
  const composerCell* first = nullptr;
  const composerCell* last = nullptr;
  int width = 0;
  auto flush = [&] {
    if (first == nullptr) return;
    out.push_back(
        composerCluster{first->offset, last->offset + 1, first->lineCol, last->lineCol + 1, col, col + width});
    col += width;
    first = nullptr;
  };
  for (const composerCell& c : row.cells) {
    if (c.offset < 0) continue;
    const int w = termtext::CodePointWidth(c.r);
    if (first != nullptr && !utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(last->r),
                                                              static_cast<utf8proc_int32_t>(c.r), &state)) {
      last = &c;
      width = std::max(width, w);
      continue;
    }
    flush();
    state = 0;
    first = last = &c;
    width = w;
  }
  flush();
  return out;
}

composerCaret composerVisualRow::caretAt(int column) const {
  const int x = std::max(0, column);
  // The result for a row without real cells, where the loop does not run.
  composerCaret res{startOffset, logicalRow, 0, visualRow};
  for (const composerCluster& cl : composerClusters(*this)) {
    const int w = cl.endVisualCol - cl.startVisualCol;
    // Rounding up gives the middle column of an odd width to the left half, and makes a cluster
    // one cell wide count as left half entirely. For "中" at columns 1 and 2, column 1 gives 0 < 1
    // and lands before it, while column 2 gives 1 < 1, which fails, and lands after it.
    if (cl.startVisualCol >= x || (x < cl.endVisualCol && x - cl.startVisualCol < (w + 1) / 2)) {
      res.offset = cl.startOffset;
      res.lineCol = cl.startLineCol;
      return res;
    }
    res.offset = cl.endOffset;
    res.lineCol = cl.endLineCol;
    if (x < cl.endVisualCol) break;
  }
  return res;
}

composerCaret composerCaretForOffset(const std::vector<composerVisualRow>& rows, int offset) {
  if (rows.empty()) return composerCaret{};
  for (size_t k = 0; k < rows.size(); ++k) {
    const composerVisualRow& r = rows[k];
    const bool last = k + 1 == rows.size();
    // An offset equal to a row's end stays there only if the next row does not start at it. In
    // "ab\ncd" offset 2 stays on row 0, as row 1 starts at 3; in "hello world" at width 10 offset
    // 6 ends row 0 but starts row 1, and goes there.
    if (offset < r.endOffset || offset == r.startOffset ||
        (offset == r.endOffset && (last || rows[k + 1].startOffset != offset))) {
      return composerCaret{offset, r.logicalRow, offset - r.logicalStart, r.visualRow};
    }
  }
  const composerVisualRow& l = rows.back();
  return composerCaret{l.logicalEnd, l.logicalRow, l.logicalEnd - l.logicalStart, l.visualRow};
}

composerSpan composerRowSelectionSpan(const composerVisualRow& row, int lo, int hi) {
  composerSpan s;
  std::vector<composerCluster> clusters = composerClusters(row);
  bool any = false;
  for (const composerCluster& c : clusters) {
    // Touching any part of a cluster covers all its columns, so a wide character or a letter with
    // its mark is never half selected.
    if (lo < c.endOffset && c.startOffset < hi) {
      if (!any) s.first = c.startVisualCol;
      s.end = c.endVisualCol;
      any = true;
    }
  }
  // The row reaches the end of its logical line and the selection runs over that end. For "ab\ncd"
  // and [1, 4), row 0 covers "b" at columns 1 to 2 and gains one more, giving [1, 3). An empty
  // line gives [0, 1), so it remains visible in a selection.
  if (row.logicalEnd == row.endOffset && lo <= row.logicalEnd && row.logicalEnd < hi) {
    const int row_end = clusters.empty() ? 0 : clusters.back().endVisualCol;
    if (!any) s.first = row_end;
    s.end = std::max(s.end, row_end + 1);
    s.present = true;
    return s;
  }
  s.present = any;
  return s;
}

bool composerSelectionDeletes(const tui::KeyMsg& key, const tui::KeyMap& keys) {
  static constexpr const char* kDeleting[] = {tui::action::kDeleteAfterCursor,  tui::action::kDeleteBeforeCursor,
                                              tui::action::kDeleteCharBackward, tui::action::kDeleteCharForward,
                                              tui::action::kDeleteWordBackward, tui::action::kDeleteWordForward};
  std::string action = keys.ActionFor(key.key);
  if (action.empty()) return false;
  return std::any_of(std::begin(kDeleting), std::end(kDeleting), [&](const char* a) { return action == a; });
}

bool composerSelectionReplaces(const tui::KeyMsg& key, const tui::KeyMap& keys) {
  // Checked before the text, so a key bound to the line break counts whatever its modifiers and
  // even if it carries no text.
  if (keys.ActionFor(key.key) == tui::action::kInsertNewline) return true;
  return !key.text.empty() && (key.mods & (tui::kModCtrl | tui::kModMeta | tui::kModHyper | tui::kModSuper)) == 0;
}

tui::WrapFunc composerWrapFunc() {
  // The text area wraps every line again after each edit; lines it has seen
  // at this width are answered from the memo.
  struct Memo {
    int width = -1;
    std::unordered_map<std::u32string, std::vector<tui::WrapRow>> lines;
  };
  // Shared ownership lets copies of the returned function use one memo, and lets the lambda change
  // it though its call operator is const.
  auto memo = std::make_shared<Memo>();
  return [memo](std::u32string_view line, int width) {
    if (width != memo->width || memo->lines.size() > kMaxCachedLines) {
      memo->lines.clear();
      memo->width = width;
    }
    std::u32string key(line);
    if (auto it = memo->lines.find(key); it != memo->lines.end()) return it->second;
    std::vector<composerVisualRow> rows = wrapComposerLine(line, width, 0, 0);
    std::vector<tui::WrapRow> out;
    out.reserve(rows.size());
    const int n = static_cast<int>(line.size());
    for (const composerVisualRow& r : rows) {
      // A row with only the synthetic cell becomes the empty range [n, n): "abcdefghij" at width
      // 10 gives [0, 10) and [10, 10).
      int start = n, end = n;
      bool any = false;
      for (const composerCell& c : r.cells) {
        if (c.offset < 0) continue;
        if (!any) start = c.lineCol;
        end = c.lineCol + 1;
        any = true;
      }
      out.push_back(tui::WrapRow{start, end});
    }
    memo->lines.emplace(std::move(key), out);
    return out;
  };
}

}  // namespace tw::cli::chat
