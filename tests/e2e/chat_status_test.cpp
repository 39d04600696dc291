// What the interactive chat shows while the agent works, on a 100x30
// pseudo-terminal read back through a terminal emulator, with the workspace
// a real git repository on branch "main": the footer's repository and
// branch and the change markers a file edit brings, the announcement of a
// long goal, and a copy in a remote session that goes through the terminal.

#include <chrono>
#include <cstdlib>
#include <string>

#include "harness.h"
#include "testing/chat_screen.h"
#include "testing/pty_terminal.h"

namespace tw {
namespace {

using namespace e2e;
using namespace std::chrono_literals;
using B = testing::MouseEvent::Button;
using A = testing::MouseEvent::Action;

class ChatStatusE2E : public RunE2E {
 protected:
  void SetUp() override {
    RunE2E::SetUp();
    const std::string git = "git -C '" + ws_ + "' -c user.name=t -c user.email=t@example.com ";
    ASSERT_EQ(std::system((git + "init -q -b main && " + git + "add a.txt && " + git + "commit -qm one").c_str()), 0);
    dir_ = ws_.substr(ws_.rfind('/') + 1);
  }
  // Types a line (its end shows in the composer, which wraps a long one)
  // and sends it.
  static void Send(testing::PtyTerminal& t, const std::string& line) {
    ASSERT_FALSE(t.Type(line));
    ASSERT_TRUE(t.WaitText(line.substr(line.size() > 12 ? line.size() - 12 : 0))) << t.Screen().Dump();
    ASSERT_FALSE(t.Key("enter"));
  }
  static void WaitIdle(testing::PtyTerminal& t) {
    ASSERT_TRUE(
        t.WaitFrame([](const testing::TermScreen& s) { return !testing::ChatWorking(s); }, 60s, "the idle chat"))
        << t.Screen().Dump();
  }
  std::string dir_;
};

TEST_F(ChatStatusE2E, FooterShowsTheBranchThenTheChangesOfAnEdit) {
  server_.Enqueue(
      StreamResponse(Sse({ToolCall("call_w", "write_file", R"({"path":"a.txt","content":"beta"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Changed it."), "[DONE]"})));
  auto t = StartChatTerminal(ColourTerminal({}, ws_));
  ASSERT_TRUE(t);
  // Clean: the repository and the branch, no markers.
  ASSERT_TRUE(t->WaitText(dir_ + "@main")) << t->Screen().Dump();
  EXPECT_EQ(t->Screen().FindRow("@main  +"), -1) << t->Screen().Dump();
  Send(*t, "change a.txt");
  ASSERT_TRUE(t->WaitText("Changed it.", 60s)) << t->Screen().Dump();
  WaitIdle(*t);
  ASSERT_TRUE(t->WaitText(dir_ + "@main  +1 -1")) << t->Screen().Dump();
  QuitIdleChat(*t);
}

TEST_F(ChatStatusE2E, ALongGoalIsAnnouncedByItsFirst160Characters) {
  // The goal's first turn is held while the screen is read.
  server_.Enqueue(StreamResponse(Sse({Answer("On it.")}), StreamEnd::kHold));
  auto t = StartChatTerminal(ColourTerminal({}, ws_));
  ASSERT_TRUE(t);
  const std::string objective = std::string(159, 'x') + "Y" + std::string(240, 'z');
  Send(*t, "/goal " + objective);
  ASSERT_TRUE(t->WaitText("goal set \xe2\x86\x92")) << t->Screen().Dump();
  ASSERT_TRUE(t->WaitText("Y...")) << t->Screen().Dump();
  const int end = t->Screen().FindRow("Y...");
  EXPECT_EQ(t->Screen().Row(end).find('z'), std::string::npos) << t->Screen().Dump();
  ASSERT_TRUE(server_.WaitForRequests(1));
  EXPECT_NE(server_.requests()[0].body.find("Start pursuing the active goal now."), std::string::npos);
  // The turn runs: the working line is there. Ctrl+C stops it (the goal
  // pauses), then the idle chat quits.
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return testing::ChatWorking(s); }));
  ASSERT_FALSE(t->Key("ctrl+c"));
  WaitIdle(*t);
  QuitIdleChat(*t);
  server_.ReleaseHeld();
}

TEST_F(ChatStatusE2E, InARemoteSessionAMouseCopyGoesThroughTheTerminal) {
  server_.Enqueue(StreamResponse(Sse({Answer("Copy this sentence."), "[DONE]"})));
  testing::PtyOptions o = ColourTerminal({}, ws_);
  testing::PtyTerminal::SetEnv(o.env, "SSH_CONNECTION", "192.0.2.1 50000 192.0.2.2 22");
  auto t = StartChatTerminal(std::move(o));
  ASSERT_TRUE(t);
  Send(*t, "hello");
  ASSERT_TRUE(t->WaitText("Copy this sentence.", 60s)) << t->Screen().Dump();
  WaitIdle(*t);
  // A remote session starts with the terminal's own selection: the chat's
  // is turned on.
  Send(*t, "/mouse");
  ASSERT_TRUE(t->WaitText("mouse capture on")) << t->Screen().Dump();
  const int row = t->Screen().FindRow("Copy this sentence.");
  ASSERT_GE(row, 0) << t->Screen().Dump();
  // The cell of "Copy" (the characters before it are one cell each).
  const std::string line = t->Screen().Row(row);
  int col = 0;
  for (size_t i = 0; i < line.find("Copy"); ++i) col += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
  ASSERT_FALSE(t->Mouse({A::kPress, B::kLeft, row, col}));
  ASSERT_FALSE(t->Mouse({A::kMove, B::kLeft, row, col + 4}));
  ASSERT_FALSE(t->Mouse({A::kRelease, B::kLeft, row, col + 4}));
  ASSERT_TRUE(t->WaitText("copy sent via OSC 52 \xe2\x80\x94 terminal permission may be required"))
      << t->Screen().Dump();
  ASSERT_TRUE(t->WaitFrame([&](const testing::TermScreen&) { return t->Clipboard().has_value(); }));
  EXPECT_EQ(*t->Clipboard(), "Copy");
  // Ctrl+C copies the selection once more and clears it; then it quits.
  ASSERT_FALSE(t->Key("ctrl+c"));
  ASSERT_TRUE(t->WaitFrame([&](const testing::TermScreen& now) { return !now.Cell(row, col + 1).reverse; },
                           testing::PtyTerminal::kDefaultTimeout, "the selection cleared"));
  QuitIdleChat(*t);
}

}  // namespace
}  // namespace tw
