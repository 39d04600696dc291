// A configured streamable HTTP MCP server in `tarnwick run`: its tools are
// called like a stdio server's; one behind OAuth asks for a sign-in until
// the user has signed in on the same data home.

#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/paths.h"
#include "mcp_run.h"
#include "netclient/http.h"
#include "plugin/launch_approval.h"
#include "plugin/node_peer_test.h"
#include "plugin/oauth_authorize.h"
#include "plugin/spec.h"
#include "testing/mcp/peers.h"

namespace tw::e2e {
namespace {

class MCPHTTPE2E : public MCPRunE2E {
 protected:
  void Configure(const std::string& url) {
    std::ofstream(home_.Join("home/.tarnwick/config.toml"), std::ios::app)
        << "[[plugins]]\nname = \"remote\"\ntype = \"http\"\nurl = " << json::Quote(url) << "\n";
  }
  // A run that starts the server on first use and calls one of its tools
  // until it answers; the tool's answer.
  std::string CallThrough(const std::string& tool, const std::string& args) {
    server_.Enqueue(StreamResponse(Sse({ToolCall("c1", "mcp__remote__connect", "{}"), "[DONE]"})));
    server_.Enqueue(StreamResponse(Sse({ToolCall("c2", "mcp__remote__connect", "{}"), "[DONE]"})));
    CalledThrough r = CallUntilAnswered({"run", "--output-format", "json", "Use the server"}, tool, args);
    EXPECT_EQ(r.outcome.code, 0) << r.outcome.err;
    EXPECT_EQ(server_.request_count(), r.answered + 2);
    return r.answer;
  }
};

TEST_F(MCPHTTPE2E, StreamableHTTPServerToolIsCalled) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-everything");
  const int port = plugin::testpeer::FreePort();
  ASSERT_GT(port, 0);
  plugin::testpeer::NodePeer peer;
  ASSERT_TRUE(peer.Start({script, "streamableHttp"}, {"PORT=" + std::to_string(port)}, {"listening on port"}));
  Configure("http://127.0.0.1:" + std::to_string(port) + "/mcp");
  EXPECT_EQ(CallThrough("mcp__remote__echo", R"({"message":"hi"})"), "Echo: hi");
}

TEST_F(MCPHTTPE2E, OAuthServerAsksForASignInUntilOneIsStored) {
  TW_REQUIRE_MCP_PEER_ENTRY(script, "@modelcontextprotocol/sdk", testing::kSDKExampleHTTPServer);
  plugin::testpeer::OAuthExampleServer peer;
  ASSERT_TRUE(peer.Start(script));
  const std::string url = peer.MCPURL();
  Configure(url);

  // Without a sign-in the start fails with the server's demand for one.
  const size_t first = server_.request_count();
  server_.Enqueue(StreamResponse(Sse({ToolCall("c1", "mcp__remote__connect", "{}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("c2", "mcp__remote__connect", "{}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "json", "Use the server"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(server_.request_count(), first + 3);
  EXPECT_NE(LastContent(first + 2).find("MCP OAuth authorization is required"), std::string::npos)
      << LastContent(first + 2);

  // The user signs in on the same data home (the browser follows the
  // authorisation server's redirect to the callback).
  plugin::Spec spec;
  spec.Name = "remote";
  spec.Type = "http";
  spec.URL = url;
  spec.StateDir = plugin::MCPStateDir(config::TarnwickHomeDir(), ws_, "remote");
  Error err = plugin::AuthorizeHTTPMCP(
      Background(),
      [](const std::string& u) {
        std::thread([u] {
          netclient::Client c = netclient::DefaultClient().WithoutRedirects();
          Result<netclient::Response> consent = c.Do(Background(), netclient::Request{.method = "GET", .url = u});
          if (!consent.ok()) return;
          const std::string next = consent->header.Get("Location");
          consent->Close();
          Result<netclient::Response> done = c.Do(Background(), netclient::Request{.method = "GET", .url = next});
          if (done.ok()) done->Close();
        }).join();
        return Error();
      },
      spec);
  ASSERT_FALSE(err) << err.Message();

  EXPECT_EQ(CallThrough("mcp__remote__greet", R"({"name":"Ada"})"), "Hello, Ada!");
}

}  // namespace
}  // namespace tw::e2e
