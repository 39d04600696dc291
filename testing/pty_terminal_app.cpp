// A small full-screen program for the terminal driver's own tests. It does
// on a real pseudo-terminal what the interactive interface does: raw mode,
// the alternate screen, terminal modes, questions to the terminal, and a
// restore on the way out.
//
//   tw_testing_pty_app modes          sets every mode, shows each input as "in#N: <bytes>"
//                                     ("q" restores and exits 0, "x" exits 3 leaving all set,
//                                     "k" turns on application cursor keys, "p" turns off
//                                     bracketed paste); shows "size: RxC" at start and on SIGWINCH
//   tw_testing_pty_app query bel|st MS  asks for the background colour and the synchronized
//                                     output mode, waits MS for each reply, prints them
//   tw_testing_pty_app width          draws "─" between two private cursor-position
//                                     queries and prints both replies
//   tw_testing_pty_app sync           draws one frame as a synchronized update written in two
//                                     halves with a pause between
//   tw_testing_pty_app fds            prints its open descriptors
//
// Bytes are shown with ESC as "\e" and other control bytes as "\xNN".

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile sig_atomic_t g_winch = 0;

void OnWinch(int) {
  g_winch = 1;
}

void Out(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(STDOUT_FILENO, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string Show(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == 0x1b) {
      out += "\\e";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool RawMode(termios* saved) {
  if (tcgetattr(STDIN_FILENO, saved) != 0) return false;
  termios raw = *saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0;
}

std::string SizeText() {
  winsize ws{};
  ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws);
  return "size: " + std::to_string(ws.ws_row) + "x" + std::to_string(ws.ws_col);
}

int Modes() {
  termios saved{};
  if (!RawMode(&saved)) return 2;
  struct sigaction sa{};
  sa.sa_handler = OnWinch;  // no SA_RESTART: the read below returns on a resize
  sigaction(SIGWINCH, &sa, nullptr);
  Out("\x1b[?1049h\x1b[?25l\x1b[?2004h\x1b[?1002h\x1b[?1006h\x1b[?1004h\x1b[H\x1b[2Jready\x1b[3;1H" + SizeText());
  int count = 0;
  char buf[512];
  for (;;) {
    if (g_winch) {
      g_winch = 0;
      Out("\x1b[3;1H\x1b[2K" + SizeText());
    }
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 4;
    std::string in(buf, static_cast<size_t>(n));
    if (in == "q") {
      Out("\x1b[?1004l\x1b[?1006l\x1b[?1002l\x1b[?2004l\x1b[?1l\x1b[?25h\x1b[?1049l");
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
      Out("bye\n");
      return 0;
    }
    if (in == "x") return 3;
    if (in == "k") Out("\x1b[?1h");
    if (in == "p") Out("\x1b[?2004l");
    ++count;
    Out("\x1b[2;1H\x1b[2Kin#" + std::to_string(count) + ": " + Show(in));
  }
}

// Reads a reply until `done` says it is complete or `ms` pass.
template <class Done>
std::string ReadReply(int ms, Done done) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done(got) && got.size() < 256) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[64];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

int Query(const std::string& terminator, int ms) {
  termios saved{};
  if (!RawMode(&saved)) return 2;
  Out(std::string("\x1b]11;?") + (terminator == "st" ? "\x1b\\" : "\x07"));
  std::string osc = ReadReply(ms, [](const std::string& s) {
    return s.find('\x07') != std::string::npos || s.find("\x1b\\") != std::string::npos;
  });
  auto mode_reply = [](const std::string& s) { return s.find("$y") != std::string::npos; };
  Out("\x1b[?2026$p");
  std::string rqm = ReadReply(ms, mode_reply);
  Out("\x1b[?2026h\x1b[?2026$p");
  std::string rqm_in = ReadReply(ms, mode_reply);
  Out("\x1b[?2026l");
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  auto shown = [](const std::string& s) { return s.empty() ? std::string("(none)") : Show(s); };
  Out("osc11: " + shown(osc) + "\ndecrqm: " + shown(rqm) + "\ndecrqm-in: " + shown(rqm_in) + "\n");
  return 0;
}

int Width() {
  termios saved{};
  if (!RawMode(&saved)) return 2;
  Out("\r\x1b[?6n\xe2\x94\x80\x1b[?6n");
  std::string got = ReadReply(5000, [](const std::string& s) { return std::count(s.begin(), s.end(), 'R') >= 2; });
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  Out("\r\nwidth: " + Show(got) + "\n");
  return 0;
}

int Sync() {
  Out("\x1b[?2026h\x1b[H\x1b[2Jfirst half");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Out("\r\nsecond half\x1b[?2026l");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Out("\r\nafter\r\n");
  return 0;
}

int Fds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 2;
  std::vector<int> fds;
  int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    if (std::atoi(e->d_name) != own) fds.push_back(std::atoi(e->d_name));
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  std::string list;
  for (int fd : fds) list += " " + std::to_string(fd);
  Out("fds:" + list + "\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "modes") return Modes();
  if (cmd == "query" && argc > 3) return Query(argv[2], std::atoi(argv[3]));
  if (cmd == "sync") return Sync();
  if (cmd == "width") return Width();
  if (cmd == "fds") return Fds();
  fprintf(stderr, "usage: tw_testing_pty_app modes|query bel|st MS|width|sync|fds\n");
  return 2;
}
