// MCP App tool calls against the scripted MCP server under the Apps host
// profile: the events and tool message they record, the hooks around them
// and their refusals.

#include <gtest/gtest.h>

#include <fstream>

#include "agent/agent.h"
#include "agent/conversation_session.h"
#include "base/strings.h"
#include "control/controller.h"
#include "event/event.h"
#include "event/recorder_for_test.h"
#include "hook/runner.h"
#include "plugin/host.h"
#include "plugin/remote_tool.h"
#include "plugin/stdio.h"
#include "testing/http_server.h"
#include "testing/mcp/peers.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace tw::control {
namespace {

// One line: the server answers with the file's text inside one JSON-RPC line.
constexpr std::string_view kTools =
    R"([{"name":"show","inputSchema":{"type":"object"},)"
    R"("_meta":{"ui":{"resourceUri":"ui://apps/show","visibility":["model","app"]}}},)"
    R"({"name":"refresh","inputSchema":{"type":"object"},"_meta":{"ui":{"visibility":["app"]}}},)"
    R"({"name":"fail","inputSchema":{"type":"object"},"_meta":{"ui":{"visibility":["app"]}}},)"
    R"({"name":"modelonly","inputSchema":{"type":"object"},"_meta":{"ui":{"visibility":["model"]}}}])";

// Sets up a real plugin host talking to a scripted MCP server, one registered App instance, and a
// controller with two shell hooks. A call can then be checked from three sides: the server's
// argument log, the recorded events, and the session of the executor.
class MCPAppCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Replaces the PATH lookup through a shell with an empty answer, so the test does not depend
    // on the user's shell; TearDown puts the default back.
    plugin::setStdioShellPATHLookupForTesting([](const Context&) { return std::string(); });
    home_.WriteFile("tools.json", kTools);
    plugin::Spec s;
    s.Name = "apps";
    s.Command = tw::testing::ScriptedMCPServer();
    // The server takes its script as one JSON argument: the tool list file, the log of calls, the
    // UI extension it announces, and fixed results. "refresh" succeeds with "fresh", while "fail"
    // answers normally but with isError set.
    s.Args = {R"({"toolsFile":")" + home_.Join("tools.json") + R"(","argsLog":")" + home_.Join("args.log") +
              R"(","extensions":{"io.modelcontextprotocol/ui":{}},"results":{)"
              R"("refresh":{"content":[{"type":"text","text":"fresh"}]},)"
              R"("fail":{"content":[{"type":"text","text":"bad"}],"isError":true}}})"};
    s.Authorized = true;
    host_ = std::make_shared<plugin::Host>(plugin::HostProfile("desktop-apps-2026-01-26-v1"));
    Result<std::vector<tool::ToolPtr>> tools = host_->Add(Background(), s);
    ASSERT_TRUE(tools.ok()) << tools.error().Message();
    uint64_t generation = 0;
    // The generation comes from the tools just added, because an instance is registered against a
    // particular catalog and a stale one is refused.
    for (const tool::ToolPtr& t : *tools) {
      if (auto r = std::dynamic_pointer_cast<const plugin::remoteTool>(t)) generation = r->generation();
    }
    // "call-1" stands for the tool call that opened the view; it returns later as the parent_id of
    // the calls the view makes.
    instance_ = host_->RegisterAppInstance("apps", "show", generation, "call-1", "ui://apps/show");

    hook::ResolvedHook failure;
    failure.event = "PostToolUseFailure";
    // Appends the hook's standard input to a file, so a test can read what the failure hook was
    // told.
    failure.command = "cat >> '" + home_.Join("failures.log") + "'";
    failure.scope = "global";
    hook::ResolvedHook guard;
    guard.event = "PreToolUse";
    // grep searches the hook's input for "blockme". On a match the reason goes to stderr and exit
    // code 2 blocks the call; otherwise exit 0 lets it through.
    guard.command = "grep -q blockme && { echo 'not from the view' >&2; exit 2; }; exit 0";
    guard.scope = "global";
    auto p = tw::testing::ScriptedChatProvider(server_.url());
    ASSERT_TRUE(p.ok());
    agent::AgentOptions ao;
    ao.model_ref = "acme/m";
    Options o;
    // The executor's own registry is empty: the App call finds its tool through the host, and the
    // executor is there for its session.
    o.executor =
        agent::Agent::New(*p, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
    o.sink = rec_;
    o.hooks = hook::Runner::New({failure, guard}, home_.path(), nullptr, nullptr);
    o.workspace_root = home_.path();
    c_ = Controller::New(std::move(o));
    // The host is attached after construction; without one, MCPAppCallTool stops at "no MCP
    // runtime".
    c_->SetMCPResourceHost(host_);
  }
  void TearDown() override {
    // The controller is closed before the host it uses. The null checks cover a SetUp that stopped
    // early at a failed assertion.
    if (c_) c_->Close();
    if (host_) host_->Close();
    server_.Stop();
    plugin::setStdioShellPATHLookupForTesting(nullptr);
  }
  // One entry per call that reached the server, as tool name and arguments; a file that was never
  // created reads as an empty list.
  std::vector<std::string> ArgsLog() {
    std::ifstream in(home_.Join("args.log"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<event::Event> Of(event::Kind kind) {
    std::vector<event::Event> out;
    for (const event::Event& e : rec_->Events()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

  tw::testing::TempHome home_;
  tw::testing::ScriptedServer server_;
  std::shared_ptr<plugin::Host> host_;
  plugin::AppInstance instance_;
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
  std::shared_ptr<Controller> c_;
};

TEST_F(MCPAppCallTest, ACallIsRecordedLikeAToolCallOfTheModel) {
  // Empty arguments are passed on purpose: they are replaced by "{}" before the hooks, the record
  // and the server see them.
  auto [raw, err] = c_->MCPAppCallTool(Background(), instance_.Token, "refresh", "");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_NE(raw.find("fresh"), std::string::npos) << raw;
  EXPECT_EQ(ArgsLog(), std::vector<std::string>{"refresh {}"});
  std::vector<event::Event> dispatched = Of(event::Kind::kToolDispatch);
  std::vector<event::Event> results = Of(event::Kind::kToolResult);
  ASSERT_EQ(dispatched.size(), 1u);
  ASSERT_EQ(results.size(), 1u);
  const event::Tool& d = dispatched[0].tool;
  EXPECT_TRUE(HasPrefix(d.id, "mcp-app-")) << d.id;
  EXPECT_EQ(d.name, "mcp__apps__refresh");
  EXPECT_EQ(d.args, "{}");
  EXPECT_EQ(d.parent_id, "call-1");
  // Dispatch and result share one id, which lets a reader of the events pair them.
  EXPECT_EQ(results[0].tool.id, d.id);
  EXPECT_EQ(results[0].tool.output, "fresh");
  EXPECT_EQ(results[0].tool.err, "");
  ASSERT_NE(results[0].committed_message, nullptr);
  const provider::Message& m = *results[0].committed_message;
  EXPECT_EQ(m.role, "tool");
  EXPECT_EQ(m.tool_call_id, d.id);
  EXPECT_EQ(m.name, "mcp__apps__refresh");
  EXPECT_EQ(m.content, "fresh");
  // The result message is added to the session as well as carried by the event, under the same
  // call id.
  agent::Transcript conversation = c_->Executor()->Session()->Snapshot();
  ASSERT_EQ(conversation.size(), 1u);
  EXPECT_EQ(conversation[0].tool_call_id, d.id);
}

TEST_F(MCPAppCallTest, AServerErrorMarkReachesTheRecordAndTheFailureHooks) {
  auto [raw, err] = c_->MCPAppCallTool(Background(), instance_.Token, "fail", R"({"x":1})");
  // The transport worked, so the caller gets no Error; the server's mark is left in the raw result
  // for the view to interpret.
  EXPECT_FALSE(err) << err.Message();
  EXPECT_NE(raw.find("\"isError\":true"), std::string::npos) << raw;
  std::vector<event::Event> results = Of(event::Kind::kToolResult);
  ASSERT_EQ(results.size(), 1u);
  // The record does carry an error, and that is also what selects PostToolUseFailure over
  // PostToolUse.
  EXPECT_EQ(results[0].tool.err, "MCP tool returned isError");
  EXPECT_EQ(results[0].tool.output, "bad");
  const std::string hook_input = home_.ReadFile("failures.log");
  EXPECT_NE(hook_input.find("PostToolUseFailure"), std::string::npos) << hook_input;
  EXPECT_NE(hook_input.find("mcp__apps__fail"), std::string::npos) << hook_input;
}

TEST_F(MCPAppCallTest, ABlockingPreToolUseHookKeepsTheServerUncalled) {
  // The word sits in the arguments, which are part of the input the guard hook searches.
  auto [raw, err] = c_->MCPAppCallTool(Background(), instance_.Token, "refresh", R"({"q":"blockme"})");
  EXPECT_EQ(err.Message(), "blocked by PreToolUse hook");
  EXPECT_EQ(raw, "");
  EXPECT_TRUE(ArgsLog().empty());
  std::vector<event::Event> results = Of(event::Kind::kToolResult);
  // A blocked call still gets its result event, so the dispatch emitted before the hook ran is not
  // left unanswered.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].tool.err, "blocked by PreToolUse hook");
  EXPECT_TRUE(HasPrefix(results[0].tool.output, "blocked: ")) << results[0].tool.output;
  // The session also receives a tool message for the blocked call.
  EXPECT_EQ(c_->Executor()->Session()->Len(), 1u);
}

TEST_F(MCPAppCallTest, RefusalsCallNothing) {
  const std::string refused =
      "app tool call refused: unknown instance, cross-server target, non-app tool, or stale catalog";
  // "modelonly" is visible to the model but not to apps, so the view may not call it even with a
  // valid token.
  EXPECT_EQ(c_->MCPAppCallTool(Background(), instance_.Token, "modelonly", "{}").second.Message(), refused);
  // The tool is one the view may call, so here the unknown token alone causes the refusal.
  EXPECT_EQ(c_->MCPAppCallTool(Background(), "0123", "refresh", "{}").second.Message(), refused);
  EXPECT_TRUE(ArgsLog().empty());
  // Refusals return before the dispatch event, so they leave no trace in the record.
  EXPECT_TRUE(Of(event::Kind::kToolDispatch).empty());
  // A closed instance.
  host_->ReleaseAppInstance(instance_.Token);
  // A released token is refused by the tool lookup, which comes first, so the message is the
  // general one and not "instance is closed".
  EXPECT_EQ(c_->MCPAppCallTool(Background(), instance_.Token, "refresh", "{}").second.Message(), refused);
  // Without a host.
  Options bare;
  auto none = Controller::New(std::move(bare));
  // The host is checked before the token, so a made-up token is enough here.
  EXPECT_EQ(none->MCPAppCallTool(Background(), "t", "refresh", "{}").second.Message(), "no MCP runtime");
  none->Close();
}

}  // namespace
}  // namespace tw::control
