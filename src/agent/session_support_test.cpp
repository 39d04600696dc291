/*
 * Checks the helpers that carry unresolved tool records into a replaced conversation, strip added
 * blocks from user text, recognise messages the user wrote, and encode and clone the context
 * maintenance record. The record test gets its input from callMessage; the other tests build
 * theirs in place. No state is shared between tests, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "agent/context_maintenance.h"
#include "agent/tool_recovery.h"
#include "agent/user_message_text.h"

namespace tw::agent {
namespace {

// Builds an assistant message with a single call. The attempt id goes into both the call id and
// the recovery record, and it is what the test compares afterwards.
provider::Message callMessage(std::string id, std::string attempt, std::string state, bool read_only = false,
                              std::string superseded = "", std::string effect = "") {
  provider::ToolCall call;
  call.id = "call-" + attempt;
  call.name = "write_file";
  provider::ToolCallRecord r;
  r.identity.attempt_id = attempt;
  r.state = std::move(state);
  r.read_only = read_only;
  r.superseded_by = std::move(superseded);
  r.effect_summary = std::move(effect);
  call.recovery = r;
  provider::Message m;
  m.role = "assistant";
  m.id = std::move(id);
  m.tool_calls.push_back(call);
  return m;
}

// Kept are a1 (a started write), a3 (failed, but its effect is unknown) and a5 (user_confirmed,
// although superseded). Dropped are a2 (read-only), a4 (started but superseded) and a6
// (completed).
TEST(RetainUnresolvedToolRecordsTest, CarriesUnresolvedWritesOnce) {
  const std::vector<provider::Message> previous = {
      callMessage("m1", "a1", "started"),
      callMessage("m2", "a2", "started", /*read_only=*/true),
      callMessage("m3", "a3", "failed", false, "", "effect_unknown"),
      callMessage("m4", "a4", "started", false, "a9"),
      callMessage("m5", "a5", "user_confirmed", false, "a9"),
      callMessage("m6", "a6", "completed"),
  };
  provider::Message user;
  user.role = "user";
  user.content = "hi";
  std::vector<provider::Message> out = retainUnresolvedToolRecords(previous, {user});
  // One user message plus the three kept records; the user message comes first, so the loop below
  // starts at index 1.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].content, "hi");
  std::vector<std::string> attempts;
  for (size_t i = 1; i < out.size(); ++i) {
    EXPECT_EQ(out[i].role, "tool");
    EXPECT_TRUE(out[i].local_only);
    EXPECT_TRUE(out[i].id.empty());
    ASSERT_EQ(out[i].tool_calls.size(), 1u);
    attempts.push_back(out[i].tool_calls[0].recovery->identity.attempt_id);
  }
  EXPECT_EQ(attempts, (std::vector<std::string>{"a1", "a3", "a5"}));
  // Replacing again with the result keeps each record once.
  EXPECT_EQ(retainUnresolvedToolRecords(out, out).size(), out.size());
}

TEST(UserMessageClassificationTest, StripTransientUserBlocks) {
  const std::string delivery =
      "<delivery-runtime>\n"
      "This session is in delivery-first mode. Use todo_write when a task benefits from\n"
      "an explicit task list, update it from your own assessment, and finish when the\n"
      "user's request is handled. Structured file tools require a current host-observed\n"
      "file version; reading any useful window establishes that observation.\n"
      "</delivery-runtime>";
  struct Case {
    std::string in, out;
  };
  // Blocks are stripped at the start or end, not in the middle. The second case closes
  // memory-update with another tag and is still stripped. Text directly after the delivery block
  // keeps the block, and a lone closing tag stays.
  const std::vector<Case> cases = {
      {"<response-language>de</response-language>\nFix the bug", "Fix the bug"},
      {"<memory-update a=\"1\">x</hook-context>\n<active-goal>g</active-goal>  do it", "do it"},
      {"keep <hook-context>x</hook-context> this", "keep <hook-context>x</hook-context> this"},
      {"task\n\n" + delivery + " \n\n", "task"},
      {"task\n\n" + delivery + "x", "task\n\n" + delivery + "x"},
      {"task\n\n<execution-policy mode=\"x\">p</execution-policy>\n", "task"},
      {"task\n<memory-recall>m</memory-recall>", "task"},
      {"task </memory-recall>", "task </memory-recall>"},
  };
  for (const Case& c : cases) EXPECT_EQ(StripTransientUserBlocks(c.in), c.out) << c.in;
}

TEST(UserMessageClassificationTest, IsUserAuthoredTurnMessage) {
  provider::Message m;
  m.role = "user";
  m.content = "please fix";
  EXPECT_TRUE(IsUserAuthoredTurnMessage(m));
  m.origin = "host";
  EXPECT_FALSE(IsUserAuthoredTurnMessage(m));
  // Origin is reset so that the next refusal can come only from the content, which is blank once
  // its block is stripped.
  m.origin = "";
  m.content = "<response-language>en</response-language>\n  ";
  EXPECT_FALSE(IsUserAuthoredTurnMessage(m));
  m.content =
      "[Mid-turn steer queued by the user. Do not treat this as a new task; use it only as additional guidance for "
      "the current task after completing the current step.]\nalso this";
  EXPECT_FALSE(IsUserAuthoredTurnMessage(m));
  m.role = "assistant";
  m.content = "hello";
  EXPECT_FALSE(IsUserAuthoredTurnMessage(m));
}

TEST(ContextMaintenanceTest, JsonFormAndClone) {
  SessionContextMaintenance s;
  s.generation = 3;
  s.projection_version = 2;
  s.lineage_key = "k";
  // A missing receipt is written as null, not left out.
  EXPECT_EQ(*json::Marshal(s), R"({"generation":3,"projectionVersion":2,"lineageKey":"k","receipt":null})");
  s.receipt = std::make_shared<ContextMaintenanceReceipt>();
  s.receipt->operation_id = "op";
  s.receipt->status = "applied";
  // Empty fields of the receipt are omitted, but an unset creation time is still written, as year
  // 1.
  EXPECT_EQ(*json::Marshal(*s.receipt),
            R"({"operation_id":"op","status":"applied","created_at":"0001-01-01T00:00:00Z"})");
  std::optional<SessionContextMaintenance> copy = CloneSessionContextMaintenance(s);
  ASSERT_TRUE(copy && copy->receipt);
  // The receipt must be a separate object, yet the comparison below expects equality, so equality
  // has to look at the receipt's contents and not its address.
  EXPECT_NE(copy->receipt.get(), s.receipt.get());
  EXPECT_EQ(*copy, s);
  SessionContextMaintenance back;
  // UnmarshalInto returns an error, so false means success.
  ASSERT_FALSE(json::UnmarshalInto(*json::Marshal(s), back));
  EXPECT_EQ(back, s);
}

}  // namespace
}  // namespace tw::agent
