// "/theme": lists, switches and saves the terminal theme, completes its own
// argument, and wipes the new colours across the screen with a short sweep.

#include <algorithm>

#include "base/log.h"
#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/render/theme.h"
#include "config/config.h"
#include "config/edit_lock.h"
#include "config/load.h"
#include "config/paths.h"
#include "i18n/messages.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {
using namespace tw::cli::render;

namespace {

std::string lowerWord(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes, hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The word in double quotes, quotes, backslashes and control characters
// escaped.
std::string quoteWord(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      // High and low half of the byte: 0x1b becomes \x1b. Bytes from 0x80 up are not escaped, so
      // UTF-8 text stays readable.
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool isModeWord(std::string_view w) {
  return w == "auto" || w == "dark" || w == "light";
}

}  // namespace

// Counts terminal cells, not bytes. Text already n cells wide or wider comes back unchanged, not
// cut.
std::string padCells(std::string_view text, int n) {
  const int w = termtext::Width(text);
  if (w >= n) return std::string(text);
  return std::string(text) + std::string(static_cast<size_t>(n - w), ' ');
}

std::string describeCLIThemes() {
  std::vector<std::string> lines;
  lines.push_back(dim("modes:") + "  auto \xc2\xb7 light \xc2\xb7 dark");
  const std::string& active = activePalette().style;
  for (const cliThemeStyle& s : cliThemeStyles()) {
    std::string name = s.name;
    if (name.size() < 10) name += std::string(10 - name.size(), ' ');
    lines.push_back((s.name == active ? accent("\xe2\x80\xba ") : std::string("  ")) + name + " " + dim(s.mode) + "  " +
                    dim(s.description));
  }
  return Join(lines, "\n");
}

// Joins the first `col` cells of the new row to the rest of the old one: at width 80 and column
// 12, 12 cells are new and 68 old. Both parts are padded, so short rows still meet at the same
// column.
std::string themeSweep::composeRow(std::string_view next, std::string_view old) const {
  const int c = std::clamp(col, 0, width);
  std::string left = padCells(termtext::takeLeftWidth(next, c), c);
  if (c == width) return left;
  // The old row without its first c cells.
  std::string_view rest = old;
  int skipped = 0;
  size_t i = 0;
  while (i < rest.size() && skipped < c) {
    // Escape sequences take up no cells, so they are passed over without counting.
    if (size_t esc = termtext::EscapeLength(rest, i)) {
      i += esc;
      continue;
    }
    size_t len = 1;
    auto ch = static_cast<unsigned char>(rest[i]);
    // The character's length comes from its lead byte: 0xC3 means 2 bytes, 0xE2 means 3. The next
    // line keeps a character cut off at the end of the row from reaching past it.
    len = ch < 0x80 ? 1 : (ch >> 5) == 0x6 ? 2 : (ch >> 4) == 0xE ? 3 : 4;
    len = std::min(len, rest.size() - i);
    skipped += termtext::Width(rest.substr(i, len));
    i += len;
  }
  std::string right = padCells(termtext::takeLeftWidth(rest.substr(i), width - c), width - c);
  return left + right;
}

std::string themeSweep::render() const {
  std::vector<std::string> rows;
  for (size_t i = 0; i < after.size() && i < before.size(); ++i) rows.push_back(composeRow(after[i], before[i]));
  return Join(rows, "\n");
}

std::string chatTUI::frameWithTheme(const cliPalette& p) const {
  const cliPalette previous = activePalette();
  // The palette is shared state, so the guard puts the previous one back, with its styles, on
  // every way out, an exception included.
  struct restore {
    cliPalette p;
    ~restore() {
      setActivePalette(p);
      refreshCLIStyles();
    }
  } guard{previous};
  setActivePalette(p);
  refreshCLIStyles();
  // Drawing a copy leaves the live chat untouched, and its sweep is cleared so that the frame is
  // drawn without one.
  chatTUI copy = *this;
  copy.sweep.reset();
  return copy.View().content;
}

tui::Cmd chatTUI::startThemeSweep(const cliPalette& oldP, const cliPalette& newP) {
  if (!colorAllowed() || width < 24 || state == 1) return tui::Cmd();
  if (oldP.name == newP.name && oldP.style == newP.style) return tui::Cmd();
  std::vector<std::string> before = Split(frameWithTheme(oldP), "\n");
  std::vector<std::string> after = Split(frameWithTheme(newP), "\n");
  // Rows are paired by index, so frames of different heights cannot be swept; the new theme then
  // simply appears.
  if (before.size() != after.size()) return tui::Cmd();
  themeSweep s;
  s.before = std::move(before);
  s.after = std::move(after);
  // At width 100 the step is 5: the sweep starts at column 5, and the 19th tick brings it to 100
  // and ends it.
  s.step = std::max(1, width / 18);
  s.col = s.step;
  s.width = width;
  sweep = std::move(s);
  return tui::Tick(std::chrono::milliseconds(16), [](WallTime) { return tui::Msg(themeSweepTickMsg{}); });
}

// Each tick asks for the next one, so the chain ends by itself once the column reaches the width.
// A tick that arrives with no sweep running does nothing.
tui::Cmd chatTUI::advanceThemeSweep() {
  if (!sweep) return tui::Cmd();
  sweep->col += sweep->step;
  if (sweep->col < sweep->width) {
    return tui::Tick(std::chrono::milliseconds(16), [](WallTime) { return tui::Msg(themeSweepTickMsg{}); });
  }
  sweep.reset();
  return tui::Cmd();
}

void chatTUI::refreshRuntimeTheme() {
  // The composer and the overlays read the shared styles when they draw.
  refreshCLIStyles();
}

// Saves the word together with the matching half of the active palette, so the switch must be made
// before this is called. A failure is only logged, and the theme stays in use for the session.
void chatTUI::persistTheme(std::string_view word) {
  const std::string path = themeConfigPath ? themeConfigPath() : config::UserConfigPath();
  if (path.empty()) return;
  // Held across load, change and save, so that another edit made under this lock cannot fall in
  // between and be overwritten.
  config::ReleaseFunc release = config::LockUserConfigEdits();
  std::unique_ptr<config::Config> cfg = config::LoadForEdit(path);
  Error err;
  if (!cfg) {
    err = Error::New("load for edit failed");
  } else {
    const cliPalette& p = activePalette();
    // "dark" is stored as the theme beside the active style; a style name is stored as the style
    // beside the active palette's name.
    if (isModeWord(word)) {
      cfg->ui.theme = std::string(word);
      cfg->ui.theme_style = p.style;
    } else {
      cfg->ui.theme = p.name;
      cfg->ui.theme_style = std::string(word);
    }
    err = cfg->SaveTo(path);
  }
  if (release) release();
  if (err) log::Warn("theme: failed to persist", {{"path", path}, {"err", err.Message()}});
}

tui::Cmd chatTUI::runThemeSubcommand(std::string_view text) {
  const i18n::Messages& t = i18n::Current();
  std::vector<std::string> words = tokenizeArgs(text);
  if (words.size() < 2) {
    notice(t.ThemeHeader + "\n" + describeCLIThemes() + "\n" + t.ThemeHint);
    return tui::Cmd();
  }
  const std::string w = lowerWord(words[1]);
  // Taken before the switch, because the sweep needs both the old and the new palette.
  const cliPalette oldP = activePalette();
  cliPalette newP;
  if (isModeWord(w)) {
    newP = setCLIThemeMode(w);
  } else if (!setCLIThemeStyle(w, &newP)) {
    notice(fillFormat(t.ThemeUnknownFmt, {quoteWord(words[1])}) + "\n" + describeCLIThemes());
    return tui::Cmd();
  }
  refreshRuntimeTheme();
  notice(fillFormat(t.ThemeChangedFmt, {newP.name, newP.style}));
  persistTheme(w);
  return startThemeSweep(oldP, newP);
}

// No value means the text is not "/theme" followed by a blank; an empty list means it is, but
// nothing fits. The number is the byte offset of the word being completed: "/theme da" gives 7,
// with "da" as the prefix.
std::optional<std::pair<std::vector<compItem>, int>> themeArgItems(std::string_view text) {
  size_t first = text.find_first_of(" \t");
  if (first == std::string_view::npos || text.substr(0, first) != "/theme") return std::nullopt;
  size_t last = text.find_last_of(" \t");
  const int from = static_cast<int>(last + 1);
  std::vector<std::string> before = tokenizeArgs(text.substr(0, last + 1));
  std::vector<compItem> out;
  // The command takes one argument, so after "/theme dark " nothing more is offered.
  if (before.size() > 1) return std::make_pair(out, from);
  const std::string prefix = lowerWord(text.substr(last + 1));
  auto offer = [&](const std::string& label, std::string hint) {
    if (label.rfind(prefix, 0) == 0) out.push_back(compItem{label, label, std::move(hint), false});
  };
  offer("auto", "mode \xc2\xb7 detect terminal background");
  offer("light", "mode \xc2\xb7 force light shell");
  offer("dark", "mode \xc2\xb7 force dark shell");
  const std::string& active = activePalette().style;
  for (const cliThemeStyle& s : cliThemeStyles()) {
    offer(s.name, s.name == active ? i18n::Current().ArgThemeCurrent : s.mode + " \xc2\xb7 " + s.description);
  }
  return std::make_pair(out, from);
}

}  // namespace tw::cli::chat
