#include "tui/widgets.h"

#include <algorithm>
#include <atomic>

#include "termtext/termtext.h"
#include "tui/utf8.h"

namespace tw::tui {

// ---- Viewport -------------------------------------------------------------

void Viewport::SetContent(std::vector<std::string> lines) {
  lines_ = std::move(lines);
  if (yOffset > MaxYOffset()) GotoBottom();
}

int Viewport::MaxYOffset() const {
  return std::max(0, TotalLines() - std::max(1, height));
}

void Viewport::SetYOffset(int y) {
  yOffset = std::clamp(y, 0, MaxYOffset());
}

std::vector<std::string_view> Viewport::VisibleLines() const {
  std::vector<std::string_view> out;
  int top = std::clamp(yOffset, 0, std::max(0, TotalLines()));
  int end = std::min(TotalLines(), top + std::max(0, height));
  out.reserve(static_cast<size_t>(std::max(0, end - top)));
  for (int i = top; i < end; ++i) out.emplace_back(lines_[static_cast<size_t>(i)]);
  return out;
}

std::string Viewport::View() const {
  std::string out;
  bool first = true;
  for (std::string_view line : VisibleLines()) {
    if (!first) out += '\n';
    first = false;
    if (width > 0 && termtext::Width(line) > width) {
      out += termtext::Truncate(line, width, "");
    } else {
      out += line;
    }
  }
  return out;
}

// ---- Spinner --------------------------------------------------------------

namespace {
std::atomic<int> g_spinner_ids{0};
}

Spinner::Spinner(std::vector<std::string> frames, Duration interval)
    : frames_(frames.empty() ? std::vector<std::string>{" "} : std::move(frames)),
      interval_(interval),
      id_(++g_spinner_ids) {}

Cmd Spinner::Tick() const {
  int id = id_, tag = tag_;
  return tui::Tick(interval_, [id, tag](WallTime t) { return Msg(SpinnerTickMsg{id, tag, t}); });
}

Cmd Spinner::Update(const Msg& msg) {
  const SpinnerTickMsg* t = std::any_cast<SpinnerTickMsg>(&msg);
  if (t == nullptr || t->id != id_ || t->tag != tag_) return Cmd();
  frame_ = (frame_ + 1) % frames_.size();
  ++tag_;
  return Tick();
}

// ---- wrapping -------------------------------------------------------------

namespace {

bool isSpace(char32_t c) {
  return c == U' ' || c == U'\t' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

int runeWidth(char32_t c) {
  return termtext::internal::cpWidth(c);
}

}  // namespace

std::vector<WrapRow> DefaultWrap(std::u32string_view line, int width) {
  if (width < 1) width = 1;
  std::vector<WrapRow> rows;
  WrapRow cur{0, 0};
  int cur_w = 0;
  int word_start = 0, word_w = 0;
  const int n = static_cast<int>(line.size());
  auto newRow = [&] {
    rows.push_back(cur);
    cur = WrapRow{word_start, word_start};
    cur_w = 0;
  };
  for (int i = 0; i < n; ++i) {
    char32_t c = line[static_cast<size_t>(i)];
    if (isSpace(c)) {
      // The word and this space go together; on a new row when they do
      // not fit.
      if (cur_w + word_w + 1 > width && cur.end > cur.start) newRow();
      cur.end = i + 1;
      cur_w += word_w + 1;
      word_start = i + 1;
      word_w = 0;
      continue;
    }
    int cw = runeWidth(c);
    word_w += cw;
    if (word_w + cw > width) {
      // The word fills a row: it is cut here.
      if (cur.end > cur.start) newRow();
      cur.end = i + 1;
      cur_w += word_w;
      word_start = i + 1;
      word_w = 0;
    }
  }
  // The last word and the caret's place at the end of the line: a row that
  // the word would fill gets a further row.
  if (cur_w + word_w >= width) {
    rows.push_back(cur);
    cur = WrapRow{word_start, n};
  } else {
    cur.end = n;
  }
  rows.push_back(cur);
  return rows;
}

// ---- KeyMap ---------------------------------------------------------------

KeyMap KeyMap::Default() {
  KeyMap m;
  m.SetKeys(action::kInsertNewline, {"enter", "ctrl+m"});
  m.SetKeys(action::kCharForward, {"right", "ctrl+f"});
  m.SetKeys(action::kCharBackward, {"left", "ctrl+b"});
  m.SetKeys(action::kWordForward, {"alt+right", "alt+f"});
  m.SetKeys(action::kWordBackward, {"alt+left", "alt+b"});
  m.SetKeys(action::kDeleteAfterCursor, {"ctrl+k"});
  m.SetKeys(action::kDeleteBeforeCursor, {"ctrl+u"});
  m.SetKeys(action::kDeleteCharBackward, {"backspace", "ctrl+h"});
  m.SetKeys(action::kDeleteCharForward, {"delete", "ctrl+d"});
  m.SetKeys(action::kDeleteWordBackward, {"alt+backspace", "ctrl+w"});
  m.SetKeys(action::kDeleteWordForward, {"alt+delete", "alt+d"});
  m.SetKeys(action::kLineStart, {"home", "ctrl+a"});
  m.SetKeys(action::kLineEnd, {"end", "ctrl+e"});
  m.SetKeys(action::kLineNext, {"down", "ctrl+n"});
  m.SetKeys(action::kLinePrevious, {"up", "ctrl+p"});
  m.SetKeys(action::kInputBegin, {"alt+<"});
  m.SetKeys(action::kInputEnd, {"alt+>"});
  return m;
}

void KeyMap::SetKeys(const std::string& name, std::vector<std::string> keys) {
  keys_[name] = std::move(keys);
}

const std::vector<std::string>& KeyMap::Keys(const std::string& name) const {
  static const std::vector<std::string> kNone;
  auto it = keys_.find(name);
  return it == keys_.end() ? kNone : it->second;
}

std::string KeyMap::ActionFor(std::string_view key) const {
  for (const auto& [name, keys] : keys_) {
    for (const std::string& k : keys) {
      if (k == key) return name;
    }
  }
  return "";
}

// ---- TextArea -------------------------------------------------------------

TextArea::TextArea() : wrap_(&DefaultWrap), keys_(KeyMap::Default()) {}

void TextArea::SetPrompt(std::function<std::string(int, bool)> fn, int width) {
  prompt_ = std::move(fn);
  prompt_width_ = std::max(0, width);
  Changed();
}

void TextArea::SetWidth(int w) {
  width_ = std::max(1, w);
  Changed();
}

void TextArea::SetHeight(int h) {
  height_ = std::max(1, h);
  KeepCaretInView();
}

int TextArea::Height() const {
  if (!dynamic_) return height_;
  return std::clamp(VisualRowCount(), min_height_, std::max(min_height_, max_height_));
}

void TextArea::SetMaxHeight(int h) {
  max_height_ = std::max(1, h);
  KeepCaretInView();
}

void TextArea::SetWrapFunc(WrapFunc fn) {
  wrap_ = fn ? std::move(fn) : WrapFunc(&DefaultWrap);
  Changed();
}

std::string TextArea::Value() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out += '\n';
    out += internal::toUtf8(lines_[i]);
  }
  return out;
}

int TextArea::Length() const {
  int n = static_cast<int>(lines_.size()) - 1;
  for (const auto& l : lines_) n += static_cast<int>(l.size());
  return n;
}

void TextArea::SetValue(std::string_view text) {
  lines_.assign(1, std::u32string());
  row_ = col_ = 0;
  scroll_ = 0;
  // The old rows would point into the lines just dropped, also when nothing
  // is inserted.
  Changed();
  InsertString(text);
}

void TextArea::InsertString(std::string_view text) {
  std::u32string clean;
  std::u32string in = internal::toUtf32(text);
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (c == U'\t') {
      clean += U"    ";
    } else if (c == U'\r') {
      clean += U'\n';
      if (i + 1 < in.size() && in[i + 1] == U'\n') ++i;
    } else if (c == U'\n') {
      clean += U'\n';
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0xFFFD) {
      continue;
    } else {
      clean += c;
    }
  }
  InsertRunes(clean);
}

void TextArea::InsertRunes(std::u32string_view text) {
  if (char_limit_ > 0) {
    int room = char_limit_ - Length();
    if (room <= 0) return;
    if (static_cast<int>(text.size()) > room) text = text.substr(0, static_cast<size_t>(room));
  }
  if (text.empty()) return;
  std::u32string tail = lines_[static_cast<size_t>(row_)].substr(static_cast<size_t>(col_));
  lines_[static_cast<size_t>(row_)].resize(static_cast<size_t>(col_));
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == U'\n') {
      lines_[static_cast<size_t>(row_)] += text.substr(start, i - start);
      col_ = static_cast<int>(lines_[static_cast<size_t>(row_)].size());
      if (i < text.size()) {
        lines_.insert(lines_.begin() + row_ + 1, std::u32string());
        ++row_;
        col_ = 0;
      }
      start = i + 1;
    }
  }
  lines_[static_cast<size_t>(row_)] += tail;
  preferred_ = -1;
  Changed();
}

void TextArea::Changed() {
  layout_valid_ = false;
  KeepCaretInView();
}

std::vector<TextArea::Row> TextArea::Layout() const {
  if (layout_valid_) return layout_cache_;
  layout_cache_.clear();
  for (size_t i = 0; i < lines_.size(); ++i) {
    std::vector<WrapRow> rows = wrap_(lines_[i], TextWidth());
    if (rows.empty()) rows.push_back(WrapRow{0, static_cast<int>(lines_[i].size())});
    for (const WrapRow& r : rows) layout_cache_.push_back(Row{static_cast<int>(i), r});
  }
  layout_valid_ = true;
  return layout_cache_;
}

int TextArea::VisualRowCount() const {
  return static_cast<int>(Layout().size());
}

int TextArea::CursorVisualRow() const {
  std::vector<Row> rows = Layout();
  for (size_t k = 0; k < rows.size(); ++k) {
    if (rows[k].line != row_) continue;
    const WrapRow& r = rows[k].span;
    bool last = k + 1 == rows.size() || rows[k + 1].line != row_;
    if (col_ < r.end || col_ == r.start || (col_ == r.end && (last || rows[k + 1].span.start != r.end))) {
      return static_cast<int>(k);
    }
  }
  return std::max(0, static_cast<int>(rows.size()) - 1);
}

void TextArea::KeepCaretInView() {
  int h = Height();
  int v = CursorVisualRow();
  if (v < scroll_) scroll_ = v;
  if (v >= scroll_ + h) scroll_ = v - h + 1;
  scroll_ = std::clamp(scroll_, 0, std::max(0, VisualRowCount() - h));
  if (v < scroll_) scroll_ = v;
}

void TextArea::SetCursorColumn(int col) {
  col_ = std::clamp(col, 0, static_cast<int>(lines_[static_cast<size_t>(row_)].size()));
  KeepCaretInView();
}

void TextArea::MoveToBegin() {
  row_ = col_ = 0;
  KeepCaretInView();
}

void TextArea::MoveToEnd() {
  row_ = static_cast<int>(lines_.size()) - 1;
  col_ = static_cast<int>(lines_.back().size());
  KeepCaretInView();
}

namespace {
int widthOf(std::u32string_view s) {
  int w = 0;
  for (char32_t c : s) w += runeWidth(c);
  return w;
}
// The column within row r of the line that sits at `cells` cells.
int columnAt(std::u32string_view line, const WrapRow& r, int cells) {
  int w = 0;
  for (int i = r.start; i < r.end; ++i) {
    int cw = runeWidth(line[static_cast<size_t>(i)]);
    if (w + cw > cells) return i;
    w += cw;
  }
  return r.end;
}
}  // namespace

void TextArea::CursorDown() {
  std::vector<Row> rows = Layout();
  int v = CursorVisualRow();
  const Row& cur = rows[static_cast<size_t>(v)];
  int cells =
      preferred_ >= 0
          ? preferred_
          : widthOf(std::u32string_view(lines_[static_cast<size_t>(row_)])
                        .substr(static_cast<size_t>(cur.span.start), static_cast<size_t>(col_ - cur.span.start)));
  preferred_ = cells;
  if (v + 1 >= static_cast<int>(rows.size())) {
    col_ = static_cast<int>(lines_[static_cast<size_t>(row_)].size());
  } else {
    const Row& next = rows[static_cast<size_t>(v + 1)];
    row_ = next.line;
    col_ = columnAt(lines_[static_cast<size_t>(row_)], next.span, cells);
    bool last = v + 2 >= static_cast<int>(rows.size()) || rows[static_cast<size_t>(v + 2)].line != row_;
    if (col_ == next.span.end && !last && next.span.end > next.span.start) --col_;
  }
  KeepCaretInView();
}

void TextArea::CursorUp() {
  std::vector<Row> rows = Layout();
  int v = CursorVisualRow();
  const Row& cur = rows[static_cast<size_t>(v)];
  int cells =
      preferred_ >= 0
          ? preferred_
          : widthOf(std::u32string_view(lines_[static_cast<size_t>(row_)])
                        .substr(static_cast<size_t>(cur.span.start), static_cast<size_t>(col_ - cur.span.start)));
  preferred_ = cells;
  if (v == 0) {
    col_ = 0;
  } else {
    const Row& prev = rows[static_cast<size_t>(v - 1)];
    row_ = prev.line;
    col_ = columnAt(lines_[static_cast<size_t>(row_)], prev.span, cells);
    bool last = static_cast<size_t>(v) >= rows.size() || rows[static_cast<size_t>(v)].line != row_;
    if (col_ == prev.span.end && !last && prev.span.end > prev.span.start) --col_;
  }
  KeepCaretInView();
}

std::optional<std::pair<int, int>> TextArea::CursorPosition() const {
  if (!focused_) return std::nullopt;
  std::vector<Row> rows = Layout();
  int v = CursorVisualRow();
  const Row& r = rows[static_cast<size_t>(v)];
  std::u32string_view line = lines_[static_cast<size_t>(row_)];
  int x =
      prompt_width_ + widthOf(line.substr(static_cast<size_t>(r.span.start), static_cast<size_t>(col_ - r.span.start)));
  return std::make_pair(x, v - scroll_);
}

void TextArea::DeleteRange(int from_row, int from_col, int to_row, int to_col) {
  auto& first = lines_[static_cast<size_t>(from_row)];
  std::u32string rest = lines_[static_cast<size_t>(to_row)].substr(static_cast<size_t>(to_col));
  first.resize(static_cast<size_t>(from_col));
  first += rest;
  if (to_row > from_row) lines_.erase(lines_.begin() + from_row + 1, lines_.begin() + to_row + 1);
  row_ = from_row;
  col_ = from_col;
  preferred_ = -1;
  Changed();
}

bool TextArea::Do(std::string_view name) {
  auto& line = lines_[static_cast<size_t>(row_)];
  int len = static_cast<int>(line.size());
  auto wordBack = [&]() {
    int c = col_;
    while (c > 0 && isSpace(line[static_cast<size_t>(c - 1)])) --c;
    while (c > 0 && !isSpace(line[static_cast<size_t>(c - 1)])) --c;
    return c;
  };
  auto wordFwd = [&]() {
    int c = col_;
    while (c < len && isSpace(line[static_cast<size_t>(c)])) ++c;
    while (c < len && !isSpace(line[static_cast<size_t>(c)])) ++c;
    return c;
  };
  if (name == action::kInsertNewline) {
    InsertRunes(U"\n");
  } else if (name == action::kCharForward) {
    if (col_ < len) {
      ++col_;
    } else if (row_ + 1 < LineCount()) {
      ++row_;
      col_ = 0;
    }
  } else if (name == action::kCharBackward) {
    if (col_ > 0) {
      --col_;
    } else if (row_ > 0) {
      --row_;
      col_ = static_cast<int>(lines_[static_cast<size_t>(row_)].size());
    }
  } else if (name == action::kWordForward) {
    if (col_ >= len && row_ + 1 < LineCount()) {
      ++row_;
      col_ = 0;
    } else {
      col_ = wordFwd();
    }
  } else if (name == action::kWordBackward) {
    if (col_ == 0 && row_ > 0) {
      --row_;
      col_ = static_cast<int>(lines_[static_cast<size_t>(row_)].size());
    } else {
      col_ = wordBack();
    }
  } else if (name == action::kDeleteAfterCursor) {
    DeleteRange(row_, col_, row_, len);
  } else if (name == action::kDeleteBeforeCursor) {
    DeleteRange(row_, 0, row_, col_);
  } else if (name == action::kDeleteCharBackward) {
    if (col_ > 0) {
      DeleteRange(row_, col_ - 1, row_, col_);
    } else if (row_ > 0) {
      int prev = static_cast<int>(lines_[static_cast<size_t>(row_ - 1)].size());
      DeleteRange(row_ - 1, prev, row_, 0);
    }
  } else if (name == action::kDeleteCharForward) {
    if (col_ < len) {
      DeleteRange(row_, col_, row_, col_ + 1);
    } else if (row_ + 1 < LineCount()) {
      DeleteRange(row_, col_, row_ + 1, 0);
    }
  } else if (name == action::kDeleteWordBackward) {
    if (col_ == 0 && row_ > 0) {
      int prev = static_cast<int>(lines_[static_cast<size_t>(row_ - 1)].size());
      DeleteRange(row_ - 1, prev, row_, 0);
    } else {
      DeleteRange(row_, wordBack(), row_, col_);
    }
  } else if (name == action::kDeleteWordForward) {
    if (col_ >= len && row_ + 1 < LineCount()) {
      DeleteRange(row_, col_, row_ + 1, 0);
    } else {
      DeleteRange(row_, col_, row_, wordFwd());
    }
  } else if (name == action::kLineStart) {
    col_ = 0;
  } else if (name == action::kLineEnd) {
    col_ = len;
  } else if (name == action::kLineNext) {
    CursorDown();
    return true;
  } else if (name == action::kLinePrevious) {
    CursorUp();
    return true;
  } else if (name == action::kInputBegin) {
    MoveToBegin();
  } else if (name == action::kInputEnd) {
    MoveToEnd();
  } else {
    return false;
  }
  preferred_ = -1;
  KeepCaretInView();
  return true;
}

Cmd TextArea::Update(const Msg& msg) {
  if (!focused_) return Cmd();
  if (const PasteMsg* p = std::any_cast<PasteMsg>(&msg)) {
    InsertString(p->text);
    return Cmd();
  }
  const KeyMsg* k = std::any_cast<KeyMsg>(&msg);
  if (k == nullptr) return Cmd();
  std::string name = keys_.ActionFor(k->key);
  if (!name.empty()) {
    Do(name);
    return Cmd();
  }
  if (!k->text.empty() && (k->mods & (kModCtrl | kModMeta | kModHyper | kModSuper)) == 0) {
    InsertString(k->text);
  }
  return Cmd();
}

std::string TextArea::View() const {
  std::vector<Row> rows = Layout();
  int h = Height();
  std::string out;
  for (int i = 0; i < h; ++i) {
    int v = scroll_ + i;
    if (i > 0) out += '\n';
    if (prompt_width_ > 0) {
      std::string p = prompt_ ? prompt_(v, focused_) : std::string();
      int pw = termtext::Width(p);
      if (pw > prompt_width_) p = termtext::Truncate(p, prompt_width_, "");
      out += p;
      out.append(static_cast<size_t>(std::max(0, prompt_width_ - std::min(pw, prompt_width_))), ' ');
    }
    if (v >= static_cast<int>(rows.size())) continue;
    const Row& r = rows[static_cast<size_t>(v)];
    std::u32string_view line = lines_[static_cast<size_t>(r.line)];
    for (int c = r.span.start; c < r.span.end; ++c) {
      char32_t ch = line[static_cast<size_t>(c)];
      internal::appendUtf8(isSpace(ch) ? U' ' : ch, out);
    }
  }
  return out;
}

}  // namespace tw::tui
