// The transcript: blocks, what each was rendered from, and their rendering.

#include <algorithm>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/render/markdown.h"
#include "cli/render/theme.h"
#include "cli/render/toolcard.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {
using namespace tw::cli::render;

int chatTUI::transcriptWidth() const {
  // The viewport keeps the last column for the scroll bar.
  return nativeScrollback ? std::max(10, width) : std::max(10, width) - 1;
}

std::string chatTUI::renderTranscriptSource(const transcriptSource& src) const {
  const int w = transcriptWidth();
  switch (src.kind) {
    case transcriptSourceUser: {
      std::string out;
      std::vector<std::string> lines = Split(termtext::Visible(src.raw), "\n");
      for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += (i == 0 ? accent("\xe2\x80\xba ") : std::string("  ")) + lines[i];
      }
      return out;
    }
    case transcriptSourceAssistant:
      // The renderer shows every control character of the model's text as a
      // visible placeholder; only its own styles reach the terminal.
      return renderAssistantMarkdown(src.raw, w);
    case transcriptSourceReasoning:
      return reasoningBlock(src.raw, w, src.maxLines);
    case transcriptSourceTool:
      return toolCard(src.raw, src.second, w);
    case transcriptSourceReceipt:
      return renderTurnReceiptBand(src.raw, w);
    case transcriptSourceReplay:
      return renderReplayBundleWithRenderers(
          w, renderAssistantMarkdown,
          [this](std::string_view text, int width, int maxLines) { return reasoningBlock(text, width, maxLines); },
          src);
    case transcriptSourceSubagent: {
      if (spawnGroups.contains(src.raw)) return spawnGroupBlock(src.raw);
      // A record that is gone draws an empty block.
      auto it = subagentProgress.find(src.raw);
      return it == subagentProgress.end() ? std::string() : subagentProgressBlock(src.raw, it->second);
    }
    default:
      return src.raw;
  }
}

std::string chatTUI::leftOnScreen(int maxRows) const {
  if (nativeScrollback || transcript.empty()) return "";
  syncWrappedLines();
  std::vector<std::string_view> rows;
  for (const wrapCacheEntry& e : wrapCache_) {
    for (const std::string& l : e.lines) rows.emplace_back(l);
  }
  while (!rows.empty() && TrimSpace(termtext::Strip(rows.back())).empty()) rows.pop_back();
  std::string out;
  size_t first = 0;
  if (maxRows > 0 && rows.size() > static_cast<size_t>(maxRows)) {
    first = rows.size() - static_cast<size_t>(maxRows);
    out = dim(Sprintf("\xe2\x80\xa6 %d earlier lines", {static_cast<long long>(first)})) + "\n";
  }
  for (size_t i = first; i < rows.size(); ++i) {
    out.append(rows[i]);
    // Each row ends its own styles, as the viewport's rows do.
    if (rows[i].find('\x1b') != std::string_view::npos) out += "\x1b[0m";
    out += '\n';
  }
  return out;
}

void chatTUI::commitLine(std::string_view text) {
  appendTranscriptBlock(text);
}

void chatTUI::commitSpacer() {
  // Groups of output are separated by exactly one empty line.
  if (transcript.empty() || TrimSpace(termtext::Strip(transcript.back())).empty()) return;
  appendTranscriptBlock("");
}

void chatTUI::commitTranscriptSource(transcriptSource src) {
  std::string text = renderTranscriptSource(src);
  transcriptSources.resize(transcript.size());
  // Only the native scrollback prints committed blocks; the viewport draws
  // from the transcript itself.
  if (nativeScrollback) pendingCommit.push_back(text);
  transcript.push_back(std::move(text));
  transcriptSources.push_back(std::move(src));
}

void chatTUI::setTranscriptBlock(int idx, transcriptSource src) {
  if (idx < 0 || idx >= static_cast<int>(transcript.size())) return;
  transcriptSources.resize(transcript.size());
  std::string& shown = transcript[static_cast<size_t>(idx)];
  std::string().swap(shown);  // a long block is not held twice while drawn again
  shown = renderTranscriptSource(src);
  transcriptSources[static_cast<size_t>(idx)] = std::move(src);
  transcriptDirty = true;
}

void chatTUI::removeTranscriptBlock(int idx) {
  if (idx < 0 || idx >= static_cast<int>(transcript.size())) return;
  transcriptSources.resize(transcript.size());
  transcript.erase(transcript.begin() + idx);
  transcriptSources.erase(transcriptSources.begin() + idx);
  auto shift = [idx](int& i) {
    if (i == idx)
      i = -1;
    else if (i > idx)
      --i;
  };
  shift(answerIdx);
  shift(reasoningLineIdx);
  shift(reasoningTextIdx);
  shift(toolStreamIdx);
  shift(maintenanceTranscriptIdx);
  for (auto it = shellTranscriptIdx.begin(); it != shellTranscriptIdx.end();) {
    shift(it->second);
    it = it->second < 0 ? shellTranscriptIdx.erase(it) : std::next(it);
  }
  for (auto it = subagentProgressIdx.begin(); it != subagentProgressIdx.end();) {
    shift(it->second);
    it = it->second < 0 ? subagentProgressIdx.erase(it) : std::next(it);
  }
  transcriptDirty = true;
}

void chatTUI::truncateTranscriptBlocks(int n) {
  n = std::clamp(n, 0, static_cast<int>(transcript.size()));
  transcript.resize(static_cast<size_t>(n));
  transcriptSources.resize(static_cast<size_t>(n));
  if (answerIdx >= n) answerIdx = -1;
  if (reasoningLineIdx >= n) reasoningLineIdx = -1;
  if (reasoningTextIdx >= n) reasoningTextIdx = -1;
  // Slots past the cut would otherwise name blocks appended later.
  if (toolStreamIdx >= n) toolStreamIdx = -1;
  if (maintenanceTranscriptIdx >= n) maintenanceTranscriptIdx = -1;
  std::erase_if(shellTranscriptIdx, [n](const auto& e) { return e.second >= n; });
  std::erase_if(subagentProgressIdx, [n](const auto& e) { return e.second >= n; });
  transcriptDirty = true;
}

}  // namespace tw::cli::chat
