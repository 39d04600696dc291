// The transcript's mouse selection on a real pseudo-terminal: a drag copies
// the copy form of what it covers (through OSC 52 in a remote session), the
// selection shows in reverse video, a drag held on the last row scrolls one
// line per tick, and the scroll bar takes the view to the top.

#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/chat/chat.h"
#include "cli/chat/intake.h"
#include "cli/render/theme.h"
#include "testing/tui_driver.h"

namespace tw::cli::chat {
namespace {

using B = testing::MouseEvent::Button;
using A = testing::MouseEvent::Action;

// The first column of `text` on a screen row (ASCII rows only).
int ColumnOf(const testing::TermScreen& s, int row, std::string_view text) {
  for (int c = 0; c < s.cols(); ++c) {
    std::string run;
    for (int k = c; k < s.cols() && run.size() < text.size(); ++k) run += s.Cell(row, k).text;
    if (run == text) return c;
  }
  return -1;
}

TEST(ChatSelectionTerminal, DragCopiesScrollsAndTheBarMovesTheView) {
  // In a remote session every copy goes through the terminal (OSC 52). The
  // environment changes only while no other thread of the test runs.
  setenv("SSH_CONNECTION", "192.0.2.1 50000 192.0.2.2 22", 1);
  const termtext::Profile profile = render::colorProfile();
  render::setColorProfile(termtext::Profile::kTrueColor);
  chatTUI chat;
  chat.mouseCaptureOff = false;  // a remote session starts without capture
  transcriptSource src;
  src.kind = transcriptSourceAssistant;
  src.raw = "Intro.\n\n```\nint a = 1;\nint b = 2;\n```\n\nThe sum $x^2 + y^2$ grows.\n";
  chat.commitTranscriptSource(src);
  auto started = testing::TuiDriver::Start(chat, {.rows = 30, .cols = 80});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  testing::TuiDriver& t = **started;
  ASSERT_TRUE(t.WaitText("int b = 2;"));
  ASSERT_TRUE(t.WaitIdle());
  const int ra = t.Screen().FindRow("int a = 1;");
  const int rb = t.Screen().FindRow("int b = 2;");
  const int col = ColumnOf(t.Screen(), ra, "int a");
  ASSERT_GE(col, 0);

  // From the left edge over both code lines: no gutter, no indent.
  ASSERT_FALSE(t.Mouse({A::kPress, B::kLeft, ra, 0}));
  ASSERT_FALSE(t.Mouse({A::kMove, B::kLeft, rb, 40}));
  ASSERT_FALSE(t.Mouse({A::kRelease, B::kLeft, rb, 40}));
  ASSERT_TRUE(t.WaitText("copy sent via OSC 52"));
  // The terminal's clipboard write may follow the notice's frame.
  ASSERT_TRUE(t.term().WaitFrame([&](const testing::TermScreen&) { return t.term().Clipboard().has_value(); }));
  EXPECT_EQ(*t.term().Clipboard(), "int a = 1;\nint b = 2;");
  ASSERT_TRUE(t.WaitIdle());
  EXPECT_TRUE(t.Screen().Cell(ra, col).reverse);
  EXPECT_TRUE(t.Screen().Cell(rb, col + 3).reverse);
  EXPECT_FALSE(t.Screen().Cell(rb, 41).reverse);

  // Two cells inside the formula: its source, whole.
  const int rf = t.Screen().FindRow("The sum");
  const int fc = static_cast<int>(t.Screen().Row(rf).find("x"));  // ASCII before it
  ASSERT_FALSE(t.Mouse({A::kPress, B::kLeft, rf, fc + 1}));
  ASSERT_FALSE(t.Mouse({A::kMove, B::kLeft, rf, fc + 3}));
  ASSERT_FALSE(t.Mouse({A::kRelease, B::kLeft, rf, fc + 3}));
  ASSERT_TRUE(t.WaitIdle());
  EXPECT_TRUE(t.term().WaitFrame(
      [&](const testing::TermScreen&) { return t.term().Clipboard() == std::optional<std::string>("$x^2 + y^2$"); }));
  EXPECT_EQ(*t.term().Clipboard(), "$x^2 + y^2$");

  // Enough lines for the bar; the view scrolled back.
  for (int i = 0; i < 80; ++i) {
    agentEventMsg m;
    m.ev.kind = event::Kind::kNotice;
    m.ev.text = "note " + std::to_string(i);
    t.Send(tui::Msg(m));
  }
  ASSERT_TRUE(t.WaitText("note 79"));
  ASSERT_FALSE(t.Key("pgup"));
  ASSERT_TRUE(t.WaitIdle());
  const int last = t.Screen().FindRow("\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80") - 1;  // above the first rule
  ASSERT_GT(last, 2);
  const std::string top = t.Screen().Row(0);
  ASSERT_FALSE(t.Mouse({A::kPress, B::kLeft, 2, 4}));
  ASSERT_FALSE(t.Mouse({A::kMove, B::kLeft, last, 40}));
  ASSERT_TRUE(t.WaitIdle());
  EXPECT_EQ(t.Screen().Row(0), top);  // nothing moves before the tick
  int ticks = 0;
  std::string before = t.Screen().Row(last);
  while (t.Screen().FindRow("note 79") < 0) {
    ASSERT_LT(++ticks, 40) << t.Screen().Dump();
    t.Advance(std::chrono::milliseconds(80));
    ASSERT_TRUE(t.WaitIdle());
    // One line a tick: the old last row is now the one above it.
    EXPECT_EQ(t.Screen().Row(last - 1).substr(0, 40), before.substr(0, 40)) << t.Screen().Dump();
    before = t.Screen().Row(last);
  }
  EXPECT_GT(ticks, 5);
  ASSERT_FALSE(t.Mouse({A::kRelease, B::kLeft, last, 40}));
  ASSERT_TRUE(t.WaitIdle());
  // The copy is written by a command of its own, which WaitIdle does not
  // wait for: the earlier copy can still be the terminal's.
  EXPECT_TRUE(t.term().WaitFrame([&](const testing::TermScreen&) {
    const std::optional<std::string> copied = t.term().Clipboard();
    return copied && copied->find("note 79") != std::string::npos;
  })) << t.term().Clipboard().value_or("(nothing copied)");

  // A press on the bar's top row takes the view to the start.
  ASSERT_FALSE(t.Mouse({A::kPress, B::kLeft, 0, 79}));
  ASSERT_FALSE(t.Mouse({A::kRelease, B::kLeft, 0, 79}));
  ASSERT_TRUE(t.WaitText("int a = 1;"));
  EXPECT_EQ(t.Screen().FindRow("note 79"), -1);
  EXPECT_FALSE(t.Quit());
  render::setColorProfile(profile);
  unsetenv("SSH_CONNECTION");
}

}  // namespace
}  // namespace tw::cli::chat
