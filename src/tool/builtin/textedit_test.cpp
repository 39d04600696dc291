/*
 * Pins down the results of the excerpt replacement, its two diagnostics and the receipts shown
 * after a write. The replacement tests run applyOldStringEdit on in-memory strings and compare the
 * whole resulting text together with the counts, so a refused edit must also hand the content back
 * unchanged. The diagnostics and receipt tests compare message text, some of it in full, so a
 * change of wording there has to be made in both places. The file system is not touched; the paths
 * are only text for the messages.
 */
#include "tool/builtin/textedit.h"

#include <gtest/gtest.h>

#include "tool/builtin/receipts.h"
#include "tool/errors.h"

namespace tw::tool::builtin {
namespace {

// Each row gives the content, the excerpt, its replacement and the expected outcome. Rows with
// applied 0 separate two refusals: matches 0 means the excerpt was not found, matches 2 that it
// was found twice without replace_all. The "crlf file, lf old" row expects fuzzy false, so
// adapting line endings does not count as a fuzzy match. In "no final newline keeps terminator"
// the excerpt "val\t" matches "val  " without its line end, so "z" replaces only the visible part
// and the CRLF stays.
TEST(ApplyOldStringEditTest, Cases) {
  struct Case {
    const char* name;
    std::string content, old_text, new_text;
    bool replace_all;
    std::string want_text;
    int applied, matches;
    bool fuzzy;
  };
  // Two pairs of rows mark the limits of tolerance. Four spaces may stand for a tab, but two
  // spaces do not match four, as indentation must agree. Line prefixes are dropped when both
  // excerpt lines carry one; with a prefix on the first line only, nothing matches.
  const Case cases[] = {
      {"exact", "a\nb\nc\n", "b\n", "B\n", false, "a\nB\nc\n", 1, 1, false},
      {"crlf file, lf old", "a\r\nb\r\nc\r\n", "a\nb\n", "x\ny\n", false, "x\r\ny\r\nc\r\n", 1, 1, false},
      {"trailing spaces fuzzy", "f() {  \n  x;\n}\n", "f() {\n  x;\n", "g() {\n  y;\n", false, "g() {\n  y;\n}\n", 1, 1,
       true},
      {"tab vs four spaces", "\tif x {\n\t\treturn\n", "    if x {\n        return\n", "ok\n", false, "ok\n", 1, 1,
       true},
      {"indent must match", "    a\n    b\n", "  a\n  b\n", "z\n", false, "    a\n    b\n", 0, 0, false},
      {"read_file prefixes", "alpha\nbeta\n",
       "     1\xE2\x86\x92"
       "alpha\n     2\xE2\x86\x92"
       "beta\n",
       "g\n", false, "g\n", 1, 1, true},
      {"partial prefixes not stripped", "alpha\nbeta\n",
       "1\xE2\x86\x92"
       "alpha\nbeta\n",
       "g\n", false, "alpha\nbeta\n", 0, 0, false},
      {"no final newline keeps terminator", "val  \r\ny\r\n", "val\t", "z", false, "z\r\ny\r\n", 1, 1, true},
      {"two exact", "x\nx\n", "x", "y", false, "x\nx\n", 0, 2, false},
      {"two exact replace all", "x\nx\n", "x", "y", true, "y\ny\n", 2, 2, false},
      {"two fuzzy", "a \nb\na \nb\n", "a\nb\n", "c\n", false, "a \nb\na \nb\n", 0, 2, false},
      {"fuzzy replace all", "a \na \na \n", "a\n", "c\n", true, "c\nc\nc\n", 3, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oldStringEditResult r = applyOldStringEdit(c.content, c.old_text, c.new_text, c.replace_all);
    EXPECT_EQ(r.text, c.want_text);
    EXPECT_EQ(r.applied, c.applied);
    EXPECT_EQ(r.matches, c.matches);
    EXPECT_EQ(r.fuzzy, c.fuzzy);
    // The receipt is checked only after a replacement was made; for refused edits these cases
    // leave its content open.
    if (r.applied > 0) {
      EXPECT_EQ(r.receipt.occurrences, c.applied);
    }
  }
}

TEST(ApplyOldStringEditTest, FuzzyReceiptShowsTheMatchedFileText) {
  oldStringEditResult r = applyOldStringEdit("keep\nvalue = 1   \nend\n", "value = 1\n", "value = 2\n", false);
  ASSERT_EQ(r.applied, 1);
  EXPECT_TRUE(r.receipt.fuzzy);
  // The receipt quotes the file's own bytes, with the three trailing spaces that the excerpt
  // lacks, so the reader sees what was really removed.
  EXPECT_EQ(r.receipt.matched, "value = 1   \n");
  EXPECT_EQ(r.text, "keep\nvalue = 2\nend\n");
}

TEST(OldStringDiagnosticsTest, NotFound) {
  // The excerpt's misspelt "Mian" shares the start "func M" with the third line, which makes that
  // line the nearest one. Lines count from 1 and the blank second line counts too.
  Error err = oldStringNotFoundError("/w/f.go", "func Mian() {\n", "package x\n\nfunc Main() {\n}\n");
  const auto* op = As<OperationError>(err);
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->diagnostic.code, "WRITE_EVIDENCE_STALE");
  EXPECT_EQ(err.Message(),
            "WRITE_EVIDENCE_STALE: old_string not found in /w/f.go (nearest line 3: \"func Main() {\"). Re-read the "
            "current file before retrying; if several related edits target the same area, combine the final "
            "replacements in one multi_edit call.; re-read the target range, then retry with its current text");
  // Two common bytes are not enough for a nearest line; CRLF files get their own hint.
  Error crlf = oldStringNotFoundError("/w/f", "abZ", "abc\r\nabd\r\n");
  // The CRLF sentence follows the path directly, which also proves that no nearest line was put in
  // between.
  EXPECT_NE(crlf.Message().find("old_string not found in /w/f. The target file uses CRLF line endings, but"),
            std::string::npos)
      << crlf.Message();
}

TEST(OldStringDiagnosticsTest, NotUniqueListsFiveLines) {
  // The x lines are 1, 2, 3, 5, 6, 7 and 8, seven in all; the list stops after five of them and
  // ends in "...", while the count still says 7.
  const std::string content = "x\nx\nx\ny\nx\nx\nx\nx\n";
  Error e = oldStringNotUniqueError("/p", "x", content, 7, false);
  EXPECT_EQ(As<OperationError>(e)->diagnostic.code, "WRITE_TARGET_AMBIGUOUS");
  EXPECT_NE(e.Message().find("old_string is not unique in /p (7 matches); matching lines include 1, 2, 3, 5, 6, ...; "
                             "add nearby unique code, not just repeated separator lines; read surrounding"),
            std::string::npos)
      << e.Message();
  // The replace_all advice appears only when the last argument says that the calling tool offers
  // that option.
  Error m = oldStringNotUniqueError("/p", "x", content, 7, true);
  EXPECT_NE(m.Message().find("or set replace_all if every match should change"), std::string::npos);
}

TEST(ReceiptsTest, Rendering) {
  EXPECT_EQ(withActualPostWriteReceipts("edited f", {}), "edited f");
  EXPECT_EQ(
      withActualPostWriteReceipts("edited f", {{"a\nb\n", "c\n", 1, false}}),
      "edited f\nActual replacement receipt after write:\n@@ replacement 1 of 1 (1 occurrence(s)) @@\n-a\n-b\n+c\n");
  // An occurrence count of 0 is printed as 1, and an empty replacement as <empty>, so that a
  // deletion still has a visible + line.
  EXPECT_EQ(renderPostWriteReceipts({{"a", "", 0, false}}),
            "@@ replacement 1 of 1 (1 occurrence(s)) @@\n-a\n+<empty>\n");
  EXPECT_EQ(renderPostWriteReceipts({{"a", "b", 3, true}}),
            "@@ replacement 1 of 1 (3 occurrence(s), fuzzy match, first matched sample shown) @@\n-a\n+b\n");
  // With five receipts only the first and the last are printed; the numbering keeps the total of
  // 5, and the gap names the 3 left out.
  std::vector<editReplacementReceipt> five;
  for (int i = 1; i <= 5; ++i) five.push_back({"o" + std::to_string(i), "n" + std::to_string(i), 1, false});
  EXPECT_EQ(renderPostWriteReceipts(five),
            "@@ replacement 1 of 5 (1 occurrence(s)) @@\n-o1\n+n1\n\n…[3 intermediate replacement receipt(s) "
            "omitted]…\n\n@@ replacement 5 of 5 (1 occurrence(s)) @@\n-o5\n+n5\n");
}

TEST(ReceiptsTest, ClippingKeepsCharactersWhole) {
  const std::string marker = "\n…[replacement span truncated]…\n";
  ASSERT_EQ(marker.size(), 36u);
  const std::string big(5000, 'x');
  const std::string clipped = clipUTF8HeadTail(big, 896, marker);
  EXPECT_LE(clipped.size(), 896u);
  const size_t at = clipped.find(marker);
  // The limit of 896 less the 36 marker bytes leaves 860 for text: three quarters (645) go to the
  // head and one quarter (215) to the tail.
  EXPECT_EQ(at, 645u);
  EXPECT_EQ(clipped.size() - at - marker.size(), 215u);
  // Each é takes two bytes. Of the 101 allowed, 100 remain beside the marker, and a plain split
  // into 75 and 25 would cut a character on both sides, so both parts must come out even.
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += "é";
  const std::string w = clipUTF8HeadTail(wide, 101, "~");
  EXPECT_LE(w.size(), 101u);
  const size_t tilde = w.find('~');
  EXPECT_EQ(tilde % 2, 0u);
  EXPECT_EQ((w.size() - tilde - 1) % 2, 0u);
  // The whole block never exceeds 2048 bytes.
  EXPECT_LE(renderPostWriteReceipts({{big, big, 1, false}, {big, big, 1, false}}).size(), 2048u);
}

}  // namespace
}  // namespace tw::tool::builtin
