/*
 * Checks that settings written to a temporary configuration file end up in the active palette and
 * cursor shape, and that text is wrapped, coloured and padded as expected. The theme is global to
 * the process, so each step sees what the one before it left.
 */
#include "cli/theme.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "testing/temp_home.h"

namespace tw::cli {
namespace {

// The configuration's ui table reaches the theme and the cursor shape; a
// configuration that does not load gives auto, no style and "bar".
TEST(CLITheme, FromConfiguration) {
  // Cleared so that values from the surrounding environment cannot affect the checks.
  unsetenv("TARNWICK_THEME");
  unsetenv("TARNWICK_THEME_STYLE");
  testing::TempHome home;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(home.path().c_str()), 0);
  home.WriteFile(home.data_home().substr(home.path().size() + 1) + "/config.toml",
                 "[ui]\ntheme = \"light\"\ntheme_style = \"Glacier\"\ncursor_shape = \"underline\"\n");
  configureCLIThemeFromConfig();
  EXPECT_EQ(render::activePalette().name, "light");
  EXPECT_EQ(render::activePalette().style, "glacier");
  EXPECT_EQ(render::cursorShape(), "underline");

  // A style of the other mode gives the mode's default style.
  home.WriteFile(home.data_home().substr(home.path().size() + 1) + "/config.toml",
                 "[ui]\ntheme = \"dark\"\ntheme_style = \"linen\"\n");
  configureCLIThemeFromConfigForTTYOutput();
  EXPECT_EQ(render::activePalette().name, "dark");
  EXPECT_EQ(render::activePalette().style, "graphite");
  EXPECT_EQ(render::cursorShape(), "bar");

  home.WriteFile(home.data_home().substr(home.path().size() + 1) + "/config.toml", "[ui\nbroken");
  setenv("COLORFGBG", "0;15", 1);
  // The shape is already "bar" here, so another one is set first to prove that the fallback really
  // applies it.
  render::setCursorShape("block");
  configureCLIThemeFromConfig();
  EXPECT_EQ(render::activePalette().name, "light");  // auto, from COLORFGBG
  EXPECT_EQ(render::cursorShape(), "bar");
  unsetenv("COLORFGBG");
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(CLITheme, WrapForViewport) {
  render::setColorProfile(render::Profile::kANSI256);
  render::configureCLIThemeWithStyle("dark", "");
  EXPECT_EQ(wrapForViewport("aa bb", 2, "info", render::cliColor{"#000000", 16}),
            "\x1b[38;5;80maa\x1b[0m\n\x1b[38;5;80mbb\x1b[0m");
  // Width 0 falls back to 80 columns, hence 79 spaces after "x", and the unknown kind takes the
  // given colour, 16.
  EXPECT_EQ(wrapForViewport("x", 0, "nope", render::cliColor{"#000000", 16}),
            "\x1b[38;5;16mx" + std::string(79, ' ') + "\x1b[0m");
  render::setColorProfile(render::Profile::kASCII);
  // At width 3 the space still fits and stays on the first line; at width 2 it was dropped.
  EXPECT_EQ(wrapForViewport("aa bb", 3, "info", render::cliColor{}), "aa \nbb ");
}

}  // namespace
}  // namespace tw::cli
