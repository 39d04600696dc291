// Lifecycle hooks in a real run: the user's PreToolUse hook stops a shell
// command, and a workspace's own hooks stay off until approved.

#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "tests/e2e/harness.h"

namespace tw::e2e {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(RunE2E, GlobalPreToolUseHookBlocksTheCommand) {
  home_.WriteFile("home/.tarnwick/settings.json",
                  R"({"hooks":{"PreToolUse":[{"match":"bash","command":"echo no touching >&2; exit 2"}]}})", 0600);
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_t", "bash", R"({"command":"touch marker"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Stopped."), "[DONE]"})));
  Outcome o = Run({"run", "Touch a marker"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_FALSE(fs::exists(JoinPath(ws_, "marker")));
  ASSERT_EQ(server_.request_count(), 2u);
  json::Value body = Body(1);
  auto msgs = body.Find("messages");
  ASSERT_TRUE(msgs);
  const std::string result = Str(msgs->At(msgs->size() - 1), "content");
  EXPECT_EQ(result.rfind("blocked: ", 0), 0u) << result;
  EXPECT_NE((o.out + o.err).find("hook [global/PreToolUse] echo no touching >&2; exit 2 — block: no touching"),
            std::string::npos)
      << o.out << o.err;
}

TEST_F(RunE2E, AnInstalledPluginGuardBlocksTheCommand) {
  const std::string data = JoinPath(home_.home(), ".tarnwick");
  const std::string pkg = JoinPath(home_.path(), "guard pkg");
  fs::create_directories(JoinPath(pkg, ".claude-plugin"));
  fs::create_directories(JoinPath(pkg, "hooks"));
  std::ofstream(JoinPath(pkg, ".claude-plugin/plugin.json")) << R"({"name": "guard"})";
  std::ofstream(JoinPath(pkg, "hooks/hooks.json"))
      << R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[)"
         R"({"type":"command","command":"\"${CLAUDE_PLUGIN_ROOT}/hooks/guard.sh\""}]}]}})";
  std::ofstream(JoinPath(pkg, "hooks/guard.sh")) << "#!/bin/sh\necho plug-in says no >&2\nexit 2\n";
  fs::permissions(JoinPath(pkg, "hooks/guard.sh"), fs::perms::owner_all);
  std::ofstream(JoinPath(data, "plugin-packages.json")) << R"({"version": 1, "plugins": [{"name": "guard", "root": ")"
                                                        << pkg << R"(", "manifestKind": "claude", "enabled": true}]})";
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_t", "bash", R"({"command":"touch marker"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Stopped."), "[DONE]"})));
  Outcome o = Run({"run", "Touch a marker"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_FALSE(fs::exists(JoinPath(ws_, "marker")));
  ASSERT_EQ(server_.request_count(), 2u);
  json::Value body = Body(1);
  auto msgs = body.Find("messages");
  ASSERT_TRUE(msgs);
  const std::string result = Str(msgs->At(msgs->size() - 1), "content");
  EXPECT_EQ(result.rfind("blocked: ", 0), 0u) << result;
  EXPECT_NE((o.out + o.err).find("hook [plugin/PreToolUse] "), std::string::npos) << o.out << o.err;
}

TEST_F(RunE2E, UnapprovedProjectHooksStayOffWithANotice) {
  fs::create_directories(JoinPath(ws_, ".tarnwick"));
  std::ofstream(JoinPath(ws_, ".tarnwick/settings.json"))
      << R"({"hooks":{"PreToolUse":[{"command":"touch ran-project-hook"}]}})";
  ScriptReadThenDone();
  Outcome o = Run({"run", "Read a.txt"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_FALSE(fs::exists(JoinPath(ws_, "ran-project-hook")));
  const std::string notice = "This project's hooks are off until you approve them.";
  EXPECT_NE(o.out.find("  ! " + notice + "\n"), std::string::npos) << o.out << o.err;
  // The notice's detail names the hooks and how to approve them.
  ScriptReadThenDone();
  o = Run({"run", "--output-format", "stream-json", "Read a.txt"});
  ASSERT_EQ(o.code, 0) << o.err;
  std::string line = "<none>";
  for (const std::string& l : Split(o.out, "\n")) {
    if (l.find(notice) != std::string::npos) line = l;
  }
  EXPECT_NE(line.find(".tarnwick/settings.json declares: PreToolUse: touch ran-project-hook\\nRun `tarnwick trust` "
                      "in this workspace to review and approve them; any later change needs approval again."),
            std::string::npos)
      << line;
  EXPECT_FALSE(fs::exists(JoinPath(ws_, "ran-project-hook")));
}

TEST_F(RunE2E, SessionStartContextReachesTheModelAndSessionEndSeesTheExit) {
  const std::string end_log = JoinPath(home_.path(), "session-end.json");
  home_.WriteFile("home/.tarnwick/settings.json",
                  R"({"hooks":{"SessionStart":[{"command":"echo use the staging database"}],)"
                  R"("SessionEnd":[{"command":"cat > ')" +
                      end_log + R"('"}]}})",
                  0600);
  server_.Enqueue(StreamResponse(Sse({Answer("Hello."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "json", "hi"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_NE(server_.requests()[0].body.find("use the staging database"), std::string::npos);
  auto payload = json::Value::Parse(ReadAll(end_log));
  ASSERT_TRUE(payload.ok()) << ReadAll(end_log);
  EXPECT_EQ(Str(*payload, "reason"), "other");
  const std::string id = Str(Line(o.out), "session_id");
  EXPECT_EQ(Str(*payload, "sessionId"), id);

  // A resumed run reopens the session: no second seeding batch.
  server_.Enqueue(StreamResponse(Sse({Answer("Again."), "[DONE]"})));
  Outcome again = Run({"run", "--resume", id, "--output-format", "json", "again"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(Str(Line(again.out), "session_id"), id);
  auto store = Store();
  auto s = store.Open(id, session::kAccessRead);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto page = (*s)->Read(Background(), 0, 1000);
  ASSERT_TRUE(page.ok());
  int creates = 0;
  for (const session::Commit& c : page->commits) creates += c.operation_id == "session-create" ? 1 : 0;
  EXPECT_EQ(creates, 1);
  (void)(*s)->Close(Background());
}

std::string Reasoning(const std::string& text) {
  return R"({"choices":[{"delta":{"reasoning_content":)" + json::Quote(text) + "}}]}";
}

TEST_F(RunE2E, APostLLMCallHookRewritesTheReasoningShownOnce) {
  home_.WriteFile("home/.tarnwick/settings.json", R"({"hooks":{"PostLLMCall":[{"command":"echo short"}]}})", 0600);
  server_.Enqueue(
      StreamResponse(Sse({Reasoning("a long chain "), Reasoning("of private thought"), Answer("Hello."), "[DONE]"})));
  Outcome o = Run({"run", "--events-jsonl", "hi"});
  ASSERT_EQ(o.code, 0) << o.err;
  int reasoning = 0;
  for (std::string_view line : Split(o.out, "\n")) {
    if (line.empty()) continue;
    auto v = json::Value::Parse(line);
    ASSERT_TRUE(v.ok()) << line;
    reasoning += Str(*v, "kind") == "reasoning" ? 1 : 0;
  }
  EXPECT_EQ(reasoning, 1) << o.out;

  server_.Enqueue(
      StreamResponse(Sse({Reasoning("a long chain "), Reasoning("of private thought"), Answer("Hello."), "[DONE]"})));
  o = Run({"run", "--output-format", "json", "hi"});
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string id = Str(Line(o.out), "session_id");
  std::string stored = "<none>";
  for (const session::MessagePtr& m : Messages(id)) {
    if (m->role == "assistant") stored = m->reasoning_content;
  }
  EXPECT_EQ(stored, "short");
}

}  // namespace
}  // namespace tw::e2e
