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
// An answer this long leaves megabytes of freed pieces (its deltas, the
// copies its storing made) in the allocator once it is committed.
constexpr size_t kReleaseAfterAnswerBytes = 4 << 20;
constexpr int kLiveReasoningLines = 12;

}  // namespace

void keepLastBytes(std::string& s, size_t limit) {
  if (s.size() <= limit) return;
  size_t from = s.size() - limit;
  while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
  s.erase(0, from);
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
  if (answerIdx < 0) {
    answerIdx = static_cast<int>(transcript.size());
    transcriptSource src;
    src.kind = transcriptSourceAssistant;
    commitTranscriptSource(std::move(src));
  }
  // Drawn once per step, however many pieces the step brought.
  answerDirty = true;
}

void chatTUI::refreshLiveAnswer() {
  if (!answerDirty) return;
  answerDirty = false;
  if (answerIdx < 0 || answerIdx >= static_cast<int>(transcript.size())) return;
  // The whole answer so far, rendered as the finished answer will be: a
  // list keeps its numbering and a paragraph its lines however the text
  // was cut into pieces, and the unfinished last line shows at once. It is
  // drawn from `pending` itself: the block's source takes the text only
  // when the answer is committed, so a long answer is not held twice.
  transcriptSources.resize(transcript.size());
  std::string& shown = transcript[static_cast<size_t>(answerIdx)];
  std::string().swap(shown);  // the old drawing goes before the new one is made
  shown = renderAssistantMarkdown(pending, transcriptWidth());
  transcriptSource& src = transcriptSources[static_cast<size_t>(answerIdx)];
  src = transcriptSource{};
  src.kind = transcriptSourceAssistant;
  transcriptDirty = true;
}

std::string_view chatTUI::assistantSourceText(int idx) const {
  if (idx == answerIdx && !nativeScrollback) return pending;
  if (idx < 0 || idx >= static_cast<int>(transcriptSources.size())) return {};
  return transcriptSources[static_cast<size_t>(idx)].raw;
}

void chatTUI::commitPending(SharedText committed) {
  if (pending.size() >= kReleaseAfterAnswerBytes) releaseAfterTurn = true;
  if (!pending.empty()) {
    transcriptSource src;
    src.kind = transcriptSourceAssistant;
    if (committed.empty()) {
      src.raw = std::move(pending);
    } else {
      src.raw = std::move(committed);
      std::string().swap(pending);
    }
    if (answerIdx < 0) {
      commitTranscriptSource(std::move(src));
    } else if (answerIdx < static_cast<int>(transcript.size())) {
      // The live block already shows this text when nothing came since it
      // was drawn: it only takes the text as its source.
      if (answerDirty || answerIdx >= static_cast<int>(transcriptSources.size())) {
        setTranscriptBlock(answerIdx, std::move(src));
      } else {
        transcriptSources[static_cast<size_t>(answerIdx)] = std::move(src);
      }
    }
    pending.clear();
  }
  answerIdx = -1;
  answerDirty = false;
}

void chatTUI::finalizeStreamed() {
  if (!toolStreamID.empty()) collapseToolOutput(toolStreamID, "");
  commitReasoning();
  commitPending();
}

}  // namespace tw::cli::chat
