// The chat's "/mcp" manager on a pseudo-terminal with three configured
// servers: server-everything over stdio and over streamable HTTP, and a
// stdio server that exits at once. Servers are connected, disabled and
// enabled again from the manager, the failed one's log is read, the
// configuration file opens in the user's editor and the terminal comes
// back as it was; "/mcp list" reports what is connected.

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "harness.h"
#include "plugin/node_peer_test.h"
#include "testing/mcp/peers.h"
#include "testing/pty_terminal.h"

namespace tw::e2e {
namespace {

class MCPManagerE2E : public RunE2E {
 protected:
  static ::testing::AssertionResult Submit(testing::PtyTerminal& t, const std::string& text) {
    if (Error err = t.Type(text)) return ::testing::AssertionFailure() << err.Message();
    if (Error err = t.Key("enter")) return ::testing::AssertionFailure() << err.Message();
    return ::testing::AssertionSuccess();
  }
  // Runs the detail screen's action with this label by its number.
  static ::testing::AssertionResult Choose(testing::PtyTerminal& t, const std::string& label) {
    const std::regex row("([1-9])\\. " + label);
    ::testing::AssertionResult shown =
        t.WaitFrame([&](const testing::TermScreen& s) { return std::regex_search(s.Text(), row); },
                    testing::PtyTerminal::kDefaultTimeout, label);
    if (!shown) return shown;
    std::smatch m;
    const std::string text = t.Text();
    std::regex_search(text, m, row);
    if (Error err = t.Type(m[1].str())) return ::testing::AssertionFailure() << err.Message();
    return ::testing::AssertionSuccess();
  }
  // Moves the list's selection one row at a time to the server's row.
  static ::testing::AssertionResult Select(testing::PtyTerminal& t, const std::string& name) {
    const std::string want = "\xe2\x80\xba " + name + " ";
    for (int moves = 0; moves < 8; ++moves) {
      const int at = t.Screen().FindRow("\xe2\x80\xba ");
      if (at >= 0 && t.Screen().FindRow(want) == at) return ::testing::AssertionSuccess();
      const int target = t.Screen().FindRow("    " + name + " ");
      if (Error err = t.Key(target >= 0 && target < at ? "up" : "down"))
        return ::testing::AssertionFailure() << err.Message();
      ::testing::AssertionResult moved =
          t.WaitFrame([&](const testing::TermScreen& s) { return s.FindRow("\xe2\x80\xba ") != at; });
      if (!moved) return moved;
    }
    return ::testing::AssertionFailure() << "no row " << name;
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }
};

TEST_F(MCPManagerE2E, ServersAreManagedInPlace) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-everything");
  const int port = plugin::testpeer::FreePort();
  ASSERT_GT(port, 0);
  plugin::testpeer::NodePeer peer;
  ASSERT_TRUE(peer.Start({script, "streamableHttp"}, {"PORT=" + std::to_string(port)}, {"listening on port"}));
  const std::string config = home_.Join("home/.tarnwick/config.toml");
  std::ofstream(config, std::ios::app) << "# the user's own comment\n"
                                       << "[[plugins]]\nname = \"everything\"\ncommand = \"node\"\nargs = ["
                                       << json::Quote(script) << "]\n"
                                       << "[[plugins]]\nname = \"remote\"\ntype = \"http\"\nurl = \"http://127.0.0.1:"
                                       << port << "/mcp\"\n"
                                       << "[[plugins]]\nname = \"broken\"\ncommand = \"sh\"\nargs = [\"-c\", "
                                       << "\"echo gone >&2; exit 3\"]\n";
  // The editor records the terminal's settings each time it is handed the
  // terminal.
  const std::string editor = home_.Join("editor.sh");
  const std::string record = home_.Join("stty.txt");
  std::ofstream(editor) << "#!/bin/sh\nstty -a >> " << record << "\necho ---- >> " << record << "\n";
  ::chmod(editor.c_str(), 0755);
  testing::PtyOptions o = ColourTerminal({}, ws_);
  testing::PtyTerminal::SetEnv(o.env, "EDITOR", editor);
  testing::PtyTerminal::SetEnv(o.env, "VISUAL", "");
  auto t = StartChatTerminal(std::move(o));
  ASSERT_TRUE(t);

  // The model starts the broken server; its start fails and is recorded.
  server_.Enqueue(StreamResponse(Sse({ToolCall("c1", "mcp__broken__connect", "{}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("c2", "mcp__broken__connect", "{}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Tried."), "[DONE]"})));
  ASSERT_TRUE(Submit(*t, "start broken"));
  ASSERT_TRUE(t->WaitText("Tried.")) << t->Screen().Dump();

  ASSERT_TRUE(Submit(*t, "/mcp"));
  ASSERT_TRUE(t->WaitText("Manage MCP servers")) << t->Screen().Dump();
  EXPECT_TRUE(t->WaitText("3 servers")) << t->Screen().Dump();
  EXPECT_TRUE(t->WaitText("Global MCPs (" + config + ")")) << t->Screen().Dump();
  // Connect both everything servers from their detail screens.
  for (const std::string name : {"everything", "remote"}) {
    ASSERT_TRUE(Select(*t, name)) << t->Screen().Dump();
    ASSERT_FALSE(t->Key("enter"));
    ASSERT_TRUE(Choose(*t, "Reconnect")) << t->Screen().Dump();
    ASSERT_TRUE(t->WaitText("Status:          \xe2\x9c\x93 connected", std::chrono::seconds(60))) << t->Screen().Dump();
    ASSERT_FALSE(t->Key("esc"));
    ASSERT_TRUE(t->WaitText("Enter for details")) << t->Screen().Dump();
  }
  ASSERT_TRUE(t->WaitFrame(
      [&](const testing::TermScreen& s) {
        return Count(s.Text(), "\xe2\x9c\x93 connected") == 2 && s.Contains("\xe2\x9c\x95 failed");
      },
      testing::PtyTerminal::kDefaultTimeout, "two connected, one failed"))
      << t->Screen().Dump();

  // The failed server: its detail offers Retry and its log.
  ASSERT_TRUE(Select(*t, "broken")) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("Broken MCP Server")) << t->Screen().Dump();
  EXPECT_TRUE(t->Screen().Contains("Retry")) << t->Screen().Dump();
  ASSERT_TRUE(Choose(*t, "View logs")) << t->Screen().Dump();
  ASSERT_TRUE(t->WaitText("broken logs")) << t->Screen().Dump();
  EXPECT_TRUE(t->Screen().Contains("stderr: gone")) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("esc"));
  ASSERT_TRUE(t->WaitText("Broken MCP Server")) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("esc"));
  ASSERT_TRUE(t->WaitText("Enter for details")) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("esc"));
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return !s.Contains("Manage MCP servers"); }))
      << t->Screen().Dump();

  // The report of what is connected.
  ASSERT_TRUE(Submit(*t, "/mcp list"));
  ASSERT_TRUE(t->WaitText("! broken (stdio)  MCP startup")) << t->Screen().Dump();
  // The report is taller than the screen: its head is a page up.
  // A line per connected server: the mark, its transport and counts.
  EXPECT_TRUE(t->WaitFrame([](const testing::TermScreen& s) {
    return std::regex_search(s.Text(),
                             std::regex("\xe2\x9c\x93 .* \\((stdio|http)\\)  [0-9]+ tools \xc2\xb7 [0-9]+ prompts"));
  })) << t->Screen().Dump();
  int pages = 0;
  for (; pages < 6 && !t->Screen().Contains("MCP servers (2)"); ++pages) {
    const std::string before = t->Screen().Text();
    ASSERT_FALSE(t->Key("pgup"));
    ASSERT_TRUE(t->WaitFrame([&](const testing::TermScreen& s) { return s.Text() != before; })) << t->Screen().Dump();
  }
  ASSERT_TRUE(t->Screen().Contains("MCP servers (2)")) << t->Screen().Dump();
  for (int i = 0; i < pages; ++i) ASSERT_FALSE(t->Key("pgdown"));
  ASSERT_TRUE(t->WaitText("! broken (stdio)  MCP startup")) << t->Screen().Dump();

  // The tools screen lists the server's tools.
  ASSERT_TRUE(Submit(*t, "/mcp tools everything"));
  ASSERT_TRUE(t->WaitText("everything tools")) << t->Screen().Dump();
  EXPECT_TRUE(t->Screen().Contains("  echo ")) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("q"));

  // Disabled for this session, then enabled and connected again.
  ASSERT_TRUE(Submit(*t, "/mcp show everything"));
  ASSERT_TRUE(Choose(*t, "Disable for this session")) << t->Screen().Dump();
  ASSERT_TRUE(t->WaitText("\xe2\x97\x8b disabled")) << t->Screen().Dump();
  ASSERT_TRUE(Choose(*t, "Enable and connect")) << t->Screen().Dump();
  ASSERT_TRUE(t->WaitText("Status:          \xe2\x9c\x93 connected", std::chrono::seconds(60))) << t->Screen().Dump();

  // The editor runs on the terminal twice; the screen comes back each time
  // and the editor finds the terminal in the same state.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Choose(*t, "Edit config")) << t->Screen().Dump();
    ASSERT_TRUE(t->WaitText("Everything MCP Server")) << t->Screen().Dump();
    ASSERT_TRUE(t->WaitFrame([&](const testing::TermScreen&) {
      std::ifstream in(record);
      std::stringstream ss;
      ss << in.rdbuf();
      return Count(ss.str(), "----") == i + 1;
    }));
  }
  ASSERT_FALSE(t->Key("q"));
  ASSERT_TRUE(t->WaitText("edit config: " + config)) << t->Screen().Dump();
  EXPECT_TRUE(t->Screen().Contains("disabled everything for this session")) << t->Screen().Dump();
  EXPECT_TRUE(t->Screen().Contains("connecting everything\xe2\x80\xa6")) << t->Screen().Dump();
  EXPECT_TRUE(t->Screen().Contains("connected everything \xe2\x80\x94")) << t->Screen().Dump();
  std::ifstream in(record);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string both = ss.str();
  const size_t cut = both.find("----\n");
  ASSERT_NE(cut, std::string::npos);
  EXPECT_EQ(both.substr(0, cut), both.substr(cut + 5, both.size() - cut - 10)) << both;

  QuitIdleChat(*t);
}

}  // namespace
}  // namespace tw::e2e
