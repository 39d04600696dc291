/*
 * Checks the glob matcher with tables of pattern, name and expected outcome, and with direct calls
 * for heavy patterns and for a compiled pattern that is kept and copied. The tables go through
 * RunCases, which calls Match once per row and treats a pattern error as an outcome of its own,
 * apart from a plain mismatch. Some rows spell out UTF-8 bytes in hex, so that a matcher working
 * by byte and one working by character would give different answers.
 */
#include "base/glob.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace tw::glob {
namespace {

// kBad expects Match to return an error, so a malformed pattern cannot pass as a mere mismatch.
enum Want { kNo, kYes, kBad };

struct Case {
  std::string pattern, name;
  Want want;
};

// An ASSERT that fails returns from this function, so the later rows of that table do not run. A
// wrong match result is only an EXPECT and lets the rest go on.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Result<bool> got = Match(c.pattern, c.name);
    if (c.want == kBad) {
      ASSERT_FALSE(got.ok()) << c.pattern;
      EXPECT_TRUE(Is(got.error(), kErrBadPattern)) << c.pattern;
      EXPECT_EQ(got.error().Message(), "syntax error in pattern");
      // got holds an error here, so the row must not reach the dereference below.
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.pattern << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want == kYes) << "pattern " << c.pattern << " name " << c.name;
  }
}

TEST(GlobTest, SingleElementRules) {
  RunCases({
      {"", "", kYes},
      {"", "a", kNo},
      {"abc", "abc", kYes},
      {"*", "abc", kYes},
      {"*", "", kYes},
      {"*c", "abc", kYes},
      {"a*", "a", kYes},
      {"a*", "abc", kYes},
      {"a*", "ab/c", kNo},
      {"a*/b", "abc/b", kYes},
      {"a*/b", "a/c/b", kNo},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", kYes},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", kYes},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", kNo},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", kNo},
      {"a*b?c*x", "abxbbxdbxebxczzx", kYes},
      {"a*b?c*x", "abxbbxdbxebxczzy", kNo},
      {"*x", "xxx", kYes},
      {"a?b", "a/b", kNo},
      {"a*b", "a/b", kNo},
      {"a?b",
       "a\xE2\x98\xBA"
       "b",
       kYes},
      {"a???b",
       "a\xE2\x98\xBA"
       "b",
       kNo},
      {"?", "\xFF", kYes},
  });
}

// A negated class takes one whole character, so three of them do not match the three bytes of
// U+263A. No class matches a slash, neither [^x] nor [/], while an escaped slash outside a class
// does match one.
TEST(GlobTest, ClassesAndEscapes) {
  RunCases({
      {"ab[c]", "abc", kYes},
      {"ab[b-d]", "abc", kYes},
      {"ab[e-g]", "abc", kNo},
      {"ab[^c]", "abc", kNo},
      {"ab[^b-d]", "abc", kNo},
      {"ab[^e-g]", "abc", kYes},
      {"ab[!e-g]", "abc", kYes},
      {"ab[!c]", "abc", kNo},
      {"a[^a]b",
       "a\xE2\x98\xBA"
       "b",
       kYes},
      {"a[^a][^a][^a]b",
       "a\xE2\x98\xBA"
       "b",
       kNo},
      {"[a-\xCE\xB6]*", "\xCE\xB1", kYes},  // [a-ζ]* matches α
      {"*[a-\xCE\xB6]", "A", kNo},
      {"a[^x]b", "a/b", kNo},
      {"a[/]b", "a/b", kNo},
      {"[\\]a]", "]", kYes},
      {"[\\-]", "-", kYes},
      {"[x\\-]", "x", kYes},
      {"[x\\-]", "-", kYes},
      {"[x\\-]", "z", kNo},
      {"[\\-x]", "-", kYes},
      {"[\\-x]", "a", kNo},
      {"a\\*b", "a*b", kYes},
      {"a\\*b", "ab", kNo},
      {"\\{a\\}", "{a}", kYes},
      {"a\\/b", "a/b", kYes},
      {"a}", "a}", kYes},
      {"a,b", "a,b", kYes},
  });
}

// Inside a class a literal ] or - needs a backslash, so []a] and [-x] are errors here. An FF byte
// in a pattern is an error too, although a name may hold one.
TEST(GlobTest, BadPatterns) {
  RunCases({
      {"[]a]", "]", kBad},
      {"[-]", "-", kBad},
      {"[x-]", "x", kBad},
      {"[-x]", "x", kBad},
      {"[a-b-c]", "a", kBad},
      {"[", "a", kBad},
      {"[^", "a", kBad},
      {"[^bc", "a", kBad},
      {"a[", "a", kBad},
      {"x[", "y", kBad},  // reported even though the name fails at once
      {"a/b[", "x", kBad},
      {"\\", "a", kBad},
      {"a\\", "a", kBad},
      {"[\\", "a", kBad},
      {"{a,b", "a", kBad},
      {"{a,{b,c}", "a", kBad},
      {"a\xFF", "a\xFF", kBad},
  });
}

TEST(GlobTest, DoubleStar) {
  RunCases({
      {"a/**/b", "a/b", kYes},
      {"a/**/b", "a/x/b", kYes},
      {"a/**/b", "a/x/y/b", kYes},
      {"a/**/b", "a/x/y/c", kNo},
      {"a/**/b", "ab", kNo},
      {"a/**/b", "a/xb", kNo},
      {"**/*.go", "x.go", kYes},
      {"**/*.go", "d/x.go", kYes},
      {"**/*.go", "d/e/x.go", kYes},
      {"**/*.go", "d/x.goo", kNo},
      {"**/*.md", "a/b/c.md", kYes},
      {"*.md", "a/c.md", kNo},
      {"a/**", "a", kYes},
      {"a/**", "a/b", kYes},
      {"a/**", "a/b/c", kYes},
      {"a/**", "ab", kNo},
      {"a/**", "b/a", kNo},
      {"**", "", kYes},
      {"**", "a/b/c", kYes},
      {"**/**/x", "x", kYes},
      {"**/**/x", "a/b/x", kYes},
      {"**/a/**/b", "a/b", kYes},
      {"**/a/**/b", "x/a/y/z/b", kYes},
      {"**/a/**/b", "x/a/y/z/c", kNo},
      {"a/**/*.md", "a/x.md", kYes},
      {"a/**/*.md", "a/b/c/x.md", kYes},
      {"src/**/test/*.ts", "src/test/a.ts", kYes},
      {"src/**/test/*.ts", "src/x/test/y/a.ts", kNo},
      {"*/**", "a", kYes},
      {"*/**", "a/b/c", kYes},
      {"a**b", "axxb", kYes},  // not a whole element: same as *
      {"a**b", "a/b", kNo},
      {"a/**b", "a/x/b", kNo},
      {"***", "a/b", kNo},
      {"{a,b}/**", "b", kYes},
      {"{a,b}/**", "b/c/d", kYes},
  });
}

// An alternative may be empty, contain a slash, nest, or hold a **. In the last row the escaped
// comma is a literal, so the group has two alternatives and not three.
TEST(GlobTest, Braces) {
  RunCases({
      {"{a,b}", "a", kYes},
      {"{a,b}", "b", kYes},
      {"{a,b}", "c", kNo},
      {"{a,b}", "ab", kNo},
      {"*.{js,ts}", "x.ts", kYes},
      {"*.{js,ts}", "x.tsx", kNo},
      {"{a/b,c}/d", "a/b/d", kYes},
      {"{a/b,c}/d", "c/d", kYes},
      {"{a/b,c}/d", "a/d", kNo},
      {"{a,{b,c}d}", "cd", kYes},
      {"{a,{b,c}d}", "c", kNo},
      {"{,x}y", "y", kYes},
      {"{,x}y", "xy", kYes},
      {"{}", "", kYes},
      {"src/{a,b}/**/*.go", "src/b/x/y.go", kYes},
      {"src/{a,b}/**/*.go", "src/c/x/y.go", kNo},
      {"{a/**/b,c}", "a/x/y/b", kYes},
      {"{[ab],\\,}", ",", kYes},
  });
}

TEST(GlobTest, PathologicalPatternsStayCorrect) {
  // Backtracking matchers take exponential time on these; the automaton
  // answers in one pass.
  const std::string stars = Repeat("a*", 30) + "b";
  // The 30 stars can divide 200 letters in a vast number of ways, and each of them fails only for
  // want of the final b.
  EXPECT_FALSE(*Match(stars, std::string(200, 'a')));
  EXPECT_TRUE(*Match(stars, std::string(200, 'a') + "b"));

  const std::string globstars = Repeat("**/a/", 15) + "b";
  EXPECT_FALSE(*Match(globstars, Repeat("a/", 100) + "c"));
  EXPECT_TRUE(*Match(globstars, Repeat("a/", 100) + "b"));

  // Each of the 20 groups needs at least one letter, and the starred alternatives can take up the
  // rest of the 100.
  const std::string braces = Repeat("{a,a*,*a}", 20);
  EXPECT_FALSE(*Match(braces + "x", std::string(100, 'a')));
  EXPECT_TRUE(*Match(braces, std::string(100, 'a')));
}

TEST(GlobTest, CompiledPatternIsReusable) {
  Result<Pattern> p = Pattern::Compile("**/*.{h,cpp}");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->text(), "**/*.{h,cpp}");
  Pattern copy = *p;
  EXPECT_TRUE(copy.Match("src/base/glob.cpp"));
  EXPECT_TRUE(p->Match("glob.h"));
  // The alternatives are compared whole: c is only the start of cpp and does not match.
  EXPECT_FALSE(p->Match("glob.c"));
  EXPECT_TRUE(Is(Pattern::Compile("[").error(), kErrBadPattern));
}

}  // namespace
}  // namespace tw::glob
