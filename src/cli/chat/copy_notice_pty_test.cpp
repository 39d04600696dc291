// Copies on a real pseudo-terminal and where they went: over SSH through the
// terminal (OSC 52) only, locally into the system clipboard (xclip on an X
// server of the test's own), and the footer notice of the latest copy.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "cli/chat/chat.h"
#include "proc/command.h"
#include "testing/tui_driver.h"

namespace tw::cli::chat {
namespace {

using B = testing::MouseEvent::Button;
using A = testing::MouseEvent::Action;

// The SSH variables as given (nullptr: unset) for the life of the object.
struct SshEnv {
  SshEnv(const char* connection, const char* client, const char* tty) {
    Set("SSH_CONNECTION", connection);
    Set("SSH_CLIENT", client);
    Set("SSH_TTY", tty);
  }
  ~SshEnv() {
    for (const char* n : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"}) unsetenv(n);
  }
  static void Set(const char* name, const char* v) {
    if (v == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, v, 1);
    }
  }
};

constexpr std::string_view kOSC52 = "copy sent via OSC 52 \xe2\x80\x94 terminal permission may be required";

// Drags over the first five cells of "hello world" in the composer.
void DragHello(testing::TuiDriver& t) {
  const int row = t.Screen().FindRow("\xe2\x80\xba hello world");
  ASSERT_GE(row, 0) << t.Screen().Dump();
  ASSERT_FALSE(t.Mouse({A::kPress, B::kLeft, row, 3}));
  ASSERT_FALSE(t.Mouse({A::kMove, B::kLeft, row, 8}));
  ASSERT_FALSE(t.Mouse({A::kRelease, B::kLeft, row, 8}));
}

TEST(ChatCopyNotice, OverSshEveryCopyGoesThroughTheTerminalAndTheLatestNoticeStays) {
  SshEnv env(nullptr, nullptr, "/dev/pts/7");
  chatTUI chat;
  chat.mouseCaptureOff = false;  // a remote session starts without capture
  auto started = testing::TuiDriver::Start(chat, {.rows = 24, .cols = 100});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  testing::TuiDriver& t = **started;
  ASSERT_FALSE(t.Type("hello world"));
  ASSERT_TRUE(t.WaitText("\xe2\x80\xba hello world"));
  DragHello(t);
  ASSERT_TRUE(t.WaitText(kOSC52));
  // The terminal's clipboard write may follow the notice's frame.
  ASSERT_TRUE(t.term().WaitFrame([&](const testing::TermScreen&) { return t.term().Clipboard().has_value(); }));
  EXPECT_EQ(*t.term().Clipboard(), "hello");
  // A second copy a second later; the first copy's expiry leaves its notice.
  // The copy is made by a command that idleness does not wait for: its
  // clipboard write shows it done (its notice's expiry is set with it).
  t.Advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(t.WaitIdle());
  DragHello(t);
  ASSERT_TRUE(t.term().WaitFrame([&](const testing::TermScreen&) { return t.term().Osc(52).size() >= 2; }));
  ASSERT_TRUE(t.WaitIdle());
  t.Advance(std::chrono::milliseconds(600));
  ASSERT_TRUE(t.WaitIdle());
  EXPECT_GE(t.Screen().FindRow(kOSC52), 0) << t.Screen().Dump();
  // The second one's own expiry clears it.
  t.Advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(t.term().WaitFrame([](const testing::TermScreen& s) { return s.FindRow("OSC 52") < 0; }))
      << t.Screen().Dump();
  EXPECT_FALSE(t.Quit());
}

// SSH_TTY set but empty is no SSH session: the system clipboard takes the copy.
TEST(ChatCopyNotice, EmptySshTtyUsesTheSystemClipboard) {
  if (!proc::LookPath("Xvfb").ok() || !proc::LookPath("xclip").ok()) GTEST_SKIP() << "Xvfb or xclip missing";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  proc::Cmd server = proc::Command("Xvfb", {"-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "64x64x24"});
  server.inherit_fd = fds[1];
  server.new_session = true;
  server.parent_death_signal = SIGKILL;
  ASSERT_FALSE(server.Start());
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  ASSERT_FALSE(number.empty());
  const std::string display = ":" + number;
  std::optional<std::string> oldDisplay;
  if (const char* d = std::getenv("DISPLAY")) oldDisplay = d;
  setenv("DISPLAY", display.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  {
    SshEnv env(nullptr, nullptr, "");
    chatTUI chat;
    auto started = testing::TuiDriver::Start(chat, {.rows = 24, .cols = 100});
    ASSERT_TRUE(started.ok()) << started.error().Message();
    testing::TuiDriver& t = **started;
    ASSERT_FALSE(t.Type("hello world"));
    ASSERT_TRUE(t.WaitText("\xe2\x80\xba hello world"));
    DragHello(t);
    ASSERT_TRUE(t.WaitText("copied to clipboard")) << t.Screen().Dump();
    EXPECT_FALSE(t.term().Clipboard().has_value());
    proc::Cmd read = proc::Command("xclip", {"-selection", "clipboard", "-o"});
    read.wait_delay = std::chrono::milliseconds(500);
    Result<std::string> got = read.Output();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, "hello");
    EXPECT_FALSE(t.Quit());
  }
  if (oldDisplay) {
    setenv("DISPLAY", oldDisplay->c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
  server.process().SignalGroup(SIGTERM);
  (void)server.Wait();
}

// A web search's sources go under the answer that used them: an empty line,
// then one bullet per source, the title in bold and the URL on the next line.
TEST(ChatSearchFootnotes, AnswerEndsWithItsSources) {
  chatTUI chat;
  auto started = testing::TuiDriver::Start(chat, {.rows = 30, .cols = 100});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  testing::TuiDriver& t = **started;
  auto ev = [](event::Kind kind, std::string text = "") {
    event::Event e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
  };
  t.Send(agentEventMsg{ev(event::Kind::kTurnStarted)});
  event::Event search = ev(event::Kind::kToolResult);
  search.tool.id = "call_1";
  search.tool.name = "web_search";
  search.tool.read_only = true;
  search.tool.output = "Release notes\nhttps://example.com/notes\nDocs\nhttps://example.com/docs\n";
  t.Send(agentEventMsg{search});
  t.Send(agentEventMsg{ev(event::Kind::kText, "The answer.")});
  t.Send(agentEventMsg{ev(event::Kind::kMessage, "The answer.")});
  t.Send(agentEventMsg{ev(event::Kind::kTurnDone)});
  ASSERT_TRUE(t.WaitText("Release notes"));
  ASSERT_TRUE(t.WaitText("example.com/docs"));
  ASSERT_TRUE(t.WaitIdle());
  const testing::TermScreen& s = t.Screen();
  const int answer = s.FindRow("The answer.");
  const int first = s.FindRow("Release notes");
  ASSERT_GE(answer, 0) << s.Dump();
  // An empty line, then the bullets (the soft break before the URL renders as a space).
  EXPECT_EQ(first, answer + 2) << s.Dump();
  EXPECT_EQ(s.FindRow("example.com/notes"), first) << s.Dump();
  EXPECT_EQ(s.FindRow("example.com/docs"), first + 1) << s.Dump();
  EXPECT_FALSE(t.Quit());
  bool found = false;
  for (const transcriptSource& src : chat.transcriptSources) {
    if (src.kind != transcriptSourceAssistant) continue;
    found = true;
    EXPECT_EQ(std::string(src.raw),
              "The answer.\n\n- **Release notes**\n  <https://example.com/notes>\n- **Docs**\n  "
              "<https://example.com/docs>\n");
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(chat.searchSources.empty());
}

}  // namespace
}  // namespace tw::cli::chat
