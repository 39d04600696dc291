// The review's task text at the size limit and its session identifiers.

#include "cli/review.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace tw::cli {
namespace {

TEST(ReviewTaskTest, TheDiffGoesWholeUpToTheLimit) {
  const std::string whole(16000, 'x');
  EXPECT_EQ(buildReviewTask(whole, ""), "Review the following changes. The diff is:\n\n```diff\n" + whole + "\n```");
  // One byte over the limit: the trailing y is cut and the truncation note follows the closed
  // fence. The instructions go in untrimmed, so their own spaces double the separators.
  const std::string longer = whole + "y";
  EXPECT_EQ(buildReviewTask(longer, " check tests "),
            "Review the following changes.  check tests  The diff is:\n\n```diff\n" + whole +
                "\n```\n\n(diff truncated at 16000 chars \xE2\x80\x94 focus on the changes shown)");
}

TEST(ReviewTaskTest, SessionIDsAreFreshBase32) {
  std::set<std::string> seen;
  // Unpadded base32: 26 characters of 5 bits each hold 130 bits.
  const std::regex shape("^review:[A-Z2-7]{26}$");
  for (int i = 0; i < 64; ++i) {
    const std::string id = reviewSessionID();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so 64 entries mean no ID repeated.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(ReviewTaskTest, OptionLikeRevisionsAreRefusedBeforeGit) {
  // Git would take a leading dash as an option, and --output names a file to write.
  Result<std::string> base = getReviewDiff("--output=out.txt", "");
  ASSERT_FALSE(base.ok());
  EXPECT_EQ(base.error().Message(), "--base \"--output=out.txt\" cannot begin with \"-\"");
  EXPECT_FALSE(getReviewDiff("", "-p").ok());
}

}  // namespace
}  // namespace tw::cli
