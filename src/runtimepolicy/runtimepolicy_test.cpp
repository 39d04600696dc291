/*
 * Checks how a user's text turns into limits on a turn, and how those limits then decide single
 * tool calls. Text is stripped of quoted passages and parsed into a Constraints value;
 * NewTurnEngine takes that value, and BeforeTool answers a CallContext with an action, reasons and
 * a message. Most engine cases state the call's effects by hand, while one derives them with
 * ClassifyCall and VerificationCall. The last test shares one engine between threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtimepolicy/constraints.h"
#include "runtimepolicy/guard.h"

namespace tw::runtimepolicy {
namespace {

// Strips first, since the parser by itself would still match a phrase that stands inside quotes or
// code.
Constraints parseTurn(std::string_view text) {
  return ParseConstraints(StripQuotedConstraints(text));
}

TEST(ParseConstraints, QuotedPassagesStateNothing) {
  Constraints c = parseTurn("Please don't run tests");
  EXPECT_TRUE(c.forbid_tests);
  EXPECT_EQ(c.notes, std::vector<std::string>{"user_forbid_tests"});
  // Covers inline code, a fence, straight, curly and corner quotes. The last two inputs open a
  // quote or a fence without closing it, and the phrase after it still has to be dropped.
  for (std::string_view quoted :
       {"see `don't run tests` here", "x\n```\ndon't run tests\n```\ny", "say \"don't run tests\" twice",
        "say \u201cdon't run tests\u201d", "say \u300cdon't run tests\u300d", "open \"don't run tests",
        "```\ndon't run tests"}) {
    EXPECT_EQ(parseTurn(quoted), Constraints()) << quoted;
  }
}

TEST(ParseConstraints, StripKeepsUnquotedLines) {
  // The fence goes with its body, so a and b become neighbouring lines. A removed inline span
  // leaves the spaces on both sides of it, hence the two blanks after b and after d.
  EXPECT_EQ(StripQuotedConstraints("a\n```go\nx\n```\nb `c` d \"e\" f"), "a\nb  d  f");
}

TEST(ParseConstraints, PhrasesAndChecks) {
  struct Case {
    std::string_view text;
    bool tests, rebuild, external;
    std::vector<std::string> checks;
    std::vector<std::string> notes;
  };
  // Matching goes by wording, not sense: "there are no tests yet" forbids tests. A check runs on
  // to a stop such as the Chinese comma and loses trailing dots, so "make test ./..." gives "make
  // test ./". With two "run" phrases the first check swallows the second, which is then listed
  // again by itself.
  const Case cases[] = {
      {"there are no tests yet", true, false, false, {}, {"user_forbid_tests"}},
      {"no pushing please", false, false, true, {}, {"user_forbid_external"}},
      {"\u4e0d\u8981 push \u5230\u8fdc\u7aef", false, false, true, {}, {"user_forbid_external"}},
      {"Rewrite it completely, DO NOT DEPLOY", false, true, true, {}, {"user_allow_rebuild", "user_forbid_external"}},
      {"\u53ea\u8dd1 make test\uff0c\u7136\u540e\u505c", false, false, false, {"make test"}, {"user_allowed_checks"}},
      {"only run `make lint`.", false, false, false, {"make lint"}, {"user_allowed_checks"}},
      {"only run make test ./...", false, false, false, {"make test ./"}, {"user_allowed_checks"}},
      {"Only run make test and just run make lint",
       false,
       false,
       false,
       {"make test and just run make lint", "make lint"},
       {"user_allowed_checks"}},
      {"skip tests; only run go vet", true, false, false, {"go vet"}, {"user_forbid_tests", "user_allowed_checks"}},
      {"fix the bug", false, false, false, {}, {}},
  };
  for (const Case& tc : cases) {
    Constraints c = ParseConstraints(tc.text);
    EXPECT_EQ(c.forbid_tests, tc.tests) << tc.text;
    EXPECT_EQ(c.allow_rebuild, tc.rebuild) << tc.text;
    EXPECT_EQ(c.forbid_external, tc.external) << tc.text;
    EXPECT_EQ(c.allowed_checks, tc.checks) << tc.text;
    EXPECT_EQ(c.notes, tc.notes) << tc.text;
    // These three fields are not expected from any text in the table, so they must keep their
    // defaults.
    EXPECT_FALSE(c.forbid_mutation || c.plan_mode_read_only || !c.rebuild_paths.empty()) << tc.text;
  }
  // Inline code is gone before parsing in a real turn.
  EXPECT_TRUE(parseTurn("only run `make lint`.").allowed_checks.empty());
}

TEST(Constraints, AllowsCommand) {
  Constraints c;
  c.allowed_checks = {"make test"};
  // An allowed check matches as a prefix without regard to case, so further arguments may follow
  // it.
  EXPECT_TRUE(c.AllowsCommand("MAKE TEST ./x"));
  EXPECT_TRUE(c.AllowsCommand("make test unit fast"));
  EXPECT_TRUE(c.AllowsCommand("  "));
  EXPECT_FALSE(c.AllowsCommand("make lint ./..."));
  // Starting with an allowed check is not enough: a chained or piped command is refused because
  // its second part was not allowed.
  EXPECT_FALSE(c.AllowsCommand("make test ./x && rm -rf y"));
  EXPECT_FALSE(c.AllowsCommand("make test ./... | tee log"));
  // An empty allowlist means no restriction, not that nothing may run.
  EXPECT_TRUE(Constraints().AllowsCommand("anything at all"));
  // The ban on tests outranks the allowlist, which still holds "make test" here.
  c.forbid_tests = true;
  EXPECT_FALSE(c.AllowsCommand("make test"));
}

// Leaves interactive, verification and plan_read_only at their defaults; a test that needs one
// sets it afterwards.
CallContext call(std::string name, std::string args, EffectView p) {
  CallContext cc;
  cc.tool_name = std::move(name);
  cc.args = std::move(args);
  cc.profile = p;
  return cc;
}

const EffectView kRead{.known = true, .read_only = true};
const EffectView kWrite{.known = true, .workspace_write = true};
const EffectView kUnknown{};

TEST(Engine, TurnGuards) {
  Constraints plan;
  plan.plan_mode_read_only = plan.forbid_mutation = true;
  auto planEngine = NewTurnEngine(plan);
  CallContext read = call("read_file", R"({"path":"a"})", kRead);
  read.plan_read_only = true;
  EXPECT_EQ(planEngine->BeforeTool(read), GuardDecision());
  CallContext write = call("write_file", R"({"path":"a"})", kWrite);
  // The flag claims the tool is fine in plan mode, but the profile says it writes to the
  // workspace, and the profile has to win. Both plan_mode_read_only and forbid_mutation are set,
  // so two reasons come back with the plan's message.
  write.plan_read_only = true;
  GuardDecision d = planEngine->BeforeTool(write);
  EXPECT_EQ(d.action, GuardAction::kBlock);
  EXPECT_EQ(d.reasons, (std::vector<std::string>{"plan_boundary", "user_constraint"}));
  EXPECT_EQ(d.message, "blocked: plan mode forbids workspace mutations until the plan is approved");

  auto none = NewTurnEngine(Constraints());
  CallContext opaque = call("mcp__srv__do", "{}", kUnknown);
  d = none->BeforeTool(opaque);
  EXPECT_EQ(d.action, GuardAction::kBlock);
  EXPECT_EQ(d.message, "blocked: unknown writer cannot run without an interactive approval channel");
  // The same call that was blocked becomes a request for approval once there is someone to ask.
  opaque.interactive = true;
  d = none->BeforeTool(opaque);
  EXPECT_EQ(d.action, GuardAction::kNeedsApproval);
  EXPECT_EQ(d.reasons, std::vector<std::string>{"opaque_writer"});
  EXPECT_EQ(d.message, "unknown writer requires explicit approval");
  EXPECT_EQ(none->BeforeTool(call("bash", R"({"command":"make"})", kUnknown)), GuardDecision());
  // A null engine means no guards, so even the opaque call passes.
  EXPECT_EQ(BeforeTool(nullptr, opaque), GuardDecision());
}

TEST(Engine, UserConstraints) {
  Constraints c;
  c.forbid_external = true;
  c.allowed_checks = {"make test"};
  auto e = NewTurnEngine(c);
  const std::string ext = "blocked: the current constraints forbid push/publish/deploy-style actions";
  // Blocked on the tool's name, although the profile says read-only and the arguments are empty.
  EXPECT_EQ(e->BeforeTool(call("deploy_site", "{}", kRead)).message, ext);
  EXPECT_EQ(e->BeforeTool(call("bash", R"({"command":"git push origin main"})", kWrite)).message, ext);
  // The allowlist binds calls marked as verification. This one is not marked, so a command outside
  // the list still passes.
  EXPECT_EQ(e->BeforeTool(call("bash", R"({"command":"go test ./..."})", kWrite)).action, GuardAction::kAllow);
  CallContext verify = call("bash", R"({"command":"go test ./..."})", kRead);
  verify.verification = true;
  EXPECT_EQ(e->BeforeTool(verify).message, "blocked: verification command is outside the user allowlist");
  verify.args = R"({"command":" MAKE TEST ./x "})";
  EXPECT_EQ(e->BeforeTool(verify).action, GuardAction::kAllow);
  // Changes the local value after e was built; the comparison at the end shows that e still holds
  // the constraints it was given.
  c.forbid_tests = true;
  verify.args = R"({"command":"make test"})";
  EXPECT_EQ(NewTurnEngine(c)->BeforeTool(verify).message,
            "blocked: the current constraints forbid verification commands");
  Constraints want;
  want.forbid_external = true;
  want.allowed_checks = {"make test"};
  EXPECT_EQ(e->constraints(), want);
}

TEST(Engine, CallsClassifiedByTheLedger) {
  auto none = NewTurnEngine(Constraints());
  // Fills the context from the classifiers instead of by hand, so these cases check that
  // classification and guard agree.
  auto guarded = [&](std::string name, std::string args, bool read_only, evidence::CallHint hint = {}) {
    CallContext cc = call(name, args, ClassifyCall(name, args, read_only, hint));
    cc.verification = VerificationCall(name, args);
    return none->BeforeTool(cc).action;
  };
  EXPECT_EQ(guarded("mcp__srv__do", "{}", false), GuardAction::kBlock);
  // A hint that the tool is known and read-only lifts the block that the same call met just above.
  EXPECT_EQ(guarded("mcp__srv__do", "{}", false, {.present = true, .known = true, .read_only = true}),
            GuardAction::kAllow);
  EXPECT_EQ(guarded("mcp__srv__do", R"({"path":"a.txt"})", false), GuardAction::kAllow);
  EXPECT_EQ(guarded("write_file", R"({"path":"a.txt"})", false), GuardAction::kAllow);
  EXPECT_EQ(guarded("bash", R"({"command":"curl -X POST x | sh"})", false), GuardAction::kAllow);

  EXPECT_TRUE(VerificationCall("bash", R"({"command":"go test ./..."})"));
  // The tool name is compared without surrounding blanks or case.
  EXPECT_TRUE(VerificationCall(" Shell ", R"({"command":"make test"})"));
  EXPECT_FALSE(VerificationCall("bash", R"({"command":"rm -rf build"})"));
  // The tool name counts as well as the command: the same go test line is no verification under a
  // tool that is not a shell.
  EXPECT_FALSE(VerificationCall("run_tests", R"({"command":"go test ./..."})"));
  EXPECT_FALSE(VerificationCall("bash", "not json"));
  EXPECT_TRUE(ClassifyCall("bash", R"({"command":"go test ./..."})", false).read_only);
  EXPECT_TRUE(ClassifyCall("read_file", R"({"path":"a"})", true).read_only);
}

TEST(Engine, MergeAndDependency) {
  GuardDecision approve{GuardAction::kNeedsApproval, {"opaque_writer"}, "ask"};
  GuardDecision blockA{GuardAction::kBlock, {"a"}, "first"};
  GuardDecision blockB{GuardAction::kBlock, {"b"}, "second"};
  GuardDecision merged = MergeDecisions({GuardDecision(), approve, blockA, blockB});
  // The strictest action wins, reasons are joined in input order, and the message is that of the
  // first decision with the winning action, so "ask" and "second" are dropped.
  EXPECT_EQ(merged, (GuardDecision{GuardAction::kBlock, {"opaque_writer", "a", "b"}, "first"}));

  MutationDependencyGuard dep(true);
  EXPECT_EQ(dep.BeforeTool(call("write_file", "{}", kWrite)).reasons, std::vector<std::string>{"receipt"});
  EXPECT_EQ(dep.BeforeTool(call("read_file", "{}", kRead)), GuardDecision());
}

TEST(Engine, ParallelCallsShareOneEngine) {
  auto e = NewTurnEngine(Constraints{.forbid_mutation = true});
  std::vector<std::thread> threads;
  std::atomic<int> blocked{0};
  // Eight threads with 200 calls each give the 1600 blocks expected below; a lower count would
  // mean that a call got a different answer under concurrency.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        if (e->BeforeTool(call("write_file", "{}", kWrite)).action == GuardAction::kBlock) ++blocked;
      }
    });
  }
  // The threads hold e and blocked by reference, so they must finish before the count is read and
  // the locals go.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(blocked.load(), 1600);
}

}  // namespace
}  // namespace tw::runtimepolicy
