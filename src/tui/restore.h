#pragma once

// RestoreRegistry: what it takes to give the terminal back, one per process.
//
// While a program holds the terminal, the registry keeps the terminal's saved
// settings (termios) and the modes that were switched on. RestoreNow writes
// the reset bytes (alternate screen off, every mouse mode off, bracketed
// paste and focus reporting off, cursor shown and its shape and colour
// reset, keyboard mode popped, modifyOtherKeys off, autowrap on) and puts the
// termios back. It is idempotent and async-signal-safe (write(2) and
// tcsetattr only), so every way out uses it: the loop's orderly end,
// suspend and Exec, the SIGTERM/SIGHUP/SIGINT thread, atexit and the fatal
// signal handler (through crashreport's fatal hooks).

#include <termios.h>

namespace tw::tui {

class RestoreRegistry {
 public:
  // The process's registry; installs the atexit and fatal hooks on first use.
  static RestoreRegistry& Get();

  // The terminal at `fd` is held from now on; `saved` are its settings to
  // restore. Replaces an earlier hold.
  void Arm(int fd, const termios& saved);
  // Notes that the alternate screen is on (so that the restore leaves it;
  // on the main screen the leave sequence would move the cursor).
  void NoteAltScreen(bool on);
  // Whether a hold is armed.
  bool Armed() const;
};

// Restores the held terminal, once: later calls do nothing until the next
// Arm. Async-signal-safe; safe from any thread.
void RestoreNow();

// The reset bytes written by RestoreNow (the alternate-screen leave first
// when it was on).
extern const char kResetModes[];
extern const char kLeaveAltScreen[];

}  // namespace tw::tui
