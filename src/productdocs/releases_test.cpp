/*
 * Pins the release renderer down by exact text: small JSON files assembled by Release and File go
 * through RenderReleaseDocuments, and the resulting Markdown or error message is compared with a
 * literal. Whole documents are compared where layout matters, so a changed blank line or label
 * fails a test. The plain layout is tested on a hand-built record passed straight to
 * RenderReleaseMarkdown, which bypasses decoding, and the version rule is tested on its own.
 */
#include "productdocs/releases.h"

#include <gtest/gtest.h>

namespace tw::productdocs {
namespace {

// Both arguments are pasted into the JSON unescaped. extra follows the title, so it must begin
// with a comma, as in `,"upgrade":[...]`, and version must not hold a quote or a backslash.
std::string Release(std::string_view version, std::string_view extra = "") {
  return R"({"version":")" + std::string(version) +
         R"(","targetingVersion":1,"date":"d","channel":"c","status":"s","title":{"en":"T","zh":"标题"})" +
         std::string(extra) + "}";
}

// An empty vector gives `"releases":[]`, the no-releases case. The schemaVersion key is one the
// decoder has to ignore.
std::string File(const std::vector<std::string>& releases) {
  std::string out = R"({"schemaVersion":3,"releases":[)";
  for (size_t i = 0; i < releases.size(); ++i) out += (i ? "," : "") + releases[i];
  return out + "]}";
}

// With no summary, the heading is still followed by an empty paragraph, hence the four newlines.
// Both target sections stay even at a count of 0, each with its own notice.
TEST(ReleasesTest, EmptyPerTargetReleaseRendersExactly) {
  auto r = RenderReleaseDocuments(File({Release("1.2.3")}));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->releases, 1);
  ASSERT_EQ(r->documents.size(), 2u);
  const RenderedReleaseDocument& en = r->documents[0];
  EXPECT_EQ(en.path, "changelog/v1.2.3.md");
  EXPECT_EQ(en.source, "release-notes/releases.json#v1.2.3");
  EXPECT_EQ(en.locale, "en");
  EXPECT_EQ(en.version, "1.2.3");
  EXPECT_EQ(
      en.content,
      "# Tarnwick v1.2.3 — T\n\nRelease date: d\n\nChannel: c\n\nStatus: s\n\n## Summary\n\n\n\n**Desktop 0 · CLI "
      "0**\n\n## Desktop updates\n\nNo feature or fix entries are listed here; see the upgrade and risk notes "
      "below.\n\n## CLI updates\n\nThis release has no CLI features, improvements, or fixes; CLI users may skip "
      "it if preferred.\n");
  const RenderedReleaseDocument& zh = r->documents[1];
  EXPECT_EQ(zh.path, "changelog/v1.2.3.zh-CN.md");
  EXPECT_EQ(zh.locale, "zh-CN");
  EXPECT_EQ(zh.content,
            "# Tarnwick v1.2.3 — 标题\n\n发布日期：d\n\n发布渠道：c\n\n状态：s\n\n## 摘要\n\n\n\n**Desktop 0 · CLI "
            "0**\n\n## 桌面端更新\n\n此板块没有功能或修复条目；相关说明请查看下方升级提醒和风险提示。\n\n## CLI "
            "端更新\n\n本版本没有 CLI 相关功能、改进或修复，CLI 用户可按需跳过。\n");
}

TEST(ReleasesTest, FileErrors) {
  struct Case {
    std::string file;
    std::string want;
  };
  // One bad release fails the file even when a valid one precedes it, as "a/b" after "1.2.3"
  // shows. A missing "releases" key gives the same message as an empty list.
  const std::vector<Case> cases = {
      {File({Release("1.2.3"), Release("1.2.3")}), R"(release-notes/releases.json has duplicate version "1.2.3")"},
      {File({Release("1.2.3"), Release("a/b")}), R"(release-notes/releases.json has invalid version "a/b")"},
      {File({Release("")}), R"(release-notes/releases.json has invalid version "")"},
      {File({Release("1..2")}), R"(release-notes/releases.json has invalid version "1..2")"},
      {File({Release("1 2")}), R"(release-notes/releases.json has invalid version "1 2")"},
      {File({Release("1.2.ä")}), R"(release-notes/releases.json has invalid version "1.2.ä")"},
      {File({}), "release-notes/releases.json contains no releases"},
      {"{}", "release-notes/releases.json contains no releases"},
  };
  for (const Case& c : cases) {
    auto r = RenderReleaseDocuments(c.file);
    ASSERT_FALSE(r.ok()) << c.file;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Broken syntax, a number as version and an object as list all fail in decoding. Only the prefix
  // is compared, because the cause after it is the decoder's wording.
  for (std::string_view bad : {"{", R"({"releases":[{"version":3}]})", R"({"releases":{}})"}) {
    auto r = RenderReleaseDocuments(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("decode release-notes/releases.json: ")) << r.error().Message();
  }
  // A pre-release suffix makes another version.
  auto ok = RenderReleaseDocuments(File({Release("1.2.3"), Release("1.2.3-rc.1")}));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->documents.size(), 4u);
}

TEST(ReleasesTest, TargetsKindsAndLabels) {
  // "Both" has two targets and must appear under each. "Nowhere" has none and must appear nowhere
  // in this layout. "Svc" has a kind and a level, so only [feature] is shown, while the risk
  // without a kind shows [high]. The spaces around the summary must be trimmed.
  const std::string items =
      R"(,"summary":{"en":" sum "},"surfaces":["cli","desktop"],)"
      R"("highlights":[{"title":{"en":"Both"},"body":{"en":"b"},"targets":["desktop","cli"]},)"
      R"({"title":{"en":"Nowhere"}}],)"
      R"("changes":{"new":[{"kind":"feature","level":"major","title":{"en":"Svc","zh":"服务"},"targets":["service"]}],)"
      R"("fixed":[{"title":{"en":"F"},"refs":[12,13],"href":"docs/X.md","targets":["cli"]}]},)"
      R"("upgrade":[{"title":{"en":"U"},"targets":["cli"]}],"risks":[{"level":"high","title":{"en":"R"}}],)"
      R"("guides":[{"title":{"en":"G"},"href":"docs/G.md","targets":["cli"]}],"contributors":["a","b"])";
  auto r = RenderReleaseDocuments(File({Release("2.0.0", items)}));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->documents[0].content,
            "# Tarnwick v2.0.0 — T\n\nRelease date: d\n\nChannel: c\n\nStatus: s\n\nSurfaces: cli, desktop\n\n"
            "## Summary\n\nsum\n\n**Desktop 1 · CLI 3**\n\n## Desktop updates\n\n### Highlights\n\n"
            "- **Both** [Desktop · CLI]: b\n\n## CLI updates\n\n### Highlights\n\n- **Both** [Desktop · CLI]: b\n\n"
            "### Fixed\n\n- **F** [CLI] [Open guide](docs/X.md) (Refs: #12, #13)\n\n## Other project updates\n\n"
            "- **Svc** [Service] [feature]\n\n## Upgrade notes\n\n- **U** [CLI]\n\n## Known risks\n\n- **R** [high]\n\n"
            "## Related guides\n\n- **G** [CLI] [Open guide](docs/G.md)\n\n## Contributors\n\na, b\n");
  // The Chinese texts are empty: no fallback to English.
  EXPECT_TRUE(r->documents[1].content.starts_with("# Tarnwick v2.0.0 — 标题\n")) << r->documents[1].content;
  // An entry without a text in the language is skipped; its group stays.
  EXPECT_NE(r->documents[1].content.find("## 桌面端更新\n\n### 重点内容\n\n## CLI 端更新"), std::string::npos)
      << r->documents[1].content;
  // The target label is translated, but the kind is printed as it stands in the file.
  EXPECT_NE(r->documents[1].content.find("## 其他项目更新\n\n- **服务** [服务端] [feature]\n"), std::string::npos);
}

// One upgrade note for the CLI is enough to replace the "no CLI features" notice of an empty
// release with the one that points to the notes below.
TEST(ReleasesTest, CliSectionWithOnlyUpgradeNotesShowsTheEmptyNotice) {
  auto r = RenderReleaseDocuments(File({Release("1.0.0", R"(,"upgrade":[{"title":{"en":"U"},"targets":["cli"]}])")}));
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->documents[0].content.find("## CLI updates\n\nNo feature or fix entries are listed here"),
            std::string::npos)
      << r->documents[0].content;
}

TEST(ReleasesTest, PlainLayout) {
  ReleaseRecord rec;
  rec.version = "3.1.0";
  rec.targeting_version = 2;
  rec.title.english = "P";
  // The initialiser is positional: kind, level, title, body, href, refs, targets. This entry has
  // no target and is still listed, unlike in the per-target layout.
  rec.highlights.push_back(ReleaseItem{"", "", {"H", ""}, {}, "", {}, {}});
  rec.changes.improved.push_back(ReleaseItem{"", "", {"I", ""}, {"why", ""}, "", {}, {"cli"}});
  EXPECT_EQ(RenderReleaseMarkdown("en", rec),
            "# Tarnwick v3.1.0 — P\n\nRelease date: \n\nChannel: \n\nStatus: \n\n## Summary\n\n\n\n## Highlights\n\n"
            "- **H**\n\n## Changes\n\n### Improved\n\n- **I** [CLI]: why\n");
  EXPECT_NE(RenderReleaseMarkdown("zh-CN", rec).find("## 亮点"), std::string::npos);
  EXPECT_EQ(RenderReleaseMarkdown("zh-cn", rec), RenderReleaseMarkdown("en", rec));
}

// The rule checks characters, not numbering, so "v1" and "A-b.9" pass, while the "+" of build
// metadata does not.
TEST(ReleasesTest, VersionRule) {
  for (std::string_view ok : {"1.2.3", "v1", "1.2.3-rc.1", "A-b.9"}) EXPECT_TRUE(ValidReleaseVersion(ok)) << ok;
  for (std::string_view bad : {"", "1..2", "1/2", "1 2", "1.2+3", "é"}) EXPECT_FALSE(ValidReleaseVersion(bad)) << bad;
}

}  // namespace
}  // namespace tw::productdocs
