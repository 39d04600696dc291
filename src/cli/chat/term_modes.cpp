// The chat's terminal modes: mouse capture by default and on /mouse,
// re-sending the mouse mode after focus changes, resizes and turns (at most
// once per 500 ms), and suspending with every mouse mode switched off.

#include <cstdlib>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "i18n/messages.h"

namespace tw::cli::chat {

namespace {
constexpr auto kMouseReenableInterval = std::chrono::milliseconds(500);
constexpr const char* kMouseReenable = "\x1b[?1002h\x1b[?1006h";
// Includes both modes that kMouseReenable switches on.
constexpr const char* kMouseOff =
    "\x1b[?9l\x1b[?1000l\x1b[?1001l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?1005l\x1b[?1015l\x1b[?1016l";
}  // namespace

// An unset or blank variable leaves the choice to remoteClipboardSession. "0" keeps capture on
// even there, and any other value, "false" included, turns it off.
bool mouseCaptureOffByDefault() {
  const char* raw = std::getenv("TARNWICK_DISABLE_MOUSE");
  const std::string v(TrimSpace(raw != nullptr ? raw : ""));
  if (v.empty()) return remoteClipboardSession();
  return v != "0";
}

void chatTUI::toggleMouseCapture() {
  mouseCaptureOff = !mouseCaptureOff;
  composerSel.clear();
  sel = selection{};
  autoScroll = 0;
  const i18n::Messages& t = i18n::Current();
  notice(mouseCaptureOff ? t.MouseCaptureOffHint : t.MouseCaptureOnHint);
}

MonoTime chatTUI::mouseNow() const {
  return mouseNowHook ? mouseNowHook() : std::chrono::steady_clock::now();
}

// Sends at once or defers: after a send at 0 ms, a call at 200 ms marks the mode as pending and
// arms a timer for the remaining 300 ms.
tui::Cmd chatTUI::maybeReenableMouse() {
  if (nativeScrollback || mouseCaptureOff) {
    mouseReenablePending = false;
    return tui::Cmd();
  }
  const MonoTime t = mouseNow();
  if (lastMouseReenable && t - *lastMouseReenable < kMouseReenableInterval) {
    mouseReenablePending = true;
    return armMouseReenableTimer(t);
  }
  lastMouseReenable = t;
  mouseReenablePending = false;
  mouseReenableTimerArmed = false;
  return tui::RawWrite(kMouseReenable);
}

tui::Cmd chatTUI::armMouseReenableTimer(MonoTime t) {
  // One timer serves all calls made during the wait, so a burst of resizes does not queue one
  // each.
  if (mouseReenableTimerArmed) return tui::Cmd();
  mouseReenableTimerArmed = true;
  Duration wait = kMouseReenableInterval - (t - lastMouseReenable.value_or(t));
  if (wait < Duration(0)) wait = Duration(0);
  return tui::Tick(wait, [](WallTime) { return tui::Msg(mouseReenableMsg{}); });
}

tui::Cmd chatTUI::suspendWithMouseReset() {
  // The order matters: once suspended, the program could no longer stop the terminal from sending
  // mouse reports to the shell.
  return tui::Sequence({tui::RawWrite(kMouseOff), tui::Suspend()});
}

}  // namespace tw::cli::chat
