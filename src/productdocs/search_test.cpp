/*
 * Runs the documentation search tool against small in-memory catalogs and compares its replies,
 * mostly as exact text. The fixture builds one catalog from paired English and Chinese Markdown
 * files plus release notes, and the tool under test wraps that catalog, so a test can call either
 * the tool with JSON arguments or the search function directly. Other tests build a smaller
 * catalog of their own where counts matter. The last test uses the embedded corpus and checks only
 * the start of each reply.
 */
#include "productdocs/search.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.h"
#include "productdocs/catalog.h"
#include "retrieval/retrieval.h"

namespace tw::productdocs {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// Each document comes as an English and a Chinese file, so the language tests can see one
// preferred or filtered out. The releases 1.2.3 and 1.2.34 share a prefix, which lets the version
// test tell whole-version matching from substring matching. A load failure is reported with EXPECT
// because ASSERT cannot be used in a function that returns a value.
std::shared_ptr<const Catalog> Fixture() {
  auto docs = MemoryFileSystem(Files{
      {"GUIDE.md", "# Guide\n\nHow to configure a model provider.\n\n## Models\n\nSet default_model in config.toml.\n"},
      {"GUIDE.zh-CN.md", "# 指南\n\n如何配置模型提供方。\n\n## 模型\n\n在 config.toml 中设置 default_model。\n"},
      {"CHECKPOINTS.md", "# Checkpoints\n\nDesign of file checkpoints.\n"},
      {"CHECKPOINTS.zh-CN.md", "# 检查点\n\n文件检查点的设计。\n"},
  });
  auto releases = MemoryFileSystem(Files{
      {"releases.json", R"({"releases":[{"version":"1.2.3","targetingVersion":1,"title":{"en":"Three","zh":"三"}},)"
                        R"({"version":"1.2.34","targetingVersion":1,"title":{"en":"Other","zh":"其他"}}]})"},
  });
  auto c = LoadCatalogWithReleaseNotes(*docs, releases.get());
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return *c;
}

// Section ids of the numbered results, in order.
std::vector<std::string> Ids(const std::string& out) {
  std::vector<std::string> ids;
  // Searching again from at + 1 steps past the match just handled, so the loop moves forward and
  // ends when no marker is left.
  for (size_t at = out.find(" section_id="); at != std::string::npos; at = out.find(" section_id=", at + 1)) {
    // The marker " section_id=" is 12 characters long, so in " section_id=GUIDE.md::s002
    // locale=en" the id starts right after it and runs to the next space, giving "GUIDE.md::s002".
    const size_t start = at + 12;
    ids.push_back(out.substr(start, out.find(' ', start) - start));
  }
  return ids;
}

class SearchTest : public ::testing::Test {
 protected:
  Result<std::string> Call(const std::string& args) const { return tool_->Execute(Background(), args); }
  // For calls that must succeed. After a failure it returns an empty string instead of reading a
  // missing value, so the caller's own comparison still runs.
  std::string Ok(const std::string& args) const {
    auto r = Call(args);
    EXPECT_TRUE(r.ok()) << args << ": " << r.error().Message();
    return r.ok() ? *r : "";
  }
  // The mirror of Ok: returns the error message, or an empty string when the call unexpectedly
  // succeeded.
  std::string Fail(const std::string& args) const {
    auto r = Call(args);
    EXPECT_FALSE(r.ok()) << args;
    return r.ok() ? "" : r.error().Message();
  }

  // Must be declared before tool_, because members are initialised in declaration order and the
  // tool is built from this catalog.
  std::shared_ptr<const Catalog> catalog_ = Fixture();
  tool::ToolPtr tool_ = NewToolWithCatalog(catalog_);
};

TEST_F(SearchTest, ToolShape) {
  EXPECT_EQ(tool_->Name(), "docs");
  EXPECT_TRUE(tool_->ReadOnly());
  EXPECT_TRUE(tool_->Description().starts_with("Search and read the official documentation embedded"));
  // The schema is handed out as text, so this only requires that it parses as JSON.
  EXPECT_TRUE(json::Value::Parse(tool_->Schema()).ok());
}

TEST_F(SearchTest, Errors) {
  struct Case {
    std::string args;
    std::string want;
  };
  // Messages are compared whole. The 4097-character query is one over the limit, and a blank
  // operation counts as a missing one. The case with both section_id and path complains about the
  // section, although the path exists, which shows that section_id is looked at first.
  const std::vector<Case> cases = {
      {R"({"operation":"search","query":")" + std::string(4097, 'a') + R"("})",
       "query is too long: maximum 4096 characters"},
      {R"({"operation":"search","query":"?!"})", "query must contain at least one letter or number"},
      {R"({"operation":"search","query":"x","language":"fr"})",
       R"(unknown language "fr"; use auto, all, en, or zh-CN)"},
      {R"({"operation":"list","language":"fr"})", R"(unknown language "fr"; use auto, all, en, or zh-CN)"},
      {R"({"operation":"list","audience":"ops"})",
       R"(unknown audience "ops"; use all, user, developer, or maintainer)"},
      {R"({"operation":" "})", "operation is required"},
      {R"({"operation":"Fetch"})", R"(unknown operation "Fetch")"},
      {R"({"operation":"read"})", "section_id or path is required for operation=read"},
      {R"({"operation":"read","section_id":"nope","path":"GUIDE.md"})",
       R"(unknown section_id "nope"; use operation=search or read with an exact path to list section ids)"},
      {R"({"operation":"read","path":"docs/NOPE.md"})",
       R"(unknown documentation path "docs/NOPE.md"; use operation=list for exact paths)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Fail(c.args), c.want) << c.args;
  // Only the prefix is fixed here; the rest of the message describes the type mismatch and is not
  // part of the check.
  const std::string bad = Fail(R"({"operation":3})");
  EXPECT_TRUE(bad.starts_with("invalid arguments: ")) << bad;
  // 4,096 code points are still a query.
  std::string long_query;
  // Each "é" takes two bytes in UTF-8, so the query is 8192 bytes long. It passes only if the
  // limit counts characters and not bytes.
  for (int i = 0; i < 4096; ++i) long_query += "é";
  EXPECT_TRUE(Call(R"({"operation":"search","query":")" + long_query + R"("})").ok());

  // A load failure does not prevent the tool from being created; it surfaces when the tool is
  // executed, with a prefix in front of the cause.
  auto broken = NewToolWithLoadError(Error::New("boom"));
  auto r = broken->Execute(Background(), R"({"operation":"list"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "load embedded documentation: boom");
  // The context is cancelled before the call, so even a list that needs no search has to fail.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(tool_->Execute(ctx, R"({"operation":"list"})").ok());
}

TEST(SearchLimitTest, LimitsAreClamped) {
  std::string many;
  // Fourteen matching sections are more than the largest accepted limit, so the number of results
  // reflects the clamping and not a shortage of matches.
  for (int i = 0; i < 14; ++i) many += "## Topic " + std::to_string(i) + "\n\nwidget\n\n";
  auto docs = MemoryFileSystem(Files{{"W.md", "# W\n\n" + many}});
  auto c = LoadCatalogWithReleaseNotes(*docs, nullptr);
  ASSERT_TRUE(c.ok());
  // Zero and negative limits fall back to 5, anything above 10 becomes 10, and a value within
  // range such as 7 is used unchanged.
  for (auto [limit, want] : std::vector<std::pair<int64_t, size_t>>{{0, 5}, {-3, 5}, {11, 10}, {500, 10}, {7, 7}}) {
    auto out = Search(Background(), **c, "widget", "auto", "all", limit);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(Ids(*out).size(), want) << limit;
  }
}

TEST_F(SearchTest, VersionMentionsRankBothNotesFirst) {
  // The version must be recognised with a small v, with a capital V, and bare inside a sentence.
  for (std::string_view q : {"v1.2.3", "what changed in 1.2.3", "V1.2.3"}) {
    auto out = Search(Background(), *catalog_, q, "auto", "all", 10);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    const std::vector<std::string> ids = Ids(*out);
    // Every section of the two notes, the others after them.
    ASSERT_GE(ids.size(), 8u) << *out;
    // Each of the two notes has four sections, so the first eight results must split 4 and 4.
    // Counting them leaves the order within those eight open, while limit 10 leaves room for other
    // results after them.
    int en = 0, zh = 0;
    for (size_t i = 0; i < 8; ++i) {
      en += ids[i].starts_with("changelog/v1.2.3.md::") ? 1 : 0;
      zh += ids[i].starts_with("changelog/v1.2.3.zh-CN.md::") ? 1 : 0;
    }
    EXPECT_EQ(en, 4) << *out;
    EXPECT_EQ(zh, 4) << *out;
    // One more digit is another version.
    EXPECT_EQ(out->find("changelog/v1.2.34.md::s001"), std::string::npos) << *out;
  }
}

TEST_F(SearchTest, ResultFormat) {
  // The language "en" is passed explicitly here, so Chinese sections must be absent and not merely
  // ranked lower.
  auto out = Search(Background(), *catalog_, "default_model", "en", "all", 5);
  ASSERT_TRUE(out.ok());
  const std::string id = catalog_->IdentityLine();
  EXPECT_TRUE(out->starts_with("Embedded Tarnwick documentation results for \"default_model\" (" + id + "):\n\n1. "))
      << *out;
  EXPECT_NE(out->find(" source=docs/GUIDE.md:5-7 path=docs/GUIDE.md section_id=GUIDE.md::s002 locale=en "
                      "audience=user\n   heading: Guide > Models\n   snippet: Guide Guide > Models ## Models Set "
                      "default_model in config.toml.\n"),
            std::string::npos)
      << *out;
  EXPECT_EQ(out->find("zh-CN"), std::string::npos) << "language en filters";
  EXPECT_TRUE(out->ends_with("Cite the source path and line range in the answer."));

  // A query without matches is a successful call whose text suggests how to widen the search.
  auto none = Search(Background(), *catalog_, "zebra", "auto", "all", 5);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "No embedded Tarnwick documentation matched \"zebra\" (" + id +
                       "). Try fewer terms, an exact command/configuration key, language=all, or audience=all.");

  // A Chinese query prefers the Chinese sections but keeps the English ones.
  auto zh = Search(Background(), *catalog_, "模型 default_model", "auto", "all", 5);
  ASSERT_TRUE(zh.ok());
  std::vector<std::string> ids = Ids(*zh);
  ASSERT_FALSE(ids.empty());
  // Only the first place is fixed for the Chinese guide; the English section just has to be
  // somewhere in the results.
  EXPECT_TRUE(ids[0].starts_with("GUIDE.zh-CN.md")) << *zh;
  EXPECT_NE(zh->find("GUIDE.md::s002"), std::string::npos) << *zh;
}

TEST_F(SearchTest, ListAndRead) {
  const std::string id = catalog_->IdentityLine();
  // Filtering by audience keeps both language versions of a document, each on its own line.
  EXPECT_EQ(Ok(R"({"operation":"list","audience":"developer"})"),
            "Embedded Tarnwick documentation catalog (" + id +
                "):\n\n- path=docs/CHECKPOINTS.md locale=en audience=developer sections=1 title=Checkpoints\n"
                "- path=docs/CHECKPOINTS.zh-CN.md locale=zh-CN audience=developer sections=1 title=检查点\n\n"
                "Use operation=read with an exact path to list its section ids, or operation=search to rank relevant "
                "sections.");
  // Audience names are accepted in any case, and a filter that leaves nothing yields a closing
  // note, not an error.
  EXPECT_TRUE(Ok(R"({"operation":"list","audience":"MAINTAINER"})")
                  .ends_with("\n\nNo embedded documents matched the requested filters."));
  // Operation and language ignore case too, and "EN-US" selects the English documents, release
  // notes included.
  EXPECT_NE(Ok(R"({"operation":"LIST","language":"EN-US"})").find("changelog/v1.2.3.md"), std::string::npos);

  const std::string listing = Ok(R"({"operation":"read","path":"GUIDE.md"})");
  // A path may be given with or without the "docs/" prefix and with spaces around it; both calls
  // must return the same listing.
  EXPECT_EQ(listing, Ok(R"({"operation":"read","path":" docs/GUIDE.md "})"));
  EXPECT_EQ(listing, "Guide (en, audience=user)\npath: docs/GUIDE.md\nsource: docs/GUIDE.md\nbuild: " + id +
                         "\n\n- section_id=GUIDE.md::s001 lines=1-3 heading=Guide\n"
                         "- section_id=GUIDE.md::s002 lines=5-7 heading=Guide > Models\n\n"
                         "Use operation=read with section_id to read one complete section.");
  // The title of a release note is put together from the version and the release's English title.
  EXPECT_TRUE(Ok(R"({"operation":"read","path":"docs/changelog/v1.2.3.md"})").starts_with("Tarnwick v1.2.3 — Three"));
  // A valid section_id decides the result even though the path beside it names no document.
  EXPECT_EQ(Ok(R"({"operation":"read","section_id":"GUIDE.md::s002","path":"nope"})"),
            "Embedded Tarnwick documentation (" + id +
                ")\nsource: docs/GUIDE.md:5-7\npath: docs/GUIDE.md\nsection_id: GUIDE.md::s002\nlocale: en\n"
                "audience: user\nheading: Guide > Models\n\n## Models\n\nSet default_model in config.toml.");
}

TEST(RelativeCutTest, KeepsFifteenHundredthsOfTheBest) {
  struct H {
    double score;
  };
  // The cut-off is 0.15 times the best score, 10 * 0.15 = 1.5. A score equal to it is kept, so 1.5
  // stays and 1.4 is dropped.
  auto kept =
      retrieval::KeepTopRelativeScore(std::vector<H>{{10}, {1.5}, {1.4}}, [](const H& h) { return h.score; }, 0.15);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].score, 1.5);
}

TEST(CommandOverviewTest, Languages) {
  auto docs = MemoryFileSystem(Files{{"A.md", "# A\n"}});
  // Without a release file the catalog holds just this one-heading document, which gives the
  // counts documents=1 sections=1 releases=0 below.
  auto c = LoadCatalogWithReleaseNotes(*docs, nullptr);
  ASSERT_TRUE(c.ok());
  const std::string id = (*c)->IdentityLine();
  // The surrounding spaces and the leading slash are stripped from the command name before it goes
  // into the usage line.
  auto en = CommandOverviewOf(**c, "en", " /docs ");
  ASSERT_TRUE(en.ok());
  EXPECT_EQ(*en, "Embedded Tarnwick documentation\n" + id +
                     "\ndocuments=1 sections=1 releases=0\n\nUsage: /docs <question>\nExample: /docs How do I "
                     "configure a model?\n\nSearch runs locally, then the version-matched evidence is passed to the "
                     "configured AI to compose the answer.");
  // A language without its own text falls back to English, and a name that is empty after its
  // slash falls back to "docs".
  EXPECT_EQ(*CommandOverviewOf(**c, "ja", "docs"), *en);
  EXPECT_EQ(*CommandOverviewOf(**c, "en", "/"), *en);
  // The language tag is matched without regard to case, and Taiwan gets Traditional Chinese text,
  // distinct from the Simplified text of zh-CN.
  auto tw = CommandOverviewOf(**c, "ZH-TW", "docs");
  EXPECT_TRUE(tw->starts_with("內建 Tarnwick 文件\n")) << *tw;
  EXPECT_NE(tw->find("用法：/docs <問題>\n範例：/docs 如何設定模型？"), std::string::npos);
  EXPECT_TRUE(CommandOverviewOf(**c, "zh-CN", "tarnwick:docs")->starts_with("内置 Tarnwick 文档\n"));
  // The usage line repeats the command name it was given, so a prefixed name stays prefixed.
  EXPECT_NE(CommandOverviewOf(**c, "zh", "/tarnwick:docs")->find("用法：/tarnwick:docs <问题>"), std::string::npos);
}

TEST(DetectQueryLanguageTest, Scripts) {
  EXPECT_EQ(DetectQueryLanguage("how do I"), "en");
  // One Chinese character among Latin letters is enough to decide. Japanese kana and Korean Hangul
  // also map to "zh-CN", as the next two checks show.
  EXPECT_EQ(DetectQueryLanguage("a 模 b"), "zh-CN");
  EXPECT_EQ(DetectQueryLanguage("カ"), "zh-CN");
  EXPECT_EQ(DetectQueryLanguage("한"), "zh-CN");
}

// The embedded corpus answers the tool of every runtime.
TEST(EmbeddedSearchTest, SmokeSearch) {
  // Only the opening words are compared, because the remaining text depends on the contents of the
  // embedded corpus.
  auto out = SearchEmbedded(Background(), "configuration");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_TRUE(out->starts_with("Embedded Tarnwick documentation results for \"configuration\"")) << *out;
  auto overview = CommandOverviewFor("en", "docs");
  ASSERT_TRUE(overview.ok());
  EXPECT_TRUE(overview->starts_with("Embedded Tarnwick documentation\nversion=")) << *overview;
}

}  // namespace
}  // namespace tw::productdocs
