// The answer of a headless run as the user sees it: rendered Markdown on a
// terminal (the run under a pseudo-terminal, its screen read back through a
// terminal emulator), the raw Markdown without any escape into a pipe.

#include "harness.h"
#include "testing/pty_terminal.h"

namespace tw {
namespace {

using namespace e2e;

// Runs tarnwick with args on a 24x80 terminal in dir, with this process's
// environment (the temporary home) on a colour terminal, and returns the
// terminal once the program has exited.
std::unique_ptr<testing::PtyTerminal> RunOnTerminal(const std::vector<std::string>& args, const std::string& dir,
                                                    int* code) {
  testing::PtyOptions o = ColourTerminal(args, dir);
  auto term = testing::PtyTerminal::Spawn(std::move(o));
  EXPECT_TRUE(term.ok()) << term.error().Message();
  if (!term.ok()) return nullptr;
  std::optional<testing::ExitStatus> status = (*term)->WaitExit();
  EXPECT_TRUE(status.has_value());
  *code = status ? status->code : -1;
  // Read what the exit left on the screen.
  EXPECT_TRUE((*term)->WaitFrame([](const testing::TermScreen&) { return true; }));
  EXPECT_TRUE((*term)->CheckRestored());
  return std::move(*term);
}

TEST_F(RunE2E, AnswerRendersOnATerminalAndStaysRawInAPipe) {
  server_.Enqueue(StreamResponse(Sse({Answer("# Title\n\n- a"), "[DONE]"})));
  int code = -1;
  auto term = RunOnTerminal({"run", "hi"}, ws_, &code);
  ASSERT_TRUE(term);
  ASSERT_EQ(code, 0);
  const std::string screen = term->Text() + "\n";
  EXPECT_NE(screen.find("Title\n─────\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("• a\n"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("# Title"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("- a"), std::string::npos) << screen;

  server_.Enqueue(StreamResponse(Sse({Answer("# Title\n\n- a"), "[DONE]"})));
  Outcome piped = Run({"run", "hi"});
  ASSERT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.out.rfind("# Title\n\n- a\n", 0), 0u) << piped.out;
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos) << piped.out;
}

// An answer that tries to set the clipboard shows the sequence instead,
// written as it stands or as character references that the Markdown
// parser decodes.
TEST_F(RunE2E, AnswerCannotDriveTheTerminal) {
  for (const char* answer : {"see \x1b]52;c;ZXZpbA==\x07 here", "see &#27;]52;c;ZXZpbA==&#7; here",
                             "see [x](&#x1b;]52;c;ZXZpbA==&#7;) here"}) {
    server_.Enqueue(StreamResponse(Sse({Answer(answer), "[DONE]"})));
    int code = -1;
    auto term = RunOnTerminal({"run", "hi"}, ws_, &code);
    ASSERT_TRUE(term);
    ASSERT_EQ(code, 0);
    const std::string screen = term->Text();
    EXPECT_TRUE(term->Osc(52).empty()) << answer;
    EXPECT_FALSE(term->Clipboard().has_value()) << answer;
    EXPECT_NE(screen.find("␛]52;c;ZXZpbA==␇"), std::string::npos) << screen;
  }
}

}  // namespace
}  // namespace tw
