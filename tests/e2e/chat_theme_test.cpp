// The chat's colours on a 100x30 pseudo-terminal, its screen read back
// through a terminal emulator: the terminal's answer to the background query
// picks the light or the dark palette, and the plain theme (like NO_COLOR)
// draws no colour at all.

#include <string>
#include <vector>

#include "harness.h"
#include "testing/chat_screen.h"
#include "testing/pty_terminal.h"

namespace tw {
namespace {

using namespace e2e;

class ChatThemeE2E : public RunE2E {
 protected:
  // The user configuration with a [ui] theme before its provider table.
  void SetTheme(const std::string& theme) {
    const std::string config = home_.ReadFile("home/.tarnwick/config.toml");
    const size_t providers = config.find("[[providers]]");
    ASSERT_NE(providers, std::string::npos);
    home_.WriteFile("home/.tarnwick/config.toml",
                    config.substr(0, providers) + "[ui]\ntheme = \"" + theme + "\"\n" + config.substr(providers), 0600);
  }
};

// The first cell of the screen drawn in a colour, as "row,col: fg/bg", or ""
// when every cell has the terminal's own colours.
std::string FirstColouredCell(const testing::TermScreen& s) {
  for (int r = 0; r < s.rows(); ++r) {
    for (int c = 0; c < s.cols(); ++c) {
      const testing::TermCell& cell = s.Cell(r, c);
      if (cell.fg.kind != testing::TermColor::kDefault || cell.bg.kind != testing::TermColor::kDefault) {
        return std::to_string(r) + "," + std::to_string(c) + ": " + cell.fg.Describe() + "/" + cell.bg.Describe();
      }
    }
  }
  return "";
}

// The rule above the composer and the answer's text, in the palette the
// background picked: on white the light palette (sandstone accent, light
// muted text), on black the dark one (graphite, dark muted text). The plain
// theme and NO_COLOR draw every cell in the terminal's own colours, on a
// white background too.
TEST_F(ChatThemeE2E, TheBackgroundPicksThePaletteAndPlainDrawsNoColour) {
  struct Case {
    const char* name;
    const char* theme;  // "" : not configured ("auto")
    const char* reply;
    bool no_color;
    bool coloured;
    testing::TermColor accent;  // the composer's rules
    testing::TermColor muted;   // "ready" in the footer
  };
  const Case cases[] = {
      {"white", "", "rgb:ffff/ffff/ffff", false, true, testing::TermColor::Rgb(0xc2, 0x61, 0x3f),
       testing::TermColor::Rgb(0x55, 0x50, 0x49)},
      {"black", "", "rgb:0000/0000/0000", false, true, testing::TermColor::Rgb(0xd9, 0x77, 0x57),
       testing::TermColor::Rgb(0xc0, 0xc4, 0xcc)},
      {"plain", "plain", "rgb:ffff/ffff/ffff", false, false, {}, {}},
      {"NO_COLOR", "", "rgb:ffff/ffff/ffff", true, false, {}, {}},
  };
  const std::string config = home_.ReadFile("home/.tarnwick/config.toml");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home_.WriteFile("home/.tarnwick/config.toml", config, 0600);
    if (*c.theme != '\0') SetTheme(c.theme);
    server_.Enqueue(StreamResponse(Sse({Answer("Here is **the** answer."), "[DONE]"})));
    testing::PtyOptions o = ColourTerminal({}, ws_);
    testing::PtyTerminal::SetEnv(o.env, "COLORTERM", "truecolor");
    if (c.no_color) testing::PtyTerminal::SetEnv(o.env, "NO_COLOR", "1");
    o.osc11_reply = c.reply;
    auto t = StartChatTerminal(std::move(o));
    ASSERT_TRUE(t);
    ASSERT_FALSE(t->Type("hello"));
    ASSERT_TRUE(t->WaitText("\xe2\x80\xba hello"));
    ASSERT_FALSE(t->Key("enter"));
    ASSERT_TRUE(t->WaitText("Here is the answer.")) << t->Screen().Dump();
    ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return !testing::ChatWorking(s); }));
    const testing::TermScreen s = t->Screen();
    if (c.coloured) {
      int composer = -1;
      for (int r = 0; r < s.rows() && composer < 0; ++r) {
        if (s.Row(r).starts_with(" \xe2\x80\xba")) composer = r;
      }
      ASSERT_GT(composer, 0) << s.Dump();
      EXPECT_EQ(s.Cell(composer - 1, 0).fg, c.accent) << s.Dump();
      const int footer = s.FindRow("\xc2\xb7 ready \xc2\xb7");
      ASSERT_GT(footer, composer) << s.Dump();
      const size_t ready = s.Row(footer).find("ready");
      int col = 0;  // the cell of "ready": the footer's text before it is one cell a character
      for (size_t i = 0; i < ready; ++i) col += (static_cast<unsigned char>(s.Row(footer)[i]) & 0xC0) != 0x80;
      EXPECT_EQ(s.Cell(footer, col).text, "r") << s.Dump();
      EXPECT_EQ(s.Cell(footer, col).fg, c.muted) << s.Dump();
    } else {
      EXPECT_EQ(FirstColouredCell(s), "") << s.Dump();
    }
    QuitIdleChat(*t);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace tw
