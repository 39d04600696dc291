/*
 * Table tests for path cleaning and glob matching, where a failing row prints its own input.
 */
#include "fileutil/slash_path.h"

#include "gtest/gtest.h"

namespace tw::fileutil {
namespace {

TEST(NormalizeSlashPathTest, CleansLexically) {
  // In "a/../.." the first ".." cancels "a" and the second has nothing left to fold, so it stays;
  // after a leading slash it vanishes, as in "/../a".
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},         {"a//b/", "a/b"},     {"./a/./b", "a/b"},
      {"a/../..", ".."}, {"/../a", "/a"},      {"a/b/../../c", "c"},
      {"//", "/"},       {"..foo/.", "..foo"}, {"../../x/..", "../.."},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeSlashPath(c.in), c.want) << c.in;
}

TEST(MatchSlashGlobTest, Table) {
  // Paths are cleaned first, so "x/" becomes "x" and leaves nothing for the "?" in "x?". "é" takes
  // more than one byte in UTF-8 yet matches a single "?". The last row cannot match, and a matcher
  // that backtracks through every star would take extremely long to find that out.
  struct Case {
    const char* path;
    const char* pattern;
    bool want;
  } cases[] = {
      {"a/b/c.md", "**/*.md", true},
      {"c.md", "**/*.md", true},
      {"a/c.md", "*.md", false},
      {"c.md", "*.md", true},
      {"./a//b", "a/b", true},
      {"a/b/c/d", "a/**/d", true},
      {"a/d", "a/**/d", true},
      {"a", "a/**", true},
      {"a/x/y", "a/**", true},
      {"ab/x", "a/**", false},
      {"src/x.go", "src/*.{go,rs}", true},
      {"src/x.rs", "src/*.{go,rs}", true},
      {"src/x.py", "src/*.{go,rs}", false},
      {"a/b", "{a/b,c}", true},
      {"lib/x", "{src,l{i,a}b}/x", true},
      {"x1", "x?", true},
      {"x/", "x?", false},
      {"x", "x?", false},
      {"é", "?", true},
      {"b", "[a-c]", true},
      {"d", "[a-c]", false},
      {"d", "[!a-c]", true},
      {"d", "[^a-c]", true},
      {"*", "\\*", true},
      {"a", "\\*", false},
      {"a", "[", false},
      {"a", "{a", false},
      {"a", "a\\", false},
      {"[]", "[]", false},
      {"a,b", "a,b", true},
      {"a}", "a}", true},
      {"deep/er/x.txt", "**", true},
      {"x", "*/x", false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*a*a*a*a*c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchSlashGlob(c.path, c.pattern), c.want) << c.path << " ~ " << c.pattern;
}

}  // namespace
}  // namespace tw::fileutil
