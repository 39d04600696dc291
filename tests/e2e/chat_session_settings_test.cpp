// The chat's preset, rename and plug-in commands on a pseudo-terminal: a
// preset chosen before the first turn shapes the next request and is locked
// after it, a new title is what /resume lists, and /plugins shows the
// installed packages (none) as a plain block.

#include <fstream>
#include <string>

#include "harness.h"
#include "testing/pty_terminal.h"

namespace tw::e2e {
namespace {

class ChatSessionSettingsE2E : public RunE2E {
 protected:
  static ::testing::AssertionResult Submit(testing::PtyTerminal& t, const std::string& text) {
    if (Error err = t.Type(text)) return ::testing::AssertionFailure() << err.Message();
    if (Error err = t.Key("enter")) return ::testing::AssertionFailure() << err.Message();
    return ::testing::AssertionSuccess();
  }
};

TEST_F(ChatSessionSettingsE2E, PresetBeforeTheFirstTurnThenRenameAndPlugins) {
  fs::create_directories(JoinPath(ws_, ".tarnwick/presets"));
  std::ofstream(JoinPath(ws_, ".tarnwick/presets/reviewer.md"))
      << "---\nname: Reviewer\ndescription: reviews changes\n---\nReview only; never change files.\n";
  auto t = StartChatTerminal(ColourTerminal({}, ws_));
  ASSERT_TRUE(t);

  ASSERT_TRUE(Submit(*t, "/preset select reviewer"));
  ASSERT_TRUE(t->WaitText("agent preset selected: reviewer", std::chrono::seconds(60))) << t->Screen().Dump();

  server_.Enqueue(StreamResponse(Sse({Answer("Reviewed."), "[DONE]"})));
  ASSERT_TRUE(Submit(*t, "look at the change"));
  ASSERT_TRUE(t->WaitText("Reviewed.")) << t->Screen().Dump();
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_NE(server_.requests()[0].body.find("Review only; never change files."), std::string::npos);

  ASSERT_TRUE(Submit(*t, "/preset select default"));
  ASSERT_TRUE(t->WaitText("agent preset is locked after the first turn")) << t->Screen().Dump();

  ASSERT_TRUE(Submit(*t, "/rename Release prep"));
  ASSERT_TRUE(t->WaitText("session renamed to \"Release prep\"")) << t->Screen().Dump();
  ASSERT_TRUE(Submit(*t, "/resume"));
  // The picker lists the session under its new title.
  ASSERT_TRUE(t->WaitFrame(
      [](const testing::TermScreen& s) {
        if (s.FindRow("Resume a saved session") < 0) return false;
        for (int r = 0; r < s.rows(); ++r) {
          const std::string row = s.Row(r);
          if (row.find("Release prep") != std::string::npos && row.find("renamed") == std::string::npos) return true;
        }
        return false;
      },
      testing::PtyTerminal::kDefaultTimeout, "the picker listing the title"))
      << t->Screen().Dump();
  ASSERT_FALSE(t->Key("esc"));
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return s.FindRow("Resume a saved session") < 0; },
                           testing::PtyTerminal::kDefaultTimeout, "the picker closed"))
      << t->Screen().Dump();

  ASSERT_TRUE(Submit(*t, "/plugins"));
  ASSERT_TRUE(t->WaitText("plugins: none installed")) << t->Screen().Dump();
  const int row = t->Screen().FindRow("plugins: none installed");
  ASSERT_GE(row, 0);
  // A plain block, not a notice line.
  EXPECT_EQ(t->Screen().Row(row).find("\xc2\xb7 plugins"), std::string::npos) << t->Screen().Dump();
  QuitIdleChat(*t);
}

}  // namespace
}  // namespace tw::e2e
