// A strict connection over the standard streams of a real peer: the MCP
// "everything" server of testing/mcp-peers speaks newline-delimited
// JSON-RPC, as users' MCP servers and extension sidecars do.

#include <dirent.h>
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>

#include "base/strings.h"
#include "proc/command.h"
#include "proc/group.h"
#include "rpcwire/conn.h"
#include "testing/mcp/peers.h"
#include "testing/wait.h"

namespace tw::rpcwire {
namespace {

using ::testing::HasSubstr;

std::set<std::string> openDescriptors() {
  std::set<std::string> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == std::to_string(own)) continue;
    fds.insert(name);
  }
  ::closedir(d);
  return fds;
}

TEST(PeerTest, EverythingServerOverStdio) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-everything");
  const std::set<std::string> before = openDescriptors();
  proc::Process child;
  {
    proc::Cmd cmd = proc::Command("node", {script, "stdio"});
    proc::SetProcessGroupKill(cmd);
    Result<fileutil::UniqueFd> to_child = cmd.StdinPipe();
    Result<fileutil::UniqueFd> from_child = cmd.StdoutPipe();
    ASSERT_TRUE(to_child.ok() && from_child.ok());
    ASSERT_FALSE(cmd.Start());
    child = cmd.process();

    Options o;
    o.name = "everything";
    o.strict_jsonrpc = true;
    o.max_inbound_bytes = kExtensionFrameBytes;
    o.max_outbound_bytes = kExtensionFrameBytes;
    o.max_queued_notifications = 256;
    o.max_write_stall = std::chrono::seconds(10);
    Conn conn(std::move(*from_child), std::move(*to_child), o);
    auto served = std::async(std::launch::async, [&] { return conn.Serve(Background()); });

    // Declaring roots and sampling makes the server ask us for both; we
    // registered neither.
    Result<json::RawMessage> init =
        conn.Request(Background(), "initialize",
                     json::RawMessage(R"({"protocolVersion":"2025-06-18","capabilities":{"roots":{},"sampling":{}},)"
                                      R"("clientInfo":{"name":"rpcwire-test","version":"1"}})"));
    ASSERT_TRUE(init.ok()) << init.error().Message();
    EXPECT_THAT(init->str(), HasSubstr("\"serverInfo\""));
    ASSERT_FALSE(conn.Notify("notifications/initialized", json::RawMessage("{}")));

    Result<json::RawMessage> tools = conn.Request(Background(), "tools/list", json::RawMessage("{}"));
    ASSERT_TRUE(tools.ok()) << tools.error().Message();
    EXPECT_THAT(tools->str(), HasSubstr("\"name\":\"echo\""));

    Result<json::RawMessage> echo = conn.Request(
        Background(), "tools/call", json::RawMessage(R"({"name":"echo","arguments":{"message":"a<b>&c"}})"));
    ASSERT_TRUE(echo.ok()) << echo.error().Message();
    EXPECT_THAT(echo->str(), HasSubstr("Echo: a<b>&c"));

    // The server's own request comes back to it as method not found.
    Result<json::RawMessage> sampled = conn.Request(
        Background(), "tools/call",
        json::RawMessage(R"({"name":"trigger-sampling-request","arguments":{"prompt":"hi","maxTokens":5}})"));
    const std::string text = sampled.ok() ? sampled->str() : sampled.error().Message();
    EXPECT_THAT(text, HasSubstr("-32601"));
    EXPECT_THAT(text, HasSubstr("method not found: sampling/createMessage"));

    // The end: the server is stopped, its output ends, Serve returns.
    ASSERT_FALSE(child.SignalGroup(SIGTERM));
    EXPECT_FALSE(served.get());
    Error waited = cmd.Wait();
    (void)waited;  // ended by the signal
    Result<json::RawMessage> after = conn.Request(Background(), "tools/list");
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().Message(), "everything: connection closed");
  }
  EXPECT_TRUE(child.Reaped());
  EXPECT_TRUE(testing::Eventually([&] { return openDescriptors() == before; }));
}

}  // namespace
}  // namespace tw::rpcwire
