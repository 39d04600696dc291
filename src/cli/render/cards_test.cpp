// Tool cards, connector blocks, the diff view, code highlighting and the
// receipt card: exact bytes at a known profile and theme.

#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/render/diffview.h"
#include "cli/render/highlight.h"
#include "cli/render/markdown.h"
#include "cli/render/receipt.h"
#include "cli/render/theme.h"
#include "cli/render/toolcard.h"
#include "event/event.h"
#include "event/records.h"
#include "termtext/termtext.h"

namespace tw::cli::render {
namespace {

// Pins the terminal output of the renderers byte for byte: tool cards, connector blocks, diffs,
// highlighted code, receipts and small view helpers. Expected strings are joined by cat() from the
// escape constants below when colour matters, and are plain text under the ASCII profile when
// layout matters. Profile, theme and highlight module path are settings outside the fixture
// objects, so CardsTest::SetUp puts them back before each test. Many tests switch them halfway,
// which makes the order of statements inside a test significant.
constexpr std::string_view R = "\x1b[0m";
// The colours below are those of the dark theme in true colour, as chosen in SetUp; a change to
// that palette has to be repeated here.
constexpr std::string_view D = "\x1b[38;2;133;139;150m";  // dark faint
constexpr std::string_view B = "\x1b[1m";
constexpr std::string_view ToolRead = "\x1b[38;2;86;182;194m";
constexpr std::string_view Accent = "\x1b[38;2;217;119;87m";
constexpr std::string_view Muted = "\x1b[38;2;192;196;204m";
constexpr std::string_view Warn = "\x1b[38;2;217;164;65m";
constexpr char kMissingModule[] = "/nonexistent/tarnwick-highlight.so";

// Receipt lines are padded to the full width. This works on ASCII output only: a coloured line
// ends in a reset sequence, so there is no blank at its end to remove.
std::string trimRight(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

class CardsTest : public ::testing::Test {
 protected:
  // The variables go before the theme is configured, so that values from the shell running the
  // tests cannot influence it. The profile is set again because many tests leave it at ASCII.
  void SetUp() override {
    for (const char* v : {"TARNWICK_THEME", "TARNWICK_THEME_STYLE", "COLORFGBG"}) unsetenv(v);
    setColorProfile(Profile::kTrueColor);
    configureCLIThemeWithStyle("dark", "");
    setHighlightModulePath("");
  }
  // Puts back the default path, since DiffTest and the highlighting tests point it at a file that
  // does not exist.
  void TearDown() override { setHighlightModulePath(""); }
};

using ToolCardTest = CardsTest;

TEST_F(ToolCardTest, CardLines) {
  EXPECT_EQ(toolCard("read_file", R"({"path":"a/b.go"})", 80),
            cat({"  ", ToolRead, "●", R, " ", B, "Read", R, D, "(", R, "a/b.go", D, ")", R}));
  // A tool without a row: its own name, an accent dot, no argument.
  EXPECT_EQ(toolCard("frobnicate", R"({"path":"x"})", 80), cat({"  ", Accent, "●", R, " ", B, "frobnicate", R}));

  // The remaining cases check wording alone, without escapes.
  setColorProfile(Profile::kASCII);
  struct Case {
    std::string_view tool, args, want;
  };
  // Arrays show their strings and skip other values, so ["x",1,"y"] gives "x, y". Numbers lose
  // their fraction toward zero: 12.9 becomes 12 and -3.7 becomes -3. A blank capability_id gives
  // way to action, and input that is not a JSON object leaves the bare name. For subagents, a
  // single task without a title replaces the list of titles by a count.
  const Case cases[] = {
      {"read_file", R"({"path":"a/b.go"})", "  ● Read(a/b.go)"},
      {"grep", R"({"pattern":["x",1,"y"]})", "  ● Search(x, y)"},
      {"job_output", R"({"job_id":12.9})", "  ● Output(12)"},
      {"job_kill", R"({"job_id":-3.7})", "  ● Kill(-3)"},
      {"bash", R"({"command":"  ls -la  "})", "  ● Bash(ls -la)"},
      {"bash", R"({"command":true})", "  ● Bash"},
      {"mcp__tracker__create_issue", R"({})", "  ● create_issue"},
      {"use_capability", R"({"capability_id":"  ","action":" list "})", "  ● MCP(list)"},
      {"use_capability", R"({"capability_id":" gh.search "})", "  ● MCP(gh.search)"},
      {"use_capability", "not json", "  ● MCP"},
      // A call that starts subagents is named for that, with its tasks.
      {"spawn_agents", R"({"tasks":[{"title":"look","task":"x"},{"title":" scan ","task":"y"}]})",
       "  ● Subagents(look, scan)"},
      {"spawn_agents", R"({"tasks":[{"task":"x"},{"title":"scan"}]})", "  ● Subagents(2 tasks)"},
      {"use_capability",
       R"({"action":"call","capability_id":"tool:spawn_agents","arguments":{"tasks":[{"title":"look"}]}})",
       "  ● Subagents(look)"},
      {"move_file", R"({"source_path":"a","path":"b"})", "  ● Move(a)"},
      {"ls", R"(["path"])", "  ● List"},
  };
  for (const Case& c : cases) EXPECT_EQ(toolCard(c.tool, c.args, 80), c.want) << c.tool << " " << c.args;
  // Width 80 leaves 80 - 4 - 6 = 70 cells for the argument; a tiny width
  // still shows one cell.
  EXPECT_EQ(toolHead("bash", std::string(100, 'a'), 80), "Bash(" + std::string(70, 'a') + ")");
  // 3 - 4 - 6 would be -7 cells, which is raised to 1.
  EXPECT_EQ(toolHead("bash", "abc", 3), "Bash(a)");
  // The tab runs to the next multiple of 4 counted from the start of the argument: "a" fills cell
  // 0, three blanks follow and "b" stands in cell 4.
  EXPECT_EQ(toolHead("bash", "a\tb", 80), "Bash(a   b)");
}

TEST_F(ToolCardTest, ShellNamesAndFailureDetails) {
  event::ShellExecution e;
  EXPECT_EQ(shellToolDisplayName("bash", nullptr), "Bash");
  // e has no shell name yet, so the name comes from the tool, just as with a null record.
  EXPECT_EQ(shellToolDisplayName("bash", &e), "Bash");
  // The recorded shell wins over the tool name, which is "pwsh" in every call of this loop. A
  // shell without a display name of its own, such as zsh, is shown as recorded.
  for (auto [shell, want] :
       std::initializer_list<std::pair<const char*, const char*>>{{"bash", "Bash"},
                                                                  {"pwsh", "PowerShell 7+"},
                                                                  {"git-bash", "Git Bash"},
                                                                  {"powershell", "Windows PowerShell"},
                                                                  {"zsh", "zsh"}}) {
    e.shell = shell;
    EXPECT_EQ(shellToolDisplayName("pwsh", &e), want) << shell;
  }
  // e still says zsh here, but a tool that is not a shell ignores the record.
  EXPECT_EQ(shellToolDisplayName("read_file", &e), "Read");

  EXPECT_EQ(shellFailureDetail(nullptr), "");
  event::ShellExecution partial;
  partial.exit_code = 2;
  partial.mutation_risk = "may_be_partial";
  EXPECT_EQ(shellFailureDetail(&partial), "exit 2 · may be partial");
  // A command stopped in preflight never ran, so "not executed" replaces the partial-change
  // warning even though mutation_risk is set.
  event::ShellExecution preflight;
  preflight.failure_phase = "preflight";
  preflight.mutation_risk = "may_be_partial";
  EXPECT_EQ(shellFailureDetail(&preflight), "preflight · not executed");
  event::ShellExecution timeout;
  timeout.exit_code = 124;
  timeout.failure_phase = "timeout";
  EXPECT_EQ(shellFailureDetail(&timeout), "exit 124 · timeout");
}

TEST_F(ToolCardTest, ConnectorBlocks) {
  EXPECT_EQ(renderConnectorBlock({}, false), "");
  EXPECT_EQ(renderConnectorBlock({"out"}, false), cat({D, "  ⎿  ", R, "out"}));
  EXPECT_EQ(renderConnectorBlock({"out"}, true), cat({"\x1b]1337;tarnwick-copy-span=gutter;\x07", D, "  ⎿  ", R,
                                                      "\x1b]1337;tarnwick-copy-span-end=gutter\x07", "out"}));
  // Continuation lines get five blanks, the width of "  ⎿  ", to keep the text aligned. With
  // marking on, each line's gutter has its own begin and end marker, and the last line has no
  // newline after it.
  const std::string g = copySpanGutterBegin(), e = copySpanEndMarker("gutter");
  EXPECT_EQ(renderConnectorBlock({"a", "b", "c"}, true),
            g + cat({D, "  ⎿  ", R}) + e + "a\n" + g + "     " + e + "b\n" + g + "     " + e + "c");
  // The caller's styles and copy spans stay; anything else shows visibly.
  const std::string styled = cat({"\x1b[1m", "x", R, copySpanStartMarker("p-0", "$x$"), "y", copySpanEndMarker("p-0")});
  EXPECT_EQ(renderConnectorBlock({styled}, false), cat({D, "  ⎿  ", R}) + styled);
}

TEST_F(ToolCardTest, OutsideTextCannotDriveTheTerminal) {
  // OSC 52 asks a terminal to set the clipboard, so these bytes must not reach the output as a
  // live sequence.
  const std::string evil = "see \x1b]52;c;ZXZpbA==\x07 here";
  const std::string card = toolCard("bash", R"({"command":"see \u001b]52;c;ZXZpbA==\u0007 here"})", 80);
  EXPECT_NE(card.find("see ␛]52;c;ZXZpbA==␇ here"), std::string::npos) << card;
  EXPECT_EQ(card.find("\x1b]52"), std::string::npos);
  // The filter tells sequences apart: the screen erase "[2J" is made visible, while the colour
  // "[31m" passes because callers hand in styled lines.
  const std::string block = renderConnectorBlock({evil, "\x1b[2J\x1b[31mred" + std::string(R)}, false);
  EXPECT_NE(block.find("see ␛]52;c;ZXZpbA==␇ here"), std::string::npos) << block;
  EXPECT_NE(block.find("␛[2J\x1b[31mred"), std::string::npos) << block;
  EXPECT_EQ(block.find("\x1b]52"), std::string::npos);
}

// ---- diffs ------------------------------------------------------------------

class DiffTest : public CardsTest {
 protected:
  void SetUp() override {
    // The base call has to come first, because it resets the module path and would undo the next
    // line. With no module the expected diff bytes are the same whether or not highlighting was
    // built.
    CardsTest::SetUp();
    setHighlightModulePath(kMissingModule);
  }
};

TEST_F(DiffTest, GutterWidths) {
  struct Case {
    std::vector<std::string_view> lines;
    int want;
  };
  // The width comes from the highest line number a hunk can reach, with a minimum of 2. A start of
  // 998 has three digits, but four lines from there end at 1001, hence 4. In the last case start
  // plus count exceeds 64 signed bits, and the result must stay at 19 digits instead of wrapping.
  const Case cases[] = {
      {{"@@ -1,5 +1,7 @@"}, 2},
      {{"@@ -998,3 +998,4 @@"}, 4},
      {{"@@ -1 +1 @@ ctx", "@@ -90,5 +95,6 @@"}, 3},
      {{}, 2},
      {{"@@ -99999999999999999999999,1 +1 @@"}, 2},  // an unparsable number counts 0
      {{"@@ -9223372036854775807,9223372036854775807 +1 @@"}, 19},
  };
  for (const Case& c : cases) EXPECT_EQ(gutterWidth(c.lines), c.want) << (c.lines.empty() ? "" : c.lines[0]);
}

TEST_F(DiffTest, PlainBody) {
  setColorProfile(Profile::kASCII);
  const std::string diff =
      "--- a/x.go\n+++ b/x.go\n@@ -1,3 +1,3 @@\n ctx\n-old\n+new\n\n\\ No newline at end of file\n"
      "@@ -10,2 +10,2 @@\n-\tgone\n keep\n";
  const std::vector<std::string> want = {
      "   1   ctx", "   2 - old",      "   2 + new",  "  \\ No newline at end of file",
      "  ⋮",        "  10 -     gone", "  10   keep",
  };
  EXPECT_EQ(diffBody(diff, "x.go", 80, 40), want);
  // A leading "diff --git" line is not a header pair: it shows as unchanged.
  EXPECT_EQ(diffBody("diff --git a/x b/x\n+y\n", "x", 80, 0),
            (std::vector<std::string>{"   0   diff --git a/x b/x", "   1 + y"}));
  for (const std::string& line : diffBlock("edit_file", R"({"path":"x.go"})", diff, 1, 2, 80, 40)) {
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  }
  EXPECT_EQ(diffBlock("edit_file", R"({"path":"x.go"})", diff, 1, 2, 80, 40)[0], "  ● Update(x.go)  +1 -2");
  // The diff adds a line, yet no "+1" appears: the numbers in the head come from the two count
  // arguments, not from the diff text.
  EXPECT_EQ(diffBlock("move_file", R"({"source_path":"a"})", "+x\n", 0, 0, 80, 40)[0], "  ● Move");
  EXPECT_TRUE(diffBlock("edit_file", "{}", "", 1, 1, 80, 40).empty());
}

TEST_F(DiffTest, Folding) {
  setColorProfile(Profile::kASCII);
  std::string diff = "@@ -1,55 +1,55 @@\n";
  for (int i = 0; i < 55; ++i) diff += " line\n";
  std::vector<std::string> body = diffBody(diff, "x", 80, 40);
  ASSERT_EQ(body.size(), 40u);
  EXPECT_EQ(body[38], "  39   line");
  // The limit of 40 includes this footer, so 39 lines are shown and 55 - 39 = 16 are left over.
  EXPECT_EQ(body[39], "  … +16 more lines");
  // A limit of 0 means no folding, and a body that fits the limit exactly is not folded either.
  EXPECT_EQ(diffBody(diff, "x", 80, 0).size(), 55u);
  EXPECT_EQ(diffBody(diff, "x", 80, 55).size(), 55u);
  setColorProfile(Profile::kTrueColor);
  EXPECT_EQ(diffBody(diff, "x", 80, 40)[39], cat({"  ", D, "… +16 more lines", R}));
}

TEST_F(DiffTest, ColouredBands) {
  const std::string add_bg = "\x1b[48;2;20;53;29m", add_fg = "\x1b[38;2;116;184;122m";
  const std::string del_bg = "\x1b[48;2;58;22;25m", del_fg = "\x1b[38;2;224;105;106m";
  // A removed tab-indented line at width 80, gutter 2: the band fills
  // columns 6 to 80.
  const std::string line = diffBar("-", "\treturn x", "x.go", 80, del_bg, 7, del_fg, 2);
  // The reset after the sign also ends the background, so del_bg is written again before the text.
  // Indent, number and blank take 5 columns, which leaves 75 for the band: 2 for sign and blank,
  // 12 for the text with its tab expanded, 61 for padding.
  EXPECT_EQ(line, cat({"  ", D, " 7", R, " ", del_bg, del_fg, "-", R, del_bg, " ", "    return x",
                       std::string(75 - 2 - 12, ' '), R}));
  EXPECT_EQ(termtext::Width(line), 80);
  EXPECT_EQ(diffStat(3, 0), cat({"\x1b[38;2;116;184;122m", "+3", R}));
  EXPECT_EQ(diffStat(0, 0), "");
  // An unchanged line has no band and no padding; its three blanks put the text in the same column
  // as in a bar.
  EXPECT_EQ(diffContext("same", "x.go", 80, 12, 2), cat({"  ", D, "12", R, "   same"}));
  const std::vector<std::string> body = diffBody("@@ -1 +1 @@\n-a\n+b\n", "x", 20, 0);
  ASSERT_EQ(body.size(), 2u);
  // Width 20 less 5 leaves a band of 15; sign, blank and "b" use 3 of it, so 12 blanks follow.
  EXPECT_EQ(body[1], cat({"  ", D, " 1", R, " ", add_bg, add_fg, "+", R, add_bg, " b", std::string(12, ' '), R}));
}

TEST_F(DiffTest, OutsideTextCannotDriveTheTerminal) {
  setColorProfile(Profile::kASCII);
  const std::vector<std::string> body = diffBody("@@ -1 +1 @@\n-a\x1b]52;c;ZXZpbA==\x07\n+b\x1b[2J\r\n", "x.go", 80, 0);
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body[0], "   1 - a␛]52;c;ZXZpbA==␇");
  // The carriage return of a CRLF line ending is dropped, not shown as a visible symbol.
  EXPECT_EQ(body[1], "   1 + b␛[2J");
}

// ---- highlighting -------------------------------------------------------------

using HighlightTest = CardsTest;

TEST_F(HighlightTest, AbsentModuleLeavesLinesPlain) {
  setHighlightModulePath(kMissingModule);
  EXPECT_FALSE(highlighterAvailable());
  EXPECT_EQ(highlightCode("main.go", "func main() {}"), "func main() {}");
  // The plain path has to make control characters visible as well, not just the path through the
  // module.
  EXPECT_EQ(highlightCode("main.go", "a\x1b]52;c;eA==\x07"), "a␛]52;c;eA==␇");
  // Mind the argument order: highlightClamped takes the code first and the file name second, the
  // reverse of highlightCode.
  EXPECT_EQ(highlightClamped("abcdef", "main.go", 3), "abc");
}

TEST_F(HighlightTest, ModuleColoursByLanguageAndMode) {
#ifndef TW_HIGHLIGHT_MODULE_BUILT
  GTEST_SKIP() << "KSyntaxHighlighting is not installed; the module is not built";
#else
  ASSERT_TRUE(highlighterAvailable());
  const std::string code = "func main() { return \"x\" } // done";
  const std::string dark = highlightCode("cmd/main.go", code);
  // Tokens use the 256-colour form "38;5;" even though the profile is true colour.
  EXPECT_NE(dark.find("\x1b[38;5;"), std::string::npos) << dark;
  EXPECT_EQ(termtext::Strip(dark), code);
  // Every styled token is closed, so a band colour can follow each one.
  size_t opens = 0, closes = 0;
  // Counts each "\x1b[0m" as a close and every other CSI sequence as an open.
  for (size_t at = dark.find("\x1b["); at != std::string::npos; at = dark.find("\x1b[", at + 1)) {
    (dark.compare(at, 4, "\x1b[0m") == 0 ? closes : opens)++;
  }
  EXPECT_EQ(opens, closes);
  configureCLIThemeWithStyle("light", "");
  const std::string light = highlightCode("cmd/main.go", code);
  EXPECT_EQ(termtext::Strip(light), code);
  EXPECT_NE(light, dark);
  // No language for the name: plain; an empty line stays empty.
  EXPECT_EQ(highlightCode("notes.unknownext", "func main()"), "func main()");
  EXPECT_EQ(highlightCode("a.go", ""), "");
  // Control characters show visibly, highlighted or not.
  const std::string evil = highlightCode("a.go", "x := \"\x1b]52;c;eA==\x07\"");
  EXPECT_EQ(evil.find("\x1b]"), std::string::npos) << evil;
  // Stripped before the search, because colour changes may fall between the visible symbols.
  EXPECT_NE(termtext::Strip(evil).find("␛]52;c;eA==␇"), std::string::npos) << evil;
  // Below ANSI nothing is highlighted.
  setColorProfile(Profile::kASCII);
  EXPECT_EQ(highlightClamped(code, "a.go", 4), "func");

  // In a diff band every reset gives the band colour back, and the band
  // still fills the width.
  setColorProfile(Profile::kTrueColor);
  const std::string bg = "\x1b[48;2;1;2;3m";
  const std::string bar = diffBar("+", code, "a.go", 80, bg, 1, "\x1b[38;2;9;9;9m", 2);
  EXPECT_EQ(termtext::Width(bar), 80);
  // The 7 columns before the code are two of indent, two of gutter, a blank, the sign and a blank.
  EXPECT_EQ(termtext::Strip(bar), "   1 + " + code + std::string(80 - 7 - code.size(), ' '));
  const auto count = [&](std::string_view needle) {
    size_t n = 0;
    for (size_t at = bar.find(needle); at != std::string::npos; at = bar.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_GT(count(R), 2u);
  // A reset clears the background too, so text after a token would fall out of the band unless bg
  // followed at once.
  EXPECT_EQ(count(std::string(R) + bg), count(R) - 2);  // all but the number's and the final one

  // Switching the module off and on again works.
  setHighlightModulePath(kMissingModule);
  // The module has already coloured this code, so a plain result shows that a new path takes
  // effect after first use.
  EXPECT_EQ(highlightCode("a.go", code), code);
  setHighlightModulePath("");
  EXPECT_NE(highlightCode("a.go", code), code);
#endif
}

// ---- receipts and view helpers ---------------------------------------------------

using ReceiptTest = CardsTest;

event::ReceiptVerification verification(const char* cmd, bool passed, bool stale) {
  event::ReceiptVerification v;
  v.command = cmd;
  v.passed = passed;
  v.stale = stale;
  return v;
}

TEST_F(ReceiptTest, VerifiedLine) {
  setColorProfile(Profile::kASCII);
  EXPECT_TRUE(renderReceiptCard(nullptr, 80).empty());
  event::CompletionReceipt r;
  r.verdict = "done";
  r.changes.resize(3);
  // Only the first command reaches the card: the second passed but is stale, and the third failed.
  r.verifications = {verification("go test ./...", true, false), verification("make lint", true, true),
                     verification("make e2e", false, false)};
  const std::string want = "  ✓ nothing left unverified · 3 changed · go test ./...";
  EXPECT_EQ(receiptEvidenceTail(r), " · 3 changed · go test ./...");
  EXPECT_EQ(renderReceiptCard(&r, 80), (std::vector<std::string>{termtext::padRight(want, 80)}));
  setColorProfile(Profile::kTrueColor);
  // One colour covers the whole line, with the padding inside it and the reset at the very end.
  EXPECT_EQ(renderReceiptCard(&r, 80)[0], cat({Muted, termtext::padRight(want, 80), R}));

  setColorProfile(Profile::kASCII);
  event::CompletionReceipt bare;
  bare.verdict = "done";
  EXPECT_EQ(renderReceiptCard(&bare, 40)[0], termtext::padRight("  ✓ nothing left unverified", 40));
  bare.verdict = "stopped";
  bare.risks = {"may break the build"};
  EXPECT_TRUE(renderReceiptCard(&bare, 40).empty());  // risks only with gaps
}

TEST_F(ReceiptTest, GapLines) {
  event::CompletionReceipt r;
  for (int i = 0; i < 7; ++i) r.gaps.push_back({"unverified_change", "f" + std::to_string(i) + ".go"});
  // The leading "cd /work/x && " is cut from the shown detail. An unknown kind such as "odd_kind"
  // is printed as it is, without a colon when its detail is empty.
  r.gaps[0] = {"missing_check", "cd /work/x && go test ./pkg"};
  r.gaps[1] = {"odd_kind", ""};
  r.risks = {"touches the schema"};
  std::vector<std::string> lines = renderReceiptCard(&r, 60);
  // One heading, five gaps, one "and 2 more" line for the other two of the seven, then the risk
  // heading and its single risk.
  ASSERT_EQ(lines.size(), 1u + 5 + 1 + 2);
  EXPECT_EQ(lines[0], cat({Warn, termtext::padRight("  ⚠ not verified:", 60), R}));
  setColorProfile(Profile::kASCII);
  lines = renderReceiptCard(&r, 60);
  for (std::string& l : lines) l = trimRight(l);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "  ⚠ not verified:",
                       "      expected check never passed: go test ./pkg",
                       "      odd_kind",
                       "      changed with nothing verifying it: f2.go",
                       "      changed with nothing verifying it: f3.go",
                       "      changed with nothing verifying it: f4.go",
                       "      and 2 more",
                       "  · declared risks:",
                       "      touches the schema",
                   }));
  // The limit is max(24, width - 8) characters.
  const std::string long_text(100, 'x');
  // The ellipsis comes on top of the limit: 20 - 8 = 12 is raised to 24, and the result is 25
  // characters long.
  EXPECT_EQ(clipToLine(long_text, 20), std::string(24, 'x') + "…");
  EXPECT_EQ(clipToLine(long_text, 100), std::string(92, 'x') + "…");
  const auto e_acute = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "é";
    return s;
  };
  // "é" takes two bytes in UTF-8. Five characters plus 19 make 24, whereas a limit in bytes would
  // split the tenth "é".
  EXPECT_EQ(clipToLine("ab   " + e_acute(30), 20), "ab   " + e_acute(19) + "…");
  // The cut after 24 characters falls behind "w" and one blank, and that blank is removed before
  // the ellipsis.
  EXPECT_EQ(clipToLine("abcdefghijklmnopqrstuvw     yz", 20), "abcdefghijklmnopqrstuvw…");
  // One leading "cd … &&" is removed, not a chain of them; "cdx" below does not count as cd.
  EXPECT_EQ(receiptDetail("  cd a && b && c "), "b && c");
  EXPECT_EQ(receiptDetail("cdx && y"), "cdx && y");
  // Gap details, risks and commands come from the model and tools.
  r.gaps = {{"missing_check", "run \x1b]52;c;ZXZpbA==\x07"}};
  r.risks = {"\x1b[2J"};
  lines = renderReceiptCard(&r, 80);
  EXPECT_EQ(trimRight(lines[1]), "      expected check never passed: run ␛]52;c;ZXZpbA==␇");
  EXPECT_EQ(trimRight(lines[3]), "      ␛[2J");
}

TEST_F(ReceiptTest, BoxesAndViewHelpers) {
  // The widest line has 4 cells and gets a blank on each side, hence 6 dashes; shorter lines are
  // padded to match.
  EXPECT_EQ(boxed({"ab", "abcd"}),
            cat({Accent, "╭──────╮", R, "\n",     Accent, "│", R, " ab   ", Accent, "│",        R, "\n",
                 Accent, "│",        R, " abcd ", Accent, "│", R, "\n",     Accent, "╰──────╯", R, "\n"}));
  EXPECT_EQ(viewMore(0, "tools"), "");
  EXPECT_EQ(viewMore(3, "tools"), cat({D, "  +3 more tools", R}));
  EXPECT_EQ(viewHeader("Hooks"), cat({Accent, "Hooks", R}));
  setColorProfile(Profile::kASCII);
  // The middle gives way: "/usr", the ellipsis and "/tool" fill exactly 10 cells.
  EXPECT_EQ(viewCompactPath("/usr/local/bin/tool", 10), "/usr…/tool");
  // Here the escape sequence is removed instead of shown, the newline becomes a blank, and the
  // ellipsis counts toward the 8 cells, unlike in clipToLine.
  EXPECT_EQ(viewCompactText("hello\x1b[31m\nworld", 8), "hello w…");
  EXPECT_EQ(viewCompactText("abc", 0), "…");
  // The second value is the number of lines held back. The final newline does not start a fourth
  // line, and a limit of 0 shows everything.
  EXPECT_EQ(viewBodyPreview("a\nb\nc\n", 2), std::make_pair(std::string("a\nb"), 1));
  EXPECT_EQ(viewBodyPreview("a\nb\nc\n", 3), std::make_pair(std::string("a\nb\nc"), 0));
  EXPECT_EQ(viewBodyPreview("a\nb\nc\n", 0), std::make_pair(std::string("a\nb\nc"), 0));
  EXPECT_EQ(viewBodyPreview("\n\n", 2), std::make_pair(std::string(), 0));
  // Each line is cut on its own, so the short second line stays whole.
  EXPECT_EQ(viewProtectLines("abcdef\nab", 4), "abc…\nab");
  EXPECT_EQ(viewPadWidth("ab", 5), 5);
  // Three wide characters take 6 cells, more than the 5 asked for, and the larger number wins.
  EXPECT_EQ(viewPadWidth("漢字漢", 5), 6);
}

}  // namespace
}  // namespace tw::cli::render
