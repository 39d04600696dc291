// The transcript's mouse selection and scroll bar: selecting wrapped lines
// with the mouse (scrolling while the pointer holds an edge), the text such
// a selection copies (through the copy form of the blocks it touches), the
// highlighted visible rows, and the one-column scroll bar with its drag.

#include <algorithm>
#include <chrono>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/render/theme.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {
using namespace tw::cli::render;

namespace {

// Turns mouse events over the transcript into a selection or a scroll bar drag, then draws and
// copies the result. transcriptMouse keeps that state in sel, autoScroll and the scroll bar
// fields; renderTranscript reads sel for the highlight and selectedText reads it for the text.
// Positions are wrapped line numbers and cells of the whole transcript, not screen rows, so a
// selection stays on its text while the view scrolls. Line counts and block starts come from the
// wrap cache, hence the syncWrappedLines calls ahead of reading them.
constexpr auto kAutoScrollEvery = std::chrono::milliseconds(80);

// Each tick sends one message; autoScrollStep asks for the next, so scrolling ends once it returns
// an empty command.
tui::Cmd autoScrollTick() {
  return tui::Tick(kAutoScrollEvery, [](WallTime) -> tui::Msg { return autoScrollMsg{}; });
}

// The SGR sequences of a text, in order: replayed, they restore the style
// that holds at its end.
std::string sgrSequences(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') continue;
    const size_t n = termtext::EscapeLength(text, i);
    if (n == 0) continue;
    // Three bytes is the shortest sequence that counts, ESC [ m; other escapes are skipped whole.
    if (n >= 3 && text[i + 1] == '[' && text[i + n - 1] == 'm') out.append(text, i, n);
    i += n - 1;
  }
  return out;
}

// The line with cells [from, to) in reverse video; the styles around them
// stay as they were.
std::string highlightCells(std::string_view line, int from, int to) {
  const size_t a = termtext::CellOffset(line, from);
  const size_t b = termtext::CellOffset(line, to);
  if (b <= a) return std::string(line);
  std::string out(line.substr(0, a));
  // The cut is stripped first, because a reset inside it would end the reverse video early.
  out += reverse(termtext::Strip(line.substr(a, b - a)));
  // Replays every style from the line's start up to b, including those stripped from the cut, so
  // the rest of the line looks as before.
  out += sgrSequences(line.substr(0, b));
  out.append(line.substr(b));
  return out;
}

}  // namespace

// ---- free functions

std::pair<selPos, selPos> selection::ordered() const {
  const bool forward = anchor.line < head.line || (anchor.line == head.line && anchor.col <= head.col);
  return forward ? std::pair{anchor, head} : std::pair{head, anchor};
}

// Gives the thumb's top row and length. Height 10, total 20 and offset 5 give length 100 / 20 = 5
// and top 5 * 5 / 10 = 2. When everything fits, the early return also keeps total - height from
// being a zero divisor.
std::pair<int, int> scrollbarThumb(int height, int total, int yOffset) {
  if (height < 1 || total <= height) return {0, height};
  const int length = std::max(1, height * height / total);
  const int top = std::min(height - length, yOffset * (height - length) / (total - height));
  return {std::max(0, top), length};
}

// Takes total before height, the reverse of scrollbarThumb.
std::string scrollbarCell(int row, int total, int height, int top, int length) {
  if (height >= total) return " ";
  if (row >= top && row < top + length) return accent("\xe2\x96\x88");
  return dim("\xe2\x94\x82");
}

// The inverse of scrollbarThumb: the row, less the grabbed row within the thumb, is clamped to the
// track and scaled to an offset. Adding track / 2 rounds to the nearest: height 10, total 20, row
// 3 and grab 2 give (2 + 1 * 10) / 5 = 2.
int scrollbarYOffset(int height, int row, int total, int grabOffset) {
  if (height >= total) return 0;
  const int length = std::max(1, height * height / total);
  const int track = height - length;
  // A view one row high leaves no track, which would be a division by zero below.
  if (track < 1) return 0;
  return (track / 2 + std::min(track, std::max(0, row - grabOffset)) * (total - height)) / track;
}

// Rows outside the view count as its edges; in a view of one row, up wins.
int edgeScrollDir(int row, int height) {
  if (row <= 0) return -1;
  if (row >= height - 1) return 1;
  return 0;
}

// ---- the copy form

std::string chatTUI::blockCopyForm(int idx) const {
  if (idx < 0 || idx >= static_cast<int>(transcript.size())) return "";
  const std::string& shown = transcript[static_cast<size_t>(idx)];
  // A block with no source entry has only its displayed text to copy.
  if (idx >= static_cast<int>(transcriptSources.size())) return shown;
  const transcriptSource& src = transcriptSources[static_cast<size_t>(idx)];
  const int w = transcriptWidth();
  const std::string prefix = std::to_string(idx);
  switch (src.kind) {
    case transcriptSourceAssistant:
      return renderAssistantMarkdownCopy(assistantSourceText(idx), w, prefix);
    case transcriptSourceReasoning:
      return reasoningBlockCopy(src.raw, w, src.maxLines);
    case transcriptSourceReplay: {
      int answers = 0;
      return renderReplayBundleWithRenderers(
          w,
          [&](std::string_view markdown, int width) {
            // Each answer in a replay gets its own prefix, so block 4 uses "4-0", then "4-1".
            return renderAssistantMarkdownCopy(markdown, width, prefix + "-" + std::to_string(answers++));
          },
          [](std::string_view text, int width, int maxLines) { return reasoningBlockCopy(text, width, maxLines); },
          src);
    }
    default:
      return src.copyRendered.empty() ? shown : src.copyRendered;
  }
}

// Gives the copy form of blocks first to last, line for line with the display, or nothing if any
// block fails to match. Selection positions are measured on the displayed lines, so they can be
// applied to the copy form only when both wrap alike.
std::optional<std::vector<copyTranscriptLine>> chatTUI::copyTranscriptLines(int first, int last) const {
  syncWrappedLines();
  const int w = transcriptWidth();
  first = std::max(0, first);
  last = std::min(last, static_cast<int>(wrapCache_.size()) - 1);
  std::vector<copyTranscriptLine> out;
  for (int k = first; k <= last; ++k) {
    const std::string copy = blockCopyForm(k);
    copyTranscriptParse parsed = parseCopyTranscript(termtext::Wrap(copy, w));
    const std::vector<std::string>& shown = wrapCache_[static_cast<size_t>(k)].lines;
    // Comparing the span starts before and after wrapping catches markers that did not come
    // through it.
    if (!parsed.ok || parsed.starts != countCopySpanStarts(copy) || parsed.lines.size() != shown.size()) {
      return std::nullopt;
    }
    for (size_t i = 0; i < shown.size(); ++i) {
      if (termtext::Strip(parsed.lines[i].text) != termtext::Strip(shown[i])) return std::nullopt;
    }
    std::move(parsed.lines.begin(), parsed.lines.end(), std::back_inserter(out));
  }
  return out;
}

std::string chatTUI::selectedText() const {
  if (!sel.active || sel.empty()) return "";
  auto [a, b] = sel.ordered();
  syncWrappedLines();
  const int total = static_cast<int>(wrappedLineCount());
  if (total == 0 || a.line >= total || blockFirstLine_.empty()) return "";
  const auto blockOf = [&](int line) {
    auto it = std::upper_bound(blockFirstLine_.begin(), blockFirstLine_.end(), line);
    return std::max(0, static_cast<int>(it - blockFirstLine_.begin()) - 1);
  };
  const int first = blockOf(std::max(0, a.line));
  const int last = blockOf(std::min(b.line, total - 1));
  if (std::optional<std::vector<copyTranscriptLine>> lines = copyTranscriptLines(first, last)) {
    // The copy lines count from the first touched block, not from the transcript's top, so both
    // line numbers are shifted by that block's start.
    const int base = blockFirstLine_[static_cast<size_t>(first)];
    return selectedCopyText(*lines, a.line - base, a.col, b.line - base, b.col);
  }
  // The selected lines only, counted from the first of them.
  const int from = std::max(0, a.line);
  const int to = std::min(b.line, total - 1);
  std::vector<std::string> shown;
  shown.reserve(static_cast<size_t>(std::max(0, to - from + 1)));
  for (int i = from; i <= to; ++i) shown.push_back(wrappedLine(static_cast<size_t>(i)));
  return selectedDisplayText(shown, a.line - from, a.col, b.line - from, b.col);
}

// ---- drawing

std::string chatTUI::renderTranscript() const {
  const int h = transcriptHeight();
  if (h < 1) return "";
  const int w = transcriptWidth();
  const int y = firstVisibleLine();
  const int total = static_cast<int>(wrappedLineCount());
  const bool bar = total > h;
  const auto [top, length] = scrollbarThumb(h, total, y);
  const bool highlight = sel.active && !sel.empty();
  const auto [a, b] = sel.ordered();
  std::string out;
  for (int i = 0; i < h; ++i) {
    const int idx = y + i;
    std::string line = idx < total ? wrappedLine(static_cast<size_t>(idx)) : std::string();
    if (highlight && idx >= a.line && idx <= b.line) {
      const int from = idx == a.line ? a.col : 0;
      const int to = idx == b.line ? std::min(b.col, w) : w;
      // Padding first lets the highlight run to the view's edge on short and empty lines.
      if (to > from) line = highlightCells(termtext::padRight(line, w), from, to);
    }
    // The padding puts the bar in column w, where inScrollbar looks for it.
    if (bar) line = termtext::padRight(line, w) + scrollbarCell(i, total, h, top, length);
    out += line;
    out += '\n';
  }
  return out;
}

// ---- the view offset and the scroll bar

int chatTUI::viewOffset() const {
  return firstVisibleLine();
}

// The scroll is stored as a distance from the bottom: with 100 lines and 20 rows the last offset
// is 80, so y = 30 stores 50 and y = 80 or more stores 0.
void chatTUI::setViewOffset(int y) {
  syncWrappedLines();
  const int total = static_cast<int>(wrappedLineCount());
  const int h = transcriptHeight();
  const int last = std::max(0, total - h);
  // At the last offset the view follows new output again.
  transcriptScroll_ = last - std::clamp(y, 0, last);
}

bool chatTUI::inScrollbar(int x, int y) const {
  const int h = transcriptHeight();
  // The bar is the single column just right of the text.
  if (nativeScrollback || h < 1 || y < 0 || y >= h || x != transcriptWidth()) return false;
  syncWrappedLines();
  return static_cast<int>(wrappedLineCount()) > h;
}

// On the thumb, the pressed row stays under the pointer; elsewhere on the track, the thumb's
// middle goes there. A thumb at row 2 of length 5 gives 2 for row 4 and 5 / 2 = 2 for row 9.
int chatTUI::scrollbarGrabRowOffset(int row) const {
  syncWrappedLines();
  const auto [top, length] = scrollbarThumb(transcriptHeight(), static_cast<int>(wrappedLineCount()), viewOffset());
  if (row >= top && row < top + length) return row - top;
  return length / 2;
}

void chatTUI::dragScrollbar(int row) {
  syncWrappedLines();
  setViewOffset(scrollbarYOffset(transcriptHeight(), row, static_cast<int>(wrappedLineCount()), scrollbarGrabOffset));
}

// A pointer outside the view is pulled to its nearest edge. The column may equal the width, one
// past the last cell, because a selection's end column is exclusive. The line can lie past the
// transcript's end when the view is not full.
selPos chatTUI::transcriptPosAt(int x, int y) const {
  const int h = std::max(1, transcriptHeight());
  return selPos{viewOffset() + std::clamp(y, 0, h - 1), std::clamp(x, 0, transcriptWidth())};
}

// ---- mouse

std::optional<tui::Cmd> chatTUI::transcriptMouse(const tui::MouseMsg& m) {
  using tui::MouseAction;
  using tui::MouseButton;
  // An empty command means the event was handled with nothing to run; nullopt means it was not
  // taken here.
  const int h = transcriptHeight();
  if (m.action == MouseAction::kPress && m.button == MouseButton::kLeft) {
    if (inScrollbar(m.x, m.y)) {
      sel = selection{};
      autoScroll = 0;
      scrollbarDrag = true;
      // The grab row has to be fixed before the first drag, which reads it and moves the thumb.
      scrollbarGrabOffset = scrollbarGrabRowOffset(m.y);
      dragScrollbar(m.y);
      return tui::Cmd();
    }
    if (m.y < 0 || m.y >= h) return std::nullopt;
    syncWrappedLines();
    const int idx = viewOffset() + m.y;
    if (idx < static_cast<int>(wrappedLineCount())) {
      const std::string& line = wrappedLine(static_cast<size_t>(idx));
      // A press on a line holding both phrases toggles the shell output and starts no selection.
      if (line.find("more lines") != std::string::npos && line.find("Ctrl+B") != std::string::npos) {
        toggleShellOutput();
        return tui::Cmd();
      }
    }
    const selPos p = transcriptPosAt(m.x, m.y);
    sel = selection{true, p, p};
    autoScroll = 0;
    return tui::Cmd();
  }
  if (m.action == MouseAction::kMotion) {
    if (scrollbarDrag) {
      dragScrollbar(m.y);
      return tui::Cmd();
    }
    if (!sel.active) return std::nullopt;
    sel.head = transcriptPosAt(m.x, m.y);
    // Kept for autoScrollStep, which runs on a tick and gets no pointer position.
    dragX = m.x;
    const int dir = edgeScrollDir(m.y, h);
    // Only going from rest to scrolling arms a tick; otherwise every motion along the edge would
    // start another chain.
    const bool start = dir != 0 && autoScroll == 0;
    autoScroll = dir;
    return start ? autoScrollTick() : tui::Cmd();
  }
  if (m.action == MouseAction::kRelease) {
    if (scrollbarDrag) {
      dragScrollbar(m.y);
      scrollbarDrag = false;
      scrollbarGrabOffset = 0;
      return tui::Cmd();
    }
    autoScroll = 0;
    // Some terminal mouse encodings report a release without naming the button, so kNone is
    // accepted too.
    if (!sel.active || (m.button != MouseButton::kLeft && m.button != MouseButton::kNone)) return std::nullopt;
    if (sel.empty()) {
      sel = selection{};
      return tui::Cmd();
    }
    // Copied on release; the selection stays shown.
    return copyTranscriptSelection(false);
  }
  return std::nullopt;
}

// Moves the view one line, then puts the head on the edge row of the new view. With last = 80, a
// step from 78 to 79 arms another tick, and the step to 80 stops the chain.
tui::Cmd chatTUI::autoScrollStep() {
  if (!sel.active || autoScroll == 0) return tui::Cmd();
  syncWrappedLines();
  const int h = transcriptHeight();
  const int last = std::max(0, static_cast<int>(wrappedLineCount()) - h);
  setViewOffset(viewOffset() + (autoScroll < 0 ? -1 : 1));
  const int y = viewOffset();
  sel.head = selPos{y + (autoScroll < 0 ? 0 : h - 1), std::clamp(dragX, 0, transcriptWidth())};
  if ((autoScroll > 0 && y >= last) || (autoScroll < 0 && y <= 0)) {
    autoScroll = 0;
    return tui::Cmd();
  }
  return autoScrollTick();
}

tui::Cmd chatTUI::copyTranscriptSelection(bool clear) {
  // Read before clearing, since selectedText works from sel.
  std::string text = selectedText();
  if (clear) {
    sel = selection{};
    autoScroll = 0;
  }
  if (text.empty()) return tui::Cmd();
  return copySelectionWithNotice(std::move(text));
}

}  // namespace tw::cli::chat
