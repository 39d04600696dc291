// The chat's own keys: Enter, Esc, ctrl+c and ctrl+d in the idle and the
// running state, and the prompt submission.

#include <algorithm>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "control/chat_turns.h"
#include "i18n/messages.h"
#include "tui/utf8.h"

namespace tw::cli::chat {

namespace {
constexpr auto kDoubleEsc = std::chrono::milliseconds(600);
constexpr auto kDoubleCtrlC = std::chrono::milliseconds(1500);
}  // namespace

std::optional<tui::Cmd> chatTUI::mainScreenKey(const tui::KeyMsg& key) {
  const std::string& k = key.key;
  if (k == "esc") {
    // A compaction on the working line takes Esc first; one that is already
    // stopping or saving lets it do nothing.
    if (maintenanceCancellable()) {
      stopMaintenance();
      return tui::Cmd();
    }
    if (maintenance) return tui::Cmd();
    if (state == stateRunning) {
      if (bubblePending) {
        unsendPrompt();
        return tui::Cmd();
      }
      if (turnCtl) turnCtl->Cancel();
      if (!ctrl || !ctrl->Running()) {
        state = stateIdle;
        if (diagnostics) diagnostics->NoteIdle();
      }
      return tui::Cmd();
    }
    if (!TrimSpace(input.Value()).empty()) {
      resetComposerInput();
      return tui::Cmd();
    }
    const WallTime t = now();
    if (lastEsc && t - *lastEsc < kDoubleEsc) {
      // The rewind picker opens here once it exists.
      lastEsc.reset();
    } else {
      lastEsc = t;
    }
    return tui::Cmd();
  }
  if (k == "ctrl+c" || k == "meta+c" || k == "super+c") {
    if (state == stateRunning) {
      if (bubblePending) {
        unsendPrompt();
        return tui::Cmd();
      }
      if (turnCtl && turnCtl->CancelRequested()) {
        turnCtl->Cancel();
        return shutdownNow();
      }
      if (turnCtl) turnCtl->Cancel();
      return tui::Cmd();
    }
    if (!TrimSpace(input.Value()).empty()) {
      resetComposerInput();
      lastCtrlCAt.reset();
      return tui::Cmd();
    }
    const WallTime t = now();
    if (lastCtrlCAt && t - *lastCtrlCAt < kDoubleCtrlC) return shutdownNow();
    lastCtrlCAt = t;
    notice(i18n::Current().CtrlCQuitHint);
    return tui::Cmd();
  }
  if (k == "ctrl+d") {
    if (!input.Value().empty()) return std::nullopt;
    if (state == stateIdle) return shutdownNow();
    return tui::Cmd();
  }
  if (k == "enter") {
    if (backslashContinuesLine()) return tui::Cmd();
    return submitComposer();
  }
  if (std::optional<tui::Cmd> c = queueKey(key)) return *c;
  if (state == stateIdle && (k == "up" || k == "down") && recallSubmittedInput(k == "up" ? -1 : 1)) {
    return tui::Cmd();
  }
  return std::nullopt;
}

bool chatTUI::backslashContinuesLine() {
  const std::vector<std::string> lines = Split(input.Value(), "\n");
  const auto row = static_cast<size_t>(input.CursorRow());
  if (row >= lines.size()) return false;
  const std::u32string line = tui::internal::toUtf32(lines[row]);
  const auto col = static_cast<size_t>(input.CursorCol());
  if (col == 0 || col > line.size() || line[col - 1] != U'\\') return false;
  // "one\" and Enter: the backslash becomes a line break, as in a shell.
  input.Do(tui::action::kDeleteCharBackward);
  input.Do(tui::action::kInsertNewline);
  growInputToFit();
  return true;
}

void chatTUI::rememberSubmittedInput(std::string_view text) {
  if (TrimSpace(text).empty()) return;
  if (submittedInputs.empty() || submittedInputs.back() != text) submittedInputs.emplace_back(text);
  submittedInputCursor = -1;
  submittedInputDraft.clear();
}

bool chatTUI::recallSubmittedInput(int direction) {
  if (submittedInputs.empty()) return false;
  const int n = static_cast<int>(submittedInputs.size());
  if (submittedInputCursor >= 0 &&
      (submittedInputCursor >= n || input.Value() != submittedInputs[static_cast<size_t>(submittedInputCursor)])) {
    // Edited since it was recalled: the text is the user's now.
    submittedInputCursor = -1;
    submittedInputDraft.clear();
  }
  const bool first_row = input.CursorVisualRow() == 0;
  const bool last_row = input.CursorVisualRow() >= input.VisualRowCount() - 1;
  int aim = 0;
  if (submittedInputCursor < 0) {
    if (direction > 0 || !first_row) return false;
    submittedInputDraft = input.Value();
    aim = n - 1;
  } else {
    if ((direction < 0 && !first_row) || (direction > 0 && !last_row)) return false;
    aim = submittedInputCursor + direction;
  }
  aim = std::max(aim, 0);
  if (aim < n) {
    submittedInputCursor = aim;
    input.SetValue(submittedInputs[static_cast<size_t>(aim)]);
  } else {
    submittedInputCursor = -1;
    input.SetValue(submittedInputDraft);
    submittedInputDraft.clear();
  }
  growInputToFit();
  // A recalled command opens no completion list: Up and Down go on walking
  // the history (the list opens once the user types).
  closeCompletion();
  return true;
}

tui::Cmd chatTUI::submitPrompt() {
  std::string text(TrimSpace(input.Value()));
  if (text.empty()) {
    transcriptScroll_ = 0;
    return tui::Cmd();
  }
  if (state == stateIdle && (text == "exit" || text == "quit" || text == ":q")) return shutdownNow();
  if (state == stateIdle) rememberSubmittedInput(text);
  std::string expanded = expandPastedBlocks(text);
  if (state == stateRunning) return submitFollowup(text);
  // The bubble shows the prompt as typed, folded pastes as their labels.
  const std::string typed = input.Value();
  expanded = expandPastedBlocks(typed);
  resetComposerInput();
  closeCompletion();
  // A queued follow-up holds the expanded text: its pastes are dropped.
  return prepareControllerTurn(typed, typed, expanded, [expanded, typed](control::ComposerSession& c) {
    return c.SendWithRaw(expanded, typed);
  });
}

}  // namespace tw::cli::chat
