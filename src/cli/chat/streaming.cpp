// The streamed answer and reasoning: what of them is visible while they
// stream and when they become final transcript blocks.

#include <algorithm>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/render/theme.h"
#include "cli/render/toolcard.h"
#include "i18n/messages.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {
using namespace tw::cli::render;

namespace {

constexpr size_t kReasoningViewBytes = 4096;
constexpr int kLiveReasoningLines = 12;

bool isContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string flushableMarkdownPrefix(std::string_view text) {
  std::vector<std::string> lines = Split(text, "\n");
  bool fence = false;
  int cut = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = TrimSpace(lines[i]);
    if (t.starts_with("```") || t.starts_with("~~~")) {
      fence = !fence;
      continue;
    }
    if (t.empty() && !fence) cut = static_cast<int>(i);
  }
  if (cut <= 0) return "";
  lines.resize(static_cast<size_t>(cut));
  return Join(lines, "\n");
}

std::string chatTUI::reasoningBlock(std::string_view text, int width, int maxLines) const {
  const int wrap = std::max(8, width - 5);
  std::vector<std::string> lines;
  for (const std::string& line : Split(termtext::Visible(text), "\n")) {
    for (std::string& w : Split(termtext::Wrap(termtext::expandTabs(line), wrap), "\n")) lines.push_back(dim(w));
  }
  if (maxLines > 0 && static_cast<int>(lines.size()) > maxLines) {
    lines.erase(lines.begin(), lines.end() - maxLines);
  }
  return renderConnectorBlock(lines, false);
}

void chatTUI::streamReasoning(std::string_view piece) {
  reasoning += piece;
  if (reasoningTextIdx < 0) return;
  reasoningView += piece;
  if (reasoningView.size() > kReasoningViewBytes) {
    size_t from = reasoningView.size() - kReasoningViewBytes;
    while (from < reasoningView.size() && isContinuationByte(reasoningView[from])) ++from;
    reasoningView.erase(0, from);
  }
  transcriptSource src;
  src.kind = transcriptSourceReasoning;
  src.raw = reasoningView;
  src.maxLines = kLiveReasoningLines;
  setTranscriptBlock(reasoningTextIdx, std::move(src));
}

void chatTUI::commitReasoning() {
  if (reasoningLineIdx < 0) return;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now() - thinkStart).count();
  transcriptSource head;
  head.raw = dim("  \xe2\x96\x8e " +
                 Sprintf(i18n::Current().ChatThoughtForFmt, {static_cast<long long>(std::max<int64_t>(0, secs))}));
  setTranscriptBlock(reasoningLineIdx, std::move(head));
  if (reasoningTextIdx >= 0) {
    if (showReasoning && !TrimSpace(reasoning).empty()) {
      transcriptSource body;
      body.kind = transcriptSourceReasoning;
      body.raw = reasoning;
      setTranscriptBlock(reasoningTextIdx, std::move(body));
    } else {
      removeTranscriptBlock(reasoningTextIdx);
    }
  }
  transcriptDirty = true;
  reasoning.clear();
  reasoningView.clear();
  reasoningLineIdx = -1;
  reasoningTextIdx = -1;
  thinkStart = WallTime{};
}

void chatTUI::commitReasoningBeforeAnswer() {
  const bool open = reasoningLineIdx >= 0;
  commitReasoning();
  if (open) commitSpacer();
}

void chatTUI::streamAnswer() {
  std::string p = flushableMarkdownPrefix(pending);
  if (static_cast<int>(p.size()) <= answerFlushed) return;
  answerFlushed = static_cast<int>(p.size());
  transcriptSource src;
  src.kind = transcriptSourceAssistant;
  src.raw = std::move(p);
  if (answerIdx < 0) {
    answerIdx = static_cast<int>(transcript.size());
    commitTranscriptSource(std::move(src));
  } else {
    setTranscriptBlock(answerIdx, std::move(src));
  }
}

void chatTUI::commitPending() {
  if (!pending.empty()) {
    transcriptSource src;
    src.kind = transcriptSourceAssistant;
    src.raw = pending;
    if (answerIdx < 0) {
      commitTranscriptSource(std::move(src));
    } else {
      setTranscriptBlock(answerIdx, std::move(src));
    }
    pending.clear();
  }
  answerIdx = -1;
  answerFlushed = 0;
}

void chatTUI::finalizeStreamed() {
  commitReasoning();
  commitPending();
}

}  // namespace tw::cli::chat
