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
#include "testing/chat_screen.h"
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

// A server whose program does not exist: the manager's row says it failed
// and why once Reconnect has tried it, the detail names the reason, and
// nothing is left at the transcript's left edge after the manager closes.
TEST_F(FirstHourE2E, TheMCPManagerShowsWhyAServerCannotStart) {
  std::ofstream(home_.Join("home/.tarnwick/config.toml"), std::ios::app)
      << "[[plugins]]\nname = \"ghost\"\ncommand = \"/nonexistent/ghost-server\"\n";
  auto t = StartChatTerminal(ColourTerminal({}, ws_));
  ASSERT_TRUE(t);
  Enter(*t, "/mcp");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(t->WaitText("1 servers")) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("Ghost MCP Server")) << t->Screen().Dump();
  ASSERT_TRUE(t->WaitText("1. Reconnect")) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("1"));
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return s.Contains("\xe2\x9c\x95 failed"); }, 60s,
                           "the detail says failed"))
      << t->Screen().Dump();
  ASSERT_TRUE(t->WaitText("Error:")) << t->Screen().Dump();
  // The whole reason is one key away.
  ASSERT_TRUE(t->WaitText("2. View logs")) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("2"));
  ASSERT_TRUE(t->WaitText("/nonexistent/ghost-server: no such file")) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("esc"));
  ASSERT_TRUE(t->WaitText("1. Retry")) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("esc"));
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) {
    const int row = s.FindRow("ghost ");
    return row >= 0 && s.Row(row).find("\xe2\x9c\x95 failed \xc2\xb7 ") != std::string::npos &&
           s.Row(row).find("no such file") != std::string::npos;
  })) << t->Screen().Dump();
  // Tried again: still failed, with its reason.
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("1. Retry"));
  ASSERT_FALSE(t->Key("1"));
  ASSERT_FALSE(t->Key("esc"));
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) {
    const int row = s.FindRow("ghost ");
    return row >= 0 && s.Row(row).find("no such file") != std::string::npos && !s.Contains("starts on first use");
  })) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("q"));
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return !s.Contains("Manage MCP servers"); }))
      << t->Screen().Dump();
  // What the attempts said sits inside the transcript's margin.
  const testing::TermScreen s = t->Screen();
  for (int r = 0; r < s.rows(); ++r) {
    const std::string row = s.Row(r);
    if (row.find("no such file") != std::string::npos || row.find("ghost") != std::string::npos) {
      EXPECT_TRUE(row.starts_with("  ")) << s.Dump();
    }
  }
  QuitIdleChat(*t);
}

// A resumed chat shows what the user wrote, not the environment block the
// host put before it.
TEST_F(FirstHourE2E, AResumedChatHidesTheEnvironmentBlock) {
  std::string config = home_.ReadFile("home/.tarnwick/config.toml");
  config.erase(config.find(kNoEnvironmentProbes), kNoEnvironmentProbes.size());
  home_.WriteFile("home/.tarnwick/config.toml", config, 0600);
  server_.Enqueue(StreamResponse(Sse({Answer("Hello back."), "[DONE]"})));
  Outcome o = Run({"run", "hello there"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_NE(server_.requests()[0].body.find("## Environment"), std::string::npos);
  auto t = StartChatTerminal(ColourTerminal({"--continue"}, ws_));
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitText("Hello back.")) << t->Screen().Dump();
  ASSERT_TRUE(t->WaitText("hello there")) << t->Screen().Dump();
  for (std::string_view hidden : {"session-context", "## Environment", "Environment", "OS: linux"}) {
    EXPECT_FALSE(t->Screen().Contains(hidden)) << hidden << "\n" << t->Screen().Dump();
  }
  QuitIdleChat(*t);
}

// "/preset" lists every preset, the session's marked.
TEST_F(FirstHourE2E, PresetListsEveryPreset) {
  fs::create_directories(JoinPath(ws_, ".tarnwick/presets"));
  std::ofstream(JoinPath(ws_, ".tarnwick/presets/reviewer.md"))
      << "---\nname: Reviewer\ndescription: reads and reports\ntools: [read_file]\n---\nReview only.\n";
  fs::create_directories(home_.Join("home/.tarnwick/presets"));
  std::ofstream(home_.Join("home/.tarnwick/presets/scribe.md"))
      << "---\nname: Scribe\ndescription: writes notes\n---\nWrite notes.\n";
  auto t = StartChatTerminal(ColourTerminal({}, ws_));
  ASSERT_TRUE(t);
  Enter(*t, "/preset");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(t->WaitText("reviewer [project]")) << t->Screen().Dump();
  EXPECT_TRUE(t->Screen().Contains("default * [builtin]")) << t->Screen().Dump();
  EXPECT_TRUE(t->Screen().Contains("scribe [user]")) << t->Screen().Dump();
  QuitIdleChat(*t);
}

// The "/" menu offers the custom commands from the start; one that shares
// a skill's name says that it runs instead of the skill, and running it says
// so again.
TEST_F(FirstHourE2E, TheSlashMenuOffersCustomCommands) {
  fs::create_directories(JoinPath(ws_, ".tarnwick/commands"));
  std::ofstream(JoinPath(ws_, ".tarnwick/commands/deploy.md"))
      << "---\ndescription: ship the build\n---\nDeploy $ARGUMENTS now.\n";
  std::ofstream(JoinPath(ws_, ".tarnwick/commands/review.md"))
      << "---\ndescription: my own review\n---\nReview $ARGUMENTS my way.\n";
  server_.Enqueue(StreamResponse(Sse({Answer("Reviewed."), "[DONE]"})));
  auto t = StartChatTerminal(ColourTerminal({}, ws_));
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Type("/dep"));
  ASSERT_TRUE(t->WaitText("ship the build")) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("esc"));
  ASSERT_FALSE(t->Key("esc"));
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return s.FindRow("\xe2\x80\xba /dep") < 0; }))
      << t->Screen().Dump();
  ASSERT_FALSE(t->Type("/review"));
  ASSERT_TRUE(t->WaitText("runs instead of the skill of this name")) << t->Screen().Dump();
  EXPECT_EQ(RowsShowing(t->Screen(), "/review "), 1) << t->Screen().Dump();
  ASSERT_FALSE(t->Type(" a.txt"));
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba /review a.txt"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("Reviewed.")) << t->Screen().Dump();
  EXPECT_TRUE(t->Screen().Contains("/review runs your custom command")) << t->Screen().Dump();
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_NE(server_.requests()[0].body.find("Review a.txt my way."), std::string::npos) << server_.requests()[0].body;
  QuitIdleChat(*t);
}

// Switching a skill off refreshes the session without saying the model
// changed.
TEST_F(FirstHourE2E, DisablingASkillSaysSoAndNotASwitch) {
  auto t = StartChatTerminal(ColourTerminal({}, ws_));
  ASSERT_TRUE(t);
  Enter(*t, "/skills disable review");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(t->WaitText("disabled skill review")) << t->Screen().Dump();
  ASSERT_TRUE(t->WaitText("skills refreshed")) << t->Screen().Dump();
  EXPECT_FALSE(t->Screen().Contains("switched to")) << t->Screen().Dump();
  QuitIdleChat(*t);
}

// After "/rewind" the turn's prompt is back in the composer, selected: new
// typing takes its place rather than joining it.
TEST_F(FirstHourE2E, RewindLeavesThePromptToReplace) {
  server_.Enqueue(StreamResponse(Sse({Answer("One."), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Two."), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Three."), "[DONE]"})));
  auto t = StartChatTerminal(ColourTerminal({}, ws_));
  ASSERT_TRUE(t);
  auto idle = [&] {
    return t->WaitFrame([](const testing::TermScreen& s) { return !testing::ChatWorking(s); },
                        testing::PtyTerminal::kDefaultTimeout, "the idle chat");
  };
  Enter(*t, "first question");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(t->WaitText("One."));
  ASSERT_TRUE(idle());
  Enter(*t, "second question");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(t->WaitText("Two."));
  ASSERT_TRUE(idle());

  Enter(*t, "/rewind");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(t->WaitText("pick a turn")) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("Conversation only")) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("c"));
  ASSERT_TRUE(t->WaitFrame(
      [](const testing::TermScreen& s) { return s.FindRow("pick a turn") < 0 || s.FindRow("Enter/y confirm") >= 0; },
      30s, "the picker applied"))
      << t->Screen().Dump();
  if (t->Screen().FindRow("Enter/y confirm") >= 0) {
    ASSERT_FALSE(t->Key("y"));
  }
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba second question")) << t->Screen().Dump();

  ASSERT_FALSE(t->Type("new words"));
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba new words")) << t->Screen().Dump();
  EXPECT_FALSE(t->Screen().Contains("second questionnew")) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("Three.")) << t->Screen().Dump();
  ASSERT_EQ(server_.request_count(), 3u);
  const std::string last = server_.requests()[2].body;
  EXPECT_NE(last.find("new words"), std::string::npos) << last;
  EXPECT_EQ(last.find("second question"), std::string::npos) << last;
  QuitIdleChat(*t);
}

// A spawn's card says what it does; each child shows its title and its
// state as it changes, with its own tool calls under it and no usage line
// of its own.
TEST_F(FirstHourE2E, SubagentsCanBeFollowed) {
  std::ofstream(home_.Join("home/.tarnwick/config.toml"), std::ios::app) << "[agent]\nmax_subagent_concurrency = 1\n";
  const std::string spawn =
      R"({"action":"call","capability_id":"tool:spawn_agents","arguments":{"tasks":[)"
      R"({"title":"look","task":"Read a.txt","read_only":true},{"title":"scan","task":"List files","read_only":true}]}})";
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_s", "use_capability", spawn), "[DONE]"})));
  // One child at a time: the first reads a file and answers, the second is
  // held while it answers.
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_r", "read_file", R"({"path":"a.txt"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("found alpha"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({R"({"choices":[{"delta":{"content":"listing"}}]})"}), StreamEnd::kHold));
  server_.Enqueue(StreamResponse(Sse({Answer("Both done."), "[DONE]"})));
  auto t = StartChatTerminal(ColourTerminal({}, ws_));
  ASSERT_TRUE(t);
  Enter(*t, "survey the tree");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(t->WaitText("Subagents(look, scan)")) << t->Screen().Dump();
  ASSERT_TRUE(server_.WaitForRequests(4));
  // The child that ran first is the one whose task the second request
  // holds; the children are listed in the order of the call's tasks.
  const bool look_first = server_.requests()[1].body.find("Read a.txt") != std::string::npos;
  const std::string first = look_first ? "look \xc2\xb7 " : "scan \xc2\xb7 ";
  const std::string second = look_first ? "scan \xc2\xb7 " : "look \xc2\xb7 ";
  ASSERT_TRUE(t->WaitFrame(
      [&](const testing::TermScreen& s) {
        const int a = s.FindRow(first), b = s.FindRow(second);
        return a >= 0 && b >= 0 && s.Row(a).find("completed \xe2\x9c\x93 \xc2\xb7 0s") != std::string::npos &&
               s.Row(b).find("responding") != std::string::npos;
      },
      testing::PtyTerminal::kDefaultTimeout, "one child done, the other answering"))
      << t->Screen().Dump();
  {
    const testing::TermScreen s = t->Screen();
    const int card = s.FindRow("Subagents(look, scan)");
    const int look = s.FindRow("look \xc2\xb7 "), scan = s.FindRow("scan \xc2\xb7 ");
    const int a = s.FindRow(first), read = s.FindRow("Read(a.txt)");
    EXPECT_TRUE(card >= 0 && card < look && look < scan) << s.Dump();
    // The first child's own call is under it, deeper than its line.
    EXPECT_EQ(read, a + 1) << s.Dump();
    EXPECT_TRUE(s.Row(read).starts_with("       \xe2\x97\x8f Read(a.txt)")) << s.Dump();
    EXPECT_FALSE(s.Contains("MCP(tool:spawn_agents)")) << s.Dump();
    EXPECT_FALSE(s.Contains("\xe2\x97\x8f subagent")) << s.Dump();
  }
  server_.ReleaseHeld();
  ASSERT_TRUE(t->WaitText("Both done.")) << t->Screen().Dump();
  ASSERT_TRUE(t->WaitFrame([&](const testing::TermScreen& s) {
    const int b = s.FindRow(second);
    return b >= 0 && s.Row(b).find("responding") == std::string::npos;
  })) << t->Screen().Dump();
  // Only the chat's own turn has a usage line.
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return !testing::ChatWorking(s); }));
  ASSERT_TRUE(t->WaitText("TURN ")) << t->Screen().Dump();
  EXPECT_EQ(RowsShowing(t->Screen(), "TURN "), 1) << t->Screen().Dump();
  QuitIdleChat(*t);
}

// When the chat ends the conversation stays on the normal screen, where the
// terminal keeps it.
TEST_F(FirstHourE2E, TheConversationStaysInTheTerminalAfterExit) {
  server_.Enqueue(StreamResponse(Sse({Answer("The answer stays."), "[DONE]"})));
  auto t = StartChatTerminal(ColourTerminal({}, ws_));
  ASSERT_TRUE(t);
  Enter(*t, "what stays?");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(t->WaitText("The answer stays."));
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return !testing::ChatWorking(s); }));
  Enter(*t, "/exit");
  if (HasFatalFailure()) return;
  std::optional<testing::ExitStatus> st = t->WaitExit();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->success()) << st->Describe();
  // What the program wrote after its last frame.
  const testing::TermScreen s = t->Snapshot();
  EXPECT_FALSE(s.Modes().alt_screen) << s.Dump();
  std::string all;
  for (const std::string& row : s.Scrollback()) all += row + "\n";
  all += s.Text();
  const size_t asked = all.find("\xe2\x80\xba what stays?");
  const size_t answered = all.find("The answer stays.");
  EXPECT_NE(asked, std::string::npos) << all;
  EXPECT_NE(answered, std::string::npos) << all;
  EXPECT_LT(asked, answered) << all;
}

}  // namespace
}  // namespace tw
