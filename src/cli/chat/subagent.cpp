// Subagent progress: one block per subagent the model started, with its
// phase and timings and, while reasoning display is on, short previews of
// what it thinks, writes and warns about. The viewport rewrites the block in
// place; native scrollback prints a new copy when the phase changes and at
// most every two seconds while only the previews grow.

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

constexpr size_t kPreviewBytes = 4096;
constexpr size_t kNoticeBytes = 2048;
constexpr int kPreviewLines = 12;
constexpr auto kNativeReprintEvery = std::chrono::seconds(2);

constexpr std::string_view kStatusTool = "tarnwick.subagent.status";
constexpr std::string_view kTextTool = "tarnwick.subagent.text";
constexpr std::string_view kReasoningTool = "tarnwick.subagent.reasoning";
constexpr std::string_view kNoticeTool = "tarnwick.subagent.notice";

bool terminalPhase(std::string_view phase) {
  return phase == "completed" || phase == "failed" || phase == "cancelled";
}

void appendTail(std::string& s, std::string_view piece, size_t limit) {
  s += piece;
  keepLastBytes(s, limit);
}

int64_t wholeSeconds(WallTime from, WallTime to) {
  if (from == WallTime{}) return 0;
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

std::string phaseLabel(std::string_view phase) {
  const i18n::Messages& t = i18n::Current();
  if (phase == "queued") return t.ChatSubagentPhaseQueued;
  if (phase == "running") return t.ChatSubagentPhaseRunning;
  if (phase == "reasoning") return t.ChatSubagentPhaseReasoning;
  if (phase == "responding") return t.ChatSubagentPhaseResponding;
  if (phase == "tool") return t.ChatSubagentPhaseTool;
  if (phase == "retrying") return yellow(t.ChatSubagentPhaseRetrying);
  if (phase == "completed") return green(t.ChatSubagentPhaseCompleted + " \xe2\x9c\x93");
  if (phase == "failed") return red(t.ChatSubagentPhaseFailed + " \xe2\x9c\x97");
  if (phase == "cancelled") return dim(t.ChatSubagentPhaseCancelled + " \xe2\x8a\x98");
  // A phase of its own is shown as reported (outside text: no controls).
  return termtext::sanitizeExternalDisplayText(phase);
}

}  // namespace

std::string subagentPreviewBlock(std::string_view label, std::string_view text, int width, int maxLines) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const int wrap = std::max(8, width - 5);
  std::vector<std::string> lines;
  bool first = true;
  for (const std::string& line : Split(termtext::Visible(text), "\n")) {
    std::string l = first ? std::string(label) + " " + line : line;
    first = false;
    for (std::string& w : Split(termtext::Wrap(termtext::expandTabs(l), wrap), "\n")) lines.push_back(std::move(w));
  }
  if (maxLines > 0 && static_cast<int>(lines.size()) > maxLines) {
    lines.erase(lines.begin(), lines.end() - maxLines);
  }
  return Join(lines, "\n");
}

void chatTUI::streamSubagentProgress(const event::Tool& t) {
  // Other names of the family are not shown.
  if (t.id.empty() ||
      (t.name != kStatusTool && t.name != kTextTool && t.name != kReasoningTool && t.name != kNoticeTool)) {
    return;
  }
  auto [it, created] = subagentProgress.try_emplace(t.id);
  cliSubagentProgress& p = it->second;
  const WallTime at = now();
  if (created) p.startedAt = at;
  p.lastActive = at;
  if (t.name == kStatusTool) {
    p.phase = t.output;
    if (t.duration_ms > 0) p.durationMs = t.duration_ms;
    p.terminal = terminalPhase(p.phase);
    renderSubagentProgress(t.id);
    return;
  }
  if (t.name == kTextTool) {
    appendTail(p.text, t.output, kPreviewBytes);
  } else if (t.name == kReasoningTool) {
    appendTail(p.reasoning, t.output, kPreviewBytes);
  } else {
    appendTail(p.notice, t.output, kNoticeBytes);
  }
  if (t.truncated) p.truncated = true;
  if (showReasoning) renderSubagentProgress(t.id);
}

void chatTUI::renderSubagentProgress(const std::string& id) {
  auto it = subagentProgress.find(id);
  if (it == subagentProgress.end() || it->second.phase.empty()) return;
  if (nativeScrollback) {
    printSubagentProgressScrollback(id, it->second);
    return;
  }
  if (auto idx = subagentProgressIdx.find(id);
      idx != subagentProgressIdx.end() && idx->second >= 0 && idx->second < static_cast<int>(transcript.size())) {
    transcriptSource src;
    src.kind = transcriptSourceSubagent;
    src.raw = id;
    setTranscriptBlock(idx->second, std::move(src));
    return;
  }
  subagentProgressIdx[id] = static_cast<int>(transcript.size());
  appendTranscriptBlock(subagentProgressBlock(id, it->second));
  transcriptDirty = true;
}

void chatTUI::tickSubagentProgress() {
  if (nativeScrollback) return;
  for (const auto& [id, p] : subagentProgress) {
    if (p.terminal || p.phase.empty()) continue;
    auto idx = subagentProgressIdx.find(id);
    if (idx == subagentProgressIdx.end() || idx->second < 0 || idx->second >= static_cast<int>(transcript.size())) {
      continue;
    }
    transcriptSource src;
    src.kind = transcriptSourceSubagent;
    src.raw = id;
    setTranscriptBlock(idx->second, std::move(src));
  }
}

std::string chatTUI::subagentProgressBlock(const std::string&, const cliSubagentProgress& p) const {
  const i18n::Messages& t = i18n::Current();
  std::vector<std::string> lines;
  if (showReasoning) {
    if (!p.reasoning.empty()) {
      lines.push_back(subagentPreviewBlock(t.ChatSubagentPreviewLabel, p.reasoning, width, kPreviewLines));
    }
    if (!p.text.empty()) lines.push_back(subagentPreviewBlock("\xe2\x9c\x8e", p.text, width, kPreviewLines));
    if (!p.notice.empty()) lines.push_back(subagentPreviewBlock("!", p.notice, width, kPreviewLines));
    if (p.truncated) lines.push_back(dim("\xe2\x80\xa6 preview truncated"));
  }
  const std::string label = phaseLabel(p.phase);
  const WallTime at = now();
  if (p.terminal) {
    int64_t secs = p.durationMs / 1000;
    if (secs <= 0 && p.startedAt != WallTime{}) secs = wholeSeconds(p.startedAt, at);
    lines.push_back(Sprintf(t.ChatSubagentProgressDoneFmt, {label, static_cast<long long>(secs)}));
  } else {
    lines.push_back(Sprintf(t.ChatSubagentProgressFmt, {label, static_cast<long long>(wholeSeconds(p.startedAt, at)),
                                                        static_cast<long long>(wholeSeconds(p.lastActive, at))}));
  }
  return renderConnectorBlock(lines, false);
}

void chatTUI::printSubagentProgressScrollback(const std::string& id, cliSubagentProgress& p) {
  const WallTime at = now();
  if (!p.terminal && p.phase == p.lastPrintedPhase) {
    // Only the previews changed: a copy at most every two seconds.
    const bool previews = !p.reasoning.empty() || !p.text.empty() || !p.notice.empty();
    if (!showReasoning || !previews || at - p.verboseLastPrint <= kNativeReprintEvery) return;
  }
  // The copies go to the scrollback only: the transcript keeps no history
  // of every phase.
  pendingCommit.push_back(subagentProgressBlock(id, p));
  p.lastPrintedPhase = p.phase;
  p.verboseLastPrint = at;
}

}  // namespace tw::cli::chat
