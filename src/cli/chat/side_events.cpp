// Events beside the answer and tool stream: provider waits and stream
// restarts, compaction and session maintenance shown as one line rewritten
// in place, guardian reviews, the completion summary, file-read progress
// and the working line that shows them.

#include <algorithm>
#include <chrono>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/render/receipt.h"
#include "cli/render/theme.h"
#include "control/chat_turns.h"
#include "control/explain.h"
#include "i18n/messages.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {
using namespace tw::cli::render;

namespace {

// Eight frames: the users below index with spinnerFrame % 8, so the divisor has to follow any
// change in the length of this table.
const char* const kWaitSpinner[] = {"\xe2\xa3\xbe", "\xe2\xa3\xbd", "\xe2\xa3\xbb", "\xe2\xa2\xbf",
                                    "\xe2\xa1\xbf", "\xe2\xa3\x9f", "\xe2\xa3\xaf", "\xe2\xa3\xb7"};

// Wall-clock fallback for when unixMillis is not set. It has to be Unix time in milliseconds, as
// it is subtracted from next_attempt_at.
int64_t wallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---- provider recovery

std::optional<std::string> chatTUI::waitingRecoveryLine() const {
  if (!recovery || !recovery->waiting) return std::nullopt;
  const int64_t nowMs = unixMillis ? unixMillis() : wallMillis();
  // Rounds up to whole seconds, so the line does not say 0 while time remains: 1200 ms left gives
  // 2199 / 1000 = 2, and exactly 1000 ms gives 1.
  int64_t secs = (recovery->next_attempt_at - nowMs + 999) / 1000;
  // An attempt already overdue shows 0 instead of a negative count: 5000 ms late gives -4001,
  // which is set to 0.
  if (recovery->next_attempt_at - nowMs + 999 < 0 || secs < 0) secs = 0;
  return Sprintf("  %s waiting for provider (%s), retry in %ds \xe2\x80\x94 Esc to stop",
                 {std::string(kWaitSpinner[spinnerFrame % 8]), termtext::sanitizeExternalDisplayText(recovery->phase),
                  static_cast<long long>(secs)});
}

void chatTUI::recordRecoveryDiscard(std::string_view reason) {
  // These two reasons print nothing; any other one leaves a line in the transcript.
  if (reason == "headers" || reason == "connect") return;
  commitLine(dim("  \xe2\x86\xbb stream interrupted \xe2\x80\x94 reconnecting\xe2\x80\xa6"));
}

// ---- dispatch of the side events

void chatTUI::ingestSideEvent(const event::Event& e) {
  using event::Kind;
  switch (e.kind) {
    case Kind::kCompactionStarted:
      ingestCompactionStarted(e);
      break;
    case Kind::kCompactionDone:
      ingestCompactionDone(e);
      break;
    case Kind::kSessionOperation:
      ingestSessionOperation(e);
      break;
    case Kind::kGuardianAssessment:
      ingestGuardianAssessment(e);
      break;
    case Kind::kCompletionSummary:
      ingestCompletionSummary(e);
      break;
    case Kind::kReadStatus:
      readStatus.ingest(e.read_status.get());
      break;
    case Kind::kMCPSurfaceReady:
      ingestMCPSurfaceReady(e);
      break;
    case Kind::kExtensionSurface:
      ingestExtensionSurface(e);
      break;
    case Kind::kExtensionStatus:
      ingestExtensionStatus(e);
      break;
    default:
      break;
  }
}

// ---- compaction and session operations

void chatTUI::ingestCompactionStarted(const event::Event&) {
  // While a session operation is tracked, its own line reports the progress, so the separate
  // compaction lines are left out here and in ingestCompactionDone.
  if (maintenance) return;
  finalizeStreamed();
  commitLine(dim("  \xe2\x8b\xaf " + i18n::Current().CompactionWorking));
}

void chatTUI::ingestCompactionDone(const event::Event& e) {
  if (maintenance || e.compaction.summary.empty()) return;
  finalizeStreamed();
  for (const std::string& l :
       compactionCardLines(e.compaction.trigger, e.compaction.messages, e.compaction.summary, e.compaction.archive)) {
    commitLine(l);
  }
}

// Takes updates that may arrive late, repeated or for another operation. Stale ones are dropped,
// the rest merged into the latest record of their id, and only the operation now in maintenance,
// or a new one when that is free, reaches the screen.
void chatTUI::ingestSessionOperation(const event::Event& e) {
  if (!e.session_operation || e.session_operation->operation_id.empty()) return;
  event::SessionOperationInfo update = *e.session_operation;
  const std::string id = update.operation_id;
  if (auto it = maintenanceLatest.find(id); it != maintenanceLatest.end()) {
    const event::SessionOperationInfo& earlier = it->second;
    // Runtime epochs are compared only when both sides carry one; an update from a different epoch
    // is then ignored.
    if (!earlier.runtime_epoch.empty() && !update.runtime_epoch.empty() &&
        earlier.runtime_epoch != update.runtime_epoch)
      return;
    // A revision of 0 on either side turns this check off. After revision 5, an update with 4 is
    // dropped, while 5 again, 6 or 0 goes on.
    if (earlier.operation_revision != 0 && update.operation_revision != 0 &&
        update.operation_revision < earlier.operation_revision)
      return;
    // A finished operation cannot go back to running, whatever revision the update carries.
    if (sessionOperationTerminal(earlier.status) && !sessionOperationTerminal(update.status)) return;
    update = mergeSessionOperation(earlier, update);
  }
  const bool terminal = sessionOperationTerminal(update.status);
  if (maintenanceTerminal.contains(id) && !terminal) return;
  // Another operation holds the line. This update is remembered for later merging but neither
  // printed nor allowed to displace the current one.
  if (maintenance && !maintenance->operation_id.empty() && maintenance->operation_id != id) {
    maintenanceLatest[id] = update;
    return;
  }
  maintenanceLatest[id] = update;
  maintenance = update;
  renderSessionOperation(update);
  // The final state is drawn before the slot is freed. Freeing it lets the next operation in and
  // lets compaction events print again.
  if (terminal) {
    maintenanceTerminal.insert(id);
    maintenance.reset();
  }
}

void chatTUI::renderSessionOperation(const event::SessionOperationInfo& info) {
  if (info.operation_id.empty()) return;
  finalizeStreamed();
  std::string line = sessionOperationLine(info);
  // Native scrollback cannot rewrite a printed line: each state of the
  // operation is printed as a block of its own.
  if (!nativeScrollback && maintenanceTranscriptID == info.operation_id && maintenanceTranscriptIdx >= 0 &&
      maintenanceTranscriptIdx < static_cast<int>(transcript.size())) {
    // Rewriting needs the same operation id and an index still inside the transcript. Otherwise a
    // new block is added below, and that one is rewritten from then on.
    transcriptSource src;
    src.raw = std::move(line);
    setTranscriptBlock(maintenanceTranscriptIdx, std::move(src));
    transcriptDirty = true;
    return;
  }
  commitSpacer();
  maintenanceTranscriptID = info.operation_id;
  // Taken after the spacer and before the line is committed, when the transcript's size is the
  // index the line is about to get.
  maintenanceTranscriptIdx = static_cast<int>(transcript.size());
  commitLine(line);
}

// ---- reviews and summaries

void chatTUI::ingestGuardianAssessment(const event::Event& e) {
  const event::GuardianResult& g = e.guardian;
  finalizeStreamed();
  // Applied to the outcome, tool, subject, risk level, authorization and rationale, since these
  // come with the event and go straight to the terminal.
  auto clean = [](std::string_view s) { return termtext::sanitizeExternalDisplayText(s); };
  std::string text = Sprintf("Guardian %s \xc2\xb7 %s", {clean(g.outcome), clean(g.tool)});
  if (!g.subject.empty()) text += " \xc2\xb7 " + truncateSubject(clean(g.subject), std::max(10, width));
  if (!g.risk_level.empty()) text += " \xc2\xb7 risk=" + clean(g.risk_level);
  if (!g.user_authorization.empty()) text += " \xc2\xb7 authorization=" + clean(g.user_authorization);
  if (!g.rationale.empty()) text += " \xc2\xb7 " + clean(g.rationale);
  // The mark depends on the raw outcome being exactly "deny"; all other outcomes get the plain
  // dot.
  commitLine((g.outcome == "deny" ? "  ! " : "  \xc2\xb7 ") + text);
}

void chatTUI::ingestCompletionSummary(const event::Event& e) {
  if (!e.completion) return;
  const event::CompletionSummaryInfo* info = e.completion.get();
  // The warning does not depend on showReasoning, but the summary line below does, so one event
  // can print both, one or neither.
  if (completionSummaryNeedsAttention(info)) {
    finalizeStreamed();
    commitLine("  ! " + completionSummaryWarning(info));
  }
  if (showReasoning) {
    finalizeStreamed();
    commitLine(dim("  \xc2\xb7 " + formatCompletionSummaryLine(info)));
  }
}

void chatTUI::ingestMCPSurfaceReady(const event::Event&) {
  // The slash completion is rebuilt with the servers' current prompts.
  slashCache.reset();
  refreshMCPManager();
}

// ---- the end of a turn

void chatTUI::commitTurnPauseNotice(const event::Event& e) {
  const i18n::Messages& t = i18n::Current();
  const int w = width > 0 ? transcriptWidth() : 80;
  std::vector<std::string> lines;
  // The recovery hint is independent of the branches below, so it can stand above either the
  // incomplete-read line or the error.
  if (e.protocol_recovery) {
    lines.push_back(wrapForViewport("\xe2\x93\x98 " + t.ProtocolRecoveryLabel + ": /recover-context " +
                                        termtext::sanitizeExternalDisplayText(e.protocol_recovery->id),
                                    w, "info", activePalette().info));
  }
  if (e.outcome == "incomplete_read") {
    lines.push_back(wrapForViewport("\xe2\x8f\xb8 " + t.IncompleteReadFinishBlocked, w, "info", activePalette().info));
  } else if (e.err && !e.cancelled && !control::TurnRefusedForSpace(e.err)) {
    // (A turn the full disk refused is told in one sentence at its end.)
    // The same explanation a headless run prints for this failure, inside
    // the transcript's margin like every other line of the turn.
    const std::string text = failureText ? failureText(e.err) : e.err.Message();
    // A cancellation can also arrive as a plain error without the cancelled flag; it is recognized
    // by its text and not shown as a failure.
    if (!TrimSpace(text).empty() && text.find("context canceled") == std::string::npos) {
      // Wrapped two columns short because each resulting line is then indented by two: at w = 80
      // the text gets 78. The floor of 10 keeps a very narrow window usable.
      std::string wrapped = wrapForViewport(t.ErrorPrefix + " " + termtext::Visible(text), std::max(10, w - 2), "warn",
                                            activePalette().warn);
      lines.push_back("  " + ReplaceAll(wrapped, "\n", "\n  "));
    }
  }
  // Returning here keeps a turn with nothing to report from leaving an empty spacer behind.
  if (lines.empty()) return;
  finalizeStreamed();
  commitSpacer();
  for (std::string& l : lines) appendTranscriptBlock(l);
}

void chatTUI::endOfTurnPanels(const event::Event& e) {
  commitTurnPauseNotice(e);
  std::vector<std::string> card = renderReceiptCard(e.receipt.get(), transcriptWidth());
  if (!card.empty()) {
    finalizeStreamed();
    for (const std::string& l : card) commitLine(l);
  }
}

// ---- the working line

std::string chatTUI::runningWorkingLine(bool cancelRequested, bool dimInbox) const {
  const i18n::Messages& t = i18n::Current();
  const std::string spin = accent(kWaitSpinner[spinnerFrame % 8]);
  if (state != stateRunning) {
    // Between turns the line belongs to a session maintenance run.
    if (!maintenance) return "";
    const std::string activity = ToLowerASCII(TrimSpace(maintenance->activity));
    const std::string& what = activity == "cancelling"          ? t.CompactionStopping
                              : activity == "finalizing"        ? t.CompactionSaving
                              : activity == "recovery_required" ? t.CompactionRecoveryRequired
                                                                : t.CompactionWorking;
    return "  " + spin + " " + what;
  }
  std::string line;
  // Cancelling wins over retrying, and retrying over the ordinary label. The retry branch returns
  // at once, so the token count and the inbox appear only with the other two.
  if (cancelRequested) {
    line = "  " + Sprintf(t.ChatStatusCancellingFmt, {spin, static_cast<long long>(elapsed)});
  } else if (retryAttempt > 0) {
    // A retry's line stands alone.
    if (std::optional<std::string> w = waitingRecoveryLine()) return dim(*w);
    return "  " + Sprintf(t.ChatStatusRetryingFmt,
                          {spin, static_cast<long long>(retryAttempt), static_cast<long long>(retryMax)});
  } else {
    // The file-read label comes first, then the turn phase, and the thinking text only when both
    // are empty.
    std::string label = readStatus.readStatusLabel;
    if (label.empty()) label = turnPhaseStatusLabel(turnPhase);
    if (label.empty()) {
      line = "  " + Sprintf(t.ChatStatusThinkingFmt, {spin, static_cast<long long>(elapsed)});
    } else {
      line = "  " + spin + " " + label + " \xc2\xb7 " + std::to_string(elapsed) + "s";
    }
  }
  if (turnTokens > 0) line += " \xc2\xb7 \xe2\x86\x93" + shortTokens(turnTokens);
  // What waits in the inbox while the turn runs.
  if (turnCtl) {
    const auto& [items, paused] = inboxForFrame();
    if (!items.empty()) {
      std::string inbox = Sprintf(" \xc2\xb7 \xe2\x9c\x8e %d in inbox", {static_cast<long long>(items.size())});
      if (paused) inbox += " (paused)";
      line += dimInbox ? dim(inbox) : inbox;
    }
    // Outside an indicator scope the cached inbox is dropped, once items and paused have been
    // read, so the next line asks again; inside one it is kept.
    if (queueIndicatorScope_ == 0) inboxFrameCache_.reset();
  }
  return line;
}

std::string chatTUI::workingLine() const {
  const bool cancelRequested = state == stateRunning && turnCtl && turnCtl->CancelRequested();
  return runningWorkingLine(cancelRequested, true);
}

// True only while the activity is blank, "running" or "starting". Once stopMaintenance has set
// "cancelling" this turns false, as it does for "finalizing".
bool chatTUI::maintenanceCancellable() const {
  if (!maintenance || !turnCtl) return false;
  const std::string activity = ToLowerASCII(TrimSpace(maintenance->activity));
  return activity.empty() || activity == "running" || activity == "starting";
}

void chatTUI::stopMaintenance() {
  if (!maintenance) return;
  if (turnCtl) turnCtl->Cancel();
  // Shows the stop at once instead of waiting for an event. The copy keeps the id and revision,
  // and it is stored in maintenanceLatest too, so later updates are checked and merged against it.
  event::SessionOperationInfo stopping = *maintenance;
  stopping.activity = "cancelling";
  stopping.status = "cancelling";
  maintenance = stopping;
  maintenanceLatest[stopping.operation_id] = stopping;
  renderSessionOperation(stopping);
}

}  // namespace tw::cli::chat
