// The chat's "/status" and "/export" on a 100x30 pseudo-terminal read back
// through a terminal emulator: the status block's rows in order, and the
// conversation written as Markdown into the workspace.

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "base/strings.h"
#include "harness.h"
#include "proc/command.h"
#include "testing/chat_screen.h"
#include "testing/mcp/peers.h"
#include "testing/pty_terminal.h"

namespace tw {
namespace {

using namespace e2e;

class ChatReportE2E : public RunE2E {
 protected:
  // unmoved: the data home is where HOME puts it (TARNWICK_HOME blank), as
  // the cc-switch import needs.
  std::unique_ptr<testing::PtyTerminal> Start(bool unmoved = false) {
    testing::PtyOptions o = ColourTerminal({}, ws_);
    if (unmoved) testing::PtyTerminal::SetEnv(o.env, "TARNWICK_HOME", "");
    return StartChatTerminal(std::move(o));
  }

  // The names of the workspace's "session-*.md" files.
  std::vector<std::string> Exports() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(ws_.c_str());
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (HasPrefix(n, "session-") && HasSuffix(n, ".md")) out.push_back(n);
    }
    ::closedir(d);
    return out;
  }
};

TEST_F(ChatReportE2E, StatusShowsTheRowsInOrder) {
  auto t = Start();
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Type("/status"));
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba /status"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("Session status"));
  ASSERT_TRUE(t->WaitText("  config     "));
  const testing::TermScreen s = t->Screen();
  const int head = s.FindRow("Session status");
  const int mode = s.FindRow("  mode       ");
  const int model = s.FindRow("  model      ");
  const int config = s.FindRow("  config     ");
  ASSERT_GE(head, 0) << s.Dump();
  EXPECT_EQ(mode, head + 1) << s.Dump();
  EXPECT_GT(model, mode) << s.Dump();
  EXPECT_GT(config, model) << s.Dump();
  EXPECT_NE(s.Row(config).find("~/.tarnwick/config.toml"), std::string::npos) << s.Dump();
  QuitIdleChat(*t);
}

TEST_F(ChatReportE2E, ExportWritesTheConversationIntoTheWorkspace) {
  server_.Enqueue(StreamResponse(Sse({Answer("The answer is forty-two."), "[DONE]"})));
  auto t = Start();
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Type("What is the answer?"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("forty-two"));
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return !testing::ChatWorking(s); }));
  ASSERT_FALSE(t->Type("/export"));
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba /export"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("session exported to"));
  const std::vector<std::string> files = Exports();
  ASSERT_EQ(files.size(), 1u);
  // "session-YYYYMMDD-HHMMSS.md"
  EXPECT_EQ(files[0].size(), 26u) << files[0];
  EXPECT_EQ(files[0][16], '-') << files[0];
  const std::string path = ws_ + "/" + files[0];
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::ifstream in(path);
  const std::string doc((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(doc,
            "# tarnwick session\n\n## User\n\nWhat is the answer?\n\n## Assistant\n\nThe answer is forty-two.\n\n");
  QuitIdleChat(*t);
}

// "/mcp add" connects the server in the running session and saves it in the
// user's file; the next turn can call its tools (reached by name or through
// use_capability, not offered directly).
TEST_F(ChatReportE2E, McpAddConnectsAndSavesTheServer) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-everything");
  auto t = Start();
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Type("/mcp add ev -- node " + script));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("saved to global config (available next message)"));
  const testing::TermScreen s = t->Screen();
  const int row = s.FindRow("connected ev \xe2\x80\x94 ");
  ASSERT_GE(row, 0) << s.Dump();
  const std::string line = s.Row(row);
  const size_t at = line.find("\xe2\x80\x94 ") + 4;
  const int tools = std::atoi(line.c_str() + at);
  EXPECT_GT(tools, 0) << line;
  std::ifstream cfg(home_.Join("home/.tarnwick/config.toml"));
  const std::string text((std::istreambuf_iterator<char>(cfg)), {});
  EXPECT_NE(text.find("name    = \"ev\""), std::string::npos) << text;
  EXPECT_NE(text.find(script), std::string::npos) << text;

  // Once initialised the server announces a changed tool list; until the
  // refresh has taken it in, its tools answer with a request to retry. A
  // turn per attempt, until the echo goes through.
  for (int attempt = 1;; ++attempt) {
    ASSERT_LE(attempt, 40) << "the server's tools never answered";
    const size_t first = server_.requests().size();
    const std::string done = "Echoed (" + std::to_string(attempt) + ").";
    server_.Enqueue(StreamResponse(
        Sse({ToolCall("e" + std::to_string(attempt), "mcp__ev__echo", R"({"message":"hi"})"), "[DONE]"})));
    server_.Enqueue(StreamResponse(Sse({Answer(done), "[DONE]"})));
    ASSERT_FALSE(t->Type("echo " + std::to_string(attempt)));
    ASSERT_FALSE(t->Key("enter"));
    ASSERT_TRUE(t->WaitText(done));
    ASSERT_EQ(server_.requests().size(), first + 2);
    if (server_.requests()[first + 1].body.find("Echo: hi") != std::string::npos) break;
  }
  QuitIdleChat(*t);
}

// "/mcp import" lists the servers cc-switch switches on for this program;
// "enter" imports the ticked one into the user's file and connects it.
TEST_F(ChatReportE2E, McpImportFromCCSwitch) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-everything");
  const std::string dir = home_.Join("home/.cc-switch");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string cfg = "{\"command\":\"node\",\"args\":[" + json::Quote(script) + "]}";
  std::string sql = "CREATE TABLE mcp_servers (id TEXT, name TEXT, server_config TEXT, enabled_tarnwick INTEGER);";
  sql += "INSERT INTO mcp_servers VALUES ('ev', 'Everything', '" + cfg + "', 1);";
  sql +=
      "INSERT INTO mcp_servers VALUES ('old', 'Old', '{\"type\":\"http\",\"url\":\"https://old.example/mcp\","
      "\"headers\":{\"X\":\"y\"}}', 1);";
  proc::Cmd mk = proc::Command("sqlite3", {dir + "/cc-switch.db", sql});
  ASSERT_TRUE(mk.Output().ok());

  auto t = Start(true);
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Type("/mcp import"));
  ASSERT_TRUE(t->WaitText("\xe2\x80\xba /mcp import"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("Import MCP from cc-switch"));
  ASSERT_TRUE(t->WaitText("[ ] old"));
  EXPECT_GE(t->Screen().FindRow("[x] ev"), 0) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("enter"));
  // The notice wraps at the terminal's width.
  ASSERT_TRUE(
      t->WaitText("imported 1 selected MCP servers from cc-switch (1 added, 0 updated, 1 connected, 0 failed,"));
  EXPECT_TRUE(t->WaitText("skipped)"));
  std::ifstream in(home_.Join("home/.tarnwick/config.toml"));
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find(script), std::string::npos) << text;
  EXPECT_EQ(text.find("old.example"), std::string::npos) << text;
  QuitIdleChat(*t);
}

}  // namespace
}  // namespace tw
