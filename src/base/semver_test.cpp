/*
 * Checks the parser and the ordering through the public functions. The first test runs a table of
 * texts through Canonical and IsValid, then looks at the parsed fields and the error message; the
 * second compares the entries of a sorted list with one another, then adds pairs that tie or hinge
 * on a single rule.
 */
#include "base/semver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tw::semver {
namespace {

TEST(SemverTest, Validity) {
  struct Case {
    const char* in;
    const char* canonical;  // "" when invalid
  };
  // In "v1.2.3+meta-data.001" the '-' and the leading zeros belong to the build, so it is valid;
  // "v-1.2.3" fails because no number stands before the '-'.
  const Case cases[] = {
      {"1.2.3", "v1.2.3"},
      {"v1.2.3", "v1.2.3"},
      {"v0.0.0", "v0.0.0"},
      {"v1", "v1.0.0"},
      {"v1.2", "v1.2.0"},
      {"2", "v2.0.0"},
      {"v1.2.3-rc.1", "v1.2.3-rc.1"},
      {"v1.2.3-rc.1+build.5", "v1.2.3-rc.1"},
      {"v1.2.3+meta-data.001", "v1.2.3"},
      {"v1.2.3-0.a-b.0a", "v1.2.3-0.a-b.0a"},
      {"v123456789012345678901234567890.0.0", "v123456789012345678901234567890.0.0"},
      {"", ""},
      {"v", ""},
      {"V1.2.3", ""},
      {"vv1.2.3", ""},
      {"v01.2.3", ""},
      {"v1.02.3", ""},
      {"v1.2.03", ""},
      {"v1.2.3.4", ""},
      {"v1.2.", ""},
      {"v1..3", ""},
      {"v1.2.3-", ""},
      {"v1.2.3-01", ""},
      {"v1.2.3-a..b", ""},
      {"v1.2.3-a_b", ""},
      {"v1.2.3+", ""},
      {"v1.2.3+a..b", ""},
      {"v1-rc.1", ""},
      {"v1.2+build", ""},
      {" v1.2.3", ""},
      {"v-1.2.3", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Canonical(c.in), c.canonical) << c.in;
    // An empty expected form marks an invalid text, so one column serves both checks.
    EXPECT_EQ(IsValid(c.in), c.canonical[0] != '\0') << c.in;
  }
  EXPECT_EQ(Parse("v01").error().Message(), "invalid semantic version \"v01\"");
  Result<Version> v = Parse("v1.2.3-beta+exp.sha");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->major, "1");
  EXPECT_EQ(v->minor, "2");
  EXPECT_EQ(v->patch, "3");
  EXPECT_EQ(v->prerelease, "beta");
  EXPECT_EQ(v->build, "exp.sha");
}

TEST(SemverTest, Precedence) {
  // Strictly increasing, from the Semantic Versioning 2.0.0 text and more.
  const std::vector<std::string> order = {
      "not-a-version",    "v0.9.9",     "1.0.0-alpha",  "1.0.0-alpha.1",
      "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1",       "1.0.0",      "v1.0.1",       "v1.2",
      "v1.10.0",          "v2",         "v10.0.0",      "v99999999999999999999.0.0",
  };
  // Each entry meets every other in both argument orders, and itself, so a new entry must go
  // exactly at its rank and must not tie with another.
  for (size_t i = 0; i < order.size(); ++i) {
    for (size_t j = 0; j < order.size(); ++j) {
      const int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(Compare(order[i], order[j]), want) << order[i] << " vs " << order[j];
    }
  }
  EXPECT_EQ(Compare("v1.0.0+a", "v1.0.0+b"), 0);
  EXPECT_EQ(Compare("v1.2", "v1.2.0"), 0);
  EXPECT_EQ(Compare("1.2.3", "v1.2.3"), 0);
  EXPECT_EQ(Compare("garbage", "v1..2"), 0);
  // A numeric identifier ranks below an alphanumeric one.
  EXPECT_EQ(Compare("1.0.0-1", "1.0.0-a"), -1);
  EXPECT_EQ(Compare("1.0.0-a", "1.0.0-B"), 1);  // ASCII order
}

}  // namespace
}  // namespace tw::semver
