// A configured MCP server in `tarnwick run`: reached through its connect
// tool before it starts, started on first use, its real tools registered on
// a later round and from the schema cache in the next run (never offered
// directly: use_capability lists them), and no server process left behind;
// a server whose answer never ends fails that call and the run goes on; no
// server outlives a run killed during a call, and a server whose call timed
// out is replaced by a fresh process for the next call.

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/strings.h"
#include "config/mcp_activation.h"
#include "config/mcp_json.h"
#include "mcp_run.h"
#include "testing/child_process.h"
#include "testing/mcp/peers.h"
#include "testing/wait.h"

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
  // The first connect waits for the start (up to 5 s, which a loaded
  // machine may need more than); the next call finds the server connected.
  const std::string connected = LastContent(1);
  if (connected.find("is still initializing after 5s") == std::string::npos) {
    EXPECT_NE(
        connected.find("MCP server \"everything\" is connected; its real tools are now available on the next turn"),
        std::string::npos)
        << connected;
  }
  EXPECT_NE(LastContent(2).find("MCP server \"everything\" is connected"), std::string::npos) << LastContent(2);
  EXPECT_EQ(r.answer, "Echo: hi");
  EXPECT_TRUE(r.retried.empty()) << r.retried.front();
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

TEST_F(MCPE2E, AnAnswerThatNeverEndsFailsTheCallNamingTheServerAndTheRunGoesOn) {
  const std::string tools = home_.Join("endless-tools.json");
  std::ofstream(tools) << R"([{"name":"endless","inputSchema":{"type":"object"}}])";
  // A small limit keeps the test quick; the program's own is 64 MiB.
  std::ofstream(home_.Join("home/.tarnwick/config.toml"), std::ios::app)
      << "[tools]\nmax_server_message_bytes = 1048576\n"
      << "[[plugins]]\nname = \"endless\"\ncommand = " << json::Quote(tw::testing::ScriptedMCPServer()) << "\nargs = ["
      << json::Quote(R"({"toolsFile":)" + json::Quote(tools) + "}") << "]\n";
  server_.Enqueue(StreamResponse(Sse({ToolCall("c1", "mcp__endless__connect", "{}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("c2", "mcp__endless__connect", "{}"), "[DONE]"})));
  CalledThrough r = CallUntilAnswered({"run", "Use the server"}, "mcp__endless__endless", "{}");
  ASSERT_EQ(r.outcome.code, 0) << r.outcome.err;
  // The model's next round got the failure, and the run ended after the
  // round that followed it.
  ASSERT_EQ(server_.request_count(), r.answered + 2);
  const std::string failure =
      "MCP server \"endless\" sent a message over 1048576 bytes; its connection was closed "
      "(tools.max_server_message_bytes sets the limit)";
  EXPECT_NE(r.answer.find(failure), std::string::npos) << r.answer;
  EXPECT_NE((r.outcome.out + r.outcome.err).find("MCP server \"endless\" sent a message over 1048576 bytes"),
            std::string::npos)
      << r.outcome.out << r.outcome.err;
  EXPECT_NE(r.outcome.out.find("Done."), std::string::npos) << r.outcome.out;
  EXPECT_EQ(ProcessesWith(tw::testing::ScriptedMCPServer()), 0);
}

// A zombie waiting for init counts as gone.
bool processGone(pid_t pid) {
  return testing::ProcessGone(pid);
}

std::vector<pid_t> pidsIn(const std::string& file) {
  std::vector<pid_t> out;
  std::ifstream in(file);
  for (long pid = 0; in >> pid;) out.push_back(static_cast<pid_t>(pid));
  return out;
}

// A run killed with SIGKILL during a call leaves its stdio server running
// nowhere, also one started through a shell that waits for it (the server
// itself is then not the run's child), and one that ignores the end of its
// input: they end as soon as the kernel has delivered the run's death.
class MCPKilledRunE2E : public MCPE2E, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Start, MCPKilledRunE2E, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "ThroughShell" : "Direct"; });

TEST_P(MCPKilledRunE2E, NoServerOutlivesARunKilledDuringACall) {
  const bool wrapped = GetParam();
  const std::string tools = home_.Join("slow-tools.json");
  std::ofstream(tools) << R"([{"name":"slow","inputSchema":{"type":"object"}}])";
  const std::string pid_file = home_.Join("server.pid");
  const std::string shell_pid_file = home_.Join("shell.pid");
  const std::string log = home_.Join("server.log");
  const std::string script = R"({"toolsFile":)" + json::Quote(tools) + R"(,"pidFile":)" + json::Quote(pid_file) +
                             R"(,"log":)" + json::Quote(log) + R"(,"ignoreEOF":true})";
  std::string entry;
  if (wrapped) {
    const std::string line =
        "echo $$ > '" + shell_pid_file + "'; '" + tw::testing::ScriptedMCPServer() + "' '" + script + "'; exit $?";
    entry = "command = \"/bin/sh\"\nargs = [\"-c\", " + json::Quote(line) + "]\n";
  } else {
    entry = "command = " + json::Quote(tw::testing::ScriptedMCPServer()) + "\nargs = [" + json::Quote(script) + "]\n";
  }
  std::ofstream(home_.Join("home/.tarnwick/config.toml"), std::ios::app) << "[[plugins]]\nname = \"hold\"\n" << entry;
  server_.Enqueue(StreamResponse(Sse({ToolCall("c1", "mcp__hold__connect", "{}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("c2", "mcp__hold__connect", "{}"), "[DONE]"})));
  // Asked until the call reaches the server, which never answers it.
  for (int i = 0; i < 200; ++i) {
    server_.Enqueue(StreamResponse(Sse({ToolCall("s" + std::to_string(i), "mcp__hold__slow", "{}"), "[DONE]"})));
  }
  Process run({"run", "Hold on"}, ws_);
  const bool calling = tw::testing::Eventually([&] {
    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find("tools/call slow") != std::string::npos;
  });
  std::vector<pid_t> pids = pidsIn(pid_file);
  if (wrapped) {
    const std::vector<pid_t> shell = pidsIn(shell_pid_file);
    pids.insert(pids.end(), shell.begin(), shell.end());
  }
  run.Signal(SIGKILL);
  (void)run.Wait();
  ASSERT_TRUE(calling) << "the call never reached the server";
  ASSERT_EQ(pids.size(), wrapped ? 2u : 1u);
  // Through the shell the server is its child, not the run's.
  if (wrapped) {
    EXPECT_NE(pids[0], pids[1]);
  }
  for (pid_t pid : pids) {
    EXPECT_TRUE(tw::testing::Eventually([&] { return processGone(pid); }, std::chrono::seconds(30)))
        << pid << " outlived the killed run";
    ::kill(pid, SIGKILL);
  }
}

// A call that times out leaves a server that may never answer again: its
// process is ended, and the next call starts a fresh one, which answers.
TEST_F(MCPE2E, AServerWhoseCallTimedOutIsNotReused) {
  const std::string tools = home_.Join("tools.json");
  std::ofstream(tools) << R"([{"name":"slow","inputSchema":{"type":"object"}},)"
                       << R"({"name":"echo","inputSchema":{"type":"object"}}])";
  const std::string pid_file = home_.Join("server.pid");
  const std::string script =
      R"({"toolsFile":)" + json::Quote(tools) + R"(,"pidFile":)" + json::Quote(pid_file) + R"(,"ignoreEOF":true})";
  std::ofstream(home_.Join("home/.tarnwick/config.toml"), std::ios::app)
      << "[[plugins]]\nname = \"stuck\"\ncommand = " << json::Quote(tw::testing::ScriptedMCPServer()) << "\nargs = ["
      << json::Quote(script) << "]\ncall_timeout_seconds = 1\n";
  server_.Enqueue(StreamResponse(Sse({ToolCall("c1", "mcp__stuck__connect", "{}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("c2", "mcp__stuck__connect", "{}"), "[DONE]"})));
  CalledThrough r = CallEachUntilAnswered({"run", "Use the server"},
                                          {{"mcp__stuck__slow", "{}"}, {"mcp__stuck__echo", R"({"message":"hi"})"}});
  ASSERT_EQ(r.outcome.code, 0) << r.outcome.err;
  ASSERT_EQ(r.answers.size(), 2u);
  EXPECT_NE(r.answers[0].find("MCP tool \"stuck.slow\" timed out after 1s"), std::string::npos) << r.answers[0];
  EXPECT_EQ(r.answers[1], "Echo: hi");
  const std::vector<pid_t> pids = pidsIn(pid_file);
  ASSERT_EQ(pids.size(), 2u) << "the answer came from the server that hung";
  EXPECT_NE(pids[0], pids[1]);
  for (pid_t pid : pids) EXPECT_TRUE(tw::testing::Eventually([&] { return processGone(pid); })) << pid;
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
