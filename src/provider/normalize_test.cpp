/*
 * Exercises the repair of tool-call histories, the closing of cut-off JSON, the output budget, and
 * the two projections that strip local data from a history. Small helpers build the messages, and
 * Shape reduces a list to roles and ids for comparison. SameAs and SharedFrom check identity
 * rather than content, proving that untouched messages are shared and not copied. Several tests
 * look at the input again afterwards, because these functions must not alter the caller's history.
 */
#include "provider/normalize.h"

#include <gtest/gtest.h>

#include "provider/projection.h"

namespace tw::provider {
namespace {

Message User(std::string text) {
  Message m;
  m.role = "user";
  m.content = std::move(text);
  return m;
}

// Each pair makes one call, and all calls of the message get the same `args`.
Message Calls(std::vector<std::pair<std::string, std::string>> id_names, std::string args = "{}") {
  Message m;
  m.role = "assistant";
  for (auto& [id, name] : id_names) {
    ToolCall c;
    c.id = id;
    c.name = name;
    c.arguments = args;
    m.tool_calls.push_back(c);
  }
  return m;
}

Message Result(std::string id, std::string name, std::string content = "ok") {
  Message m;
  m.role = "tool";
  m.tool_call_id = std::move(id);
  m.name = std::move(name);
  m.content = std::move(content);
  return m;
}

// role:id per message, for compact comparisons.
std::vector<std::string> Shape(const MessageList& list) {
  std::vector<std::string> out;
  for (const Message& m : list) out.push_back(m.role + (m.tool_call_id.empty() ? "" : ":" + m.tool_call_id));
  return out;
}

// Results stand in call order with matching ids and names, so the fast path hands back the input
// list itself.
TEST(NormalizeTest, WellFormedHistoryIsPassedOnWithoutACopy) {
  MessageList history = {User("hi"), Calls({{"a", "ls"}, {"b", "cat"}}), Result("a", "ls"), Result("b", "cat"),
                         User("next")};
  EXPECT_TRUE(NormalizeMessages(history).SameAs(history));
  MessageList plain = {User("a"), User("b")};
  EXPECT_TRUE(SanitizeToolPairing(plain).SameAs(plain));
}

TEST(NormalizeTest, MissingResultsAreSynthesisedInCallOrder) {
  MessageList history = {User("hi"), Calls({{"a", "ls"}, {"b", "cat"}})};
  MessageList out = NormalizeMessages(history);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(Shape(out), (std::vector<std::string>{"user", "assistant", "tool:a", "tool:b"}));
  EXPECT_EQ(out[2].content, "[no result: the previous turn was interrupted before this tool call completed]");
  EXPECT_EQ(out[2].content.size(), 78u);
  EXPECT_EQ(out[3].name, "cat");
  // The two results were added to a new list; the input still has its two messages.
  EXPECT_EQ(history.size(), 2u);
}

// The run is the four results before the user message. For b the later b2 replaces b1, x answers
// no call, and a takes the call's name in place of its wrong one. The final result for a comes
// after the user message, outside the run, and is dropped as an orphan.
TEST(NormalizeTest, ResultsAreReorderedDeduplicatedAndOrphansDropped) {
  MessageList history = {Calls({{"a", "ls"}, {"b", "cat"}}),
                         Result("b", "cat", "b1"),
                         Result("x", "zz"),
                         Result("a", "wrong-name"),
                         Result("b", "cat", "b2"),
                         User("u"),
                         Result("a", "ls")};
  MessageList out = NormalizeMessages(history);
  EXPECT_EQ(Shape(out), (std::vector<std::string>{"assistant", "tool:a", "tool:b", "user"}));
  EXPECT_EQ(out[1].name, "ls");
  EXPECT_EQ(out[2].content, "b2");
}

// Both calls have the id a, so results cannot be assigned; the run stays as it is, and even x,
// which no call asked for, is kept.
TEST(NormalizeTest, DuplicateIdsPassTheRunThrough) {
  MessageList history = {Calls({{"a", "ls"}, {"a", "ls"}}), Result("a", "ls", "2"), Result("x", "q")};
  MessageList out = NormalizeMessages(history);
  EXPECT_EQ(Shape(out), (std::vector<std::string>{"assistant", "tool:a", "tool:x"}));
}

// The local-only message ends the run after a. The genuine result for b behind it therefore counts
// as an orphan, and b gets the synthesised text instead.
TEST(NormalizeTest, LocalOnlyMessagesEndRunsAndDisappear) {
  Message local = Result("b", "cat");
  local.local_only = true;
  MessageList history = {Calls({{"a", "ls"}, {"b", "cat"}}), Result("a", "ls"), local, Result("b", "cat")};
  MessageList out = NormalizeMessages(history);
  EXPECT_EQ(Shape(out), (std::vector<std::string>{"assistant", "tool:a", "tool:b"}));
  EXPECT_EQ(out[2].content, std::string(kInterruptedToolResult));
}

TEST(NormalizeTest, TruncatedArgumentsAreClosed) {
  // The raw string ends in a lone backslash inside an open string, so the repair has to drop the
  // escape, then close the string and the object.
  MessageList history = {Calls({{"a", "write"}}, R"({"path":"a\)"), Result("a", "write")};
  MessageList out = NormalizeMessages(history);
  EXPECT_EQ(out[0].tool_calls[0].arguments, R"({"path":"a"})");
  EXPECT_EQ(history[0].tool_calls[0].arguments, R"({"path":"a\)");

  // Empty arguments need no repair, so this history takes the fast path.
  MessageList empty_args = {Calls({{"a", "ls"}}, ""), Result("a", "ls")};
  EXPECT_TRUE(NormalizeMessages(empty_args).SameAs(empty_args));
}

TEST(CloseTruncatedJSONTest, Cases) {
  struct Case {
    std::string in, out;
  };
  // In the third case the blanks after the comma are skipped to find it and vanish with it. The
  // fourth ends in half a literal, which closing cannot make valid, so the result is an empty
  // object.
  for (const Case& c : std::vector<Case>{
           {R"({"a":[1,2)", R"({"a":[1,2]})"},
           {R"({"a":)", R"({"a":null})"},
           {"{\"a\":1,  \n", R"({"a":1})"},
           {R"({"a":tr)", "{}"},
           {R"({"s":"x\)", R"({"s":"x"})"},
           {R"({"s":"open)", R"({"s":"open"})"},
           {R"([{"a":{"b":"c"}})", R"([{"a":{"b":"c"}}])"},
       }) {
    EXPECT_EQ(CloseTruncatedJSON(c.in), c.out) << c.in;
  }
}

// The effort is trimmed and case-folded, an empty one gets the middle budget, and without
// reasoning even "high" changes nothing.
TEST(AutoOutputBudgetTest, Efforts) {
  EXPECT_EQ(AutoOutputBudget(true, " MAX "), 65536);
  EXPECT_EQ(AutoOutputBudget(true, "high"), 65536);
  EXPECT_EQ(AutoOutputBudget(true, ""), 32768);
  EXPECT_EQ(AutoOutputBudget(false, "high"), 16384);
}

// ProjectionMessages keeps the origin and so can return the same list; ModelMessages clears it,
// which takes a new list.
TEST(ProjectionTest, OriginOnlyHistory) {
  Message m = User("hi");
  m.origin = "host";
  MessageList history = {m, User("b")};
  EXPECT_TRUE(ProjectionMessages(history).SameAs(history));
  MessageList model = ModelMessages(history);
  EXPECT_FALSE(model.SameAs(history));
  EXPECT_EQ(model[0].origin, "");
  EXPECT_EQ(history[0].origin, "host");
}

// The URL and the file id move into `images` in input order, and image_inputs is emptied.
TEST(ProjectionTest, ImageInputsBecomeLocatorsUnlessAnAttachmentIsAmongThem) {
  Message m = User("look");
  attachment::ImageInput url_in;
  url_in.kind = attachment::kKindURL;
  url_in.url = "https://x.test/a.png";
  attachment::ImageInput files_in;
  files_in.kind = attachment::kKindFiles;
  files_in.files_id = "file-api-1";
  m.image_inputs = {url_in, files_in};
  MessageList out = ModelMessages(MessageList{m});
  EXPECT_EQ(out[0].images, (std::vector<std::string>{"https://x.test/a.png", "file-api-1"}));
  EXPECT_TRUE(out[0].image_inputs.empty());

  attachment::ImageInput att;
  att.kind = attachment::kKindAttachment;
  // A single attachment switches the conversion off for the whole message: all three inputs stay
  // and no locator is written.
  m.image_inputs.push_back(att);
  out = ModelMessages(MessageList{m});
  EXPECT_TRUE(out[0].images.empty());
  EXPECT_EQ(out[0].image_inputs.size(), 3u);
}

// Both projections drop the note, so the call at index 2 of the history is at index 1 in their
// output. Its write intents survive ProjectionMessages, while ModelMessages removes them and the
// recovery record.
TEST(ProjectionTest, LocalOnlyDisappearsAndToolRecordsSurviveOnlyLocally) {
  Message local = User("note");
  local.local_only = true;
  Message call = Calls({{"a", "write"}});
  call.tool_calls[0].write_intents.push_back(json::RawMessage(R"({"path":"x"})"));
  call.tool_calls[0].recovery = ToolCallRecord{};
  MessageList history = {User("a"), local, call};
  MessageList kept = ProjectionMessages(history);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].tool_calls[0].write_intents.size(), 1u);
  MessageList model = ModelMessages(history);
  ASSERT_EQ(model.size(), 2u);
  EXPECT_TRUE(model[1].tool_calls[0].write_intents.empty());
  EXPECT_FALSE(model[1].tool_calls[0].recovery.has_value());
  EXPECT_EQ(history[2].tool_calls[0].write_intents.size(), 1u);
}

// Which records of `out` are the very records of `in`, by position in `in`
// (-1 for a record of out's own).
std::vector<int> SharedFrom(const MessageList& in, const MessageList& out) {
  std::vector<int> where;
  for (const MessageRef& r : out.refs()) {
    int at = -1;
    for (size_t i = 0; i < in.size(); ++i) {
      // Compares references, so an equal copy counts as new; a record held twice in `in` reports
      // its last position.
      if (in.ref(i) == r) at = static_cast<int>(i);
    }
    where.push_back(at);
  }
  return where;
}

TEST(NormalizeTest, OnlyTheRepairedMessagesAreNew) {
  Message cut = Calls({{"a", "ls"}}, R"({"path":"x)");
  // Call c has no result, so these seven messages become eight.
  MessageList history = {
      User("hi"),          cut, Result("a", "ls"), User("again"), Calls({{"b", "cat"}}), Result("b", "cat"),
      Calls({{"c", "ls"}})};
  MessageList out = NormalizeMessages(history);
  ASSERT_EQ(out.size(), 8u);
  // The cut-off call is closed and the missing result synthesised; every
  // other message is the record it was.
  EXPECT_EQ(SharedFrom(history, out), (std::vector<int>{0, -1, 2, 3, 4, 5, 6, -1}));
  EXPECT_EQ(std::string(out[1].tool_calls[0].arguments.view()), R"({"path":"x"})");
  EXPECT_EQ(std::string(history[1].tool_calls[0].arguments.view()), R"({"path":"x)");
}

TEST(ProjectionTest, OnlyTheProjectedMessagesAreNew) {
  Message host = User("ctx");
  host.origin = "host";
  Message ran = Result("a", "ls");
  ran.tool_run_state = std::string(kToolCompleted);
  Message call = Calls({{"a", "ls"}});
  call.tool_calls[0].recovery = ToolCallRecord{};
  Message local = User("note");
  local.local_only = true;
  MessageList history = {User("hi"), host, call, ran, local, User("bye")};

  MessageList kept = ProjectionMessages(history);
  // Keeping the tool state, a call's record alone changes nothing.
  EXPECT_EQ(SharedFrom(history, kept), (std::vector<int>{0, 1, 2, 3, 5}));
  MessageList model = ModelMessages(history);
  // The host message loses its origin, the call its recovery record and the result its run state,
  // so these three are new records. Index 4, the local note, is gone, and the two plain messages
  // are still shared.
  EXPECT_EQ(SharedFrom(history, model), (std::vector<int>{0, -1, -1, -1, 5}));
  EXPECT_EQ(model[1].origin, "");
  EXPECT_FALSE(model[2].tool_calls[0].recovery.has_value());
  EXPECT_EQ(model[3].tool_run_state, "");
  EXPECT_EQ(history[3].tool_run_state, kToolCompleted);
}

}  // namespace
}  // namespace tw::provider
