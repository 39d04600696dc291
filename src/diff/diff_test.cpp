/*
 * Checks the diff builder in two ways: against exact expected text, and by having GNU patch turn
 * the old text into the new one with the diff it produced. Opts and Numbered build inputs,
 * ApplyWithPatch is the outside judge, and Lcs separately works out how few lines must change.
 * Table tests fix headers, labels, limits and JSON form, and the random test combines patch and
 * Lcs. Tests that call ApplyWithPatch need the patch program installed.
 */
#include "diff/diff.h"

#include <random>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::diff {
namespace {

using ::testing::HasSubstr;

// A negative context stands for the default, which the tests below show to be 3, so callers
// wanting just a mode or labels pass -1; 0 is a real value and gives no context lines.
BuildOptions Opts(int context, std::string mode = "", std::string from = "", std::string to = "") {
  BuildOptions o;
  o.context_lines = context;
  o.mode = std::move(mode);
  o.from_label = std::move(from);
  o.to_label = std::move(to);
  return o;
}

std::string Numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

// Applies a unified diff to the old text with GNU patch (no fuzz, so every
// hunk must match where its header says); returns the patched text, or a
// description of the failure.
std::string ApplyWithPatch(const std::string& old_text, const std::string& unified) {
  testing::TempDir dir;
  dir.WriteFile("old", old_text);
  dir.WriteFile("change.diff", unified);
  testing::CommandResult r =
      testing::RunCommand({"patch", "--force", "--silent", "--fuzz=0", "--no-backup-if-mismatch", "--output",
                           dir.Join("new"), "--input", dir.Join("change.diff"), dir.Join("old")});
  // The failure text is returned like a result, so the caller's comparison fails and prints
  // patch's own message.
  if (!r.status.success()) return "patch failed (" + r.status.Describe() + "): " + r.out + r.err;
  return dir.ReadFile("new");
}

// The rows fix the range rules: a count of 1 is left out, and an empty range names the line before
// the gap with count 0. Inserting x between a and b without context gives -1,0 +2; at the top no
// line comes before, hence -0,0.
TEST(DiffTest, HeaderRules) {
  struct Case {
    const char* name;
    std::string old_text, new_text;
    BuildOptions options;
    std::string want;
    int64_t added, removed, hunks;
  } cases[] = {
      {"new file", "", "a\n", {}, "--- a/p\n+++ b/p\n@@ -0,0 +1 @@\n+a\n", 1, 0, 1},
      {"emptied file", "a\nb\n", "", {}, "--- a/p\n+++ b/p\n@@ -1,2 +0,0 @@\n-a\n-b\n", 0, 2, 1},
      {"no final newline",
       "x\ny",
       "x\nz",
       {},
       "--- a/p\n+++ b/p\n@@ -1,2 +1,2 @@\n x\n-y\n\\ No newline at end of file\n+z\n\\ No newline at end of file\n",
       1,
       1,
       1},
      {"final newline added",
       "a",
       "a\n",
       {},
       "--- a/p\n+++ b/p\n@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+a\n",
       1,
       1,
       1},
      {"context zero", "a\nb\nc\n", "a\nB\nc\n", Opts(0), "--- a/p\n+++ b/p\n@@ -2 +2 @@\n-b\n+B\n", 1, 1, 1},
      {"insertion without context", "a\nb\n", "a\nx\nb\n", Opts(0), "--- a/p\n+++ b/p\n@@ -1,0 +2 @@\n+x\n", 1, 0, 1},
      {"insertion at the top without context", "a\n", "x\na\n", Opts(0), "--- a/p\n+++ b/p\n@@ -0,0 +1 @@\n+x\n", 1, 0,
       1},
      {"deletion without context", "a\nb\nc\n", "a\nc\n", Opts(0), "--- a/p\n+++ b/p\n@@ -2 +1,0 @@\n-b\n", 0, 1, 1},
      {"line added after an empty line without context", "\n", "\ni", Opts(0),
       "--- a/p\n+++ b/p\n@@ -1,0 +2 @@\n+i\n\\ No newline at end of file\n", 1, 0, 1},
      {"preview labels", "a\n", "b\n", Opts(-1, "preview"), "--- before/p\n+++ after/p\n@@ -1 +1 @@\n-a\n+b\n", 1, 1,
       1},
      {"given labels", "a\n", "b\n", Opts(-1, "", "old", "new"), "--- old\n+++ new\n@@ -1 +1 @@\n-a\n+b\n", 1, 1, 1},
  };
  for (const auto& c : cases) {
    Change ch = BuildWithOptions("p", c.old_text, c.new_text, "modify", c.options);
    EXPECT_EQ(ch.diff, c.want) << c.name;
    EXPECT_EQ(ch.added, c.added) << c.name;
    EXPECT_EQ(ch.removed, c.removed) << c.name;
    EXPECT_EQ(ch.hunks, c.hunks) << c.name;
    // An expected text could itself be wrong, so patch must also accept it and rebuild new_text,
    // missing final newline included.
    EXPECT_EQ(ApplyWithPatch(c.old_text, ch.diff), c.new_text) << c.name;
  }
}

TEST(DiffTest, DefaultContextAndHunkMerging) {
  const std::string old_text = Numbered(1, 30);
  auto change_lines = [&](int a, int b) {
    std::string s;
    for (int i = 1; i <= 30; ++i)
      s += (i == a || i == b) ? "changed " + std::to_string(i) + "\n" : "line " + std::to_string(i) + "\n";
    return s;
  };
  // 6 unchanged lines between the changes: one hunk; 7: two.
  EXPECT_EQ(Build("p", old_text, change_lines(10, 17), "modify").hunks, 1);
  EXPECT_EQ(Build("p", old_text, change_lines(10, 18), "modify").hunks, 2);

  Change one = Build("p", old_text, change_lines(10, 10), "modify");
  EXPECT_EQ(one.diff,
            "--- a/p\n+++ b/p\n@@ -7,7 +7,7 @@\n line 7\n line 8\n line 9\n-line 10\n+changed 10\n line 11\n line 12\n"
            " line 13\n");
  BuildOptions negative = Opts(-5);
  EXPECT_EQ(BuildWithOptions("p", old_text, change_lines(10, 10), "modify", negative).diff, one.diff);
}

TEST(DiffTest, BinaryAndEqualTexts) {
  // The length 3 is needed because a string built from the bare literal would stop at the zero
  // byte and hold just "a".
  Change bin = Build("p", std::string("a\0b", 3), "ab", "modify");
  EXPECT_TRUE(bin.binary);
  EXPECT_EQ(bin.added + bin.removed + bin.hunks, 0);
  EXPECT_TRUE(bin.diff.empty());

  // Equal texts give an empty diff without headers, yet the mode is still carried over; an unknown
  // mode such as "odd" is kept too.
  Change same = BuildWithOptions("p", "x\n", "x\n", "modify", Opts(-1, "preview"));
  EXPECT_EQ(same.mode, "preview");
  EXPECT_TRUE(same.diff.empty());
  EXPECT_EQ(same.added + same.removed, 0);
  EXPECT_EQ(Build("p", "x\n", "y\n", "modify").mode, "");
  EXPECT_EQ(BuildWithOptions("p", "x\n", "y\n", "modify", Opts(-1, "odd")).mode, "odd");
}

TEST(DiffTest, LargeWindowsGetANote) {
  // Old: 1000 lines; new: 1000 other lines plus `extra` more.
  auto build = [](int extra) {
    std::string old_text = Numbered(1, 1000);
    std::string new_text;
    for (int i = 1; i <= 1000 + extra; ++i) new_text += "other " + std::to_string(i) + "\n";
    new_text += "line 1\n";  // one old line survives, out of order
    return Build("p", "head\n" + old_text + "tail\n", "head\n" + new_text + "tail\n", "modify");
  };
  Change exact = build(-1);  // window: 1000 + 1000 = 2000
  EXPECT_THAT(exact.diff, ::testing::StartsWith("--- a/p\n"));
  Change omitted = build(0);  // window 2001
  EXPECT_EQ(omitted.diff, "(diff omitted: change too large to render — +1000 / -999 lines)");
  EXPECT_EQ(omitted.added, 1000);
  EXPECT_EQ(omitted.removed, 999);
  EXPECT_EQ(omitted.hunks, 0);
}

// A new text's window is all its lines: at the limit it is rendered, past
// it every line is counted as added, a last line without its break too; a
// change built from owned texts is the same change.
TEST(DiffTest, NewTextsPastTheWindowAreCounted) {
  const struct {
    std::string text;
    int64_t added;  // 0: rendered
  } cases[] = {
      {Numbered(1, 2000), 0},           {Numbered(1, 2000) + "last", 2001}, {Numbered(1, 2001), 2001},
      {Numbered(1, 2000) + "\n", 2001}, {std::string(2500, '\n'), 2500},
  };
  for (const auto& c : cases) {
    Change built = Build("p", "", c.text, "create");
    if (c.added == 0) {
      EXPECT_THAT(built.diff, ::testing::StartsWith("--- a/p\n"));
      EXPECT_EQ(built.added, 2000);
    } else {
      EXPECT_EQ(built.diff, "(diff omitted: change too large to render — +" + std::to_string(c.added) + " / -0 lines)");
      EXPECT_EQ(built.added, c.added);
    }
    EXPECT_EQ(built.removed, 0);
    EXPECT_EQ(built.new_text, c.text);
    Change owned = BuildFromOwned("p", "", c.text, "create", BuildOptions{});
    EXPECT_EQ(owned.diff, built.diff);
    EXPECT_EQ(owned.added, built.added);
    EXPECT_EQ(owned.hunks, built.hunks);
    EXPECT_EQ(owned.new_text, c.text);
  }
}

// Edits that do not fit the two line lists must come back as an error, not as a diff.
TEST(DiffTest, InconsistentEditsDoNotRender) {
  auto from = internal::LinesWithBreaks("a\nb\n");
  auto to = internal::LinesWithBreaks("a\n");
  auto r = internal::RenderUnified(from, to, {internal::Edit{1, 3, 1, 1}}, "a", "b", 3);
  EXPECT_FALSE(r.ok());
}

// The exact string pins the field order too, and shows that an empty mode is left out; so is hunks
// when it is 0.
TEST(DiffTest, JsonForm) {
  auto json = json::Marshal(Build("p", "a\n", "b\n", "modify"));
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json,
            "{\"path\":\"p\",\"kind\":\"modify\",\"old_text\":\"a\\n\",\"new_text\":\"b\\n\",\"added\":1,\"removed\":1,"
            "\"diff\":\"--- a/p\\n+++ b/p\\n@@ -1 +1 @@\\n-a\\n+b\\n\",\"binary\":false,\"hunks\":1}");
  auto equal = json::Marshal(Build("p", "", "", "create"));
  ASSERT_TRUE(equal.ok());
  EXPECT_THAT(*equal, ::testing::Not(HasSubstr("hunks")));
  EXPECT_THAT(*equal, ::testing::Not(HasSubstr("mode")));
}

// Fills t so that t[i][j] is the longest common subsequence length of the first i lines of a and
// the first j of b; row and column 0 stay 0 for an empty prefix. For a, b, c against a, c it
// yields 2, so a minimal diff removes one line and adds none.
size_t Lcs(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::vector<std::vector<size_t>> t(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
    }
  }
  return t[a.size()][b.size()];
}

TEST(DiffTest, RandomChangesAreMinimalAndApplyBack) {
  // The fixed seed repeats the same texts on every run. Four letters over at most 24 lines force
  // many repeated lines, where several alignments compete, and about a quarter of the nonempty
  // texts lose their final newline.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    auto random_text = [&] {
      std::string s;
      int n = static_cast<int>(rng() % 25);
      for (int i = 0; i < n; ++i) s += std::string(1, static_cast<char>('a' + rng() % 4)) + "\n";
      if (!s.empty() && rng() % 4 == 0) s.pop_back();
      return s;
    };
    const std::string a = random_text();
    const std::string b = random_text();
    for (int ctx : {0, 1, 3}) {
      Change c = BuildWithOptions("p", a, b, "modify", Opts(ctx));
      if (a == b) {
        EXPECT_TRUE(c.diff.empty());
        continue;
      }
      ASSERT_EQ(ApplyWithPatch(a, c.diff), b) << "old:\n" << a << "\nnew:\n" << b << "\ndiff:\n" << c.diff;
      auto la = internal::LinesWithBreaks(a);
      auto lb = internal::LinesWithBreaks(b);
      const size_t common = Lcs(la, lb);
      EXPECT_EQ(static_cast<size_t>(c.removed), la.size() - common);
      EXPECT_EQ(static_cast<size_t>(c.added), lb.size() - common);
    }
  }
}

}  // namespace
}  // namespace tw::diff
