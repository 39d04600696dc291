// Custom slash commands in the chat: a command file added while the chat
// runs is picked up by /reload-cmd and expanded when typed, and the
// controller's argument completion offers a command's subcommands.

#include "harness.h"
#include "testing/chat_screen.h"
#include "testing/pty_terminal.h"

namespace tw {
namespace {

using namespace e2e;

TEST_F(RunE2E, ReloadedCustomCommandExpandsAndArgumentsComplete) {
  testing::PtyOptions opts = ColourTerminal({}, ws_);
  opts.rows = 30;
  opts.cols = 100;
  auto term = testing::PtyTerminal::Spawn(std::move(opts));
  ASSERT_TRUE(term.ok()) << term.error().Message();
  testing::PtyTerminal& t = **term;
  ASSERT_TRUE(t.WaitText("\xe2\x80\xba"));
  // The prompt takes keys while the runtime is still being built; the
  // footer names the model once it is, and the command folders were read.
  ASSERT_TRUE(t.WaitText("MODEL m"));

  fs::create_directories(JoinPath(ws_, ".tarnwick/commands"));
  std::ofstream(JoinPath(ws_, ".tarnwick/commands/review.md")) << "---\ndescription: review a file\n---\nReview $1\n";
  ASSERT_FALSE(t.Type("/reload-cmd"));
  ASSERT_FALSE(t.Key("enter"));
  ASSERT_TRUE(t.WaitText("commands reloaded: 0 \xe2\x86\x92 1 commands"));
  EXPECT_EQ(server_.request_count(), 0u) << "no model turn";

  server_.Enqueue(StreamResponse(Sse({Answer("Reviewed."), "[DONE]"})));
  ASSERT_FALSE(t.Type("/review a.txt"));
  ASSERT_FALSE(t.Key("enter"));
  ASSERT_TRUE(t.WaitText("Reviewed."));
  ASSERT_EQ(server_.request_count(), 1u);
  const std::string body = server_.requests()[0].body;
  EXPECT_NE(body.find("Review a.txt"), std::string::npos) << body;
  EXPECT_EQ(body.find("/review a.txt"), std::string::npos) << body;

  ASSERT_TRUE(t.WaitFrame([](const testing::TermScreen& s) { return !testing::ChatWorking(s); },
                          testing::PtyTerminal::kDefaultTimeout, "the idle chat"));
  // "/goal " lists the goal items; Tab takes the first.
  ASSERT_FALSE(t.Type("/goal "));
  ASSERT_TRUE(t.WaitText("show active goal and budget runtime"));
  EXPECT_TRUE(t.WaitText("pause the running goal (keeps all state)"));
  EXPECT_TRUE(t.WaitText("resume a paused goal (adds one turn slice)"));
  EXPECT_TRUE(t.WaitText("stop goal mode"));
  ASSERT_FALSE(t.Key("tab"));
  ASSERT_TRUE(t.WaitText("\xe2\x80\xba /goal status"));
  for (int i = 0; i < 12; ++i) ASSERT_FALSE(t.Key("backspace"));
  ASSERT_TRUE(t.WaitFrame([](const testing::TermScreen& s) { return s.FindRow("/goal") < 0; },
                          testing::PtyTerminal::kDefaultTimeout, "the empty composer"));
  QuitIdleChat(t);
}

}  // namespace
}  // namespace tw
