// A project's `.mcp.json` server (the real filesystem server of
// testing/mcp-peers) is approved the three ways a user has: `tarnwick mcp
// enable`, `tarnwick trust` and the chat's /mcp manager on a
// pseudo-terminal. Until then a run's call is refused before anything
// starts; after it, the call of the next run reaches the server, whether
// the project names the server's program by its path or runs it with node.
// `trust --revoke` takes the approval back.

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "mcp_run.h"
#include "testing/mcp/peers.h"
#include "testing/pty_terminal.h"

namespace tw::e2e {
namespace {

constexpr std::string_view kFilesystemPeer = "@modelcontextprotocol/server-filesystem";

class MCPProjectApprovalE2E : public MCPRunE2E {
 protected:
  // The project's one server `name`, declared with `decl` (a JSON object).
  void Declare(const std::string& name, const std::string& decl) {
    std::ofstream(JoinPath(ws_, ".mcp.json")) << R"({"mcpServers":{)" << json::Quote(name) << ":" << decl << "}}";
  }
  // The server's program by the path npm links it under.
  static std::string FilesystemBin() {
    return std::string(TW_MCP_PEERS_DIR) + "/node_modules/.bin/mcp-server-filesystem";
  }
  std::string ByPath() const {
    return R"({"command":)" + json::Quote(FilesystemBin()) + R"(,"args":[)" + json::Quote(ws_) + "]}";
  }
  std::string ByNode(const std::string& script) const {
    return R"({"command":"node","args":[)" + json::Quote(script) + "," + json::Quote(ws_) + "]}";
  }
  // A run whose model starts the server and calls its tool until it
  // answers; the tool's last answer.
  std::string CallServer(const std::string& name) {
    server_.Enqueue(StreamResponse(Sse({ToolCall("c1", "mcp__" + name + "__connect", "{}"), "[DONE]"})));
    server_.Enqueue(StreamResponse(Sse({ToolCall("c2", "mcp__" + name + "__connect", "{}"), "[DONE]"})));
    CalledThrough r =
        CallUntilAnswered({"run", "List the directories"}, "mcp__" + name + "__list_allowed_directories", "{}");
    EXPECT_EQ(r.outcome.code, 0) << r.outcome.err;
    return r.answer;
  }
  std::string ListLine(const std::string& name) {
    Outcome o = Run({"mcp", "list"});
    EXPECT_EQ(o.code, 0) << o.err;
    for (const std::string& l : Split(o.out, "\n")) {
      if (l.starts_with(name + " ")) return l;
    }
    return o.out;
  }
  static constexpr std::string_view kBlocked = "is blocked before process or network startup";
};

TEST_F(MCPProjectApprovalE2E, McpEnableApprovesWhatTheNextRunStarts) {
  TW_REQUIRE_MCP_PEER(script, kFilesystemPeer);
  struct Case {
    std::string name, decl;
  };
  const Case cases[] = {{"bypath", ByPath()}, {"bynode", ByNode(script)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Declare(c.name, c.decl);
    EXPECT_NE(ListLine(c.name).find("[awaiting_user_decision]"), std::string::npos) << ListLine(c.name);
    Outcome on = Run({"mcp", "enable", c.name});
    ASSERT_EQ(on.code, 0) << on.err;
    EXPECT_NE(on.out.find("approved for " + ws_ + ": "), std::string::npos) << on.out;
    EXPECT_NE(ListLine(c.name).find("[enabled]"), std::string::npos) << ListLine(c.name);
    const std::string answer = CallServer(c.name);
    EXPECT_EQ(answer.find(kBlocked), std::string::npos) << answer;
    EXPECT_NE(answer.find(ws_), std::string::npos) << answer;
  }
}

TEST_F(MCPProjectApprovalE2E, TrustListsTheServerApprovesItAndRevokesIt) {
  TW_REQUIRE_MCP_PEER(script, kFilesystemPeer);
  Declare("pm", ByPath());
  Outcome o = Run({"trust"});
  EXPECT_EQ(o.code, 1) << o.out;
  EXPECT_NE(
      o.out.find("  [mcp] pm\n      " + FilesystemBin() + " " + ws_ + "\n      declared in: " + ws_ + "/.mcp.json\n"),
      std::string::npos)
      << o.out;
  EXPECT_TRUE(o.out.ends_with("Nothing approved. Review them, then run `tarnwick trust --yes` here to approve.\n"))
      << o.out;

  o = Run({"trust", "--yes"});
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_TRUE(o.out.ends_with("Approved. Any change to them needs approval again.\n")) << o.out;
  EXPECT_NE(ListLine("pm").find("[enabled]"), std::string::npos) << ListLine("pm");
  o = Run({"trust"});
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.out, "Nothing in " + ws_ + " is waiting for approval.\n");
  const std::string answer = CallServer("pm");
  EXPECT_EQ(answer.find(kBlocked), std::string::npos) << answer;
  EXPECT_NE(answer.find(ws_), std::string::npos) << answer;

  o = Run({"trust", "--revoke"});
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_NE(ListLine("pm").find("[awaiting_user_decision]"), std::string::npos) << ListLine("pm");
  EXPECT_EQ(Run({"trust"}).code, 1);
}

// A server approved once, whose program then changes, waits again.
TEST_F(MCPProjectApprovalE2E, AChangedProgramWaitsForApprovalAgain) {
  const std::string program = JoinPath(ws_, "srv.sh");
  std::ofstream(program) << "#!/bin/sh\nexit 0\n";
  fs::permissions(program, fs::perms::owner_all);
  Declare("local", R"({"command":"./srv.sh"})");
  ASSERT_EQ(Run({"trust", "--yes"}).code, 0);
  EXPECT_EQ(Run({"trust"}).code, 0);
  std::ofstream(program, std::ios::app) << "# changed\n";
  Outcome o = Run({"trust"});
  EXPECT_EQ(o.code, 1) << o.out;
  EXPECT_NE(o.out.find("  [mcp] local\n"), std::string::npos) << o.out;
}

class MCPProjectManagerE2E : public MCPProjectApprovalE2E {
 protected:
  static ::testing::AssertionResult Submit(testing::PtyTerminal& t, const std::string& text) {
    if (Error err = t.Type(text)) return ::testing::AssertionFailure() << err.Message();
    if (Error err = t.Key("enter")) return ::testing::AssertionFailure() << err.Message();
    return ::testing::AssertionSuccess();
  }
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
};

// The manager shows the project's server waiting for approval, approves and
// connects it; the chat's next call reaches it, and so does the next run's.
TEST_F(MCPProjectManagerE2E, TheManagerApprovesAndConnects) {
  TW_REQUIRE_MCP_PEER(script, kFilesystemPeer);
  Declare("pm", ByPath());
  auto t = StartChatTerminal(ColourTerminal({}, ws_));
  ASSERT_TRUE(t);
  ASSERT_TRUE(Submit(*t, "/mcp"));
  ASSERT_TRUE(t->WaitText("Project MCPs")) << t->Screen().Dump();
  ASSERT_TRUE(t->WaitText("awaiting your approval")) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("Pm MCP Server")) << t->Screen().Dump();
  EXPECT_TRUE(t->Screen().Contains("mcp-server-filesystem")) << t->Screen().Dump();
  ASSERT_TRUE(Choose(*t, "Approve and connect")) << t->Screen().Dump();
  ASSERT_TRUE(t->WaitText("Status:          \xe2\x9c\x93 connected", std::chrono::seconds(60))) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("esc"));
  ASSERT_TRUE(t->WaitText("Enter for details")) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("esc"));
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return !s.Contains("Manage MCP servers"); }))
      << t->Screen().Dump();

  const size_t first = server_.request_count();
  server_.Enqueue(StreamResponse(Sse({ToolCall("l1", "mcp__pm__list_allowed_directories", "{}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Listed."), "[DONE]"})));
  ASSERT_TRUE(Submit(*t, "list the directories"));
  ASSERT_TRUE(t->WaitText("Listed.")) << t->Screen().Dump();
  ASSERT_EQ(server_.request_count(), first + 2);
  const std::string chat_answer = LastContent(first + 1);
  EXPECT_EQ(chat_answer.find(kBlocked), std::string::npos) << chat_answer;
  EXPECT_NE(chat_answer.find(ws_), std::string::npos) << chat_answer;
  QuitIdleChat(*t);

  EXPECT_NE(ListLine("pm").find("[enabled]"), std::string::npos) << ListLine("pm");
  const std::string answer = CallServer("pm");
  EXPECT_EQ(answer.find(kBlocked), std::string::npos) << answer;
  EXPECT_NE(answer.find(ws_), std::string::npos) << answer;
}

}  // namespace
}  // namespace tw::e2e
