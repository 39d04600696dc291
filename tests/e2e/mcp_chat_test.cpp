// A configured MCP server in the interactive chat on a pseudo-terminal: its
// tool called from its card, the server's elicitation answered in the
// card the chat opens for it, and an @server:resource reference whose text
// reaches the model; no server process outlives the chat.

#include <fstream>
#include <string>
#include <vector>

#include "harness.h"
#include "testing/child_process.h"
#include "testing/mcp/peers.h"
#include "testing/pty_terminal.h"

namespace tw::e2e {
namespace {

class MCPChatE2E : public RunE2E {
 protected:
  std::unique_ptr<testing::PtyTerminal> Start() {
    testing::PtyOptions o = ColourTerminal({}, ws_);
    return StartChatTerminal(std::move(o));
  }
  // Types a prompt, sends it and waits for the text the turn ends with.
  static ::testing::AssertionResult Prompt(testing::PtyTerminal& t, const std::string& text, const std::string& until) {
    if (Error err = t.Type(text)) return ::testing::AssertionFailure() << err.Message();
    if (Error err = t.Key("enter")) return ::testing::AssertionFailure() << err.Message();
    return t.WaitText(until);
  }
  std::vector<std::string> ToolNames(size_t request) const {
    std::vector<std::string> out;
    json::Value body = Body(request);
    auto tools = body.Find("tools");
    if (!tools) return out;
    for (size_t i = 0; i < tools->size(); ++i) {
      auto fn = tools->At(i).Find("function");
      out.push_back(fn ? Str(*fn, "name") : Str(tools->At(i), "name"));
    }
    return out;
  }
  // The content of the last message of a request (a tool result).
  std::string LastContent(size_t request) const {
    json::Value body = Body(request);
    auto msgs = body.Find("messages");
    if (!msgs || msgs->size() == 0) return "";
    return Str(msgs->At(msgs->size() - 1), "content");
  }
  // Processes of this test (their HOME is its home) whose command line
  // holds the text; another test may run the same server at the same time.
  int ProcessesWith(const std::string& text) const {
    return static_cast<int>(tw::testing::ProcessesMentioning(text, "HOME=" + home_.Join("home")).size());
  }
};

TEST_F(MCPChatE2E, EchoCardElicitationAndResourceReference) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-everything");
  std::ofstream(home_.Join("home/.tarnwick/config.toml"), std::ios::app)
      << "[[plugins]]\nname = \"everything\"\ncommand = \"node\"\nargs = [" << json::Quote(script) << "]\n";
  auto t = Start();
  ASSERT_TRUE(t);

  // The first call starts the server and waits for it (within 5 s); the
  // second finds it connected.
  server_.Enqueue(StreamResponse(Sse({ToolCall("c1", "mcp__everything__connect", "{}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("c2", "mcp__everything__connect", "{}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Started."), "[DONE]"})));
  ASSERT_TRUE(Prompt(*t, "start the server", "Started."));
  ASSERT_EQ(server_.request_count(), 3u);
  EXPECT_NE(LastContent(2).find("is connected"), std::string::npos) << LastContent(2);

  // Once initialised the server registers more tools and announces a
  // changed list; the first call waits for the refresh and answers. The
  // server's tools are not offered directly (use_capability lists them);
  // the model calls them by name.
  const std::string elicit_tool = "mcp__everything__trigger-elicitation-request";
  {
    const size_t first = server_.request_count();
    server_.Enqueue(StreamResponse(Sse({ToolCall("e1", "mcp__everything__echo", R"({"message":"hi"})"), "[DONE]"})));
    server_.Enqueue(StreamResponse(Sse({Answer("Echoed."), "[DONE]"})));
    ASSERT_TRUE(Prompt(*t, "echo", "Echoed."));
    ASSERT_EQ(server_.request_count(), first + 2);
    for (const std::string& name : ToolNames(first + 1)) EXPECT_NE(name.rfind("mcp__", 0), 0u) << name;
    EXPECT_EQ(LastContent(first + 1), "Echo: hi");
  }
  // The tool's card; the server's answer went to the model.
  EXPECT_GE(t->Screen().FindRow("\xe2\x97\x8f echo"), 0) << t->Screen().Dump();

  // The server asks the user for a form; the answer reaches it.
  size_t first = server_.request_count();
  server_.Enqueue(StreamResponse(Sse({ToolCall("q1", elicit_tool, "{}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Thanks."), "[DONE]"})));
  ASSERT_TRUE(Prompt(*t, "ask me", "Please provide inputs for the following fields:")) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("enter"));  // edit the first field, the required name
  ASSERT_FALSE(t->Type("Ada"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("Ada")) << t->Screen().Dump();
  // On to the submit step past every other field (their defaults stay).
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(t->Key("tab"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("Thanks.")) << t->Screen().Dump();
  ASSERT_EQ(server_.request_count(), first + 2);
  EXPECT_NE(LastContent(first + 1).find("- Name: Ada"), std::string::npos) << LastContent(first + 1);

  // A resource of the connected server, referenced in the prompt.
  first = server_.request_count();
  server_.Enqueue(StreamResponse(Sse({Answer("Read it."), "[DONE]"})));
  ASSERT_TRUE(Prompt(*t, "summarize @everything:demo://resource/static/document/architecture.md", "Read it."))
      << t->Screen().Dump();
  ASSERT_EQ(server_.request_count(), first + 1);
  EXPECT_NE(server_.requests()[first].body.find("[Project Structure](structure.md)"), std::string::npos)
      << server_.requests()[first].body.substr(0, 4000);

  QuitIdleChat(*t);
  EXPECT_EQ(ProcessesWith(script), 0);
}

}  // namespace
}  // namespace tw::e2e
