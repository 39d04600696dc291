// The streamed answer and reasoning: what of them is visible while they
// stream and when they become final transcript blocks.

#include <algorithm>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/render/markdown.h"
#include "cli/render/theme.h"
#include "cli/render/toolcard.h"
#include "i18n/messages.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {
using namespace tw::cli::render;

namespace {

constexpr size_t kReasoningViewBytes = 4096;
constexpr int kLiveReasoningLines = 12;

}  // namespace

void keepLastBytes(std::string& s, size_t limit) {
  if (s.size() <= limit) return;
  size_t from = s.size() - limit;
  while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
  s.erase(0, from);
}

size_t flushableMarkdownLength(std::string_view text, size_t& pos, bool& fence, size_t& cut) {
  auto classify = [&](size_t start, size_t end, bool& blank) {
    std::string_view t = TrimSpace(text.substr(start, end - start));
    blank = false;
    if (t.starts_with("```") || t.starts_with("~~~")) {
      fence = !fence;
      return;
    }
    blank = t.empty() && !fence;
  };
  // Whole lines, once each.
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    bool blank = false;
    classify(pos, nl, blank);
    if (blank) cut = pos;
    pos = nl + 1;
  }
  // The unfinished last line counts as it stands.
  size_t last = cut;
  {
    const bool was = fence;
    bool blank = false;
    classify(pos, text.size(), blank);
    fence = was;
    if (blank) last = pos;
  }
  // A cut on the first line flushes nothing; otherwise everything before
  // the blank line, without the line break ending the line above it.
  return last == 0 ? 0 : last - 1;
}

std::string flushableMarkdownPrefix(std::string_view text) {
  size_t pos = 0, cut = 0;
  bool fence = false;
  return std::string(text.substr(0, flushableMarkdownLength(text, pos, fence, cut)));
}

std::vector<std::string> reasoningBlockLines(std::string_view text, int width, int maxLines) {
  const int wrap = std::max(8, width - 5);
  std::vector<std::string> lines;
  for (const std::string& line : Split(termtext::Visible(text), "\n")) {
    for (std::string& w : Split(termtext::Wrap(termtext::expandTabs(line), wrap), "\n")) lines.push_back(dim(w));
  }
  if (maxLines > 0 && static_cast<int>(lines.size()) > maxLines) {
    lines.erase(lines.begin(), lines.end() - maxLines);
  }
  return lines;
}

std::string reasoningBlockCopy(std::string_view text, int width, int maxLines) {
  return renderConnectorBlock(reasoningBlockLines(text, width, maxLines), true);
}

std::string chatTUI::reasoningBlock(std::string_view text, int width, int maxLines) const {
  return renderConnectorBlock(reasoningBlockLines(text, width, maxLines), false);
}

void chatTUI::streamReasoning(std::string_view piece) {
  reasoning += piece;
  if (reasoningTextIdx < 0) return;
  reasoningView += piece;
  keepLastBytes(reasoningView, kReasoningViewBytes);
  transcriptSource src;
  src.kind = transcriptSourceReasoning;
  src.raw = reasoningView;
  src.maxLines = kLiveReasoningLines;
  setTranscriptBlock(reasoningTextIdx, std::move(src));
}

void chatTUI::commitReasoning() {
  if (reasoningNative) {
    commitNativeReasoning();
    return;
  }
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

void chatTUI::commitNativeReasoning() {
  if (!TrimSpace(reasoning).empty() || thinkStart != WallTime{}) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now() - thinkStart).count();
    commitSpacer();
    appendTranscriptBlock(dim("  \xe2\x96\x8e " + Sprintf(i18n::Current().ChatThoughtForFmt,
                                                          {static_cast<long long>(std::max<int64_t>(0, secs))})));
    if (showReasoning && !TrimSpace(reasoning).empty()) appendTranscriptBlock(reasoningBlock(reasoning, width, 0));
  }
  reasoning.clear();
  reasoningView.clear();
  reasoningNative = false;
  thinkStart = WallTime{};
}

void chatTUI::commitReasoningBeforeAnswer() {
  const bool open = reasoningNative || reasoningLineIdx >= 0;
  commitReasoning();
  if (open) commitSpacer();
}

void chatTUI::streamAnswer() {
  // Native scrollback prints the answer once, when it is committed.
  if (nativeScrollback) return;
  const size_t n = flushableMarkdownLength(pending, answerScanPos, answerScanFence, answerScanCut);
  if (static_cast<int>(n) <= answerFlushed) return;
  // Only the newly finished paragraphs are rendered: the flushed prefix
  // ends at a blank line outside a code fence, so the parts render as the
  // whole does (the whole is rendered once when the answer is committed).
  std::string_view part = std::string_view(pending).substr(static_cast<size_t>(answerFlushed), n - answerFlushed);
  while (!part.empty() && part.front() == '\n') part.remove_prefix(1);
  answerFlushed = static_cast<int>(n);
  // The live block's source stays the assistant kind; its text is the
  // flushed prefix of `pending` (taken from there when it is drawn again).
  if (answerIdx < 0) {
    answerIdx = static_cast<int>(transcript.size());
    transcriptSource src;
    src.kind = transcriptSourceAssistant;
    transcriptSources.resize(transcript.size());
    std::string head = frameIndentedAssistantBody("", transcriptWidth());
    answerHasBody = false;
    pendingCommit.push_back(head);
    transcript.push_back(std::move(head));
    transcriptSources.push_back(std::move(src));
  }
  if (answerIdx < static_cast<int>(transcript.size())) appendAnswerPart(part);
}

void chatTUI::appendAnswerPart(std::string_view part) {
  if (TrimSpace(part).empty()) return;
  const int w = transcriptWidth();
  const std::string body = renderAssistantBody(part, w);
  // The block is the frame over the rendered parts, each after an empty
  // line: only the new part is appended, not the whole answer copied again
  // each piece.
  std::string& block = transcript[static_cast<size_t>(answerIdx)];
  if (!answerHasBody) block = frameIndentedAssistantBody("", w);
  block.append("\n\n");
  appendIndentedBlock(block, body, assistantIndent(w));
  answerHasBody = true;
  transcriptDirty = true;
}

void chatTUI::commitPending() {
  if (!pending.empty()) {
    transcriptSource src;
    src.kind = transcriptSourceAssistant;
    src.raw = pending;
    if (answerIdx < 0) {
      commitTranscriptSource(std::move(src));
    } else if (answerIdx < static_cast<int>(transcript.size())) {
      // The flushed prefix ends at a blank line outside a code fence, so its
      // rendered parts stand as the whole would render: only the rest is
      // rendered now (a resize renders the whole from the source).
      std::string_view rest = std::string_view(pending).substr(std::min<size_t>(answerFlushed, pending.size()));
      while (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
      appendAnswerPart(rest);
      transcriptSources.resize(transcript.size());
      transcriptSources[static_cast<size_t>(answerIdx)] = std::move(src);
      transcriptDirty = true;
    }
    pending.clear();
  }
  answerIdx = -1;
  answerFlushed = 0;
  answerScanPos = 0;
  answerScanFence = false;
  answerScanCut = 0;
  answerHasBody = false;
}

void chatTUI::finalizeStreamed() {
  if (!toolStreamID.empty()) collapseToolOutput(toolStreamID, "");
  commitReasoning();
  commitPending();
}

}  // namespace tw::cli::chat
