#pragma once

// The colour layer of the terminal interface: the colour profile of
// standard output (detected once), the active theme (a palette of named
// colours from a mode, dark or light, and one of eight accent styles), the
// colour helpers every renderer colours text through, the shared styles of
// the chat frame, and the OSC 11 background query that lets "auto" pick
// light or dark.
//
// Threads: the profile, the palette, the cursor shape, the background probe
// and the shared styles are process-wide values without locks. They are
// written only by the task that owns the terminal (start-up configuration,
// then the chat's update loop); everything may read them there.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "termtext/termtext.h"

namespace tw::cli::render {

using termtext::Profile;
using cliColor = termtext::Color;

// ---- colour profile -------------------------------------------------------

// The profile of standard output, detected on first use from whether it is a
// terminal and from NO_COLOR, CLICOLOR, CLICOLOR_FORCE, TTY_FORCE, COLORTERM
// and TERM.
Profile colorProfile();
// Replaces the detected profile (tests, and a caller that knows better).
void setColorProfile(Profile p);
// The detection itself, from a terminal flag and an environment lookup.
Profile detectColorProfile(bool is_terminal, const std::function<std::string(const char*)>& getenv);
// Colour is allowed at ANSI or better.
bool colorAllowed();

// ---- palette and styles ---------------------------------------------------

// A resolved theme: the mode ("dark" or "light"), the style name, and the
// seventeen theme colours.
struct cliPalette {
  std::string name;
  std::string style;
  cliColor accent, muted, faint, subtle, success, warn, err, danger, info, secondary, border, selection, userBubbleBG,
      diffAddBG, diffDelBG, toolRead, toolProc;
};

// One selectable style.
struct cliThemeStyle {
  std::string name;
  std::string mode;
  cliColor accent;
  std::string description;
};

// The eight styles in listing order (graphite is the dark default, sandstone
// the light one).
const std::vector<cliThemeStyle>& cliThemeStyles();
// The style of that name (trimmed, case-insensitive), or nullptr.
const cliThemeStyle* cliThemeStyleByName(std::string_view name);

const cliPalette& darkBasePalette();
const cliPalette& lightBasePalette();
// The current palette: dark with graphite until configured.
const cliPalette& activePalette();
// Installs a palette as the active one (the styles are not rebuilt).
void setActivePalette(const cliPalette& p);

// Colours that do not follow the theme.
extern const cliColor amberColor, blueColor, redColor, greenColor, whiteColor, inkColor;

// ---- colour helpers -------------------------------------------------------

// ESC "[38;2;r;g;bm" at TrueColor when hex parses, else ESC "[38;5;<index>m"
// (also at ANSI). bgSGR the same with 48. Neither checks colorAllowed().
std::string fgSGR(std::string_view hex, int index);
std::string bgSGR(std::string_view hex, int index);
std::string fgSGR(const cliColor& c);
std::string bgSGR(const cliColor& c);
bool parseHexColor(std::string_view text, int* r, int* g, int* b);

// The text in a theme colour (dim: faint, accent, green: success, red: err,
// yellow: warn) followed by ESC "[0m"; unchanged unless colour is allowed.
std::string dim(std::string_view text);
std::string accent(std::string_view text);
std::string green(std::string_view text);
std::string red(std::string_view text);
std::string yellow(std::string_view text);
// The text in any colour, same rule.
std::string colored(const cliColor& c, std::string_view text);
// ESC "[1m" / ESC "[3m" / ESC "[7m" before and ESC "[0m" after, unless colour
// is not allowed.
std::string bold(std::string_view text);
std::string italic(std::string_view text);
std::string reverse(std::string_view text);

// A style with that foreground (an empty style below ANSI).
termtext::Style themeStyle(std::string_view hex, int index);
// The style with its rule colour set (unchanged below ANSI).
termtext::Style withThemeBorderFG(std::string_view hex, int index, termtext::Style style);
// A bold tag with one column of padding at each side, colours when allowed.
termtext::Style modeTagStyle(std::string_view bg_hex, int bg_index, std::string_view fg_hex, int fg_index);

// The shared styles of the chat frame and its overlays, rebuilt from the
// active palette by refreshCLIStyles (at start and after every theme change).
struct cliStyles {
  termtext::Style composerBoxStyle, todoPanelStyle, statusBlockStyle, workingLineStyle, completionSelectedStyle,
      overlayPanelStyle, scrollbarThumbStyle, scrollbarTrackStyle;
};
const cliStyles& sharedStyles();
void refreshCLIStyles();

// The palette field of that name ("accent", "muted", "faint", "info", "warn",
// "diffAddBG", ...), or nullptr.
const cliColor* paletteColor(const cliPalette& p, std::string_view name);

// The text in the foreground of the named theme colour of the active palette
// (an unknown name takes `fallback`), wrapped to `width` cells (80 when not
// positive), every line padded to the width.
std::string wrapForViewport(std::string_view text, int width, std::string_view color_name, const cliColor& fallback);

// ---- theme selection ------------------------------------------------------

// Start-up: the configured mode ("auto", "dark", "light", or "plain": no
// colour at all, as NO_COLOR) and style (a known name or ""), overridden by
// TARNWICK_THEME and TARNWICK_THEME_STYLE; sets the active palette and
// rebuilds the styles.
void configureCLIThemeWithStyle(std::string_view mode, std::string_view style);
// The current style kept when its mode fits, else the mode's default.
cliPalette setCLIThemeMode(std::string_view mode);
// A known style with its own mode; false and nothing changed otherwise.
bool setCLIThemeStyle(std::string_view name, cliPalette* out = nullptr);
cliPalette resolveCLIThemeWithStyle(std::string_view mode_or_style, std::string_view style);
// "light" gives light; "" or "auto" the detected mode; anything else dark.
std::string resolveCLIThemeMode(std::string_view word);
cliPalette buildCLITheme(std::string_view mode, std::string_view style_name);

// "bar" (default), "block" or "underline".
const std::string& cursorShape();
void setCursorShape(std::string_view shape);

// ---- terminal background --------------------------------------------------

// Components 0–255 of a background colour, or none.
struct rgb {
  int r = 0, g = 0, b = 0;
  bool ok = false;
};
using backgroundProbe = std::function<rgb()>;

// Runs fn with the OSC 11 query as the background probe, restoring the one
// before on every way out.
void withTerminalProbe(const std::function<void()>& fn);
// Replaces the probe; returns the one before (tests).
backgroundProbe setTerminalBackgroundProbe(backgroundProbe probe);
rgb noTerminalBackground();
// Asks the terminal on standard input and output (only when colour is
// allowed and both are terminals); 80 ms at most; input mode restored.
rgb queryTerminalBackground();
// The query over a given terminal: raw mode and non-blocking reads on in_fd,
// the question written to out_fd, both restored on every way out.
rgb queryTerminalBackgroundFD(int in_fd, int out_fd);
rgb parseOSC11Response(std::string_view text);
// Where a device-attributes reply ("ESC [?1;2c") starts in text; npos: none.
size_t deviceAttributesReplyAt(std::string_view text);
// The last field of COLORFGBG is 7 or 15.
bool colorFGBGLooksLight();
// Light when 0.2126 r + 0.7152 g + 0.0722 b >= 150.
bool luminanceLooksLight(const rgb& c);

// Whether frames should be forced into synchronized output: a remote session
// (SSH_CONNECTION, SSH_CLIENT or SSH_TTY) and TARNWICK_DISABLE_SYNC_OUTPUT
// empty or "0".
bool forceSyncOutput();

}  // namespace tw::cli::render
