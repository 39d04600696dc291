// Every way out of a program leaves the terminal as it was: the probe
// program on a real pseudo-terminal, ended by its quit key, SIGTERM, SIGHUP
// and a fatal signal, suspended and continued, and handing the terminal to a
// child.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/child_process.h"
#include "testing/pty_terminal.h"

namespace tw::tui {
namespace {

using testing::PtyTerminal;

std::string probeHome() {
  static std::string home = [] {
    char dir[] = "/tmp/tw_tui_home_XXXXXX";
    return std::string(mkdtemp(dir) != nullptr ? dir : "");
  }();
  return home;
}

std::vector<std::string> probeEnv() {
  auto env = PtyTerminal::DefaultEnv();
  PtyTerminal::SetEnv(env, "TW_PROBE_HOME", probeHome());
  return env;
}

std::unique_ptr<PtyTerminal> startProbe(std::vector<std::string> env = probeEnv()) {
  auto term = PtyTerminal::Spawn({TW_TUI_PROBE}, std::move(env), 24, 80);
  EXPECT_TRUE(term.ok()) << term.error().Message();
  if (!term.ok()) return nullptr;
  auto t = std::move(*term);
  EXPECT_TRUE(t->WaitText("size 80x24"));
  EXPECT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return s.Modes().alt_screen; }));
  return t;
}

// The process state letter from /proc ('T' when stopped).
char procState(pid_t pid) {
  const std::optional<testing::ProcStat> s = testing::ReadProcStat(pid);
  return s ? s->state : '?';
}

bool waitState(pid_t pid, char want) {
  for (int i = 0; i < 30000; ++i) {
    if (procState(pid) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(ExitTest, ModesAreOnWhileRunning) {
  auto t = startProbe();
  ASSERT_TRUE(t);
  const testing::TermModes& m = t->Modes();
  EXPECT_TRUE(m.alt_screen);
  EXPECT_TRUE(m.bracketed_paste);
  EXPECT_TRUE(m.focus_reporting);
  EXPECT_EQ(m.mouse, testing::TermModes::Mouse::kDrag);
  EXPECT_TRUE(m.mouse_sgr);
  std::string raw = t->RawOutput();
  EXPECT_NE(raw.find("\x1b[>4;2m"), std::string::npos);    // modifyOtherKeys 2
  EXPECT_NE(raw.find("\x1b[?2026$p"), std::string::npos);  // asks about synchronized output
  // The keyboard protocol is asked about, and pushed only once the
  // terminal answers that it has it.
  EXPECT_NE(raw.find("\x1b[?u"), std::string::npos);
  EXPECT_EQ(raw.find("\x1b[>1u"), std::string::npos);
  ASSERT_FALSE(t->Raw("\x1b[?0u"));
  ASSERT_TRUE(
      t->WaitFrame([&](const testing::TermScreen&) { return t->RawOutput().find("\x1b[>1u") != std::string::npos; }));
  const std::string pushed = t->RawOutput();
  EXPECT_EQ(pushed.find("\x1b[>1u"), pushed.rfind("\x1b[>1u"));
  // The terminal said it has mode 2026: frames come in sync brackets.
  ASSERT_FALSE(t->Type("x"));
  ASSERT_TRUE(t->WaitText("key x"));
  EXPECT_NE(t->RawOutput().find("\x1b[?2026h"), std::string::npos);
}

TEST(ExitTest, EveryWayOutRestoresTheTerminal) {
  struct Way {
    const char* name;
    int signal;       // 0: the quit key
    int want_signal;  // how the process ends
  };
  for (Way way : {Way{"quit key", 0, 0}, Way{"SIGTERM", SIGTERM, 0}, Way{"SIGHUP", SIGHUP, 0}, Way{"SIGINT", SIGINT, 0},
                  Way{"SIGSEGV", SIGSEGV, SIGSEGV}}) {
    SCOPED_TRACE(way.name);
    auto t = startProbe();
    ASSERT_TRUE(t);
    ASSERT_FALSE(t->Type("abc"));
    ASSERT_TRUE(t->WaitText("key c"));
    if (way.signal == 0) {
      ASSERT_FALSE(t->Key("ctrl+c"));
    } else {
      ASSERT_EQ(kill(t->pid(), way.signal), 0);
    }
    auto st = t->WaitExit();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->signal, way.want_signal) << st->Describe();
    if (way.want_signal == 0) {
      EXPECT_TRUE(st->success()) << st->Describe();
    }
    EXPECT_TRUE(t->CheckRestored());
  }
  std::filesystem::remove_all(probeHome());
}

TEST(ExitTest, SuspendRestoresAndContinueRepaints) {
  auto t = startProbe();
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Type("draft"));
  ASSERT_TRUE(t->WaitText("key t"));
  std::string before = t->Text();
  ASSERT_FALSE(t->Key("ctrl+z"));
  ASSERT_TRUE(waitState(t->pid(), 'T'));
  // Stopped: the terminal is the shell's again.
  ASSERT_TRUE(t->WaitFrame(testing::PtyTerminal::ModesRestored));
  EXPECT_TRUE(t->CheckRestored());
  ASSERT_EQ(kill(t->pid(), SIGCONT), 0);
  ASSERT_TRUE(t->WaitText("resumed"));
  // The screen and the modes may come back in several writes: wait for the
  // repainted screen with every mode on.
  const std::string kept = before.substr(0, before.rfind('\n'));
  ASSERT_TRUE(t->WaitFrame([&](const testing::TermScreen& s) {
    const std::string text = s.Text();
    return s.Modes().alt_screen && s.Modes().mouse == testing::TermModes::Mouse::kDrag && s.Modes().bracketed_paste &&
           text.substr(0, text.rfind('\n')) == kept;
  }));
  std::string after = t->Text();
  // The same screen, but the status row.
  EXPECT_EQ(after.substr(0, after.rfind('\n')), before.substr(0, before.rfind('\n')));
  EXPECT_EQ(t->Modes().mouse, testing::TermModes::Mouse::kDrag);
  EXPECT_TRUE(t->Modes().bracketed_paste);
  ASSERT_FALSE(t->Key("ctrl+c"));
  ASSERT_TRUE(t->WaitExit());
  EXPECT_TRUE(t->CheckRestored());
}

TEST(ExitTest, ExecHandsACookedTerminalToTheChild) {
  char dir[] = "/tmp/tw_tui_exec_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string out = std::string(dir) + "/stty.txt";
  auto env = probeEnv();
  PtyTerminal::SetEnv(env, "TW_PROBE_STTY", out);
  auto t = startProbe(env);
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Key("f2"));
  ASSERT_TRUE(t->WaitText("exec done"));
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return s.Modes().alt_screen; }));
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string stty = " " + ss.str();
  for (char& c : stty) {
    if (c == '\n' || c == ';') c = ' ';
  }
  EXPECT_NE(stty.find(" icanon "), std::string::npos) << stty;
  EXPECT_NE(stty.find(" echo "), std::string::npos) << stty;
  EXPECT_NE(stty.find(" isig "), std::string::npos) << stty;
  // Back in raw mode with the modes on: keys arrive one by one.
  ASSERT_FALSE(t->Type("z"));
  ASSERT_TRUE(t->WaitText("key z"));
  EXPECT_TRUE(t->Modes().bracketed_paste);
  ASSERT_FALSE(t->Key("ctrl+c"));
  ASSERT_TRUE(t->WaitExit());
  EXPECT_TRUE(t->CheckRestored());
  std::remove(out.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace tw::tui
