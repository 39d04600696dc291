/*
 * Exercises the runner end to end with small shell commands as hooks, then FormatOutcome on its
 * own. Hooks reveal what they received by writing their stdin or environment into files in a
 * temporary directory, and the fixture's callback gathers the reported lines. Tests compare those
 * files and lines with the values the entry points return.
 */
#include "hook/runner.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "base/path.h"
#include "gtest/gtest.h"
#include "testing/temp_home.h"

namespace tw::hook {
namespace {

// An empty format makes a native hook; "claude" makes one that is left out of the second pass
// after a failure.
ResolvedHook Hook(std::string event, std::string command, std::string format = "") {
  ResolvedHook h;
  h.event = std::move(event);
  h.command = std::move(command);
  h.scope = "global";
  h.payload_format = std::move(format);
  return h;
}

// A file that doesn't exist reads as an empty string, which lets a test show that a hook never
// ran.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runners made here use the temporary directory as cwd and, given no spawner, the default one.
// Their callback captures the fixture, so they must not outlive it. The lock is there because the
// callback may arrive on other threads.
class RunnerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Runner> Make(std::vector<ResolvedHook> hooks) {
    return Runner::New(std::move(hooks), tmp_.path(), nullptr, [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  tw::testing::TempDir tmp_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// With an empty list each entry point returns its neutral value: not blocked, the reasoning
// unchanged, no text, no contexts, no decision.
TEST_F(RunnerTest, WithoutHooksNothingRuns) {
  auto r = Make({});
  EXPECT_FALSE(r->Enabled());
  EXPECT_FALSE(r->PreToolUse(Background(), "bash", "{}").blocked);
  EXPECT_EQ(r->PostLLMCall(Background(), "thinking", 1), "thinking");
  EXPECT_EQ(r->PreCompact(Background(), "auto"), "");
  EXPECT_TRUE(r->SessionStart(Background()).empty());
  EXPECT_EQ(r->PermissionRequest(Background(), "bash", "s", "{}").decision, PermissionDecision::kNone);
  EXPECT_FALSE(r->ToolMutationHooksEnabled());
  EXPECT_TRUE(Lines().empty());
}

// Exit status 1 yields a warning and 2 a block. Both lines arrive in hook order, and the reason
// equals the block line exactly as reported.
TEST_F(RunnerTest, ReportsEveryHookThatDidNotPass) {
  auto r = Make({Hook("PreToolUse", "echo soft >&2; exit 1"), Hook("PreToolUse", "echo hard >&2; exit 2")});
  EXPECT_TRUE(r->ToolMutationHooksEnabled());
  Runner::Blocked b = r->PreToolUse(Background(), "bash", "{}");
  EXPECT_TRUE(b.blocked);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"hook [global/PreToolUse] echo soft >&2; exit 1 — warn: soft",
                                               "hook [global/PreToolUse] echo hard >&2; exit 2 — block: hard"}));
  EXPECT_EQ(b.reason, Lines()[1]);
}

TEST_F(RunnerTest, PermissionBlockWinsOverAllow) {
  auto r =
      Make({Hook("PermissionRequest", R"(echo '{"hookSpecificOutput":{"decision":{"behavior":"allow"}}}')", "claude")});
  EXPECT_EQ(r->PermissionRequest(Background(), "bash", "run ls", "{}").decision, PermissionDecision::kAllow);
  // The allowing hook comes first, so a deny here shows that order doesn't matter.
  r = Make({Hook("PermissionRequest", R"(echo '{"hookSpecificOutput":{"decision":{"behavior":"allow"}}}')", "claude"),
            Hook("PermissionRequest", "exit 2", "claude")});
  EXPECT_EQ(r->PermissionRequest(Background(), "bash", "run ls", "{}").decision, PermissionDecision::kDeny);
}

TEST_F(RunnerTest, ReplacementAndCompactionTexts) {
  auto r = Make({Hook("PostLLMCall", "echo A"), Hook("PostLLMCall", "echo B")});
  EXPECT_TRUE(r->HasPostLLMCall());
  EXPECT_EQ(r->PostLLMCall(Background(), "thinking", 1), "A");
  // The first hook prints "A" but exits 1, the second passes and prints nothing; neither
  // qualifies, so the reasoning survives.
  r = Make({Hook("PostLLMCall", "echo A; exit 1"), Hook("PostLLMCall", "true")});
  EXPECT_EQ(r->PostLLMCall(Background(), "thinking", 1), "thinking");
  // Drops the line left by the failing PostLLMCall hook, so the count below covers PreCompact
  // alone.
  lines_.clear();
  r = Make({Hook("PreCompact", "echo x"), Hook("PreCompact", "true"), Hook("PreCompact", "echo y; exit 1")});
  // The silent hook adds no blank line, and the text of the failing one is kept.
  EXPECT_EQ(r->PreCompact(Background(), "auto"), "x\ny");
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(RunnerTest, SessionStartContextAndMismatchWarning) {
  const std::string out = JoinPath(tmp_.path(), "in.json");
  // The first hook saves its payload and prints plain text, which becomes context. The second
  // passes but names another event, which yields a warning line and no context.
  auto r = Make({Hook("SessionStart", "cat > " + out + "; echo use the staging database"),
                 Hook("SessionStart", R"(echo '{"hookSpecificOutput":{"hookEventName":"Stop"}}')")});
  r->SetSessionID("s1");
  EXPECT_EQ(r->SessionStart(Background(), {"  resume "}), std::vector<std::string>{"use the staging database"});
  EXPECT_NE(ReadFile(out).find(R"("source":"resume")"), std::string::npos);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_NE(Lines()[0].find("— warn: hook output event \"Stop\" does not match current event \"SessionStart\""),
            std::string::npos);
  r->SessionStart(Background(), {" "});
  EXPECT_NE(ReadFile(out).find(R"("source":"startup")"), std::string::npos);
}

// A cancelled turn must reach the StopFailure hook and the native Stop hook, the latter seeing
// event "Stop" together with the error. The Claude-format Stop hook must not run.
TEST_F(RunnerTest, FailedTurnsAndCallsReachNativeHooks) {
  const std::string fail = JoinPath(tmp_.path(), "fail.json");
  const std::string stop = JoinPath(tmp_.path(), "stop.json");
  const std::string claude = JoinPath(tmp_.path(), "claude.json");
  auto r = Make(
      {Hook("StopFailure", "cat > " + fail), Hook("Stop", "cat > " + stop), Hook("Stop", "cat > " + claude, "claude")});
  r->StopResult(Background(), "done", 3, kErrCanceled);
  EXPECT_NE(ReadFile(fail).find(R"("isInterrupt":true)"), std::string::npos);
  std::string s = ReadFile(stop);
  EXPECT_NE(s.find(R"("event":"Stop")"), std::string::npos);
  EXPECT_NE(s.find(R"("error":")" + kErrCanceled.Message() + "\""), std::string::npos);
  // The shell would have created this file had the hook started, and the payload would have filled
  // it.
  EXPECT_EQ(ReadFile(claude), "");

  const std::string post = JoinPath(tmp_.path(), "post.json");
  r = Make({Hook("PostToolUse", "cat > " + post)});
  // The error is empty, so the native PostToolUse hook still runs but its payload has neither an
  // error nor an interrupt field.
  r->PostToolUseFailure(Background(), "bash", "{}", "out", Error());
  s = ReadFile(post);
  EXPECT_NE(s.find(R"("event":"PostToolUse")"), std::string::npos);
  EXPECT_EQ(s.find("isInterrupt"), std::string::npos);
  EXPECT_EQ(s.find(R"("error")"), std::string::npos);
}

TEST_F(RunnerTest, CopiesAndTheirIdentifiers) {
  const std::string out = JoinPath(tmp_.path(), "in.json");
  // The relative name "env" lands in the temporary directory because that is the hook's working
  // directory.
  auto r = Make({Hook("Stop", "cat > " + out + "; echo $NoDefaultCurrentDirectoryInExePath > env")});
  auto role = r->ForRole("planner");
  EXPECT_EQ(role->currentSessionID(), "planner");
  r->SetSessionID("s1");
  EXPECT_EQ(role->currentSessionID(), "s1:planner");
  // Setting an identifier on a role copy has no visible effect, as its parent's is used instead.
  role->SetSessionID("ignored");
  EXPECT_EQ(role->currentSessionID(), "s1:planner");
  EXPECT_EQ(r->ForSession("sub")->currentSessionID(), "sub");

  auto plain = r->WithoutCwdCommandSearch();
  EXPECT_EQ(plain->currentSessionID(), "s1");
  plain->Stop(Background(), "x", 1);
  EXPECT_EQ(ReadFile(JoinPath(tmp_.path(), "env")), "1\n");
  // The original runner must still use its own spawner. The variable is unset here, so echo writes
  // a bare newline; this assumes the test process doesn't have it set.
  r->Stop(Background(), "x", 1);
  EXPECT_EQ(ReadFile(JoinPath(tmp_.path(), "env")), "\n");
}

// Checks that 70 letters are cut to 60, that stdout is trimmed and stands in for an empty stderr,
// and that without any detail the line ends at the decision with no colon.
TEST(FormatOutcomeTest, LongCommandsAndContextFiles) {
  Outcome o;
  o.hook = Hook("Stop", std::string(70, 'x'));
  o.decision = "warn";
  o.stdout_text = " out ";
  EXPECT_EQ(FormatOutcome(o), "hook [global/Stop] " + std::string(60, 'x') + "… — warn: out");
  o.hook.command = "";
  o.hook.context_file = "/p/ctx.md";
  o.hook.scope = "plugin";
  o.stdout_text = "";
  EXPECT_EQ(FormatOutcome(o), "hook [plugin/Stop] context:/p/ctx.md — warn");
}

}  // namespace
}  // namespace tw::hook
