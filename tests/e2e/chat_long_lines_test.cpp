// Long lines of an answer in the interactive chat on a 100x30
// pseudo-terminal, its screen read back through a terminal emulator: a URL
// or a code line wider than the screen is wrapped over several rows, and a
// copy of it gives the original text, whole.

#include <chrono>
#include <string>

#include "harness.h"
#include "testing/chat_screen.h"
#include "testing/pty_terminal.h"

namespace tw {
namespace {

using namespace e2e;
using B = testing::MouseEvent::Button;
using A = testing::MouseEvent::Action;

class LongLinesE2E : public RunE2E {};

// A 250-character URL in a paragraph and a code line of 190 characters,
// each wrapped over rows on a 100-column screen: a drag over the rows copies
// the URL (with the words after it) and the code line as written, each on
// one line, with no indent, gutter or line break of the screen's.
TEST_F(LongLinesE2E, AWrappedURLOrCodeLineCopiesWhole) {
  std::string url = "https://example.com/very/long/path?";
  for (int i = 0; url.size() < 250; ++i) url += "k" + std::to_string(i) + "=v" + std::to_string(i) + "&";
  std::string code = "const int table[] = {";
  for (int i = 0; code.size() < 186; ++i) code += std::to_string(i * 7) + ", ";
  code += "0};";
  server_.Enqueue(StreamResponse(Sse({Answer("See " + url + " for it.\n\n```cpp\n" + code + "\n```\n"), "[DONE]"})));
  auto t = StartChatTerminal(ColourTerminal({}, ws_));
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Type("link"));
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba link"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("for it.")) << t->Screen().Dump();
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return !testing::ChatWorking(s); }));
  const testing::TermScreen s = t->Screen();
  const int top = s.FindRow("https://");
  const int end = s.FindRow("for it.");
  ASSERT_GE(top, 0) << s.Dump();
  EXPECT_EQ(end, top + 2) << s.Dump();  // three rows

  ASSERT_FALSE(t->Mouse({A::kPress, B::kLeft, top, 0}));
  ASSERT_FALSE(t->Mouse({A::kMove, B::kLeft, end, 98}));
  ASSERT_FALSE(t->Mouse({A::kRelease, B::kLeft, end, 98}));
  ASSERT_TRUE(t->WaitFrame([&](const testing::TermScreen&) { return t->Clipboard().has_value(); },
                           testing::PtyTerminal::kDefaultTimeout, "a copy"))
      << t->Screen().Dump();
  EXPECT_EQ(*t->Clipboard(), url + " for it.");

  const int c0 = s.FindRow("const int");
  ASSERT_GE(c0, 0) << s.Dump();
  EXPECT_EQ(s.FindRow("0};"), c0 + 1) << s.Dump();  // wrapped onto the next row
  ASSERT_FALSE(t->Mouse({A::kPress, B::kLeft, c0 + 1, 5}));
  ASSERT_FALSE(t->Mouse({A::kMove, B::kLeft, c0 + 1, 9}));
  ASSERT_FALSE(t->Mouse({A::kRelease, B::kLeft, c0 + 1, 9}));
  ASSERT_TRUE(
      t->WaitFrame([&](const testing::TermScreen&) { return t->Clipboard() == std::optional<std::string>(code); },
                   testing::PtyTerminal::kDefaultTimeout, "the code line copied"))
      << t->Clipboard().value_or("<none>");
  // Ctrl+C copies the selection once more and clears it; then it quits.
  ASSERT_FALSE(t->Key("ctrl+c"));
  ASSERT_TRUE(t->WaitFrame([&](const testing::TermScreen& now) { return !now.Cell(c0 + 1, 6).reverse; },
                           testing::PtyTerminal::kDefaultTimeout, "the selection cleared"));
  QuitIdleChat(*t);
}

}  // namespace
}  // namespace tw
