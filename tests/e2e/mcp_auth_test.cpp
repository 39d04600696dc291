// `tarnwick mcp auth`: the refusals without traffic, and the sign-in to a
// loopback OAuth-protected MCP server through a stand-in for the system
// opener that follows the authorisation link to the callback; the tokens
// land in the server's private state.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "config/paths.h"
#include "harness.h"
#include "plugin/launch_approval.h"
#include "plugin/node_peer_test.h"
#include "testing/mcp/peers.h"
#include "testing/pty_terminal.h"
#include "testing/scoped_env.h"

namespace tw::e2e {
namespace {

class MCPAuthE2E : public RunE2E {
 protected:
  void Configure(const std::string& text) {
    std::ofstream(home_.Join("home/.tarnwick/config.toml"), std::ios::app) << text;
  }
};

TEST_F(MCPAuthE2E, Refusals) {
  Configure("[[plugins]]\nname = \"local\"\ncommand = \"node\"\nargs = [\"x.js\"]\n");
  Outcome usage = Run({"mcp", "auth"});
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.err, "usage: tarnwick mcp auth <name>\n");
  Outcome local = Run({"mcp", "authorize", " local "});
  EXPECT_EQ(local.code, 1);
  EXPECT_EQ(local.err,
            "MCP OAuth is only available for Streamable HTTP MCP servers without configured authentication\n");
  Outcome missing = Run({"mcp", "auth", "Local"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "no MCP server named \"Local\" in config\n");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(MCPAuthE2E, SignsInThroughTheBrowserOpener) {
  const std::string script = std::string(TW_MCP_PEERS_DIR) +
                             "/node_modules/@modelcontextprotocol/sdk/dist/esm/examples/server/simpleStreamableHttp.js";
  if (::access(script.c_str(), R_OK) != 0) {
    if (testing::MCPPeersRequired()) FAIL() << "MCP peer @modelcontextprotocol/sdk missing";
    GTEST_SKIP() << "MCP peer @modelcontextprotocol/sdk missing (scripts/setup installs it)";
  }
  const int mcp_port = plugin::testpeer::FreePort();
  const int auth_port = plugin::testpeer::FreePort();
  ASSERT_TRUE(mcp_port > 0 && auth_port > 0 && mcp_port != auth_port);
  plugin::testpeer::NodePeer peer;
  ASSERT_TRUE(peer.Start({script, "--oauth"},
                         {"MCP_PORT=" + std::to_string(mcp_port), "MCP_AUTH_PORT=" + std::to_string(auth_port)},
                         {"MCP Streamable HTTP Server listening on port", "OAuth Authorization Server listening"}));
  Configure("[[plugins]]\nname = \"x\"\ntype = \"http\"\nurl = \"http://localhost:" + std::to_string(mcp_port) +
            "/mcp\"\n");
  // The opener stand-in: the consent page redirects to the callback.
  const std::string bin = home_.Join("bin");
  ::mkdir(bin.c_str(), 0755);
  const std::string opened = home_.Join("opened.txt");
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\necho \"$1\" > " << opened << "\ncurl -s -L -o /dev/null \"$1\"\n";
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  const char* path = std::getenv("PATH");
  testing::ScopedEnv env("PATH", bin + ":" + (path ? path : "/usr/bin:/bin"));

  Outcome o = Run({"mcp", "auth", "x"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "authorized MCP server \"x\" \xe2\x80\x94 run `tarnwick mcp retry x` or reconnect it in the current "
            "session\n");
  std::ifstream link(opened);
  std::string url;
  std::getline(link, url);
  EXPECT_EQ(url.rfind("http://localhost:" + std::to_string(auth_port) + "/", 0), 0u) << url;
  const std::string state = plugin::MCPStateDir(config::TarnwickHomeDir(), ws_, "x");
  struct stat st{};
  EXPECT_EQ(::stat((state + "/oauth.json").c_str(), &st), 0) << state;
  EXPECT_EQ(server_.request_count(), 0u);
}

// In the chat: the server's demand for a sign-in shows in the manager, and
// "Authenticate" runs `tarnwick mcp auth` on the terminal, then reconnects.
TEST_F(MCPAuthE2E, AuthenticateFromTheManager) {
  const std::string script = std::string(TW_MCP_PEERS_DIR) +
                             "/node_modules/@modelcontextprotocol/sdk/dist/esm/examples/server/simpleStreamableHttp.js";
  if (::access(script.c_str(), R_OK) != 0) {
    if (testing::MCPPeersRequired()) FAIL() << "MCP peer @modelcontextprotocol/sdk missing";
    GTEST_SKIP() << "MCP peer @modelcontextprotocol/sdk missing (scripts/setup installs it)";
  }
  const int mcp_port = plugin::testpeer::FreePort();
  const int auth_port = plugin::testpeer::FreePort();
  ASSERT_TRUE(mcp_port > 0 && auth_port > 0 && mcp_port != auth_port);
  plugin::testpeer::NodePeer peer;
  ASSERT_TRUE(peer.Start({script, "--oauth"},
                         {"MCP_PORT=" + std::to_string(mcp_port), "MCP_AUTH_PORT=" + std::to_string(auth_port)},
                         {"MCP Streamable HTTP Server listening on port", "OAuth Authorization Server listening"}));
  Configure("[[plugins]]\nname = \"x\"\ntype = \"http\"\nurl = \"http://localhost:" + std::to_string(mcp_port) +
            "/mcp\"\n");
  const std::string bin = home_.Join("bin");
  ::mkdir(bin.c_str(), 0755);
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\ncurl -s -L -o /dev/null \"$1\"\n";
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  testing::PtyOptions o = ColourTerminal({}, ws_);
  const char* path = std::getenv("PATH");
  testing::PtyTerminal::SetEnv(o.env, "PATH", bin + ":" + (path ? path : "/usr/bin:/bin"));
  auto t = StartChatTerminal(std::move(o));
  ASSERT_TRUE(t);
  server_.Enqueue(StreamResponse(Sse({ToolCall("c1", "mcp__x__connect", "{}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("c2", "mcp__x__connect", "{}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Tried."), "[DONE]"})));
  ASSERT_FALSE(t->Type("start x"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("Tried.")) << t->Screen().Dump();

  ASSERT_FALSE(t->Type("/mcp show x"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("\xe2\x9a\xa0 needs authentication")) << t->Screen().Dump();
  EXPECT_TRUE(t->Screen().Contains("\xe2\x9c\x95 not authenticated")) << t->Screen().Dump();
  EXPECT_TRUE(t->Screen().Contains("1. Authenticate")) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("Status:          \xe2\x9c\x93 connected", std::chrono::seconds(60))) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("q"));
  ASSERT_TRUE(t->WaitText("authorized and connected x \xe2\x80\x94 ")) << t->Screen().Dump();
  EXPECT_TRUE(t->Screen().Contains("tools (available next message)")) << t->Screen().Dump();
  QuitIdleChat(*t);
}

}  // namespace
}  // namespace tw::e2e
