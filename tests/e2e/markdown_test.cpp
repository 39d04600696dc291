// The answer of a headless run as the user sees it: rendered Markdown on a
// terminal (the run under a pseudo-terminal, its screen read back through a
// terminal emulator), the raw Markdown without any escape into a pipe.

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <cerrno>

#include "harness.h"

namespace tw {
namespace {

using namespace e2e;

// Runs tarnwick with args on a fresh 24x80 pseudo-terminal and returns the
// screen rows (trailing blanks dropped) once it has exited.
std::vector<std::string> RunOnTerminal(const std::vector<std::string>& args, const std::string& dir, int* code) {
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 80;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    setenv("TERM", "xterm-256color", 1);
    unsetenv("NO_COLOR");
    std::vector<std::string> argv_s = {TARNWICK_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(TARNWICK_BIN, argv.data());
    _exit(127);
  }
  EXPECT_GT(pid, 0);
  std::unique_ptr<VTerm, void (*)(VTerm*)> vt(vterm_new(24, 80), vterm_free);
  vterm_set_utf8(vt.get(), 1);
  VTermScreen* screen = vterm_obtain_screen(vt.get());
  vterm_screen_reset(screen, 1);
  char buf[4096];
  while (true) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      vterm_input_write(vt.get(), buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the child's side is closed
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::vector<std::string> rows;
  for (int r = 0; r < 24; ++r) {
    std::string row;
    for (int c = 0; c < 80; ++c) {
      VTermScreenCell cell{};
      vterm_screen_get_cell(screen, VTermPos{r, c}, &cell);
      if (cell.chars[0] == 0) {
        row.push_back(' ');
        continue;
      }
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i) {
        uint32_t cp = cell.chars[i];
        if (cp < 0x80) {
          row.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
          row.push_back(static_cast<char>(0xC0 | (cp >> 6)));
          row.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
          row.push_back(static_cast<char>(0xE0 | (cp >> 12)));
          row.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
          row.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
      }
      if (cell.width == 2) ++c;
    }
    while (!row.empty() && row.back() == ' ') row.pop_back();
    rows.push_back(row);
  }
  return rows;
}

TEST_F(RunE2E, AnswerRendersOnATerminalAndStaysRawInAPipe) {
  server_.Enqueue(StreamResponse(Sse({Answer("# Title\n\n- a"), "[DONE]"})));
  int code = -1;
  std::vector<std::string> rows = RunOnTerminal({"run", "hi"}, ws_, &code);
  ASSERT_EQ(code, 0);
  std::string screen;
  for (const std::string& r : rows) screen += r + "\n";
  EXPECT_NE(screen.find("Title\n─────\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("• a\n"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("# Title"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("- a"), std::string::npos) << screen;

  server_.Enqueue(StreamResponse(Sse({Answer("# Title\n\n- a"), "[DONE]"})));
  Outcome piped = Run({"run", "hi"});
  ASSERT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.out.rfind("# Title\n\n- a\n", 0), 0u) << piped.out;
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos) << piped.out;
}

// An answer that tries to set the clipboard shows the sequence instead.
TEST_F(RunE2E, AnswerCannotDriveTheTerminal) {
  server_.Enqueue(StreamResponse(Sse({Answer("see \x1b]52;c;ZXZpbA==\x07 here"), "[DONE]"})));
  int code = -1;
  std::vector<std::string> rows = RunOnTerminal({"run", "hi"}, ws_, &code);
  ASSERT_EQ(code, 0);
  std::string screen;
  for (const std::string& r : rows) screen += r + "\n";
  EXPECT_NE(screen.find("see ␛]52;c;ZXZpbA==␇ here"), std::string::npos) << screen;
}

}  // namespace
}  // namespace tw
