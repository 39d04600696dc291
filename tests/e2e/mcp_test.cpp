// A configured MCP server in `tarnwick run`: reached through its connect
// tool before it starts, started on first use, its real tools registered on
// a later round and from the schema cache in the next run (never offered
// directly: use_capability lists them), and no server process left behind.

#include <fstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "config/mcp_activation.h"
#include "config/mcp_json.h"
#include "mcp_run.h"
#include "testing/child_process.h"
#include "testing/mcp/peers.h"

namespace tw::e2e {
namespace {

class MCPE2E : public MCPRunE2E {
 protected:
  // Processes of this test (their HOME is its home) whose command line
  // holds the text; another test may run the same server at the same time.
  int ProcessesWith(const std::string& text) const {
    return static_cast<int>(tw::testing::ProcessesMentioning(text, "HOME=" + home_.Join("home")).size());
  }
};

TEST_F(MCPE2E, ConfiguredServerStartsOnFirstUseAndIsCached) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-everything");
  std::ofstream(home_.Join("home/.tarnwick/config.toml"), std::ios::app)
      << "[[plugins]]\nname = \"everything\"\ncommand = \"node\"\nargs = [" << json::Quote(script) << "]\n";
  server_.Enqueue(StreamResponse(Sse({ToolCall("c1", "mcp__everything__connect", "{}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("c2", "mcp__everything__connect", "{}"), "[DONE]"})));
  CalledThrough r = CallUntilAnswered({"run", "--output-format", "json", "Use the server"}, "mcp__everything__echo",
                                      R"({"message":"hi"})");
  ASSERT_EQ(r.outcome.code, 0) << r.outcome.err;
  ASSERT_EQ(server_.request_count(), r.answered + 2);
  // The model is offered use_capability, no MCP tool directly; calls by
  // name still reach them.
  EXPECT_TRUE(Offers(ToolNames(0), "use_capability"));
  for (size_t i = 0; i < server_.request_count(); ++i) {
    for (const std::string& t : ToolNames(i)) EXPECT_NE(t.rfind("mcp__", 0), 0u) << i << ": " << t;
  }
  EXPECT_NE(LastContent(1).find("MCP server \"everything\" is initializing on first use — call again on the next turn "
                                "for its real tools"),
            std::string::npos)
      << LastContent(1);
  EXPECT_EQ(r.answer, "Echo: hi");
  EXPECT_EQ(ProcessesWith(script), 0);

  // The next run lists the cached tools before anything starts.
  const size_t next = server_.request_count();
  server_.Enqueue(StreamResponse(
      Sse({ToolCall("i1", "use_capability", R"({"action":"inspect","capability_id":"mcp-server:everything"})"),
           "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Hi."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "json", "Hello"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(server_.request_count(), next + 2);
  EXPECT_FALSE(Offers(ToolNames(next), "mcp__everything__echo"));
  EXPECT_NE(LastContent(next + 1).find("mcp-tool:everything/echo"), std::string::npos) << LastContent(next + 1);
  EXPECT_EQ(o.err.find("MCP servers are configured but not supported"), std::string::npos);
  EXPECT_EQ(ProcessesWith(script), 0);
}

TEST_F(MCPE2E, ServerThatFailsToStartReportsItsStandardError) {
  std::ofstream(home_.Join("home/.tarnwick/config.toml"), std::ios::app)
      << "[[plugins]]\nname = \"broken\"\ncommand = \"/bin/sh\"\nargs = [\"-c\", \"echo boom >&2; exit 1\"]\n";
  server_.Enqueue(StreamResponse(Sse({ToolCall("c1", "mcp__broken__connect", "{}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("c2", "mcp__broken__connect", "{}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "json", "Use the server"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(server_.request_count(), 3u);
  EXPECT_NE(LastContent(2).find("; stderr: boom"), std::string::npos) << LastContent(2);
}

TEST_F(MCPE2E, ProjectServerWithoutLaunchApprovalStartsNothing) {
  const std::string marker = ws_ + "/started";
  std::ofstream(ws_ + "/.mcp.json") << R"({"mcpServers":{"proj":{"command":"/bin/sh","args":["-c","touch )" << marker
                                    << R"("]}}})";
  // Enabled by the user, but its launch was never approved.
  Result<std::optional<config::PluginEntry>> entry = config::LoadMCPJSONPlugin(ws_ + "/.mcp.json", "proj");
  ASSERT_TRUE(entry.ok() && entry->has_value()) << (entry.ok() ? "missing" : entry.error().Message());
  (*entry)->source = std::string(config::kSourceProjectMCPJSON);
  ASSERT_FALSE(config::DefaultMCPActivationStore()->SetServerEnabled(ws_, true, **entry));
  server_.Enqueue(StreamResponse(Sse({ToolCall("c1", "mcp__proj__connect", "{}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("c2", "mcp__proj__connect", "{}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "json", "Use the server"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(server_.request_count(), 3u);
  EXPECT_FALSE(Offers(ToolNames(0), "mcp__proj__connect"));
  EXPECT_NE(LastContent(2).find("is blocked before process or network startup"), std::string::npos) << LastContent(2);
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace tw::e2e
