/*
 * Checks the composer's layout first on its own and then through the chat model. The layout tests
 * compare rows, carets and selection spans with worked examples, and use random texts to hold
 * composerLayout against the drawn text area and against its own cached path. The ComposerModel
 * tests send key and mouse messages through chat.Update and read back the text, selection, caret
 * and scroll position. Their mouse positions come from composerOrigin and the chat's own rows, not
 * from fixed screen coordinates.
 */
#include "cli/chat/composer.h"

#include <gtest/gtest.h>

#include <random>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "termtext/termtext.h"
#include "tui/utf8.h"

namespace tw::cli::chat {
namespace {

// The characters of each row, the synthetic cell left out.
std::vector<std::string> rowTexts(const std::vector<composerVisualRow>& rows) {
  // An empty string in the result is therefore a row that has no characters, only room for the
  // caret.
  std::vector<std::string> out;
  for (const composerVisualRow& r : rows) {
    std::u32string s;
    for (const composerCell& c : r.cells) {
      if (c.offset >= 0) s += c.r;
    }
    out.push_back(tui::internal::toUtf8(s));
  }
  return out;
}

TEST(ComposerLayout, WrapsAsDrawn) {
  struct Case {
    std::string text;
    int width;
    std::vector<std::string> rows;
    int offset;  // an offset and the visual row it belongs to
    int row;
  };
  // The offsets sit mostly on row boundaries, where the choice of row matters: 10 in "abcdefghij"
  // belongs to the empty second row, and 6 in "hello world" to the row of "world". The tab case
  // shows a space in the row while still taking one offset.
  const Case cases[] = {
      {"", 10, {""}, 0, 0},
      {"abcdefghij", 10, {"abcdefghij", ""}, 10, 1},
      {"hello world", 10, {"hello ", "world"}, 6, 1},
      {std::string(25, 'x'), 10, {std::string(10, 'x'), std::string(10, 'x'), std::string(5, 'x')}, 20, 2},
      {"a\tb", 10, {"a b"}, 2, 0},
      {"ab\ncd", 10, {"ab", "cd"}, 3, 1},
      {"中文中文中文", 10, {"中文中文中", "文"}, 5, 1},
      // A wide character that would overflow the row starts the next one.
      {"abc中", 4, {"abc", "中"}, 3, 1},
  };
  for (const Case& c : cases) {
    std::vector<composerVisualRow> rows = composerLayout(c.text, c.width);
    EXPECT_EQ(rowTexts(rows), c.rows) << c.text;
    EXPECT_EQ(composerCaretForOffset(rows, c.offset).visualRow, c.row) << c.text;
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].visualRow, static_cast<int>(i));
  }
  // Beyond the text: the end of the last row.
  std::vector<composerVisualRow> rows = composerLayout("ab\ncd", 10);
  // The last row begins its logical line at offset 3 and ends it at 5, hence column 5 - 3 = 2 on
  // logical and visual row 1.
  EXPECT_EQ(composerCaretForOffset(rows, 99), (composerCaret{5, 1, 2, 1}));
  EXPECT_EQ(composerCaretForOffset({}, 3), composerCaret{});
}

TEST(ComposerLayout, ClickOnHalvesOfAWideCharacter) {
  std::vector<composerVisualRow> rows = composerLayout("a中b", 10);
  ASSERT_EQ(rows.size(), 1u);
  // "a" at column 0, "中" at 1-2, "b" at 3.
  EXPECT_EQ(rows[0].caretAt(1).offset, 1);  // left half: before it
  EXPECT_EQ(rows[0].caretAt(2).offset, 2);  // right half: after it
  EXPECT_EQ(rows[0].caretAt(0).offset, 0);
  EXPECT_EQ(rows[0].caretAt(50).offset, 3);  // past the end: after the last
  EXPECT_EQ(rows[0].caretAt(-4).offset, 0);
  // A combining mark stays with its letter.
  std::vector<composerVisualRow> combined = composerLayout("e\xcc\x81x", 10);
  std::vector<composerCluster> cl = composerClusters(combined[0]);
  ASSERT_EQ(cl.size(), 2u);
  // The letter and its mark are two code points but one cluster, one cell wide, so "x" starts at
  // offset 2 yet at column 1.
  EXPECT_EQ(cl[0].endOffset, 2);
  EXPECT_EQ(cl[1].startVisualCol, 1);
}

TEST(ComposerLayout, WrappedRowClickedRightOfItsEndGoesToTheNextRow) {
  std::vector<composerVisualRow> rows = composerLayout("hello world", 10);
  // "hello " covers columns 0 to 5, so column 9 lies past its last cluster and gives the row's end
  // offset, 6. The same offset starts "world", which is why the caret shows on the lower row.
  EXPECT_EQ(rows[0].caretAt(9).offset, 6);
  EXPECT_EQ(composerCaretForOffset(rows, 6).visualRow, 1);
}

TEST(ComposerLayout, SelectionSpanTakesTheLineBreak) {
  std::vector<composerVisualRow> rows = composerLayout("ab\ncd", 10);
  // The range takes "b", the line break and "c".
  composerSpan s = composerRowSelectionSpan(rows[0], 1, 4);
  EXPECT_TRUE(s.present);
  EXPECT_EQ(s.first, 1);
  EXPECT_EQ(s.end, 3);  // one column past "ab"
  composerSpan t = composerRowSelectionSpan(rows[1], 1, 4);
  EXPECT_EQ(t.first, 0);
  EXPECT_EQ(t.end, 1);
  // Row 1 starts at offset 3, past the end of this selection, and its line end at 5 is not covered
  // either.
  EXPECT_FALSE(composerRowSelectionSpan(rows[1], 0, 2).present);
}

// The text area, wrapping with composerWrapFunc, draws exactly the rows of
// the layout, for any text and width.
TEST(ComposerLayout, TextAreaRowsEqualTheLayout) {
  // The fixed seed makes a failing text and width come up again on the next run.
  std::mt19937 rng(7);
  const std::vector<std::string> alphabet = {"a", "b", "x", " ", " ", "\t", "\n", "中", "é", "e\xcc\x81", "😀", "-"};
  for (int iter = 0; iter < 300; ++iter) {
    std::string text;
    const int len = static_cast<int>(rng() % 60);
    for (int i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    const int width = 1 + static_cast<int>(rng() % 14);
    tui::TextArea ta;
    ta.SetWrapFunc(composerWrapFunc());
    ta.SetWidth(width);
    ta.SetDynamicHeight(true);
    // A text has at most 59 pieces, so this limit leaves room for all its rows and the view need
    // not scroll any of them out.
    ta.SetMaxHeight(1000);
    ta.SetValue(text);
    ta.MoveToBegin();
    // Built from the area's own value, so that both sides wrap the same text even if SetValue
    // changed it.
    std::vector<composerVisualRow> rows = composerLayout(ta.Value(), width);
    std::vector<std::string> drawn = Split(ta.View(), "\n");
    ASSERT_EQ(drawn.size(), rows.size()) << text << " @" << width;
    for (size_t i = 0; i < rows.size(); ++i) {
      std::u32string s;
      for (const composerCell& c : rows[i].cells) {
        if (c.offset >= 0) s += c.r;
      }
      EXPECT_EQ(drawn[i], tui::internal::toUtf8(s)) << text << " @" << width << " row " << i;
      // At width 1 a wide character still has to go somewhere: it gets a row of its own that is
      // two cells wide, hence the lower bound of 2.
      EXPECT_LE(termtext::Width(drawn[i]), std::max(width, 2)) << text << " @" << width;
    }
  }
}

// Lines taken from the cache give the same rows as lines wrapped afresh, at
// whatever place of the text they stand.
TEST(ComposerLayout, CachedLinesEqualFreshOnes) {
  std::mt19937 rng(11);
  const std::vector<std::string> alphabet = {"ab", "c", " ", "\n", "中", "😀", "word "};
  // Lives across all iterations, so most lines of a later text can be answered from entries made
  // for earlier ones, often at another offset.
  composerLineCache cache;
  std::string text;
  for (int iter = 0; iter < 200; ++iter) {
    // Edits at random places, as typing does.
    size_t at = text.empty() ? 0 : rng() % text.size();
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    text.insert(at, alphabet[rng() % alphabet.size()]);
    // The change of width midway must empty the cache; rows kept from width 12 would differ from
    // those wrapped afresh at 7.
    const int width = iter < 150 ? 12 : 7;
    // Compares whole rows, including each cell's offset and the row numbers, so a missed shift in
    // the cached path shows up even where the characters agree.
    ASSERT_EQ(composerLayout(text, width, &cache), composerLayout(text, width)) << text;
  }
}

class ComposerModel : public ::testing::Test {
 protected:
  // A chat 12 columns wide: the composer's text is 10 columns.
  void SetUp() override { chat.Update(tui::WindowSizeMsg{12, 24}); }
  void Key(std::string_view k) { chat.Update(tui::ParseKey(k)); }
  void Type(std::string_view text) {
    // One key message for each code point, as if typed, so the text passes through the chat's key
    // handling.
    for (char32_t c : toCodePoints(text)) Key(tui::internal::toUtf8(std::u32string(1, c)));
  }
  // Selects [from, to) of the text with the mouse (press and drag, no release).
  void Select(int from, int to) {
    auto o = chat.composerOrigin();
    ASSERT_TRUE(o);
    auto at = [&](int offset) {
      composerCaret c = composerCaretForOffset(chat.composerRows(), offset);
      int col = 0;
      for (const composerCluster& cl : composerClusters(chat.composerRows()[static_cast<size_t>(c.visualRow)])) {
        // Ends with the right edge of the last cluster before the offset, or 0 at the start of a
        // row. A press there falls on the left half of the next cluster, or past the row's text,
        // and so resolves to the offset itself.
        if (cl.startOffset < offset) col = cl.endVisualCol;
      }
      // Rows count from the top of the text, so the view offset is taken off to get a screen row.
      return std::pair{o->first + col, o->second + c.visualRow - chat.composerViewOffset()};
    };
    auto [x1, y1] = at(from);
    auto [x2, y2] = at(to);
    chat.Update(tui::MouseMsg{x1, y1, tui::MouseButton::kLeft, tui::MouseAction::kPress, 0});
    chat.Update(tui::MouseMsg{x2, y2, tui::MouseButton::kLeft, tui::MouseAction::kMotion, 0});
  }
  chatTUI chat;
};

TEST_F(ComposerModel, SelectionDeletesReplacesAndCopies) {
  Type("hello world");
  Select(0, 5);
  ASSERT_TRUE(chat.validComposerSelection());
  EXPECT_EQ(chat.selectedComposerText(), "hello");
  // The escape sequence for reverse video, which marks the selected cells.
  EXPECT_NE(chat.renderComposerInput().find("\x1b[7m"), std::string::npos);
  // ctrl+c copies and does not quit.
  tui::Cmd cmd = chat.Update(tui::ParseKey("ctrl+c"));
  ASSERT_TRUE(cmd);
  // target gives null unless the command holds exactly that type.
  EXPECT_EQ(cmd.target<tui::ImmediateCmd>(), nullptr) << "a copy, not Quit";
  EXPECT_TRUE(chat.validComposerSelection());
  Key("backspace");
  EXPECT_EQ(chat.input.Value(), " world");
  // The text is now " world", so [1, 6) is "world" without its leading space.
  Select(1, 6);
  Key("X");
  EXPECT_EQ(chat.input.Value(), " X");
  Type("yz");
  Select(0, 2);
  Key("right");
  EXPECT_FALSE(chat.validComposerSelection());
  // The key only drops the selection and leaves the caret at its end, 2; it does not also move on
  // to 3.
  EXPECT_EQ(chat.input.CursorCol(), 2);
  // An edit elsewhere voids the selection.
  Select(0, 2);
  // The selection remembers the text it was made on, " Xyz", and stops counting once the composer
  // holds something else.
  chat.input.SetValue("other");
  EXPECT_EQ(chat.selectedComposerText(), "");
}

TEST_F(ComposerModel, WheelDetachesTheViewAndAKeyReattachesIt) {
  std::string text;
  // No break after the last line, which would add an empty row and make 21.
  for (int i = 0; i < 20; ++i) text += "line" + std::to_string(i) + (i < 19 ? "\n" : "");
  chat.input.SetValue(text);
  ASSERT_EQ(chat.input.Height(), 8);
  ASSERT_EQ(chat.input.VisualRowCount(), 20);
  auto o = chat.composerOrigin();
  ASSERT_TRUE(o);
  chat.Update(tui::MouseMsg{3, o->second + 2, tui::MouseButton::kWheelUp, tui::MouseAction::kWheel, 0});
  EXPECT_TRUE(chat.composerScrollDetached);
  // With the caret on the last row the view starts at 20 - 8 = 12; the wheel step takes it up
  // three rows. Rows 9 to 16 are then visible and the caret's row 19 is not.
  EXPECT_EQ(chat.composerViewOffset(), 9);
  EXPECT_FALSE(chat.composerCursor()) << "the caret's row is scrolled out";
  EXPECT_NE(chat.renderComposerInput().find("line9"), std::string::npos);
  // Typing both edits the last line and brings the view back to the caret, so the new "z" must be
  // on screen.
  Key("z");
  EXPECT_FALSE(chat.composerScrollDetached);
  EXPECT_NE(chat.renderComposerInput().find("line19z"), std::string::npos);
  EXPECT_TRUE(chat.composerCursor());
}

TEST_F(ComposerModel, ClickPlacesTheCaret) {
  Type("a中b");
  auto o = chat.composerOrigin();
  ASSERT_TRUE(o);
  // Column 2 is the right half of "中", which covers columns 1 and 2, so the caret goes after it.
  // The expected 2 counts code points; in screen columns that place is 3.
  chat.Update(tui::MouseMsg{o->first + 2, o->second, tui::MouseButton::kLeft, tui::MouseAction::kPress, 0});
  chat.Update(tui::MouseMsg{o->first + 2, o->second, tui::MouseButton::kLeft, tui::MouseAction::kRelease, 0});
  EXPECT_EQ(chat.input.CursorCol(), 2);
  EXPECT_FALSE(chat.composerSel.active) << "an empty selection is cleared on release";
}

}  // namespace
}  // namespace tw::cli::chat
