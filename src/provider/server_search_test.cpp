/*
 * Pins the exact texts, statuses and merge results that callers of the server search functions
 * see, then the gate of native tool search and the host tests. Records are built by hand or parsed
 * from literal JSON, with no network involved. The tests stand alone except for the process-wide
 * switch, which the gate test has to put back.
 */
#include "provider/server_search.h"

#include <gtest/gtest.h>

namespace tw::provider {
namespace {

TEST(ServerSearchTest, UsableSources) {
  // One reason for refusal each: a wrong scheme, no scheme or host, and user information.
  EXPECT_FALSE(HasUsableSearchSources({{"t", "ftp://x.test/a"}, {"t", "x.test/a"}, {"t", "https://u:p@x.test/"}}));
  // One usable hit is enough, even after an unusable one and with its scheme in capitals.
  EXPECT_TRUE(HasUsableSearchSources({{"t", "ftp://x.test/a"}, {"", "HTTPS://x.test/a"}}));
}

TEST(ServerSearchTest, SourcesStatus) {
  ServerSearchCall c;
  // The same record is changed step by step, so each expectation builds on the fields set before
  // it.
  c.raw = json::RawMessage("[]");
  EXPECT_EQ(ServerSearchSourcesStatus(c), "not_provided");
  c.raw = json::RawMessage(R"({"type":"web_search_call","status":"in_progress"})");
  EXPECT_EQ(ServerSearchSourcesStatus(c), "");
  c.raw = json::RawMessage(R"({"type":"web_search_call","status":"completed"})");
  EXPECT_EQ(ServerSearchSourcesStatus(c), "not_provided");
  // The raw payload still says completed without sources, yet a usable hit takes precedence.
  c.results = {{"", "https://a.test"}};
  EXPECT_EQ(ServerSearchSourcesStatus(c), "available");
  // The display follows the stored status although the hit set above is still there.
  c.sources_status = "not_provided";
  EXPECT_EQ(ServerSearchDisplayOutput(c), R"({"sources":[],"sources_status":"not_provided"})");
}

TEST(ServerSearchTest, TextsOfArgumentsAndOutput) {
  EXPECT_EQ(FormatServerSearchOutput({{"Title", ""}, {"", "https://b.test"}}), "Title\nhttps://b.test");
  EXPECT_EQ(FormatServerSearchOutput({{"A", "https://a.test"}, {"B", ""}}), "A\nhttps://a.test\nB");
  EXPECT_EQ(FormatServerSearchOutput({}), "");
  EXPECT_EQ(FormatServerSearchArgs("  a<b  "), R"({"query":"a\u003cb"})");
  EXPECT_EQ(FormatServerSearchArgs("  "), "");
  EXPECT_EQ(ParseServerSearchQuery(R"( {"query":"  x "} )"), "x");
  EXPECT_EQ(ParseServerSearchQuery("nope"), "");
  // A title of " t " is kept with its blanks, as hits are tested for emptiness and not trimmed;
  // the second entry has neither part and is dropped.
  std::vector<ServerSearchHit> hits = ParseServerSearchHits(R"([{"title":" t ","url":""},{"title":"","url":""}])");
  // Fatal on a mismatch, since the next line indexes the first hit.
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].title, " t ");
  // Valid JSON of the wrong shape gives an empty list, just like undecodable text.
  EXPECT_TRUE(ParseServerSearchHits("{}").empty());
}

TEST(ServerSearchTest, RecordFromResponsesItem) {
  // Covers several rules at once: the blank query falls back to the list, the opened page becomes
  // the first hit, and the source with neither title nor URL is left out, which makes two hits.
  std::string open_page =
      R"({"id":"ws_1","type":"web_search_call","status":"completed","action":{"type":"open_page","url":"https://p.test/x","query":" ","queries":["a","b"],"sources":[{"url":"https://s.test","title":"S"},{"url":"","title":""}]}})";
  std::optional<ServerSearchCall> c = ServerSearchFromResponsesItem(open_page);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->id, "ws_1");
  EXPECT_EQ(c->query, "a\nb");
  ASSERT_EQ(c->results.size(), 2u);
  EXPECT_EQ(c->results[0].title, "");
  EXPECT_EQ(c->results[0].url, "https://p.test/x");
  EXPECT_EQ(c->results[1].title, "S");
  EXPECT_EQ(c->raw.str(), open_page);
  // Parsing leaves the status unset; merging fills it in.
  EXPECT_TRUE(c->sources_status.empty());

  // The action has a URL, but "search" is not a page action, so no hit comes of it.
  std::string search =
      R"({"id":"ws_2","type":"web_search_call","status":"completed","action":{"type":"search","url":"https://p.test"}})";
  EXPECT_TRUE(ServerSearchFromResponsesItem(search)->results.empty());
  EXPECT_FALSE(ServerSearchFromResponsesItem(R"({"id":" ","type":"web_search_call"})").has_value());
  EXPECT_FALSE(ServerSearchFromResponsesItem(R"({"id":"x","type":"message"})").has_value());
}

TEST(ServerSearchTest, MergeRefinesOneRecord) {
  std::vector<ServerSearchCall> list;
  ServerSearchCall first;
  first.id = "s1";
  first.query = "q";
  first.results = {{"t", "https://a.test"}};
  MergeServerSearch(list, first);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].sources_status, "available");

  // Carries no query and no hits, so those of the first record must survive while the raw payload
  // and the status change.
  ServerSearchCall update;
  update.id = "s1";
  update.raw = json::RawMessage("[]");
  MergeServerSearch(list, update);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].query, "q");
  EXPECT_EQ(list[0].results.size(), 1u);
  EXPECT_EQ(list[0].sources_status, "not_provided");
  EXPECT_EQ(list[0].raw.str(), "[]");

  // An id of blanks must not be appended as a new record.
  ServerSearchCall blank;
  blank.id = "  ";
  MergeServerSearch(list, blank);
  EXPECT_EQ(list.size(), 1u);

  std::vector<std::string> seen;
  WalkServerSearchEstimate([&](std::string_view s) { seen.emplace_back(s); }, list[0]);
  EXPECT_EQ(seen, (std::vector<std::string>{"s1", "q", "t", "https://a.test"}));
}

// Derives from both interfaces so that the dynamic_cast in NativeToolSearchSupported succeeds.
// Stream just returns an error, as these tests never call it.
class ToolSearchProvider : public Provider, public NativeToolSearchProvider {
 public:
  std::string Name() const override { return "r"; }
  Result<ChunkStream> Stream(const Context&, const Request&) override { return Error::New("unused"); }
  bool NativeToolSearchAvailable() const override { return true; }
};

TEST(NativeToolSearchTest, SwitchGatesDeferredSchemas) {
  ToolSearchProvider p;
  std::vector<ToolSchema> schemas(1);
  schemas[0].name = "read";
  std::vector<ToolSchema> deferred(2);
  deferred[0].name = "read";
  deferred[1].name = "rare";
  EXPECT_TRUE(NativeToolSearchSupported(&p));
  // The provider supports the feature, so the switch alone holds it back here.
  EXPECT_FALSE(NativeToolSearchEnabled(&p));
  EXPECT_EQ(ApplyNativeToolSearch(schemas, deferred, &p).size(), 1u);

  bool was = SetNativeToolSearchSwitchForTesting(true);
  std::vector<ToolSchema> out = ApplyNativeToolSearch(schemas, deferred, &p);
  // Restored before the assertions: a failed ASSERT_EQ returns from the test at once and would
  // leave the switch on for later tests in the process.
  SetNativeToolSearchSwitchForTesting(was);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].name, "rare");
  EXPECT_TRUE(out[1].deferred);
  EXPECT_FALSE(out[0].deferred);
  EXPECT_FALSE(NativeToolSearchSupported(nullptr));
}

TEST(FirstPartyTest, Hosts) {
  EXPECT_TRUE(IsFirstPartyOpenAI("https://api.openai.com/v1"));
  // Covers a subdomain, mixed case and an explicit port together.
  EXPECT_TRUE(IsFirstPartyOpenAI("https://eu.api.OpenAI.com:443/v1"));
  EXPECT_FALSE(IsFirstPartyOpenAI("https://notopenai.com/v1"));
  EXPECT_TRUE(IsFirstPartyAnthropic("https://api.anthropic.com"));
  // Without a scheme, the leading text is not taken as a host.
  EXPECT_FALSE(IsFirstPartyAnthropic("api.anthropic.com/v1"));
}

}  // namespace
}  // namespace tw::provider
