/*
 * Exercises the pairing check directly with hand-built conversations, then the model variant that
 * projects and normalises first, and last the repair of rejected arguments. Three small builders
 * make plain messages, messages with calls, and tool results, so a case reads as a short
 * conversation.
 */
#include "provider/transcript_gate.h"

#include <gtest/gtest.h>

#include "provider/repair.h"

namespace tw::provider {
namespace {

Message Msg(std::string role, std::string content = "") {
  Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// Each tuple is a call's id, name and raw argument text. The role is a parameter so that a case
// can put a call on a user message.
Message Call(std::string role, std::vector<std::tuple<std::string, std::string, std::string>> calls) {
  Message m = Msg(std::move(role));
  for (auto& [id, name, args] : calls) {
    ToolCall c;
    c.id = id;
    c.name = name;
    c.arguments = args;
    m.tool_calls.push_back(c);
  }
  return m;
}

// The content is fixed, since these tests turn on the id, the name and the stored state.
Message Res(std::string id, std::string name, std::string state = "") {
  Message m = Msg("tool", "done");
  m.tool_call_id = std::move(id);
  m.name = std::move(name);
  m.tool_run_state = std::move(state);
  return m;
}

TEST(TranscriptGateTest, Failures) {
  struct Case {
    const char* name;
    MessageList messages;
    std::string want;
  };
  std::vector<Case> cases = {
      {"ok", {Msg("user"), Call("assistant", {{"a", "ls", "{}"}}), Res("a", "ls"), Msg("user")}, ""},
      {"id reused after its result",
       {Call("assistant", {{"a", "ls", "{}"}}), Res("a", ""), Call("assistant", {{"a", "ls", "{}"}}), Res("a", "ls")},
       ""},
      {"unanswered before user",
       {Msg("user"), Call("assistant", {{"a", "ls", "{}"}}), Msg("user")},
       "transcript gate: unanswered tool calls before message 2"},
      {"empty name", {Call("assistant", {{"a", " ", "{}"}})}, "transcript gate: invalid tool identity at message 0"},
      {"call on a user message",
       {Call("user", {{"a", "ls", "{}"}})},
       "transcript gate: invalid tool identity at message 0"},
      {"duplicate id",
       {Call("assistant", {{"a", "ls", "{}"}, {"a", "ls", "{}"}})},
       "transcript gate: duplicate call ID at message 0"},
      {"null arguments",
       {Call("assistant", {{"a", "ls", "null"}})},
       "transcript gate: tool arguments must be a JSON object at message 0"},
      {"array arguments",
       {Call("assistant", {{"a", "ls", "[]"}})},
       "transcript gate: tool arguments must be a JSON object at message 0"},
      {"mismatched name",
       {Call("assistant", {{"a", "ls", "{}"}}), Res("a", "cat")},
       "transcript gate: orphan or mismatched result at message 1"},
      {"trailing call",
       {Msg("user"), Call("assistant", {{"a", "ls", "{}"}})},
       "transcript gate: unanswered tool calls"},
  };
  for (const Case& c : cases) {
    Error err = ValidateTranscript(c.messages);
    // An empty expected text stands for success, because a passing check returns an error that
    // tests false.
    EXPECT_EQ(err ? err.Message() : std::string(), c.want) << c.name;
  }
}

TEST(TranscriptGateTest, ModelTranscriptIsProjectedAndNormalisedFirst) {
  // Projection drops this message. In the second call below, the one with bad arguments, the
  // assistant message therefore moves from index 2 of the input to index 1, the position the error
  // names.
  Message local = Msg("user", "local");
  local.local_only = true;
  // The unanswered call gets its placeholder result, so the model
  // transcript passes; the bad arguments are found at their projected place.
  EXPECT_FALSE(ValidateModelTranscript({local, Msg("user"), Call("assistant", {{"a", "ls", "{}"}})}));
  Error err = ValidateModelTranscript({local, Msg("user"), Call("assistant", {{"a", "ls", "[1]"}})});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "transcript gate: tool arguments must be a JSON object at message 1");
}

TEST(RepairRejectedArgumentsTest, OnlyCallsThatNeverRan) {
  // Both calls have arguments that are not a JSON object, but only "a" was cancelled. Its text
  // becomes "{}", while "b" completed and keeps "null" as the record of what ran.
  std::vector<Message> history = {Call("assistant", {{"a", "ls", "not json"}, {"b", "cat", "null"}}),
                                  Res("a", "ls", "cancelled"), Res("b", "cat", "completed")};
  std::vector<Message> out = RepairRejectedArguments(history);
  EXPECT_EQ(out[0].tool_calls[0].arguments, "{}");
  EXPECT_EQ(out[0].tool_calls[1].arguments, "null");
  // The repair works on a copy; the caller's history keeps its text.
  EXPECT_EQ(history[0].tool_calls[0].arguments, "not json");

  // The result says the call never started, but a user message stands between the two, so it is
  // not taken as the answer and the arguments stay.
  std::vector<Message> later = {Call("assistant", {{"a", "ls", "x"}}), Msg("user"), Res("a", "ls", "not_started")};
  EXPECT_EQ(RepairRejectedArguments(later)[0].tool_calls[0].arguments, "x");
}

}  // namespace
}  // namespace tw::provider
