/*
 * Hands the configured theme, style and cursor shape to the rendering kit, with fixed fallbacks,
 * and asks the kernel for a terminal's width.
 */
#include "cli/theme.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "config/accessors.h"
#include "config/config.h"
#include "config/load.h"
#include "termtext/termtext.h"

namespace tw::cli {

void configureCLIThemeFromConfig() {
  Result<std::unique_ptr<config::Config>> cfg = config::LoadForRootWithoutCredentialsReadOnly("");
  if (!cfg.ok() || !*cfg) {
    render::configureCLIThemeWithStyle("auto", "");
    render::setCursorShape("bar");
    return;
  }
  render::configureCLIThemeWithStyle((*cfg)->UITheme(), config::normalizeThemeStyle((*cfg)->ui.theme_style));
  render::setCursorShape((*cfg)->UICursorShape());
}

void configureCLIThemeFromConfigForTTYOutput() {
  // With output going to a pipe or file, the terminal is not queried.
  if (isatty(STDOUT_FILENO) == 1) {
    render::withTerminalProbe(configureCLIThemeFromConfig);
  } else {
    configureCLIThemeFromConfig();
  }
}

int terminalWidth(int fd) {
  struct winsize ws{};
  // Fails on a pipe or file, which has no window size.
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace tw::cli
