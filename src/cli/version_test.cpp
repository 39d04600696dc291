// The version texts and the percentage form of the compaction threshold.

#include <gtest/gtest.h>

#include "base/json.h"
#include "cli/config_cmd.h"
#include "cli/version.h"

namespace tw::cli {
namespace {

TEST(VersionTest, DefaultsLinesAndJSON) {
  const BuildInfo blank{" ", "", "", ""};
  EXPECT_EQ(singleLine(blank), "tarnwick dev");
  const BuildInfo d = withDefaults(blank);
  EXPECT_EQ(d.build_time, "unknown");
  EXPECT_FALSE(d.commit.empty());
  EXPECT_LE(d.commit.size(), 12u);
#if defined(__x86_64__)
  EXPECT_EQ(d.target, "linux/amd64");
#endif

  // A commit of "unknown" shows in the lines and is left out of the JSON.
  const BuildInfo b{"v1.2.3", "unknown", "2026-01-02T03:04:05Z", ""};
  const std::string lines = verboseText(b);
  EXPECT_EQ(
      lines.rfind("tarnwick v1.2.3\ngit_commit: unknown\nbuild_time_utc: 2026-01-02T03:04:05Z\nbuild_target: ", 0), 0u)
      << lines;
  EXPECT_EQ(lines.back(), '\n');
  Result<json::Value> v = json::Value::Parse(jsonPayload(b));
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE(v->IsObject());
  EXPECT_EQ(v->KeyAt(0), "version");
  EXPECT_EQ(v->KeyAt(1), "build_time_utc");
  EXPECT_EQ(v->KeyAt(2), "build_target");
  EXPECT_FALSE(v->Find("git_commit").has_value());
  EXPECT_NE(jsonPayload(b).find("\n  \"version\": \"v1.2.3\""), std::string::npos);
  // "<" and ">" are escaped in the JSON.
  EXPECT_NE(jsonPayload({"<v>", "", "", ""}).find("\\u003cv\\u003e"), std::string::npos);
}

TEST(VersionTest, CompactRatioPercent) {
  EXPECT_EQ(formatCompactRatioPercent(0.8), "80%");
  EXPECT_EQ(formatCompactRatioPercent(0.755), "75.5%");
  EXPECT_EQ(formatCompactRatioPercent(0.3), "30%");
  EXPECT_EQ(formatCompactRatioPercent(0.85), "85%");
}

}  // namespace
}  // namespace tw::cli
