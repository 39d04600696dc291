// The chat's dialogs as operations of the chat model: the approval banner
// and the permission-mode shortcuts, the ask chooser, the MCP elicitation
// card and the rewind picker, their key routing and their place in the
// frame.

#include <algorithm>
#include <chrono>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/chat/status.h"
#include "cli/render/theme.h"
#include "control/chat_dialogs.h"
#include "control/dialog_session.h"
#include "i18n/messages.h"
#include "proc/command.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {
using namespace tw::cli::render;

namespace {
// Longest gap between two Esc presses that still counts as a double press. The test is inclusive,
// so exactly 600 ms apart qualifies.
constexpr int64_t kDoubleEscMillis = 600;

// Uses the steady clock because only differences between readings matter, and a change of the wall
// clock must not stretch or shrink the double-Esc gap.
int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Returns 0 for anything but a single character from 1 to 9, so callers can write the call as a
// condition. The key "0" and multi-character key names therefore count as no digit.
int digitOf(std::string_view k) {
  if (k.size() == 1 && k[0] >= '1' && k[0] <= '9') return k[0] - '0';
  return 0;
}
}  // namespace

// Opens the rewind picker on the second Esc of a quick pair and reports whether it did. With
// presses at 1000 and 1500 the gap is 500 and the picker opens; with 1000 and 1700 the gap is 700,
// so the second press only becomes the new first one.
bool chatTUI::doubleEscOpensRewind() {
  const int64_t now = nowMillis ? nowMillis() : steadyMillis();
  const bool idle = state != 1 && !(ctrl && ctrl->Running());
  if (idle && input.Value().empty() && lastEscMillis_ >= 0 && now - lastEscMillis_ <= kDoubleEscMillis) {
    // -1 means no earlier press. Resetting it here keeps a third quick Esc from pairing with the
    // second and opening the picker again.
    lastEscMillis_ = -1;
    openRewind();
    return true;
  }
  // A press that opens nothing is still remembered, even when a turn was running or the composer
  // held text. The conditions are checked at the second press only.
  lastEscMillis_ = now;
  return false;
}

// Null when there is no controller or when it does not implement DialogSession, so callers have to
// check the result before using it.
control::DialogSession* chatTUI::dialogs() const {
  return dynamic_cast<control::DialogSession*>(ctrl.get());
}

// Tells whether the composer is hidden by a dialog. The chooser and the elicitation card hide it
// only while they are not in typing mode, because in typing mode they borrow the composer as their
// text field.
bool chatTUI::hideComposer() const {
  if (overlayOpen || pendingApproval || rewind || quickPick || resumePick || clearConfirm || copyPick || setup) {
    return true;
  }
  if (mcpImport || mcp || skillPick) return true;
  if (chooser && !chooser->typing) return true;
  if (elicit && !elicit->typing) return true;
  return false;
}

// Recomputes the placeholder from the chooser's state instead of toggling it. Code that changes
// the typing flag or closes the chooser calls this afterwards, or the old hint would stay in the
// composer.
void chatTUI::refreshInputPlaceholder() {
  inputPlaceholder = (chooser && chooser->typing) ? i18n::Current().AskTypeSomething : std::string();
}

void chatTUI::ingestOverlayEvent(const event::Event& ev) {
  switch (ev.kind) {
    case event::Kind::kApprovalRequest:
      // A second request while one is on screen waits its turn: replacing
      // the shown one would leave it unanswered, and moving the banner
      // under the user's keys could answer a subject they did not read.
      if (pendingApproval && pendingApproval->id != ev.approval.id) {
        // A repeated request with an id already in the queue overwrites its entry in place, so it
        // keeps its turn and the user is not asked twice.
        auto same = [&](const event::Approval& a) { return a.id == ev.approval.id; };
        auto it = std::find_if(queuedApprovals.begin(), queuedApprovals.end(), same);
        if (it == queuedApprovals.end())
          queuedApprovals.push_back(ev.approval);
        else
          *it = ev.approval;
        break;
      }
      // Selection and key guard start fresh only when no banner was up. A repeat of the shown
      // request falls through to the assignment below, which refreshes its content but leaves the
      // user's selected row alone.
      if (!pendingApproval) {
        approvalSelection = initialApprovalSelection(ev.approval);
        resetApprovalKeys();
      }
      pendingApproval = ev.approval;
      break;
    case event::Kind::kAskRequest:
      // A new question replaces an open chooser.
      chooser = askChooser::open(ev.ask);
      break;
    case event::Kind::kMCPInteraction:
      startElicit(ev.mcp_interaction);
      break;
    default:
      break;
  }
}

// ---- approvals

MonoTime chatTUI::dialogMono() const {
  return (clock != nullptr ? *clock : RealClock()).Monotonic();
}

// Prefers the time the key was read over the time it is handled, so a delay in the event loop does
// not distort the gaps the key gate measures. A default-constructed time means the key carries no
// stamp.
MonoTime chatTUI::keyReadAt(const tui::KeyMsg& key) const {
  return key.at == MonoTime{} ? dialogMono() : key.at;
}

// Feeds a key to the composer although it is not visible, so text the user was typing when the
// banner appeared is still there once it closes. The command returned by the input is dropped.
void chatTUI::intoHiddenComposer(const tui::KeyMsg& key) {
  // No completion opens under the banner; the next key after it closes
  // looks again.
  (void)input.Update(key);
  growInputToFit();
}

// Puts the banner's key handling back to its starting state: a new gate, no hint and no pending
// confirmation. It runs both when a banner opens and when one is answered, so nothing carries over
// from one request to the next.
void chatTUI::resetApprovalKeys() {
  // A key still held belongs to the composer: nothing typed is dropped.
  for (const tui::KeyMsg& k : approvalKeys.Release(false)) intoHiddenComposer(k);
  approvalKeys = approvalKeyGate();
  approvalHint.clear();
  approvalConfirm.reset();
  approvalConfirmKey.clear();
}

// Treats the given keys as typing and not as an answer. An empty list returns early, so a pending
// confirmation and the current hint survive when the gate found nothing to give back.
void chatTUI::typeApprovalKeys(const std::vector<tui::KeyMsg>& keys) {
  if (keys.empty()) return;
  for (const tui::KeyMsg& k : keys) intoHiddenComposer(k);
  // The composer is hidden under the banner: the hint says the keys were
  // not an answer, and Enter waits for an arrow key.
  approvalConfirm.reset();
  approvalConfirmKey.clear();
  approvalHint = i18n::Current().ApprovalStrayKeyHint;
}

// Settles a key the gate was holding: with a banner up it becomes the answer once its window is
// over, and without one it goes to the composer.
void chatTUI::settleApprovalKey(MonoTime now) {
  if (!pendingApproval) {
    // The banner went some other way (a branch replayed): a key it held is
    // typing.
    for (const tui::KeyMsg& k : approvalKeys.Release(false)) intoHiddenComposer(k);
    return;
  }
  if (std::optional<tui::KeyMsg> k = approvalKeys.Due(now)) answerApprovalKey(*k);
}

// Sends one answer and moves to the next queued request. A default-constructed choice serves as
// the denial.
void chatTUI::pickApproval(const approvalChoice& c) {
  if (!pendingApproval) return;
  // The banner closes before the answer goes out, so that no later key can
  // answer the same request again; the next request starts its own guard.
  event::Approval a = std::move(*pendingApproval);
  pendingApproval.reset();
  approvalSelection = 0;
  resetApprovalKeys();
  // Queued requests are shown in order of arrival, one per answer. This follows the reset above,
  // so the next banner starts with a fresh gate and its own initial row.
  if (!queuedApprovals.empty()) {
    pendingApproval = std::move(queuedApprovals.front());
    queuedApprovals.pop_front();
    approvalSelection = initialApprovalSelection(*pendingApproval);
  }
  control::DialogSession* d = dialogs();
  // Plan mode is switched off in both the chat and the session before the answer goes out, so that
  // whatever the answer sets going already finds plan mode off.
  if (a.tool == "exit_plan_mode" && (c.allow || c.exitPlan)) {
    planMode = false;
    if (d) d->SetPlanMode(false);
  }
  if (d) d->Approve(a.id, c.allow, c.allowForSession, false);
}

// Classifies a key for the gate without acting on it. The mapping has to agree with
// answerApprovalKey, because the gate judges the key by this class and the other method then
// carries it out.
approvalShortcut chatTUI::approvalShortcutOf(const tui::KeyMsg& key) const {
  if (!pendingApproval || key.key.size() != 1) return approvalShortcut::kNone;
  // Lower-casing makes Y and y the same answer; answerApprovalKey does the same for
  // single-character keys.
  const char k = static_cast<char>(ToLower(key.key)[0]);
  if (k == 'y' || k == 'a') return approvalShortcut::kApproves;
  if (k == 'n') return approvalShortcut::kDenies;
  if (k == 'j' || k == 'k') return approvalShortcut::kOther;
  if (int d = digitOf(key.key)) {
    const std::vector<approvalChoice> choices = approvalChoices(&*pendingApproval);
    const bool plan = pendingApproval->tool == "exit_plan_mode";
    for (int i = 0; i < static_cast<int>(choices.size()); ++i) {
      const approvalChoice& c = choices[static_cast<size_t>(i)];
      if (approvalChoiceNumber(plan, c, i) == d) {
        // A choice that leaves plan mode without allowing is neither an approval nor a denial, so
        // it is tested before falling back to kDenies.
        return c.allow      ? approvalShortcut::kApproves
               : c.exitPlan ? approvalShortcut::kOther
                            : approvalShortcut::kDenies;
      }
    }
    // 4 counts as a denial even when no listed choice has that number, matching the fallback in
    // answerApprovalKey. Other unmatched digits are kOther.
    return d == 4 ? approvalShortcut::kDenies : approvalShortcut::kOther;
  }
  return approvalShortcut::kNone;
}

// Entry point for keys while the banner is up. Apart from Ctrl+C, each key passes through the
// gate, which may return keys as typing, release one as an answer, or hold one until its window
// ends.
tui::Cmd chatTUI::handleApprovalKey(const tui::KeyMsg& key) {
  if (!pendingApproval) return tui::Cmd();
  if (key.key == "ctrl+c") {
    // Cancelling never approves: it is heard at once, and a key waiting for
    // its window is typing.
    typeApprovalKeys(approvalKeys.Release(false));
    // The turn is cancelled first and the request is then denied through pickApproval, which also
    // closes the banner.
    if (control::DialogSession* d = dialogs()) d->Cancel();
    pickApproval(approvalChoice{});
    return tui::Cmd();
  }
  approvalKeyGate::outcome o = approvalKeys.Key(key, keyReadAt(key), approvalShortcutOf(key));
  // Typed keys are handled before the answer: they clear a pending confirmation, so an answer
  // arriving in the same outcome cannot confirm a choice made before the typing.
  typeApprovalKeys(o.typed);
  if (o.answer) answerApprovalKey(*o.answer);
  if (!o.held) return tui::Cmd();
  // The held key answers once its window passes with no other key.
  const uint64_t seq = ++approvalHoldSeq;
  const Duration wait = *approvalKeys.HeldUntil() - dialogMono();
  return tui::Tick(wait, [seq](WallTime) { return tui::Msg(approvalKeyWindowMsg{seq}); });
}

// Handles the timer started by handleApprovalKey. It does nothing if a newer hold has begun or the
// gate no longer holds a key.
tui::Cmd chatTUI::approvalKeyWindowEnded(uint64_t seq) {
  if (seq != approvalHoldSeq) return tui::Cmd();
  std::optional<MonoTime> until = approvalKeys.HeldUntil();
  if (!until) return tui::Cmd();
  const MonoTime now = dialogMono();
  // The timer may fire before the deadline on the dialog's own clock. It is then started again for
  // the remaining time under the same number, so the key is not settled early.
  if (pendingApproval && now < *until) {
    return tui::Tick(*until - now, [seq](WallTime) { return tui::Msg(approvalKeyWindowMsg{seq}); });
  }
  settleApprovalKey(now);
  return tui::Cmd();
}

// Carries out a key the gate accepted as an answer. Session-wide choices reached through Enter, a
// digit or a take two steps: the first press stores the choice and the key, and pressing that same
// key again sends it.
void chatTUI::answerApprovalKey(const tui::KeyMsg& key) {
  if (!pendingApproval) return;
  const i18n::Messages& t = i18n::Current();
  const std::string k = key.key.size() == 1 ? ToLower(key.key) : key.key;
  std::vector<approvalChoice> choices = approvalChoices(&*pendingApproval);
  const int n = static_cast<int>(choices.size());
  auto pick = [this](const approvalChoice& c) { pickApproval(c); };
  const approvalChoice deny{};
  if (approvalConfirm) {
    // A session-wide answer is given only by its confirming key; any other
    // key takes it back and does nothing else.
    approvalChoice c = *approvalConfirm;
    const bool confirmed = k == approvalConfirmKey;
    approvalConfirm.reset();
    approvalConfirmKey.clear();
    approvalHint.clear();
    if (confirmed) pick(c);
    return;
  }
  // The confirming key is the one that made the choice: choosing with 2 asks for 2 again, and
  // choosing with Enter asks for Enter.
  auto answer = [&](const approvalChoice& c, const std::string& via) {
    if (c.allowForSession) {
      approvalConfirm = c;
      approvalConfirmKey = via;
      approvalHint = Sprintf(t.ApprovalConfirmSessionFmt, {via == "enter" ? std::string("Enter") : via});
      return;
    }
    pick(c);
  };
  const bool plan = pendingApproval->tool == "exit_plan_mode";
  if (k == "j" || k == "down" || k == "ctrl+n") {
    if (approvalSelection < n - 1) ++approvalSelection;
    if (k != "j") approvalHint.clear();
  } else if (k == "k" || k == "up" || k == "ctrl+p") {
    // A negative selection means no row is selected yet. Moving up then lands on the first row,
    // and Enter does nothing until some row is selected.
    if (approvalSelection < 0)
      approvalSelection = 0;
    else if (approvalSelection > 0)
      --approvalSelection;
    if (k != "k") approvalHint.clear();
  } else if (k == "enter") {
    if (approvalSelection >= 0 && approvalSelection < n) answer(choices[static_cast<size_t>(approvalSelection)], k);
  } else if (int d = digitOf(k)) {
    // The same number is the same answer in every dialog: 1 allows once,
    // 2 allows for the session, 3 denies (a plan keeps its own three).
    approvalHint.clear();
    // Digits are matched against each choice's displayed number, not its position, so a number
    // with no matching choice selects nothing.
    for (int i = 0; i < n; ++i) {
      if (approvalChoiceNumber(plan, choices[static_cast<size_t>(i)], i) == d) {
        answer(choices[static_cast<size_t>(i)], k);
        return;
      }
    }
    if (d == 4) pick(deny);
  } else if (k == "y") {
    approvalHint.clear();
    if (n > 0) pick(choices[0]);
  } else if (k == "a") {
    approvalHint.clear();
    auto it = std::find_if(choices.begin(), choices.end(), [](const approvalChoice& c) { return c.allowForSession; });
    if (it != choices.end()) answer(*it, k);
  } else if (k == "n" || k == "esc") {
    pick(deny);
  }
}

// Reports whether the key was a mode shortcut. Both names for Shift+Tab are accepted.
bool chatTUI::handleModeShortcut(std::string_view key) {
  if (key == "shift+tab" || key == "backtab") {
    cycleMode();
    return true;
  }
  if (key == "ctrl+y") {
    toggleYoloMode();
    return true;
  }
  return false;
}

// Steps read-only, workspace-write, full access, plan and back to read-only. The step into full
// access only raises the question; handleModeConfirmKey finishes it.
void chatTUI::cycleMode() {
  control::DialogSession* d = dialogs();
  if (d == nullptr) return;
  if (planMode) {
    planMode = false;
    d->SetToolApprovalMode("read-only");
    // The remembered mode is dropped on each ordinary step, so toggling full access off later
    // cannot bring back a mode left over from an earlier toggle.
    yoloRestoreToolApprovalMode.clear();
  } else {
    const std::string mode = d->ToolApprovalMode();
    if (mode == "read-only") {
      d->SetToolApprovalMode("workspace-write");
      yoloRestoreToolApprovalMode.clear();
    } else if (mode == "workspace-write") {
      // Full access runs commands without the sandbox: asked in place first.
      modeConfirm = "cycle";
      return;
    } else if (mode == "danger-full-access") {
      (void)enterPlanMode();
      return;
    }
  }
  d->SetPlanMode(planMode);
}

// Plan mode always comes with read-only tool approval and clears the session's goal. Returns
// false, with nothing changed, when there is no dialog session.
bool chatTUI::enterPlanMode() {
  control::DialogSession* d = dialogs();
  if (d == nullptr) return false;
  planMode = true;
  d->SetToolApprovalMode("read-only");
  yoloRestoreToolApprovalMode.clear();
  d->ClearGoal();
  d->SetPlanMode(planMode);
  return true;
}

void chatTUI::toggleYoloMode() {
  control::DialogSession* d = dialogs();
  if (d == nullptr) return;
  const std::string mode = d->ToolApprovalMode();
  if (mode == "danger-full-access") {
    // Only a remembered workspace-write is restored. An empty memory, as when full access was not
    // entered through enterFullAccess, falls back to read-only.
    d->SetToolApprovalMode(yoloRestoreToolApprovalMode == "workspace-write" ? "workspace-write" : "read-only");
    yoloRestoreToolApprovalMode.clear();
  } else {
    modeConfirm = "toggle";
  }
}

// Called after the user has confirmed. Leaves early if full access is already on, which keeps the
// remembered mode from being overwritten with read-only.
void chatTUI::enterFullAccess() {
  control::DialogSession* d = dialogs();
  if (d == nullptr) return;
  const std::string mode = d->ToolApprovalMode();
  if (mode == "danger-full-access") return;
  yoloRestoreToolApprovalMode = mode == "workspace-write" ? "workspace-write" : "read-only";
  d->SetToolApprovalMode("danger-full-access");
  d->SetPlanMode(planMode);
}

// Takes whatever key comes next while the question is open, so one key always closes it and never
// reaches another dialog or the composer. Only y or Y grants full access.
bool chatTUI::handleModeConfirmKey(std::string_view key) {
  if (modeConfirm.empty()) return false;
  const std::string from = std::exchange(modeConfirm, std::string());
  if (key == "y" || key == "Y") {
    enterFullAccess();
  } else if (from == "cycle" && (key == "n" || key == "N" || key == "shift+tab" || key == "backtab")) {
    // Declined: the cycle passes full access and goes on to plan mode.
    (void)enterPlanMode();
  }
  return true;
}

// ---- ask chooser

void chatTUI::chooserAnswer(const std::vector<event::AskAnswer>& answers) {
  if (!chooser) return;
  // Closed first: one chooser sends one answer.
  std::string id = std::move(chooser->id);
  chooser.reset();
  refreshInputPlaceholder();
  if (control::DialogSession* d = dialogs()) d->AnswerQuestion(id, answers);
}

// A single question is sent as soon as it is answered. With several, the tab moves on, and the
// index one past the last question is the submit tab: for three questions the tabs are 0 to 2 and
// submit is 3.
void chatTUI::chooserAdvance() {
  if (!chooser) return;
  if (chooser->questions.size() == 1) {
    chooserAnswer(chooser->answers());
    return;
  }
  if (chooser->tab < static_cast<int>(chooser->questions.size())) {
    ++chooser->tab;
    chooser->cursor = 0;
  }
}

// Acts on a row of the current question. With n options, rows 0 to n-1 are the options, row n
// starts free text and a later row dismisses the chooser. With three options, row 3 types and row
// 4 dismisses.
void chatTUI::chooserActivate(int row) {
  if (!chooser || chooser->onSubmitTab()) return;
  const size_t q = static_cast<size_t>(chooser->tab);
  const event::AskQuestion& question = chooser->questions[q];
  const int n = static_cast<int>(question.options.size());
  if (row < n) {
    // In a multi-choice question Space does the marking, so activating an option row leaves the
    // marks as they are and just moves on.
    if (!question.multi) {
      chooser->sel[q] = {row};
      chooser->custom[q].clear();
    }
    chooserAdvance();
  } else if (row == n) {
    chooser->typing = true;
    chooser->cursor = n;
    resetComposerInput();
    input.SetHeight(1);
    refreshInputPlaceholder();
  } else {
    chooserAnswer({});
  }
}

// Handles only Esc and Enter while free text is typed. False hands the key back to the caller as
// ordinary composer input.
bool chatTUI::chooserTypingKey(const tui::KeyMsg& key) {
  if (!chooser || !chooser->typing) return false;
  if (key.key == "esc") {
    chooser->typing = false;
    resetComposerInput();
    refreshInputPlaceholder();
    return true;
  }
  if (key.key == "enter") {
    std::string text(TrimSpace(input.Value()));
    resetComposerInput();
    chooser->typing = false;
    refreshInputPlaceholder();
    // Empty or blank text leaves the earlier answer in place and does not advance.
    if (!text.empty() && !chooser->onSubmitTab()) {
      const size_t q = static_cast<size_t>(chooser->tab);
      chooser->custom[q] = std::move(text);
      // Free text and marked options exclude each other within one question, so storing one clears
      // the other. The Space branch in handleChooserKey does the reverse.
      chooser->sel[q].clear();
      chooserAdvance();
    }
    return true;
  }
  return false;
}

// Handles keys while the chooser is not typing. Esc answers with nothing and lets the turn go on,
// whereas Ctrl+C sends no answer and cancels the turn.
tui::Cmd chatTUI::handleChooserKey(const tui::KeyMsg& key) {
  if (!chooser) return tui::Cmd();
  const std::string& k = key.key;
  const int nq = static_cast<int>(chooser->questions.size());
  if (k == "esc") {
    chooserAnswer({});
    return tui::Cmd();
  }
  if (k == "ctrl+c") {
    chooser.reset();
    refreshInputPlaceholder();
    if (control::DialogSession* d = dialogs()) d->Cancel();
    return tui::Cmd();
  }
  if (k == "h" || k == "left") {
    if (chooser->tab > 0) {
      --chooser->tab;
      chooser->cursor = 0;
    }
    return tui::Cmd();
  }
  if (k == "l" || k == "right") {
    if (chooser->tab < nq) {
      ++chooser->tab;
      chooser->cursor = 0;
    }
    return tui::Cmd();
  }
  if (chooser->onSubmitTab()) {
    if (k == "j" || k == "k" || k == "up" || k == "down") {
      // Any vertical move on the submit tab goes back to the last question; the max keeps the
      // index at 0 if there are no questions.
      chooser->tab = std::max(0, nq - 1);
      chooser->cursor = 0;
    } else if (k == "enter") {
      chooserAnswer(chooser->answers());
    }
    return tui::Cmd();
  }
  const size_t q = static_cast<size_t>(chooser->tab);
  const int rows = chooser->rowCount();
  // The last two rows are free text and dismissal, so this is the number of real options. It stops
  // Space from marking those two rows.
  const int n = rows - 2;
  if (k == "j" || k == "down") {
    if (chooser->cursor < rows - 1) ++chooser->cursor;
  } else if (k == "k" || k == "up") {
    if (chooser->cursor > 0) --chooser->cursor;
  } else if (k == "space" || k == " ") {
    if (chooser->questions[q].multi && chooser->cursor < n) {
      auto& s = chooser->sel[q];
      // A toggle: erase returns 0 when the row was not marked, and only then is it inserted.
      if (!s.erase(chooser->cursor)) s.insert(chooser->cursor);
      chooser->custom[q].clear();
    }
  } else if (k == "enter") {
    chooserActivate(chooser->cursor);
  } else if (int d = digitOf(k)) {
    if (d - 1 < rows) chooserActivate(d - 1);
  }
  return tui::Cmd();
}

// ---- MCP elicitation card

void chatTUI::startElicit(const event::MCPInteraction& m) {
  elicit = elicitCard::make(m);
}

// Closes the card and sends one of accept, decline or cancel. Field contents go along only with an
// accept of a form; a URL card has none to send. They are collected before the card is reset.
void chatTUI::elicitAnswer(std::string_view action) {
  if (!elicit) return;
  std::map<std::string, json::RawMessage> content;
  if (action == "accept" && elicit->mode != "url") content = elicit->contentFields();
  std::string id = std::move(elicit->id);
  elicit.reset();
  refreshInputPlaceholder();
  if (control::DialogSession* d = dialogs()) d->AnswerMCPInteraction(id, action, content);
}

// Returns a command, so starting the opener and waiting for it does not block key handling. An
// empty command line means there is nothing to run.
tui::Cmd chatTUI::openElicitURL(std::string_view url) const {
  std::vector<std::string> argv = mcpOpenCommand(url);
  if (argv.empty()) return tui::Cmd();
  return [argv = std::move(argv)](const Context&) -> tui::Msg {
    proc::Cmd cmd = proc::Command(argv[0], {argv.begin() + 1, argv.end()});
    // A failed start is ignored; a started opener is waited for here, on
    // the pool, so it is reaped.
    if (!cmd.Start()) (void)cmd.Wait();
    return tui::Msg();
  };
}

// Returns false only when there is no card or a key belongs to the text being typed. Otherwise the
// card takes each key, including ones it has no use for.
bool chatTUI::elicitKey(const tui::KeyMsg& key, tui::Cmd* cmd) {
  if (!elicit) return false;
  const std::string& k = key.key;
  if (elicit->typing) {
    if (k == "esc") {
      elicit->typing = false;
      resetComposerInput();
      refreshInputPlaceholder();
      return true;
    }
    if (k == "enter") {
      std::string text(TrimSpace(input.Value()));
      resetComposerInput();
      elicit->typing = false;
      refreshInputPlaceholder();
      // A non-blank entry is stored and the cursor moves to the next field; after the last field
      // it rests on the submit step. Blank text keeps the old value and the position.
      if (!text.empty() && !elicit->onSubmit()) {
        elicit->values[static_cast<size_t>(elicit->cursor)] = std::move(text);
        ++elicit->cursor;
      }
      return true;
    }
    return false;
  }
  const int nf = static_cast<int>(elicit->fields.size());
  const bool url = elicit->mode == "url";
  if (k == "k" || k == "h" || k == "up" || k == "left" || k == "shift+tab" || k == "backtab") {
    if (elicit->cursor > 0) --elicit->cursor;
    return true;
  }
  if (k == "j" || k == "l" || k == "down" || k == "right" || k == "tab") {
    // The cursor may equal the field count, which is the submit step. With two fields, positions 0
    // and 1 are fields and 2 submits.
    if (elicit->cursor < nf) ++elicit->cursor;
    return true;
  }
  if (k == "esc" || k == "ctrl+c") {
    elicitAnswer("cancel");
    return true;
  }
  if (k == "o" && url) {
    *cmd = openElicitURL(elicit->url);
    return true;
  }
  if (k == "d" && (url || elicit->onSubmit())) {
    elicitAnswer("decline");
    return true;
  }
  if (k == "enter" && (url || elicit->onSubmit())) {
    elicitAnswer("accept");
    return true;
  }
  // Has to come before the field code below: a URL card and the submit step have no current field,
  // so indexing with the cursor would be out of range.
  if (url || elicit->onSubmit()) return true;
  // The field step.
  const size_t i = static_cast<size_t>(elicit->cursor);
  const elicitField& f = elicit->fields[i];
  if (f.Type == "boolean" && (k == "space" || k == " " || k == "enter" || k == "y" || k == "n")) {
    elicit->bools[i] = !elicit->bools[i];
    elicit->values[i] = elicit->bools[i] ? "true" : "false";
  } else if (!f.Enum.empty()) {
    // Values are picked by number, so 2 selects the second value at index 1. Digits beyond the
    // list are ignored.
    if (int d = digitOf(k); d > 0 && d - 1 < static_cast<int>(f.Enum.size())) {
      elicit->values[i] = f.Enum[static_cast<size_t>(d - 1)];
    }
  } else if (k == "enter") {
    elicit->typing = true;
    resetComposerInput();
    input.SetHeight(1);
    refreshInputPlaceholder();
  }
  return true;
}

// ---- rewind picker

void chatTUI::openRewind() {
  control::DialogSession* d = dialogs();
  std::vector<checkpoint::Meta> metas;
  if (d != nullptr) {
    if (auto r = d->Checkpoints(); r.ok()) metas = std::move(*r);
  }
  if (metas.empty()) {
    notice(i18n::Current().RewindNone);
    return;
  }
  rewindPicker p;
  p.metas = std::move(metas);
  p.sel = static_cast<int>(p.metas.size()) - 1;
  rewind = std::move(p);
}

// Carries out the plan that applyRewind prepared. An empty plan id means nothing is prepared, and
// the call then leaves the picker as it is.
void chatTUI::commitPreparedRewind() {
  if (!rewind || rewind->pendingPlan.plan_id.empty()) return;
  // The entry and the plan are copied because the picker that owns them is closed before the
  // commit.
  const checkpoint::Meta meta = rewind->metas[static_cast<size_t>(rewind->sel)];
  const checkpoint::RewindPlan plan = rewind->pendingPlan;
  rewind.reset();
  control::DialogSession* d = dialogs();
  if (d == nullptr) return;
  auto r = d->CommitRewindInPlace(plan.plan_id);
  if (!r.ok() || !r->ok) return;
  if (r->conversation_forked) {
    // Turns count from 0 inside and from 1 on screen, so turn 4 is reported as 5.
    replayActiveBranch(fillFormat("rewound to turn %d", {std::to_string(meta.turn + 1)}));
  }
  // The prompt returns to the composer only when the conversation was part of the rewind;
  // restoring another scope leaves the composer's text alone.
  if ((plan.scope == checkpoint::kScopeConversation || plan.scope == checkpoint::kScopeBoth) &&
      !TrimSpace(meta.prompt).empty()) {
    input.SetValue(meta.prompt);
    growInputToFit();
    // Shown selected: Enter sends it again, typing replaces it, Left or
    // Right puts the caret in it for an edit.
    const std::string value = input.Value();
    // The selection end is counted in code points, not bytes, so a prompt with accented letters is
    // still covered exactly.
    composerSel = composerSelection{true, 0, static_cast<int>(toCodePoints(value).size()), value};
  }
}

// Runs the chosen action on the chosen turn. Forks and summaries close the picker at once; a
// restore is first prepared, then either waits for confirmation in stage 2 or commits directly.
void chatTUI::applyRewind() {
  if (!rewind) return;
  control::DialogSession* d = dialogs();
  const checkpoint::Meta meta = rewind->metas[static_cast<size_t>(rewind->sel)];
  const rewindAction& act = rewindActions()[static_cast<size_t>(rewind->scope)];
  if (act.kind != rewindAction::kRestore) {
    rewind.reset();
    if (d == nullptr) return;
    if (act.kind == rewindAction::kFork) {
      // Fork yields an error value, so a false result is success and only then is the new branch
      // replayed.
      if (!d->Fork(meta.turn)) replayActiveBranch(fillFormat("branched from turn %d", {std::to_string(meta.turn + 1)}));
    } else {
      // Key handlers for the picker return nothing, so the command is parked here and dialogKey
      // picks it up right after the key.
      rewindCommand = summarizeCommand(meta.turn, act.kind == rewindAction::kCompressAfter);
    }
    return;
  }
  if (d == nullptr) {
    rewind.reset();
    return;
  }
  auto plan = d->PrepareRewind(meta.turn, act.scope);
  if (!plan.ok()) {
    rewind.reset();
    return;
  }
  if (!rewindPlanApplicable(*plan)) {
    std::string reason(TrimSpace(plan->disabled_reason));
    if (reason.empty()) reason = "precheck failed";
    rewind.reset();
    // The reason passes through termtext::Visible before it is put into the notice, as its text
    // comes from the plan and not from the message table.
    notice(fillFormat(i18n::Current().RewindUnavailableFmt, {termtext::Visible(reason)}));
    return;
  }
  rewind->pendingPlan = std::move(*plan);
  if (rewindNeedsConfirm(rewind->pendingPlan)) {
    rewind->stage = 2;
    return;
  }
  commitPreparedRewind();
}

// Drives the picker's three stages: 0 chooses the turn, 1 chooses the action and 2 confirms a
// prepared plan. Enter moves forward, Esc goes back one stage and closes the picker from stage 0.
void chatTUI::handleRewindKey(const tui::KeyMsg& key) {
  if (!rewind) return;
  const std::string& k = key.key;
  const int last_turn = static_cast<int>(rewind->metas.size()) - 1;
  const int last_action = static_cast<int>(rewindActions().size()) - 1;
  if (k == "k" || k == "up") {
    if (rewind->stage == 0) {
      if (rewind->sel > 0) --rewind->sel;
    } else if (rewind->scope > 0) {
      --rewind->scope;
    }
  } else if (k == "j" || k == "down") {
    if (rewind->stage == 0) {
      if (rewind->sel < last_turn) ++rewind->sel;
    } else if (rewind->scope < last_action) {
      ++rewind->scope;
    }
  } else if (k == "enter") {
    if (rewind->stage == 0)
      rewind->stage = 1;
    else if (rewind->stage == 1)
      applyRewind();
    else
      commitPreparedRewind();
  } else if (k == "y") {
    if (rewind->stage == 2) commitPreparedRewind();
  } else if (k == "ctrl+c") {
    // Ctrl+C leaves the picker from any stage, nothing rewound.
    rewind.reset();
  } else if (k == "esc") {
    if (rewind->stage == 0) {
      rewind.reset();
    } else if (rewind->stage == 1) {
      rewind->stage = 0;
    } else {
      rewind->stage = 1;
      // Going back discards the plan, so commitPreparedRewind refuses until a new one has been
      // prepared.
      rewind->pendingPlan = checkpoint::RewindPlan{};
    }
  } else if (k.size() == 1 && rewind->stage == 1) {
    // An action's own letter selects and runs it in one press. Keys handled by the branches above,
    // such as j, k and y, never get this far.
    const auto& acts = rewindActions();
    for (size_t i = 0; i < acts.size(); ++i) {
      if (acts[i].key == k[0]) {
        rewind->scope = static_cast<int>(i);
        applyRewind();
        break;
      }
    }
  }
}

tui::Cmd chatTUI::summarizeCommand(int64_t turn, bool from) {
  // A summary asks the model: it runs on the pool, its progress arrives as
  // session operation events, a refusal as a notice.
  std::shared_ptr<control::ComposerSession> session = ctrl;
  return [session, turn, from](const Context& ctx) -> tui::Msg {
    // The ChatDialogSession interface is preferred because its call takes the context; the
    // older-style calls without one serve sessions that implement only DialogSession.
    if (auto* chat = dynamic_cast<control::ChatDialogSession*>(session.get())) {
      return summarizeDoneMsg{chat->Summarize(ctx, turn, from)};
    }
    auto* d = dynamic_cast<control::DialogSession*>(session.get());
    if (d == nullptr) return summarizeDoneMsg{};
    return summarizeDoneMsg{from ? d->SummarizeFrom(turn) : d->SummarizeUpTo(turn)};
  };
}

// ---- routing and frame

bool chatTUI::dialogKey(const tui::KeyMsg& key, tui::Cmd* cmd) {
  if (handleModeConfirmKey(key.key)) return true;
  if (elicit && elicitKey(key, cmd)) return true;
  if (chooser) {
    if (chooser->typing) return chooserTypingKey(key);
    *cmd = handleChooserKey(key);
    return true;
  }
  if (elicit) return false;  // typing into the card's field
  if (rewind) {
    handleRewindKey(key);
    *cmd = std::exchange(rewindCommand, tui::Cmd());
    return true;
  }
  if (copyPick) {
    *cmd = handleCopyPickerKey(key);
    return true;
  }
  if (mcp) {
    *cmd = handleMCPManagerKey(key);
    return true;
  }
  if (skillPick) {
    *cmd = handleSkillPickerKey(key);
    return true;
  }
  if (mcpImport) {
    *cmd = handleMCPImportKey(key);
    return true;
  }
  if (resumePick) {
    handleResumePickerKey(key);
    return true;
  }
  if (quickPick) {
    // Kind is copied because the picker is reset before the follow-up work. Resetting first also
    // means a picker opened by one of the handlers below is not closed again.
    const std::string kind = quickPick->kind;
    auto r = quickPick->handleKey(key.key, key.text);
    if (r.cancelled || r.chosen) quickPick.reset();
    if (kind == "setup-provider") {
      if (r.chosen) beginConnectionKeyEdit(r.chosen->ID);
      // After a choice the held prompt stays held while setup is open; it is released when no
      // setup is open or the picker was cancelled.
      if ((r.chosen && !setup) || r.cancelled) releaseHeldPrompt();
    }
    if ((r.chosen || r.cancelled) && kind == "effort-copy")
      *cmd = confirmEffortCopy(r.chosen && r.chosen->ID == "copy");
    if ((r.chosen || r.cancelled) && kind == "goal-cap") answerGoalPastCap(r.chosen && r.chosen->ID == "continue");
    if ((r.chosen || r.cancelled) && kind == "goal-budget") {
      answerGoalPastBudget(r.chosen && r.chosen->ID == "continue");
    }
    if (r.chosen) {
      if (std::optional<tui::Cmd> c = applyModelPick(kind, *r.chosen)) *cmd = *c;
    }
    return true;
  }
  if (clearConfirm) {
    *cmd = handleClearConfirmKey(key);
    return true;
  }
  if (pendingApproval) {
    *cmd = handleApprovalKey(key);
    return true;
  }
  return false;
}

// Stacks the panels for the frame from top to bottom, joined by line breaks. Panels that are not
// open add nothing, so they leave no blank lines.
std::string chatTUI::renderOverlays() const {
  std::vector<std::string> parts;
  if (std::string todo = renderTodoPanel(); !todo.empty()) parts.push_back(std::move(todo));
  if (pendingApproval) parts.push_back(renderApprovalBanner());
  if (!modeConfirm.empty()) {
    termtext::Style style = sharedStyles().overlayPanelStyle;
    const i18n::Messages& t = i18n::Current();
    parts.push_back(
        style.Width(std::max(10, width))
            .Render(paletteText("warn", modeConfirm == "cycle" ? t.FullAccessCycleConfirm : t.FullAccessConfirm)));
  }
  if (chooser) parts.push_back(renderChooser(*chooser, width));
  if (elicit) parts.push_back(renderElicit(*elicit, width));
  if (rewind) parts.push_back(renderRewind(*rewind, width));
  if (resumePick) {
    // Rendered from a copy because this method is const, so drawing a frame cannot change the
    // stored picker.
    quickPicker copy = resumePick->quick;
    parts.push_back(copy.render(width));
  }
  if (quickPick) {
    quickPicker copy = *quickPick;
    parts.push_back(copy.render(width));
  }
  if (copyPick) parts.push_back(renderCopyPicker());
  if (mcpImport) parts.push_back(renderMCPImport());
  if (clearConfirm) parts.push_back(renderClearConfirm());
  if (setup) parts.push_back(renderConnectionSetup());
  return Join(parts, "\n");
}

}  // namespace tw::cli::chat
