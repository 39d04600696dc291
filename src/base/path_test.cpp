/*
 * Table-driven checks of the path functions, which need no files because the functions work on
 * text alone. Each loop streams the input into its assertions, so a failure names the row it came
 * from. The rows mostly probe places where elements, roots and ".." meet.
 */
#include "base/path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tw {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(PathTest, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Close pairs show the rules apart. "abc/def/../../.." undoes two elements and keeps the third
  // ".." because a relative path may rise above its start, while the same path with a leading
  // slash stops at "/". "..a/b" stays as it is, since "..a" is an ordinary name.
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"//a//b/", "/a/b"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"a/../..", ".."},
      {"/..", "/"},
      {"/../abc", "/abc"},
      {"a/../b/../../c", "../c"},
      {"..a/b", "..a/b"},
      {"abc/./../def", "def"},
      {"./..", ".."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
    // A cleaned path must clean to itself; RelPath compares cleaned texts element by element and
    // depends on one form per path.
    EXPECT_EQ(CleanPath(c.want), c.want) << "idempotent " << c.want;
  }
}

TEST(PathTest, JoinDirBaseExt) {
  EXPECT_EQ(JoinPath("a", "b", "c"), "a/b/c");
  EXPECT_EQ(JoinPath("a", "", "c"), "a/c");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("", "a"), "a");
  // The parts join to "//a//../b" first; cleaning then collapses the slashes and lets ".." remove
  // "a".
  EXPECT_EQ(JoinPath("/", "a/", "../b"), "/b");
  // Mixed argument types go through the template overload, which turns each into a string_view.
  EXPECT_EQ(JoinPath(std::string("dir"), std::string_view("manifest.json")), "dir/manifest.json");

  struct Case {
    const char* in;
    const char* dir;
    const char* base;
    const char* ext;
  };
  // A trailing slash separates Dir from Base: "a/b/" has the directory "a/b" but still the base
  // "b". For ".bashrc" the leading dot counts, so the whole name is its extension.
  const Case cases[] = {
      {"", ".", ".", ""},
      {".", ".", ".", "."},
      {".", ".", ".", "."},
      {".", ".", ".", "."},
      {"a/b", "a", "b", ""},
      {"a/b/", "a/b", "b", ""},
      {"/a", "/", "a", ""},
      {"//a//b.txt", "/a", "b.txt", ".txt"},
      {"x/y.tar.gz", "x", "y.tar.gz", ".gz"},
      {"a.d/b", "a.d", "b", ""},
      {".bashrc", ".", ".bashrc", ".bashrc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
    EXPECT_EQ(Base(c.in), c.base) << c.in;
    EXPECT_EQ(Ext(c.in), c.ext) << c.in;
  }
  EXPECT_TRUE(IsAbs("/x"));
  EXPECT_FALSE(IsAbs("x/y"));
  EXPECT_FALSE(IsAbs(""));
}

TEST(PathTest, RelPath) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;  // nullptr: error
  };
  // "ab/cd" against "ab/cde" guards against matching by characters: elements are compared whole,
  // so the answer is "../cde". In the row from "../.." to "..", the first ".." matches and another
  // is left in base, which makes it fail.
  const Case cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d", "a/b/", "../.."},
      {"a/b/c/d/", "a/b", "../.."},
      {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b", "."},
      {"/a/b/.", "/a/b", "."},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"/", "/a", "a"},
      {"/a", "/", ".."},
      {"..", ".", nullptr},
      {"..", "a", nullptr},
      {"../..", "..", nullptr},
      {"a", "/a", nullptr},
      {"/a", "a", nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string> got = RelPath(c.base, c.target);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.ok()) << c.base << " " << c.target;
      // The message must carry both paths as they were passed in, not their cleaned forms.
      EXPECT_EQ(got.error().Message(), std::string("Rel: can't make ") + c.target + " relative to " + c.base);
    } else {
      // ASSERT leaves the test before *got is read without a value, and the streamed error() is
      // evaluated only when the assertion fails.
      ASSERT_TRUE(got.ok()) << c.base << " " << c.target << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.base << " " << c.target;
    }
  }
}

TEST(PathTest, SplitList) {
  EXPECT_THAT(SplitList(""), IsEmpty());
  EXPECT_THAT(SplitList("/bin"), ElementsAre("/bin"));
  // The empty element between the two colons must survive, although an empty list as a whole
  // yields no elements.
  EXPECT_THAT(SplitList("/bin::/usr/bin"), ElementsAre("/bin", "", "/usr/bin"));
}

}  // namespace
}  // namespace tw
