// What the chat's "/mcp" manager and "/mcp list" say of configured servers
// before, while and after they run, with real npm servers: tools known from
// an earlier session's schema cache, servers not started yet, and a server
// killed while idle.

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "mcp_run.h"
#include "testing/child_process.h"
#include "testing/mcp/peers.h"
#include "testing/pty_terminal.h"
#include "testing/wait.h"

namespace tw::e2e {
namespace {

// The processes whose command line holds `marker` and that descend from
// `ancestor`.
std::vector<pid_t> descendantsRunning(pid_t ancestor, const std::string& marker) {
  auto parentOf = [](pid_t pid) -> pid_t {
    const std::optional<testing::ProcStat> s = testing::ReadProcStat(pid);
    return s ? s->parent : 0;
  };
  std::vector<pid_t> out;
  for (pid_t pid : testing::ProcessesMentioning(marker)) {
    for (pid_t p = parentOf(pid); p > 1; p = parentOf(p)) {
      if (p == ancestor) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

class MCPStatesE2E : public MCPRunE2E {
 protected:
  static ::testing::AssertionResult Submit(testing::PtyTerminal& t, const std::string& text) {
    if (Error err = t.Type(text)) return ::testing::AssertionFailure() << err.Message();
    if (Error err = t.Key("enter")) return ::testing::AssertionFailure() << err.Message();
    return ::testing::AssertionSuccess();
  }
};

// Three configured servers, two of which an earlier run used. Before the
// chat starts any, "/mcp list" and the manager list all three, the two with
// the tools their last start listed; a server killed while idle (and that
// cannot start again) is not shown connected.
TEST_F(MCPStatesE2E, ManagerShowsTrueStates) {
  TW_REQUIRE_MCP_PEER(everything, "@modelcontextprotocol/server-everything");
  TW_REQUIRE_MCP_PEER(filesystem, "@modelcontextprotocol/server-filesystem");
  // everything starts through a script the test later breaks.
  const std::string launcher = home_.Join("everything.sh");
  std::ofstream(launcher) << "#!/bin/sh\nexec node " << everything << " stdio\n";
  ::chmod(launcher.c_str(), 0755);
  std::ofstream(home_.Join("home/.tarnwick/config.toml"), std::ios::app)
      << "[[plugins]]\nname = \"everything\"\ncommand = " << json::Quote(launcher) << "\n"
      << "[[plugins]]\nname = \"files\"\ncommand = \"node\"\nargs = [" << json::Quote(filesystem) << ", "
      << json::Quote(ws_) << "]\n"
      << "[[plugins]]\nname = \"spare\"\ncommand = \"node\"\nargs = [" << json::Quote(everything) << ", \"stdio\"]\n";
  server_.Enqueue(StreamResponse(Sse({ToolCall("c1", "mcp__everything__connect", "{}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("c2", "mcp__everything__connect", "{}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("c3", "mcp__files__connect", "{}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("c4", "mcp__files__connect", "{}"), "[DONE]"})));
  CalledThrough r = CallEachUntilAnswered({"run", "Use them"}, {{"mcp__everything__echo", R"({"message":"hi"})"},
                                                                {"mcp__files__list_allowed_directories", "{}"}});
  ASSERT_EQ(r.outcome.code, 0) << r.outcome.err;

  auto t = StartChatTerminal(ColourTerminal({}, ws_));
  ASSERT_TRUE(t);
  const std::regex everything_cached(
      "\xe2\x97\x8b everything \\(stdio\\)  [1-9][0-9]* tools \xc2\xb7 starts on first use");
  const std::regex files_cached("\xe2\x97\x8b files \\(stdio\\)  [1-9][0-9]* tools \xc2\xb7 starts on first use");
  ASSERT_TRUE(Submit(*t, "/mcp list"));
  ASSERT_TRUE(t->WaitText("\xe2\x97\x8b spare (stdio)  starts on first use")) << t->Screen().Dump();
  std::string text = t->Screen().Text();
  EXPECT_TRUE(std::regex_search(text, everything_cached)) << t->Screen().Dump();
  EXPECT_TRUE(std::regex_search(text, files_cached)) << t->Screen().Dump();
  EXPECT_FALSE(t->Screen().Contains("no MCP servers configured")) << t->Screen().Dump();

  ASSERT_TRUE(Submit(*t, "/mcp"));
  ASSERT_TRUE(t->WaitText("3 servers")) << t->Screen().Dump();
  const std::regex cached_row(
      "(everything|files) +\xc2\xb7 stdio \xc2\xb7 \xe2\x97\x8b starts on first use \xc2\xb7 [1-9][0-9]* tools");
  text = t->Screen().Text();
  EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), cached_row), std::sregex_iterator()), 2)
      << t->Screen().Dump();
  EXPECT_TRUE(t->Screen().Contains(
      "spare                        \xc2\xb7 stdio \xc2\xb7 \xe2\x97\x8b starts on first use \xc2\xb7 0 tools"))
      << t->Screen().Dump();
  EXPECT_FALSE(t->Screen().Contains("preparing in background")) << t->Screen().Dump();
  // The cached tools are there to view.
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("View tools")) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("q"));
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return !s.Contains("Manage MCP servers"); }))
      << t->Screen().Dump();

  // The model uses everything (until a call answers).
  for (int i = 0; i < 20; ++i) {
    server_.Enqueue(StreamResponse(
        Sse({ToolCall("e" + std::to_string(i), "mcp__everything__echo", R"({"message":"again"})"), "[DONE]"})));
  }
  const size_t before = server_.request_count();
  server_.Enqueue(StreamResponse(Sse({Answer("Echoed."), "[DONE]"})));
  ASSERT_TRUE(Submit(*t, "echo again"));
  ASSERT_TRUE(t->WaitText("Echoed.", std::chrono::seconds(120))) << t->Screen().Dump();
  bool echoed = false;
  for (size_t i = before + 1; i < server_.request_count(); ++i) echoed |= LastContent(i) == "Echo: again";
  ASSERT_TRUE(echoed) << LastContent(server_.request_count() - 1);

  // Killed while idle, and its launcher broken: it cannot come back.
  std::ofstream(launcher, std::ios::trunc) << "#!/bin/sh\nexit 1\n";
  const std::vector<pid_t> pids = descendantsRunning(t->pid(), everything);
  ASSERT_EQ(pids.size(), 1u);
  ::kill(pids[0], SIGKILL);
  ASSERT_TRUE(Submit(*t, "/mcp"));
  ASSERT_TRUE(t->WaitText("3 servers")) << t->Screen().Dump();
  const std::regex down("everything +\xc2\xb7 stdio \xc2\xb7 (\xe2\x97\x8c connecting|\xe2\x9c\x95 failed)");
  // The manager shows what it read when it opened (the program may not
  // have seen the end yet): "r" reads again, once a frame has had its time.
  bool seen = false;
  for (int i = 0; i < 60 && !seen; ++i) {
    seen = t->WaitFrame([&](const testing::TermScreen& s) { return std::regex_search(s.Text(), down); },
                        std::chrono::seconds(1), "down")
               .operator bool();
    if (!seen) {
      ASSERT_FALSE(t->Key("r"));
    }
  }
  EXPECT_TRUE(seen) << t->Screen().Dump();
  EXPECT_FALSE(t->Screen().Contains("\xe2\x9c\x93 connected")) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("q"));
  ASSERT_TRUE(t->WaitFrame([](const testing::TermScreen& s) { return !s.Contains("Manage MCP servers"); }))
      << t->Screen().Dump();
  QuitIdleChat(*t);
}

// An @server:uri reference in a `run` prompt, before the server has
// started: the run starts it, reads the resource and the model gets it with
// the prompt, as in the chat.
TEST_F(MCPStatesE2E, ResourceReferencesReachTheModelInRun) {
  TW_REQUIRE_MCP_PEER(everything, "@modelcontextprotocol/server-everything");
  std::ofstream(home_.Join("home/.tarnwick/config.toml"), std::ios::app)
      << "[[plugins]]\nname = \"everything\"\ncommand = \"node\"\nargs = [" << json::Quote(everything)
      << ", \"stdio\"]\n";
  server_.Enqueue(StreamResponse(Sse({Answer("Read it."), "[DONE]"})));
  Outcome o = Run({"run", "Summarize @everything:demo://resource/static/document/architecture.md please"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(server_.request_count(), 1u);
  const std::string sent = LastContent(0);
  EXPECT_NE(sent.find("Everything Server \xe2\x80\x93 Architecture"), std::string::npos) << sent;
  EXPECT_NE(sent.find("@everything:demo://resource/static/document/architecture.md"), std::string::npos) << sent;

  // A resource the server does not have is named in a notice; the prompt
  // still goes.
  server_.Enqueue(StreamResponse(Sse({Answer("No such."), "[DONE]"})));
  o = Run({"run", "Read @everything:demo://resource/static/document/missing.md"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE((o.out + o.err).find("missing.md"), std::string::npos) << o.out << o.err;
}

// An MCP prompt listed as /mcp__<server>__<prompt> runs as a slash command
// in the chat: its text goes to the model, with its arguments.
TEST_F(MCPStatesE2E, PromptsRunAsSlashCommandsInTheChat) {
  TW_REQUIRE_MCP_PEER(everything, "@modelcontextprotocol/server-everything");
  std::ofstream(home_.Join("home/.tarnwick/config.toml"), std::ios::app)
      << "[[plugins]]\nname = \"everything\"\ncommand = \"node\"\nargs = [" << json::Quote(everything)
      << ", \"stdio\"]\n";
  auto t = StartChatTerminal(ColourTerminal({}, ws_));
  ASSERT_TRUE(t);
  // The server connects on the model's first call.
  server_.Enqueue(StreamResponse(Sse({ToolCall("c1", "mcp__everything__connect", "{}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("c2", "mcp__everything__connect", "{}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Connected."), "[DONE]"})));
  ASSERT_TRUE(Submit(*t, "connect everything"));
  ASSERT_TRUE(t->WaitText("Connected.")) << t->Screen().Dump();
  ASSERT_TRUE(testing::Eventually([&] {
    if (!Submit(*t, "/mcp list")) return false;
    return t->WaitText("/mcp__everything__simple-prompt", std::chrono::seconds(2)).operator bool();
  })) << t->Screen().Dump();

  const size_t first = server_.request_count();
  server_.Enqueue(StreamResponse(Sse({Answer("Simple done."), "[DONE]"})));
  ASSERT_TRUE(Submit(*t, "/mcp__everything__simple-prompt"));
  ASSERT_TRUE(t->WaitText("Simple done.")) << t->Screen().Dump();
  ASSERT_EQ(server_.request_count(), first + 1);
  EXPECT_EQ(LastContent(first), "This is a simple prompt without arguments.");
  EXPECT_FALSE(t->Screen().Contains("unknown command")) << t->Screen().Dump();

  server_.Enqueue(StreamResponse(Sse({Answer("Weather done."), "[DONE]"})));
  ASSERT_TRUE(Submit(*t, "/mcp__everything__args-prompt Paris"));
  ASSERT_TRUE(t->WaitText("Weather done.")) << t->Screen().Dump();
  ASSERT_EQ(server_.request_count(), first + 2);
  EXPECT_EQ(LastContent(first + 1), "What's weather in Paris?");

  ASSERT_TRUE(Submit(*t, "/mcp__everything__nosuch"));
  ASSERT_TRUE(t->WaitText("error: unknown command: /mcp__everything__nosuch")) << t->Screen().Dump();
  EXPECT_EQ(server_.request_count(), first + 2);
  QuitIdleChat(*t);
}

}  // namespace
}  // namespace tw::e2e
