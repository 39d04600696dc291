#pragma once

// Terminal: the terminal a Program draws on. Raw mode, the size, and the
// mode switches (alternate screen, mouse reporting, bracketed paste, focus
// events, cursor visibility and shape, modifyOtherKeys 2, the DECRQM query
// of synchronized output, and the CSI u keyboard mode with flag 1, asked
// for only once the terminal answered the query of its keyboard flags), and
// the width probe: whether the terminal draws the East Asian ambiguous
// characters ("─", "│", "●", "·") two cells wide.
//
// Enter saves the termios and arms the RestoreRegistry; Release gives the
// terminal back through RestoreNow (the one restore path). Methods are for
// the Program's update thread; the descriptors stay the caller's.

#include <termios.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace tw::tui {

enum class MouseMode { kNone, kCellMotion, kAllMotion };
enum class CursorShape { kDefault, kBlock, kUnderline, kBar };

// "block", "underline" or "bar" (as the rendering kit's cursorShape names
// them); anything else is kDefault.
CursorShape CursorShapeFromName(std::string_view name);

// The escape sequences of the modes, for the renderer and for tests.
std::string MouseModeSequence(MouseMode from, MouseMode to);
std::string CursorShapeSequence(CursorShape shape);
extern const char kEnterInputModes[];        // bracketed paste, focus, keyboard modes, autowrap off
extern const char kQuerySyncOutput[];        // DECRQM ?2026
extern const char kQueryKeyboardFlags[];     // CSI ? u: the keyboard protocol's flags
extern const char kPushKeyboardMode[];       // CSI > 1 u: its disambiguation flag pushed
extern const char kProbeAmbiguousWidth[];    // "─" between two cursor-position queries, then erased
extern const char kQueryDeviceAttributes[];  // DA1, asked last: its answer ends the replies

class Terminal {
 public:
  Terminal(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {}

  int in_fd() const { return in_fd_; }
  int out_fd() const { return out_fd_; }

  // Saves the settings, arms the registry and switches to raw mode (no echo,
  // no line editing, no signals from keys, no output processing). The input
  // modes are written. Fails when `in_fd` is not a terminal.
  Error Enter();
  // Raw mode and input modes again after Release (resume, after Exec).
  Error Reenter();
  // The terminal answered the keyboard-flags query: the bytes that push the
  // keyboard mode, once ("" afterwards). Reenter pushes it again from then on.
  std::string KeyboardModeAnswered();
  // One answer to the width probe's cursor-position queries. After the
  // second: true when "─" took two cells, false when one; nullopt before
  // it, after it, and when the answers tell nothing (the probe was clipped
  // at the last column).
  std::optional<bool> CursorPositionAnswered(int row, int col);
  // Reads and drops what the terminal sends up to the answer to the
  // device-attributes question (the last reply to the start-up questions),
  // for `limit` at most, so that late replies never reach the next reader
  // of the terminal as typed text.
  void DrainReplies(Duration limit);
  // Gives the terminal back (RestoreNow).
  void Release();

  // Rows and columns; 80x24 when the terminal does not say.
  void Size(int* width, int* height) const;

  // Writes all bytes; EINTR and short writes retried. Errors are remembered
  // for the caller to see, never thrown.
  Error Write(std::string_view bytes);

  const termios& saved() const { return saved_; }

 private:
  Error MakeRaw();
  int in_fd_, out_fd_;
  termios saved_{};
  bool entered_ = false;
  bool keyboard_mode_ = false;  // the terminal has the keyboard protocol
  int probe_answers_ = 0;       // answers to the width probe so far
  int probe_row_ = 0, probe_col_ = 0;
};

}  // namespace tw::tui
