#include "acp/client_io.h"

#include <future>

#include <gtest/gtest.h>

#include "acp/mcp_specs.h"
#include "acp/test_server.h"
#include "secrets/mask.h"

namespace tw::acp {
namespace {

ClientCapabilities caps(bool read, bool write, bool terminal) {
  ClientCapabilities c;
  c.fs.read_text_file = read;
  c.fs.write_text_file = write;
  c.terminal = terminal;
  return c;
}

struct TerminalTest : ::testing::Test {
  // Runs the command on its own thread; the test answers as the editor.
  std::future<tool::builtin::TerminalRunner::Outcome> run(const Context& ctx, Duration timeout,
                                                          std::optional<std::map<std::string, std::string>> env = {}) {
    return std::async(std::launch::async,
                      [this, ctx, timeout, env] { return io.RunCommand(ctx, "make test", "/w", timeout, env); });
  }
  // Expects the next request to be `method` and returns it.
  json::Value expect(std::string_view method) {
    json::Value msg = server.NextMessage();
    EXPECT_EQ(Member(msg, "method"), json::Quote(method)) << msg.Raw();
    return msg;
  }
  // Creates the terminal and returns after the wait_for_exit request.
  json::Value createAndWait() {
    server.Reply(expect("terminal/create"), R"({"terminalId":"t7"})");
    return expect("terminal/wait_for_exit");
  }

  TestServer server;
  clientIO io{&server.conn, "s1", caps(true, false, true)};
};

TEST_F(TerminalTest, ATimeOutKillsFetchesAndReleases) {
  auto running = run(Background(), std::chrono::seconds(2));
  json::Value create = expect("terminal/create");
  EXPECT_EQ(Member(create, "params"),
            R"({"sessionId":"s1","command":"make test","cwd":"/w","outputByteLimit":1048576})");
  server.Reply(create, R"({"terminalId":"t7"})");
  EXPECT_EQ(Member(expect("terminal/wait_for_exit"), "params"), R"({"sessionId":"s1","terminalId":"t7"})");
  // No answer: the wait ends with the time-out.
  server.Reply(expect("terminal/kill"), "null");
  server.Reply(expect("terminal/output"), R"({"output":"partial","truncated":false})");
  server.Reply(expect("terminal/release"), "null");
  tool::builtin::TerminalRunner::Outcome out = running.get();
  EXPECT_TRUE(out.ran);
  EXPECT_EQ(out.output, "partial");
  EXPECT_EQ(out.err.Message(), "command timed out after 2s (terminal killed)");
  EXPECT_NE(As<tool::builtin::TerminalTimeoutError>(out.err), nullptr);
}

TEST_F(TerminalTest, ExitStatusesBecomeErrors) {
  const struct {
    std::string wait_reply;
    std::string output_reply;
    std::string output;
    std::string err;
  } cases[] = {
      {"{}", R"({"output":"x","truncated":false,"exitStatus":{"exitCode":3,"signal":"SIGTERM"}})", "x",
       "exit status 3"},
      {"{}", R"({"output":"","truncated":false,"exitStatus":{"exitCode":0,"signal":"SIGTERM"}})", "",
       "terminated by signal SIGTERM"},
      {"{}", R"({"output":"ok","truncated":true,"exitStatus":{"exitCode":0}})",
       "ok\n…(output truncated by the client terminal)", ""},
      // An output reply without an exit status: the wait's reply tells it.
      {R"({"exitCode":3})", R"({"output":"y","truncated":false})", "y", "exit status 3"},
      {R"({"exitCode":0})", R"("not an object")", "", ""},
  };
  for (const auto& c : cases) {
    auto running = run(Background(), Duration::zero());
    server.Reply(createAndWait(), c.wait_reply);
    server.Reply(expect("terminal/output"), c.output_reply);
    server.Reply(expect("terminal/release"), "null");
    tool::builtin::TerminalRunner::Outcome out = running.get();
    EXPECT_TRUE(out.ran);
    EXPECT_EQ(out.output, c.output) << c.output_reply;
    EXPECT_EQ(out.err.Message(), c.err) << c.output_reply;
  }
}

TEST_F(TerminalTest, ACancelDuringTheWaitSendsNoKillButStillReleases) {
  auto [ctx, cancel] = WithCancel(Background());
  auto running =
      run(ctx, std::chrono::hours(1), std::map<std::string, std::string>{{"B", "2"}, {"A", "1"}, {" ", "x"}});
  json::Value create = expect("terminal/create");
  EXPECT_EQ(
      Member(create, "params"),
      R"({"sessionId":"s1","command":"make test","cwd":"/w","env":[{"name":"A","value":"1"},{"name":"B","value":"2"}],"outputByteLimit":1048576})");
  server.Reply(create, R"({"terminalId":"t7"})");
  expect("terminal/wait_for_exit");
  cancel();
  server.Reply(expect("terminal/output"), R"({"output":"half","truncated":false})");
  server.Reply(expect("terminal/release"), "null");
  tool::builtin::TerminalRunner::Outcome out = running.get();
  EXPECT_TRUE(out.ran);
  EXPECT_EQ(out.output, "half");
  EXPECT_TRUE(Is(out.err, kErrCanceled)) << out.err.Message();
}

TEST_F(TerminalTest, AFailedCreationLeavesTheCommandToTheCaller) {
  auto running = run(Background(), Duration::zero());
  server.ReplyError(expect("terminal/create"), "no terminals here");
  tool::builtin::TerminalRunner::Outcome out = running.get();
  EXPECT_FALSE(out.ran);
  EXPECT_FALSE(out.err);
  clientIO without(&server.conn, "s1", caps(true, true, false));
  EXPECT_FALSE(without.RunCommand(Background(), "ls", "", Duration::zero(), std::nullopt).ran);
}

TEST_F(TerminalTest, FilesGoThroughTheEditorWhenItOffersThem) {
  auto read = std::async(std::launch::async, [this] { return io.ReadTextFile(Background(), "/w/a.txt"); });
  json::Value req = expect("fs/read_text_file");
  EXPECT_EQ(Member(req, "params"), R"({"sessionId":"s1","path":"/w/a.txt"})");
  server.Reply(req, R"({"content":"unsaved"})");
  EXPECT_EQ(read.get(), "unsaved");

  auto failed = std::async(std::launch::async, [this] { return io.ReadTextFile(Background(), "/w/b.txt"); });
  server.ReplyError(expect("fs/read_text_file"), "no buffer");
  EXPECT_EQ(failed.get(), std::nullopt);

  // Reading is the editor's, writing stays local.
  EXPECT_FALSE(io.WriteTextFile(Background(), "/w/a.txt", "x").handled);
  clientIO writer(&server.conn, "s1", caps(false, true, false));
  EXPECT_EQ(writer.ReadTextFile(Background(), "/w/a.txt"), std::nullopt);
  auto write = std::async(std::launch::async, [&] { return writer.WriteTextFile(Background(), "/w/a.txt", "new"); });
  server.ReplyError(expect("fs/write_text_file"), "read-only buffer");
  tool::builtin::FileOverlay::WriteOutcome w = write.get();
  EXPECT_TRUE(w.handled);
  EXPECT_EQ(w.err.Message(), "read-only buffer");
  EXPECT_EQ(writer.FileOverlayIdentity(), "acp:s1:" + writer.RecoveryIdentity());
  EXPECT_NE(writer.RecoveryIdentity(), io.RecoveryIdentity());
}

MCPServerSpec server(std::string name, std::string type, std::string command, std::string url) {
  MCPServerSpec s;
  s.name = std::move(name);
  s.type = std::move(type);
  s.command = std::move(command);
  s.url = std::move(url);
  return s;
}

TEST(MCPSpecsTest, TransportsAndTheirRequirements) {
  const struct {
    MCPServerSpec in;
    std::string type;  // or the error
    bool ok;
  } cases[] = {
      {server(" n ", "", " npx ", ""), "stdio", true},
      {server("n", " SSE ", "", " https://x/sse "), "sse", true},
      {server("n", "Streamable-HTTP", "", "https://x/mcp"), "http", true},
      {server("n", "streamable_http", "", "https://x/mcp"), "http", true},
      {server("n", "websocket", "", "wss://x"), R"(MCP server "n" uses unsupported transport "websocket")", false},
      {server(" ", "websocket", "", ""), "MCP server name is required", false},
      {server("n", "http", "", "  "), R"(MCP server "n" url is required)", false},
      {server("n", "stdio", "  ", ""), R"(MCP server "n" command is required)", false},
  };
  for (const auto& c : cases) {
    Result<std::vector<plugin::Spec>> specs = mcpSpecs({c.in}, "/w/p");
    if (!c.ok) {
      ASSERT_FALSE(specs.ok()) << c.type;
      EXPECT_EQ(specs.error().Message(), c.type);
      continue;
    }
    ASSERT_TRUE(specs.ok()) << specs.error().Message();
    ASSERT_EQ(specs->size(), 1u);
    EXPECT_EQ((*specs)[0].Type, c.type);
    EXPECT_EQ((*specs)[0].Name, "n");
    EXPECT_EQ((*specs)[0].Dir, "/w/p");
    EXPECT_EQ((*specs)[0].WorkspaceRoot, "/w/p");
  }
  Result<std::vector<plugin::Spec>> none = mcpSpecs({}, "/w");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(MCPSpecsTest, EnvAndHeaderValuesAreMaskedFromThenOn) {
  MCPServerSpec s = server("gh", "", "npx", " https://x ");
  s.args = {" --flag "};
  s.env.values = {{"GITHUB_TOKEN", "ghp_editorsecretvalue1"}};
  Result<std::vector<plugin::Spec>> specs = mcpSpecs({s}, "/w");
  ASSERT_TRUE(specs.ok());
  EXPECT_EQ((*specs)[0].Args, std::vector<std::string>{" --flag "});
  EXPECT_EQ((*specs)[0].URL, "https://x");
  EXPECT_EQ((*specs)[0].Env.at("GITHUB_TOKEN"), "ghp_editorsecretvalue1");
  EXPECT_EQ(secrets::Masker().String("token ghp_editorsecretvalue1 used").find("ghp_editorsecretvalue1"),
            std::string::npos);
}

}  // namespace
}  // namespace tw::acp
