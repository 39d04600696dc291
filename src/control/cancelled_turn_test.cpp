// The cancelled-turn message policy over plain message lists, and the small
// helpers of interrupted turns.

#include <optional>

#include "control/compose.h"
#include "control/termination.h"
#include "event/event.h"
#include "gtest/gtest.h"
#include "provider/message.h"
#include "provider/tool_run_state.h"

namespace tw::control {
namespace {

// The creation time stays 0 unless a test needs one; the turn starts in these tests are times too,
// such as the user message created at 100 and the start 100 passed to planCancelledMessages.
provider::Message M(std::string role, std::string id, std::string content, int64_t created = 0) {
  provider::Message m;
  m.role = std::move(role);
  m.id = std::move(id);
  m.content = std::move(content);
  m.created_at = created;
  return m;
}

provider::ToolCall Call(std::string id, std::string name, std::string args = "{}") {
  provider::ToolCall c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.arguments = std::move(args);
  return c;
}

// A result belongs to its call through both tool_call_id and name; CompleteRoundsAndToolSummaries
// shows that a matching id with a different name does not complete a round.
provider::Message Result_(std::string id, std::string call, std::string name, std::string content) {
  provider::Message m = M("tool", std::move(id), std::move(content));
  m.tool_call_id = std::move(call);
  m.name = std::move(name);
  return m;
}

// Accepts every message, so a round that still turns into records in these tests does so for
// another reason than the provider's limits.
bool Replayable(const provider::Message&) {
  return true;
}

// Searches from the back, so the last record wins when several messages carry one. The reference
// points into the list passed in: take it again after that list is reassigned, as the first test
// does. When nothing is found, the static empty record keeps the reference valid, because
// ADD_FAILURE marks the test as failed without ending it.
const provider::InterruptedTurnRecovery& Record(const std::vector<provider::Message>& n) {
  for (size_t i = n.size(); i-- > 0;) {
    if (n[i].interrupted_turn) return *n[i].interrupted_turn;
  }
  static const provider::InterruptedTurnRecovery none;
  ADD_FAILURE() << "no interrupted-turn record";
  return none;
}

// A plan-mode turn's composed user message; the user typed "fix it".
const std::string kComposed = withPlanModeNotice("fix it");

// The list holds only the system prompt and the user message, so the plan returns three messages:
// both of these and a new record at the end.
TEST(CancelledTurnPolicy, ACancelBeforeTheModelAnswered) {
  const std::vector<provider::Message> m = {M("system", "s", "S"), M("user", "u", kComposed, 100)};
  interruptedTailEvidence ev{"turn_1", {}};
  std::optional<std::vector<provider::Message>> n = planCancelledMessages(m, 1, 100, Replayable, ev, M("user", "", ""));
  ASSERT_TRUE(n);
  ASSERT_EQ(n->size(), 3u);
  // The plan-mode notice is stripped from the text while the id stays "u", so it is still the same
  // message to whoever looks it up by id.
  EXPECT_EQ((*n)[1].content, "fix it");
  EXPECT_EQ((*n)[1].id, "u");
  EXPECT_EQ((*n)[2].role, "tool");
  EXPECT_TRUE((*n)[2].local_only);
  // No message of the turn could be turned into the record, so it has no id to take over; a
  // partial answer, in contrast, passes its id on.
  EXPECT_TRUE((*n)[2].id.empty());
  const provider::InterruptedTurnRecovery& r = Record(*n);
  EXPECT_TRUE(r.pending);
  EXPECT_TRUE(r.silent_interruption);
  EXPECT_EQ(r.cause, "runtime_restart");
  EXPECT_EQ(r.turn_id, "turn_1");
  // Without evidence the restart facts stay empty.
  n = planCancelledMessages(m, 1, 100, Replayable, std::nullopt, M("user", "", ""));
  ASSERT_TRUE(n);
  EXPECT_FALSE(Record(*n).silent_interruption);
  EXPECT_TRUE(Record(*n).cause.empty());
}

// The start index 1 is one past the end of this one-message list, so the user message can come
// only from the last argument. It goes in at index 1, stripped like a recorded one, and the record
// follows at index 2.
TEST(CancelledTurnPolicy, TheComposedFallbackStandsInForAnUnrecordedUserMessage) {
  const std::vector<provider::Message> m = {M("system", "s", "S")};
  provider::Message u = M("user", "fu", kComposed, 100);
  std::optional<std::vector<provider::Message>> n = planCancelledMessages(m, 1, 100, Replayable, std::nullopt, u);
  ASSERT_TRUE(n);
  ASSERT_EQ(n->size(), 3u);
  EXPECT_EQ((*n)[1].id, "fu");
  EXPECT_EQ((*n)[1].content, "fix it");
  // Blank after stripping and nothing after the start: nothing changes.
  EXPECT_FALSE(planCancelledMessages(m, 1, 100, Replayable, std::nullopt, M("user", "fu", "  ")));
}

// The user message, the call and its result fill indexes 0 to 2 and stay; the partial answer at
// index 3 is converted where it stands and keeps its id "p".
TEST(CancelledTurnPolicy, AReplayableRoundStaysAndThePartialAnswerBecomesARecord) {
  provider::Message a = M("assistant", "a", "");
  a.tool_calls = {Call("c1", "read_file", R"({"path":"x.go"})")};
  const std::vector<provider::Message> m = {M("user", "u", "go", 100), a, Result_("t", "c1", "read_file", "contents"),
                                            M("assistant", "p", "half an ans")};
  std::optional<std::vector<provider::Message>> n =
      planCancelledMessages(m, 0, 100, Replayable, std::nullopt, M("user", "", ""));
  ASSERT_TRUE(n);
  ASSERT_EQ(n->size(), 4u);
  // Whole messages are compared, so a kept round may not change in any field, not only in its
  // text.
  EXPECT_EQ((*n)[1], a);
  EXPECT_EQ((*n)[2], m[2]);
  EXPECT_EQ((*n)[3].id, "p");
  EXPECT_EQ((*n)[3].role, "tool");
  EXPECT_TRUE((*n)[3].local_only);
  const provider::InterruptedTurnRecovery& r = Record(*n);
  EXPECT_TRUE(r.dropped_partial_text);
  ASSERT_EQ(r.completed_tools.size(), 1u);
  // The file name comes from the "path" argument of call c1, {"path":"x.go"}.
  EXPECT_EQ(r.completed_tools[0].files, (std::vector<std::string>{"x.go"}));
  ASSERT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.tool_calls[0].state, "completed");
  // A round the provider cannot replay becomes display records too.
  n = planCancelledMessages(m, 0, 100, [](const provider::Message&) { return false; }, std::nullopt, M("user", "", ""));
  ASSERT_TRUE(n);
  ASSERT_EQ(n->size(), 4u);
  EXPECT_TRUE((*n)[1].local_only && (*n)[2].local_only && (*n)[3].local_only);
  // As a display record the result no longer answers a call: its tool_call_id is emptied and c1 is
  // listed in tool_calls instead.
  ASSERT_EQ((*n)[2].tool_calls.size(), 1u);
  EXPECT_EQ((*n)[2].tool_calls[0].id, "c1");
  EXPECT_TRUE((*n)[2].tool_call_id.empty());
}

// Replayable accepts everything here, yet the round becomes records because it is incomplete: of
// three calls only c1 has a real result.
TEST(CancelledTurnPolicy, AMissingResultIsClassifiedByTheLogsEvidence) {
  provider::Message a = M("assistant", "a", "");
  a.tool_calls = {Call("c1", "bash"), Call("c2", "write_file"), Call("c3", "grep")};
  // c2's result is only the placeholder, c3 has none.
  provider::Message placeholder = Result_("t2", "c2", "write_file", std::string(provider::kInterruptedToolResult));
  const std::vector<provider::Message> m = {M("user", "u", "go", 100), a, Result_("t1", "c1", "bash", "ok"),
                                            placeholder, M("user", "steer", "also this", 200)};
  // One input with its evidence, and the states expected for c2 and c3. Without evidence both fall
  // back to "unknown", since nothing tells whether they ever started.
  struct Case {
    std::optional<interruptedTailEvidence> ev;
    std::string c2, c3;
  };
  const Case cases[] = {
      {interruptedTailEvidence{"turn_1", {{"c2", "not_started"}, {"c3", "unknown"}}}, "not_started", "unknown"},
      {std::nullopt, "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    std::optional<std::vector<provider::Message>> n =
        planCancelledMessages(m, 0, 100, Replayable, c.ev, M("user", "", ""));
    ASSERT_TRUE(n);
    // The assistant message and each result became records; the steer is gone.
    ASSERT_EQ(n->size(), 4u);
    // Index 0 is the user message, which stays a normal one. The records after it are a, t1 and
    // t2; c3 had no result message and gets none, so it shows up only among the states below.
    for (size_t i = 1; i < n->size(); ++i) EXPECT_TRUE((*n)[i].local_only) << i;
    for (const provider::Message& msg : *n) EXPECT_NE(msg.id, "steer");
    const provider::InterruptedTurnRecovery& r = Record(*n);
    // The states follow the order of the calls in the assistant message, so index 1 is c2 and
    // index 2 is c3.
    ASSERT_EQ(r.tool_calls.size(), 3u);
    EXPECT_EQ(r.tool_calls[0].state, "completed");
    EXPECT_EQ(r.tool_calls[1].state, c.c2);
    EXPECT_EQ(r.tool_calls[2].state, c.c3);
    // Evidence alone does not set this flag: the first test has evidence with an empty call list
    // and expects true, while here the evidence names two calls.
    EXPECT_FALSE(r.silent_interruption);
  }
}

// A turn may already hold a record when it is planned again. Its facts, here the "failed" status
// and the finished call c9, have to survive in the record that ends the list.
TEST(CancelledTurnPolicy, AnEarlierRecordIsMergedIntoTheLastOne) {
  provider::Message earlier = M("tool", "r0", "shown");
  earlier.local_only = true;
  provider::InterruptedTurnRecovery x;
  x.terminal_status = "failed";
  x.completed_tools = {provider::InterruptedToolSummary{"c9", "bash", {}, 0, 0}};
  earlier.interrupted_turn = x;
  const std::vector<provider::Message> m = {M("user", "u", "go", 100), earlier, M("assistant", "p", "", 0)};
  std::optional<std::vector<provider::Message>> n =
      planCancelledMessages(m, 0, 100, Replayable, std::nullopt, M("user", "", ""));
  ASSERT_TRUE(n);
  // No message is added: the user message, r0 and the converted p make three.
  ASSERT_EQ(n->size(), 3u);
  EXPECT_FALSE((*n)[1].interrupted_turn) << "the earlier record moved into the last one";
  const provider::InterruptedTurnRecovery& r = Record(*n);
  EXPECT_EQ(r.terminal_status, "failed");
  ASSERT_EQ(r.completed_tools.size(), 1u);
  EXPECT_TRUE(r.dropped_partial_text);
}

// The result is the index of the user message that opened the turn and whether one was found. For
// the start 100, the messages at 50 and 60 are too early and index 2, created at 150, is taken;
// for 40 it is index 0, although index 2 has the same text.
TEST(CancelledTurnPolicy, WhereTheTurnBegan) {
  provider::Message u = M("user", "", "go");
  const std::vector<provider::Message> m = {M("user", "old", "go", 50), M("assistant", "a", "x", 60),
                                            M("user", "new", "go", 150)};
  // The creation time wins over a later message with the same text.
  EXPECT_EQ(resolveInterruptedTurnStart(m, 0, true, 100, u), std::make_pair(size_t{2}, true));
  EXPECT_EQ(resolveInterruptedTurnStart(m, 0, true, 40, u), std::make_pair(size_t{0}, true));
  // Without a time the last message with the user's text.
  EXPECT_EQ(resolveInterruptedTurnStart(m, 0, true, 0, u), std::make_pair(size_t{2}, true));
  // With neither, the fallback index decides.
  EXPECT_EQ(resolveInterruptedTurnStart(m, 2, true, 0, M("user", "", "")), std::make_pair(size_t{2}, true));
  // Index 1 is an assistant message and cannot open a turn, so the fallback is rejected; index 2
  // above is a user message and is accepted.
  EXPECT_EQ(resolveInterruptedTurnStart(m, 1, true, 0, M("user", "", "")), std::make_pair(size_t{0}, false));
}

// The end index is exclusive: the assistant message at 0 and its two results give 3. An incomplete
// round gives 0 and false.
TEST(CancelledTurnPolicy, CompleteRoundsAndToolSummaries) {
  provider::Message a = M("assistant", "a", "");
  a.tool_calls = {Call("c1", "bash"), Call("c2", "grep")};
  std::vector<provider::Message> m = {a, Result_("t1", "c1", "bash", "x"), Result_("t2", "c2", "grep", "y")};
  EXPECT_EQ(completeToolTurnEnd(m, 0), std::make_pair(size_t{3}, true));
  // The id still matches c2, but the call was to "grep", so the name alone breaks the round.
  m[2].name = "other";
  EXPECT_EQ(completeToolTurnEnd(m, 0), std::make_pair(size_t{0}, false));
  m.pop_back();
  EXPECT_EQ(completeToolTurnEnd(m, 0), std::make_pair(size_t{0}, false));

  // The spaces around the name are trimmed, "/dev/null" does not count as a file, and the "b/"
  // prefix of the diff header is removed, which leaves only src/a.go.
  provider::ToolCall c = Call("c", " edit_file ", R"({"path":"/dev/null"})");
  c.diff = "@@ -1 +1 @@\n+++ b/src/a.go\n";
  provider::InterruptedToolSummary s = interruptedToolSummary(c);
  EXPECT_EQ(s.name, "edit_file");
  EXPECT_EQ(s.files, (std::vector<std::string>{"src/a.go"}));
  c.arguments = "{}";
  c.diff.clear();
  // Nine files, f0 to f8, go in and the summary keeps the first eight, so f7 is the last one.
  for (int i = 0; i < 9; ++i) c.diff += "+++ b/f" + std::to_string(i) + "\n";
  s = interruptedToolSummary(c);
  ASSERT_EQ(s.files.size(), 8u);
  EXPECT_EQ(s.files.back(), "f7");
}

TEST(InterruptedTurnHelpers, ClipAndLogSources) {
  // The two bytes of é have the offsets 239 and 240. A cut after 240 bytes would keep only the
  // first of them, so the clip goes back to 239.
  const std::string text = std::string(239, 'a') + "\xC3\xA9" + "tail";  // byte 241 continues é
  std::string clipped = clipUTF8(text, 240);
  EXPECT_EQ(clipped.size(), 239u);
  // A limit of 0 leaves the length alone; the surrounding spaces are trimmed all the same.
  EXPECT_EQ(clipUTF8("  whole  ", 0), "whole");
  EXPECT_EQ(clipUTF8("short", 240), "short");

  // A verification is bound to a result only when exactly one result answers its call: c1 has m1,
  // c2 has two candidates and stays empty, c3 has none.
  auto receipt = std::make_shared<event::CompletionReceipt>();
  receipt->verifications.resize(3);
  receipt->verifications[0].tool_call_id = "c1";
  receipt->verifications[1].tool_call_id = "c2";
  receipt->verifications[2].tool_call_id = "c3";
  provider::Message r1 = Result_("m1", "c1", "bash", "ok");
  provider::Message r2 = Result_("m2", "c2", "bash", "ok");
  provider::Message r2b = Result_("m3", "c2", "bash", "again");
  std::shared_ptr<event::CompletionReceipt> bound = bindCompletionLogSources(receipt, {r1, r2, r2b});
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->verifications[0].tool_result_id, "m1");
  EXPECT_EQ(bound->verifications[1].tool_result_id, "");
  EXPECT_EQ(bound->verifications[2].tool_result_id, "");
  // The binding is written to the returned receipt; the one passed in stays as it was.
  EXPECT_TRUE(receipt->verifications[0].tool_result_id.empty());
  EXPECT_FALSE(bindCompletionLogSources(nullptr, {r1}));
}

TEST(InterruptedTurnHelpers, ComposePrefixes) {
  EXPECT_EQ(StripComposePrefixes(kComposed), "fix it");
  // Text without a prefix is still trimmed, so callers get the same form in both cases.
  EXPECT_EQ(StripComposePrefixes("  plain  "), "plain");
  EXPECT_EQ(StripReferencedContextPrefix("Referenced context:\n<dir path=\"d\">x</dir>\nrest"), "rest");
}

}  // namespace
}  // namespace tw::control
