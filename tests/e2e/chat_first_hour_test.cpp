// What a newcomer meets in the chat's first hour, on a 100x30
// pseudo-terminal read back through a terminal emulator: the permission
// modes one key apart, subagents that can be followed, a conversation that
// stays in the terminal after the chat ends, and the small things the
// composer, the managers and the commands do.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "harness.h"
#include "testing/pty_terminal.h"

namespace tw {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

// The footer's mode tag: a row near the bottom whose first word is the tag.
bool ModeIs(const testing::TermScreen& s, std::string_view tag) {
  for (int r = s.rows() - 1; r >= 0 && r >= s.rows() - 4; --r) {
    const std::string row = s.Row(r);
    const size_t at = row.find_first_not_of(' ');
    if (at != std::string::npos && row.compare(at, tag.size() + 1, std::string(tag) + " ") == 0 &&
        row.find("\xc2\xb7") != std::string::npos) {
      return true;
    }
  }
  return false;
}

class FirstHourE2E : public RunE2E {
 protected:
  ::testing::AssertionResult WaitMode(testing::PtyTerminal& t, std::string tag) {
    return t.WaitFrame([tag](const testing::TermScreen& s) { return ModeIs(s, tag); },
                       testing::PtyTerminal::kDefaultTimeout, "the footer says " + tag);
  }
  static void Enter(testing::PtyTerminal& t, std::string_view text) {
    ASSERT_FALSE(t.Type(text));
    ASSERT_TRUE(t.WaitText("\xe2\x80\xba " + std::string(text))) << t.Screen().Dump();
    ASSERT_FALSE(t.Key("enter"));
  }
};

constexpr std::string_view kFullAccess = "Switch to full access?";

// Shift+Tab walks the modes in the footer's order (read-only, workspace,
// full access, plan); only the step into full access asks, and declining it
// goes on to plan mode. "/plan" goes there at once, and "/plan <task>"
// sends the task in plan mode.
TEST_F(FirstHourE2E, ShiftTabReachesPlanModeAndPlanEntersIt) {
  server_.Enqueue(StreamResponse(Sse({Answer("Planned."), "[DONE]"})));
  auto t = StartChatTerminal(ColourTerminal({}, ws_));
  ASSERT_TRUE(t);
  ASSERT_TRUE(WaitMode(*t, "Workspace")) << t->Screen().Dump();

  ASSERT_FALSE(t->Key("shift+tab"));
  ASSERT_TRUE(t->WaitText(kFullAccess)) << t->Screen().Dump();
  EXPECT_TRUE(t->Screen().Contains("n or Shift+Tab goes on")) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("n"));
  ASSERT_TRUE(WaitMode(*t, "Plan")) << t->Screen().Dump();
  EXPECT_FALSE(t->Screen().Contains(kFullAccess));
  ASSERT_FALSE(t->Key("shift+tab"));
  ASSERT_TRUE(WaitMode(*t, "Read only")) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("shift+tab"));
  ASSERT_TRUE(WaitMode(*t, "Workspace")) << t->Screen().Dump();
  EXPECT_FALSE(t->Screen().Contains(kFullAccess));

  // Accepted, full access comes next, and the following step is plan mode
  // without a question.
  ASSERT_FALSE(t->Key("shift+tab"));
  ASSERT_TRUE(t->WaitText(kFullAccess));
  ASSERT_FALSE(t->Key("y"));
  ASSERT_TRUE(WaitMode(*t, "YOLO")) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("shift+tab"));
  ASSERT_TRUE(WaitMode(*t, "Plan")) << t->Screen().Dump();
  EXPECT_FALSE(t->Screen().Contains(kFullAccess));
  ASSERT_FALSE(t->Key("shift+tab"));
  ASSERT_TRUE(WaitMode(*t, "Read only"));
  ASSERT_FALSE(t->Key("shift+tab"));
  ASSERT_TRUE(WaitMode(*t, "Workspace"));

  // Esc takes the question back: the mode stays.
  ASSERT_FALSE(t->Key("shift+tab"));
  ASSERT_TRUE(t->WaitText(kFullAccess));
  ASSERT_FALSE(t->Key("esc"));
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return !s.Contains(kFullAccess); }));
  EXPECT_TRUE(ModeIs(t->Screen(), "Workspace")) << t->Screen().Dump();

  Enter(*t, "/plan");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(t->WaitText("plan mode on")) << t->Screen().Dump();
  ASSERT_TRUE(WaitMode(*t, "Plan")) << t->Screen().Dump();
  EXPECT_EQ(server_.request_count(), 0u);

  Enter(*t, "/plan outline a.txt");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(t->WaitText("Planned.")) << t->Screen().Dump();
  ASSERT_EQ(server_.request_count(), 1u);
  const std::string body = server_.requests()[0].body;
  EXPECT_NE(body.find("[Plan mode"), std::string::npos) << body;
  EXPECT_NE(body.find("outline a.txt"), std::string::npos) << body;
  EXPECT_EQ(body.find("/plan"), std::string::npos) << body;
  // The plan waits for approval; asking for a revision keeps plan mode.
  ASSERT_TRUE(t->WaitText("Enter select")) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("2"));
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return s.FindRow("Exit without executing") < 0; }, 30s,
                           "the plan approval answered"))
      << t->Screen().Dump();
  ASSERT_TRUE(WaitMode(*t, "Plan")) << t->Screen().Dump();
  QuitIdleChat(*t);
}

// A backslash before Enter adds a line instead of sending, as in a shell;
// the two lines go out as one message.
TEST_F(FirstHourE2E, BackslashEnterAddsALine) {
  server_.Enqueue(StreamResponse(Sse({Answer("Two lines."), "[DONE]"})));
  auto t = StartChatTerminal(ColourTerminal({}, ws_));
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Type("one\\"));
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba one\\"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_FALSE(t->Type("two"));
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) {
    const int first = s.FindRow("\xe2\x80\xba one");
    return first >= 0 && s.Row(first + 1).find("two") != std::string::npos && !s.Contains("one\\");
  })) << t->Screen().Dump();
  EXPECT_EQ(server_.request_count(), 0u);
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("Two lines.")) << t->Screen().Dump();
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_NE(server_.requests()[0].body.find("one\\ntwo"), std::string::npos) << server_.requests()[0].body;
  QuitIdleChat(*t);
}

}  // namespace
}  // namespace tw
