#include "termtext/termtext.h"
#include "termtext/visible_line.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <vector>

#include "testing/pty_terminal.h"
#include "testing/temp_home.h"

namespace tw::termtext {
namespace internal {
// The general word wrapper of one line, without the fast paths.
std::string wrapLineGeneral(std::string_view line, int width);
}  // namespace internal
namespace {

// The columns a real terminal (libvterm, through the test terminal) gives
// each text: every text is written on a row of its own followed by a "|",
// whose column is the text's width.
std::vector<int> terminalColumns(const std::vector<std::string_view>& texts) {
  testing::TempDir dir;
  {
    std::ofstream f(dir.Join("texts"), std::ios::binary);
    for (std::string_view t : texts) f << t << "\x1b[0m|\n";
  }
  auto term = testing::PtyTerminal::Spawn({"cat", dir.Join("texts")}, testing::PtyTerminal::DefaultEnv(),
                                          static_cast<int>(texts.size()) + 2, 200);
  EXPECT_TRUE(term.ok()) << term.error().Message();
  if (!term.ok()) return {};
  EXPECT_TRUE((*term)->WaitExit().has_value());
  EXPECT_TRUE((*term)->WaitFrame(
      [&](const testing::TermScreen& s) { return s.Row(static_cast<int>(texts.size()) - 1).ends_with("|"); }));
  std::vector<int> cols;
  for (int r = 0; r < static_cast<int>(texts.size()); ++r) {
    int col = -1;
    for (int c = 0; c < 200 && col < 0; ++c) {
      if ((*term)->Cell(r, c).text == "|") col = c;
    }
    cols.push_back(col);
  }
  return cols;
}

TEST(TermTextWidth, AgreesWithATerminalEmulator) {
  const std::vector<std::string_view> texts = {"hello",
                                               "中文字",
                                               "e\xCC\x81t\xC3\xA9",
                                               "a😀b",
                                               "日本語 and ascii",
                                               "\x1b[31mred\x1b[0m",
                                               "\x1b]8;;http://x\x07link\x1b]8;;\x07",
                                               "ｆｕｌｌ"};
  const std::vector<int> cols = terminalColumns(texts);
  ASSERT_EQ(cols.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(Width(texts[i]), cols[i]) << texts[i];
}

TEST(TermTextWidth, Table) {
  struct Case {
    std::string_view text;
    int width;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"中文", 4},
      {"e\xCC\x81", 1},  // combining acute
      {"😀", 2},
      {"👨\u200d👩\u200d👧", 2},                         // ZWJ family: the widest code point
      {"❤\uFE0F", 1},                                    // VS16 cluster: the widest code point
      {"\x1b[38;2;1;2;3mab\x1b[0m", 2},                  // SGR
      {"\x1b]1337;tarnwick-copy-span=gutter;\x07x", 1},  // private OSC
      {"a\tb", 2},                                       // controls take no cell
      {"\xff"
       "a",
       2},                         // an invalid byte is one cell
      {"x\xCC\x81\xCC\x82yz", 3},  // marks after ASCII join its cluster
  };
  for (const Case& c : cases) EXPECT_EQ(Width(c.text), c.width) << c.text;
}

// The characters a CJK terminal draws two cells wide, and some it does not.
TEST(TermTextWidth, AmbiguousWidthTable) {
  for (char32_t cp : {U'\u00A1', U'\u00B7', U'\u2026', U'\u2500', U'\u2502', U'\u256D', U'\u2588', U'\u25C6', U'\u25CF',
                      U'\u03B1', U'\u2192', U'\uFFFD', U'\u2460'}) {
    EXPECT_TRUE(AmbiguousWidth(cp)) << static_cast<uint32_t>(cp);
  }
  for (char32_t cp : {U'a', U'~', U'\u00A0', U'\u203A', U'\u23BF', U'\u4E00', U'\u0301', U'\uE000', U'\U0001F600'}) {
    EXPECT_FALSE(AmbiguousWidth(cp)) << static_cast<uint32_t>(cp);
  }
}

TEST(TermTextEscapes, StripAndLength) {
  EXPECT_EQ(Strip("\x1b[1mA\x1b[0m \x1b]0;title\x07"
                  "B\x1bPq\x1b\\C\x1b(BD\x9b"
                  "31mE"),
            "A BCDE");
  // 0x9B inside a UTF-8 sequence ("␛" is E2 90 9B) starts nothing.
  EXPECT_EQ(Strip("a␛]52;c;x␇ \x1b[1m␛[2J\x1b[0m"), "a␛]52;c;x␇ ␛[2J");
  EXPECT_EQ(Width("␛[2J"), 4);
  EXPECT_EQ(EscapeLength("\x1b[", 0), 2u);  // cut short: runs to the end
  EXPECT_EQ(EscapeLength("\x1b]52;c;ZXZpbA==", 0), 15u);
  EXPECT_EQ(EscapeLength("ab", 0), 0u);
}

TEST(TermTextCut, TruncateClampAndTabs) {
  EXPECT_EQ(Truncate("hello world", 5), "hell…");
  EXPECT_EQ(Truncate("hello", 5), "hello");
  EXPECT_EQ(Truncate("中文字", 4), "中…");
  // Styles behind the cut still end.
  EXPECT_EQ(Truncate("\x1b[1mhello\x1b[0m", 3), "\x1b[1mhe…\x1b[0m");
  EXPECT_EQ(clampPlain("abcdefghij", 0), "a");
  EXPECT_EQ(clampPlain("a\tb", 3), "a  ");
  EXPECT_EQ(expandTabs("ab\tc"), "ab  c");
  EXPECT_EQ(expandTabs("é\tx"), "é   x");
  // Stops count cells: two wide characters reach the stop two letters do.
  EXPECT_EQ(Width(expandTabs("\xe4\xb8\xad\xe6\x96\x87\tx")), Width(expandTabs("abcd\tx")));
  EXPECT_EQ(expandTabs("\xe4\xb8\xad\tx"), "\xe4\xb8\xad  x");
  EXPECT_EQ(expandTabs("a\tb\nc\td"), "a   b\nc   d");
  EXPECT_EQ(padRight("中", 4), "中  ");
  EXPECT_EQ(padRight("abcdef", 2), "abcdef");
}

TEST(TermTextWidth, FitsWidthAgreesWithWidth) {
  const std::string_view texts[] = {"", "abc", "abcdef", "\x1b[1mabc\x1b[0m", "a\u4e2d", "cafe\u0301", "\u4e2d\u6587x"};
  for (std::string_view t : texts) {
    for (int w = -1; w <= 7; ++w) EXPECT_EQ(FitsWidth(t, w), Width(t) <= w) << t << " " << w;
  }
}

TEST(TermTextWrap, Table) {
  struct Case {
    std::string_view text;
    int width;
    std::string_view want;
  };
  const Case cases[] = {
      {"one two three", 7, "one two\nthree"},
      {"abcdefghij", 4, "abcd\nefgh\nij"},
      {"aa bbbbbbbbbb", 4, "aa\nbbbb\nbbbb\nbb"},
      {"a\nb c", 1, "a\nb\nc"},
      {"中文中文", 5, "中文\n中文"},
      // A style open at a break is closed and opened again.
      {"\x1b[1mone two\x1b[0m", 3, "\x1b[1mone\x1b[0m\n\x1b[1mtwo\x1b[0m"},
      // Other sequences stay where they stand.
      {"\x1b]1337;s=a;\x07x y\x1b]1337;e=a\x07", 1, "\x1b]1337;s=a;\x07x\ny\x1b]1337;e=a\x07"},
      {"fits", 10, "fits"},
      // A combining mark joins the letter before it, also at the end of a
      // run of plain letters; wide characters inside a word count twice.
      {"cafe\u0301 bar", 5, "cafe\u0301\nbar"},
      {"ab\u4e2dcd ef", 6, "ab\u4e2dcd\nef"},
      {"x \u0301y z", 3, "x \u0301y\nz"},
  };
  for (const Case& c : cases) EXPECT_EQ(Wrap(c.text, c.width), c.want) << c.text;
}

// Styled ASCII lines take a faster path; it must break every line exactly
// as the general wrapper does: runs of spaces, styles opened and closed
// around and inside words, words longer than the width, widths down to 1.
TEST(TermTextWrap, StyledASCIILinesBreakAsTheGeneralWrapperDoes) {
  const std::string_view styles[] = {"\x1b[1m", "\x1b[0m", "\x1b[22m", "\x1b[38;5;12m", "\x1b[m"};
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  int compared = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string line;
    const uint32_t tokens = 1 + next(14);
    for (uint32_t t = 0; t < tokens; ++t) {
      switch (next(4)) {
        case 0:
          line.append(1 + next(3), ' ');
          break;
        case 1:
          line += styles[next(5)];
          break;
        default:
          for (uint32_t k = 0, len = 1 + next(12); k < len; ++k) line.push_back(static_cast<char>('!' + next(94)));
      }
    }
    for (int w = 1; w <= 24; w += 1 + static_cast<int>(next(4))) {
      const std::string want = FitsWidth(line, w) ? line : internal::wrapLineGeneral(line, w);
      ASSERT_EQ(Wrap(line, w), want) << "width " << w << ": " << Visible(line);
      ++compared;
    }
  }
  EXPECT_GT(compared, 3000);
}

TEST(TermTextSanitize, Table) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"a\tb\r\n\nc", "a b c"},
      {"  x  ", "x"},
      {"\x01\x02\x7f", ""},
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1b]0;title\x07name", "name"},
      {"a\xC2\x85"
       "b",
       "ab"},  // U+0085 dropped, no space
      {"a\xC2\xA0"
       "b",
       "a b"},                                 // no-break space
      {"a\u200Bb", "a\u200Bb"},                // zero-width space passes
      {"\u202Eabc\u202C", "\u202Eabc\u202C"},  // bidirectional controls pass
      {"\xC3"
       "a",
       "\uFFFD"
       "a"},
      {"a\u3000\u2003b", "a b"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeExternalDisplayText(c.text), c.want) << c.text;
}

TEST(TermTextCompact, Table) {
  EXPECT_EQ(compactEnd("hello world", 5), "hell…");
  EXPECT_EQ(compactEnd("hello world", 11), "hello world");
  EXPECT_EQ(compactEnd("hello world", 0), "hello world");
  EXPECT_EQ(compactEnd("hello world", 1), "…");
  EXPECT_EQ(compactEnd("中文字", 4), "中…");
  EXPECT_EQ(compactEnd("中文字", 2), "…");
  EXPECT_EQ(compactMiddle("/usr/local/bin/tool", 10), "/usr…/tool");
  EXPECT_EQ(compactMiddle("abcdef", 3), "ab…");
  EXPECT_EQ(compactMiddle("abcdefghijkl", 4), "a…kl");
  EXPECT_EQ(takeLeftWidth("abc", 0), "");
  EXPECT_EQ(takeLeftWidth("e\xCC\x81"
                          "x",
                          1),
            "e\xCC\x81");
  EXPECT_EQ(takeRightWidth("abc", 2), "bc");
  EXPECT_EQ(takeRightWidth("a中", 2), "中");
}

TEST(TermTextVisible, ControlsBecomePlaceholders) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain\ttext\nline", "plain\ttext\nline"},
      {"\x1b]52;c;ZXZpbA==\x07", "␛]52;c;ZXZpbA==␇"},
      {"\x1b[2J", "␛[2J"},
      {"a\rb", "a␍b"},
      {"a\r\nb", "a\nb"},
      {"\x7f", "␡"},
      {"\xC2\x9B"
       "31m",
       "␛[31m"},
      {"\x9b"
       "31m",
       "\uFFFD31m"},
      {"\x00", "␀"},
      {"中文 😀", "中文 😀"},
  };
  for (const Case& c : cases) {
    std::string in(c.text.data(), c.text == "\x00" ? 1 : c.text.size());
    EXPECT_EQ(Visible(in), c.want) << c.text;
  }
}

TEST(TermTextVisible, OneLineShowsItsLineFeeds) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"npx -y @acme/docs-server", "npx -y @acme/docs-server"},
      {"--stdio\r\x1b[2K\x1b[1A\x1b[2K", "--stdio␍␛[2K␛[1A␛[2K"},
      {"a\nb\r\nc", "a␊b␊c"},
      {"\x1b]0;title\x07\x1b[2J\x1b[H", "␛]0;title␇␛[2J␛[H"},
      {"tab\tshown", "tab␉shown"},
  };
  for (const Case& c : cases) EXPECT_EQ(VisibleLine(c.text), c.want) << Visible(c.text);
}

TEST(TermTextStyle, ColoursByProfile) {
  Color c{"#d97757", 173};
  EXPECT_EQ(ForegroundSGR(c, Profile::kTrueColor), "\x1b[38;2;217;119;87m");
  EXPECT_EQ(ForegroundSGR(c, Profile::kANSI256), "\x1b[38;5;173m");
  EXPECT_EQ(ForegroundSGR(c, Profile::kANSI), "\x1b[38;5;173m");
  EXPECT_EQ(BackgroundSGR(Color{"bad", 22}, Profile::kTrueColor), "\x1b[48;5;22m");
  int r = 0, g = 0, b = 0;
  EXPECT_TRUE(ParseHexColor("ffffff", &r, &g, &b));
  EXPECT_FALSE(ParseHexColor("#fff", &r, &g, &b));
  EXPECT_FALSE(ParseHexColor("#ggffff", &r, &g, &b));

  Style s(Profile::kTrueColor);
  s.Foreground(c).Bold();
  EXPECT_EQ(s.Render("x"), "\x1b[1m\x1b[38;2;217;119;87mx\x1b[0m");
  EXPECT_EQ(Style(Profile::kASCII).Foreground(c).Bold().Render("x"), "x");
  EXPECT_EQ(Style(Profile::kANSI).Reverse().Italic().Render("x"), "\x1b[3m\x1b[7mx\x1b[0m");
}

TEST(TermTextStyle, RulesPaddingWidthAndJoins) {
  // Rule above and below, left padding 1: the overlay panel's frame.
  Style panel(Profile::kASCII);
  panel.Border(true, false, true, false).Padding(0, 0, 0, 1);
  EXPECT_EQ(panel.Render("ab\nc"), "───\n ab\n c \n───");
  Style coloured(Profile::kANSI256);
  coloured.Border(true, false, false, false).BorderForeground(Color{"#343945", 237});
  EXPECT_EQ(coloured.Render("x"), "\x1b[38;5;237m─\x1b[0m\nx");
  Style boxed(Profile::kASCII);
  boxed.Border(true, true, true, true).Width(4);
  EXPECT_EQ(boxed.Render("aa bb"), "┌────┐\n│aa  │\n│bb  │\n└────┘");
  EXPECT_EQ(JoinHorizontal({"a\nbb", "x\ny\nz"}), "a x\nbby\n  z");
  EXPECT_EQ(JoinVertical({"a", "b"}), "a\nb");
}

TEST(TermTextWidth, CellOffsets) {
  const std::string line = "a\x1b[1m中b\x1b[0m";
  EXPECT_EQ(CellOffset(line, 0), 0u);
  EXPECT_EQ(CellOffset(line, 1), 5u);  // the escape stays before the cell
  EXPECT_EQ(CellOffset(line, 2), 8u);  // inside the wide cluster: after it
  EXPECT_EQ(CellOffset(line, 3), 8u);
  EXPECT_EQ(CellOffset(line, 9), line.size());
}

}  // namespace
}  // namespace tw::termtext
