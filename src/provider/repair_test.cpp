/*
 * Runs the projection, the argument repair and the full replay repair on small hand-made histories
 * and checks the messages that come out. The helpers give predictable IDs, a1 for a message with
 * calls and t- plus the call ID for a result, so a test can see that an archived message keeps the
 * ID of the one it replaces. Archive texts are mostly compared as a whole, including the JSON
 * escapes and the keys left out.
 */
#include "provider/repair.h"

#include <gtest/gtest.h>

namespace tw::provider {
namespace {

// Written out again here and not shared with repair.cpp, so that a changed wording there shows up
// as a failing test.
constexpr std::string_view kCallsPrefix =
    "[Historical tool record: the original call format cannot be replayed. These are archived proposals, not new "
    "tool calls. Execution is unconfirmed unless the recorded results establish it. Do not repeat actions solely "
    "because this record was recovered; verify their effects first.]\n";
constexpr std::string_view kResultPrefix =
    "[Historical tool observation; pairing may be incomplete. This record does not request a new execution.]\n";

Message User(std::string text) {
  Message m;
  m.role = "user";
  m.content = std::move(text);
  return m;
}

// The role can be changed to build a message that carries calls without being an assistant
// message, which must not be replayed.
Message Assistant(std::vector<ToolCall> calls, std::string role = "assistant") {
  Message m;
  m.role = std::move(role);
  m.id = "a1";
  m.tool_calls = std::move(calls);
  return m;
}

ToolCall Call(std::string id, std::string name, std::string args) {
  ToolCall c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.arguments = std::move(args);
  return c;
}

Message Result(std::string call_id, std::string name, std::string state = "", std::string content = "") {
  Message m;
  m.role = "tool";
  // Has to come before the move of call_id on the next line, which may leave the string empty.
  m.id = "t-" + call_id;
  m.tool_call_id = std::move(call_id);
  m.name = std::move(name);
  m.tool_run_state = std::move(state);
  m.content = std::move(content);
  return m;
}

// Besides the text, checks that the call fields are empty: with one of them left, the archive
// would still look like part of a tool exchange.
void ExpectHostMessage(const Message& m, const std::string& id, const std::string& content) {
  EXPECT_EQ(m.role, "user");
  EXPECT_EQ(m.origin, "host");
  EXPECT_EQ(m.id, id);
  EXPECT_EQ(m.content, content);
  EXPECT_TRUE(m.tool_calls.empty());
  EXPECT_TRUE(m.tool_call_id.empty());
  EXPECT_TRUE(m.name.empty());
  EXPECT_TRUE(m.tool_run_state.empty());
}

TEST(RepairHistoryTest, ArchivesBatchesWithRepeatedIds) {
  std::vector<Message> in = {User("go"), Assistant({Call("c1", "read", R"({"p":"a<b"})"), Call("c1", "grep", "{}")}),
                             Result("c1", "read", "completed"), Result("c1", "grep"), User("next")};
  const std::vector<Message> before = in;
  std::vector<Message> out = RepairHistoryForReplay(in);
  EXPECT_EQ(in, before);  // the input is never changed
  // Five messages in, five out: each archive takes the place of one message and none are merged.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], in[0]);
  ExpectHostMessage(out[1], "a1",
                    std::string(kCallsPrefix) +
                        R"([{"id":"c1","name":"read","original_arguments":"{\"p\":\"a\u003cb\"}"},)"
                        R"({"id":"c1","name":"grep","original_arguments":"{}"}])");
  ExpectHostMessage(
      out[2], "t-c1",
      std::string(kResultPrefix) + R"({"call_id":"c1","name":"read","recorded_execution_state":"completed"})");
  // This result had no run state, so its record has no recorded_execution_state key.
  ExpectHostMessage(out[3], "t-c1", std::string(kResultPrefix) + R"({"call_id":"c1","name":"grep"})");
  EXPECT_EQ(out[4], in[4]);
}

TEST(RepairHistoryTest, ReplayabilityOfCalls) {
  struct Case {
    const char* name;
    Message batch;
    bool replayed;
  };
  const Case cases[] = {
      {"object arguments", Assistant({Call("c1", "read", "{}")}), true},
      {"null arguments", Assistant({Call("c1", "read", "null")}), false},
      {"array arguments", Assistant({Call("c1", "read", "[]")}), false},
      {"broken arguments", Assistant({Call("c1", "read", R"({"a":)")}), false},
      {"blank name", Assistant({Call("c1", "  ", "{}")}), false},
      {"blank id", Assistant({Call(" ", "read", "{}")}), false},
      {"user role", Assistant({Call("c1", "read", "{}")}, "user"), false},
  };
  for (const Case& c : cases) {
    // The result carries no run state, so the argument repair leaves the bad arguments alone. With
    // cancelled here, the null, array and broken cases would get an empty object and be replayed.
    std::vector<Message> out = RepairHistoryForReplay({c.batch, Result("c1", "read")});
    ASSERT_EQ(out.size(), 2u) << c.name;
    EXPECT_EQ(out[0] == c.batch, c.replayed) << c.name;
    // The result shares the fate of its batch: it keeps the tool role beside a replayed call and
    // becomes a user message beside an archived one.
    EXPECT_EQ(out[1].role, c.replayed ? "tool" : "user") << c.name;
  }
}

TEST(RepairHistoryTest, OrphanResults) {
  // No message here carries a call, so both results are orphans, and the second is found although
  // it follows another tool message.
  std::vector<Message> out =
      RepairHistoryForReplay({User("hi"), Result("c9", "bash", "failed", "exit 1"), Result("c8", "ls")});
  ASSERT_EQ(out.size(), 3u);
  // The text of the failed run forms a second JSON line below the record.
  ExpectHostMessage(out[1], "t-c9",
                    std::string(kResultPrefix) + R"({"call_id":"c9","name":"bash","recorded_execution_state":"failed"})"
                                                 "\n"
                                                 R"({"original_message_content":"exit 1"})");
  ExpectHostMessage(out[2], "t-c8", std::string(kResultPrefix) + R"({"call_id":"c8","name":"ls"})");
}

TEST(RepairHistoryTest, ReplayableBatchesAreNotPaired) {
  // The repair checks the calls only; pairing is someone else's business.
  std::vector<Message> in = {Assistant({Call("c1", "read", "{}")}), Result("zz", "other")};
  // The result answers zz while the call is c1, yet both stay as they are, since following a
  // replayable batch is enough.
  EXPECT_EQ(RepairHistoryForReplay(in), in);
}

TEST(RepairHistoryTest, ArchivesKeepImages) {
  // The null arguments force the batch into the archive; there is no result that could get them
  // repaired.
  Message batch = Assistant({Call("c1", "read", "null")});
  batch.content = "look";
  batch.images = {"https://x.example/a.png"};
  std::vector<Message> out = RepairHistoryForReplay({batch});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].images, batch.images);
  // The leading newline in the search text checks that the message text starts its own line.
  EXPECT_NE(out[0].content.find("\n{\"original_message_content\":\"look\"}"), std::string::npos);
}

TEST(RepairHistoryTest, ProjectsFirst) {
  // An empty history passes through all steps and stays empty.
  EXPECT_TRUE(RepairHistoryForReplay({}).empty());
  Message local = User("local");
  local.local_only = true;
  Message kept = User("kept");
  // Origin, image input and tool execution are set to show what this projection keeps; raw content
  // and the decision receipt show what it clears.
  kept.origin = "host";
  kept.raw_content = "raw";
  kept.decision_receipt = DecisionReceipt{"d", "k", "", "", "allow"};
  kept.image_inputs.push_back(attachment::ImageInput{"url", std::nullopt, "https://x.example/a.png", ""});
  kept.tool_execution.emplace();
  std::vector<Message> out = RepairHistoryForReplay({local, kept});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].content, "kept");
  EXPECT_EQ(out[0].origin, "host");
  EXPECT_TRUE(out[0].raw_content.empty());
  EXPECT_FALSE(out[0].decision_receipt.has_value());
  // Stays an input and does not move to images, because tool state is kept on this path.
  EXPECT_EQ(out[0].image_inputs.size(), 1u);
  EXPECT_TRUE(out[0].tool_execution.has_value());
}

TEST(RepairRejectedArgumentsTest, NeverRunCallsGetAnEmptyObject) {
  struct Case {
    const char* name;
    std::vector<Message> history;
    const char* want;
  };
  // Only the first two rows have a matching result whose state says the call never ran. In the
  // others a run that failed, a different tool name or a user message in between leaves the
  // arguments alone.
  const Case cases[] = {
      {"cancelled", {Assistant({Call("c1", "bash", "{\"cmd\":")}), Result("c1", "bash", "cancelled")}, "{}"},
      {"not started", {Assistant({Call("c1", "bash", "oops")}), Result("c1", "bash", "not_started")}, "{}"},
      {"ran", {Assistant({Call("c1", "bash", "oops")}), Result("c1", "bash", "failed")}, "oops"},
      {"other name", {Assistant({Call("c1", "bash", "oops")}), Result("c1", "sh", "cancelled")}, "oops"},
      {"not directly after",
       {Assistant({Call("c1", "bash", "oops")}), User("x"), Result("c1", "bash", "cancelled")},
       "oops"},
  };
  for (const Case& c : cases) {
    std::vector<Message> out = RepairRejectedArguments(c.history);
    EXPECT_EQ(out[0].tool_calls[0].arguments, c.want) << c.name;
    // The repair worked on a copy, so the history in the table must still hold its broken
    // arguments.
    EXPECT_EQ(c.history[0].tool_calls[0].arguments == "{}", false) << c.name;
  }
  // A repaired batch replays in its native form.
  std::vector<Message> out =
      RepairHistoryForReplay({Assistant({Call("c1", "bash", "oops")}), Result("c1", "bash", "cancelled")});
  // The repair runs before the replay check, so the call keeps its assistant message and the
  // result its tool role.
  EXPECT_EQ(out[0].role, "assistant");
  EXPECT_EQ(out[0].tool_calls[0].arguments, "{}");
  EXPECT_EQ(out[1].role, "tool");
}

TEST(ProjectMessagesTest, ModelFormClearsToolStateAndOrigin) {
  Message m = User("x");
  m.origin = "host";
  // One url and one files input, without an attachment and with images empty, which is the case
  // where inputs are converted.
  m.image_inputs = {attachment::ImageInput{"url", std::nullopt, "https://x.example/a.png", ""},
                    attachment::ImageInput{"files", std::nullopt, "", "file-api-1"}};
  m.tool_run_state = "completed";
  // The braced list is a temporary, so this call takes the overload that works in place.
  std::vector<Message> out = projectMessages({m}, false, false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].origin.empty());
  EXPECT_TRUE(out[0].image_inputs.empty());
  // The url comes first and the file ID second, as in the inputs.
  EXPECT_EQ(out[0].images, (std::vector<std::string>{"https://x.example/a.png", "file-api-1"}));
  EXPECT_TRUE(out[0].tool_run_state.empty());
  // With both options kept, the same message has nothing to clear and comes back equal.
  EXPECT_EQ(projectMessages({m}, true, true), std::vector<Message>{m});
}

// Worked in place, a projection gives what the copying form gives: local-only
// messages dropped, the host's fields cleared, the others kept in order.
TEST(ProjectMessagesTest, InPlaceFormMatchesTheCopy) {
  Message local = User("local");
  local.local_only = true;
  Message raw = Assistant({Call("c1", "bash", "{}")});
  raw.raw_content = "raw";
  // Write intents belong to the tool state, so they tell the two rounds of the loop apart; the
  // origin set on the result does the same for the other option.
  raw.tool_calls[0].write_intents = {json::RawMessage(R"({"path":"a.txt"})")};
  Message result = Result("c1", "bash", "completed");
  result.origin = "host";
  const std::vector<Message> history = {User("first"), local, raw, result, User("last")};
  for (bool keep : {false, true}) {
    // The history is const, so this picks the copying overload; the moved list below picks the one
    // that works in place.
    const std::vector<Message> copied = projectMessages(history, keep, keep);
    std::vector<Message> owned = history;
    EXPECT_EQ(projectMessages(std::move(owned), keep, keep), copied) << keep;
    // Of five messages the local one is gone, so index 1 is the raw assistant message and index 2
    // the tool result.
    ASSERT_EQ(copied.size(), 4u);
    EXPECT_TRUE(copied[1].raw_content.empty());
    EXPECT_EQ(copied[1].tool_calls[0].write_intents.empty(), !keep);
    EXPECT_EQ(copied[2].origin.empty(), !keep);
  }
  // Nothing to project: the list comes back as it was.
  std::vector<Message> plain = {User("a"), User("b")};
  // Passes a temporary copy to reach the in-place overload while plain stays intact for the
  // comparison.
  EXPECT_EQ(projectMessages(std::vector<Message>(plain), false, false), plain);
}

}  // namespace
}  // namespace tw::provider
