// The lines a user reads while the agent works, on a real pseudo-terminal
// shown by libvterm and on a fake clock: the working line of a running turn
// and of a retry, and a subagent's progress block.

#include <gtest/gtest.h>

#include "cli/chat/chat.h"
#include "testing/tui_driver.h"

namespace tw::cli::chat {
namespace {

event::Event Ev(event::Kind kind) {
  event::Event e;
  e.kind = kind;
  return e;
}

TEST(ChatWorkingLinePty, ThinkingThenRetryingOnTheRowAboveTheFooter) {
  chatTUI chat;
  auto started = testing::TuiDriver::Start(chat, {.rows = 24, .cols = 100});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  testing::TuiDriver& t = **started;
  // The chat's clock is the program's (set while the loop waits).
  ASSERT_TRUE(t.WaitIdle());
  chat.clock = &t.clock();
  // Idle: no working line.
  EXPECT_LT(t.Screen().FindRow("thinking"), 0) << t.Screen().Dump();
  t.Send(agentEventMsg{Ev(event::Kind::kTurnStarted)});
  const std::string thinking = "  \xe2\xa3\xbe thinking\xe2\x80\xa6 (0s \xc2\xb7 Esc cancels)";
  ASSERT_TRUE(t.WaitText(thinking)) << t.Screen().Dump();
  const int row = t.Screen().FindRow(thinking);
  EXPECT_EQ(t.Screen().Row(row), thinking) << t.Screen().Dump();
  // A second later the seconds count (the spinner has moved on too).
  t.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(t.term().WaitFrame([](const testing::TermScreen& s) {
    return s.FindRow("thinking\xe2\x80\xa6 (1s \xc2\xb7 Esc cancels)") >= 0;
  })) << t.Screen().Dump();
  // Retry 2 of 5: the whole line.
  event::Event retry = Ev(event::Kind::kRetrying);
  retry.retry_attempt = 2;
  retry.retry_max = 5;
  t.Send(agentEventMsg{retry});
  ASSERT_TRUE(t.term().WaitFrame([](const testing::TermScreen& s) {
    const int r = s.FindRow("retrying (2/5)");
    return r >= 0 && s.Row(r).find("  ") == 0 && s.Row(r).ends_with("retrying (2/5)\xe2\x80\xa6 (Esc cancels)");
  })) << t.Screen().Dump();
  EXPECT_LT(t.Screen().FindRow("thinking"), 0) << t.Screen().Dump();
  EXPECT_FALSE(t.Quit());
}

TEST(ChatWorkingLinePty, ASubagentBlockShowsItsPhaseAndRunTime) {
  chatTUI chat;
  auto started = testing::TuiDriver::Start(chat, {.rows = 24, .cols = 100});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  testing::TuiDriver& t = **started;
  ASSERT_TRUE(t.WaitIdle());
  chat.clock = &t.clock();
  t.Send(agentEventMsg{Ev(event::Kind::kTurnStarted)});
  auto status = [](std::string phase, int64_t ms) {
    event::Event e = Ev(event::Kind::kToolProgress);
    e.tool.id = "sub1";
    e.tool.name = "tarnwick.subagent.status";
    e.tool.output = std::move(phase);
    e.tool.duration_ms = ms;
    return e;
  };
  t.Send(agentEventMsg{status("running", 0)});
  ASSERT_TRUE(t.WaitText("\xe2\x8e\xbf  running \xc2\xb7 0s \xc2\xb7 0s ago")) << t.Screen().Dump();
  // The elapsed tick moves its timers.
  t.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(t.WaitText("running \xc2\xb7 2s \xc2\xb7 2s ago")) << t.Screen().Dump();
  t.Send(agentEventMsg{status("retrying", 0)});
  ASSERT_TRUE(t.WaitText("retrying \xc2\xb7 2s \xc2\xb7 0s ago")) << t.Screen().Dump();
  // Done after 1,500 ms: one second, and the block no longer ticks.
  t.Send(agentEventMsg{status("completed", 1500)});
  ASSERT_TRUE(t.WaitText("completed \xe2\x9c\x93 \xc2\xb7 1s")) << t.Screen().Dump();
  t.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(t.WaitIdle());
  EXPECT_GE(t.Screen().FindRow("completed \xe2\x9c\x93 \xc2\xb7 1s"), 0) << t.Screen().Dump();
  EXPECT_EQ(t.Screen().FindRow("running \xc2\xb7"), -1) << t.Screen().Dump();
  EXPECT_FALSE(t.Quit());
}

}  // namespace
}  // namespace tw::cli::chat
