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
  if (isatty(STDOUT_FILENO) == 1) {
    render::withTerminalProbe(configureCLIThemeFromConfig);
  } else {
    configureCLIThemeFromConfig();
  }
}

namespace {

const render::cliColor* paletteColor(const render::cliPalette& p, std::string_view name) {
  struct entry {
    std::string_view name;
    const render::cliColor render::cliPalette::* field;
  };
  using P = render::cliPalette;
  static const entry kFields[] = {
      {"accent", &P::accent},
      {"muted", &P::muted},
      {"faint", &P::faint},
      {"subtle", &P::subtle},
      {"success", &P::success},
      {"warn", &P::warn},
      {"err", &P::err},
      {"danger", &P::danger},
      {"info", &P::info},
      {"secondary", &P::secondary},
      {"border", &P::border},
      {"selection", &P::selection},
      {"userBubbleBG", &P::userBubbleBG},
      {"diffAddBG", &P::diffAddBG},
      {"diffDelBG", &P::diffDelBG},
      {"toolRead", &P::toolRead},
      {"toolProc", &P::toolProc},
  };
  for (const entry& e : kFields) {
    if (e.name == name) return &(p.*e.field);
  }
  return nullptr;
}

}  // namespace

std::string wrapForViewport(std::string_view text, int width, std::string_view color_name,
                            const render::cliColor& fallback) {
  const render::cliColor* c = paletteColor(render::activePalette(), color_name);
  const render::cliColor& use = c ? *c : fallback;
  termtext::Style style = render::themeStyle(use.hex, use.index);
  return style.Width(width > 0 ? width : 80).Render(text);
}

int terminalWidth(int fd) {
  struct winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace tw::cli
