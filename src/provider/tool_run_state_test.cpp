/*
 * Checks how stored states and result texts map to run states, when a message counts as the
 * interruption placeholder, and which recovery list a state feeds. Messages come from one helper
 * whose empty default state sends classification to the text.
 */
#include "provider/tool_run_state.h"

#include <gtest/gtest.h>

namespace tw::provider {
namespace {

Message Tool(std::string content, std::string state = "") {
  Message m;
  m.role = "tool";
  m.content = std::move(content);
  m.tool_run_state = std::move(state);
  return m;
}

TEST(ToolRunStateTest, Classification) {
  struct Case {
    Message m;
    std::string want;
  };
  std::string placeholder(kInterruptedToolResult);
  std::string upper;
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char c : placeholder) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  // The first two rows carry a stored state, so their content "x" plays no part: "Completed"
  // differs from the known value in case and gives unknown. The other rows have no stored state
  // and are read as text.
  for (const Case& c : std::vector<Case>{
           {Tool("x", "Completed"), "unknown"},
           {Tool("x", "user_confirmed"), "user_confirmed"},
           {Tool("CANCELLED: CONTEXT CANCELLED BEFORE EXECUTION of the call"), "not_started"},
           {Tool("cancelled: tool dispatch was not durable"), "not_started"},
           {Tool("cancelled: user pressed stop"), "unknown"},
           {Tool("the request failed: context canceled"), "unknown"},
           {Tool("edit applied; write outcome unknown: disk"), "unknown"},
           {Tool("  " + upper + "  "), "unknown"},
           {Tool("all good"), "completed"},
           {Tool(""), "completed"},
       }) {
    EXPECT_EQ(ToolResultRunState(c.m), c.want) << c.m.content;
  }
}

TEST(ToolRunStateTest, PlaceholderIsCaseSensitive) {
  std::string placeholder(kInterruptedToolResult);
  EXPECT_TRUE(IsInterruptedPlaceholder(Tool(" " + placeholder + "\n")));
  EXPECT_FALSE(IsInterruptedPlaceholder(Tool(placeholder, "unknown")));
  Message user = Tool(placeholder);
  user.role = "user";
  EXPECT_FALSE(IsInterruptedPlaceholder(user));
  std::string upper = placeholder;
  // Index 0 is the bracket, so this changes only the "n" of "no".
  upper[1] = 'N';
  EXPECT_FALSE(IsInterruptedPlaceholder(Tool(upper)));
}

TEST(ToolRunStateTest, RecoveryBuckets) {
  InterruptedTurnRecovery r;
  RecordToolRecovery(r, "pending", InterruptedToolSummary{.name = "a"});
  RecordToolRecovery(r, "running", InterruptedToolSummary{.name = "b"});
  RecordToolRecovery(r, "completed", InterruptedToolSummary{.name = "c"});
  RecordToolRecovery(r, "failed", InterruptedToolSummary{.name = "d"});
  RecordToolRecovery(r, "user_confirmed", InterruptedToolSummary{.name = "e"});
  // An empty state joins "running" in the unknown list, making two.
  RecordToolRecovery(r, "", InterruptedToolSummary{.name = "f"});
  // Dropped for want of a name, so the completed list stays at one.
  RecordToolRecovery(r, "completed", InterruptedToolSummary{});
  ASSERT_EQ(r.not_started_tools.size(), 1u);
  EXPECT_EQ(r.not_started_tools[0].name, "a");
  EXPECT_EQ(r.unknown_tools.size(), 2u);
  EXPECT_EQ(r.completed_tools.size(), 1u);
  EXPECT_EQ(r.failed_tools.size(), 1u);
  EXPECT_EQ(r.user_confirmed_tools.size(), 1u);
}

}  // namespace
}  // namespace tw::provider
