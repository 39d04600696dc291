/*
 * Pins down the JSON lines that reach the client when a sink is given events or replays a stored
 * conversation. Tests emit through a sink on the fixture's server, then read the client end one
 * line at a time and compare the JSON text itself, so member order and omitted members count as
 * well as values. Lines are read strictly in order, which is how silence is tested: an event that
 * must send nothing is followed by one that sends, and the next line read has to belong to the
 * later one.
 */
#include "acp/update_sink.h"

#include <gtest/gtest.h>

#include "acp/test_server.h"

namespace tw::acp {
namespace {

event::Event toolEvent(event::Kind kind, std::string name, std::string args) {
  event::Event e;
  e.kind = kind;
  e.tool.id = "call-1";
  e.tool.name = std::move(name);
  e.tool.args = std::move(args);
  return e;
}

event::Event textEvent(event::Kind kind, std::string text) {
  event::Event e;
  e.kind = kind;
  e.text = SharedText(std::move(text));
  return e;
}

// gtest builds a new fixture, and so a new server, for each test. The sinks of one test share its
// connection and use session id s1, the id nextUpdate expects in the envelope.
struct SinkTest : ::testing::Test {
  std::shared_ptr<updateSink> sink(std::string cwd = "/w/p", bool extension_surface = false) {
    return std::make_shared<updateSink>(&server.conn, server.tasks.get(), "s1", std::move(cwd), extension_surface);
  }
  // The update member of the next line, which must be a session/update for s1.
  std::string nextUpdate() {
    std::optional<std::string> line = server.client().ReadLine();
    // No expected update is empty, so a missing line fails the caller's comparison.
    if (!line) return "";
    const std::string head = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":)";
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(line->rfind(head, 0), 0u) << *line;
    // The 2 drops the closing braces of params and of the whole message: a line ending in
    // {"x":1}}} gives {"x":1}.
    return line->substr(head.size(), line->size() - head.size() - 2);
  }
  TestServer server;
};

TEST_F(SinkTest, ToolCallsCarryKindRawInputAndLocations) {
  auto s = sink();
  s->Emit(toolEvent(event::Kind::kToolDispatch, "read_file", R"({"path": "src/a.txt", "offset": 9})"));
  EXPECT_EQ(
      nextUpdate(),
      R"({"sessionUpdate":"tool_call","toolCallId":"call-1","title":"read_file","kind":"read","status":"pending",)"
      R"("rawInput":{"path":"src/a.txt","offset":9},"locations":[{"path":"/w/p/src/a.txt","line":10}]})");
  // Neither a partial nor a refreshed dispatch may send a line. The partial flag is cleared before
  // the second Emit so that refreshed alone has to hold it back.
  event::Event partial = toolEvent(event::Kind::kToolDispatch, "edit_file", R"({"path":"/abs/b"})");
  partial.tool.partial = true;
  s->Emit(partial);
  partial.tool.partial = false;
  partial.tool.refreshed = true;
  s->Emit(partial);
  // Arguments that are not JSON give no rawInput; an edit never a line.
  s->Emit(toolEvent(event::Kind::kToolDispatch, "edit_file", R"({"path":"/abs/b","offset":3)"));
  // The arguments lack their closing brace, so locations are missing too. This read also proves
  // the two dispatches before it silent.
  EXPECT_EQ(
      nextUpdate(),
      R"({"sessionUpdate":"tool_call","toolCallId":"call-1","title":"edit_file","kind":"edit","status":"pending"})");
  s->Emit(toolEvent(event::Kind::kToolDispatch, "edit_file", R"({"path":"/abs/b","offset":3})"));
  EXPECT_EQ(nextUpdate(),
            R"({"sessionUpdate":"tool_call","toolCallId":"call-1","title":"edit_file","kind":"edit",)"
            R"("status":"pending","rawInput":{"path":"/abs/b","offset":3},"locations":[{"path":"/abs/b"}]})");

  // With no working directory the relative path stays as it is.
  EXPECT_EQ(sink("")->toolLocations("read_file", R"({"path":"src/a.txt","offset":0})")[0].path, "src/a.txt");
  EXPECT_FALSE(s->toolLocations("read_file", R"({"path":"src/a.txt"})")[0].line);
  EXPECT_TRUE(s->toolLocations("read_file", R"({"offset":4})").empty());
  // A path argument is not enough: the tool name also decides whether there is a location.
  EXPECT_TRUE(s->toolLocations("grep", R"({"path":"src"})").empty());
}

// The rows giving "other" guard against substring rules that match too much, and "Grep" shows that
// a capital letter does not lose the kind.
TEST(ToolKindTest, ExactNamesThenSubstrings) {
  const std::pair<const char*, const char*> cases[] = {
      {"read_file", "read"},     {"grep", "search"},      {"bash", "execute"},    {"sandbox_escape", "execute"},
      {"multiedit", "edit"},     {"todo_write", "edit"},  {"view_image", "read"}, {"web_fetch", "other"},
      {"delete_range", "other"}, {"code_index", "other"}, {"Grep", "search"},     {"run_tests", "execute"},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(toolKindFor(name), kind) << name;
}

// The limit is 8,000 bytes: a text of just that length is unchanged, one byte more is cut.
TEST(ClipTest, CutsAtAValidPrefixAndCountsTheRest) {
  EXPECT_EQ(clip(std::string(8000, 'a')), std::string(8000, 'a'));
  EXPECT_EQ(clip(std::string(8001, 'a')), std::string(8000, 'a') + "\n…(1 more chars truncated)");
  // "é" across the 8,000th byte: the cut moves before it.
  std::string split = std::string(7999, 'a') + "\xc3\xa9" + "b";
  // The text has 7999 + 2 + 1 = 8002 bytes. Cutting before the two-byte character keeps 7999 and
  // leaves 3, so the count in the message is of bytes.
  EXPECT_EQ(clip(split), std::string(7999, 'a') + "\n…(3 more chars truncated)");
  // The byte 0xff can't begin a UTF-8 character, so the longest valid prefix is empty and all 8001
  // bytes are counted as cut.
  EXPECT_EQ(clip("\xff" + std::string(8000, 'a')), "\n…(8001 more chars truncated)");
}

TEST_F(SinkTest, ResultsPlansNoticesAndCompactions) {
  auto s = sink();
  event::Event done = toolEvent(event::Kind::kToolResult, "todo_write", "{}");
  done.tool.todo_written = true;
  done.tool.todos = {{" ", "pending"}, {"", "completed"}};
  s->Emit(done);
  EXPECT_EQ(nextUpdate(), R"({"sessionUpdate":"plan","entries":[]})");
  // The event has no output, so the text block keeps its type but loses the empty text member.
  EXPECT_EQ(
      nextUpdate(),
      R"({"sessionUpdate":"tool_call_update","toolCallId":"call-1","status":"completed","content":[{"type":"content","content":{"type":"text"}}]})");

  done.tool.todos = {{"write tests", "in_progress"}, {"ship", "blocked"}};
  done.tool.err = "boom <&>";
  s->Emit(done);
  EXPECT_EQ(
      nextUpdate(),
      R"({"sessionUpdate":"plan","entries":[{"content":"write tests","priority":"medium","status":"in_progress"},)"
      R"({"content":"ship","priority":"medium","status":"pending"}]})");
  EXPECT_EQ(
      nextUpdate(),
      R"({"sessionUpdate":"tool_call_update","toolCallId":"call-1","status":"failed","content":[{"type":"content","content":{"type":"text","text":"boom <&>"}}]})");

  // Three events in a row must stay silent: a notice below warning level, a warning without text,
  // and a compaction without a summary. The first line read afterwards is the disk warning.
  event::Event info = textEvent(event::Kind::kNotice, "just so you know");
  s->Emit(info);
  event::Event empty_warning = textEvent(event::Kind::kNotice, "");
  empty_warning.level = event::kLevelWarning;
  s->Emit(empty_warning);
  event::Event compaction;
  compaction.kind = event::Kind::kCompactionDone;
  compaction.compaction.messages = 12;
  s->Emit(compaction);
  event::Event warning = textEvent(event::Kind::kNotice, "disk nearly full");
  warning.level = event::kLevelWarning;
  s->Emit(warning);
  EXPECT_EQ(
      nextUpdate(),
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"\n\n[warning] disk nearly full"}})");
  // The summary only switches the message on; the text sent holds the message count 12, not the
  // summary.
  compaction.compaction.summary = "earlier work";
  s->Emit(compaction);
  EXPECT_EQ(
      nextUpdate(),
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"\n\n[compacted 12 earlier messages to save context]"}})");
  s->Emit(textEvent(event::Kind::kReasoning, "hmm"));
  EXPECT_EQ(nextUpdate(), R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}})");
  s->Emit(textEvent(event::Kind::kText, "done"));
  EXPECT_EQ(nextUpdate(), R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"done"}})");
}

// The same event goes through two sinks. Without the extension flag the client gets only the text
// line; with it, the record comes first and the same text follows. Severity "error" is still shown
// as [warning].
TEST_F(SinkTest, ExtensionSurfacesGoAsTextAndToClientsThatAskAsRecords) {
  auto status = std::make_shared<event::ExtensionStatusView>();
  status->label = "indexing";
  status->detail = "3 of 9";
  status->severity = "error";
  auto payload = std::make_shared<event::ExtensionSurfacePayload>();
  payload->plugin_id = "idx";
  payload->surface_id = "status";
  payload->status = status;
  event::Event e;
  e.kind = event::Kind::kExtensionStatus;
  e.extension = payload;

  sink("/w", false)->Emit(e);
  EXPECT_EQ(
      nextUpdate(),
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"\n\n[warning] [idx] indexing: 3 of 9"}})");

  sink("/w", true)->Emit(e);
  // Only the start of the record is compared, up to the plugin id, so members after it may change
  // without failing here.
  const std::string record = nextUpdate();
  EXPECT_EQ(
      record.rfind(
          R"({"sessionUpdate":"_tarnwick/extension_surface","_meta":{"tarnwick":{"extensionSurface":{"pluginId":"idx")",
          0),
      0u)
      << record;
  EXPECT_EQ(
      nextUpdate(),
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"\n\n[warning] [idx] indexing: 3 of 9"}})");
}

TEST_F(SinkTest, TheStatusObserverSeesEveryEventFirst) {
  auto s = sink();
  std::vector<event::Kind> seen;
  // The observer writes to seen, which is read below without waiting: it must have run by the time
  // Emit returns.
  s->setStatus([&](const event::Event& e) { seen.push_back(e.kind); });
  s->Emit(textEvent(event::Kind::kText, "a"));
  event::Event usage;
  usage.kind = event::Kind::kUsage;
  s->Emit(usage);
  EXPECT_EQ(seen, (std::vector<event::Kind>{event::Kind::kText, event::Kind::kUsage}));
  EXPECT_EQ(nextUpdate(), R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"}})");
}

// The system message sends nothing, the user text is trimmed, and one assistant message becomes
// three updates: reasoning, text, then its tool call. The id c9 ties the later result to that
// call.
TEST_F(SinkTest, ReplaySendsAStoredConversationInOrder) {
  auto s = sink();
  provider::Message system;
  system.role = std::string(provider::kRoleSystem);
  system.content = SharedText(std::string("be brief"));
  provider::Message user;
  user.role = std::string(provider::kRoleUser);
  user.content = SharedText(std::string("  fix it "));
  provider::Message assistant;
  assistant.role = std::string(provider::kRoleAssistant);
  assistant.reasoning_content = "look first";
  assistant.content = SharedText(std::string("Reading."));
  provider::ToolCall call;
  call.id = "c9";
  call.name = "read_file";
  call.arguments = SharedText(std::string(R"({"path":"/w/p/a"})"));
  assistant.tool_calls.push_back(call);
  provider::Message result;
  result.role = std::string(provider::kRoleTool);
  result.tool_call_id = "c9";
  result.content = SharedText(std::string("body"));
  s->replay({system, user, assistant, result});
  EXPECT_EQ(nextUpdate(), R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"fix it"}})");
  EXPECT_EQ(nextUpdate(), R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"look first"}})");
  EXPECT_EQ(nextUpdate(), R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Reading."}})");
  // A replayed call starts out as completed, where a live dispatch is pending.
  EXPECT_EQ(nextUpdate(), R"({"sessionUpdate":"tool_call","toolCallId":"c9","title":"read_file","kind":"read",)"
                          R"("status":"completed","rawInput":{"path":"/w/p/a"},"locations":[{"path":"/w/p/a"}]})");
  EXPECT_EQ(nextUpdate(), R"({"sessionUpdate":"tool_call_update","toolCallId":"c9","status":"completed",)"
                          R"("content":[{"type":"content","content":{"type":"text","text":"body"}}]})");
}

}  // namespace
}  // namespace tw::acp
