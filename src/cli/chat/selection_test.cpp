// The transcript's mouse selection: the copy-span parser, the text a
// selection copies through the copy form (gutters and indents left out,
// formulas whole and once) or as displayed, the highlight, the scroll bar
// and the edge scrolling of a drag.

#include <gtest/gtest.h>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/chat/copy_span.h"
#include "cli/render/markdown.h"
#include "cli/render/theme.h"
#include "cli/render/toolcard.h"
#include "termtext/termtext.h"
#include "testing/recording_session.h"

namespace tw::cli::chat {
namespace {

using render::copyOmitSpan;
using render::copySpanEndMarker;
using render::copySpanStartMarker;

std::string Span(std::string_view id, std::string_view raw, std::string_view shown) {
  return copySpanStartMarker(id, raw) + std::string(shown) + copySpanEndMarker(id);
}

TEST(CopySpanParse, MarkersBecomeSpansAndRanges) {
  const std::string text = copyOmitSpan("│ ") + "a " + Span("0-0", "$x$", "x") + " b\n" +
                           copySpanStartMarker("0-1", "$$long$$") + "lo\n" + "ng" + copySpanEndMarker("0-1") + " end";
  copyTranscriptParse p = parseCopyTranscript(text);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.starts, 3);
  ASSERT_EQ(p.lines.size(), 3u);
  EXPECT_EQ(p.lines[0].text, "│ a x b");
  ASSERT_EQ(p.lines[0].omit.size(), 1u);
  EXPECT_EQ(p.lines[0].omit[0].start, 0);
  EXPECT_EQ(p.lines[0].omit[0].end, 2);
  ASSERT_EQ(p.lines[0].math.size(), 1u);
  EXPECT_EQ(p.lines[0].math[0].start, 4);
  EXPECT_EQ(p.lines[0].math[0].end, 5);
  EXPECT_EQ(p.lines[0].math[0].source, "$x$");
  // A span over a line break: closed at the line's end, open again at 0.
  ASSERT_EQ(p.lines[1].math.size(), 1u);
  EXPECT_EQ(p.lines[1].math[0].end, 2);
  ASSERT_EQ(p.lines[2].math.size(), 1u);
  EXPECT_EQ(p.lines[2].math[0].start, 0);
  EXPECT_EQ(p.lines[2].math[0].end, 2);
  EXPECT_EQ(p.lines[2].text, "ng end");
}

TEST(CopySpanParse, MalformedMarkersFailTheWholeParse) {
  const std::string start = copySpanStartMarker("a", "$x$");
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"nested", start + copySpanStartMarker("b", "$y$") + "x" + copySpanEndMarker("b") + copySpanEndMarker("a")},
      {"other end", start + "x" + copySpanEndMarker("b")},
      {"end without start", "x" + copySpanEndMarker("a")},
      {"no BEL", "x\x1b]1337;tarnwick-copy-span=a;JHgk"},
      {"no semicolon", "\x1b]1337;tarnwick-copy-span=a\x07x" + copySpanEndMarker("a")},
      {"bad base64", "\x1b]1337;tarnwick-copy-span=a;$$\x07x" + copySpanEndMarker("a")},
      {"padded base64", "\x1b]1337;tarnwick-copy-span=a;JHg=\x07x" + copySpanEndMarker("a")},
      {"left open", start + "x\ny"},
  };
  for (const auto& c : cases) {
    copyTranscriptParse p = parseCopyTranscript(c.text);
    EXPECT_FALSE(p.ok) << c.name;
    EXPECT_TRUE(p.lines.empty()) << c.name;
  }
}

TEST(CopySpanSelect, GuttersLeftOutFormulasWholeAndOnce) {
  // line 0: "│ code one", line 1: "│ code two", line 2: "see x+y and", line 3 the formula's rest.
  const std::string text = copyOmitSpan("│ ") + "code one\n" + copyOmitSpan("│ ") + "code two\n" + "see " +
                           copySpanStartMarker("f", "$x+y=z$") + "x+y\n" + "=z" + copySpanEndMarker("f") + " done";
  copyTranscriptParse p = parseCopyTranscript(text);
  ASSERT_TRUE(p.ok);
  const struct {
    int l0, c0, l1, c1;
    const char* want;
  } cases[] = {
      {0, 0, 1, 10, "code one\ncode two"},  // from the gutter on: it is skipped
      {0, 1, 0, 6, "code"},                 // inside the gutter
      {0, 4, 0, 8, "de o"},
      {2, 5, 2, 6, "$x+y=z$"},           // the middle of a formula
      {2, 0, 3, 7, "see $x+y=z$ done"},  // wrapped formula copied once, its rows joined
      {2, 0, 3, 2, "see $x+y=z$"},       // the rest line adds no empty line
      {3, 0, 3, 1, "$x+y=z$"},
      {1, 2, 2, 4, "code two\nsee"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selectedCopyText(p.lines, c.l0, c.c0, c.l1, c.c1), c.want)
        << c.l0 << ":" << c.c0 << "-" << c.l1 << ":" << c.c1;
  }
  const std::vector<std::string> shown = {"\x1b[2m│ \x1b[0mcode one   ", "│ code two"};
  EXPECT_EQ(selectedDisplayText(shown, 0, 0, 1, 4), "│ code one\n│ co");
  EXPECT_EQ(selectedDisplayText(shown, 0, 2, 0, 40), "code one");
}

TEST(CopySpanSelect, PlainCellsCutWholeClusters) {
  EXPECT_EQ(plainCells("a\x1b[1m中b\x1b[0m", 1, 4), "中b");
  EXPECT_EQ(plainCells("a\x1b[1m中b\x1b[0m", 2, 4), "b");
}

TEST(ScrollbarMath, ThumbCellsAndOffsets) {
  EXPECT_EQ(scrollbarThumb(10, 1000, 0), (std::pair<int, int>{0, 1}));
  EXPECT_EQ(scrollbarThumb(10, 1000, 990), (std::pair<int, int>{9, 1}));
  EXPECT_EQ(scrollbarThumb(10, 20, 5), (std::pair<int, int>{2, 5}));
  EXPECT_EQ(scrollbarCell(3, 5, 10, 0, 10), " ");
  EXPECT_EQ(termtext::Strip(scrollbarCell(2, 20, 10, 2, 5)), "█");
  EXPECT_EQ(termtext::Strip(scrollbarCell(7, 20, 10, 2, 5)), "│");
  EXPECT_EQ(scrollbarYOffset(10, 3, 5, 0), 0);
  // Track 5 over 10 offsets: the row under the thumb's grabbed row maps in
  // proportion, rounded to the nearest offset.
  EXPECT_EQ(scrollbarYOffset(10, 0, 20, 0), 0);
  EXPECT_EQ(scrollbarYOffset(10, 5, 20, 0), 10);
  EXPECT_EQ(scrollbarYOffset(10, 9, 20, 0), 10);
  EXPECT_EQ(scrollbarYOffset(10, 7, 20, 2), 10);
  EXPECT_EQ(scrollbarYOffset(10, 3, 20, 2), 2);
  EXPECT_EQ(edgeScrollDir(0, 10), -1);
  EXPECT_EQ(edgeScrollDir(5, 10), 0);
  EXPECT_EQ(edgeScrollDir(9, 10), 1);
}

class Selection : public ::testing::Test {
 protected:
  void SetUp() override {
    chat.ctrl = session;
    chat.Update(tui::WindowSizeMsg{60, 30});
    chat.transcript.clear();
    chat.transcriptSources.clear();
  }
  void Answer(std::string raw) {
    transcriptSource src;
    src.kind = transcriptSourceAssistant;
    src.raw = std::move(raw);
    chat.commitTranscriptSource(std::move(src));
  }
  // The wrapped line that holds `text` and the column it starts at.
  std::pair<int, int> Find(std::string_view text) {
    chat.syncWrappedLines();
    for (size_t i = 0; i < chat.wrappedLineCount(); ++i) {
      const std::string plain = termtext::Strip(chat.wrappedLine(i));
      if (size_t at = plain.find(text); at != std::string::npos) {
        return {static_cast<int>(i), termtext::Width(plain.substr(0, at))};
      }
    }
    ADD_FAILURE() << "no line holds " << text;
    return {0, 0};
  }
  tui::Cmd Mouse(int x, int y, tui::MouseAction a, tui::MouseButton b = tui::MouseButton::kLeft) {
    return chat.Update(tui::MouseMsg{x, y, b, a, 0});
  }
  // Selects with the mouse from (line, col) to (line, col); the transcript
  // is short, so its line i is on row i.
  std::string Drag(int l0, int c0, int l1, int c1) {
    Mouse(c0, l0, tui::MouseAction::kPress);
    Mouse(c1, l1, tui::MouseAction::kMotion);
    Mouse(c1, l1, tui::MouseAction::kRelease);
    return chat.selectedText();
  }

  std::shared_ptr<testing::RecordingSession> session = std::make_shared<testing::RecordingSession>();
  chatTUI chat;
};

TEST_F(Selection, CodeQuotesAndFormulasCopyAsWritten) {
  Answer("Intro line.\n\n```\nint a = 1;\nint b = 2;\n```\n\n> quoted words\n\nThe sum $x^2 + y^2$ grows.\n");
  auto [c1, c1col] = Find("int a");
  auto [c2, c2col] = Find("int b");
  EXPECT_EQ(Drag(c1, 0, c2, 40), "int a = 1;\nint b = 2;");
  auto [q, qcol] = Find("quoted");
  EXPECT_EQ(Drag(q, 0, q, 40), "quoted words");
  auto [f, fcol] = Find("x²");
  // Two cells inside the formula copy its whole source once.
  EXPECT_EQ(Drag(f, fcol + 1, f, fcol + 3), "$x^2 + y^2$");
  // Backwards gives the same; one cell gives nothing.
  EXPECT_EQ(Drag(c2, 40, c1, 0), "int a = 1;\nint b = 2;");
  EXPECT_EQ(Drag(c1, 3, c1, 3), "");
  EXPECT_FALSE(chat.sel.active);
}

// A word or a code line wider than the transcript is wrapped over rows on
// screen; a selection over any part of it copies it as written, whole and on
// one line, and the text after it on its last row follows it.
TEST_F(Selection, LongWordsAndCodeLinesCopyWhole) {
  std::string url = "https://example.com/p?";
  for (int i = 0; url.size() < 150; ++i) url += "k" + std::to_string(i) + "=v&";
  std::string code = "int t[] = {";
  for (int i = 0; code.size() < 110; ++i) code += std::to_string(i) + ", ";
  code += "0};";
  Answer("See " + url + " now.\n\n```\n" + code + "\n```\n\n> quoted " + url + "\n");
  auto [u0, u0col] = Find("https://");
  auto [u1, u1col] = Find(" now.");
  ASSERT_GT(u1, u0 + 1);
  EXPECT_EQ(Drag(u0 - 1, 0, u1, 59), "See\n" + url + " now.");
  EXPECT_EQ(Drag(u0 + 1, 3, u0 + 1, 9), url);
  auto [c0, c0col] = Find("int t[]");
  EXPECT_EQ(Drag(c0, 0, c0 + 1, 59), code);
  auto [q0, q0col] = Find("quoted");
  EXPECT_EQ(Drag(q0, 0, q0 + 3, 59), "quoted\n" + url);
}

TEST_F(Selection, ReasoningAndToolOutputLoseTheirGutter) {
  transcriptSource r;
  r.kind = transcriptSourceReasoning;
  r.raw = "first thought\nsecond thought";
  chat.commitTranscriptSource(r);
  auto [l0, col0] = Find("first");
  auto [l1, col1] = Find("second");
  EXPECT_EQ(Drag(l0, 0, l1, 50), "first thought\nsecond thought");
  // A connector block stored with its copy form (as tool output is).
  transcriptSource out;
  out.raw = render::renderConnectorBlock({"out one", "out two"}, false);
  out.copyRendered = render::renderConnectorBlock({"out one", "out two"}, true);
  chat.appendTranscriptBlock(out.raw);
  chat.setTranscriptBlock(static_cast<int>(chat.transcript.size()) - 1, out);
  auto [o0, oc0] = Find("out one");
  auto [o1, oc1] = Find("out two");
  EXPECT_EQ(Drag(o0, 0, o1, 50), "out one\nout two");
}

TEST_F(Selection, CopyFormThatDoesNotMatchFallsBackToTheDisplay) {
  transcriptSource src;
  src.raw = "  ⎿  shown text";
  src.copyRendered = copyOmitSpan("  ⎿  ") + "other text";  // differs from the display
  chat.appendTranscriptBlock(src.raw);
  chat.setTranscriptBlock(0, src);
  EXPECT_EQ(Drag(0, 0, 0, 40), "  ⎿  shown text");
  // A broken marker falls back as well.
  src.copyRendered = "\x1b]1337;tarnwick-copy-span=g;\x07  ⎿  shown text";
  chat.setTranscriptBlock(0, src);
  EXPECT_EQ(Drag(0, 0, 0, 40), "  ⎿  shown text");
}

TEST_F(Selection, HighlightIsTheSameForBothDirections) {
  render::setColorProfile(termtext::Profile::kTrueColor);
  chat.commitLine("alpha beta gamma");
  chat.commitLine("delta epsilon");
  Mouse(6, 0, tui::MouseAction::kPress);
  Mouse(5, 1, tui::MouseAction::kMotion);
  const std::string forward = chat.renderTranscript();
  // The first line to the view's edge, the last to the pointer.
  EXPECT_NE(
      forward.find("alpha " +
                   render::reverse("beta gamma" + std::string(static_cast<size_t>(chat.transcriptWidth() - 16), ' '))),
      std::string::npos)
      << forward;
  EXPECT_NE(forward.find(render::reverse("delta")), std::string::npos) << forward;
  Mouse(5, 1, tui::MouseAction::kRelease);
  Mouse(5, 1, tui::MouseAction::kPress);
  Mouse(6, 0, tui::MouseAction::kMotion);
  EXPECT_EQ(chat.renderTranscript(), forward);
  // A key ends the selection.
  chat.Update(tui::ParseKey("x"));
  EXPECT_FALSE(chat.sel.active);
}

TEST_F(Selection, ScrollBarDragsTheView) {
  for (int i = 0; i < 200; ++i) chat.commitLine("row " + std::to_string(i));
  chat.syncWrappedLines();
  const int x = chat.transcriptWidth();
  const int total = static_cast<int>(chat.wrappedLineCount());
  const int h = total - chat.viewOffset();  // following the bottom
  ASSERT_GT(h, 1);
  // Following the bottom; the bar's last rows hold the thumb.
  std::vector<std::string> rows = Split(chat.renderTranscript(), "\n");
  EXPECT_EQ(termtext::Strip(rows[static_cast<size_t>(h - 1)]).substr(static_cast<size_t>(x)), "█");
  EXPECT_EQ(termtext::Strip(rows[0]).substr(static_cast<size_t>(x)), "│");
  // A press on the track's top row: the thumb's middle goes there.
  Mouse(x, 0, tui::MouseAction::kPress);
  EXPECT_TRUE(chat.scrollbarDrag);
  EXPECT_FALSE(chat.sel.active);
  EXPECT_EQ(chat.viewOffset(), scrollbarYOffset(h, 0, total, chat.scrollbarGrabOffset));
  EXPECT_LT(chat.viewOffset(), 3);
  Mouse(x, h - 1, tui::MouseAction::kMotion);
  Mouse(x, h - 1, tui::MouseAction::kRelease);
  EXPECT_FALSE(chat.scrollbarDrag);
  EXPECT_EQ(chat.viewOffset(), total - h);
}

TEST_F(Selection, ShortTranscriptHasNoBarAndTheColumnSelects) {
  chat.commitLine("one short line");
  const std::string rows = chat.renderTranscript();
  EXPECT_EQ(rows.find("█"), std::string::npos);
  EXPECT_EQ(rows.find("│"), std::string::npos);
  Mouse(chat.transcriptWidth(), 0, tui::MouseAction::kPress);
  EXPECT_FALSE(chat.scrollbarDrag);
  EXPECT_TRUE(chat.sel.active);
}

TEST_F(Selection, DragAtTheBottomEdgeScrollsLineByLineToTheEnd) {
  for (int i = 0; i < 100; ++i) chat.commitLine("row " + std::to_string(i));
  chat.syncWrappedLines();
  const int last = static_cast<int>(chat.wrappedLineCount()) - chat.viewOffset() - 1;  // the bottom row
  chat.Update(tui::ParseKey("pgup"));
  chat.Update(tui::ParseKey("pgup"));
  chat.syncWrappedLines();
  const int total = static_cast<int>(chat.wrappedLineCount());
  const int start = chat.viewOffset();
  Mouse(2, 1, tui::MouseAction::kPress);
  EXPECT_TRUE(Mouse(3, last, tui::MouseAction::kMotion) != nullptr);  // the tick is armed
  EXPECT_EQ(chat.autoScroll, 1);
  // Pointer still on the edge: another motion arms no second tick.
  EXPECT_TRUE(Mouse(3, last, tui::MouseAction::kMotion) == nullptr);
  int ticks = 0;
  while (chat.Update(autoScrollMsg{}) != nullptr) {
    ++ticks;
    EXPECT_EQ(chat.sel.head.line, chat.viewOffset() + last);
    ASSERT_LT(ticks, total);
  }
  EXPECT_EQ(chat.viewOffset(), total - (last + 1));
  EXPECT_EQ(ticks, chat.viewOffset() - start - 1);
  EXPECT_EQ(chat.autoScroll, 0);
  // The selection runs from the press to the last line.
  EXPECT_EQ(chat.sel.head.line, total - 1);
  EXPECT_EQ(chat.sel.anchor.line, start + 1);
}

}  // namespace
}  // namespace tw::cli::chat
