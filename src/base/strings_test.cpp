/*
 * Checks the UTF-8 text helpers against fixed tables of expected results and, for the faster
 * search functions, against a slower reference that must give the same answer. The lowered
 * comparisons are held to ToLower followed by a plain comparison, and LastIndex to rfind, first on
 * chosen texts and then on thousands generated from a fixed seed. Inputs are written as raw bytes
 * where the encoding matters, so that invalid, truncated and overlong sequences are covered along
 * with valid ones. The tests share no state and can run in any order.
 */
#include "base/strings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"

namespace tw {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A reproducible stream of numbers for generated texts (xorshift).
struct Numbers {
  // Must not start at zero: shifts and xors of zero give zero, so the stream would never leave it.
  uint64_t seed;
  // Advances the state and returns it, so the same seed gives the same texts on every run and a
  // failing round can be repeated.
  uint64_t operator()() {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  }
};

TEST(StringsTest, TrimSpace) {
  struct Case {
    std::string in, want;
  };
  // Each row puts different space characters at the two ends, so a code point missing from either
  // the leading or the trailing scan shows up. The rows with U+200B and \xFF check the opposite,
  // that trimming stops at a character that is not white space and at a byte that does not decode.
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {"  a b  ", "a b"},
      {"\xC2\x85x\xC2\xA0", "x"},                      // U+0085, U+00A0
      {"\xE1\x9A\x80x\xE2\x80\x80", "x"},              // U+1680, U+2000
      {"\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},  // U+200A, U+2028, U+2029
      {"\xE2\x80\xAFx\xE2\x81\x9F\xE3\x80\x80", "x"},  // U+202F, U+205F, U+3000
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},              // U+200B is not space
      {" \xFF ", "\xFF"},                              // invalid bytes stop trimming
      {"x", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(StringsTest, SplitFamily) {
  EXPECT_THAT(Split("a,b,,c", ","), ElementsAre("a", "b", "", "c"));
  EXPECT_THAT(Split("", ","), ElementsAre(""));
  EXPECT_THAT(Split("abc", ""), ElementsAre("a", "b", "c"));
  EXPECT_THAT(Split("a\xC3\xA9", ""), ElementsAre("a", "\xC3\xA9"));
  // A separator at the very end leaves an empty last element: the text after the second "--" is
  // "", and it is kept.
  EXPECT_THAT(Split("a--b--", "--"), ElementsAre("a", "b", ""));
  EXPECT_THAT(SplitN("a=b=c", "=", 2), ElementsAre("a", "b=c"));
  EXPECT_THAT(SplitN("a=b=c", "=", 1), ElementsAre("a=b=c"));
  EXPECT_THAT(SplitN("a=b=c", "=", 0), IsEmpty());
  // The limit also holds for an empty separator: one sequence is split off, and "bc" stays whole
  // as the second and last element.
  EXPECT_THAT(SplitN("abc", "", 2), ElementsAre("a", "bc"));
  // The literal is cut after \x80 because a hex escape takes every hex digit that follows, and the
  // letter c is one. The same cut appears in other literals below.
  EXPECT_THAT(Fields("  a \t b\xE3\x80\x80"
                     "c\n"),
              ElementsAre("a", "b", "c"));
  EXPECT_THAT(Fields(" \n "), IsEmpty());
  EXPECT_EQ(Join(std::vector<std::string>{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join(std::vector<std::string_view>{}, ","), "");
}

TEST(StringsTest, DistinctTrimmedKeepsTheFirstOfEachInOrder) {
  EXPECT_TRUE(DistinctTrimmed({}).empty());
  // Trimming comes before the comparison: " b " is stored as "b", so the later "b" is a repeat,
  // and "a\t" repeats "a". The two blank entries trim to nothing and are dropped.
  EXPECT_EQ(DistinctTrimmed({" b ", "a", "", "  ", "b", "a\t", "c"}), (std::vector<std::string>{"b", "a", "c"}));
}

TEST(StringsTest, PrefixSuffixAndReplace) {
  EXPECT_EQ(TrimPrefix("foobar", "foo"), "bar");
  EXPECT_EQ(TrimPrefix("foobar", "bar"), "foobar");
  EXPECT_EQ(TrimSuffix("foobar", "bar"), "foo");
  EXPECT_TRUE(HasPrefix("abc", ""));
  EXPECT_FALSE(HasSuffix("abc", "abcd"));
  EXPECT_EQ(Repeat("ab", 3), "ababab");
  EXPECT_EQ(Repeat("ab", -1), "");
  // Matches do not overlap: "aa" is found at 0 and then at 2, giving two replacements, although it
  // also occurs at 1.
  EXPECT_EQ(ReplaceAll("aaaa", "aa", "b"), "bb");
  EXPECT_EQ(ReplaceAll("a.b.c", ".", "::"), "a::b::c");
  EXPECT_EQ(ReplaceAll("ab", "", "-"), "-a-b-");
  EXPECT_EQ(ReplaceAll("", "", "-"), "-");
}

TEST(StringsTest, CaseHelpers) {
  EXPECT_EQ(ToLowerASCII("HeLLo \xC3\x89"), "hello \xC3\x89");
  EXPECT_EQ(ToUpperASCII("HeLLo \xC3\xA9"), "HELLO \xC3\xA9");
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFoldASCII("a", "ab"));
  // The mapping looks at one code point at a time, so capital sigma becomes the ordinary small
  // sigma wherever it stands in the word.
  EXPECT_EQ(ToLower("\xC3\x89T\xC3\x89 \xCE\xA3\xD0\x96"), "\xC3\xA9t\xC3\xA9 \xCF\x83\xD0\xB6");  // ÉTÉ ΣЖ
  EXPECT_EQ(ToLower("A\xFFZ"), "a\xFFz");
  EXPECT_TRUE(ContainsFold("Hello W\xC3\x96RLD", "w\xC3\xB6rl"));
  EXPECT_TRUE(ContainsFold("abc", ""));
  EXPECT_FALSE(ContainsFold("abc", "abd"));
}

TEST(StringsTest, LoweredComparisonsAnswerAsToLowerDoes) {
  // The comparisons read ASCII letters themselves: beyond ASCII they know
  // only these two code points to lower-case to an ASCII character.
  std::vector<char32_t> lowered_to_ascii;
  // Tries every code point beyond ASCII. If a change of the Unicode tables adds another one that
  // lowers to ASCII, the list below differs and the lowered comparisons need to learn it.
  for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    // AppendRune writes surrogates as U+FFFD, so they would only test that character again.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string one;
    AppendRune(one, cp);
    const std::string lower = ToLower(one);
    if (lower.size() == 1 && static_cast<unsigned char>(lower[0]) < 0x80) lowered_to_ascii.push_back(cp);
  }
  // U+0130 lowers to "i" and U+212A, the Kelvin sign, to "k".
  EXPECT_EQ(lowered_to_ascii, (std::vector<char32_t>{0x130, 0x212A}));

  // Besides plain case differences, the texts hold the two special code points, a near miss that
  // must not match, and invalid or cut-off bytes before, inside and after a phrase that would
  // otherwise match.
  const std::vector<std::string> texts = {
      "",
      "Cancelled: context cancelled before execution",
      "CANCELLED:",
      "cancelled",
      "  write OUTCOME unknown: x",
      "write outcome un\xE2\x84\xAAnown: x",  // KELVIN SIGN
      "wr\xC4\xB0te outcome unknown:",        // I WITH DOT ABOVE
      "wr\xC4\xB1te outcome unknown:",        // dotless i: no match
      "1\xE2\x86\x92line \xE2\x86\x92 Context Canceled",
      "\xFF\xE2\x84"
      "context canceled\xE2",
      "contex\xFFt canceled",
      "\xC3\x89t\xC3\xA9 CONTEXT CANCELLE",
      "[NO RESULT: the previous turn was interrupted before this tool call completed]",
  };
  // Covers ASCII and non-ASCII search texts, since the two may be compared in different ways.
  // "Context" has a capital, so it can match nothing in a lowered text.
  const std::vector<std::string> others = {
      "",
      "context canceled",
      "cancelled:",
      "write outcome unknown:",
      "Context",
      "k",
      "i",
      "\xC3\xA9t",
      "\xE2\x86\x92",
      "\xFF",
      "cancelled",
      "  ",
      "[no result: the previous turn was interrupted before this tool call completed]",
  };
  // Every text meets every search text, and the expected value is always computed from the lowered
  // copy, so no answers are written by hand.
  for (const std::string& t : texts) {
    const std::string lower = ToLower(t);
    for (const std::string& o : others) {
      EXPECT_EQ(LowerContains(t, o), Contains(lower, o)) << t << " / " << o;
      EXPECT_EQ(LowerHasPrefix(t, o), HasPrefix(lower, o)) << t << " / " << o;
      EXPECT_EQ(LowerEquals(t, o), lower == o) << t << " / " << o;
    }
    // Checks equality on a pair that is known to match, which the list of search texts offers for
    // only a few of the texts.
    EXPECT_TRUE(LowerEquals(t, lower)) << t;
  }
  // Texts of letters in both cases, the two code points beyond ASCII that
  // lower to ASCII, other code points and bytes that are no UTF-8, cut
  // anywhere.
  const std::vector<std::string> pieces = {"k",        "K",        "i",    "I",    "\xE2\x84\xAA", "\xC4\xB0",
                                           "\xC4\xB1", "\xE2\x84", "\xC4", "\xFF", "\xC3\x89",     "t",
                                           " ",        ":",        "ki",   "IK"};
  // The pieces include the first bytes of the two special code points on their own, so the
  // generated texts also hold incomplete forms of them. Up to 11 pieces are joined and searched
  // for 1 to 3 characters of "kit :", short enough for matches to be common.
  Numbers next{0x9e3779b97f4a7c15u};
  for (int n = 0; n < 3000; ++n) {
    std::string t, o;
    for (uint64_t k = next() % 12; k > 0; --k) t += pieces[next() % pieces.size()];
    for (uint64_t k = 1 + next() % 3; k > 0; --k) o += "kit :"[next() % 5];
    ASSERT_EQ(LowerContains(t, o), Contains(ToLower(t), o)) << t << " / " << o;
  }
  EXPECT_TRUE(LowerContains("a CONTEXT CANCELED b", "context canceled"));
  EXPECT_TRUE(LowerHasPrefix("Cancelled: context cancelled before execution", "cancelled: context"));
}

// LastIndex answers as rfind does: overlapping and repeated matches, a
// match at either end, sub as long as s or longer, empty texts, and texts
// made of the sub's own bytes.
TEST(StringsTest, LastIndexAnswersAsRfind) {
  // Empty sub must give the size of the text, so {"a", ""} expects 1, and overlapping matches must
  // give the last start, so "aa" in "aaaa" expects 2.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"", ""},
      {"", "a"},
      {"a", ""},
      {"a", "a"},
      {"ab", "abc"},
      {"aaaa", "aa"},
      {"abcabc", "abc"},
      {"xabc", "abc"},
      {"abcx", "abc"},
      {"a\nb\n", "\n"},
      {"text\n[more lines below; pass offset=3]\n", "\n[more lines below; pass offset="},
  };
  for (const auto& [t, o] : table) EXPECT_EQ(LastIndex(t, o), std::string_view(t).rfind(o)) << t << " / " << o;
  Numbers next{0x2545f4914f6cdd1du};
  for (int n = 0; n < 5000; ++n) {
    std::string t, o;
    // Index 3 picks the NUL written in the literal, and adding it as a char keeps it as an
    // ordinary byte of the text. With only four different bytes, partial and repeated matches come
    // up often.
    for (uint64_t k = next() % 24; k > 0; --k) t += "ab\n\0"[next() % 4];
    for (uint64_t k = next() % 4; k > 0; --k) o += "ab\n\0"[next() % 4];
    // Only the round number is printed, which is enough to find the texts again because the seed
    // is fixed.
    ASSERT_EQ(LastIndex(t, o), std::string_view(t).rfind(o)) << n;
  }
}

TEST(StringsTest, EscapeHTMLAsGoDoes) {
  // The & of an entity that was just written must not be escaped again: < gives &lt; and not
  // &amp;lt;.
  EXPECT_EQ(EscapeHTML(R"(<a href="x">Tom & 'Jerry'</a>)"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
  EXPECT_EQ(EscapeHTML("plain 中文"), "plain 中文");
}

TEST(StringsTest, IsPrintRuneIsGosIsPrint) {
  // Pairs that look alike differ here: the ASCII space prints but U+00A0 and U+3000 do not, and
  // the combining accent U+0301 prints as a mark while the soft hyphen U+00AD is a format
  // character. The last value lies above the largest code point and must simply give false.
  const std::vector<std::pair<char32_t, bool>> cases = {
      {U' ', true},    {U'~', true},     {0x1F, false},     {0x7F, false},     {0x85, false},   {0xA0, false},
      {0xAD, false},   {U'é', true},     {0x0378, false},   {0x0301, true},    {0x2028, false}, {0x202E, false},
      {0x3000, false}, {U'中', true},    {0xE000, false},   {0xFEFF, false},   {0xFFFD, true},  {0xFFFF, false},
      {0x1F600, true}, {0xE0001, false}, {0x10FFFD, false}, {0x110000, false},
  };
  // The cast prints the code point as a number, since C++20 has no output of char32_t to a narrow
  // stream.
  for (const auto& [r, want] : cases) EXPECT_EQ(IsPrintRune(r), want) << std::hex << static_cast<uint32_t>(r);
}

TEST(StringsTest, Utf8Helpers) {
  struct Case {
    std::string in;
    bool valid;
    size_t runes;
  };
  // Every byte of a broken sequence counts as one: the surrogate \xED\xA0\x80 counts 3 and the
  // truncated \xE4\xB8 counts 2. The last row adds up to 38, with 1 for the complete character, 1
  // for the stray \x80 and 2 for the cut-off end.
  const Case cases[] = {
      {"", true, 0},
      {"abc", true, 3},
      {"\xE4\xB8\x96\xE7\x95\x8C", true, 2},  // 世界
      {"\xF0\x9F\x98\x80", true, 1},          // emoji
      {"\xC0\x80", false, 2},                 // overlong NUL
      {"\xED\xA0\x80", false, 3},             // surrogate
      {"\xF4\x90\x80\x80", false, 4},         // above U+10FFFF
      {"\xE4\xB8", false, 2},                 // truncated
      {"a\x80"
       "b",
       false, 3},
      // Runs of ASCII longer than a word around multi-byte and invalid bytes.
      {"0123456789abcdef\xE4\xB8\x96"
       "0123456789\x80"
       "01234567\xE4\xB8",
       false, 16 + 1 + 10 + 1 + 8 + 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << Quote(c.in);
    EXPECT_EQ(RuneCount(c.in), c.runes) << Quote(c.in);
  }
  // The two bytes \xFF\xFE form one run and give a single "?", while \xC0 is a run of its own.
  EXPECT_EQ(ToValidUTF8("a\xFF\xFE"
                        "b\xC0"
                        "c",
                        "?"),
            "a?b?c");
  EXPECT_EQ(ToValidUTF8("a\xFF"
                        "b",
                        ""),
            "ab");

  DecodedRune r = DecodeRune("\xE4\xB8\x96x");
  EXPECT_EQ(r.rune, U'\u4E16');
  EXPECT_EQ(r.size, 3u);
  r = DecodeRune("");
  EXPECT_EQ(r.size, 0u);
  r = DecodeLastRune("x\xE4\xB8\x96");
  EXPECT_EQ(r.rune, U'\u4E16');
  EXPECT_EQ(r.size, 3u);
  // Two continuation bytes without a lead byte do not form a sequence, so only the last byte is
  // taken, with size 1.
  r = DecodeLastRune("x\xB8\x96");
  EXPECT_EQ(r.rune, kRuneError);
  EXPECT_EQ(r.size, 1u);

  std::string enc;
  // The surrogate is given as a number because a character literal cannot name one. It comes out
  // as \xEF\xBF\xBD, the encoding of U+FFFD.
  for (char32_t c : {U'a', U'\u00E9', U'\u4E16', U'\U0001F600', char32_t{0xD800}}) AppendRune(enc, c);
  EXPECT_EQ(enc, "a\xC3\xA9\xE4\xB8\x96\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tw
