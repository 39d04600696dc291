// The server driven by the editor side of the protocol's own SDK.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include "base/json.h"

#include "base/read_file.h"
#include "testing/acp_peers.h"
#include "testing/child_process.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"

namespace tw::acp {
namespace {

// One printed message of the client script.
struct Message {
  std::string kind;    // "got" or "sent"
  std::string method;  //
  json::Value body;    // params, result or error
};

// Runs one scenario of the client script under node; what follows "--" is the command line of the
// agent that the script talks to. With sessions set, the agent keeps its sessions there, so
// several runs can share them.
std::vector<Message> runScenario(const std::string& script, const std::string& scenario,
                                 const std::string& sessions = "") {
  std::vector<std::string> argv = {"node", script, scenario, "--", testing::ACPTestAgent()};
  if (!sessions.empty()) {
    argv.push_back("--sessions");
    argv.push_back(sessions);
  }
  testing::CommandResult r = testing::RunCommand(argv);
  // EXPECT and not ASSERT, since a fatal assertion can be used only in a function that returns
  // void. The messages printed before a failure are still collected.
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  std::vector<Message> out;
  size_t at = 0;
  while (at < r.out.size()) {
    size_t nl = r.out.find('\n', at);
    // A last line without a newline runs to the end of the text; at then moves past the size and
    // the loop ends.
    if (nl == std::string::npos) nl = r.out.size();
    Result<json::Value> v = json::Value::Parse(std::string_view(r.out).substr(at, nl - at));
    at = nl + 1;
    // Output that is not JSON is skipped, so stray text from the script does not shift the indexes
    // the tests use.
    if (!v.ok()) continue;
    Message m;
    if (auto got = v->Find("got")) {
      m.kind = "got";
      m.method = std::string(got->AsString());
      m.body = v->Find("params").value_or(json::Value());
    } else if (auto sent = v->Find("sent")) {
      m.kind = "sent";
      m.method = std::string(sent->AsString());
      // A reply holds either a result or an error; the result is preferred, and null stands in
      // when neither is there.
      m.body = v->Find("result") ? *v->Find("result") : v->Find("error").value_or(json::Value());
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Follows the keys and returns the raw JSON text, so strings keep their quotes and numbers compare
// as "1". The marker for a missing key is not valid JSON and cannot be mistaken for a value. An
// empty path returns the whole document.
std::string at(const json::Value& v, std::initializer_list<std::string_view> path) {
  json::Value cur = v;
  for (std::string_view key : path) {
    std::optional<json::Value> next = cur.Find(key);
    if (!next) return "<absent>";
    cur = *next;
  }
  return std::string(cur.Raw());
}

// The second message answers a known method with an empty object; the third is the refusal of an
// unknown one, with the code for invalid parameters.
TEST(SDKTest, InitializeAndAuthenticate) {
  TW_REQUIRE_ACP_CLIENT(script);
  std::vector<Message> msgs = runScenario(script, "initialize");
  ASSERT_EQ(msgs.size(), 3u);
  const json::Value& init = msgs[0].body;
  EXPECT_EQ(msgs[0].method, "initialize");
  EXPECT_EQ(at(init, {"protocolVersion"}), "1");
  EXPECT_EQ(at(init, {"agentCapabilities", "loadSession"}), "true");
  EXPECT_EQ(at(init, {"agentCapabilities", "mcpCapabilities", "http"}), "true");
  EXPECT_EQ(at(init, {"agentCapabilities", "mcpCapabilities", "sse"}), "false");
  EXPECT_EQ(at(init, {"agentCapabilities", "_meta", "_tarnwick/session/status_update", "schemaVersion"}), "2");
  EXPECT_EQ(at(init, {"agentCapabilities", "_meta", "tarnwick", "sessionInbox", "methods", "setPaused"}),
            R"("_tarnwick/session/inbox/setPaused")");
  EXPECT_EQ(
      at(init, {"authMethods"}),
      R"([{"id":"tarnwick-setup","name":"Tarnwick setup","description":"Configure Tarnwick providers and credentials in a terminal","type":"terminal","args":["setup"]}])");
  EXPECT_EQ(msgs[1].body.Raw(), "{}");
  EXPECT_EQ(at(msgs[2].body, {"code"}), "-32602");
  EXPECT_EQ(at(msgs[2].body, {"message"}), R"("authenticate: unknown methodId x")");
}

// The order is fixed: text, tool call, permission request, tool result, and the answer last.
TEST(SDKTest, ATurnStreamsUpdatesAndPutsTheApprovalBeforeTheAnswer) {
  TW_REQUIRE_ACP_CLIENT(script);
  std::vector<Message> msgs = runScenario(script, "turn");
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs[1].method, "session/update");
  EXPECT_EQ(at(msgs[1].body, {"update", "sessionUpdate"}), R"("agent_message_chunk")");
  EXPECT_EQ(at(msgs[1].body, {"update", "content", "text"}), R"("Looking at the file.")");
  EXPECT_EQ(at(msgs[2].body, {"update", "sessionUpdate"}), R"("tool_call")");
  EXPECT_EQ(at(msgs[2].body, {"update", "kind"}), R"("read")");
  EXPECT_EQ(at(msgs[2].body, {"update", "status"}), R"("pending")");
  EXPECT_EQ(at(msgs[2].body, {"update", "rawInput"}), R"({"path":"src/a.txt","offset":9})");
  EXPECT_EQ(at(msgs[2].body, {"update", "locations"}), R"([{"path":"/w/p/src/a.txt","line":10}])");
  EXPECT_EQ(msgs[3].method, "session/request_permission");
  EXPECT_EQ(at(msgs[3].body, {"toolCall", "_meta", "tarnwick", "argv"}), R"(["ls","-la"])");
  EXPECT_EQ(at(msgs[3].body, {"toolCall", "_meta", "tarnwick", "cwd"}), R"("/w/p")");
  EXPECT_EQ(at(msgs[4].body, {"update", "sessionUpdate"}), R"("tool_call_update")");
  EXPECT_EQ(at(msgs[4].body, {"update", "status"}), R"("completed")");
  // Every update came before the answer, which reports the allowed approval.
  EXPECT_EQ(msgs[5].kind, "sent");
  EXPECT_EQ(msgs[5].body.Raw(), R"({"allow":true,"session":false})");
}

// Runs commands in the editor's terminal and compares the exact sequence of requests. The terminal
// is released in each scenario, including those where the command fails.
TEST(SDKTest, EditorTerminals) {
  TW_REQUIRE_ACP_CLIENT(script);
  // After a timeout the terminal is killed first and its output read afterwards, so the partial
  // text is kept. Exit codes and signals become the error text. Truncation is marked in the output
  // and is no error.
  const struct {
    const char* scenario;
    std::vector<std::string> requests;
    std::string output;
    std::string error;
  } cases[] = {
      {"terminal-timeout",
       {"terminal/create", "terminal/wait_for_exit", "terminal/kill", "terminal/output", "terminal/release"},
       "partial",
       "command timed out after 2s (terminal killed)"},
      {"terminal-exit3",
       {"terminal/create", "terminal/wait_for_exit", "terminal/output", "terminal/release"},
       "x",
       "exit status 3"},
      {"terminal-signal",
       {"terminal/create", "terminal/wait_for_exit", "terminal/output", "terminal/release"},
       "",
       "terminated by signal SIGTERM"},
      {"terminal-truncated",
       {"terminal/create", "terminal/wait_for_exit", "terminal/output", "terminal/release"},
       "ok\n…(output truncated by the client terminal)",
       ""},
      {"terminal-wait-status",
       {"terminal/create", "terminal/wait_for_exit", "terminal/output", "terminal/release"},
       "y",
       "exit status 3"},
  };
  for (const auto& c : cases) {
    std::vector<Message> msgs = runScenario(script, c.scenario);
    std::vector<std::string> got;
    json::Value answer;
    // Requests are gathered in order of arrival, while the answer is picked out by its method, so
    // other messages in between do no harm.
    for (const Message& m : msgs) {
      if (m.kind == "got") got.push_back(m.method);
      if (m.kind == "sent" && m.method == "_test/run") answer = m.body;
    }
    EXPECT_EQ(got, c.requests) << c.scenario;
    ASSERT_FALSE(msgs.empty());
    // The output limit sent to the editor is 1 MiB, 1024 * 1024 bytes.
    EXPECT_EQ(at(msgs[1].body, {"outputByteLimit"}), "1048576") << c.scenario;
    // Even a command that failed or timed out counts as run; its failure shows in the error field
    // alone.
    EXPECT_EQ(at(answer, {"ran"}), "true") << c.scenario;
    EXPECT_EQ(at(answer, {"output"}), json::Quote(c.output)) << c.scenario;
    EXPECT_EQ(at(answer, {"error"}), json::Quote(c.error)) << c.scenario;
  }
}

// A session made, prompted and closed in one agent process is listed by a
// second one on the same sessions directory, with the title of its first
// prompt; once deleted, a third process lists nothing.
TEST(SDKTest, SessionsOutliveTheirProcess) {
  TW_REQUIRE_ACP_CLIENT(script);
  testing::TempDir dir;
  const std::string sessions = dir.path() + "/sessions";
  const std::string work = dir.path() + "/work";
  ::mkdir(work.c_str(), 0755);
  // The working directory reaches the child processes through the environment, as the deleted
  // session's identifier does further down.
  testing::ScopedEnv cwd("ACP_TEST_CWD", work);

  std::vector<Message> msgs = runScenario(script, "session-new-prompt", sessions);
  json::Value created, prompted, closed;
  std::vector<std::string> order;
  for (const Message& m : msgs) {
    order.push_back(m.kind + " " + m.method);
    if (m.method == "session/new") created = m.body;
    if (m.method == "session/prompt") prompted = m.body;
    if (m.method == "session/close") closed = m.body;
    // Its controller offers no slash commands, so no list is sent.
    EXPECT_EQ(at(m.body, {"update", "sessionUpdate"}).find("available_commands_update"), std::string::npos);
  }
  const std::string id = std::string(created.Find("sessionId").value_or(json::Value()).AsString());
  // Fatal, because the checks below index into the identifier and build file paths from it.
  ASSERT_EQ(id.size(), 36u) << at(created, {});
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(at(created, {"modes", "currentModeId"}), R"("normal")");
  // Compared as one string, so the order of the options and their wording are part of what the
  // test fixes.
  EXPECT_EQ(at(created, {"configOptions"}),
            R"([{"id":"tool_approval","name":"Permissions","category":"tool_approval","type":"select",)"
            R"("currentValue":"workspace-write","options":[{"value":"read-only","name":"Read only",)"
            R"("description":"Read files; ask before writes and external side effects"},)"
            R"({"value":"workspace-write","name":"Workspace access",)"
            R"("description":"Write inside the workspace and private session temp directory"},)"
            R"({"value":"danger-full-access","name":"Full access",)"
            R"("description":"Skip ordinary prompts while explicit deny rules remain active"}]}])");
  EXPECT_EQ(prompted.Raw(), R"({"stopReason":"end_turn"})");
  EXPECT_EQ(closed.Raw(), "{}");
  // The turn's answer streamed before the prompt's response.
  auto chunk = std::find(order.begin(), order.end(), "got session/update");
  auto answer = std::find(order.begin(), order.end(), "sent session/prompt");
  // Both searches return positions in the same list, so less-than means earlier. If no update had
  // arrived, chunk would be the end position and the check would fail.
  EXPECT_LT(chunk, answer);

  const std::string meta_path = sessions + "/acp/" + id + ".json";
  struct stat st{};
  ASSERT_EQ(::stat(meta_path.c_str(), &st), 0);
  // The metadata names the user's directories and prompts, so only the owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Result<std::string> text = ReadWholeFile(meta_path);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->substr(0, 4), "{\n  ");
  EXPECT_EQ(text->substr(text->size() - 2), "}\n");

  msgs = runScenario(script, "session-list", sessions);
  ASSERT_FALSE(msgs.empty());
  const json::Value& listed = msgs.back().body;
  EXPECT_EQ(at(listed, {"sessions"}).find(R"("title":"Add a login page")") != std::string::npos, true)
      << at(listed, {});
  Result<json::Value> stored = json::Value::Parse(*text);
  ASSERT_TRUE(stored.ok());
  // The raw JSON text, quotes included: the last character is a quote and the Z stands just before
  // it. The same text goes unchanged into the expected listing below.
  const std::string updated = at(*stored, {"updatedAt"});
  EXPECT_EQ(updated.back(), '"');
  EXPECT_EQ(updated[updated.size() - 2], 'Z');
  // One exact string shows that the second process lists this session alone, with the stored time
  // untouched by the listing.
  EXPECT_EQ(at(listed, {"sessions"}), "[{\"sessionId\":\"" + id + "\",\"cwd\":" + json::Quote(work) +
                                          ",\"title\":\"Add a login page\",\"updatedAt\":" + updated + "}]");

  testing::ScopedEnv del("ACP_TEST_SESSION", id);
  msgs = runScenario(script, "session-delete", sessions);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1].body.Raw(), "{}");
  EXPECT_EQ(msgs[2].body.Raw(), "{}");
  // Both the metadata file and the session's own directory in the store must be gone.
  EXPECT_NE(::stat(meta_path.c_str(), &st), 0);
  EXPECT_NE(::stat((sessions + "/store/" + id).c_str(), &st), 0);

  msgs = runScenario(script, "session-list", sessions);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back().body.Raw(), R"({"sessions":[]})");
}

}  // namespace
}  // namespace tw::acp
