// The chat's preset, rename and plug-in commands on a pseudo-terminal: a
// preset chosen before the first turn shapes the next request and is locked
// after it, a new title is what /resume lists, and /plugins shows the
// installed packages (none) as a plain block.

#include <fstream>
#include <iterator>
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
  // A later rebuild keeps the chosen preset.
  ASSERT_TRUE(Submit(*t, "/reload"));
  ASSERT_TRUE(t->WaitText("runtime reloaded", std::chrono::seconds(60))) << t->Screen().Dump();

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

  // The numbered form renames what /resume lists.
  ASSERT_TRUE(Submit(*t, "/rename 0 x"));
  ASSERT_TRUE(
      t->WaitText("pick a session 1\xe2\x80\x93"
                  "1 (run /resume to list)"))
      << t->Screen().Dump();
  ASSERT_TRUE(Submit(*t, "/rename 1   Release  prep 2"));
  ASSERT_TRUE(t->WaitText("session renamed to \"Release  prep 2\"")) << t->Screen().Dump();

  // (Typed as the completion offers it: Enter on "ZH" takes the offered
  // "zh" into the composer first.)
  ASSERT_TRUE(Submit(*t, "/reasoning-language zh"));
  ASSERT_TRUE(t->WaitText("reasoning-language set to zh")) << t->Screen().Dump();
  std::ifstream cfg(home_.Join("home/.tarnwick/config.toml"));
  const std::string saved((std::istreambuf_iterator<char>(cfg)), std::istreambuf_iterator<char>());
  EXPECT_NE(saved.find("reasoning_language = \"zh\""), std::string::npos) << saved;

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
