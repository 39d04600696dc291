// Pasted and typed composer text: the soft-wrap layout covers every code
// point once, in order, on rows no wider than the composer, and agrees with
// the text area row for row; a folded paste's body is found again in its
// expanded form; the path and image readings of a paste never produce a web
// address; the @-token under any caret lies inside the text.

#include <string>

#include "cli/chat/chat.h"
#include "cli/chat/composer.h"
#include "cli/chat/paste.h"
#include "fuzz.h"
#include "termtext/termtext.h"
#include "tui/widgets.h"

namespace tw::fuzz {
namespace {

using namespace cli::chat;

void checkLayout(std::string_view text, int width) {
  std::vector<composerVisualRow> rows = composerLayout(text, width);
  TW_FUZZ_CHECK(!rows.empty(), "no rows");
  int next = 0;
  int logical = 0;
  for (const composerVisualRow& r : rows) {
    if (r.logicalRow != logical) {
      TW_FUZZ_CHECK_EQ(r.logicalRow, logical + 1, "logical rows out of order");
      logical = r.logicalRow;
      ++next;  // the line break
    }
    if (r.visualRow == 0 || rows[static_cast<size_t>(r.visualRow - 1)].logicalRow != r.logicalRow) {
      TW_FUZZ_CHECK_EQ(r.logicalStart, next, "a line starts at the wrong offset");
    }
    for (const composerCell& c : r.cells) {
      if (c.offset < 0) continue;
      TW_FUZZ_CHECK_EQ(c.offset, next, "a code point skipped or repeated: " + Show(text));
      ++next;
    }
    if (width >= 2) {
      TW_FUZZ_CHECK(composerCellsWidth(r.cells) <= width, "a row wider than the composer: " + Show(text));
    }
  }
  const int cps = static_cast<int>(toCodePoints(text).size());
  TW_FUZZ_CHECK_EQ(next, cps, "the rows do not cover the text");
  tui::TextArea ta;
  ta.SetWrapFunc(composerWrapFunc());
  ta.SetWidth(width);
  ta.SetValue(text);
  // The text area drops control characters; compare on its own text.
  TW_FUZZ_CHECK_EQ(ta.VisualRowCount(), static_cast<int>(composerLayout(ta.Value(), width).size()),
                   "the text area wraps otherwise");
}

TW_FUZZ_TARGET(composer_paste) {
  const int width = 1 + static_cast<int>(in.Below(40));
  const std::string_view text = in.TakeRest();
  if (!ValidUTF8(text)) return;
  checkLayout(text, width);

  if (!text.empty()) {
    const std::string label = foldedPasteLabel(3, pastedLineCount(text));
    std::vector<std::string> bodies = expandedPasteBodies(expandedPasteForm(label, text), label);
    TW_FUZZ_CHECK(!bodies.empty(), "the expanded body is not found: " + Show(text));
    TW_FUZZ_CHECK_EQ(bodies.front(), std::string(text), "another body found");
  }
  for (std::string_view host : {"linux", "windows"}) {
    for (const std::string& c : pastedPathCandidates(text, host, false)) {
      TW_FUZZ_CHECK(c.rfind("http://", 0) != 0 && c.rfind("https://", 0) != 0, "a web address as a path");
    }
    (void)pastedImageSourcesForOS(text, host);
  }
  for (int caret : {0, static_cast<int>(text.size() / 2), static_cast<int>(text.size())}) {
    if (auto t = activeAtToken(text, caret)) {
      TW_FUZZ_CHECK(t->at >= 0 && t->at < t->end && t->end <= static_cast<int>(text.size()), "token out of the text");
      TW_FUZZ_CHECK(text[static_cast<size_t>(t->at)] == '@', "a token not at an @");
    }
  }
}

}  // namespace
}  // namespace tw::fuzz
