#include "tui/terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/result.h"
#include "tui/decoder.h"
#include "tui/restore.h"

namespace tw::tui {

const char kEnterInputModes[] =
    "\x1b[?2004h"  // bracketed paste
    "\x1b[?1004h"  // focus events
    "\x1b[>4;2m"   // modifyOtherKeys 2
    "\x1b[?7l";    // autowrap off
const char kQuerySyncOutput[] = "\x1b[?2026$p";
const char kQueryKeyboardFlags[] = "\x1b[?u";
const char kPushKeyboardMode[] = "\x1b[>1u";
// The width probe. The private form of the position query is asked: its
// answer cannot be mistaken for a key (CSI 1;2 R is Shift+F3).
const char kProbeAmbiguousWidth[] =
    "\0337"         // the cursor saved
    "\x1b[?6n"      // where it is
    "\xe2\x94\x80"  // "─"
    "\x1b[?6n"      // where it is now
    "\0338"         // the cursor back
    "\x1b[K";       // the probe's cells erased
const char kQueryDeviceAttributes[] = "\x1b[c";

CursorShape CursorShapeFromName(std::string_view name) {
  if (name == "block") return CursorShape::kBlock;
  if (name == "underline") return CursorShape::kUnderline;
  if (name == "bar") return CursorShape::kBar;
  return CursorShape::kDefault;
}

std::string MouseModeSequence(MouseMode from, MouseMode to) {
  if (from == to) return "";
  std::string out;
  if (from == MouseMode::kCellMotion) out += "\x1b[?1002l";
  if (from == MouseMode::kAllMotion) out += "\x1b[?1003l";
  if (to == MouseMode::kNone) {
    out += "\x1b[?1006l";
  } else {
    out += to == MouseMode::kCellMotion ? "\x1b[?1002h" : "\x1b[?1003h";
    out += "\x1b[?1006h";
  }
  return out;
}

std::string CursorShapeSequence(CursorShape shape) {
  // Steady shapes: a blinking caret redraws for nothing.
  switch (shape) {
    case CursorShape::kBlock:
      return "\x1b[2 q";
    case CursorShape::kUnderline:
      return "\x1b[4 q";
    case CursorShape::kBar:
      return "\x1b[6 q";
    case CursorShape::kDefault:
      break;
  }
  return "\x1b[0 q";
}

Error Terminal::MakeRaw() {
  termios raw = saved_;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  while (tcsetattr(in_fd_, TCSANOW, &raw) != 0) {
    if (errno != EINTR) return Errorf("enter raw mode: %s", strerror(errno));
  }
  return Error();
}

Error Terminal::Enter() {
  if (tcgetattr(in_fd_, &saved_) != 0) return Errorf("read terminal settings: %s", strerror(errno));
  RestoreRegistry::Get().Arm(out_fd_, saved_);
  entered_ = true;
  TW_TRY(MakeRaw());
  // Every terminal answers the device attributes, and answers in order:
  // that answer is the last of the replies to the questions asked here.
  probe_answers_ = 0;
  return Write(std::string(kEnterInputModes) + kQuerySyncOutput + kQueryKeyboardFlags + kProbeAmbiguousWidth +
               kQueryDeviceAttributes);
}

Error Terminal::Reenter() {
  if (!entered_) return Error::New("terminal was never entered");
  RestoreRegistry::Get().Arm(out_fd_, saved_);
  TW_TRY(MakeRaw());
  return Write(std::string(kEnterInputModes) + (keyboard_mode_ ? kPushKeyboardMode : ""));
}

std::string Terminal::KeyboardModeAnswered() {
  if (keyboard_mode_) return "";
  keyboard_mode_ = true;
  return kPushKeyboardMode;
}

std::optional<bool> Terminal::CursorPositionAnswered(int row, int col) {
  if (++probe_answers_ == 1) {
    probe_row_ = row;
    probe_col_ = col;
    return std::nullopt;
  }
  if (probe_answers_ != 2 || row != probe_row_) return std::nullopt;
  if (col == probe_col_ + 2) return true;
  if (col == probe_col_ + 1) return false;
  return std::nullopt;
}

void Terminal::DrainReplies(Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Decoder d;
  std::vector<Msg> msgs;
  char buf[512];
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    pollfd fd{in_fd_, POLLIN, 0};
    const int n = poll(&fd, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !(fd.revents & POLLIN)) return;
    const ssize_t r = read(in_fd_, buf, sizeof buf);
    if (r <= 0) return;
    msgs.clear();
    d.Feed(std::string_view(buf, static_cast<size_t>(r)), MonoTime{}, msgs);
    for (const Msg& m : msgs) {
      if (std::any_cast<DeviceAttributesMsg>(&m)) return;
    }
  }
}

void Terminal::Release() {
  RestoreNow();
}

void Terminal::Size(int* width, int* height) const {
  winsize ws{};
  if (ioctl(out_fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    *width = ws.ws_col;
    *height = ws.ws_row;
    return;
  }
  if (ioctl(in_fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    *width = ws.ws_col;
    *height = ws.ws_row;
    return;
  }
  *width = 80;
  *height = 24;
}

Error Terminal::Write(std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    ssize_t w = ::write(out_fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        usleep(1000);
        continue;
      }
      return Errorf("write to terminal: %s", strerror(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Error();
}

}  // namespace tw::tui
