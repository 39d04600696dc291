// The services a build carries for the model and the person: the
// web_search tool of a run, served by a second connection that searches on
// its provider's side, and the chat's "/docs" overview of the embedded
// documentation.

#include <fstream>

#include "harness.h"
#include "testing/pty_terminal.h"

namespace tw {
namespace {

using namespace e2e;

// One streamed reply in which the provider does the search itself: block 0 is its search call,
// block 1 the result with a single source, block 2 the text "Found it.". The title, URL and text
// come back word for word in the tool result compared at the end of the test, so change both
// together.
std::vector<std::string> AnthropicSearchStream() {
  return {
      R"({"type":"message_start","message":{"usage":{"input_tokens":10,"output_tokens":1}}})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"server_tool_use","id":"srv","name":"web_search"}})",
      R"({"type":"content_block_stop","index":0})",
      R"({"type":"content_block_start","index":1,"content_block":{"type":"web_search_tool_result","tool_use_id":"srv",)"
      R"("content":[{"type":"web_search_result","title":"A","url":"https://a.example/x"}]}})",
      R"({"type":"content_block_stop","index":1})",
      R"({"type":"content_block_start","index":2,"content_block":{"type":"text","text":""}})",
      R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"Found it."}})",
      R"({"type":"content_block_stop","index":2})",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":7}})",
      R"({"type":"message_stop"})",
  };
}

// Adds a second scripted server, so requests of the run's model and of the search model are queued
// and counted apart.
class DocsSearchE2E : public RunE2E {
 protected:
  // Replaces the whole config.toml, which is why the acme provider is written out again.
  // "finder/s" joins the provider name and its model. Must run before Run.
  void AddSearchProvider() {
    home_.WriteFile("home/.tarnwick/config.toml",
                    "default_model = \"acme\"\n[agent]\nweb_search_model = \"finder/s\"\n"
                    "[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = \"" +
                        server_.url() +
                        "/v1\"\nmodels = [\"m\"]\napi_key_env = \"ACME_API_KEY\"\n"
                        "[[providers]]\nname = \"finder\"\nkind = \"anthropic\"\nbase_url = \"" +
                        search_.url() + "\"\nmodels = [\"s\"]\napi_key_env = \"ACME_API_KEY\"\nweb_search = true\n",
                    0600);
  }
  // The base class has no knowledge of search_, so it is stopped here, ahead of the base's own
  // teardown.
  void TearDown() override {
    search_.Stop();
    RunE2E::TearDown();
  }
  ScriptedServer search_;
};

TEST_F(DocsSearchE2E, ARunsModelSearchesTheWebThroughTheSearchConnection) {
  AddSearchProvider();
  // server_ answers twice, first with the tool call and then, once the result is in, with the
  // final text; the search reply sits in the other server's queue between them.
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_s", "web_search", R"({"query":"what is a"})"), "[DONE]"})));
  search_.Enqueue(StreamResponse(Sse(AnthropicSearchStream())));
  server_.Enqueue(StreamResponse(Sse({Answer("A is a letter."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "json", "Search for a"});
  ASSERT_EQ(o.code, 0) << o.err << o.out;
  EXPECT_EQ(o.err.find("agent.web_search_model"), std::string::npos) << o.err;
  EXPECT_EQ(o.out.find("agent.web_search_model"), std::string::npos) << o.out;

  // The offered tool, the side request and the result in POST 2.
  ASSERT_EQ(server_.request_count(), 2u);
  EXPECT_NE(server_.requests()[0].body.find(R"("name":"web_search")"), std::string::npos);
  ASSERT_EQ(search_.request_count(), 1u);
  // The finder base_url has no "/v1", so the program itself must add the whole path.
  EXPECT_EQ(search_.requests()[0].path, "/v1/messages");
  EXPECT_NE(search_.requests()[0].body.find(R"("type":"web_search_20250305")"), std::string::npos);
  EXPECT_NE(search_.requests()[0].body.find("what is a"), std::string::npos);
  json::Value b2 = Body(1);
  auto msgs = b2.Find("messages");
  ASSERT_TRUE(msgs);
  // The tool result is the newest message of the second request, hence the last element.
  const json::Value tool = msgs->At(msgs->size() - 1);
  EXPECT_EQ(Str(tool, "role"), "tool");
  EXPECT_EQ(
      Str(tool, "content"),
      R"({"sources_status":"available","summary":"Found it.","sources":[{"title":"A","url":"https://a.example/x"}]})");
}

TEST_F(DocsSearchE2E, DocsAloneShowsTheOverviewInTheChat) {
  testing::PtyOptions opts = ColourTerminal({}, ws_);
  opts.rows = 30;
  opts.cols = 100;
  auto term = testing::PtyTerminal::Spawn(std::move(opts));
  ASSERT_TRUE(term.ok()) << term.error().Message();
  testing::PtyTerminal& t = **term;
  // These bytes are the UTF-8 form of "›"; the test types only after it is on the screen.
  ASSERT_TRUE(t.WaitText("\xe2\x80\xba"));
  ASSERT_FALSE(t.Type("/docs"));
  ASSERT_FALSE(t.Key("enter"));
  ASSERT_TRUE(t.WaitText("Embedded Tarnwick documentation"));
  ASSERT_TRUE(t.WaitText("Usage: /docs <question>"));
  EXPECT_TRUE(t.WaitText("Example: /docs How do I configure a model?"));
  EXPECT_TRUE(t.WaitText("version="));
  EXPECT_TRUE(t.WaitText("documents="));
  // Nothing was queued on server_; a count of zero once the text is shown means the overview came
  // without asking a model.
  EXPECT_EQ(server_.request_count(), 0u) << "no model turn";
  QuitIdleChat(t);
}

}  // namespace
}  // namespace tw
