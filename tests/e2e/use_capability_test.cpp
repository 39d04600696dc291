// use_capability in a real run: the model searches the session's
// capabilities and calls one by its identifier, and an MCP server found by
// search starts only when one of its tools is called through the proxy.

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mcp_run.h"
#include "testing/child_process.h"
#include "testing/mcp/peers.h"

namespace tw::e2e {
namespace {

class UseCapabilityE2E : public MCPRunE2E {
 protected:
  // Processes of this test (their HOME is its home) whose command line
  // holds the text.
  int ProcessesWith(const std::string& text) const {
    return static_cast<int>(tw::testing::ProcessesMentioning(text, "HOME=" + home_.Join("home")).size());
  }
};

TEST_F(UseCapabilityE2E, SearchFindsReadFileAndACallReadsTheFile) {
  server_.Enqueue(
      StreamResponse(Sse({ToolCall("c1", "use_capability", R"({"action":"search","query":"read file"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(
      Sse({ToolCall("c2", "use_capability",
                    R"({"action":"call","capability_id":"tool:read_file","arguments":{"path":"a.txt"}})"),
           "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "json", "Read a.txt"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(server_.request_count(), 3u);
  // The provider is offered the proxy itself.
  EXPECT_TRUE(Offers(ToolNames(0), "use_capability"));
  const std::string found = LastContent(1);
  EXPECT_NE(found.find("\"capability_id\": \"tool:read_file\""), std::string::npos) << found;
  EXPECT_NE(LastContent(2).find("alpha"), std::string::npos) << LastContent(2);
}

TEST_F(UseCapabilityE2E, AnMCPToolFoundBySearchStartsItsServerOnlyWhenCalled) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-everything");
  std::ofstream(home_.Join("home/.tarnwick/config.toml"), std::ios::app)
      << "[[plugins]]\nname = \"everything\"\ncommand = \"node\"\nargs = [" << json::Quote(script) << "]\n";
  // A first run starts the server once, which caches its tool schemas.
  server_.Enqueue(StreamResponse(Sse({ToolCall("c1", "mcp__everything__connect", "{}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("c2", "mcp__everything__connect", "{}"), "[DONE]"})));
  CalledThrough first = CallUntilAnswered({"run", "--output-format", "json", "Use the server"}, "mcp__everything__echo",
                                          R"({"message":"hi"})");
  ASSERT_EQ(first.outcome.code, 0) << first.outcome.err;
  ASSERT_EQ(first.answer, "Echo: hi");
  ASSERT_EQ(ProcessesWith(script), 0);

  // The next run: search lists the cached tool and starts nothing (the run
  // waits at a gate while the test looks), then a call through the proxy
  // starts the server.
  const size_t base = server_.request_count();
  server_.Enqueue(
      StreamResponse(Sse({ToolCall("s1", "use_capability", R"({"action":"search","query":"echo"})"), "[DONE]"})));
  const std::string gate = "while [ ! -e .search-gate ]; do sleep 0.02; done";
  server_.Enqueue(StreamResponse(Sse({ToolCall("s2", "bash", R"({"command":)" + json::Quote(gate) + "}"), "[DONE]"})));
  int running_at_search = -1;
  std::thread watcher([&] {
    if (server_.WaitForRequests(base + 2, std::chrono::seconds(120))) running_at_search = ProcessesWith(script);
    std::ofstream(JoinPath(ws_, ".search-gate"));
  });
  CalledThrough second =
      CallUntilAnswered({"run", "--output-format", "json", "Echo through the proxy"}, "use_capability",
                        R"({"action":"call","capability_id":"mcp-tool:everything/echo","arguments":{"message":"hi"}})");
  watcher.join();
  ASSERT_EQ(second.outcome.code, 0) << second.outcome.err;
  const std::string found = LastContent(base + 1);
  EXPECT_NE(found.find("\"capability_id\": \"mcp-tool:everything/echo\""), std::string::npos) << found;
  EXPECT_EQ(running_at_search, 0);
  EXPECT_EQ(second.answer, "Echo: hi");
  EXPECT_EQ(ProcessesWith(script), 0);
}

}  // namespace
}  // namespace tw::e2e
