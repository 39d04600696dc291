/*
 * Types /theme commands into a chatTUI and checks three results: what the transcript says, which
 * palette is active and what the config file holds. A switch may also return a command that starts
 * the sweep animation; no event loop runs here, so the test feeds its ticks by hand. The palette
 * and the colour profile are shared by the whole process, so the fixture sets them before a test
 * and puts them back after it. The second test calls the completion and row helpers directly.
 */
#include <gtest/gtest.h>

#include <memory>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/render/theme.h"
#include "config/paths.h"
#include "termtext/termtext.h"
#include "testing/recording_session.h"
#include "testing/temp_home.h"
#include "tui/msg.h"

namespace tw::cli::chat {
namespace {

using render::activePalette;
using termtext::Profile;

class ThemeCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    render::setColorProfile(Profile::kANSI256);
    render::configureCLIThemeWithStyle("dark", "graphite");
    chat.ctrl = session;
    chat.width = 80;
    chat.height = 20;
  }
  void TearDown() override {
    render::configureCLIThemeWithStyle("dark", "graphite");
    render::setColorProfile(Profile::kASCII);
    render::refreshCLIStyles();
  }
  tui::Cmd submit(std::string text) {
    chat.input.SetValue(text);
    return chat.Update(tui::ParseKey("enter"));
  }
  std::string said() const { return termtext::Strip(Join(chat.transcript, "\n")); }
  std::string saved() const { return home.ReadFile("home/.tarnwick/config.toml"); }

  // Declared first, so it is built before the chat and destroyed after it.
  testing::TempHome home;
  std::shared_ptr<testing::RecordingSession> session = std::make_shared<testing::RecordingSession>();
  chatTUI chat;
};

TEST_F(ThemeCommandTest, SwitchesAndSaves) {
  submit("/theme");
  EXPECT_NE(said().find("themes:\nmodes:  auto \xc2\xb7 light \xc2\xb7 dark\n\xe2\x80\xba graphite "),
            std::string::npos)
      << said();
  EXPECT_NE(said().find("switch with /theme <auto|light|dark|style>"), std::string::npos);
  EXPECT_EQ(activePalette().style, "graphite");

  tui::Cmd sweep = submit("/theme AURORA");
  EXPECT_EQ(activePalette().style, "aurora");
  EXPECT_NE(said().find("theme switched to dark / aurora"), std::string::npos);
  EXPECT_NE(saved().find("theme = \"dark\""), std::string::npos) << saved();
  EXPECT_NE(saved().find("theme_style = \"aurora\""), std::string::npos);
  // The sweep: 4 columns a tick at width 80, then gone.
  ASSERT_TRUE(sweep);
  ASSERT_TRUE(chat.sweep.has_value());
  EXPECT_EQ(chat.sweep->step, 4);
  int ticks = 0;
  // The limit of 100 keeps a sweep that never ends from hanging the test.
  while (chat.sweep && ticks < 100) {
    chat.Update(tui::Msg(themeSweepTickMsg{}));
    ++ticks;
  }
  // 19 ticks of 4 columns make 76, one step short of the width of 80.
  EXPECT_EQ(ticks, 19);

  submit("/theme light");
  EXPECT_EQ(activePalette().style, "sandstone");
  EXPECT_NE(saved().find("theme = \"light\""), std::string::npos);
  EXPECT_NE(saved().find("theme_style = \"sandstone\""), std::string::npos);

  submit("/theme nosuch");
  EXPECT_NE(said().find("unknown theme \"nosuch\"\nmodes:"), std::string::npos) << said();
  EXPECT_EQ(activePalette().style, "sandstone");

  // The same theme again: saved, no sweep; no sweep at width 23 or while a turn runs.
  chat.sweep.reset();
  EXPECT_FALSE(submit("/theme sandstone"));
  chat.width = 23;
  EXPECT_FALSE(submit("/theme graphite"));
  chat.width = 80;
  chat.state = 1;
  EXPECT_FALSE(submit("/theme aurora"));
  EXPECT_FALSE(chat.sweep.has_value());
}

TEST_F(ThemeCommandTest, ArgumentCompletionAndRows) {
  auto items = themeArgItems("/theme g");
  ASSERT_TRUE(items.has_value());
  std::vector<std::string> labels;
  for (const compItem& c : items->first) labels.push_back(c.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"graphite", "glacier"}));
  EXPECT_EQ(items->first[0].hint, "current");
  // The argument starts at byte 7, just after "/theme ".
  EXPECT_EQ(items->second, 7);
  // A second argument gives an empty list, while another command or a missing space gives no
  // value.
  EXPECT_TRUE(themeArgItems("/theme dark g")->first.empty());
  EXPECT_FALSE(themeArgItems("/model g").has_value());
  EXPECT_FALSE(themeArgItems("/theme").has_value());

  themeSweep s;
  s.width = 6;
  s.col = 2;
  // Two cells come from the new row and the other four from the old one, starting at its third
  // cell.
  EXPECT_EQ(s.composeRow("NEWNEW", "oldold"), "NEdold");
  // Short rows are padded: "N" fills up to column 2, and the old row has nothing left there, so
  // blanks follow up to width 6.
  EXPECT_EQ(termtext::Strip(s.composeRow("N", "\x1b[1mol\x1b[0m")), "N     ");
  EXPECT_EQ(padCells("ab", 1), "ab");
}

}  // namespace
}  // namespace tw::cli::chat
