// The runtime rebuild seam of the chat: when a rebuild may run now, must
// wait or is refused, the /reload command, the background rebuild and the
// switch that installs the new controller.

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "control/chat_turns.h"
#include "control/controller.h"
#include "i18n/messages.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {

// Swaps the chat's controller in two halves. A schedule method snapshots the session, sets
// modelSwitchPending and returns a closure, also kept in pendingModelSwitch, that builds the
// replacement and reports it as a modelSwitchMsg. The closures hold copies of what they need
// rather than the chat itself, so the chat's fields change only when handleModelSwitch receives
// that message. A /reload that comes while a turn or another switch is under way is remembered in
// pendingReload and drained later.
tui::Msg buildSwitchedController(const std::function<Result<std::shared_ptr<control::Controller>>(
                                     const controllerBuildSpec&, const std::shared_ptr<control::Controller>&)>& build,
                                 const controllerBuildSpec& spec, const std::shared_ptr<control::Controller>& old,
                                 std::string failurePrefix, std::string successNotice) {
  modelSwitchMsg m;
  m.ref = spec.ModelRef;
  m.failurePrefix = std::move(failurePrefix);
  m.successNotice = std::move(successNotice);
  Result<std::shared_ptr<control::Controller>> c = build(spec, old);
  if (!c.ok()) {
    m.err = c.error();
    return tui::Msg(std::move(m));
  }
  m.ctrl = *c;
  m.oldCtrl = old;
  if (m.ctrl) m.label = m.ctrl->Label();
  return tui::Msg(std::move(m));
}

// Takes a finished Result, where buildSwitchedController runs the build itself. On failure the
// message carries no controller, old or new, and the success text is dropped; handleModelSwitch
// then shows the error after failurePrefix.
tui::Msg rebuiltRuntimeSwitch(Result<rebuiltRuntime> rebuilt, const controllerBuildSpec& spec,
                              const std::shared_ptr<control::Controller>& old, std::string failurePrefix,
                              std::string successNotice) {
  modelSwitchMsg m;
  m.ref = spec.ModelRef;
  m.failurePrefix = std::move(failurePrefix);
  if (!rebuilt.ok()) {
    m.err = rebuilt.error();
    return tui::Msg(std::move(m));
  }
  m.ctrl = rebuilt->controller;
  m.oldCtrl = old;
  if (m.ctrl) m.label = m.ctrl->Label();
  m.successNotice = std::move(successNotice);
  return tui::Msg(std::move(m));
}

// Background jobs count as busy even when no turn runs: a state with running false and
// background_jobs 1 still gives true. With neither ctrl nor turnCtl there is nothing to wait for.
bool chatTUI::runtimeSwitchBusy() const {
  if (!ctrl && !turnCtl) return false;
  if (pendingApproval || chooser) return true;
  if (ctrl && ctrl->Running()) return true;
  if (turnCtl) {
    const event::RuntimeStateSnapshot s = turnCtl->RuntimeState();
    if (s.running || s.pending_prompt || s.background_jobs > 0) return true;
  }
  return false;
}

// 0 means a rebuild is impossible, 1 that it may run now, 2 that it must wait. The impossible case
// is tested first, so a chat without rebuildRuntime refuses /reload instead of queueing it.
int chatTUI::reloadDisposition() const {
  if (!ctrl || !rebuildRuntime) return 0;
  if (modelSwitchPending || runtimeSwitchBusy()) return 2;
  return 1;
}

tui::Cmd chatTUI::runReloadCommand() {
  if (!ctrl) return tui::Cmd();
  const i18n::Messages& t = i18n::Current();
  switch (reloadDisposition()) {
    case 0:
      notice(t.RuntimeRefreshUnavailable);
      return tui::Cmd();
    case 1:
      return scheduleRuntimeReload();
    default:
      // One flag holds the queue, so typing /reload three times while busy gives one notice and
      // one rebuild.
      if (!pendingReload) {
        pendingReload = true;
        notice(t.RuntimeReloadQueued);
      }
      return tui::Cmd();
  }
}

// Leaves pendingReload set while it waits; scheduleRuntimeReload clears it once the rebuild is
// really about to be scheduled.
tui::Cmd chatTUI::drainQueuedRuntimeReload() {
  if (!pendingReload) return tui::Cmd();
  const int disposition = reloadDisposition();
  if (disposition == 1) return scheduleRuntimeReload();
  // Still busy: the turn's end can reach the chat before the session has
  // wound it down (its published state still says running), or work the
  // person does not see is finishing. A queued reload is never dropped:
  // look again shortly until it can run; a switch already under way
  // drains it when it ends.
  if (disposition == 2 && !modelSwitchPending) {
    return tui::Tick(std::chrono::milliseconds(100), [](WallTime) { return tui::Msg(reloadRetryMsg{}); });
  }
  return tui::Cmd();
}

tui::Cmd chatTUI::scheduleRuntimeReload() {
  if (!ctrl || !rebuildRuntime) return tui::Cmd();
  const i18n::Messages& t = i18n::Current();
  if (!sessionController) {
    notice(t.RuntimeRefreshUnavailable);
    return tui::Cmd();
  }
  // Cleared before the rebuild starts, so a /reload typed while it runs queues another one, which
  // handleModelSwitch drains at the end.
  pendingReload = false;
  if (turnCtl) {
    // A failed snapshot is only reported; the rebuild goes on.
    if (Error err = turnCtl->Snapshot()) notice("reload: snapshot failed: " + termtext::Visible(err.Message()));
  }
  controllerBuildSpec spec;
  spec.ModelRef = modelRef;
  modelSwitchPending = true;
  auto rebuild = rebuildRuntime;
  std::shared_ptr<control::Controller> old = sessionController;
  const std::string generationFmt = t.RuntimeReloadedGenerationFmt;
  const std::string reloaded = t.RuntimeReloaded;
  pendingModelSwitch = [rebuild, old, spec, generationFmt, reloaded](const Context&) -> tui::Msg {
    Result<rebuiltRuntime> r = rebuild(Background(), old, spec);
    // The text has to be made before r is moved from on the next line, because the generation is
    // read out of r. A result without a generation falls back to the plain reloaded text.
    std::string done =
        r.ok() && r->generation ? Sprintf(generationFmt, static_cast<unsigned long long>(*r->generation)) : reloaded;
    return rebuiltRuntimeSwitch(std::move(r), spec, old, "reload", std::move(done));
  };
  return pendingModelSwitch;
}

// Gate for setting changes that need a rebuild. Unlike /reload, a busy runtime refuses the change
// instead of queueing it. Without a controller the answer is true, as there is no runtime to
// rebuild.
bool chatTUI::runtimeSettingChangeReady() {
  if (!ctrl) return true;
  const i18n::Messages& t = i18n::Current();
  if (!buildController) {
    notice(t.RuntimeRefreshUnavailable);
    return false;
  }
  if (runtimeSwitchBusy()) {
    notice(t.RuntimeRefreshBusy);
    return false;
  }
  if (modelSwitchPending) {
    notice(t.RuntimeSwitchPending);
    return false;
  }
  return true;
}

// An empty ref keeps the current model. The approval mode and plan mode travel in the spec so the
// new controller can be built with the present ones. This method does not test for a busy runtime
// itself; runtimeSettingChangeReady does.
tui::Cmd chatTUI::scheduleCurrentControllerRebuild(std::string label, std::string successNotice, std::string ref) {
  if (!ctrl) return tui::Cmd();
  if (!buildController) {
    notice(i18n::Current().RuntimeRefreshUnavailable);
    return tui::Cmd();
  }
  if (turnCtl) {
    if (Error err = turnCtl->Snapshot()) notice(label + ": snapshot failed: " + termtext::Visible(err.Message()));
  }
  std::shared_ptr<control::Controller> old = sessionController;
  controllerBuildSpec spec;
  spec.ModelRef = ref.empty() ? modelRef : ref;
  spec.ToolApprovalMode = turnCtl ? turnCtl->ToolApprovalMode() : std::string();
  spec.PlanMode = planMode;
  modelSwitchPending = true;
  auto build = buildController;
  pendingModelSwitch = [build, old, spec, label, successNotice](const Context&) -> tui::Msg {
    return buildSwitchedController(build, spec, old, label, successNotice);
  };
  return pendingModelSwitch;
}

std::vector<tui::Cmd> chatTUI::handleModelSwitch(const modelSwitchMsg& msg) {
  const i18n::Messages& t = i18n::Current();
  // Must be cleared before drainQueuedRuntimeReload below: with it still set, reloadDisposition
  // would answer 2 and the queued reload would neither start nor set its retry timer.
  modelSwitchPending = false;
  settingsWaitNoticed = false;
  pendingModelSwitch = tui::Cmd();
  std::vector<tui::Cmd> cmds;
  // A build that reports no error but yields no controller counts as a failure too.
  if (msg.err || !msg.ctrl) {
    const std::string prefix = msg.failurePrefix.empty() ? std::string("model") : msg.failurePrefix;
    notice(prefix + ": " + (msg.err ? termtext::Visible(msg.err.Message()) : std::string("no controller was built")));
    // A turn that waited for it is not lost: its text goes back.
    if (msg.resumeTurn) restoreTurnDraft(msg.resumeTurn->restore);
  } else {
    // Activation comes before the chat's controller, label and model are touched, so if it fails
    // the chat keeps the old ones and only the new controller is closed.
    Error activated = activateReplacement ? activateReplacement(msg.oldCtrl, msg.ctrl)
                                          : Error::New("runtime replacement requires a current session controller");
    if (activated) {
      msg.ctrl->Close();
      notice("runtime activation: " + termtext::Visible(activated.Message()));
      if (msg.resumeTurn) restoreTurnDraft(msg.resumeTurn->restore);
      return cmds;
    }
    sessionController = msg.ctrl;
    if (turnCtl) {
      if (Error err = turnCtl->Snapshot()) notice("runtime snapshot: " + termtext::Visible(err.Message()));
    }
    updateWatchdogStatusProvider();
    refreshEffortStatus();
    label = msg.label;
    refreshMCPHost();
    // The new runtime read the command folders and the skill set afresh.
    if (turnCtl) commands = turnCtl->Commands();
    skills = msg.ctrl->SlashSkills();
    slashCache.reset();
    modelRef = msg.ref;
    // The replaced controller is kept here, not closed. The comparison keeps the live controller
    // off the list when a build hands back the one it was given.
    if (msg.oldCtrl && msg.oldCtrl != msg.ctrl) oldControllers.push_back(msg.oldCtrl);
    notice(!msg.successNotice.empty() ? msg.successNotice : Sprintf(t.ModelSwitchedFmt, msg.label));
    // A turn that waited for this rebuild starts now, checked once more
    // against the new controller.
    if (msg.resumeTurn) {
      if (tui::Cmd c = resumeControllerTurn(*msg.resumeTurn, false)) cmds.push_back(std::move(c));
    }
  }
  if (tui::Cmd c = drainQueuedRuntimeReload()) cmds.push_back(std::move(c));
  return cmds;
}

}  // namespace tw::cli::chat
