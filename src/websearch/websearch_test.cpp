/*
 * Drives the web_search tool end to end against a scripted local HTTP server. Small builders
 * assemble the provider's stream events as JSON strings, and the fixture queues them as one
 * streamed reply. The tests then read the JSON the tool returns, the request the server received,
 * and what the usage and status callbacks collected. The provider adapters in between are the real
 * ones, so the tests also cover the request they build and the events they parse. A reply is
 * queued before the search that consumes it.
 */
#include "websearch/websearch.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/json.h"
#include "provider/anthropic/client.h"
#include "provider/responses/client.h"
#include "provider/usage.h"
#include "testing/http_server.h"

namespace tw::websearch {
namespace {

using testing::ScriptedServer;
using testing::Sse;
using testing::StreamResponse;

// Returns its argument unchanged; it only marks a string as one stream event.
std::string Ev(const std::string& json) {
  return json;
}
// The output count of 1 here is replaced by the 42 in the closing event; adding the two would show
// up as 43 in the usage check.
std::string Start() {
  return Ev(R"({"type":"message_start","message":{"usage":{"input_tokens":10,"output_tokens":1}}})");
}
// Opens the block in which the provider announces its own search. Tests pass the same id to
// SearchResult, whose tool_use_id refers back to it.
std::string SearchUse(int index, const std::string& id) {
  return Ev(R"({"type":"content_block_start","index":)" + std::to_string(index) +
            R"(,"content_block":{"type":"server_tool_use","id":")" + id + R"(","name":"web_search"}})");
}
// A result block holding the hits (title, url).
std::string SearchResult(int index, const std::string& id,
                         const std::vector<std::pair<std::string, std::string>>& hits) {
  // The array is put together by hand, with json::Quote around the caller's strings so that a
  // quote in a title cannot break the event. No hits gives [].
  std::string content = "[";
  for (size_t i = 0; i < hits.size(); ++i) {
    content += std::string(i ? "," : "") + R"({"type":"web_search_result","title":)" + json::Quote(hits[i].first) +
               R"(,"url":)" + json::Quote(hits[i].second) + "}";
  }
  content += "]";
  return Ev(R"({"type":"content_block_start","index":)" + std::to_string(index) +
            R"(,"content_block":{"type":"web_search_tool_result","tool_use_id":")" + id + R"(","content":)" + content +
            "}}");
}
// One piece of the answer. Several pieces with the same index form one text.
std::string Text(int index, const std::string& text) {
  return Ev(R"({"type":"content_block_delta","index":)" + std::to_string(index) +
            R"(,"delta":{"type":"text_delta","text":)" + json::Quote(text) + "}}");
}
// Starts with empty text, so the summary comes only from the deltas that follow.
std::string TextStart(int index) {
  return Ev(R"({"type":"content_block_start","index":)" + std::to_string(index) +
            R"(,"content_block":{"type":"text","text":""}})");
}
// Closes the block with that index. Several tests leave this event out, and their searches still
// complete.
std::string Stop(int index) {
  return Ev(R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}");
}
std::vector<std::string> End() {
  return {R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":42}})",
          R"({"type":"message_stop"})"};
}

// GoogleTest builds a new fixture for each test, so queued replies, usages and statuses do not
// carry over from one test to the next.
class WebSearchTest : public ::testing::Test {
 protected:
  // The tool over the real messages adapter, native search on, talking to the server.
  tool::ToolPtr Tool() {
    Options o;
    // The callbacks capture this, so a tool must not be used after the fixture is gone.
    o.factory = [this]() -> Result<std::shared_ptr<provider::Provider>> {
      provider::Config c;
      c.name = "search";
      c.protocol = "anthropic";
      c.base_url = server_.url();
      c.model = "claude-x";
      c.api_key = "sk-test";
      // Turns on the adapter's native search; CompletedSearchWithText looks for the resulting tool
      // entry in the request body.
      c.extra["web_search"] = true;
      TW_ASSIGN_OR_RETURN(std::shared_ptr<provider::anthropic::Client> client, provider::anthropic::New(c));
      return std::shared_ptr<provider::Provider>(client);
    };
    // The callbacks lock because they may run on another thread; the tests read the vectors after
    // Execute has returned.
    o.report_usage = [this](const provider::Usage& u) {
      std::lock_guard lock(mu_);
      usages_.push_back(u);
    };
    o.report_sources_status = [this](std::string_view s) {
      std::lock_guard lock(mu_);
      statuses_.emplace_back(s);
    };
    return New(std::move(o));
  }
  // Puts the events between Start and End, so a test lists only the blocks in the middle of the
  // reply.
  void Script(std::vector<std::string> events) {
    std::vector<std::string> all = {Start()};
    all.insert(all.end(), events.begin(), events.end());
    for (const std::string& e : End()) all.push_back(e);
    server_.Enqueue(StreamResponse(Sse(all)));
  }
  // Builds a new tool for each call; json::Quote keeps the query a valid JSON string whatever it
  // contains.
  Result<std::string> Search(std::string_view query = "cats") {
    return Tool()->Execute(Background(), R"({"query":)" + json::Quote(query) + "}");
  }

  ScriptedServer server_;
  std::mutex mu_;
  std::vector<provider::Usage> usages_;
  std::vector<std::string> statuses_;
};

TEST_F(WebSearchTest, CompletedSearchWithText) {
  Script({SearchUse(0, "srv"), Stop(0), SearchResult(1, "srv", {{"A", "https://a.example/x"}}), Stop(1), TextStart(2),
          Text(2, "Cats are "), Text(2, "mammals."), Stop(2)});
  // The blanks around the query have to be gone from the prompt that is sent, which is checked
  // below.
  auto r = Search("  cats  ");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Comparing the whole string also fixes the key order and shows that "truncated" is left out
  // when nothing was cut.
  EXPECT_EQ(
      *r,
      R"({"sources_status":"available","summary":"Cats are mammals.","sources":[{"title":"A","url":"https://a.example/x"}]})");
  ASSERT_EQ(server_.requests().size(), 1u);
  auto body = json::Value::Parse(server_.requests()[0].body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body->Find("max_tokens")->AsInt64(), 8192);
  const std::string sent = server_.requests()[0].body;
  // The needle matches the raw JSON body, where a line break is a backslash and an n, hence the
  // doubled backslashes. The quote after cats proves that nothing follows the trimmed query.
  EXPECT_NE(sent.find("Search the web for the following query. Use web search, summarize the relevant findings, and "
                      "cite the sources.\\n\\ncats\""),
            sent.npos)
      << sent;
  EXPECT_NE(sent.find(R"("type":"web_search_20250305")"), sent.npos) << sent;
  EXPECT_EQ(statuses_, (std::vector<std::string>{"available"}));
  ASSERT_EQ(usages_.size(), 1u);
  EXPECT_EQ(usages_[0].completion_tokens, 42);
  EXPECT_EQ(usages_[0].request_count, 1);
}

TEST_F(WebSearchTest, SourcesAreFilteredDeduplicatedAndBounded) {
  std::vector<std::pair<std::string, std::string>> hits;
  // Ten hits with nine different URLs: /0 twice, then /1 to /8. Dropping the repeat leaves nine,
  // and the limit of eight drops /8.
  hits.push_back({"one", "https://h.example/0"});
  hits.push_back({"again", "https://h.example/0"});
  for (int i = 1; i < 9; ++i) hits.push_back({"t" + std::to_string(i), "https://h.example/" + std::to_string(i)});
  Script({SearchUse(0, "srv"), SearchResult(1, "srv", hits), TextStart(2), Text(2, "s")});
  auto r = Search();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto v = json::Value::Parse(*r);
  ASSERT_TRUE(v.ok());
  auto sources = v->Find("sources");
  ASSERT_TRUE(sources && sources->IsArray());
  ASSERT_EQ(sources->Elements().size(), 8u) << *r;
  // Of two hits with the same URL the first one stays, with its title.
  EXPECT_EQ(sources->Elements()[0].Find("title")->AsString(), "one");
  EXPECT_EQ(r->find("https://h.example/8"), std::string::npos) << *r;
}

TEST_F(WebSearchTest, UnusableSourcesAreNotProvided) {
  // Each hit breaks one rule: a scheme other than http(s), user information, an empty host, no
  // scheme at all. The search itself did run, so the call succeeds with an empty source list.
  Script({SearchUse(0, "srv"),
          SearchResult(1, "srv",
                       {{"f", "ftp://a.example/x"},
                        {"u", "https://user:pw@a.example/"},
                        {"n", "https:///nohost"},
                        {"r", "relative/path"}}),
          TextStart(2), Text(2, "s")});
  auto r = Search();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, R"({"sources_status":"not_provided","summary":"s","sources":[]})");
  EXPECT_EQ(statuses_, (std::vector<std::string>{"not_provided"}));
}

TEST_F(WebSearchTest, TextOnlyIsNoNativeSearch) {
  // The model answers without any search block. That has to be an error, or an answer from the
  // model's own knowledge would pass for a search result.
  Script({TextStart(0), Text(0, "I cannot search.")});
  auto r = Search();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "web_search: provider returned no native search results; verify that this endpoint and model support web "
            "search");
  // Usage is reported on a failure too; no status.
  EXPECT_EQ(usages_.size(), 1u);
  EXPECT_TRUE(statuses_.empty());
}

TEST_F(WebSearchTest, LongSummaryIsCutOnACharacterBoundary) {
  std::string big;
  while (big.size() < 11999) big += "a";
  // The text so far is 11999 bytes, one below kMaxSummaryBytes, so the first é would end at 12001.
  // The m of "more" would fit in the byte left over, but must not be added after the cut.
  Script({SearchUse(0, "srv"), SearchResult(1, "srv", {{"A", "https://a.example/x"}}), TextStart(2), Text(2, big),
          Text(2, "éé"), Text(2, "more")});
  auto r = Search();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto v = json::Value::Parse(*r);
  ASSERT_TRUE(v.ok());
  const std::string summary(v->Find("summary")->AsString());
  // "é" takes two bytes and only one was left; what follows a cut is dropped.
  EXPECT_EQ(summary.size(), big.size());
  // A plain boolean check keeps a failure from printing both long strings.
  EXPECT_TRUE(summary == big);
  EXPECT_TRUE(v->Find("truncated")->AsBool());
}

TEST_F(WebSearchTest, AnOversizedResultLosesSummaryFirstThenSources) {
  std::vector<std::pair<std::string, std::string>> hits;
  for (int i = 0; i < 8; ++i) {
    // Each URL is 18 + 1 + 1 + 2000 = 2020 bytes, within kMaxURLBytes. With a title cut to 2048
    // bytes a source takes over 4068, so eight need more than 32000 of the 24000 allowed, and
    // sources must go even with an empty summary.
    hits.push_back({std::string(2100, 't'), "https://h.example/" + std::to_string(i) + "/" + std::string(2000, 'p')});
  }
  std::string summary(6000, 's');
  Script({SearchUse(0, "srv"), SearchResult(1, "srv", hits), TextStart(2), Text(2, summary)});
  auto r = Search();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_LE(r->size(), kMaxResultBytes);
  auto v = json::Value::Parse(*r);
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->Find("truncated")->AsBool());
  EXPECT_EQ(v->Find("summary")->AsString(), "");  // halved down to nothing before any source went
  const std::vector<json::Value> sources = v->Find("sources")->Elements();
  ASSERT_FALSE(sources.empty());
  EXPECT_LT(sources.size(), 8u);
  EXPECT_EQ(sources[0].Find("title")->AsString().size(), kMaxTitleBytes);  // titles cut to 2048 bytes
}

TEST_F(WebSearchTest, ClientToolCallFails) {
  // The search and the text are complete before the client tool call arrives, yet the whole call
  // fails and the text "so far" is not returned.
  Script(
      {SearchUse(0, "srv"), SearchResult(1, "srv", {{"A", "https://a.example/x"}}), TextStart(2), Text(2, "so far"),
       Stop(2),
       R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"t","name":"read","input":{}}})",
       Stop(3)});
  auto r = Search();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "web_search: search provider requested an unsupported client tool");
}

TEST_F(WebSearchTest, ArgumentAndProviderErrors) {
  // Blanks are trimmed before the length check, so three spaces count as an empty query.
  EXPECT_EQ(Search("   ").error().Message(), "web_search: query must contain 1 to 4096 bytes");
  EXPECT_EQ(Search(std::string(4097, 'q')).error().Message(), "web_search: query must contain 1 to 4096 bytes");
  EXPECT_TRUE(Tool()->Execute(Background(), "[1]").error().Message().starts_with("web_search: invalid arguments: "));
  // New accepts options without a factory; the error comes only when a search is run.
  EXPECT_EQ(New(Options{})->Execute(Background(), R"({"query":"x"})").error().Message(),
            "web_search: search provider is unavailable");
  Options failing;
  failing.factory = []() -> Result<std::shared_ptr<provider::Provider>> { return Error::New("no key"); };
  EXPECT_EQ(New(failing)->Execute(Background(), R"({"query":"x"})").error().Message(), "web_search: no key");
  // The failures above all happen before a request is sent.
  EXPECT_EQ(server_.request_count(), 0u);
  // A query of exactly 4096 bytes goes out.
  Script({SearchUse(0, "srv"), SearchResult(1, "srv", {{"A", "https://a.example/x"}}), TextStart(2), Text(2, "s")});
  EXPECT_TRUE(Search(std::string(4096, 'q')).ok());
  // A provider error status becomes the call's error.
  server_.Enqueue(
      testing::JsonResponse(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})"));
  auto r = Search();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("web_search: ")) << r.error().Message();
}

// The schema is compared as a whole string. Its maxLength is the same number as kMaxQueryBytes, so
// a new limit has to be carried into this test as well.
TEST_F(WebSearchTest, ToolShape) {
  tool::ToolPtr t = Tool();
  EXPECT_EQ(t->Name(), "web_search");
  EXPECT_TRUE(t->ReadOnly());
  EXPECT_TRUE(t->Description().starts_with("Search the web for current information."));
  EXPECT_NE(t->Description().find("web_fetch"), std::string::npos);
  EXPECT_EQ(
      t->Schema(),
      R"({"type":"object","properties":{"query":{"type":"string","description":"Search query, including any necessary context","maxLength":4096}},"required":["query"],"additionalProperties":false})");
}

// The responses adapter reports its search as a web_search_call item.
TEST(WebSearchResponsesTest, CompletedSearchCallItem) {
  ScriptedServer server;
  const std::string item =
      R"({"id":"ws_1","type":"web_search_call","status":"completed","action":{"type":"search","query":"cats",)"
      R"("sources":[{"url":"https://a.example/x","title":"A"}]}})";
  // The sources sit inside the finished item's action, and the completed response has an empty
  // output list, so the summary can only come from the text delta.
  server.Enqueue(StreamResponse(Sse({
      R"({"type":"response.output_item.done","item":)" + item + "}",
      R"({"type":"response.output_text.delta","item_id":"m","delta":"Summary"})",
      R"({"type":"response.completed","response":{"id":"r","output":[],"usage":{"input_tokens":3,"output_tokens":4}}})",
  })));
  Options o;
  o.factory = [&]() -> Result<std::shared_ptr<provider::Provider>> {
    provider::Config c;
    c.name = "search";
    c.protocol = "responses";
    c.base_url = server.url();
    c.model = "gpt-x";
    c.api_key = "sk-test";
    c.extra["web_search"] = true;
    c.extra["mode"] = std::string("stateless");
    return provider::responses::newFromConfig(c);
  };
  auto r = New(o)->Execute(Background(), R"({"query":"cats"})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(
      *r,
      R"({"sources_status":"available","summary":"Summary","sources":[{"title":"A","url":"https://a.example/x"}]})");
  // In this protocol the tool entry is plain web_search, without the dated suffix seen in the
  // messages request.
  EXPECT_NE(server.requests().at(0).body.find(R"({"type":"web_search"})"), std::string::npos);
}

}  // namespace
}  // namespace tw::websearch
