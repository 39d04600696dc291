// Event intake: the queue, the gate every event passes first and the
// dispatch by event kind.

#include "cli/chat/intake.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "i18n/messages.h"

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/render/theme.h"
#include "control/chat_turns.h"
#include "control/controller.h"
#include "control/explain.h"
#include "control/turn_events.h"
#include "provider/search_footnotes.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {
using namespace tw::cli::render;

eventQueue::eventQueue() {
  auto [ctx, cancel] = WithCancel(Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

eventQueue::~eventQueue() {
  Close();
}

void eventQueue::Put(event::Event e) {
  if (closed_.load()) return;
  // Fails (and drops the event) only once the queue is closed.
  (void)ch_.Send(ctx_, std::move(e));
}

std::optional<event::Event> eventQueue::Receive(const Context& ctx) {
  if (closed_.load()) return std::nullopt;
  Result<event::Event> e = ch_.Receive(ctx);
  if (!e.ok()) return std::nullopt;
  return std::move(*e);
}

std::optional<event::Event> eventQueue::TryReceive() {
  if (closed_.load()) return std::nullopt;
  return ch_.TryReceive();
}

void eventQueue::Close() {
  if (closed_.exchange(true)) return;
  cancel_();
  ch_.Close();
}

// ---- the gate and the dispatch

void chatTUI::confirmBubbleSent() {
  if (!bubblePending) return;
  bubblePending = false;
  pendingRestore.clear();
}

bool chatTUI::ingestPreflight(const event::Event& e) {
  using event::Kind;
  if (e.kind == Kind::kRetrying) {
    retryAttempt = e.retry_attempt;
    retryMax = e.retry_max;
    recovery = e.recovery;
    return true;
  }
  if (e.kind == Kind::kStreamAttempt) {
    if (e.stream_attempt.action == "discard") {
      resetLiveToolOutput();
      recordRecoveryDiscard(e.stream_attempt.reason);
    }
    return true;
  }
  retryAttempt = 0;
  retryMax = 0;
  recovery.reset();
  if (!turnDiscarded) {
    if (e.kind != Kind::kTurnStarted && e.kind != Kind::kTurnDone) confirmBubbleSent();
    return false;
  }
  if (e.kind == Kind::kTurnDone) {
    turnDiscarded = false;
    state = stateIdle;
  }
  return true;
}

void chatTUI::ingestEvent(const event::Event& e) {
  using event::Kind;
  if (ingestPreflight(e)) return;
  switch (e.kind) {
    case Kind::kReasoning:
      ingestReasoning(e);
      break;
    case Kind::kText:
      ingestText(e);
      break;
    case Kind::kMessage:
      ingestMessage(e);
      break;
    case Kind::kUsage:
      ingestUsage(e);
      break;
    case Kind::kNotice:
      ingestNotice(e);
      break;
    case Kind::kPhase:
      ingestPhase(e);
      break;
    case Kind::kTurnPhase:
      ingestTurnPhase(e);
      break;
    case Kind::kTurnDone:
      ingestEndOfTurn(e);
      break;
    case Kind::kAskRequest:
    case Kind::kMCPInteraction:
      // The chooser and the card follow the text streamed before them.
      finalizeStreamed();
      ingestOverlayEvent(e);
      break;
    case Kind::kApprovalRequest:
      ingestOverlayEvent(e);
      break;
    case Kind::kToolDispatch:
      ingestToolDispatch(e);
      break;
    case Kind::kToolProgress:
      ingestToolProgress(e);
      break;
    case Kind::kToolResult:
      ingestToolResult(e);
      break;
    default:
      // Compaction, session operations and side events.
      ingestSideEvent(e);
      break;
  }
}

void chatTUI::ingestReasoning(const event::Event& e) {
  if (nativeScrollback) {
    // Nothing is shown while it streams; it is printed when committed.
    if (!reasoningNative) {
      thinkStart = now();
      reasoningNative = true;
    }
  } else if (reasoningLineIdx < 0) {
    commitSpacer();
    thinkStart = now();
    reasoningLineIdx = static_cast<int>(transcript.size());
    commitLine(dim("  \xe2\x96\x8e " + i18n::Current().ChatThinking));
    reasoningTextIdx = static_cast<int>(transcript.size());
    commitLine("");
    reasoningView.clear();
  }
  streamReasoning(e.text);
}

void chatTUI::ingestText(const event::Event& e) {
  commitReasoningBeforeAnswer();
  pending += e.text;
  streamAnswer();
}

void chatTUI::ingestMessage(const event::Event& e) {
  // The committed text wins over the streamed pieces. The block keeps the
  // event's text, whose buffer the conversation holds too, and the streamed
  // copy goes: a long answer is held once.
  SharedText committed;
  if (!e.text.empty() && !pending.empty()) {
    if (e.text != pending) answerDirty = true;
    committed = e.text;
  }
  if (!searchSources.empty()) {
    // The sources go under the answer as its last paragraph.
    if (!committed.empty()) pending = committed.str();
    committed = SharedText();
    writeSearchFootnotes();
  }
  commitReasoning();
  commitPending(std::move(committed));
}

void chatTUI::writeSearchFootnotes() {
  const std::string notes = provider::FormatServerSearchFootnotes(searchSources);
  if (notes.empty()) return;
  pending += notes;
  answerDirty = true;
  searchSources.clear();
}

void chatTUI::ingestNotice(const event::Event& e) {
  finalizeStreamed();
  const char* marker = e.level == event::kLevelWarning ? "!" : "\xc2\xb7";
  commitLine(Sprintf("  %s %s", {std::string(marker), termtext::Visible(e.text)}));
  if (e.code == control::kGoalRoundCapNotice) askGoalPastCap();
  if (e.code == control::kGoalTokenBudgetNotice) askGoalPastBudget();
}

void chatTUI::askGoalPastCap() {
  const int64_t cap = sessionController ? sessionController->GoalRoundCap() : 0;
  // Another question already open keeps its place; the goal stays stopped.
  if (quickPick || cap <= 0) {
    notice("goal stopped at its round cap \xe2\x80\x94 /goal resume runs it on");
    return;
  }
  // After going on once the goal has run more rounds than one cap.
  const auto rounds = static_cast<int64_t>(sessionController->GoalLimits().rounds);
  quickPicker ask;
  ask.kind = "goal-cap";
  ask.title = Sprintf("The goal has run %d automatic rounds, its cap. Go on past the cap?", std::max(rounds, cap));
  // Stopping comes first and is selected: a stray Enter never runs more.
  ask.items = {{"stop", "Stop the goal", "", ""}, {"continue", Sprintf("Go on for %d more rounds", cap), "", ""}};
  ask.selected = 0;
  closeCompletion();
  quickPick = std::move(ask);
}

void chatTUI::answerGoalPastCap(bool go_on) {
  if (go_on && sessionController && sessionController->ResumeGoal()) {
    notice("goal continues past its round cap");
    return;
  }
  notice("goal stopped at its round cap \xe2\x80\x94 /goal resume runs it on");
}

void chatTUI::askGoalPastBudget() {
  const int64_t budget = sessionController ? sessionController->GoalTokenBudget() : 0;
  if (quickPick || budget <= 0) {
    notice("goal stopped at its token budget \xe2\x80\x94 /goal resume runs it on");
    return;
  }
  const control::Controller::GoalLimitsView g = sessionController->GoalLimits();
  quickPicker ask;
  ask.kind = "goal-budget";
  ask.title = Sprintf("The goal has used %s of its %s-token budget. Go on past the budget?",
                      {shortTokens(g.tokens_used), shortTokens(g.token_limit)});
  // Stopping comes first and is selected: a stray Enter never spends more.
  ask.items = {{"stop", "Stop the goal", "", ""},
               {"continue", Sprintf("Go on for %s more tokens", {shortTokens(budget)}), "", ""}};
  ask.selected = 0;
  closeCompletion();
  quickPick = std::move(ask);
}

void chatTUI::answerGoalPastBudget(bool go_on) {
  if (go_on && sessionController && sessionController->ResumeGoal()) {
    notice("goal continues past its token budget");
    return;
  }
  notice("goal stopped at its token budget \xe2\x80\x94 /goal resume runs it on");
}

void chatTUI::ingestPhase(const event::Event& e) {
  finalizeStreamed();
  commitLine("[" + termtext::Visible(e.text) + "]");
}

void chatTUI::ingestTurnPhase(const event::Event& e) {
  std::string p(TrimSpace(e.phase_name));
  if (p.empty()) p = std::string(TrimSpace(e.text));
  if (!p.empty()) turnPhase = termtext::Visible(p);
}

void chatTUI::ingestEndOfTurn(const event::Event& e) {
  readStatus.clear();
  if (elicit) {
    elicit.reset();
    refreshInputPlaceholder();
  }
  writeSearchFootnotes();
  commitReasoning();
  commitPending();
  // A turn the full disk refused before it began ran nothing and stored
  // nothing: its prompt goes back to the composer (unless something was
  // typed since), to be sent again once there is space.
  if (bubblePending && e.turn_id.empty() && control::TurnRefusedForSpace(e.err)) {
    if (input.Value().empty()) {
      input.SetValue(pendingRestore);
      growInputToFit();
    }
    dropPendingBubble();
  }
  confirmBubbleSent();
  state = stateIdle;
  turnPhase.clear();
  ingestTurnDone();
  endOfTurnPanels(e);
  // The provider refused the key: it is set up in place, and the prompt
  // goes out again with the saved one.
  std::optional<controllerTurnIntent> ran = std::move(runningIntent);
  runningIntent.reset();
  if (e.err && !e.cancelled && turnCtl && turnCtl->Authentication().status == "authentication_rejected") {
    if (ran) {
      holdForConnectionSetup(std::move(*ran));
    } else if (!setup) {
      openConnectionSetup();
    }
  }
  // The store refused the turn: the answer stays on screen, and the person
  // learns at this turn that it was not saved; a full disk in the one
  // sentence a run uses for it.
  if (control::TurnRefusedForSpace(e.err)) {
    notice(control::DiskFullText(control::kDiskFullTurnThen));
  } else if (e.err && Is(e.err, control::kErrTurnEventLedgerUnavailable)) {
    notice(termtext::Visible(e.err.Message()));
  }
  if (releaseAfterTurn) {
    releaseAfterTurn = false;
    // An idle chat keeps only what a long answer needs on screen and in
    // the history, not the peak of its streaming and storing.
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
  }
}

}  // namespace tw::cli::chat
