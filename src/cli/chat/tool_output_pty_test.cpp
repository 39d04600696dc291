// A shell command's output on a real pseudo-terminal: streamed under its
// card, folded to ten lines when it ends, expanded and folded again with
// Ctrl+B; the footer below the composer.

#include <gtest/gtest.h>

#include "cli/chat/chat.h"
#include "testing/recording_session.h"
#include "testing/tui_driver.h"

namespace tw::cli::chat {
namespace {

event::Event toolEvent(event::Kind kind, std::string output) {
  event::Event e;
  e.kind = kind;
  e.tool.id = "shell-seq 1 250";
  e.tool.name = "bash";
  e.tool.args = R"({"command":"seq 1 250"})";
  e.tool.output = std::move(output);
  return e;
}

TEST(ChatToolTerminal, ShellOutputStreamsFoldsAndExpands) {
  chatTUI chat;
  auto session = std::make_shared<testing::RecordingSession>();
  chat.ctrl = session;
  chat.label = "acme/m";
  auto started = testing::TuiDriver::Start(chat, {.rows = 30, .cols = 100});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  testing::TuiDriver& t = **started;

  t.Send(tui::Msg(agentEventMsg{toolEvent(event::Kind::kToolDispatch, "")}));
  ASSERT_TRUE(t.WaitText("\xe2\x97\x8f Bash(seq 1 250)"));
  ASSERT_TRUE(t.WaitText("working \xc2\xb7 0s"));
  std::string all;
  for (int i = 1; i <= 250; ++i) all += std::to_string(i) + "\r\n";
  // The live tail: the last eight lines, no carriage return shown.
  t.Send(tui::Msg(agentEventMsg{toolEvent(event::Kind::kToolProgress, all.substr(0, all.find("21\r\n")))}));
  ASSERT_TRUE(t.WaitText("     20"));
  ASSERT_TRUE(t.WaitIdle());
  EXPECT_EQ(t.Screen().FindRow("     12"), -1);
  EXPECT_GE(t.Screen().FindRow("\xe2\x8e\xbf  13"), 0);
  EXPECT_EQ(t.Screen().Text().find("\xe2\x90\x8d"), std::string::npos);
  t.Send(tui::Msg(agentEventMsg{toolEvent(event::Kind::kToolProgress, all.substr(all.find("21\r\n")))}));
  t.Send(tui::Msg(agentEventMsg{toolEvent(event::Kind::kToolResult, all)}));
  ASSERT_TRUE(t.WaitText("\xe2\x80\xa6 240 more lines (Ctrl+B)"));
  ASSERT_TRUE(t.WaitIdle());
  EXPECT_GE(t.Screen().FindRow("\xe2\x8e\xbf  1"), 0);
  EXPECT_EQ(t.Screen().FindRow("     11"), -1);
  // The footer: the mode tag and the model on its first row.
  EXPECT_GE(t.Screen().FindRow("MODEL acme/m"), 0);

  ASSERT_FALSE(t.Key("ctrl+b"));
  ASSERT_TRUE(t.WaitText("\xe2\x80\xa6 50 more lines"));
  ASSERT_TRUE(t.WaitIdle());
  EXPECT_GE(t.Screen().FindRow("     200"), 0);
  EXPECT_EQ(t.Screen().FindRow("(Ctrl+B)"), -1);
  ASSERT_FALSE(t.Key("ctrl+b"));
  ASSERT_TRUE(t.WaitText("\xe2\x80\xa6 240 more lines (Ctrl+B)"));
  EXPECT_FALSE(t.Quit());
}

}  // namespace
}  // namespace tw::cli::chat
