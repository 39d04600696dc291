// What a run tells the model about its machine, and the notices of its
// start: the session-context block's environment section, a project's
// probe programs that wait for approval, load warnings and permission rules
// that can never match.

#include <fstream>

#include "testing/pty_terminal.h"

#include "tests/e2e/harness.h"

namespace tw::e2e {
namespace {

class EnvironmentE2E : public RunE2E {
 protected:
  void SetUp() override {
    RunE2E::SetUp();
    std::string config = home_.ReadFile("home/.tarnwick/config.toml");
    config.erase(config.find(kNoEnvironmentProbes), kNoEnvironmentProbes.size());
    home_.WriteFile("home/.tarnwick/config.toml", config, 0600);
  }
  // The session-context block of a request, or "<none>".
  std::string SessionContext(size_t request) const {
    std::optional<json::Value> msgs = Body(request).Find("messages");
    for (size_t i = 0; msgs && i < msgs->size(); ++i) {
      const std::string content = Str(msgs->At(i), "content");
      if (Str(msgs->At(i), "role") == "user" && content.find("<session-context") != std::string::npos) return content;
    }
    return "<none>";
  }
  Outcome RunHi() {
    server_.Enqueue(StreamResponse(Sse({Answer("ok"), "[DONE]"})));
    return Run({"run", "hi"});
  }
};

TEST_F(EnvironmentE2E, TheFirstRequestNamesTheMachineAndItsShell) {
  const size_t at = server_.request_count();
  Outcome o = RunHi();
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  const std::string context = SessionContext(at);
  EXPECT_NE(context.find("## Environment\n\n- OS: linux/"), std::string::npos) << context;
  EXPECT_NE(context.find("\n- Shell: bash"), std::string::npos) << context;
  // The section is background for the turn, not part of the system prompt.
  std::optional<json::Value> msgs = Body(at).Find("messages");
  ASSERT_TRUE(msgs && msgs->size() > 0);
  EXPECT_EQ(Str(msgs->At(0), "content").find("## Environment"), std::string::npos);
}

// A cloned repository's probe program runs only once `tarnwick trust`
// approved it; until then the run says why it is left out.
TEST_F(EnvironmentE2E, AProjectProbeProgramWaitsForApproval) {
  std::ofstream(JoinPath(ws_, "tarnwick.toml")) << "[environment.tools]\ngo = \"/usr/bin/true\"\n";
  size_t at = server_.request_count();
  Outcome o = RunHi();
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("  ! project config sets environment.tools.go = \"/usr/bin/true\"; ignored: it runs only after "
                       "you approve it; run `tarnwick trust` in this workspace\n"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(SessionContext(at).find("/usr/bin/true"), std::string::npos) << SessionContext(at);

  o = Run({"trust", "--yes"});
  ASSERT_EQ(o.code, 0) << o.out;
  EXPECT_NE(o.out.find("[environment_tool] environment.tools.go"), std::string::npos) << o.out;
  at = server_.request_count();
  o = RunHi();
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.out.find("environment.tools.go"), std::string::npos) << o.out;
  EXPECT_NE(SessionContext(at).find("/usr/bin/true"), std::string::npos) << SessionContext(at);
}

TEST_F(EnvironmentE2E, ARuleThatCanNeverMatchIsReported) {
  const std::string config = home_.ReadFile("home/.tarnwick/config.toml");
  home_.WriteFile("home/.tarnwick/config.toml", config + "[permissions]\nallow = [\"Read\", \"Bash(git\"]\n", 0600);
  Outcome o = RunHi();
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("  ! 1 permission rule(s) match nothing.\n"), std::string::npos) << o.out;
}

// read_session numbers the user's turns: the session-context block the host
// put before the first one is neither a turn nor shown.
TEST_F(EnvironmentE2E, ReadSessionCountsOnlyTheUsersTurns) {
  server_.Enqueue(StreamResponse(Sse({Answer("One region first."), "[DONE]"})));
  Outcome first = Run({"run", "--output-format", "json", "Plan the canary rollout"});
  ASSERT_EQ(first.code, 0) << first.err << first.out;
  const std::string earlier = Str(Line(first.out), "session_id");
  ASSERT_FALSE(earlier.empty());
  ASSERT_NE(SessionContext(0), "<none>");
  server_.Enqueue(
      StreamResponse(Sse({ToolCall("call_r", "read_session", R"({"session":")" + earlier + R"("})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Read it."), "[DONE]"})));
  Outcome o = Run({"run", "What did we plan?"});
  ASSERT_EQ(o.code, 0) << o.err << o.out;
  ASSERT_EQ(server_.request_count(), 3u);
  std::optional<json::Value> msgs = Body(2).Find("messages");
  ASSERT_TRUE(msgs && msgs->size() > 0);
  const std::string read = Str(msgs->At(msgs->size() - 1), "content");
  EXPECT_EQ(read, "# Session: " + earlier +
                      "\n## User (turn 1)\nPlan the canary rollout\n\n## Assistant (turn 1)\nOne region first.\n\n");
}

// The chat shows the configuration's load warnings as the run does.
TEST_F(EnvironmentE2E, TheChatShowsTheLoadWarnings) {
  std::ofstream(JoinPath(ws_, "tarnwick.toml")) << "[environment.tools]\ngo = \"/usr/bin/true\"\n";
  testing::PtyOptions opts = ColourTerminal({}, ws_);
  opts.rows = 30;
  opts.cols = 100;
  auto t = testing::PtyTerminal::Spawn(std::move(opts));
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_TRUE((*t)->WaitText("project config sets environment.tools.go", testing::PtyTerminal::kDefaultTimeout))
      << (*t)->Screen().Dump();
  ASSERT_FALSE((*t)->Key("ctrl+c"));
  ASSERT_FALSE((*t)->Key("ctrl+c"));
  EXPECT_TRUE((*t)->WaitExit().has_value());
}

}  // namespace
}  // namespace tw::e2e
