#pragma once

// The terminal theme from the configuration, and the text helpers of the
// chat frame that the rendering kit's cards use.
//
// Threads: like the theme itself (cli/render/theme.h), only on the task that
// owns the terminal.

#include <string>
#include <string_view>

#include "cli/render/theme.h"

namespace tw::cli {

// Loads the configuration of the working directory and applies its `ui`
// theme, style and cursor shape; a configuration that does not load gives
// mode "auto", no style and the cursor shape "bar".
void configureCLIThemeFromConfig();
// The same, with the terminal's background query enabled while it runs when
// standard output is a terminal (so "auto" may ask the terminal).
void configureCLIThemeFromConfigForTTYOutput();

// The text coloured and wrapped for the chat viewport (cli/render/theme.h).
using render::wrapForViewport;

// The cell width of the terminal on a descriptor, or 0 when it has none.
int terminalWidth(int fd);

}  // namespace tw::cli
