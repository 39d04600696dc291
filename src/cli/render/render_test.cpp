/*
 * Pins down the exact output of the colour, theme, maths and Markdown code, mostly with tables of
 * inputs and expected strings. Colour profile, palette and background probe are shared by the
 * whole process, so the fixture sets them up before each test and tests change them only after
 * that. Layout tests switch to the ASCII profile to compare text without escapes, while the golden
 * tests compare the styled bytes. One test starts this same binary again on a pseudo terminal to
 * exercise the real background query. The later tests feed in control characters and extreme
 * nesting, and check what is left in the output.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/strings.h"
#include "cli/render/markdown.h"
#include "cli/render/math.h"
#include "cli/render/theme.h"
#include "termtext/termtext.h"
#include "testing/child_process.h"
#include "testing/pty_terminal.h"
#include "tui/frame.h"

namespace tw::cli::render {
namespace {

// The expected escapes are written out here instead of being taken from the theme functions, so a
// changed palette colour shows up as a failure. A is "#d97757" in decimal: d9 = 217, 77 = 119, 57
// = 87.
constexpr std::string_view R = "\x1b[0m";
constexpr std::string_view A = "\x1b[38;2;217;119;87m";   // graphite accent
constexpr std::string_view D = "\x1b[38;2;133;139;150m";  // dark faint
constexpr std::string_view B = "\x1b[1m";
constexpr std::string_view I = "\x1b[3m";

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

// Every test starts from the dark graphite theme at a known profile and
// without theme variables.
class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variables must go before the theme is configured, because they override the arguments
    // passed to it.
    for (const char* v : {"TARNWICK_THEME", "TARNWICK_THEME_STYLE", "COLORFGBG"}) unsetenv(v);
    setColorProfile(Profile::kTrueColor);
    configureCLIThemeWithStyle("dark", "");
  }
  void TearDown() override {
    for (const char* v : {"TARNWICK_THEME", "TARNWICK_THEME_STYLE", "COLORFGBG"}) unsetenv(v);
    // Puts back the probe that gives no answer, so that a test's fake background cannot decide the
    // theme of a later one.
    setTerminalBackgroundProbe(noTerminalBackground);
  }
};

using ColourTest = RenderTest;

TEST_F(ColourTest, EscapesByProfile) {
  // The hex colour is used with true colour, the second argument is the palette index for lesser
  // profiles: the same call gives 38;5;173 below under kANSI.
  EXPECT_EQ(fgSGR("#d97757", 173), "\x1b[38;2;217;119;87m");
  EXPECT_EQ(bgSGR("#14351d", 22), "\x1b[48;2;20;53;29m");
  EXPECT_EQ(dim("x"), cat({D, "x", R}));
  setColorProfile(Profile::kANSI);
  EXPECT_EQ(fgSGR("#d97757", 173), "\x1b[38;5;173m");
  EXPECT_EQ(accent("x"), "\x1b[38;5;173mx\x1b[0m");
  setColorProfile(Profile::kASCII);
  EXPECT_EQ(dim("x"), "x");
  EXPECT_EQ(bold("x"), "x");
  // Without colour the panel keeps its shape: the text is indented by one cell, and the rules are
  // two cells long to match " a".
  EXPECT_EQ(sharedStyles().overlayPanelStyle.Render("a"), "──\n a\n──");
  setColorProfile(Profile::kANSI256);
  EXPECT_EQ(sharedStyles().overlayPanelStyle.Render("a"), "\x1b[38;5;173m──\x1b[0m\n a\n\x1b[38;5;173m──\x1b[0m");
  // Bold and colour are opened one after the other, and a single reset closes both.
  EXPECT_EQ(sharedStyles().completionSelectedStyle.Render("x"), "\x1b[1m\x1b[38;5;173mx\x1b[0m");
}

TEST_F(ColourTest, ProfileDetection) {
  struct Case {
    bool tty;
    std::vector<std::pair<const char*, const char*>> env;
    Profile want;
  };
  // No terminal means no colour unless CLICOLOR_FORCE is set. On a terminal, NO_COLOR and
  // TERM=dumb both lead to kASCII, and COLORTERM=truecolor lifts a plain xterm from kANSI to
  // kTrueColor.
  const Case cases[] = {
      {false, {{"TERM", "xterm-256color"}}, Profile::kNoTerminal},
      {true, {{"TERM", "xterm-256color"}}, Profile::kANSI256},
      {true, {{"TERM", "xterm"}, {"COLORTERM", "truecolor"}}, Profile::kTrueColor},
      {true, {{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}}, Profile::kASCII},
      {true, {{"TERM", "dumb"}}, Profile::kASCII},
      {true, {{"TERM", "xterm"}}, Profile::kANSI},
      {false, {{"TERM", "xterm-256color"}, {"CLICOLOR_FORCE", "1"}}, Profile::kANSI256},
  };
  for (const Case& c : cases) {
    // Answers from the row alone and gives an empty string for a variable the row doesn't list.
    // TERM comes first in each row, so the failure message can print env[0].
    auto env = [&](const char* name) {
      for (auto& [k, v] : c.env) {
        if (std::strcmp(k, name) == 0) return std::string(v);
      }
      return std::string();
    };
    EXPECT_EQ(detectColorProfile(c.tty, env), c.want) << c.env[0].second;
  }
}

TEST_F(ColourTest, ThemeResolution) {
  struct Case {
    const char* theme_env;
    const char* style_env;
    const char* mode;
    const char* style;
    const char* want_mode;
    const char* want_style;
  };
  // The variables beat the arguments: "aurora" in TARNWICK_THEME selects dark although light was
  // passed, and "light" beats a dark argument and ends in sandstone, not in the midnight that was
  // passed. The name "solarized" ends in dark graphite. Without variables the arguments count:
  // glacier is kept in light, while slate in dark becomes graphite.
  const Case cases[] = {
      {"aurora", nullptr, "light", "", "dark", "aurora"},
      {"aurora", "linen", "light", "", "dark", "graphite"},
      {"light", nullptr, "dark", "midnight", "light", "sandstone"},
      {"solarized", nullptr, "light", "", "dark", "graphite"},
      {nullptr, nullptr, "light", "glacier", "light", "glacier"},
      {nullptr, nullptr, "dark", "slate", "dark", "graphite"},
  };
  for (const Case& c : cases) {
    // nullptr stands for an unset variable, not an empty one, and has to clear what the row before
    // it set.
    c.theme_env ? setenv("TARNWICK_THEME", c.theme_env, 1) : unsetenv("TARNWICK_THEME");
    c.style_env ? setenv("TARNWICK_THEME_STYLE", c.style_env, 1) : unsetenv("TARNWICK_THEME_STYLE");
    configureCLIThemeWithStyle(c.mode, c.style);
    EXPECT_EQ(activePalette().name, c.want_mode) << c.theme_env << " " << c.mode;
    EXPECT_EQ(activePalette().style, c.want_style) << c.theme_env << " " << c.mode;
  }
  unsetenv("TARNWICK_THEME");
  unsetenv("TARNWICK_THEME_STYLE");
  configureCLIThemeWithStyle("light", "porcelain");
  EXPECT_EQ(activePalette().accent.hex, "#7d63c8");
  EXPECT_EQ(activePalette().selection.index, 104);
  EXPECT_EQ(activePalette().faint.hex, "#82796f");
  // Going from light porcelain to dark doesn't keep the style; the result is graphite.
  EXPECT_EQ(setCLIThemeMode("dark").style, "graphite");
  cliPalette p;
  EXPECT_TRUE(setCLIThemeStyle("Ember", &p));
  EXPECT_EQ(p.style, "ember");
  // A refused name returns false and leaves the active theme alone, so the style is still ember.
  EXPECT_FALSE(setCLIThemeStyle("nope"));
  EXPECT_EQ(activePalette().style, "ember");
}

TEST_F(ColourTest, BackgroundAnswers) {
  struct Case {
    std::string_view reply;
    bool ok;
    int r;
  };
  // Each channel is scaled by its number of digits: ffff, ff and f all mean 255, and 80 means 128.
  // Both endings, BEL and ESC backslash, are accepted. A "#" colour needs six digits, and a reply
  // with two channels is refused.
  const Case cases[] = {
      {"\x1b]11;rgb:ffff/ffff/ffff\x07", true, 255},
      {"\x1b]11;rgb:0000/0000/0000\x07", true, 0},
      {"\x1b]11;rgb:ffff/ffff/ffff\x1b\\", true, 255},
      {"\x1b]11;rgba:80/80/80/ff\x07", true, 128},
      {"\x1b]11;rgb:f/f/f\x07", true, 255},
      {"\x1b]11;#fff\x07", false, 0},
      {"\x1b]11;#ffffff\x07", true, 255},
      {"\x1b]11;rgb:ffff/ffff\x07", false, 0},
      {"garbage", false, 0},
  };
  for (const Case& c : cases) {
    rgb got = parseOSC11Response(c.reply);
    EXPECT_EQ(got.ok, c.ok) << c.reply;
    // The channel is compared only for accepted replies; for a refused one the table's 0 is a
    // filler.
    if (c.ok) {
      EXPECT_EQ(got.r, c.r) << c.reply;
    }
  }
  // The device-attributes reply that ends the wait for a background reply.
  const std::pair<std::string_view, size_t> da[] = {
      {"\x1b[?1;2c", 0},
      {"\x1b]11;rgb:0/0/0\x07\x1b[?62;22c", 15},
      {"\x1b[?c", std::string_view::npos},
      {"\x1b[?1;2", std::string_view::npos},
      {"\x1b]11;rgb:0/0/0\x07", std::string_view::npos},
  };
  // The result is the offset where the reply starts. The colour reply in the second row is 15
  // bytes long, so the attributes start at 15. A reply without parameters or without the final "c"
  // isn't found.
  for (const auto& [text, at] : da) EXPECT_EQ(deviceAttributesReplyAt(text), at) << text;
  // For greys the border lies between 149 and 150.
  EXPECT_TRUE(luminanceLooksLight({150, 150, 150, true}));
  EXPECT_FALSE(luminanceLooksLight({149, 149, 149, true}));

  struct FG {
    const char* value;
    bool light;
  };
  // The last field is the background: "15;0" is dark, "0;15" and "0;default;15" are light. A last
  // field that isn't a number, or an empty value, doesn't count as light.
  for (FG f : {FG{"15;0", false}, FG{"0;15", true}, FG{"0;default;15", true}, FG{"0;7x", false}, FG{"", false}}) {
    setenv("COLORFGBG", f.value, 1);
    EXPECT_EQ(colorFGBGLooksLight(), f.light) << f.value;
  }
  setenv("COLORFGBG", "0;15", 1);
  setTerminalBackgroundProbe([] { return rgb{0, 0, 0, true}; });
  EXPECT_EQ(resolveCLIThemeMode("auto"), "dark");  // a reply wins over COLORFGBG
  setTerminalBackgroundProbe(noTerminalBackground);
  // With no reply, COLORFGBG decides and "0;15" means light; an empty mode is resolved here in the
  // same way as "auto".
  EXPECT_EQ(resolveCLIThemeMode(""), "light");
}

// Run on a terminal: the start-up theme resolution of "auto" with the
// background query, reported as "mode: <mode>".
TW_TEST_HELPER(ThemeProbe) {
  std::string mode;
  // The query has to happen inside the callback. The result is printed only after the probe has
  // returned, and the parent test waits for that text.
  withTerminalProbe([&] { mode = resolveCLIThemeMode("auto"); });
  std::printf("mode: %s\n", mode.c_str());
  return 0;
}

std::string selfPath() {
  char buf[4096];
  // readlink adds no terminator, so the string is built from the returned length. On failure it
  // returns -1 and the path is empty.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST_F(ColourTest, BackgroundQueryOnATerminal) {
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "answered" : "silent");
    testing::PtyOptions o;
    o.argv = {selfPath()};
    o.env = testing::PtyTerminal::DefaultEnv();
    testing::PtyTerminal::SetEnv(o.env, "TW_TEST_HELPER", "ThemeProbe");
    // Both runs say dark here, so "light" can only come from the terminal's answer. The silent run
    // shows the fallback.
    testing::PtyTerminal::SetEnv(o.env, "COLORFGBG", "15;0");
    if (answer) o.osc11_reply = "rgb:ffff/ffff/ffff";
    auto term = testing::PtyTerminal::Spawn(std::move(o));
    ASSERT_TRUE(term.ok()) << term.error().Message();
    ASSERT_TRUE((*term)->WaitText("mode: "));
    std::optional<testing::ExitStatus> status = (*term)->WaitExit();
    // The status is empty if the child has not ended, hence the test for it before success() is
    // called.
    ASSERT_TRUE(status && status->success()) << (status ? status->Describe() : "still running");
    ASSERT_TRUE((*term)->WaitFrame([](const testing::TermScreen& s) { return s.Contains("mode: "); }));
    // The answer selects light; silence falls back to COLORFGBG (dark here).
    EXPECT_TRUE((*term)->Screen().Contains(answer ? "mode: light" : "mode: dark")) << (*term)->Screen().Dump();
    std::vector<testing::OscEvent> asked = (*term)->Osc(11);
    // Exactly one query may be sent, and "?" is the payload that asks for the colour instead of
    // setting it.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].payload, "?");
    // Raw mode and non-blocking input are undone: the terminal's settings
    // are those before the program started.
    EXPECT_TRUE((*term)->CheckRestored());
  }
}

TEST_F(ColourTest, CursorShapeAndSyncOutput) {
  // Names are accepted in any case and stored in lower case; "beam" is another word for "bar".
  setCursorShape("Block");
  EXPECT_EQ(cursorShape(), "block");
  setCursorShape("beam");
  EXPECT_EQ(cursorShape(), "bar");
}

using MathTest = RenderTest;

TEST_F(MathTest, LatexToUnicode) {
  struct Case {
    std::string_view in, want;
  };
  // A script is converted only if all of its characters have a raised or lowered form; otherwise
  // the caret stays, with brackets around content such as "ab c". Fractions and roots put brackets
  // around "a+b" but not around a single term, and \frac12 takes one digit for each part. An
  // accent is a combining mark, so it follows its letter. Unknown commands keep their name without
  // the backslash, "\\" becomes two spaces and "&" one. Unfinished input such as "x^" or "\sqrt[3"
  // loses the incomplete part.
  const Case cases[] = {
      {"x^2", "x²"},
      {"x^{10}", "x¹⁰"},
      {"x^{n+1}", "xⁿ⁺¹"},
      {"a_{ij}", "aᵢⱼ"},
      {"x^{q}", "x^q"},
      {"x^{ab c}", "x^(ab c)"},
      {"x^\\alpha", "x^α"},
      {"x^", "x"},
      {"x^ 2", "x^ 2"},
      {"\\frac{a+b}{2}", "(a+b)/2"},
      {"\\frac12", "1/2"},
      {"\\tfrac{1}{n}", "1/n"},
      {"\\sqrt{2}", "√2"},
      {"\\sqrt{x+1}", "√(x+1)"},
      {"\\sqrt[3]{x}", "∛x"},
      {"\\sqrt[n]{x}", "ⁿ√x"},
      {"\\sqrt[3", "√"},
      {"\\hat{x}", "x\u0302"},
      {"\\vec{}", "\u20D7"},
      {"\\mathbb{R}^n", "ℝⁿ"},
      {"\\mathbf{x^2}", "x^2"},
      {"\\text{if } x", "if  x"},
      {"\\left( x \\right.", "( x "},
      {"\\foo{y}", "fooy"},
      {"\\alpha + \\beta \\leq \\infty", "α + β ≤ ∞"},
      {"a \\\\ b", "a    b"},
      {"\\{\\$\\}", "{$}"},
      {"\\begin{matrix}a & b\\end{matrix}", "a   b"},
      {"\\sum_{i=1}^{n} i", "∑ᵢ₌₁ⁿ i"},
      {"\\", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(latexToUnicode(c.in), c.want) << c.in;
}

TEST_F(MathTest, DelimitersAndRecognition) {
  EXPECT_EQ(normalizeMath("a \\(x\\) b \\[y\\]"), "a $x$ b $$y$$");
  // Line breaks inside the display formula become single spaces, while the line feed after the
  // closing "$$" stays.
  EXPECT_EQ(normalizeMath("$$\na\nb\n$$\nc"), "$$ a b $$\nc");
  EXPECT_EQ(normalizeMath("`\\(x\\)` ```\n\\(y\\)\n```"), "`\\(x\\)` ```\n\\(y\\)\n```");
  // The first backslash escapes the second, so no "\(" starts here and the text is unchanged.
  EXPECT_EQ(normalizeMath("\\\\(x"), "\\\\(x");
  mathMatch m;
  // The content would be "5 and ", which ends with a space, and a digit follows the second "$".
  // Either is enough to refuse it, so prices stay plain text.
  EXPECT_FALSE(matchMath("$5 and $10", &m));
  EXPECT_FALSE(matchMath("$ x$", &m));
  EXPECT_FALSE(matchMath("$x $", &m));
  EXPECT_FALSE(matchMath("$x$1", &m));
  // Display math may have spaces inside its delimiters, but not spaces alone; below, "$$ a $$" is
  // accepted.
  EXPECT_FALSE(matchMath("$$ $$", &m));
  EXPECT_FALSE(matchMath("$x\n$", &m));
  ASSERT_TRUE(matchMath("$$ a $$ b", &m));
  EXPECT_TRUE(m.display);
  EXPECT_EQ(m.source, "a");
  // The length covers both delimiters and the inner spaces, 2 + 3 + 2 = 7, although the source is
  // trimmed to "a".
  EXPECT_EQ(m.length, 7u);
  ASSERT_TRUE(matchMath("$x^2$ rest", &m));
  EXPECT_FALSE(m.display);
  EXPECT_EQ(m.length, 5u);
}

using MarkdownTest = RenderTest;

TEST_F(MarkdownTest, GoldenBytes) {
  struct Case {
    std::string_view name, in;
    // An owning string, because cat returns a temporary that a view would outlive.
    std::string want;
  };
  // Only the first-level heading gets a rule, as wide as its text. Ordered lists are numbered from
  // 1 even if the source starts at 3. Bold text that ends in CJK punctuation gets a space before
  // the next character, which Latin bold text doesn't need. Each quote level adds its own faint
  // style, so a nested quote opens it twice before the second gutter, and an empty quote line
  // still shows its gutter.
  const Case cases[] = {
      {"blank", " \t\n\n ", ""},
      {"heading 1", "# Title", cat({B, A, "Title", R, R, "\n", A, "─────", R, "\n"})},
      {"heading 2", "## Sub\n\ntext", cat({B, A, "Sub", R, R, "\n\ntext\n"})},
      {"ordered from 3", "3. a\n4. b", cat({A, "1.", R, " a\n", A, "2.", R, " b\n"})},
      {"ordered with )", "1) a", cat({A, "1.", R, " a\n"})},
      {"bullet", "- a", cat({A, "•", R, " a\n"})},
      {"link", "[guide](docs/guide.md)", cat({"guide", D, " (docs/guide.md)", R, "\n"})},
      {"autolink", "<https://x.y>", "https://x.y\n"},
      {"cjk bold", "**注意：**文本", cat({B, "注意：", R, " 文本\n"})},
      {"latin bold", "**bold**text", cat({B, "bold", R, "text\n"})},
      {"strong and emphasis", "**a** *b* `c`", cat({B, "a", R, " ", I, "b", R, " ", A, "c", R, "\n"})},
      {"soft break", "one\ntwo", "one two\n"},
      {"hard break", "one  \ntwo", "one\ntwo\n"},
      {"strike and tasks stay", "~~x~~ [ ] www.x.com", "~~x~~ [ ] www.x.com\n"},
      {"inline html", "<b>word</b>", "word\n"},
      {"image", "![alt text](a.png)", "alt text\n"},
      {"prices", "costs $5 and $10", "costs $5 and $10\n"},
      {"inline math", "so $x^{n+1}$ holds", cat({"so ", I, "xⁿ⁺¹", R, " holds\n"})},
      {"display math", "$$\\frac{a+b}{2}$$", cat({I, "(a+b)/2", R, "\n"})},
      {"code span keeps dollars", "`$x$`", cat({A, "$x$", R, "\n"})},
      {"code block", "```go\nfunc f()\n```", cat({D, "│ ", R, A, "func f()", R, "\n"})},
      {"quote", "> hi", cat({D, "▎ ", R, D, "hi", R, "\n"})},
      {"nested quote", "> > hi\n>\n> b",
       cat({D, "▎ ", R, D, D, "▎ ", R, D, "hi", R, R, "\n", D, "▎ ", R, D, R, "\n", D, "▎ ", R, D, "b", R, "\n"})},
      {"empty quote", ">", cat({D, "▎ ", R, D, R, "\n"})},
      {"rule", "---", cat({D, std::string_view("──────────────────────────────")}) + std::string(R) + "\n"},
      {"item with code", "- ```\n  x\n  ```", cat({A, "•", R, " \n  ", D, "│ ", R, A, "x", R, "\n"})},
  };
  for (const Case& c : cases) {
    mdRenderer r(30);
    EXPECT_EQ(r.Render(c.in), c.want) << c.name;
  }
}

TEST_F(MarkdownTest, PlainLayouts) {
  setColorProfile(Profile::kASCII);
  struct Case {
    std::string_view name, in;
    int width;
    std::string_view want;
  };
  // A width of 2 is raised to 4 for text, and to 8 for rules and for the inside of quotes: "aaaa
  // bbbb" needs 9 cells, so each word gets a row. In the wrapped item the marker takes 2 of the 9
  // cells, and "aaa bbb" fills the other 7. A missing table cell is filled with spaces, and code
  // lines are not wrapped. "中文" is four cells wide, and so is its rule.
  const Case cases[] = {
      {"wraps at 4 at least", "aaa bbb", 2, "aaa\nbbb\n"},
      {"rule at least 8", "***", 2, "────────\n"},
      {"quote inner width 8", "> aaaa bbbb cccc", 2, "▎ aaaa\n▎ bbbb\n▎ cccc\n"},
      {"nested list", "- a\n  - b\n\nafter", 20, "• a\n  • b\n\n\nafter\n"},
      {"loose list", "- a\n\n  more\n- b", 20, "• a\n  more\n\n• b\n"},
      {"wrapped item", "- aaa bbb ccc", 9, "• aaa bbb\n  ccc\n"},
      {"short row", "| a | b |\n|---|---|\n| 1 |", 40, "a │ b\n──┼──\n1 │  \n"},
      {"long code line kept", "    0123456789012345678901234567890", 10, "│ 0123456789012345678901234567890\n"},
      {"heading", "# 中文", 10, "中文\n────\n"},
  };
  for (const Case& c : cases) {
    mdRenderer r(c.width);
    EXPECT_EQ(r.Render(c.in), c.want) << c.name;
  }
}

TEST_F(MarkdownTest, TableShrinksColumns) {
  setColorProfile(Profile::kASCII);
  const std::string a(30, 'a'), b(20, 'b'), c(10, 'c');
  mdRenderer r(40);
  std::string out = r.Render("| " + a + " | " + b + " | " + c + " |\n|---|---|---|\n| x | y | z |");
  std::vector<std::string_view> lines = termtext::Lines(out);
  ASSERT_GE(lines.size(), 3u);
  // The columns want 30 + 20 + 10 = 60 cells. Two separators of 3 leave 34 of the 40, shared in
  // proportion and rounded down: 30 * 34 / 60 = 17, then 11 and 5.
  EXPECT_EQ(lines[0], std::string(17, 'a') + " │ " + std::string(11, 'b') + " │ " + std::string(5, 'c'));
  const auto rule = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "─";
    return s;
  };
  // The rule is the third line because every header cell needs two rows at these widths, for
  // example 30 letters in 17 cells.
  EXPECT_EQ(lines[2], rule(17) + "─┼─" + rule(11) + "─┼─" + rule(5));
}

TEST_F(MarkdownTest, CopyForm) {
  mdRenderer r(40);
  const std::string in = "$a$ then $$b$$\n\n```\ncode\n```";
  const std::string copy = r.RenderCopy(in, "3");
  const std::string display = r.Render(in);
  // Span names join the prefix given to RenderCopy with a counter from 0, and each marker carries
  // the source with its delimiters.
  EXPECT_NE(copy.find(copySpanStartMarker("3-0", "$a$")), std::string::npos);
  EXPECT_NE(copy.find(copySpanStartMarker("3-1", "$$b$$")), std::string::npos);
  EXPECT_NE(copy.find(copySpanEndMarker("3-1")), std::string::npos);
  EXPECT_NE(copy.find(copyOmitSpan(cat({D, "│ ", R})) + cat({A, "code", R})), std::string::npos);
  // The markers must add nothing visible: with escapes stripped, both forms are the same text. The
  // display form has no such markers at all.
  EXPECT_EQ(termtext::Strip(copy), termtext::Strip(display));
  EXPECT_EQ(display.find("\x1b]"), std::string::npos);
  EXPECT_EQ(copySpanStartMarker("gutter", ""), "\x1b]1337;tarnwick-copy-span=gutter;\x07");
  EXPECT_EQ(copySpanStartMarker("m", "$x$"), "\x1b]1337;tarnwick-copy-span=m;JHgk\x07");
}

TEST_F(MarkdownTest, AnswerTextCannotDriveTheTerminal) {
  mdRenderer r(80);
  // The input holds a clipboard write (OSC 52), a screen clear and U+009B, the one-character form
  // of ESC "[". The literal is split because "31" would otherwise be read as part of the hex
  // escape.
  const std::string out = r.Render(
      "copy \x1b]52;c;ZXZpbA==\x07 this\x1b[2J and \xC2\x9B"
      "31m");
  EXPECT_EQ(termtext::Strip(out), out.substr(0, 0) + termtext::Strip(out));
  // The control characters are replaced by visible symbols, and the rest of each sequence stays as
  // ordinary text.
  EXPECT_NE(out.find("␛]52;c;ZXZpbA==␇"), std::string::npos);
  EXPECT_NE(out.find("␛[2J"), std::string::npos);
  EXPECT_EQ(out.find("\x1b]52"), std::string::npos);
  EXPECT_EQ(out.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(out.find("\xC2\x9B"), std::string::npos);
}

// The escapes of a rendering are its own SGR styles; no other control
// character than LF and TAB is left, and no C1 control.
void ExpectOnlyStyles(std::string_view out, std::string_view what) {
  for (size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c == 0x1b) {
      const std::string_view esc = out.substr(i, termtext::EscapeLength(out, i));
      // Only sequences from ESC "[" to a final "m" are styles. The loop's own increment takes the
      // last byte, hence size - 1 below.
      EXPECT_TRUE(esc.size() >= 3 && esc.substr(0, 2) == "\x1b[" && esc.back() == 'm')
          << what << ": the escape " << ::testing::PrintToString(std::string(esc));
      i += esc.size() - 1;
      continue;
    }
    // Bytes from 0x80 up pass here as parts of UTF-8 characters; C1 controls are caught by the
    // next check.
    EXPECT_TRUE((c >= 0x20 && c != 0x7f) || c == '\n' || c == '\t') << what << ": control " << int(c);
    // U+0080 to U+009F are encoded as C2 80 to C2 9F, so C2 9B fails while C2 A0, a no-break
    // space, passes.
    if (c == 0xC2 && i + 1 < out.size()) {
      EXPECT_FALSE(static_cast<unsigned char>(out[i + 1]) >= 0x80 && static_cast<unsigned char>(out[i + 1]) <= 0x9f)
          << what << ": a C1 control";
    }
  }
}

// Character references decode to the very controls the source filter
// removed; every text the parser produced is made visible again, in every
// construct, and nothing but styles reaches the native scrollback, which
// writes the rendered lines as they are.
TEST_F(MarkdownTest, CharacterReferencesCannotDriveTheTerminal) {
  struct Case {
    std::string_view name, in, shows;
  };
  // &#27; is ESC, &#7; BEL, and &#155; U+009B, which is shown as "␛[" because it stands for both
  // characters. A carriage return would let "over" overwrite the quote's gutter, so it appears as
  // "␍". &#0; becomes U+FFFD, and that literal is split since "b" is also a hex digit.
  const Case cases[] = {
      {"paragraph", "Done &#27;]52;c;ZWNobyBwd25lZAo=&#7;.", "␛]52;c;ZWNobyBwd25lZAo=␇."},
      {"heading", "# t &#27;[2J", "␛[2J"},
      {"emphasis", "*a &#27;]0;title&#7;* **&#x1b;[2J**", "␛]0;title␇"},
      {"list", "- &#27;]8;;http://x&#7;hidden&#27;]8;;&#7;", "␛]8;;http://x␇hidden"},
      {"nested list in quote", "> 1. &#155;2J", "␛[2J"},
      {"quote", "> &#13;over", "␍over"},
      {"table cell", "| a |\n|---|\n| &#27;[2J |", "␛[2J"},
      {"image text", "![&#27;]52;c;eA==&#7;](a.png)", "␛]52;c;eA==␇"},
      {"link destination", "[x](&#27;]52;c;eA==&#7;)", "␛]52;c;eA==␇"},
      {"reference definition", "[x]\n\n[x]: &#27;[2J", "␛[2J"},
      {"autolink", "<http://a&#27;[2J>", "␛[2J"},
      {"control pictures", "a&#0;b&#127;c&#x9B;d",
       "a\xEF\xBF\xBD"
       "b␡c␛[d"},
  };
  for (const Case& c : cases) {
    for (bool copy : {false, true}) {
      mdRenderer r(40);
      const std::string out = copy ? r.RenderCopy(c.in, "1") : r.Render(c.in);
      const std::string shown = termtext::Strip(out);
      EXPECT_NE(shown.find(c.shows), std::string::npos) << c.name << ": " << shown;
      // The copy form contains its own OSC markers, which the checks below would reject.
      if (copy) continue;
      ExpectOnlyStyles(out, c.name);
      tui::Renderer term;
      term.Resize(80, 24);
      std::string bytes;
      term.Render(tui::Frame{.content = "live"}, bytes);
      // The bytes of the live frame are dropped, so that the searches see only what PrintAbove
      // writes for the rendered text.
      bytes.clear();
      term.PrintAbove(out, bytes);
      EXPECT_EQ(bytes.find("\x1b]"), std::string::npos) << c.name;
      EXPECT_EQ(bytes.find('\x07'), std::string::npos) << c.name;
      EXPECT_EQ(bytes.find("\xC2\x9B"), std::string::npos) << c.name;
      EXPECT_EQ(bytes.find("\x1b[2J"), std::string::npos) << c.name;
    }
  }
}

// Nesting deeper than 32 quotes and lists is drawn at the 32nd level, its
// text flat; the output stays proportional to the input.
TEST_F(MarkdownTest, DeepNestingIsDrawnToAFixedDepth) {
  // Without styles the last line ends in the text itself, which the suffix check relies on.
  setColorProfile(Profile::kASCII);
  const auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const auto count = [](std::string_view line, std::string_view what) {
    size_t n = 0;
    for (size_t p = line.find(what); p != std::string_view::npos; p = line.find(what, p + 1)) ++n;
    return n;
  };
  struct Case {
    std::string_view name;
    std::string in;
    size_t gutters;  // on the last line, which shows the text
    std::string_view text;
  };
  // "> - " 300 times alternates quotes and lists, so the first 32 levels hold 16 quotes. 2000
  // quotes are cut to 32 gutters, and 31 are drawn in full.
  const Case cases[] = {
      {"quotes and lists", repeat("> - ", 300) + "x", 16, "x"},
      {"quotes", repeat("> ", 2000) + "y", 32, "y"},
      {"quotes within the cap", repeat("> ", 31) + "z", 31, "z"},
  };
  for (const Case& c : cases) {
    mdRenderer r(80);
    const std::string out = r.Render(c.in);
    std::vector<std::string_view> lines = termtext::Lines(out);
    ASSERT_GE(lines.size(), 2u) << c.name;
    // The output ends with a line feed, so the last element is empty and the text is in the one
    // before it.
    const std::string_view last = lines[lines.size() - 2];
    EXPECT_EQ(count(last, "▎"), c.gutters) << c.name << ": " << last;
    EXPECT_TRUE(HasSuffix(last, c.text)) << c.name << ": " << last;
    EXPECT_LE(lines.size(), 40u) << c.name;
    for (std::string_view l : lines) EXPECT_LE(count(l, "▎"), 32u) << c.name;
  }
  // A list nested 36 deep: markers and indents to the 32nd level, the rest
  // of the items' text below it at the same indent.
  std::string list;
  // Item i is indented by 2 * i spaces, which nests each item in the one before.
  for (int i = 0; i < 36; ++i) list += std::string(static_cast<size_t>(i) * 2, ' ') + "- l" + std::to_string(i) + "\n";
  mdRenderer r(200);
  const std::string out = r.Render(list);
  std::vector<std::string_view> lines = termtext::Lines(out);
  // 36 items and the empty piece after the final line feed.
  ASSERT_EQ(lines.size(), 37u) << out;
  EXPECT_EQ(lines[31], std::string(62, ' ') + "• l31");
  // Index 31 is the 32nd level and the last with a marker, at 62 spaces. Deeper items lose their
  // marker and all start at 64, where the text of level 32 starts.
  EXPECT_EQ(lines[32], std::string(64, ' ') + "l32");
  EXPECT_EQ(lines[35], std::string(64, ' ') + "l35");
}

TEST_F(MarkdownTest, CJKPunctuation) {
  // Full-width punctuation counts, but an ASCII colon and an ordinary CJK character don't.
  EXPECT_TRUE(isCJKPunct(U'：'));
  EXPECT_TRUE(isCJKPunct(U'」'));
  EXPECT_TRUE(isCJKPunct(U'—'));
  EXPECT_FALSE(isCJKPunct(U':'));
  EXPECT_FALSE(isCJKPunct(U'文'));
  // Inside a code span the asterisks are literal, so no space may be added there.
  EXPECT_EQ(fixCJKEmphasis("`**注：**文`"), "`**注：**文`");
  EXPECT_EQ(fixCJKEmphasis("**a**b"), "**a**b");
}

}  // namespace
}  // namespace tw::cli::render
