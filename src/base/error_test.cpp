/*
 * Exercises the error values and the Result type that carries them, using one sentinel and one
 * payload type local to the tests. The error cases build a value by wrapping, formatting, joining
 * or from an errno, then check both its exact text and what Is, As or ErrnoOf still finds among
 * its causes. The result cases pass small integer functions through the propagation macros. No
 * test depends on another.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/result.h"

namespace tw {
namespace {

const Error kErrTest = Error::Sentinel("test sentinel");

struct CodeError {
  int status = 0;
};

TEST(ErrorTest, SuccessAndWrap) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok.Wrap("step"));  // success stays success
  EXPECT_EQ(ok.Message(), "");

  // Each Wrap puts its prefix in front, so the last one applied comes first in the text.
  Error e = kErrTest.Wrap("read manifest").Wrap("boot");
  EXPECT_EQ(e.Message(), "boot: read manifest: test sentinel");
  EXPECT_TRUE(Is(e, kErrTest));
  EXPECT_FALSE(Is(e, kErrNotExist));
  EXPECT_FALSE(Is(Error::New("test sentinel"), kErrTest));  // identity, not text
}

TEST(ErrorTest, ErrorfVerbsAndCauses) {
  Error cause = Error::Typed(CodeError{402}, "quota");
  Error e = Errorf("create tmp for %s (%d, %q): %w", "a.txt", 7, "x\"y\n", cause);
  EXPECT_EQ(e.Message(), "create tmp for a.txt (7, \"x\\\"y\\n\"): quota");
  // ASSERT rather than EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(As<CodeError>(e), nullptr);
  EXPECT_EQ(As<CodeError>(e)->status, 402);
  // %v prints but does not keep the cause.
  EXPECT_EQ(As<CodeError>(Errorf("x: %v", cause)), nullptr);
  EXPECT_EQ(Sprintf("%d%%", 5), "5%");
  EXPECT_EQ(Sprintf("%s %s", "a"), "a %!s(MISSING)");
}

TEST(ErrorTest, JoinFindsEveryCause) {
  // The leading success adds neither text nor a blank line, so the message has two lines for three
  // inputs.
  Error j = Join({Error(), Errorf("one: %w", kErrTest), Error::Typed(CodeError{1}, "two")});
  EXPECT_EQ(j.Message(), "one: test sentinel\ntwo");
  EXPECT_TRUE(Is(j, kErrTest));
  EXPECT_NE(As<CodeError>(j), nullptr);
  EXPECT_FALSE(Join({Error(), Error()}));
}

TEST(ErrorTest, QuoteMatchesGoConventions) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {std::string("a\0b", 3), "\"a\\x00b\""},
      {"tab\tbell\a", "\"tab\\tbell\\a\""},
      {"\xff", "\"\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"中文", "\"中文\""},
      // What Go's unicode.IsPrint does not call printable is escaped: other
      // spaces, format characters (bidirectional overrides), private use,
      // unassigned code points; \U above the basic plane.
      {"a\u00a0b", "\"a\\u00a0b\""},
      {"\u202e", "\"\\u202e\""},
      {"\ue000", "\"\\ue000\""},
      {"\u0378", "\"\\u0378\""},
      {"\U000e0001", "\"\\U000e0001\""},
      {"\x7f\u0085", "\"\\x7f\\u0085\""},
      {"\b\f\v", "\"\\b\\f\\v\""},
      {"é😀", "\"é😀\""},
  };
  // Streams the raw input so that a failure shows which row broke.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(ErrorTest, ErrnoErrors) {
  Error e = ErrnoError("open", "/nope", ENOENT);
  EXPECT_EQ(e.Message(), "open /nope: no such file or directory");
  EXPECT_TRUE(Is(e, kErrNotExist));
  // The errno is found through the wrap, since the payload sits on the cause and not on the outer
  // error.
  EXPECT_EQ(ErrnoOf(e.Wrap("load")), ENOENT);
  EXPECT_EQ(ErrnoError2("rename", "a", "b", EEXIST).Message(), "rename a b: file exists");
  EXPECT_TRUE(Is(ErrnoError("mkdir", "d", EEXIST), kErrExist));
  EXPECT_TRUE(Is(ErrnoError("open", "d", EACCES), kErrPermission));
}

Result<int> Half(int v) {
  if (v % 2) return Errorf("odd %d", v);
  return v / 2;
}

// Fails if either halving meets an odd number: 8 gives 4 then 2, while 6 gives 3 and the second
// call returns "odd 3".
Result<int> Quarter(int v) {
  TW_ASSIGN_OR_RETURN(int h, Half(v));
  TW_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

// Drops the half and keeps only the failure, so a true result means v was odd.
Error Check(int v) {
  TW_TRY(Half(v));
  return Error();
}

TEST(ResultTest, PropagatesErrors) {
  EXPECT_EQ(*Quarter(8), 2);
  Result<int> r = Quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "odd 3");
  EXPECT_EQ(r.value_or(-1), -1);
  EXPECT_TRUE(Check(3));
  EXPECT_FALSE(Check(4));
  Result<std::string> s = "text";
  EXPECT_EQ(s->size(), 4u);
}

}  // namespace
}  // namespace tw
