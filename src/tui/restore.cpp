#include "tui/restore.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "crashreport/fatal_hooks.h"

namespace tw::tui {

const char kLeaveAltScreen[] = "\x1b[?1049l";
const char kResetModes[] =
    "\x1b[?2026l"  // end an open synchronized update
    "\x1b[0m"
    "\x1b[?9l\x1b[?1000l\x1b[?1001l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?1005l\x1b[?1015l\x1b[?1016l"
    "\x1b[?2004l"   // bracketed paste
    "\x1b[?1004l"   // focus events
    "\x1b[?25h"     // cursor shown
    "\x1b[0 q"      // cursor shape: the terminal's default
    "\x1b[<u"       // keyboard mode pop
    "\x1b[>4;0m"    // modifyOtherKeys off
    "\x1b]112\x07"  // cursor colour reset
    "\x1b[?7h";     // autowrap on

namespace {

// 0 nothing held, 1 held, 2 a restore is running.
std::atomic<int> g_state{0};
std::atomic<int> g_fd{-1};
std::atomic<bool> g_alt{false};
termios g_saved{};

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void fatalHook(void*) {
  RestoreNow();
}

void atExit() {
  RestoreNow();
}

}  // namespace

RestoreRegistry& RestoreRegistry::Get() {
  static RestoreRegistry registry;
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(&atExit);
    crashreport::RegisterFatalHook(&fatalHook, nullptr);
  });
  return registry;
}

void RestoreRegistry::Arm(int fd, const termios& saved) {
  // A restore in flight finishes first.
  for (;;) {
    int state = g_state.load();
    if (state != 2 && g_state.compare_exchange_weak(state, 2)) break;
  }
  g_saved = saved;
  g_fd.store(fd);
  g_alt.store(false);
  g_state.store(1);
}

void RestoreRegistry::NoteAltScreen(bool on) {
  g_alt.store(on);
}

bool RestoreRegistry::Armed() const {
  return g_state.load() == 1;
}

void RestoreNow() {
  int expected = 1;
  if (!g_state.compare_exchange_strong(expected, 2)) return;
  int fd = g_fd.load();
  if (g_alt.load()) writeAll(fd, kLeaveAltScreen, sizeof kLeaveAltScreen - 1);
  writeAll(fd, kResetModes, sizeof kResetModes - 1);
  while (::tcsetattr(fd, TCSANOW, &g_saved) != 0 && errno == EINTR) {
  }
  g_alt.store(false);
  g_state.store(0);
}

}  // namespace tw::tui
