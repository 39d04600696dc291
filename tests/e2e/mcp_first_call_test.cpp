// The first call of a configured MCP server's tool in `tarnwick run`, with
// the real server-everything (which announces a changed tool list while it
// starts): in a new data home the first call through use_capability starts
// the server and answers, and so does the connect tool the catalog offers
// for a server whose tools are not known yet; the start caches the tools,
// and in every later run the first call and the calls right after it
// answer, by name and through use_capability alike; so does the chat's
// first call in a new data home. No call is asked to
// wait for the tool-list refresh; only a start slower than the 5 s a call
// waits for (a loaded machine) may ask for a retry.

#include <fstream>
#include <string>
#include <vector>

#include "mcp_run.h"
#include "testing/child_process.h"
#include "testing/mcp/peers.h"
#include "testing/pty_terminal.h"

namespace tw::e2e {
namespace {

class MCPFirstCallE2E : public MCPRunE2E {
 protected:
  void ConfigureEcho(const std::string& script) {
    std::ofstream(home_.Join("home/.tarnwick/config.toml"), std::ios::app)
        << "[[plugins]]\nname = \"echo\"\ncommand = \"node\"\nargs = [" << json::Quote(script) << "]\n";
  }
  static std::string Call(const std::string& id, const std::string& args) {
    return R"({"action":"call","capability_id":)" + json::Quote(id) + R"(,"arguments":)" + args + "}";
  }
  // The calls in turn in one run, each repeated while it asks for a retry.
  CalledThrough RunCalls(const std::vector<std::pair<std::string, std::string>>& calls) {
    CalledThrough r = CallEachUntilAnswered({"run", "--output-format", "json", "Use the server"}, calls);
    EXPECT_EQ(r.outcome.code, 0) << r.outcome.out << r.outcome.err;
    for (const std::string& retry : r.retried) {
      EXPECT_NE(retry.find("MCP server \"echo\" is still initializing after 5s"), std::string::npos) << retry;
    }
    return r;
  }
  int ProcessesWith(const std::string& text) const {
    return static_cast<int>(tw::testing::ProcessesMentioning(text, "HOME=" + home_.Join("home")).size());
  }
};

// Under either of its names: the MCP tool id and the tool id of its model
// name.
TEST_F(MCPFirstCallE2E, InANewDataHomeTheFirstCallStartsTheServerAndAnswers) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-everything");
  ConfigureEcho(script);
  for (const std::string id : {"mcp-tool:echo/echo", "tool:mcp__echo__echo"}) {
    SCOPED_TRACE(id);
    fs::remove_all(JoinPath(home_.cache_home(), "mcp"));
    CalledThrough r = RunCalls({{"use_capability", Call(id, R"({"message":"hi"})")}});
    EXPECT_EQ(r.answers, std::vector<std::string>{"Echo: hi"});
    EXPECT_TRUE(fs::exists(JoinPath(home_.cache_home(), "mcp"))) << "the start cached no schemas";
  }
  EXPECT_EQ(ProcessesWith(script), 0);
}

TEST_F(MCPFirstCallE2E, TheConnectToolTheCatalogOffersConnectsAndListsTheTools) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-everything");
  ConfigureEcho(script);
  CalledThrough r = RunCalls({
      {"use_capability", R"({"action":"search","query":"echo"})"},
      {"use_capability", Call("mcp-tool:echo/connect", "{}")},
      {"use_capability", Call("mcp-tool:echo/echo", R"({"message":"hi"})")},
  });
  ASSERT_EQ(r.answers.size(), 3u);
  EXPECT_NE(r.answers[0].find("mcp-tool:echo/connect"), std::string::npos) << r.answers[0];
  // The connect lists the server's tools.
  EXPECT_EQ(r.answers[1].find("not found"), std::string::npos) << r.answers[1];
  EXPECT_NE(r.answers[1].find("get-sum"), std::string::npos) << r.answers[1];
  EXPECT_EQ(r.answers[2], "Echo: hi");
}

TEST_F(MCPFirstCallE2E, AfterTheFirstStartEveryRunsFirstCallsAnswer) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-everything");
  ConfigureEcho(script);
  ASSERT_EQ(RunCalls({{"use_capability", Call("mcp-tool:echo/echo", R"({"message":"warm"})")}}).answers,
            std::vector<std::string>{"Echo: warm"});
  const std::pair<std::string, std::string> by_name{"mcp__echo__echo", R"({"message":"hi"})"};
  const std::pair<std::string, std::string> proxied{"use_capability",
                                                    Call("mcp-tool:echo/echo", R"({"message":"hi"})")};
  // Three runs, the first call by name in two of them.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    const auto& first = run == 1 ? proxied : by_name;
    const auto& then = run == 1 ? by_name : proxied;
    CalledThrough r = RunCalls({first, first, then});
    EXPECT_EQ(r.answers, (std::vector<std::string>{"Echo: hi", "Echo: hi", "Echo: hi"}));
  }
  EXPECT_EQ(ProcessesWith(script), 0);
}

TEST_F(MCPFirstCallE2E, TheChatsFirstCallInANewDataHomeAnswers) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-everything");
  ConfigureEcho(script);
  auto t = StartChatTerminal(ColourTerminal({}, ws_));
  ASSERT_TRUE(t);
  std::string answer;
  // At most a few turns: only a start slower than 5 s asks for a retry.
  for (int turn = 1; turn <= 5; ++turn) {
    const size_t first = server_.request_count();
    const std::string done = "Called (" + std::to_string(turn) + ").";
    server_.Enqueue(StreamResponse(
        Sse({ToolCall("c" + std::to_string(turn), "use_capability", Call("mcp-tool:echo/echo", R"({"message":"hi"})")),
             "[DONE]"})));
    server_.Enqueue(StreamResponse(Sse({Answer(done), "[DONE]"})));
    ASSERT_FALSE(t->Type("echo " + std::to_string(turn)));
    ASSERT_FALSE(t->Key("enter"));
    ASSERT_TRUE(t->WaitText(done)) << t->Screen().Dump();
    ASSERT_EQ(server_.request_count(), first + 2);
    answer = LastContent(first + 1);
    if (answer.find("retry") == std::string::npos) break;
    EXPECT_NE(answer.find("MCP server \"echo\" is still initializing after 5s"), std::string::npos) << answer;
  }
  EXPECT_EQ(answer, "Echo: hi");
  QuitIdleChat(*t);
  EXPECT_EQ(ProcessesWith(script), 0);
}

}  // namespace
}  // namespace tw::e2e
