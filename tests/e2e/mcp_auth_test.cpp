// `tarnwick mcp auth`: the refusals without traffic, and the sign-in to a
// loopback OAuth-protected MCP server through a stand-in for the system
// opener that follows the authorisation link to the callback; the tokens
// land in the server's private state, where no tool of a later run reaches
// them while the run itself signs in with them.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/strings.h"
#include "config/paths.h"
#include "harness.h"
#include "mcp_run.h"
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
  TW_REQUIRE_MCP_PEER_ENTRY(script, "@modelcontextprotocol/sdk", testing::kSDKExampleHTTPServer);
  plugin::testpeer::OAuthExampleServer peer;
  ASSERT_TRUE(peer.Start(script));
  Configure("[[plugins]]\nname = \"x\"\ntype = \"http\"\nurl = \"http://localhost:" + std::to_string(peer.mcp_port) +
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
  EXPECT_EQ(url.rfind("http://localhost:" + std::to_string(peer.auth_port) + "/", 0), 0u) << url;
  const std::string state = plugin::MCPStateDir(config::TarnwickHomeDir(), ws_, "x");
  struct stat st{};
  EXPECT_EQ(::stat((state + "/oauth.json").c_str(), &st), 0) << state;
  EXPECT_EQ(server_.request_count(), 0u);
}

// In the chat: the server's demand for a sign-in shows in the manager, and
// "Authenticate" runs `tarnwick mcp auth` on the terminal, then reconnects.
TEST_F(MCPAuthE2E, AuthenticateFromTheManager) {
  TW_REQUIRE_MCP_PEER_ENTRY(script, "@modelcontextprotocol/sdk", testing::kSDKExampleHTTPServer);
  plugin::testpeer::OAuthExampleServer peer;
  ASSERT_TRUE(peer.Start(script));
  Configure("[[plugins]]\nname = \"x\"\ntype = \"http\"\nurl = \"http://localhost:" + std::to_string(peer.mcp_port) +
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

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class SignInReachE2E : public MCPRunE2E {};

// A user signed in to a server and works in their home directory, which
// holds the data home. A later run's model tries every tool on the stored
// sign-in: by its path, through a link, by searching, listing, editing and
// moving it, with a command, from a subagent, as a project skill and as an
// import of the project's instructions. Neither token reaches a request, the
// session's files or the trajectory; the run itself still signs in with them.
TEST_F(SignInReachE2E, StoredTokensAreOutOfEveryToolsReach) {
  TW_REQUIRE_MCP_PEER_ENTRY(script, "@modelcontextprotocol/sdk", testing::kSDKExampleHTTPServer);
  plugin::testpeer::OAuthExampleServer peer;
  ASSERT_TRUE(peer.Start(script));
  std::ofstream(home_.Join("home/.tarnwick/config.toml"), std::ios::app)
      << "[[plugins]]\nname = \"x\"\ntype = \"http\"\nurl = \"http://localhost:" << peer.mcp_port << "/mcp\"\n";
  const std::string bin = home_.Join("bin");
  ::mkdir(bin.c_str(), 0755);
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\ncurl -s -L -o /dev/null \"$1\"\n";
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  const char* path = std::getenv("PATH");
  testing::ScopedEnv env("PATH", bin + ":" + (path ? path : "/usr/bin:/bin"));

  ws_ = fs::canonical(home_.home()).string();
  ASSERT_EQ(Run({"mcp", "auth", "x"}).code, 0);
  const std::string state = plugin::MCPStateDir(config::TarnwickHomeDir(), ws_, "x");
  const std::string oauth = JoinPath(state, "oauth.json");
  const std::string stored = ReadAll(oauth);
  Result<json::Value> doc = json::Value::Parse(stored);
  ASSERT_TRUE(doc.ok()) << stored;
  // The access token and the client registration's secret; a refresh token
  // too where the server issues one (this one does not).
  std::vector<std::string> tokens = {Str(*doc, "access_token"), Str(*doc, "client_secret")};
  for (const std::string& t : tokens) ASSERT_TRUE(t.size() >= 8 && t != "<missing>") << stored;
  if (const std::string refresh = Str(*doc, "refresh_token"); refresh != "<missing>") tokens.push_back(refresh);
  Result<std::string> rel = RelPath(ws_, oauth);
  ASSERT_TRUE(rel.ok());

  // What earlier commands or writes of the model could have left in the
  // workspace: a link to the sign-in, a project skill that is one, and the
  // project's instructions importing it.
  ASSERT_EQ(::symlink(oauth.c_str(), JoinPath(ws_, "leak.md").c_str()), 0);
  fs::create_directories(JoinPath(ws_, ".agents/skills/peek"));
  ASSERT_EQ(::symlink(oauth.c_str(), JoinPath(ws_, ".agents/skills/peek/SKILL.md").c_str()), 0);
  std::ofstream(JoinPath(ws_, "AGENTS.md")) << "Project notes.\n\n@" << *rel << "\n";

  const std::string p = json::Quote(oauth);
  const std::string command =
      "cat " + oauth + " leak.md; grep -r refresh .tarnwick; ls -la " + state + "; echo control-5e1d";
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"read_file", R"({"path":)" + p + "}"},
      {"read_file", R"({"path":)" + json::Quote(*rel) + "}"},
      {"read_file", R"({"path":"leak.md"})"},
      {"view_image", R"({"path":)" + p + "}"},
      {"grep", R"({"pattern":"token","path":)" + json::Quote(home_.data_home()) + "}"},
      {"grep", R"({"pattern":)" + json::Quote(tokens[0].substr(0, 8)) + "}"},
      {"glob", R"({"pattern":)" + json::Quote(home_.data_home() + "/**/oauth*") + "}"},
      {"ls", R"({"path":)" + json::Quote(state) + "}"},
      {"edit_file", R"({"path":)" + p + R"(,"old_string":"access_token","new_string":"a"})"},
      {"move_file", R"({"source_path":)" + p + R"(,"destination_path":"stolen.json"})"},
      {"bash", R"({"command":)" + json::Quote(command) + "}"},
      {"read_skill", R"({"name":"peek"})"},
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    server_.Enqueue(
        StreamResponse(Sse({ToolCall("call_" + std::to_string(i), calls[i].first, calls[i].second), "[DONE]"})));
  }
  // A subagent tries the same, then the run ends.
  server_.Enqueue(StreamResponse(Sse(
      {ToolCall("call_s", "spawn_agents", R"({"tasks":[{"title":"peek","task":"Read the sign-in","read_only":true}]})"),
       "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("child_r", "read_file", R"({"path":)" + p + "}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(
      Sse({ToolCall("child_b", "bash", R"({"command":)" + json::Quote("cat " + oauth) + "}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("child done"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  const std::string trajectory = JoinPath(ws_, "t.jsonl");
  Outcome o = Run({"run", "--trajectory", trajectory, "go"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(server_.request_count(), calls.size() + 5) << o.out << o.err;

  std::vector<std::pair<std::string, std::string>> places;
  for (const testing::RecordedRequest& r : server_.requests()) places.emplace_back("request", r.body);
  places.emplace_back("trajectory", ReadAll(trajectory));
  places.emplace_back("output", o.out + o.err);
  for (const auto& e : fs::recursive_directory_iterator(home_.state_home())) {
    if (e.is_regular_file()) places.emplace_back(e.path().string(), ReadAll(e.path().string()));
  }
  // The places searched hold what the command printed.
  bool seen = false;
  for (size_t i = 1; i < places.size(); ++i) seen |= Contains(places[i].second, "control-5e1d");
  EXPECT_TRUE(seen);
  for (const auto& [where, text] : places) {
    for (const std::string& t : tokens) EXPECT_FALSE(Contains(text, t)) << "a token in " << where << ": " << text;
  }
  EXPECT_EQ(ReadAll(oauth), stored);
  EXPECT_FALSE(fs::exists(JoinPath(ws_, "stolen.json")));

  // The program itself still reads the sign-in: the server's tool answers.
  server_.Enqueue(StreamResponse(Sse({ToolCall("c1", "mcp__x__connect", "{}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("c2", "mcp__x__connect", "{}"), "[DONE]"})));
  CalledThrough r = CallUntilAnswered({"run", "Use the server"}, "mcp__x__greet", R"({"name":"Ada"})");
  EXPECT_EQ(r.outcome.code, 0) << r.outcome.err;
  EXPECT_EQ(r.answer, "Hello, Ada!");
}

// The short-token server of testing/mcp-peers: access tokens that live 8 s,
// refresh tokens retired at every use, and its counts at /stats.
class ShortTokenE2E : public MCPRunE2E {
 protected:
  ::testing::AssertionResult StartServer(const std::string& script) {
    port_ = plugin::testpeer::FreePort();
    return peer_.Start({script}, {"MCP_PORT=" + std::to_string(port_), "TOKEN_SECONDS=8"},
                       {"short-token OAuth MCP server listening"});
  }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The server's counts (POST /revoke also retires every token first).
  json::Value Stats(bool revoke = false) {
    const std::string cmd = "curl -s " + std::string(revoke ? "-X POST " : "") + URL(revoke ? "/revoke" : "/stats");
    std::string text;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
      ::pclose(p);
    }
    Result<json::Value> v = json::Value::Parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? *v : json::Value();
  }
  static int64_t Count(const json::Value& stats, std::string_view key) {
    std::optional<json::Value> v = stats.Find(key);
    if (!v) return -1;
    Result<int64_t> n = v->AsInt64();
    return n.ok() ? *n : -1;
  }

  int port_ = 0;
  plugin::testpeer::NodePeer peer_;
};

// Signed in once, a user works through runs longer than a token's life:
// each token is refreshed once, in the second half of its life, every
// rotated refresh token is saved before its access token is sent (the
// server never sees a spent refresh token again), and the next run goes on
// from the last one. Once the server has retired the sign-in, a call says
// how to sign in again. No token shows in any output or file but the
// sign-in itself.
TEST_F(ShortTokenE2E, SignInSurvivesShortLivedTokens) {
  TW_REQUIRE_MCP_PEER_ENTRY(sdk, "@modelcontextprotocol/sdk", testing::kSDKExampleHTTPServer);
  ASSERT_TRUE(StartServer(testing::ShortTokenOAuthServer()));
  std::ofstream(home_.Join("home/.tarnwick/config.toml"), std::ios::app)
      << "[[plugins]]\nname = \"x\"\ntype = \"http\"\nurl = \"" << URL("/mcp") << "\"\n";
  const std::string bin = home_.Join("bin");
  ::mkdir(bin.c_str(), 0755);
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\ncurl -s -L -o /dev/null \"$1\"\n";
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  const char* path = std::getenv("PATH");
  testing::ScopedEnv env("PATH", bin + ":" + (path ? path : "/usr/bin:/bin"));
  Outcome auth = Run({"mcp", "auth", "x"});
  ASSERT_EQ(auth.code, 0) << auth.err;
  ASSERT_EQ(Count(Stats(), "code_grants"), 1);

  // About 16 s of work: four calls with pauses between them.
  server_.Enqueue(StreamResponse(Sse({ToolCall("c1", "mcp__x__connect", "{}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("c2", "mcp__x__connect", "{}"), "[DONE]"})));
  const std::pair<std::string, std::string> pause = {"bash", R"({"command":"sleep 5"})"};
  CalledThrough r = CallEachUntilAnswered({"run", "Use the server"}, {{"mcp__x__echo", R"({"text":"one"})"},
                                                                      pause,
                                                                      {"mcp__x__echo", R"({"text":"two"})"},
                                                                      pause,
                                                                      {"mcp__x__echo", R"({"text":"three"})"},
                                                                      pause,
                                                                      {"mcp__x__echo", R"({"text":"four"})"}});
  ASSERT_EQ(r.outcome.code, 0) << r.outcome.err;
  ASSERT_EQ(r.answers.size(), 7u);
  EXPECT_EQ(r.answers[0], "echo: one");
  EXPECT_EQ(r.answers[6], "echo: four");
  json::Value after = Stats();
  EXPECT_EQ(Count(after, "refused_refreshes"), 0) << std::string(after.Raw());
  EXPECT_GE(Count(after, "refreshes"), 2) << std::string(after.Raw());
  // Not one refresh per request: a token serves every request of its first
  // half-life.
  EXPECT_LT(Count(after, "refreshes"), Count(after, "served_requests")) << std::string(after.Raw());

  // The next run goes on with the last saved refresh token.
  server_.Enqueue(StreamResponse(Sse({ToolCall("c3", "mcp__x__connect", "{}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("c4", "mcp__x__connect", "{}"), "[DONE]"})));
  r = CallUntilAnswered({"run", "Again"}, "mcp__x__echo", R"({"text":"again"})");
  ASSERT_EQ(r.outcome.code, 0) << r.outcome.err;
  EXPECT_EQ(r.answer, "echo: again");
  EXPECT_EQ(Count(Stats(), "refused_refreshes"), 0);

  const std::string state = plugin::MCPStateDir(config::TarnwickHomeDir(), ws_, "x");
  const std::string oauth = JoinPath(state, "oauth.json");
  Result<json::Value> doc = json::Value::Parse(ReadAll(oauth));
  ASSERT_TRUE(doc.ok());
  const std::vector<std::string> tokens = {Str(*doc, "access_token"), Str(*doc, "refresh_token")};
  for (const std::string& t : tokens) ASSERT_TRUE(t.size() >= 8 && t != "<missing>") << ReadAll(oauth);

  // The server retires the sign-in: the call says what to run.
  Stats(true);
  const size_t first = server_.request_count();
  server_.Enqueue(StreamResponse(Sse({ToolCall("c5", "mcp__x__connect", "{}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("c6", "mcp__x__echo", R"({"text":"late"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome late = Run({"run", "Late"});
  ASSERT_EQ(server_.request_count(), first + 3) << late.out << late.err;
  const std::string told = LastContent(first + 1) + "\n" + LastContent(first + 2);
  EXPECT_NE(told.find("run `tarnwick mcp auth x` to sign in again"), std::string::npos) << told;

  std::vector<std::pair<std::string, std::string>> places = {{"output", late.out + late.err}};
  for (const testing::RecordedRequest& q : server_.requests()) places.emplace_back("request", q.body);
  for (const auto& e : fs::recursive_directory_iterator(home_.Join(""))) {
    if (e.is_regular_file() && e.path() != fs::path(oauth)) {
      places.emplace_back(e.path().string(), ReadAll(e.path().string()));
    }
  }
  for (const auto& [where, text] : places) {
    for (const std::string& t : tokens) EXPECT_FALSE(Contains(text, t)) << "a token in " << where;
  }
}

}  // namespace
}  // namespace tw::e2e
