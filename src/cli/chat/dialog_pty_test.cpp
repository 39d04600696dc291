// The chat's dialogs on a real pseudo-terminal: an approval answered with
// a key, and the rewind picker opened by Esc Esc.

#include <gtest/gtest.h>

#include <atomic>

#include "checkpoint/records.h"
#include "cli/chat/chat.h"
#include "testing/recording_session.h"
#include "testing/tui_driver.h"

namespace tw::cli::chat {
namespace {

TEST(ChatDialogTerminal, ApprovalAndRewind) {
  chatTUI chat;
  auto session = std::make_shared<testing::RecordingSession>();
  checkpoint::Meta m;
  m.turn = 0;
  m.prompt = "first prompt";
  session->SetCheckpoints({m});
  chat.ctrl = session;
  // The dialogs' clock moves only when the test moves it: every second Esc
  // is in time.
  std::atomic<int64_t> now{0};
  chat.nowMillis = [&now] { return now.load(); };
  auto started = testing::TuiDriver::Start(chat, {.rows = 30, .cols = 80});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  testing::TuiDriver& t = **started;
  // The banner's times on the program's clock, which stamps the keys it
  // reads (set while the loop waits, before anything reads it).
  ASSERT_TRUE(t.WaitIdle());
  chat.clock = &t.clock();

  agentEventMsg ev;
  ev.ev.kind = event::Kind::kApprovalRequest;
  ev.ev.approval.id = "call-1";
  ev.ev.approval.tool = "bash";
  ev.ev.approval.subject = "git status --short";
  t.Send(tui::Msg(ev));
  ASSERT_TRUE(t.WaitText("Will call tool bash git status --short."));
  ASSERT_TRUE(t.WaitText("Allow Bash(git status:*) for this session"));
  // A key within the guard after the banner's first frame answers nothing;
  // a lone key answers once its typing window has passed; a session-wide
  // answer waits for its confirming key.
  ASSERT_FALSE(t.Key("enter"));
  ASSERT_TRUE(t.WaitIdle());
  EXPECT_TRUE(session->calls().empty());
  t.Advance(std::chrono::milliseconds(400));
  ASSERT_FALSE(t.Key("a"));
  ASSERT_TRUE(t.WaitIdle());
  EXPECT_EQ(t.Screen().FindRow("Press a again"), -1);
  t.Advance(std::chrono::milliseconds(400));
  ASSERT_TRUE(t.WaitText("Press a again"));
  ASSERT_FALSE(t.Key("a"));
  ASSERT_TRUE(t.WaitIdle());
  t.Advance(std::chrono::milliseconds(400));
  ASSERT_TRUE(t.WaitIdle());
  EXPECT_EQ(session->calls(), std::vector<std::string>{"Approve(call-1,1,1,0)"});
  EXPECT_TRUE(t.term().WaitFrame([](const testing::TermScreen& s) { return s.FindRow("Permission required") < 0; }));

  // A lone ESC is a key once the decoder's wait has passed.
  auto esc = [&] {
    ASSERT_FALSE(t.Key("esc"));
    ASSERT_TRUE(t.WaitIdle());
    t.Advance(std::chrono::milliseconds(60));
    ASSERT_TRUE(t.WaitIdle());
  };
  esc();
  esc();
  ASSERT_TRUE(t.WaitText("Rewind \xe2\x80\x94 pick a turn"));
  ASSERT_TRUE(t.WaitText("1. first prompt"));
  esc();
  EXPECT_TRUE(t.term().WaitFrame([](const testing::TermScreen& s) { return s.FindRow("pick a turn") < 0; }));
  EXPECT_FALSE(t.Quit());
}

}  // namespace
}  // namespace tw::cli::chat
