/*
 * Checks the cluster-based cutting functions, mostly through tables that pair a text, a maximum
 * and a suffix with the expected result. The inputs mix plain letters, combining marks, joined
 * emoji, flags, CR LF and an invalid byte, so a cut by bytes or by code points would give other
 * results. Direct calls then check the byte offsets and counts that the shortening functions build
 * on.
 */
#include "textutil/clip.h"

#include <gtest/gtest.h>

#include <string>

namespace tw::textutil {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

// The suffix counts against the maximum: five accented letters with maximum 3 and a one-cluster
// suffix keep 3 - 1 = 2 letters. With "..." and maximum 3 nothing is left for the text, so the
// first cluster stands alone.
TEST(ClipGraphemesTest, Cases) {
  const std::string e_acute = "e\xCC\x81";                                    // e + combining acute
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";  // man ZWJ woman
  const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";                // regional indicators D E
  struct Case {
    std::string text;
    int maximum;
    std::string suffix;
    std::string want;
  } cases[] = {
      {repeat("a", 60), 50, "…", repeat("a", 49) + "…"},
      {repeat("a", 50), 50, "…", repeat("a", 50)},
      {"", 5, "…", ""},
      {repeat(e_acute, 5), 3, "…", repeat(e_acute, 2) + "…"},
      {family + family + family, 2, "…", family + "…"},
      {flag + flag + "x", 2, "…", flag + "…"},
      {"abcdef", 1, "…", "a"},
      {"abcdef", 0, "…", "a"},
      {"abcdef", -4, "", "a"},
      {"abcdef", 3, "...", "a"},
      {"abcdef", 4, "...", "a..."},
      {"abcdef", 3, "", "abc"},
      {"ab\xFF"
       "cd",
       3, "", "ab\xFF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClipGraphemes(c.text, c.maximum, c.suffix), c.want) << c.text << " / " << c.maximum;
  }
}

// Here the suffix comes on top of the maximum. Empty text with maximum 0 is already whole, so it
// gains no suffix.
TEST(TruncateGraphemesTest, Cases) {
  const std::string e_acute = "e\xCC\x81";
  struct Case {
    std::string text;
    int maximum;
    std::string suffix;
    std::string want;
  } cases[] = {
      {"abcdef", 4, "…", "abcd…"}, {"abc", 0, "…", "…"},  {"", 0, "…", ""},
      {"abc", 3, "…", "abc"},      {"abc", -2, "+", "+"}, {repeat(e_acute, 4), 2, "", repeat(e_acute, 2)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TruncateGraphemes(c.text, c.maximum, c.suffix), c.want) << c.text << " / " << c.maximum;
  }
}

TEST(GraphemePrefixTest, CountsClustersNotCodePoints) {
  // The accented letter takes three bytes and the other clusters one each, so the ends are 3, 4, 5
  // and 6.
  const std::string text = "e\xCC\x81x\xFFy";
  size_t n = 0;
  EXPECT_EQ(GraphemePrefix(text, 1, &n), 3u);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(GraphemePrefix(text, 3, &n), 5u);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(GraphemePrefix(text, 10, &n), text.size());
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(GraphemeEnds(text, 3), (std::vector<size_t>{3, 4, 5}));
  EXPECT_EQ(GraphemeEnds(text, 9), (std::vector<size_t>{3, 4, 5, 6}));
  EXPECT_TRUE(GraphemeEnds("", 2).empty());
}

TEST(GraphemesTest, PiecesJoinToText) {
  const std::string text = "a\r\nb e\xCC\x81 \xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xFF";
  std::string joined;
  auto pieces = Graphemes(text);
  for (auto p : pieces) joined.append(p);
  EXPECT_EQ(joined, text);
  // The eight pieces are a, CR LF, b, space, the accented letter, space, the flag and the invalid
  // byte.
  ASSERT_EQ(pieces.size(), 8u);
  EXPECT_EQ(pieces[1], "\r\n");
}

}  // namespace
}  // namespace tw::textutil
