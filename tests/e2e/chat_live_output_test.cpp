// A shell command of the model in the interactive chat on a 100x30
// pseudo-terminal, its screen read back through a terminal emulator: the
// card shows each line of the command's output as it arrives, not all of it
// once the command has ended.

#include <chrono>
#include <fstream>

#include "harness.h"
#include "testing/chat_screen.h"
#include "testing/pty_terminal.h"

namespace tw {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

class LiveOutputE2E : public RunE2E {};

// The row of the output's second line under the card's gutter, or -1.
int SecondLine(const testing::TermScreen& s) {
  for (int r = 0; r < s.rows(); ++r) {
    if (s.Row(r) == "     \xe4\xb8\x96\xe7\x95\x8c") return r;
  }
  return -1;
}

// The command prints its first line, then waits until the test lets it go
// on: the first line is on the screen while the command still runs, and the
// second joins it once printed.
TEST_F(LiveOutputE2E, EachLineOfAShellCommandShowsAsItArrives) {
  const std::string command =
      "echo \xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf; "
      "until [ -e go ]; do sleep 0.05; done; echo \xe4\xb8\x96\xe7\x95\x8c";
  server_.Enqueue(
      StreamResponse(Sse({ToolCall("call_1", "bash", "{\"command\":" + json::Quote(command) + "}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Both lines printed."), "[DONE]"})));
  auto t = StartChatTerminal(ColourTerminal({}, ws_));
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Type("greet"));
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba greet"));
  ASSERT_FALSE(t->Key("enter"));

  ASSERT_TRUE(t->WaitFrame(
      [](const testing::TermScreen& s) {
        return s.FindRow("\xe2\x8e\xbf  \xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf") >= 0;
      },
      60s, "the first line under the card"))
      << t->Screen().Dump();
  // Still running: the second line has not come, and the turn goes on.
  EXPECT_LT(SecondLine(t->Screen()), 0) << t->Screen().Dump();
  EXPECT_TRUE(testing::ChatWorking(t->Screen())) << t->Screen().Dump();
  EXPECT_EQ(server_.request_count(), 1u);

  std::ofstream(JoinPath(ws_, "go")) << "";
  ASSERT_TRUE(t->WaitText("Both lines printed.", 60s)) << t->Screen().Dump();
  const testing::TermScreen s = t->Screen();
  const int first = s.FindRow("\xe2\x8e\xbf  \xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf");
  ASSERT_GE(first, 0) << s.Dump();
  EXPECT_EQ(SecondLine(s), first + 1) << s.Dump();
  QuitIdleChat(*t);
}

}  // namespace
}  // namespace tw
