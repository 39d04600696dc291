// /goal and plan mode in the interactive chat on a 100x30 pseudo-terminal,
// its screen read back through a terminal emulator: the goal command starts
// its turn without reaching the model as typed, Shift+Tab into plan mode
// clears the goal and keeps the model from writing, and a resumed run of the
// same session is still in plan mode.

#include <chrono>
#include <filesystem>
#include <regex>

#include "harness.h"
#include "testing/chat_screen.h"
#include "testing/pty_terminal.h"

namespace tw {
namespace {

using namespace e2e;

std::string Text(const std::string& text) {
  return R"({"choices":[{"delta":{"content":)" + json::Quote(text) + "}}]}";
}

bool FooterTag(const testing::TermScreen& s, std::string_view tag) {
  for (int r = s.rows() - 8; r < s.rows(); ++r) {
    if (r >= 0 && s.Row(r).find(tag) != std::string::npos) return true;
  }
  return false;
}

class GoalPlanChatE2E : public RunE2E {
 protected:
  std::string OnlySessionID() {
    auto list = Store().List(Background(), "", 100);
    EXPECT_TRUE(list.ok());
    if (!list.ok() || list->sessions.empty()) return "";
    EXPECT_EQ(list->sessions.size(), 1u);
    return list->sessions.front().session_id;
  }
  // The payloads of the session's "plan/state" events.
  std::vector<std::string> PlanStates(const std::string& id) {
    std::vector<std::string> out;
    auto s = Store().Open(id, session::kAccessRead);
    EXPECT_TRUE(s.ok());
    if (!s.ok()) return out;
    auto page = (*s)->Read(Background(), 0, 1000);
    EXPECT_TRUE(page.ok());
    if (page.ok()) {
      for (const session::Commit& c : page->commits) {
        for (const session::Event& e : c.events) {
          if (e.kind == "plan/state") out.push_back(e.payload.str());
        }
      }
    }
    (void)(*s)->Close(Background());
    return out;
  }
};

constexpr std::string_view kPlanRefusal = "plan mode forbids workspace mutations until the plan is approved";

TEST_F(GoalPlanChatE2E, GoalCommandPlanModeAndResumeKeepTheWorkspaceUnchanged) {
  const std::string target = JoinPath(ws_, "notes.md");
  const std::string write_args = R"({"path":"notes.md","content":"written"})";
  // The goal's first turn is held while the switch is made.
  server_.Enqueue(StreamResponse(Sse({Text("Working on it.")}), StreamEnd::kHold));
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_1", "write_file", write_args), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Planned instead."), "[DONE]"})));
  auto t = StartChatTerminal(ColourTerminal({}, ws_));
  ASSERT_TRUE(t);

  ASSERT_FALSE(t->Type("/goal   Ship It  "));
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba /goal   Ship It"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("goal set \xe2\x86\x92 Ship It")) << t->Screen().Dump();
  ASSERT_TRUE(server_.WaitForRequests(1));
  EXPECT_NE(server_.requests()[0].body.find("Start pursuing the active goal now."), std::string::npos)
      << server_.requests()[0].body;
  EXPECT_EQ(server_.requests()[0].body.find("/goal"), std::string::npos) << server_.requests()[0].body;

  // From workspace-write, Shift+Tab asks about full access; going on
  // declines it and reaches plan mode, which clears the goal and ends its
  // turn.
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return FooterTag(s, "Workspace"); }));
  ASSERT_FALSE(t->Key("shift+tab"));
  ASSERT_TRUE(t->WaitText("Switch to full access?")) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("shift+tab"));
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return FooterTag(s, "Plan"); },
                           testing::PtyTerminal::kDefaultTimeout, "plan mode in the footer"))
      << t->Screen().Dump();
  server_.ReleaseHeld();
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return !testing::ChatWorking(s); },
                           testing::PtyTerminal::kDefaultTimeout, "the goal's turn ended"))
      << t->Screen().Dump();

  // A turn in plan mode: the model's write is refused.
  ASSERT_FALSE(t->Type("write notes.md"));
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba write notes.md"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("Planned instead.")) << t->Screen().Dump();
  ASSERT_EQ(server_.request_count(), 3u);
  EXPECT_NE(server_.requests()[1].body.find("[Plan mode"), std::string::npos) << server_.requests()[1].body;
  const std::string refused = server_.requests()[2].body;
  EXPECT_NE(refused.find("call_1"), std::string::npos) << refused;
  EXPECT_NE(refused.find(kPlanRefusal), std::string::npos) << refused;
  EXPECT_FALSE(std::filesystem::exists(target));
  // The refused write draws no change: its card, no diff of the content it
  // carried.
  EXPECT_GE(t->Screen().FindRow("\xe2\x97\x8f Write(notes.md)"), 0) << t->Screen().Dump();
  EXPECT_EQ(t->Screen().FindRow("written"), -1) << t->Screen().Dump();

  // The plan it ended with waits for approval; asking for a revision keeps
  // plan mode. Keys that arrive just after the banner opens are typing, so
  // "2" is pressed once the banner names its keys.
  ASSERT_TRUE(t->WaitText("Exit without executing"));
  ASSERT_TRUE(t->WaitText("Enter select")) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("2"));
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return s.FindRow("Exit without executing") < 0; },
                           std::chrono::seconds(30), "the plan approval answered"))
      << t->Screen().Dump();
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return FooterTag(s, "Plan"); }));

  // The goal was cleared with the switch: no round followed, and the status
  // says there is none.
  ASSERT_FALSE(t->Type("/goal status"));
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba /goal status"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("goal: none")) << t->Screen().Dump();
  EXPECT_EQ(server_.request_count(), 3u);
  QuitIdleChat(*t);
  if (HasFatalFailure()) return;

  const std::string id = OnlySessionID();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(PlanStates(id), (std::vector<std::string>{R"({"enabled":true})"}));

  // The session resumed headless is still in plan mode: its write is
  // refused as well.
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_2", "write_file", write_args), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Still planning."), "[DONE]"})));
  Outcome again = Run({"run", "--resume", id, "go on"});
  ASSERT_EQ(again.code, 0) << again.err;
  ASSERT_EQ(server_.request_count(), 5u);
  const std::string fifth = server_.requests()[4].body;
  EXPECT_NE(fifth.find("call_2"), std::string::npos) << fifth;
  EXPECT_NE(fifth.find(kPlanRefusal), std::string::npos) << fifth;
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(PlanStates(id), (std::vector<std::string>{R"({"enabled":true})"}));
}

// A goal the model sets in the chat and then answers plainly, forever: at
// the configured round cap the chat asks before going past it, the first
// choice stopping it; declined, no further round reaches the model and the
// goal stays stopped at the cap.
TEST_F(GoalPlanChatE2E, AtTheRoundCapTheChatAsksAndDecliningStopsTheGoal) {
  const std::string config = home_.ReadFile("home/.tarnwick/config.toml");
  const size_t providers = config.find("[[providers]]");
  ASSERT_NE(providers, std::string::npos);
  home_.WriteFile("home/.tarnwick/config.toml",
                  config.substr(0, providers) + "[agent]\nmax_goal_rounds = 2\n" + config.substr(providers), 0600);
  server_.Enqueue(
      StreamResponse(Sse({ToolCall("call_1", "create_goal", R"({"objective":"keep going forever"})"), "[DONE]"})));
  server_.SetDefaultResponse(StreamResponse(Sse({Answer("Still going."), "[DONE]"})));
  auto t = StartChatTerminal(ColourTerminal({}, ws_));
  ASSERT_TRUE(t);

  ASSERT_FALSE(t->Type("keep going"));
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba keep going"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("The goal has run 2 automatic rounds, its cap. Go on past the cap?")) << t->Screen().Dump();
  ASSERT_TRUE(t->WaitText("Go on for 2 more rounds")) << t->Screen().Dump();
  // The person's turn (the goal's creation and its answer) and two rounds.
  EXPECT_EQ(server_.request_count(), 4u);
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("goal stopped at its round cap")) << t->Screen().Dump();
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return s.FindRow("Go on past the cap?") < 0; },
                           testing::PtyTerminal::kDefaultTimeout, "the question answered"))
      << t->Screen().Dump();

  ASSERT_FALSE(t->Type("/goal"));
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba /goal"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("goal is paused (round-cap)")) << t->Screen().Dump();
  EXPECT_EQ(server_.request_count(), 4u);
  QuitIdleChat(*t);
}

// A goal with its own round limit that the model answers plainly: the chat
// says that the limit stopped it, and /goal shows it stopped. A goal the
// model completes stays on /goal as complete.
TEST_F(GoalPlanChatE2E, AGoalStoppedAtItsOwnLimitIsToldAndACompletedGoalIsShown) {
  server_.Enqueue(StreamResponse(
      Sse({ToolCall("call_1", "create_goal", R"({"objective":"keep going","max_goal_rounds":1})"), "[DONE]"})));
  server_.SetDefaultResponse(StreamResponse(Sse({Answer("Still going."), "[DONE]"})));
  auto t = StartChatTerminal(ColourTerminal({}, ws_));
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Type("keep going"));
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba keep going"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("Goal stopped: it reached its own limit of 1 automatic rounds.")) << t->Screen().Dump();
  // The person's turn (the goal's creation and its answer) and one round.
  EXPECT_EQ(server_.request_count(), 3u);
  ASSERT_FALSE(t->Type("/goal"));
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba /goal"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("goal: keep going")) << t->Screen().Dump();
  ASSERT_TRUE(t->WaitText("goal is paused (round-limit)")) << t->Screen().Dump();

  // A second goal, completed by the model in its first round.
  server_.Enqueue(
      StreamResponse(Sse({ToolCall("call_2", "create_goal", R"({"objective":"write the notes"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Set."), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_3", "get_goal", "{}")}), StreamEnd::kHold));
  ASSERT_FALSE(t->Type("/goal clear"));
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba /goal clear"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("goal cleared")) << t->Screen().Dump();
  ASSERT_FALSE(t->Type("write the notes"));
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba write the notes"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(server_.WaitForRequests(6));
  // The round's prompt names the new goal last.
  const std::string round = server_.requests()[5].body;
  const std::regex goal_ref(R"(goalId\\":\\"([0-9a-f]{32})\\",\\"revision\\":(\d+))");
  std::string id, revision;
  for (auto it = std::sregex_iterator(round.begin(), round.end(), goal_ref); it != std::sregex_iterator(); ++it) {
    id = (*it)[1];
    revision = (*it)[2];
  }
  ASSERT_FALSE(id.empty()) << round;
  server_.Enqueue(
      StreamResponse(Sse({ToolCall("call_4", "update_goal",
                                   R"({"goal_id":")" + id + R"(","revision":)" + revision + R"(,"action":"complete"})"),
                          "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("The notes are written."), "[DONE]"})));
  server_.ReleaseHeld();
  ASSERT_TRUE(t->WaitText("The notes are written.")) << t->Screen().Dump();
  ASSERT_FALSE(t->Type("/goal status"));
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba /goal status"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("goal: write the notes")) << t->Screen().Dump();
  ASSERT_TRUE(t->WaitText("goal is complete \xe2\x80\x94 set a new one with /goal <objective>")) << t->Screen().Dump();
  EXPECT_EQ(t->Screen().FindRow("goal: none"), -1) << t->Screen().Dump();
  QuitIdleChat(*t);
}

}  // namespace
}  // namespace tw
