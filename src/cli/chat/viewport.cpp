// The transcript viewport: the wrap cache over the transcript blocks, the
// visible window, and keeping the view on the same block across a resize.

#include <algorithm>
#include <cmath>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {

void chatTUI::syncWrappedLines() const {
  const int w = transcriptWidth();
  if (w != wrapWidth_) {
    wrapCache_.clear();
    wrapWidth_ = w;
  }
  bool changed = wrapCache_.size() != transcript.size();
  wrapCache_.resize(transcript.size());
  for (size_t i = 0; i < transcript.size(); ++i) {
    wrapCacheEntry& e = wrapCache_[i];
    if (e.valid && e.text == transcript[i]) continue;
    e.text = transcript[i];
    e.lines = Split(termtext::Wrap(e.text, w), "\n");
    e.valid = true;
    changed = true;
  }
  if (!changed && wrappedLines_.size() >= blockFirstLine_.size()) return;
  wrappedLines_.clear();
  blockFirstLine_.clear();
  for (const wrapCacheEntry& e : wrapCache_) {
    blockFirstLine_.push_back(static_cast<int>(wrappedLines_.size()));
    wrappedLines_.insert(wrappedLines_.end(), e.lines.begin(), e.lines.end());
  }
}

int chatTUI::firstVisibleLine() const {
  syncWrappedLines();
  const int th = transcriptHeight();
  const int total = static_cast<int>(wrappedLines_.size());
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
  const int total = static_cast<int>(wrappedLines_.size());
  transcriptScroll_ = std::max(0, total - transcriptHeight() - first);
}

std::string chatTUI::renderTranscriptView() const {
  const int th = transcriptHeight();
  const int first = firstVisibleLine();
  const int total = static_cast<int>(wrappedLines_.size());
  std::string out;
  for (int i = 0; i < th; ++i) {
    const int idx = first + i;
    if (idx < total) out += wrappedLines_[static_cast<size_t>(idx)];
    out += '\n';
  }
  return out;
}

}  // namespace tw::cli::chat
