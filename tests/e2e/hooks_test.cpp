// Lifecycle hooks in a real run: the user's PreToolUse hook stops a shell
// command, and a workspace's own hooks stay off until approved.

#include "tests/e2e/harness.h"

namespace tw::e2e {
namespace {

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

TEST_F(RunE2E, UnapprovedProjectHooksStayOffWithANotice) {
  fs::create_directories(JoinPath(ws_, ".tarnwick"));
  std::ofstream(JoinPath(ws_, ".tarnwick/settings.json"))
      << R"({"hooks":{"PreToolUse":[{"command":"touch ran-project-hook"}]}})";
  ScriptReadThenDone();
  Outcome o = Run({"run", "Read a.txt"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_FALSE(fs::exists(JoinPath(ws_, "ran-project-hook")));
  const std::string all = o.out + o.err;
  EXPECT_NE(all.find(".tarnwick/settings.json"), std::string::npos) << all;
  EXPECT_NE(all.find("PreToolUse: touch ran-project-hook"), std::string::npos) << all;
  EXPECT_NE(all.find("`tarnwick trust`"), std::string::npos) << all;
}

}  // namespace
}  // namespace tw::e2e
