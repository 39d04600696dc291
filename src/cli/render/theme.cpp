/*
 * Turns the environment, the configured theme and the terminal's own replies into a colour profile
 * and a palette, and colours text from the two. The profile is detected on first use and kept,
 * while the shared styles are derived from profile and palette and need refreshCLIStyles after
 * either changes. Theme selection runs through resolveCLIThemeWithStyle, which settles the mode,
 * to buildCLITheme, which lays an accent over a base palette. Only an "auto" or empty mode
 * consults g_probe; by default that reports no background, and withTerminalProbe swaps in the OSC
 * 11 query for the length of one call.
 */
#include "cli/render/theme.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/strings.h"

namespace tw::cli::render {

namespace {

cliColor hx(const char* hex, int index) {
  return cliColor{hex, index};
}

cliPalette makeDark() {
  cliPalette p;
  p.name = "dark";
  p.style = "graphite";
  p.accent = hx("#d97757", 173);
  p.muted = hx("#c0c4cc", 251);
  p.faint = hx("#858b96", 245);
  p.subtle = hx("#a4a9b3", 248);
  p.success = hx("#74b87a", 108);
  p.warn = hx("#d9a441", 179);
  p.err = hx("#e0696a", 167);
  p.danger = hx("#e5484d", 167);
  p.info = hx("#56b6c2", 80);
  p.secondary = hx("#b18cff", 141);
  p.border = hx("#343945", 237);
  p.selection = hx("#d97757", 173);
  p.userBubbleBG = hx("#222631", 235);
  p.diffAddBG = hx("#14351d", 22);
  p.diffDelBG = hx("#3a1619", 52);
  p.toolRead = hx("#56b6c2", 80);
  p.toolProc = hx("#c678dd", 176);
  return p;
}

// buildCLITheme replaces the accent and selection set here with those of the chosen style, so they
// show only where this base palette is used directly. The other colours are shared by all light
// styles.
cliPalette makeLight() {
  cliPalette p;
  p.name = "light";
  p.style = "sandstone";
  p.accent = hx("#2f5fa8", 25);
  p.muted = hx("#555049", 239);
  p.faint = hx("#82796f", 243);
  p.subtle = hx("#6f675f", 241);
  p.success = hx("#5d9b66", 65);
  p.warn = hx("#b68120", 136);
  p.err = hx("#b94b4d", 131);
  p.danger = hx("#e5484d", 167);
  p.info = hx("#2f5fa8", 25);
  p.secondary = hx("#7d63c8", 104);
  p.border = hx("#ded4c6", 252);
  p.selection = hx("#6f91d9", 68);
  p.userBubbleBG = hx("#f5f0e8", 255);
  p.diffAddBG = hx("#e5f3e7", 254);
  p.diffDelBG = hx("#fae8e8", 255);
  p.toolRead = hx("#6f91d9", 68);
  p.toolProc = hx("#8a6bb8", 97);
  return p;
}

// g_profile holds no detected value until g_profile_set is true, so it is read through
// colorProfile(), which runs the detection first.
bool g_profile_set = false;
Profile g_profile = Profile::kNoTerminal;
cliPalette g_palette = [] {
  cliPalette p = makeDark();
  return p;
}();
std::string g_cursor_shape = "bar";
backgroundProbe g_probe = noTerminalBackground;
cliStyles g_styles;
// The styles are built on first use and not during static initialization, because building them
// needs the detected profile.
bool g_styles_built = false;

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Relies on positions in cliThemeStyles(): 0 is graphite and 4 is sandstone. Reordering that list
// changes the defaults. Any mode but "light" gets the dark one.
const cliThemeStyle& defaultStyleFor(std::string_view mode) {
  const auto& all = cliThemeStyles();
  return mode == "light" ? all[4] : all[0];
}

}  // namespace

const cliColor amberColor{"#f59e0b", 214};
const cliColor blueColor{"#2563eb", 27};
const cliColor redColor{"#e5484d", 167};
const cliColor greenColor{"#16a34a", 71};
const cliColor whiteColor{"#ffffff", 231};
const cliColor inkColor{"#111827", 234};

// The order of the tests is the precedence: NO_COLOR beats the force variables, these beat
// CLICOLOR=0 and a missing terminal, and TERM=dumb beats COLORTERM. With output piped,
// CLICOLOR_FORCE=1 and TERM=xterm-256color, the first return is passed over and the result is
// kANSI256; without the force variable it is kNoTerminal.
Profile detectColorProfile(bool is_terminal, const std::function<std::string(const char*)>& getenv) {
  // A variable holding "0", "false" or only spaces counts as not set. The comparison is
  // case-sensitive, so "FALSE" counts as set.
  const auto set = [&](const char* n) {
    std::string v(TrimSpace(getenv(n)));
    return !v.empty() && v != "0" && v != "false";
  };
  const bool forced = set("CLICOLOR_FORCE") || set("TTY_FORCE");
  if (!is_terminal && !forced) return Profile::kNoTerminal;
  // The value is neither trimmed nor interpreted: even NO_COLOR=0 turns colour off.
  if (!getenv("NO_COLOR").empty()) return Profile::kASCII;
  if (TrimSpace(getenv("CLICOLOR")) == "0" && !forced) return Profile::kASCII;
  const std::string term = ToLower(TrimSpace(getenv("TERM")));
  const std::string colorterm = ToLower(TrimSpace(getenv("COLORTERM")));
  if (term == "dumb") return forced ? Profile::kANSI : Profile::kASCII;
  if (colorterm == "truecolor" || colorterm == "24bit" || term.find("direct") != std::string::npos ||
      term == "xterm-kitty" || term == "wezterm" || term == "alacritty" || term == "xterm-ghostty") {
    return Profile::kTrueColor;
  }
  if (term.find("256color") != std::string::npos) return Profile::kANSI256;
  if (term.empty() && !forced) return Profile::kASCII;
  return Profile::kANSI;
}

Profile colorProfile() {
  if (!g_profile_set) {
    g_profile = detectColorProfile(isatty(STDOUT_FILENO) == 1, [](const char* n) { return envText(n); });
    g_profile_set = true;
  }
  return g_profile;
}

// The shared styles are handed the profile when they are constructed, so they are rebuilt here;
// otherwise they would go on rendering for the old one.
void setColorProfile(Profile p) {
  g_profile = p;
  g_profile_set = true;
  refreshCLIStyles();
}

bool colorAllowed() {
  return termtext::ColorAllowed(colorProfile());
}

const std::vector<cliThemeStyle>& cliThemeStyles() {
  static const std::vector<cliThemeStyle> styles = {
      {"graphite", "dark", hx("#d97757", 173), "warm clay accent"},
      {"ember", "dark", hx("#f06d38", 209), "hot orange accent"},
      {"aurora", "dark", hx("#34c3a6", 79), "cool teal accent"},
      {"midnight", "dark", hx("#b18cff", 141), "quiet violet accent"},
      {"sandstone", "light", hx("#c2613f", 173), "default warm light accent"},
      {"porcelain", "light", hx("#7d63c8", 104), "soft violet light accent"},
      {"linen", "light", hx("#bd5d4d", 167), "muted coral light accent"},
      {"glacier", "light", hx("#357fa8", 74), "cool blue light accent"},
  };
  return styles;
}

// The pointer leads into the static list and stays valid for the life of the process. An empty
// name matches no style and gives nullptr.
const cliThemeStyle* cliThemeStyleByName(std::string_view name) {
  const std::string key = ToLower(TrimSpace(name));
  for (const cliThemeStyle& s : cliThemeStyles()) {
    if (s.name == key) return &s;
  }
  return nullptr;
}

const cliPalette& darkBasePalette() {
  static const cliPalette p = makeDark();
  return p;
}

const cliPalette& lightBasePalette() {
  static const cliPalette p = makeLight();
  return p;
}

const cliPalette& activePalette() {
  return g_palette;
}

// dim, accent and the other helpers read g_palette on each call and follow at once, but styles
// that are already built keep the old colours until refreshCLIStyles runs.
void setActivePalette(const cliPalette& p) {
  g_palette = p;
}

bool parseHexColor(std::string_view text, int* r, int* g, int* b) {
  return termtext::ParseHexColor(text, r, g, b);
}

// A negative index becomes 0 before it can reach an escape sequence.
std::string fgSGR(std::string_view hex, int index) {
  return termtext::ForegroundSGR(cliColor{std::string(hex), index < 0 ? 0 : index}, colorProfile());
}

std::string bgSGR(std::string_view hex, int index) {
  return termtext::BackgroundSGR(cliColor{std::string(hex), index < 0 ? 0 : index}, colorProfile());
}

std::string fgSGR(const cliColor& c) {
  return fgSGR(c.hex, c.index);
}

std::string bgSGR(const cliColor& c) {
  return bgSGR(c.hex, c.index);
}

// Keeps the last four colour sequences per thread, replaced in turn. The profile is part of the
// key, so entries made before a profile change no longer match and need no clearing.
std::string colored(const cliColor& c, std::string_view text) {
  if (!colorAllowed()) return std::string(text);
  // The same few theme colours are asked for on almost every line.
  struct cached {
    Profile profile;
    std::string hex;
    int index;
    std::string sgr;
  };
  static thread_local cached last[4];
  static thread_local size_t next = 0;
  const Profile prof = colorProfile();
  const std::string* sgr = nullptr;
  for (const cached& k : last) {
    // An empty sgr marks a slot not filled yet; without that test a default slot could match a
    // colour with an empty hex and index 0.
    if (k.index == c.index && k.profile == prof && k.hex == c.hex && !k.sgr.empty()) sgr = &k.sgr;
  }
  if (!sgr) {
    cached& slot = last[next++ % 4];
    slot = cached{prof, c.hex, c.index, fgSGR(c)};
    sgr = &slot.sgr;
  }
  std::string out;
  // The 4 is the length of the closing reset, ESC "[0m", so the string is allocated at most once.
  out.reserve(sgr->size() + text.size() + 4);
  out += *sgr;
  out.append(text);
  out += "\x1b[0m";
  return out;
}

std::string dim(std::string_view text) {
  return colored(g_palette.faint, text);
}
std::string accent(std::string_view text) {
  return colored(g_palette.accent, text);
}
std::string green(std::string_view text) {
  return colored(g_palette.success, text);
}
std::string red(std::string_view text) {
  return colored(g_palette.err, text);
}
std::string yellow(std::string_view text) {
  return colored(g_palette.warn, text);
}

namespace {
// The closing reset ends every attribute, colour included. Text made bold inside a coloured string
// therefore leaves the rest of that string uncoloured; styled pieces are better joined side by
// side than nested.
std::string wrapAttr(const char* open, std::string_view text) {
  if (!colorAllowed()) return std::string(text);
  std::string out(open);
  out.append(text);
  out += "\x1b[0m";
  return out;
}
}  // namespace

std::string bold(std::string_view text) {
  return wrapAttr("\x1b[1m", text);
}
std::string italic(std::string_view text) {
  return wrapAttr("\x1b[3m", text);
}
std::string reverse(std::string_view text) {
  return wrapAttr("\x1b[7m", text);
}

termtext::Style themeStyle(std::string_view hex, int index) {
  termtext::Style s(colorProfile());
  if (colorAllowed()) s.Foreground(cliColor{std::string(hex), index});
  return s;
}

termtext::Style withThemeBorderFG(std::string_view hex, int index, termtext::Style style) {
  if (colorAllowed()) style.BorderForeground(cliColor{std::string(hex), index});
  return style;
}

termtext::Style modeTagStyle(std::string_view bg_hex, int bg_index, std::string_view fg_hex, int fg_index) {
  termtext::Style s(colorProfile());
  s.Bold().Padding(0, 1, 0, 1);
  if (colorAllowed()) {
    s.Background(cliColor{std::string(bg_hex), bg_index});
    s.Foreground(cliColor{std::string(fg_hex), fg_index});
  }
  return s;
}

// Assigns into the one g_styles object, so a reference obtained from sharedStyles() stays valid
// and shows the new styles. The palette and profile have to be in place before the call.
void refreshCLIStyles() {
  const cliPalette& p = g_palette;
  const auto ruled = [&](bool bottom, const cliColor& c) {
    termtext::Style s(colorProfile());
    s.Border(true, false, bottom, false).Padding(0, 0, 0, 1);
    return withThemeBorderFG(c.hex, c.index, s);
  };
  g_styles.composerBoxStyle = ruled(true, p.accent);
  g_styles.todoPanelStyle = ruled(false, p.border);
  g_styles.statusBlockStyle = themeStyle(p.faint.hex, p.faint.index);
  g_styles.workingLineStyle = themeStyle(p.faint.hex, p.faint.index);
  g_styles.completionSelectedStyle = themeStyle(p.accent.hex, p.accent.index).Bold();
  g_styles.overlayPanelStyle = ruled(true, p.accent);
  g_styles.scrollbarThumbStyle = themeStyle(p.accent.hex, p.accent.index);
  g_styles.scrollbarTrackStyle = themeStyle(p.faint.hex, p.faint.index);
  g_styles_built = true;
}

const cliStyles& sharedStyles() {
  if (!g_styles_built) refreshCLIStyles();
  return g_styles;
}

// A style is used only with its own mode: "light" with "ember", a dark style, falls back to
// sandstone. Starting from a copy of the base palette leaves the base unchanged for the next
// theme.
cliPalette buildCLITheme(std::string_view mode, std::string_view style_name) {
  cliPalette p = mode == "light" ? lightBasePalette() : darkBasePalette();
  const cliThemeStyle* s = cliThemeStyleByName(style_name);
  if (!s || s->mode != p.name) s = &defaultStyleFor(p.name);
  p.style = s->name;
  p.accent = s->accent;
  p.selection = s->accent;
  return p;
}

std::string resolveCLIThemeMode(std::string_view word) {
  const std::string w = ToLower(TrimSpace(word));
  if (w == "light") return "light";
  if (!w.empty() && w != "auto") return "dark";
  // The probe may be an empty function, which would throw if called, so it is tested first. When
  // it yields no colour, COLORFGBG decides, and without that the answer is dark.
  rgb c = g_probe ? g_probe() : rgb{};
  if (c.ok) return luminanceLooksLight(c) ? "light" : "dark";
  return colorFGBGLooksLight() ? "light" : "dark";
}

// A style name in the first argument wins over the second and brings its own mode: "linen" with
// "ember" gives light linen. Otherwise the first argument is a mode word, and a style of the other
// mode gives way to the default, so "light" with "aurora" gives sandstone.
cliPalette resolveCLIThemeWithStyle(std::string_view mode_or_style, std::string_view style) {
  const std::string w = ToLower(TrimSpace(mode_or_style));
  if (const cliThemeStyle* s = cliThemeStyleByName(w)) return buildCLITheme(s->mode, s->name);
  const std::string mode = resolveCLIThemeMode(w);
  const cliThemeStyle* s = cliThemeStyleByName(style);
  if (!s || s->mode != mode) s = &defaultStyleFor(mode);
  return buildCLITheme(mode, s->name);
}

void configureCLIThemeWithStyle(std::string_view mode, std::string_view style) {
  std::string m(mode);
  std::string s(style);
  const std::string theme(TrimSpace(envText("TARNWICK_THEME")));
  if (!theme.empty()) {
    // A style name in TARNWICK_THEME replaces both mode and style; any other word replaces only
    // the mode.
    if (const cliThemeStyle* named = cliThemeStyleByName(theme)) {
      m = named->mode;
      s = named->name;
    } else {
      m = theme;
    }
  }
  const std::string env_style(TrimSpace(envText("TARNWICK_THEME_STYLE")));
  // Applied last, but still subject to the mode: TARNWICK_THEME=linen with
  // TARNWICK_THEME_STYLE=ember leaves "light" and "ember", which resolves to sandstone.
  if (!env_style.empty()) s = env_style;
  // Plain draws no colour: the profile drops to the one NO_COLOR gives.
  if (ToLower(TrimSpace(m)) == "plain") {
    m = "auto";
    // The call to colorProfile() also completes the detection, so a later first use cannot
    // overwrite the lowered value. A profile that is already kASCII or lower is kept. The styles
    // are rebuilt at the end of the function, after the palette is set.
    if (colorProfile() > Profile::kASCII) g_profile = Profile::kASCII;
  }
  g_palette = resolveCLIThemeWithStyle(m, s);
  refreshCLIStyles();
}

cliPalette setCLIThemeMode(std::string_view mode) {
  g_palette = resolveCLIThemeWithStyle(mode, g_palette.style);
  refreshCLIStyles();
  return g_palette;
}

// Passing the style's own mode keeps the resolution away from the probe, so choosing a style never
// queries the terminal.
bool setCLIThemeStyle(std::string_view name, cliPalette* out) {
  const cliThemeStyle* s = cliThemeStyleByName(name);
  if (!s) return false;
  g_palette = resolveCLIThemeWithStyle(s->mode, s->name);
  refreshCLIStyles();
  if (out) *out = g_palette;
  return true;
}

const std::string& cursorShape() {
  return g_cursor_shape;
}

void setCursorShape(std::string_view shape) {
  const std::string s = ToLower(TrimSpace(shape));
  g_cursor_shape = s == "block" || s == "underline" ? s : "bar";
}

void withTerminalProbe(const std::function<void()>& fn) {
  backgroundProbe before = setTerminalBackgroundProbe(queryTerminalBackground);
  // The destructor puts the earlier probe back even when fn throws.
  struct restore {
    backgroundProbe p;
    ~restore() { setTerminalBackgroundProbe(std::move(p)); }
  } r{std::move(before)};
  fn();
}

backgroundProbe setTerminalBackgroundProbe(backgroundProbe probe) {
  backgroundProbe before = std::move(g_probe);
  g_probe = std::move(probe);
  return before;
}

rgb noTerminalBackground() {
  return {};
}

rgb queryTerminalBackground() {
  if (!colorAllowed() || isatty(STDIN_FILENO) != 1 || isatty(STDOUT_FILENO) != 1) return {};
  return queryTerminalBackgroundFD(STDIN_FILENO, STDOUT_FILENO);
}

// Each exit after the restore object exists, including a failed write or read, puts the descriptor
// flags and terminal mode back through its destructor. Keys typed during the wait are read into
// the same buffer as the replies.
rgb queryTerminalBackgroundFD(int in_fd, int out_fd) {
  struct termios saved{};
  if (tcgetattr(in_fd, &saved) != 0) return {};
  struct termios raw = saved;
  // In line mode the replies would be held back until a newline, which they do not contain, and
  // could be echoed to the screen.
  cfmakeraw(&raw);
  // Output processing stays as it was: only input is taken raw.
  raw.c_oflag = saved.c_oflag;
  if (tcsetattr(in_fd, TCSANOW, &raw) != 0) return {};
  const int flags = fcntl(in_fd, F_GETFL);
  if (flags < 0 || fcntl(in_fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    // The restore object does not exist yet, so the mode is put back by hand.
    tcsetattr(in_fd, TCSANOW, &saved);
    return {};
  }
  // O_NONBLOCK belongs to the open file description, which other descriptors and processes may
  // share, so leaving it set would reach beyond in_fd. The object points at saved, which is
  // declared earlier and so outlives it.
  struct restore {
    int fd;
    int flags;
    const struct termios* mode;
    ~restore() {
      fcntl(fd, F_SETFL, flags);
      tcsetattr(fd, TCSANOW, mode);
    }
  } r{in_fd, flags, &saved};

  // The background query, then a device-attributes query that every
  // terminal answers: its reply, which comes after the background's, ends
  // the wait at once on a terminal that does not answer the first.
  static constexpr char kQuery[] = "\x1b]11;?\x07\x1b[c";
  // Leaves out the terminating zero byte: the array has 11 bytes, of which 10 are sent.
  constexpr ssize_t kQueryLen = sizeof kQuery - 1;
  if (write(out_fd, kQuery, kQueryLen) != kQueryLen) return {};
  constexpr auto kDrainReplies = std::chrono::milliseconds(400);
  const auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::milliseconds(80);
  std::string got;
  bool answered = false;
  bool draining = false;
  while (true) {
    // Tested before the deadline, so a reply that has already been read is used even when time has
    // just run out. The text is cut in front of the attributes reply; if nothing came before it,
    // the parse yields no colour.
    if (size_t da = deviceAttributesReplyAt(got); da != std::string::npos) return parseOSC11Response(got.substr(0, da));
    // Bounds the buffer when other input keeps arriving without an attributes reply. A read adds
    // at most 64 bytes, so it ends at 319 bytes or fewer.
    if (got.size() >= 256) return parseOSC11Response(got);
    if (std::chrono::steady_clock::now() >= deadline) {
      // A slow link: the replies are still on their way and would land in
      // whatever reads the terminal next (a question's answer, the shell).
      // They are waited for a while longer, up to the attributes' reply.
      if (draining) return parseOSC11Response(got);
      draining = true;
      // Counted from the start and not from now: the first limit is 80 ms, and the extension
      // brings the whole wait to 400 ms.
      deadline = start + kDrainReplies;
      continue;
    }
    char buf[64];
    ssize_t n = read(in_fd, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      // This can succeed on a reply cut off in its last component: "rgb:1e1e/1e1e/1" already
      // parses, with blue as 17 instead of 30. So the colour is not kept here; the buffer is
      // parsed again on the way out.
      if (!answered && parseOSC11Response(got).ok) {
        // The background is known; the attributes reply that follows it is
        // read too (else it would reach the program as typed keys).
        answered = true;
        draining = true;
        deadline = start + kDrainReplies;
      }
      continue;
    }
    if (n == 0 || errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Nothing has arrived yet; the pause keeps the non-blocking loop from using a full core
      // until the deadline.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    return {};
  }
}

namespace {
// Scales one to four hex digits to 0-255 by the largest value that many digits can hold. "f" gives
// 15*255/15 = 255, "ff" also gives 255, and "8000" gives 32768*255/65535 = 127, rounded down.
// Longer input is refused, which also keeps the product within a long.
bool parseComponent(std::string_view s, int* out) {
  s = TrimSpace(s);
  if (s.empty() || s.size() > 4) return false;
  long v = 0;
  for (char c : s) {
    int d = 0;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    v = v * 16 + d;
  }
  const long max = (1L << (4 * s.size())) - 1;
  *out = static_cast<int>(v * 255 / max);
  return true;
}
}  // namespace

size_t deviceAttributesReplyAt(std::string_view text) {
  for (size_t at = text.find("\x1b[?"); at != std::string_view::npos; at = text.find("\x1b[?", at + 1)) {
    size_t i = at + 3;
    while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == ';')) ++i;
    // Needs at least one parameter character and the final "c". A reply still missing its end
    // gives npos, so the caller reads on, and another sequence such as ESC "[?2004h" is passed
    // over.
    if (i < text.size() && i > at + 3 && text[i] == 'c') return at;
  }
  return std::string_view::npos;
}

// Takes the reply wherever it starts, so keys typed before it do no harm. It may end in BEL or ESC
// "\", or have no end yet, in which case the rest of the text is the payload.
// "]11;rgb:ffff/ffff/ffff" gives 255, 255, 255.
rgb parseOSC11Response(std::string_view text) {
  size_t at = text.find("]11;");
  if (at == std::string_view::npos) return {};
  std::string_view rest = text.substr(at + 4);
  size_t end = rest.find('\x07');
  if (end == std::string_view::npos) end = rest.find("\x1b\\");
  std::string_view payload = TrimSpace(rest.substr(0, end));
  rgb c;
  if (!payload.empty() && payload[0] == '#') {
    c.ok = parseHexColor(payload, &c.r, &c.g, &c.b);
    return c.ok ? c : rgb{};
  }
  if (payload.rfind("rgb:", 0) == 0) {
    payload.remove_prefix(4);
  } else if (payload.rfind("rgba:", 0) == 0) {
    payload.remove_prefix(5);
  } else {
    return {};
  }
  std::vector<std::string> parts = Split(payload, "/");
  // A fourth part, the alpha of an "rgba:" reply, is ignored.
  if (parts.size() < 3) return {};
  if (!parseComponent(parts[0], &c.r) || !parseComponent(parts[1], &c.g) || !parseComponent(parts[2], &c.b)) {
    // Returns a fresh value and not c, whose first components may already be filled in.
    return {};
  }
  c.ok = true;
  return c;
}

// The background is the last field, whether there are two or three: "0;15" is light,
// "15;default;0" is dark. A word such as "default" in last place counts as not light.
bool colorFGBGLooksLight() {
  const std::string v = envText("COLORFGBG");
  if (v.empty()) return false;
  std::vector<std::string> parts = Split(v, ";");
  const std::string& last = parts.back();
  // At most four digits are accepted, so n stays at 9999 or below.
  if (last.empty() || last.size() > 4) return false;
  int n = 0;
  for (char c : last) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  // In the 16-colour table 7 is white and 15 bright white.
  return n == 7 || n == 15;
}

// The weights add up to 1, so a grey keeps its own value: 160 is light, 140 dark. Green counts
// most: pure green gives about 182 and is light, pure red about 54 and is dark.
bool luminanceLooksLight(const rgb& c) {
  return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b >= 150.0;
}

bool forceSyncOutput() {
  if (envText("SSH_CONNECTION").empty() && envText("SSH_CLIENT").empty() && envText("SSH_TTY").empty()) return false;
  const std::string off(TrimSpace(envText("TARNWICK_DISABLE_SYNC_OUTPUT")));
  // Only an empty value or "0" leaves the forcing on; any other word, even "false", disables it.
  return off.empty() || off == "0";
}

// Names match exactly, including case. The pointer leads into p and is valid only as long as p is.
// A colour added to cliPalette can be found by name only once it has a row in this table.
const cliColor* paletteColor(const cliPalette& p, std::string_view name) {
  struct entry {
    std::string_view name;
    const cliColor cliPalette::* field;
  };
  using P = cliPalette;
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

std::string wrapForViewport(std::string_view text, int width, std::string_view color_name, const cliColor& fallback) {
  const cliColor* c = paletteColor(activePalette(), color_name);
  const cliColor& use = c ? *c : fallback;
  termtext::Style style = themeStyle(use.hex, use.index);
  // The width applies even when colour is not allowed, because themeStyle then leaves out only the
  // foreground.
  return style.Width(width > 0 ? width : 80).Render(text);
}

}  // namespace tw::cli::render
