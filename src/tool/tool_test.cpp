/*
 * Tests for the helpers declared in tool.h and for the error types from tool/errors.h. The first
 * group feeds the helpers literal inputs, with a small fake tool where an ability is needed, and
 * pins exact texts and edge cases. The last test wraps errors and checks that their type, message
 * and cause can still be reached through the chain.
 */
#include "tool/tool.h"

#include <gtest/gtest.h>

#include "event/event.h"
#include "tool/errors.h"
#include "tool/test_tools.h"

namespace tw::tool {
namespace {

using testing::FakeTool;

// A tool that is hidden in every context, so the lookup gets past the visibility check and has to
// use the reason given to the constructor.
class Contextual : public FakeTool, public ContextualTool, public ContextualAvailabilityReason {
 public:
  Contextual(std::string name, std::string reason) : FakeTool(std::move(name)), reason_(std::move(reason)) {}
  bool ProviderVisible(const Context&) const override { return false; }
  std::string UnavailableReason(const Context&) const override { return reason_; }

 private:
  std::string reason_;
};

TEST(AbilitiesTest, ContextualUnavailableReason) {
  EXPECT_EQ(ContextualUnavailableReason(Background(), FakeTool("plain")), "");
  // Spaces are trimmed before the prefix is removed; in the other order the leading blanks would
  // hide "blocked: ".
  EXPECT_EQ(ContextualUnavailableReason(Background(), Contextual("goal", "  blocked: no goal owner  ")),
            "no goal owner");
  // A blank reason falls back to the generic text, where %q escapes the quotes in the name.
  EXPECT_EQ(ContextualUnavailableReason(Background(), Contextual("say \"hi\"", "  ")),
            R"(tool "say \"hi\"" is unavailable in the current workflow context)");
  EXPECT_NE(Ability<ContextualTool>(std::make_shared<Contextual>("x", "")), nullptr);
  EXPECT_EQ(Ability<Previewer>(std::make_shared<Contextual>("x", "")), nullptr);
}

TEST(AbilitiesTest, References) {
  EXPECT_EQ(ParseMCPServerReference("mcp-server: fs "), (std::pair<std::string, bool>{"fs", true}));
  EXPECT_EQ(ParseMCPServerReference("mcp-server:  "), (std::pair<std::string, bool>{"", false}));
  // A rejected server name is still returned, so callers must look at the flag and not at the
  // text.
  EXPECT_EQ(ParseMCPServerReference("mcp-server:a/b"), (std::pair<std::string, bool>{"a/b", false}));
  EXPECT_EQ(ParseMCPServerReference("fs"), (std::pair<std::string, bool>{"", false}));

  // Only the first slash separates server and tool; later ones stay in the tool name.
  MCPToolReference r = ParseMCPToolReference("mcp-tool: fs / dir/read ");
  EXPECT_EQ(r.server, "fs");
  EXPECT_EQ(r.tool, "dir/read");
  EXPECT_TRUE(r.ok);
  r = ParseMCPToolReference("mcp-tool:fs");
  EXPECT_EQ(r.server, "fs");
  EXPECT_EQ(r.tool, "");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(ParseMCPToolReference("tool:fs/x").ok);
}

TEST(AbilitiesTest, GoalAuthority) {
  GoalAuthority round{std::string(kGoalSourceRound)};
  GoalAuthority human{std::string(kGoalSourceHuman)};
  // Differs from the goal-round source only in case, which is enough to refuse every action in the
  // list.
  GoalAuthority other{"Goal-Round"};
  for (const char* a : {"create", "edit", "pause", "resume", "complete", "blocked", "clear"}) {
    EXPECT_TRUE(human.Allows(a)) << a;
    EXPECT_EQ(round.Allows(a), std::string(a) == "complete" || std::string(a) == "blocked") << a;
    EXPECT_FALSE(other.Allows(a));
  }
  EXPECT_FALSE(human.Allows("delete"));
}

TEST(AbilitiesTest, SubagentBoundaryNotice) {
  // Upper case input shows that matching ignores case while the output keeps the original letters.
  // The two trailing newlines are removed and two are added back before the notice.
  const std::string guarded = GuardSubagentHostDecisionText("Done. WAITING FOR APPROVAL\n\n");
  EXPECT_EQ(guarded, "Done. WAITING FOR APPROVAL\n\n" + std::string(kSubagentBoundaryNotice));
  EXPECT_EQ(GuardSubagentHostDecisionText(guarded), guarded);
  // Blank text comes back untouched, including its white space.
  EXPECT_EQ(GuardSubagentHostDecisionText("   \n"), "   \n");
  EXPECT_EQ(GuardSubagentHostDecisionText("all tests pass"), "all tests pass");
  EXPECT_NE(GuardSubagentHostDecisionText("已经批准了").find("Subagent boundary:"), std::string::npos);
}

TEST(AbilitiesTest, CloneShellExecution) {
  EXPECT_EQ(CloneShellExecution(nullptr), nullptr);
  auto e = std::make_shared<event::ShellExecution>();
  e->shell = "bash";
  e->exit_code = 3;
  auto copy = CloneShellExecution(e);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy.get(), e.get());
  // Changing the original after the copy shows that the two records share no exit code.
  e->exit_code = 4;
  EXPECT_EQ(copy->exit_code, 3);
}

TEST(ToolErrorsTest, TextsAndChains) {
  // Wrap puts "run: " in front of the message, yet As must still find the Refusal underneath with
  // its code intact.
  Error refusal = Refusal{"team.disabled", "teams are off"}.ToError().Wrap("run");
  EXPECT_EQ(refusal.Message(), "run: team.disabled: teams are off");
  ASSERT_NE(As<Refusal>(refusal), nullptr);
  EXPECT_EQ(As<Refusal>(refusal)->RefusalCode(), "team.disabled");

  Error blocked = Blocked("blocked: read-only agent cannot write").Wrap("call");
  // The blocked text comes back without the "call" prefix added by Wrap, and an error of another
  // kind gives no value.
  EXPECT_EQ(BlockedMessage(blocked), "blocked: read-only agent cannot write");
  EXPECT_FALSE(BlockedMessage(refusal).has_value());

  OperationDiagnostic d;
  d.code = "FS_NOT_FOUND";
  d.path = "a.txt";
  d.recovery = "Check the path.";
  Error op = OperationError{d, ErrnoError("open", "a.txt", ENOENT)}.ToError().Wrap("read a.txt");
  // The parts appear in order: wrap prefix, code, cause, then the recovery hint after a semicolon.
  EXPECT_EQ(op.Message(), "read a.txt: FS_NOT_FOUND: open a.txt: no such file or directory; Check the path.");
  // The ENOENT cause sits inside the OperationError, so Is has to search past both the wrapper and
  // that error.
  EXPECT_TRUE(Is(op, kErrNotExist));
  ASSERT_NE(As<OperationError>(op), nullptr);
  EXPECT_EQ(*json::Marshal(As<OperationError>(op)->diagnostic),
            R"({"code":"FS_NOT_FOUND","path":"a.txt","recovery":"Check the path."})");
}

}  // namespace
}  // namespace tw::tool
