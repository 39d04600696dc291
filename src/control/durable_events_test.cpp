#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "control/payload.h"
#include "event/event.h"
#include "gtest/gtest.h"
#include "provider/message.h"
#include "session/commit.h"

namespace tw::control {
namespace {

std::string wholeEncoding(const provider::Message& m) {
  Result<std::string> text = m.MarshalJSON();
  EXPECT_TRUE(text.ok());
  return sortedObject({{"message", text.ok() ? *text : std::string()}});
}

// A message with large tool-call arguments is stored byte for byte as its
// whole encoding, however often it is stored again with changed records,
// and whatever its other fields hold.
TEST(MessageEventTest, LargeArgumentsAreStoredAsTheWholeEncoding) {
  std::string content;
  for (int i = 0; i < 4000; ++i) content += "line <" + std::to_string(i) + "> & \"q\" \\ \xC3\xA9 \xE2\x80\xA8\n";
  provider::Message m;
  m.id = "msg_1";
  m.role = provider::kRoleAssistant;
  m.content = "\x01tw-arguments-";  // what the stored form must keep as it is
  m.tool_calls.resize(3);
  m.tool_calls[0].id = "call_a";
  m.tool_calls[0].name = "write_file";
  m.tool_calls[0].arguments = json::Quote(content).insert(0, R"({"path":"a.txt","content":)") + "}";
  m.tool_calls[1].id = "call_small";
  m.tool_calls[1].name = "read_file";
  m.tool_calls[1].arguments = R"({"path":"b.txt"})";
  m.tool_calls[2].id = "call_b";
  m.tool_calls[2].name = "write_file";
  m.tool_calls[2].arguments = R"({"path":"c.txt","content":")" + std::string(100000, 'x') + "\"}";

  for (int round = 0; round < 3; ++round) {
    Result<session::Event> e = messageEvent("message/upsert", m);
    ASSERT_TRUE(e.ok()) << e.error().Message();
    EXPECT_EQ(e->kind, "message/upsert");
    EXPECT_EQ(e->payload.str(), wholeEncoding(m)) << "round " << round;
    // Each later store carries a changed record beside the same arguments.
    provider::ToolCallRecord record;
    record.state = round == 0 ? std::string(provider::kToolStarted) : std::string(provider::kToolCompleted);
    record.identity.call_id = "call_a";
    m.tool_calls[0].recovery = record;
    m.tool_calls[2].write_intents.push_back(json::RawMessage(R"({"version":1})"));
  }
  // Another large text in the same place is never taken for the earlier one.
  m.tool_calls[0].arguments.mutate().back() = ' ';
  m.tool_calls[0].arguments += "}";
  Result<session::Event> e = messageEvent("message/complete", m);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->payload.str(), wholeEncoding(m));
  // The call's tool events quote the same arguments as every other text.
  event::Tool tool;
  tool.id = "call_a";
  tool.name = "write_file";
  for (const std::string& args :
       {m.tool_calls[0].arguments.str(), m.tool_calls[2].arguments.str(), std::string("{}")}) {
    tool.args = args;
    EXPECT_EQ(v3ToolPayload(false, tool).at("args"), json::Quote(args));
    EXPECT_EQ(v3ToolPayload(true, tool).at("args"), json::Quote(args));
  }
}

// A long answer without large arguments is stored as its whole encoding
// too, escapes included, with or without small calls.
TEST(MessageEventTest, ALongAnswerIsStoredAsTheWholeEncoding) {
  std::string content;
  for (int i = 0; i < 40000; ++i) content += "line <" + std::to_string(i) + "> & \"q\" \\ \xC3\xA9 \xE2\x80\xA8\n";
  provider::Message m;
  m.id = "msg_long";
  m.role = provider::kRoleAssistant;
  m.content = content;
  m.reasoning_content = "thought \"x\"\n";
  for (int calls = 0; calls < 2; ++calls) {
    Result<session::Event> e = messageEvent("message/complete", m);
    ASSERT_TRUE(e.ok()) << e.error().Message();
    EXPECT_TRUE(e->payload.str() == wholeEncoding(m)) << calls << " calls";
    m.tool_calls.resize(1);
    m.tool_calls[0].id = "call_small";
    m.tool_calls[0].name = "read_file";
    m.tool_calls[0].arguments = R"({"path":"b.txt"})";
  }
}

// The tool events' payloads splice their large texts unparsed and read
// byte for byte as the members checked one by one, a member that is not
// valid JSON written as null in both.
TEST(MessageEventTest, ToolPayloadsReadAsTheirCheckedMembers) {
  std::string content;
  for (int i = 0; i < 3000; ++i) content += "<" + std::to_string(i) + "> & \"q\" \\ \xE2\x80\xA8\n";
  event::Tool t;
  t.id = "call_a";
  t.name = "write_file";
  t.args = R"({"path":"a.txt","content":)" + json::Quote(content) + "}";
  t.output = content;
  t.file_diff.diff = "--- a\n+++ b\n" + content;
  t.diagnostic = json::RawMessage("{not json");
  t.todos.push_back(event::Todo{});
  t.workspace_paths = {"a.txt"};
  for (bool result : {false, true}) {
    EXPECT_EQ(toolPayloadObject(result, t), sortedObject(v3ToolPayload(result, t))) << result;
    EXPECT_NE(toolPayloadObject(result, t).find(R"("diagnostic":null)"), std::string::npos);
  }
  t.diagnostic = json::RawMessage(R"({"code":"X"})");
  t.args = "{}";
  EXPECT_EQ(toolPayloadObject(true, t), sortedObject(v3ToolPayload(true, t)));
}

// A committed message's id is read from the front of messageEvent's form
// and from anywhere in any other form.
TEST(MessageEventTest, CommittedMessageIDs) {
  provider::Message m;
  m.role = provider::kRoleAssistant;
  m.id = "msg \"1\" \\ \u00e9";
  m.tool_calls.resize(1);
  m.tool_calls[0].arguments = R"({"content":")" + std::string(100000, 'x') + "\"}";
  Result<session::Event> e = messageEvent("message/complete", m);
  ASSERT_TRUE(e.ok());
  const struct {
    std::string payload;
    std::string id;
  } cases[] = {
      {e->payload.str(), m.id},
      {R"({"message":{"role":"user","id":"a\u0062"}})", "ab"},
      {R"({"message":{"id":"first","role":"user"}})", "first"},
      {R"({ "message" : { "role" : "user" , "id" : "spaced" } })", "spaced"},
      {R"({"message":{"role":"user","content":"no id"}})", ""},
      {R"({"message":{"role":"user","id":7}})", ""},
      {R"({"message":"text"})", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(committedMessageID(c.payload), c.id) << c.payload.substr(0, 80);
}

// The stored pieces of a message, adjusted or not, join to the stored text
// of the message as adjusted.
TEST(MessageEventTest, StoredPiecesJoinToTheAdjustedMessage) {
  provider::Message m;
  m.role = provider::kRoleAssistant;
  m.id = "msg_1";
  m.raw_content = "local";
  m.tool_calls.resize(1);
  m.tool_calls[0].id = "call_1";
  m.tool_calls[0].name = "write_file";
  m.tool_calls[0].arguments = R"({"content":")" + std::string(100000, 'y') + "\\n\"}";
  m.tool_calls[0].recovery.emplace();
  m.tool_calls[0].recovery->state = "started";
  auto project = [](provider::Message& c) { c.raw_content.clear(); };
  for (const bool adjust : {false, true}) {
    provider::Message want = m;
    if (adjust) project(want);
    std::string got;
    ASSERT_FALSE(storedMessagePieces(m, adjust ? std::function<void(provider::Message&)>(project) : nullptr,
                                     [&](const std::vector<std::string_view>& pieces) {
                                       for (std::string_view p : pieces) got.append(p);
                                     }));
    EXPECT_EQ(got, *want.MarshalJSON()) << adjust;
  }
}

}  // namespace
}  // namespace tw::control
