// The transcript viewport: the wrap cache over the transcript blocks, the
// visible window, and keeping the view on the same block across a resize.

#include <algorithm>
#include <cmath>
#include <functional>
#include <string_view>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {

namespace {

// Room for `need` lines: one allocation for a long block (a resumed
// conversation), and geometric growth for one that grows a line at a time.
void reserveLines(std::vector<std::string>& lines, size_t need) {
  if (need > lines.capacity()) lines.reserve(std::max(need, lines.capacity() * 2));
}

// The lines of a block at the width, appended to out: a line that fits is
// taken as it stands (most are: blocks are rendered for the width).
void appendWrappedLines(std::string_view text, int w, std::vector<std::string>& out) {
  reserveLines(out, out.size() + static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  for (size_t at = 0;;) {
    const size_t nl = text.find('\n', at);
    const std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // No cell takes less than one byte.
    if (line.size() <= static_cast<size_t>(w) || termtext::FitsWidth(line, w)) {
      out.emplace_back(line);
    } else {
      for (std::string& l : Split(termtext::Wrap(line, w), "\n")) out.push_back(std::move(l));
    }
    if (nl == std::string_view::npos) return;
    at = nl + 1;
  }
}

}  // namespace

void chatTUI::syncWrappedLines() const {
  const int w = transcriptWidth();
  // The blocks above this one are as they were last wrapped.
  size_t unchanged = transcript.takeFirstChanged();
  if (w != wrapWidth_) {
    wrapCache_.clear();
    wrapWidth_ = w;
    unchanged = 0;
  }
  // The first block whose lines changed; the lines above it stay.
  size_t from = std::min(wrapCache_.size(), transcript.size());
  if (blockFirstLine_.size() != wrapCache_.size()) from = 0;
  wrapCache_.resize(transcript.size());
  for (size_t i = std::min(unchanged, from); i < transcript.size(); ++i) {
    wrapCacheEntry& e = wrapCache_[i];
    const std::string_view text = transcript[i];
    const size_t hash = std::hash<std::string_view>{}(text);
    if (e.valid && e.size == text.size() && e.hash == hash) continue;
    if (e.valid && text.size() > e.size && text[e.size] == '\n' &&
        std::hash<std::string_view>{}(text.substr(0, e.size)) == e.hash) {
      // A block that grew by whole lines (the streamed answer): only the
      // new lines are wrapped.
      appendWrappedLines(text.substr(e.size + 1), w, e.lines);
    } else {
      e.lines.clear();
      appendWrappedLines(text, w, e.lines);
    }
    e.size = text.size();
    e.hash = hash;
    e.valid = true;
    from = std::min(from, i);
  }
  if (from >= wrapCache_.size() && blockFirstLine_.size() == wrapCache_.size()) return;
  // The blocks above `from` start where they did.
  blockFirstLine_.resize(wrapCache_.size());
  size_t line = 0;
  if (from > 0) {
    line = static_cast<size_t>(blockFirstLine_[from - 1]) + wrapCache_[from - 1].lines.size();
  }
  for (size_t i = from; i < wrapCache_.size(); ++i) {
    blockFirstLine_[i] = static_cast<int>(line);
    line += wrapCache_[i].lines.size();
  }
  wrappedTotal_ = line;
}

const std::string& chatTUI::wrappedLine(size_t i) const {
  auto it = std::upper_bound(blockFirstLine_.begin(), blockFirstLine_.end(), static_cast<int>(i));
  const size_t block = static_cast<size_t>(it - blockFirstLine_.begin()) - 1;
  return wrapCache_[block].lines[i - static_cast<size_t>(blockFirstLine_[block])];
}

int chatTUI::firstVisibleLine() const {
  syncWrappedLines();
  const int th = transcriptHeight();
  const int total = static_cast<int>(wrappedTotal_);
  const int scroll = std::clamp(transcriptScroll_, 0, std::max(0, total - th));
  return std::max(0, total - th - scroll);
}

std::optional<chatTUI::resizeAnchor> chatTUI::captureResizeAnchor() const {
  if (transcriptScroll_ <= 0 || transcript.empty()) return std::nullopt;
  const int first = firstVisibleLine();
  auto it = std::upper_bound(blockFirstLine_.begin(), blockFirstLine_.end(), first);
  if (it == blockFirstLine_.begin()) return std::nullopt;
  const int block = static_cast<int>(it - blockFirstLine_.begin()) - 1;
  const int start = blockFirstLine_[static_cast<size_t>(block)];
  const int lines = std::max<int>(1, static_cast<int>(wrapCache_[static_cast<size_t>(block)].lines.size()));
  return resizeAnchor{block, static_cast<double>(first - start) / lines};
}

void chatTUI::applyResizeAnchor(const resizeAnchor& a) {
  syncWrappedLines();
  if (a.block < 0 || a.block >= static_cast<int>(blockFirstLine_.size())) return;
  const int lines = static_cast<int>(wrapCache_[static_cast<size_t>(a.block)].lines.size());
  const int first = blockFirstLine_[static_cast<size_t>(a.block)] + static_cast<int>(std::floor(a.fraction * lines));
  const int total = static_cast<int>(wrappedTotal_);
  transcriptScroll_ = std::max(0, total - transcriptHeight() - first);
}

std::string chatTUI::renderTranscriptView() const {
  return renderTranscript();
}

}  // namespace tw::cli::chat
