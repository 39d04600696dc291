// The turn life cycle: submitting a prompt, the running state and its
// ticks, draining the controller's events, taking a prompt back.

#include <algorithm>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/render/theme.h"
#include "config/config.h"
#include "config/load.h"
#include "control/chat_turns.h"
#include "i18n/messages.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {
using namespace tw::cli::render;

namespace {
constexpr auto kSpinnerInterval = std::chrono::milliseconds(100);
}  // namespace

// A clock set on the chat replaces the real one, which lets the caller control elapsed times.
WallTime chatTUI::now() const {
  return (clock != nullptr ? *clock : RealClock()).Now();
}

tui::Cmd chatTUI::shutdownNow() const {
  return tui::Immediate(tuiShutdownMsg{true});
}

// Builds a command that waits for one event. mainScreenMsg issues it again after each
// agentEventMsg; the empty message sent when Receive returns nothing does not, so the waiting ends
// there.
tui::Cmd chatTUI::waitForEvent() const {
  if (!eventCh) return tui::Cmd();
  // The command holds the queue and not the chat, so the queue lives as long as the wait does.
  std::shared_ptr<eventQueue> q = eventCh;
  return [q](const Context& ctx) -> tui::Msg {
    std::optional<event::Event> e = q->Receive(ctx);
    if (!e) return tui::Msg();
    return tui::Msg(agentEventMsg{std::move(*e)});
  };
}

tui::Cmd chatTUI::startTurnWithRaw(std::string_view submit, std::string_view displayed, std::string_view restore,
                                   std::string_view raw) {
  // Copied because start may be stored in an intent and run after the views have gone.
  std::string s(submit), r(raw);
  return prepareControllerTurn(displayed, restore, raw,
                               [s, r](control::ComposerSession& c) { return c.SendWithRaw(s, r); });
}

// Takes a prompt through its gates in order: authentication, a turn already running, the model
// settings check, and then the start itself. Each gate may hold, queue or return the prompt. The
// displayed text goes into the bubble, restore goes back into the composer if the prompt is not
// taken, and queued is what a follow-up sends.
tui::Cmd chatTUI::prepareControllerTurn(std::string_view displayed, std::string_view restore, std::string_view queued,
                                        const std::function<Error(control::ComposerSession&)>& start,
                                        bool skipSettingsCheck) {
  auto putBack = [&] {
    // Text typed in the meantime is never overwritten.
    if (input.Value().empty()) {
      input.SetValue(restore);
      growInputToFit();
    }
  };
  if (turnCtl) {
    if (Error err = control::AuthenticationRefusal(turnCtl->Authentication())) {
      // Nothing is sent: the key is set up in place and the prompt waits
      // for it.
      notice(termtext::Visible(err.Message()));
      holdForConnectionSetup(controllerTurnIntent{++turnIntentSerial_, std::string(displayed), std::string(restore),
                                                  std::string(queued), start});
      return tui::Cmd();
    }
  }
  if (ctrl && ctrl->Running()) {
    if (!turnCtl) {
      notice("queue: " + std::string("a turn is already running"));
      putBack();
      return tui::Cmd();
    }
    Result<std::string> id = turnCtl->TryEnqueueFollowup(displayed, queued);
    if (!id.ok()) {
      notice("queue: " + termtext::Visible(id.error().Message()));
      putBack();
      return tui::Cmd();
    }
    notice(Sprintf("durable follow-up queued #%s \xe2\x80\x94 will run when idle", {id->substr(0, 8)}));
    // The follow-up is queued, so the pasted blocks its text names are no longer needed by the
    // composer.
    clearQueuedPastes(restore);
    return tui::Cmd();
  }
  if (!skipSettingsCheck) {
    auto [cmd, handled] = checkTurnModelSettings(displayed, restore, queued, start);
    if (handled) return cmd;
  }
  finalizeStreamed();
  pendingRestore = std::string(restore);
  pendingPastes = pasteLabelsIn(restore);
  // Points at the empty line before the bubble, so cutting the transcript here removes both.
  bubbleStartIdx = static_cast<int>(transcript.size());
  appendTranscriptBlock("");
  transcriptSource user;
  user.kind = transcriptSourceUser;
  user.raw = std::string(displayed);
  user.planMode = planMode;
  commitTranscriptSource(std::move(user));
  bubblePending = true;
  turnDiscarded = false;
  // Set before the start, so noteControllerTurnStarted finds the turn already running when its
  // event arrives and does not reset the time or start a second set of ticks.
  state = stateRunning;
  runStart = now();
  elapsed = 0;
  turnTokens = 0;
  transcriptScroll_ = 0;
  if (ctrl) {
    if (Error err = start(*ctrl)) {
      // Refused at once: the prompt goes back and nothing runs.
      truncateTranscriptBlocks(bubbleStartIdx);
      bubblePending = false;
      pendingRestore.clear();
      pendingPastes.clear();
      state = stateIdle;
      notice(termtext::Visible(err.Message()));
      putBack();
      return tui::Cmd();
    }
  }
  // Recorded once the start was accepted; a refused turn has returned above.
  runningIntent = controllerTurnIntent{0, std::string(displayed), std::string(restore), std::string(queued), start};
  noteWatchdogRunning();
  return startRunningTicks();
}

// Covers turns that did not come through prepareControllerTurn, which sets the running state
// itself and for which this does nothing.
tui::Cmd chatTUI::noteControllerTurnStarted() {
  if (state == stateRunning) return tui::Cmd();
  state = stateRunning;
  runStart = now();
  elapsed = 0;
  turnTokens = 0;
  noteWatchdogRunning();
  return startRunningTicks();
}

// Each call takes a new generation, and ticks carrying an older one are dropped by mainScreenMsg.
// Without it, a tick left from the last turn would go on beside the new ones and the spinner would
// run too fast.
tui::Cmd chatTUI::startRunningTicks() {
  const uint64_t gen = ++elapsedTickGeneration;
  return tui::Batch({
      tui::Tick(kSpinnerInterval, [gen](WallTime) { return tui::Msg(spinnerTickMsg{gen}); }),
      tui::Tick(std::chrono::seconds(1), [gen](WallTime) { return tui::Msg(elapsedTickMsg{gen}); }),
  });
}

// Handles the event at hand and up to kDrainExtra waiting ones in one update. The limit gives the
// interface a chance to draw and read keys while events keep coming.
chatTUI::agentEventBatch chatTUI::drainAgentEvents(const event::Event& first) {
  agentEventBatch batch;
  consumeAgentEvent(batch, first);
  if (!eventCh) return batch;
  for (int i = 0; i < kDrainExtra; ++i) {
    std::optional<event::Event> e = eventCh->TryReceive();
    if (!e) break;
    consumeAgentEvent(batch, *e);
  }
  return batch;
}

void chatTUI::consumeAgentEvent(agentEventBatch& batch, const event::Event& e) {
  if (e.kind == event::Kind::kTurnStarted) {
    // The list belongs to the previous turn, and clearing it must come before ingestEvent can
    // bring in a new one.
    todos.clear();
    todosDismissed = false;
    if (tui::Cmd c = noteControllerTurnStarted()) batch.commands.push_back(std::move(c));
  }
  ingestEvent(e);
  if (diagnostics) diagnostics->NoteActiveHeartbeat("agent:" + std::to_string(static_cast<int>(e.kind)));
  batch.sawTurnDone = batch.sawTurnDone || e.kind == event::Kind::kTurnDone;
  // A tool that is not read-only may have changed files, so the git status is refreshed without
  // waiting for the turn to end.
  batch.sawMutatingTool = batch.sawMutatingTool || (e.kind == event::Kind::kToolResult && !e.tool.read_only);
}

void chatTUI::clearQueuedPastes(std::string_view text) {
  std::vector<std::string> labels = pasteLabelsIn(text);
  if (labels.empty()) return;
  std::erase_if(pastedBlocks,
                [&](const pastedBlock& b) { return std::find(labels.begin(), labels.end(), b.label) != labels.end(); });
}

// Cuts the transcript from the empty line before the bubble, which also removes whatever was
// appended after it.
void chatTUI::dropPendingBubble() {
  truncateTranscriptBlocks(bubbleStartIdx);
  bubblePending = false;
  pendingRestore.clear();
  pendingPastes.clear();
}

void chatTUI::unsendPrompt() {
  // Must come first, since dropPendingBubble clears pendingRestore.
  input.SetValue(pendingRestore);
  growInputToFit();
  dropPendingBubble();
  runningIntent.reset();
  turnDiscarded = true;
  if (turnCtl) turnCtl->Cancel();
}

// ---- messages of the main screen

std::optional<tui::Cmd> chatTUI::mainScreenMsg(const tui::Msg& msg) {
  if (const auto* m = std::any_cast<agentEventMsg>(&msg)) {
    agentEventBatch batch = drainAgentEvents(m->ev);
    std::vector<tui::Cmd> cmds;
    // Asks for the next event; without it the chat would hear nothing more from the controller.
    cmds.push_back(waitForEvent());
    for (tui::Cmd& c : batch.commands) cmds.push_back(std::move(c));
    if (batch.sawTurnDone) {
      // One batch can hold the end of a turn and the start of the next, so the end alone does not
      // prove that the chat is idle.
      if (diagnostics && state == stateIdle) diagnostics->NoteIdle();
      leaveQueueWalk();
      cmds.push_back(maybeReenableMouse());
      cmds.push_back(drainQueuedRuntimeReload());
    }
    if (batch.sawTurnDone) cmds.push_back(runStatusline());
    if (batch.sawTurnDone || batch.sawMutatingTool) cmds.push_back(refreshGitStatus());
    if (batch.sawTurnDone && state == stateIdle && !scopeSignInServer.empty()) cmds.push_back(signInForDemandedScope());
    return tui::Batch(std::move(cmds));
  }
  if (const auto* t = std::any_cast<elapsedTickMsg>(&msg)) {
    if (state != stateRunning || t->generation != elapsedTickGeneration) return tui::Cmd();
    // Measured from the start and not counted in ticks, so late ticks do not make the time drift.
    elapsed = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(now() - runStart).count());
    if (diagnostics) diagnostics->NoteActiveHeartbeat("elapsed_tick");
    tickToolRunning();
    tickSubagentProgress();
    const uint64_t gen = t->generation;
    // Each tick orders the next one, and the chain ends at the first tick that finds the turn over
    // or the generation changed.
    return tui::Tick(std::chrono::seconds(1), [gen](WallTime) { return tui::Msg(elapsedTickMsg{gen}); });
  }
  if (const auto* t = std::any_cast<spinnerTickMsg>(&msg)) {
    if (state != stateRunning || t->generation != elapsedTickGeneration) return tui::Cmd();
    ++spinnerFrame;
    const uint64_t gen = t->generation;
    return tui::Tick(kSpinnerInterval, [gen](WallTime) { return tui::Msg(spinnerTickMsg{gen}); });
  }
  if (const auto* s = std::any_cast<tuiShutdownMsg>(&msg)) return shutdownAndQuit(s->completion, s->userInitiated);
  // Tells the caller that the message was not handled here, unlike an empty command, which means
  // handled with nothing to run.
  return std::nullopt;
}

// ---- model settings check

void chatTUI::restoreTurnDraft(std::string_view restore) {
  if (!input.Value().empty()) return;
  input.SetValue(restore);
  growInputToFit();
}

// Asks in the background whether the settings changed since the controller was built. The result's
// second part is true if the prompt was taken care of here, and false if the turn may start at
// once.
std::pair<tui::Cmd, bool> chatTUI::checkTurnModelSettings(
    std::string_view displayed, std::string_view restore, std::string_view queued,
    const std::function<Error(control::ComposerSession&)>& start) {
  controllerTurnIntent intent{++turnIntentSerial_, std::string(displayed), std::string(restore), std::string(queued),
                              start};
  // One check or switch runs at a time; a further prompt is not stored, it just goes back into the
  // composer.
  if (modelSwitchPending || turnSettingsIntent) {
    restoreTurnDraft(restore);
    // Said once for the wait: every Enter meanwhile (each line of text
    // typed ahead) would say it again.
    if (!settingsWaitNoticed) notice("model settings are being applied; your draft has been preserved");
    settingsWaitNoticed = true;
    return {tui::Cmd(), true};
  }
  if (!turnCtl || !turnCtl->TracksModelSettings()) return {tui::Cmd(), false};
  turnSettingsIntent = intent;
  restoreTurnDraft(restore);
  std::shared_ptr<control::ChatTurnControl> asked = turnCtl;
  // Used for comparison alone, to notice that the controller was replaced while the answer was on
  // its way.
  const void* identity = sessionController.get();
  const uint64_t id = intent.id;
  return {[asked, identity, id](const Context&) -> tui::Msg {
            control::ChatTurnControl::ModelSettingsRevisions r = asked->ModelSettingsState();
            turnModelSettingsMsg m;
            m.ctrl = identity;
            m.intent = id;
            m.changed = r.built != r.current;
            m.err = r.err;
            return tui::Msg(std::move(m));
          },
          true};
}

// Ends the check begun by checkTurnModelSettings. An answer with another intent id is stale and
// ignored. On the paths that give up, the prompt is not sent, but its draft was already put back
// into the composer.
tui::Cmd chatTUI::handleTurnModelSettings(const turnModelSettingsMsg& msg) {
  if (!turnSettingsIntent || turnSettingsIntent->id != msg.intent) return tui::Cmd();
  controllerTurnIntent intent = std::move(*turnSettingsIntent);
  turnSettingsIntent.reset();
  settingsWaitNoticed = false;
  if (msg.ctrl != sessionController.get() || modelSwitchPending) return tui::Cmd();
  if (msg.err) {
    notice("model settings: " + termtext::Visible(msg.err.Message()));
    return tui::Cmd();
  }
  // The check is skipped this time, or the resumed turn would ask the same question again without
  // end.
  if (!msg.changed) return resumeControllerTurn(intent, true);
  if (runtimeSwitchBusy() || pendingApproval || chooser) {
    notice("saved model settings are waiting for runtime-dependent work; your draft has been preserved");
    return tui::Cmd();
  }
  // A model the saved settings no longer offer gives way to the configured
  // default of new sessions.
  std::string ref;
  // ref stays empty if the current model still resolves or the config cannot be loaded.
  if (Result<std::unique_ptr<config::Config>> cfg = config::LoadForRoot(ctrl ? ctrl->WorkspaceRoot() : "");
      cfg.ok() && !(*cfg)->ResolveModel(modelRef)) {
    const config::Config::Pick pick = (*cfg)->ResolveNewSessionChatModel();
    if (pick.found) ref = pick.id;
  }
  tui::Cmd rebuild = scheduleCurrentControllerRebuild("model settings", "saved model settings applied", ref);
  if (!rebuild) return tui::Cmd();
  auto waiting = std::make_shared<const controllerTurnIntent>(std::move(intent));
  pendingModelSwitch = [rebuild, waiting](const Context& ctx) -> tui::Msg {
    tui::Msg m = rebuild(ctx);
    // The prompt travels with the result of the switch, so the turn can be resumed once the new
    // controller is in place.
    if (auto* sw = std::any_cast<modelSwitchMsg>(&m)) sw->resumeTurn = waiting;
    return m;
  };
  return pendingModelSwitch;
}

tui::Cmd chatTUI::resumeControllerTurn(const controllerTurnIntent& intent, bool skipSettingsCheck) {
  // Clears the composer if it still holds the draft put back during the wait; text edited since
  // then stays.
  if (input.Value() == intent.restore) resetComposerInput();
  return prepareControllerTurn(intent.displayed, intent.restore, intent.queued, intent.start, skipSettingsCheck);
}

}  // namespace tw::cli::chat
