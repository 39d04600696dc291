#include "tui/widgets.h"

#include <gtest/gtest.h>

#include "tui/frame.h"
#include "tui/utf8.h"

namespace tw::tui {
namespace {

std::vector<std::string> rows(std::string_view line, int width) {
  std::u32string l = internal::toUtf32(line);
  std::vector<std::string> out;
  for (const WrapRow& r : DefaultWrap(l, width)) out.push_back(internal::toUtf8(l.substr(r.start, r.end - r.start)));
  return out;
}

TEST(WidgetsTest, DefaultWrapRows) {
  using V = std::vector<std::string>;
  EXPECT_EQ(rows("", 10), V{""});
  EXPECT_EQ(rows("abcdefghij", 10), (V{"abcdefghij", ""}));
  EXPECT_EQ(rows("hello world", 10), (V{"hello ", "world"}));
  EXPECT_EQ(rows("abcdefghijklmnopqrstuvwxy", 10), (V{"abcdefghij", "klmnopqrst", "uvwxy"}));
}

// Emptying a drawn text area draws it empty, with no rows of the old text.
TEST(WidgetsTest, TextAreaResetAfterDrawingShowsNothing) {
  TextArea ta;
  ta.SetWidth(20);
  ta.SetDynamicHeight(true);
  ta.SetValue("Summarize this");
  EXPECT_EQ(ta.View(), "Summarize this");
  ta.Reset();
  EXPECT_EQ(ta.View(), "");
  EXPECT_EQ(ta.VisualRowCount(), 1);
  ta.SetValue("ab\ncd");
  EXPECT_EQ(ta.View(), "ab\ncd");
  ta.SetValue("");
  EXPECT_EQ(ta.View(), "");
}

TEST(WidgetsTest, TextAreaEditsPastesAndGrows) {
  TextArea ta;
  ta.SetPrompt([](int row, bool) { return row == 0 ? std::string("> ") : std::string(); }, 2);
  ta.SetWidth(12);
  ta.SetDynamicHeight(true);
  ta.SetMaxHeight(3);
  ta.SetCharLimit(20);
  ta.Focus();
  for (const char* k : {"h", "i", "space", "y", "o", "u"}) ta.Update(ParseKey(k));
  EXPECT_EQ(ta.Value(), "hi you");
  ta.Update(ParseKey("ctrl+w"));
  EXPECT_EQ(ta.Value(), "hi ");
  ta.Update(PasteMsg{"a\tb\r\nc\x07\xef\xbf\xbd\rd"});
  EXPECT_EQ(ta.Value(), "hi a    b\nc\nd");
  EXPECT_EQ(ta.Height(), 3);
  ta.Update(PasteMsg{"0123456789"});  // cut to the limit of 20
  EXPECT_EQ(ta.Length(), 20);
  // Rebinding: the chat's line-break keys.
  ta.SetValue("");
  ta.Keys().SetKeys(action::kInsertNewline, {"shift+enter"});
  ta.Update(ParseKey("enter"));
  EXPECT_EQ(ta.Value(), "");
  ta.Update(ParseKey("shift+enter"));
  EXPECT_EQ(ta.Value(), "\n");
  // A replaced row function decides the layout.
  ta.SetValue("abcdef");
  ta.SetWrapFunc([](std::u32string_view line, int) {
    std::vector<WrapRow> out;
    for (int i = 0; i <= static_cast<int>(line.size()); i += 2) out.push_back({i, std::min<int>(i + 2, line.size())});
    return out;
  });
  EXPECT_EQ(ta.VisualRowCount(), 4);
  EXPECT_EQ(ta.View(), "  cd\n  ef\n  ");  // the prompt column is kept on every row
  auto pos = ta.CursorPosition();
  ASSERT_TRUE(pos);
  EXPECT_EQ(*pos, std::make_pair(2, 2));
}

TEST(WidgetsTest, ViewportMoves) {
  Viewport v;
  v.width = 5;
  v.height = 3;
  v.SetContent({"a", "b", "c", "d", "e", "0123456789"});
  EXPECT_EQ(v.MaxYOffset(), 3);
  v.GotoBottom();
  EXPECT_EQ(v.View(), "d\ne\n01234");
  v.PageUp();
  EXPECT_TRUE(v.AtTop());
  v.LineDown(100);
  EXPECT_TRUE(v.AtBottom());
}

TEST(RendererTest, OneCharacterChangeIsSmallAndOscNeverPasses) {
  Renderer r;
  r.Resize(200, 60);
  r.SetSync(true);
  Frame f;
  f.alt_screen = true;
  for (int i = 0; i < 60; ++i) f.content += "\x1b[38;5;244mline " + std::to_string(i) + "\x1b[0m of text\n";
  f.content += "\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\ \x1b]52;c;aGk=\x07";
  f.cursor = FrameCursor{3, 59};
  std::string full;
  r.Render(f, full);
  EXPECT_EQ(full.find("\x1b]"), std::string::npos);
  EXPECT_LE(full.size(), 64u * 1024);
  EXPECT_EQ(full.rfind("\x1b[?2026h", 0), 0u);
  std::string none;
  r.Render(f, none);
  EXPECT_EQ(none, "");
  f.content[f.content.find("line 30") + 2] = 'X';
  std::string one;
  r.Render(f, one);
  EXPECT_LE(one.size(), 128u) << one;
  EXPECT_NE(one.find('X'), std::string::npos);
}

// Rows are parsed again only when their text changes: a row back to an
// earlier text is painted again, a new text with the same cells writes
// nothing, and a repaint draws every row whatever its text was.
TEST(RendererTest, RowsRedrawWhenTheirTextChanges) {
  Renderer r;
  r.Resize(20, 3);
  Frame f;
  f.alt_screen = true;
  auto render = [&](std::string content) {
    f.content = std::move(content);
    std::string out;
    r.Render(f, out);
    return out;
  };
  render("top\nalpha\nbottom");
  EXPECT_NE(render("top\nbeta\nbottom").find("beta"), std::string::npos);
  std::string back = render("top\nalpha\nbottom");
  EXPECT_NE(back.find("alph"), std::string::npos) << back;
  EXPECT_EQ(back.find("top"), std::string::npos) << back;
  EXPECT_EQ(render("top\nalpha\x1b[0m\nbottom"), "");
  r.Invalidate();
  std::string all = render("top\nalpha\x1b[0m\nbottom");
  for (const char* row : {"top", "alpha", "bottom"}) EXPECT_NE(all.find(row), std::string::npos) << row;
}

// On a terminal that draws the ambiguous-width characters two cells wide
// the frame's lines, blocks and marks are written as one-cell stand-ins,
// and after any other ambiguous character the next cell is placed by
// position, so nothing right of it moves; the switch repaints in full.
TEST(RendererTest, AmbiguousWideTerminalsGetStandInsAndPlacedCells) {
  Renderer r;
  r.Resize(20, 2);
  Frame f;
  f.alt_screen = true;
  f.content =
      "a\xe2\x94\x80\xe2\x94\x82\xe2\x95\xad\xe2\x97\x8f\xe2\x97\x86\xe2\x97\x8b\xc2\xb7\xe2\x96\x88z\n"
      "\xe2\x80\xa6x\xce\xb1y";
  std::string narrow;
  r.Render(f, narrow);
  EXPECT_NE(narrow.find("\xe2\x94\x80\xe2\x94\x82"), std::string::npos) << narrow;
  r.SetAmbiguousWide(true);
  std::string wide;
  r.Render(f, wide);
  EXPECT_NE(wide.find("\x1b[2J"), std::string::npos) << wide;
  EXPECT_NE(wide.find("a-|+**o.#z"), std::string::npos) << wide;
  // "…" and "α" stay, each followed by the next cell's position.
  EXPECT_NE(wide.find("\xe2\x80\xa6\x1b[2;2Hx"), std::string::npos) << wide;
  EXPECT_NE(wide.find("\xce\xb1\x1b[2;4Hy"), std::string::npos) << wide;
  for (const char* glyph : {"\xe2\x94\x80", "\xe2\x94\x82", "\xe2\x97\x8f", "\xe2\x97\x86", "\xc2\xb7"}) {
    EXPECT_EQ(wide.find(glyph), std::string::npos) << glyph;
  }
}

}  // namespace
}  // namespace tw::tui
