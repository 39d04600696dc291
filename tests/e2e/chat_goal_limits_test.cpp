// A goal in the interactive chat on a 100x30 pseudo-terminal, its screen read
// back through a terminal emulator: the goal's rounds run under the default
// round cap and token budget of a run, the footer shows how far the goal is
// from them while it runs, and a model that never closes its goal is stopped
// at the budget, inside a round too, with a question before it spends more.

#include <chrono>

#include "harness.h"
#include "testing/pty_terminal.h"

namespace tw {
namespace {

using namespace e2e;

// A call of read_file that reports 204,000 tokens of usage: a model that
// keeps working and never ends its turn.
std::string BusyCall() {
  return R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_r","type":"function","function":{"name":"read_file","arguments":)" +
         json::Quote(R"({"path":"a.txt"})") +
         R"(}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":200000,"completion_tokens":4000,"total_tokens":204000}})";
}

bool FooterShows(const testing::TermScreen& s, std::string_view text) {
  for (int r = s.rows() - 4; r < s.rows(); ++r) {
    if (r >= 0 && s.Row(r).find(text) != std::string::npos) return true;
  }
  return false;
}

class GoalLimitsE2E : public RunE2E {};

// With the default limits (50 rounds, 5,000,000 tokens) the footer shows the
// running goal's round and tokens against them. A round that never ends is
// stopped once its requests reach the budget: the chat asks, going on allows
// one budget more and stops at the next, and declining sends nothing more.
TEST_F(GoalLimitsE2E, AGoalThatNeverEndsStopsAtTheDefaultBudgetAndTheChatAsks) {
  server_.Enqueue(
      StreamResponse(Sse({ToolCall("call_1", "create_goal", R"({"objective":"keep going forever"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Goal set."), "[DONE]"})));
  // The first round's first request is held while the footer is read.
  server_.Enqueue(StreamResponse(Sse({BusyCall()}), testing::StreamEnd::kHold));
  server_.SetDefaultResponse(StreamResponse(Sse({BusyCall(), "[DONE]"})));
  auto t = StartChatTerminal(ColourTerminal({}, ws_));
  ASSERT_TRUE(t);

  ASSERT_FALSE(t->Type("keep going"));
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba keep going"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(server_.WaitForRequests(3));
  ASSERT_TRUE(t->WaitFrame(
      [](const testing::TermScreen& s) {
        return FooterShows(s, "Goal+Workspace") && FooterShows(s, "GOAL round 1/50 \xc2\xb7 0/5.0M tok");
      },
      testing::PtyTerminal::kDefaultTimeout, "the goal's limits in the footer"))
      << t->Screen().Dump();
  server_.ReleaseHeld();

  // 25 requests of 204,000 tokens pass the budget: the round stops there.
  ASSERT_TRUE(t->WaitText("The goal has used 5.1M of its 5.0M-token budget. Go on past the budget?"))
      << t->Screen().Dump();
  ASSERT_TRUE(t->WaitText("Go on for 5.0M more tokens")) << t->Screen().Dump();
  EXPECT_EQ(server_.request_count(), 27u);
  ASSERT_FALSE(t->Key("down"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("goal continues past its token budget")) << t->Screen().Dump();
  ASSERT_TRUE(t->WaitText("The goal has used 10.2M of its 10.0M-token budget. Go on past the budget?"))
      << t->Screen().Dump();
  EXPECT_EQ(server_.request_count(), 52u);

  // Declined: the goal stays stopped and no request follows.
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("goal stopped at its token budget")) << t->Screen().Dump();
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return s.FindRow("Go on past the budget?") < 0; },
                           testing::PtyTerminal::kDefaultTimeout, "the question answered"))
      << t->Screen().Dump();
  ASSERT_FALSE(t->Type("/goal"));
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba /goal"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("goal is paused (resource-budget)")) << t->Screen().Dump();
  EXPECT_FALSE(FooterShows(t->Screen(), "GOAL")) << t->Screen().Dump();
  EXPECT_EQ(server_.request_count(), 52u);
  QuitIdleChat(*t);
}

}  // namespace
}  // namespace tw
