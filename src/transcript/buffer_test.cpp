/*
 * Checks how in-process events become transcript rows. Small builders make events, the tests feed
 * them to a buffer in a chosen order, and the assertions read the materialised rows, so what a
 * test expects at one point depends on the events applied before it. A second group works on
 * single rows, comparing their whole and compact forms through JSON, and one test runs two buffers
 * side by side to show that compacting between events changes nothing visible. The last tests
 * cover the joining and copying of streamed text. Tests share no state: each builds its own
 * buffers or rows.
 */
#include "transcript/buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json.h"
#include "event/event.h"
#include "transcript/history.h"

namespace tw::transcript {
namespace {

// The base of the other builders. Fields not named here keep their defaults, and since the event
// is returned by value a test can set more of them before applying it.
event::Event Ev(event::Kind kind, std::string message_id = "", std::string text = "") {
  event::Event e;
  e.kind = kind;
  e.message_id = std::move(message_id);
  e.text = std::move(text);
  return e;
}

// Leaves `partial` at its default, so the event stands for a complete call; tests of streamed
// arguments set the flag themselves.
event::Event Dispatch(std::string id, std::string name, std::string args, std::string message_id = "") {
  event::Event e = Ev(event::Kind::kToolDispatch, std::move(message_id));
  e.tool.id = std::move(id);
  e.tool.name = std::move(name);
  e.tool.args = std::move(args);
  return e;
}

// An empty name forces the buffer to take the tool's name from an earlier dispatch with the same
// identifier. Failures are made by setting `tool.err` on the returned event.
event::Event Result(std::string id, std::string output, std::string name = "") {
  event::Event e = Ev(event::Kind::kToolResult);
  e.tool.id = std::move(id);
  e.tool.output = std::move(output);
  e.tool.name = std::move(name);
  return e;
}

event::Event Attempt(std::string action, std::string message_id, std::string attempt_id = "att") {
  event::Event e = Ev(event::Kind::kStreamAttempt, std::move(message_id));
  // The attempt identifier is held in two places, on the event and in its attempt record, so it is
  // copied into both rather than moved.
  e.attempt_id = attempt_id;
  e.stream_attempt.id = attempt_id;
  e.stream_attempt.action = std::move(action);
  return e;
}

// Events with nothing to show must not leave blank rows: empty text, a phase or notice of only
// whitespace, and a usage event all leave the list empty.
TEST(BufferTest, EmptyBufferHasNoRows) {
  Buffer b;
  EXPECT_TRUE(b.Messages().empty());
  b.Apply(Ev(event::Kind::kText, "", ""));
  b.Apply(Ev(event::Kind::kPhase, "", "   "));
  b.Apply(Ev(event::Kind::kNotice, "", " \n"));
  b.Apply(Ev(event::Kind::kUsage));
  EXPECT_TRUE(b.Messages().empty());
}

TEST(BufferTest, TextWithoutMessageIDJoinsTheLastAssistantRow) {
  Buffer b;
  b.Apply(Ev(event::Kind::kText, "", "Hello"));
  b.Apply(Dispatch("c1", "bash",
                   "{}"));  // joins the answer? no: it already shows text
  // The last assistant row is now the one the dispatch made, so this text goes there and not back
  // to "Hello", even though that row came first.
  b.Apply(Ev(event::Kind::kText, "", " more"));
  std::vector<Message> rows = b.Messages();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].content, "Hello");
  EXPECT_EQ(rows[1].role, "assistant");
  ASSERT_EQ(rows[1].tool_calls.size(), 1u);
  EXPECT_EQ(rows[1].content, " more");  // the row with tool calls takes the text

  // A phase row ends the joining. The text after it has no identifier and starts a fourth row
  // instead of reaching back over the phase to the row with the tool call.
  b.Apply(Ev(event::Kind::kPhase, "", "checking"));
  b.Apply(Ev(event::Kind::kText, "", "after phase"));
  rows = b.Messages();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2].role, "phase");
  EXPECT_EQ(rows[3].content, "after phase");
}

TEST(BufferTest, DispatchWithoutMessageIDJoinsARowWithoutVisibleText) {
  Buffer b;
  b.Apply(Ev(event::Kind::kReasoning, "", "thinking"));
  // Neither reasoning nor two spaces count as visible text, so the dispatch that follows still
  // joins this row and the result is one row instead of two.
  b.Apply(Ev(event::Kind::kText, "", "  "));
  b.Apply(Dispatch("c1", "read_file", R"({"path":"a"})"));
  std::vector<Message> rows = b.Messages();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].reasoning, "thinking");
  ASSERT_EQ(rows[0].tool_calls.size(), 1u);
  const ToolCall& c = rows[0].tool_calls[0];
  EXPECT_TRUE(c.pending);
  // The dispatch says nothing about being read-only, yet the member is set to false. It is
  // compared as an optional so that an unset value would fail.
  EXPECT_EQ(c.resolved_read_only, std::optional<bool>(false));
  EXPECT_EQ(c.arguments, R"({"path":"a"})");
}

// A retry uses the same message identifier with a new attempt. Discarding a1 must remove its
// streamed text, or "second" would be appended to "first try".
TEST(BufferTest, DiscardedAttemptLeavesNothing) {
  Buffer b;
  b.Apply(Attempt("begin", "m1", "a1"));
  b.Apply(Ev(event::Kind::kText, "m1", "first "));
  b.Apply(Ev(event::Kind::kText, "m1", "try"));
  b.Apply(Attempt("discard", "m1", "a1"));
  b.Apply(Attempt("begin", "m1", "a2"));
  std::vector<Message> rows = b.Messages();
  // One row, not two: the a1 row is gone and the row seen here belongs to a2. It is listed as
  // pending and empty before any of its text has arrived.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].pending);
  EXPECT_EQ(rows[0].attempt_id, "a2");
  EXPECT_EQ(rows[0].content, "");
  b.Apply(Ev(event::Kind::kText, "m1", "second"));
  // Committing only ends the pending state; the text streamed under the attempt stays as it was.
  b.Apply(Attempt("commit", "m1", "a2"));
  rows = b.Messages();
  EXPECT_FALSE(rows[0].pending);
  EXPECT_EQ(rows[0].content, "second");
}

TEST(BufferTest, CommittedMessageReplacesStreamedText) {
  Buffer b;
  b.Apply(Ev(event::Kind::kText, "m1", "stre"));
  b.Apply(Ev(event::Kind::kText, "m1", "amed"));
  b.Apply(Ev(event::Kind::kReasoning, "m1", "why"));
  // Two pieces, "stre" and "amed", are read back as one text. Reading does not disturb the row,
  // which the committed message then replaces below.
  EXPECT_EQ(b.Messages()[0].content, "streamed");
  event::Event msg = Ev(event::Kind::kMessage, "m1", "final answer");
  b.Apply(msg);
  std::vector<Message> rows = b.Messages();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].content, "final answer");
  EXPECT_EQ(rows[0].reasoning,
            "why");  // an empty committed value keeps what was streamed
  EXPECT_EQ(rows[0].record_id, "m:m1");
}

TEST(BufferTest, LatePartialDispatchNeverOverwritesTheCompleteCall) {
  Buffer b;
  event::Event partial = Dispatch("c1", "edit_file", R"({"pa)", "m1");
  partial.tool.partial = true;
  partial.tool.arg_chars = 4;
  b.Apply(partial);
  // A partial dispatch with neither name nor arguments must not blank what an earlier partial
  // already showed.
  event::Event empty_partial = Dispatch("c1", "", "", "m1");
  empty_partial.tool.partial = true;
  b.Apply(empty_partial);
  // Copied, not bound by reference: Messages() returns a temporary vector, which is gone at the
  // end of this statement.
  ToolCall c = b.Messages()[0].tool_calls[0];
  EXPECT_EQ(c.name, "edit_file");
  EXPECT_EQ(c.arguments, R"({"pa)");
  EXPECT_TRUE(c.partial);

  b.Apply(Dispatch("c1", "edit_file", R"({"path":"x"})", "m1"));
  // The earlier partial arrives again after the complete call. The call is found by its
  // identifier, so there is still one call, and it keeps the full arguments and its non-partial
  // state.
  b.Apply(partial);
  std::vector<Message> rows = b.Messages();
  ASSERT_EQ(rows[0].tool_calls.size(), 1u);
  EXPECT_FALSE(rows[0].tool_calls[0].partial);
  EXPECT_EQ(rows[0].tool_calls[0].arguments, R"({"path":"x"})");
}

TEST(BufferTest, ToolResults) {
  Buffer b;
  // The result is empty at dispatch, so the summary starts as "bash started". The word "done"
  // would show if a later result replaced a summary that is already set.
  b.format.tool_summary = [](std::string_view name, std::string_view, std::string_view result) {
    return std::string(name) + (result.empty() ? " started" : " done");
  };
  b.Apply(Dispatch("c1", "bash", R"({"cmd":"ls"})", "m1"));
  EXPECT_EQ(b.Messages()[0].tool_calls[0].summary, "bash started");
  // The spaces around the identifier must not matter: this result settles c1 and gets the record
  // identity "tool:c1".
  event::Event failed = Result(" c1 ", "");
  failed.tool.err = "exit 1";
  b.Apply(failed);
  // A second result for c1 updates the same tool row: the content becomes "ok now" and the error
  // text of the failed result is cleared.
  b.Apply(Result("c1", "ok now"));
  // No dispatch announced c9, so no assistant row holds such a call. The result still gets a row
  // of its own and is named from the event. That makes three rows: the assistant row, c1 and c9.
  b.Apply(Result("c9", "orphan", "grep"));
  std::vector<Message> rows = b.Messages();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_FALSE(rows[0].tool_calls[0].pending);
  EXPECT_EQ(rows[0].tool_calls[0].summary,
            "bash started");  // a set summary stays
  EXPECT_EQ(rows[1].role, "tool");
  EXPECT_EQ(rows[1].record_id, "tool:c1");
  EXPECT_EQ(rows[1].tool_name, "bash");
  EXPECT_EQ(rows[1].content, "ok now");
  EXPECT_EQ(rows[1].tool_result_error, "");
  EXPECT_EQ(rows[2].tool_name, "grep");
  EXPECT_EQ(rows[2].record_id, "tool:c9");
}

// A long tool result and long call arguments are held once: the rows share
// the buffer of the tool message written with the same text, and the rows
// that History makes from stored messages share the messages' texts.
TEST(BufferTest, LongToolTextsShareTheMessagesBuffers) {
  provider::Message tool;
  tool.role = "tool";
  tool.tool_call_id = "c1";
  // Built from the interning threshold and not a fixed length, so that the text stays long enough
  // if the threshold changes.
  tool.content = std::string(kInternedTextMin + 10, 'r');
  provider::Message call;
  call.role = "assistant";
  call.tool_calls.resize(1);
  call.tool_calls[0].id = "c1";
  call.tool_calls[0].name = "write_file";
  call.tool_calls[0].arguments = R"({"content":")" + std::string(kInternedTextMin, 'a') + "\"}";
  ASSERT_TRUE(tool.MarshalJSON().ok());  // written, as a committed message is
  ASSERT_TRUE(call.MarshalJSON().ok());

  Buffer b;
  b.Apply(Dispatch("c1", "write_file", call.tool_calls[0].arguments, "m1"));
  // Result() takes its output as a plain std::string, so no shared handle is passed along. The row
  // can share the message's buffer only because the same text was written before.
  b.Apply(Result("c1", tool.content));
  std::vector<Message> rows = b.Messages();
  ASSERT_EQ(rows.size(), 2u);
  // SharesWith is the point of the check: comparing the texts would also pass for two separate
  // copies.
  EXPECT_TRUE(rows[0].tool_calls[0].arguments.SharesWith(call.tool_calls[0].arguments));
  EXPECT_TRUE(rows[1].content.SharesWith(tool.content));

  tool.id = "t1";
  std::vector<Message> history = History({call, tool});
  ASSERT_FALSE(history.empty());
  // The tool message was passed last, so its row is the last one.
  EXPECT_TRUE(history.back().content.SharesWith(tool.content));
}

TEST(BufferTest, UnappliedSteerNoticeOnce) {
  Buffer b;
  event::Event n = Ev(event::Kind::kNotice, "msg-7", "guidance was not applied");
  n.code = "unapplied_steer";
  n.level = event::kLevelWarning;
  b.Apply(n);
  // Applied twice on purpose. The record identity is made from the message identifier alone,
  // "m:msg-7:notice:0", so the repeat is recognised and adds no second row.
  b.Apply(n);
  std::vector<Message> rows = b.Messages();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].record_id, "m:msg-7:notice:0");
  EXPECT_EQ(rows[0].level, "warn");
  EXPECT_EQ(rows[0].code, "unapplied_steer");
}

// The end of a turn settles what is still open, but a pending protocol recovery has to outlive it.
// The three rows are, in order, an unfinished assistant row with an unanswered call, the recovery
// notice, and the user row of turn t1.
TEST(BufferTest, TurnDoneSettlesRows) {
  Buffer b;
  b.Apply(Attempt("begin", "m1"));
  b.Apply(Dispatch("c1", "bash", "{}", "m1"));
  auto recovery = std::make_shared<BufferedMessage>();
  recovery->message().role = "notice";
  recovery->message().pending = true;
  recovery->message().protocol_recovery = provider::ProtocolRecoveryAction{"rec-1"};
  // Installed through rows(), as the owner of a buffer may do, because the test needs a row with a
  // recovery action in place before the turn ends.
  b.rows().push_back(recovery);
  event::Event user = Ev(event::Kind::kUserMessage, "u1", "do it");
  user.turn_id = "t1";
  b.Apply(user);
  event::Event done = Ev(event::Kind::kTurnDone);
  done.turn_id = "t1";
  done.sequence = 7;
  // The user row carries the same turn identifier as this event, which is how it comes to get
  // checkpoint turn 3.
  done.checkpoint_turn = 3;
  b.Apply(done);
  std::vector<Message> rows = b.Messages();
  ASSERT_EQ(rows.size(), 3u);  // no receipt, no summary: no turn-result row
  EXPECT_FALSE(rows[0].pending);
  EXPECT_FALSE(rows[0].tool_calls[0].pending);
  // Still pending: settling must skip a row that carries a protocol recovery.
  EXPECT_TRUE(rows[1].pending);
  EXPECT_EQ(rows[2].checkpoint_turn, std::optional<int64_t>(3));

  event::Event summary = Ev(event::Kind::kCompletionSummary);
  auto info = std::make_shared<event::CompletionSummaryInfo>();
  info->verdict = "verified";
  summary.completion = info;
  // The summary is held by the buffer and adds no row by itself. The next turn end picks it up, so
  // the same event that added nothing before now adds a turn-result row.
  b.Apply(summary);
  b.Apply(done);
  rows = b.Messages();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3].code, "turn_result");
  // The identity is built from the turn and the event's sequence number: t1 and 7 give "e:t1:7:0".
  EXPECT_EQ(rows[3].record_id, "e:t1:7:0");
  ASSERT_TRUE(rows[3].completion_summary.has_value());
  EXPECT_EQ(rows[3].completion_summary->verdict, "verified");
}

// Of five user messages only two become rows. The planner's, the one without an identifier and the
// repeated u1 are dropped, and they must not advance the turn count either, or u2 would not be
// turn 2.
TEST(BufferTest, UserMessages) {
  Buffer b;
  event::Event planner = Ev(event::Kind::kUserMessage, "u0", "hidden");
  planner.source = "planner";
  b.Apply(planner);
  b.Apply(Ev(event::Kind::kUserMessage, "", "no id"));
  b.Apply(Ev(event::Kind::kUserMessage, "u1", "first"));
  b.Apply(Ev(event::Kind::kUserMessage, "u1", "again"));
  event::Event executor = Ev(event::Kind::kUserMessage, "u2", "second");
  executor.source = "executor";
  b.Apply(executor);
  std::vector<Message> rows = b.Messages();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].history_turn, 1);
  EXPECT_EQ(rows[1].history_turn, 2);
  EXPECT_EQ(rows[1].source, "executor");
  EXPECT_EQ(b.userTurns(), 2);
}

TEST(BufferTest, AttachTurnStatsSkipsWhitespaceRows) {
  Buffer b;
  event::Event answer = Ev(event::Kind::kText, "m1", "the answer");
  answer.turn_id = "t1";
  b.Apply(answer);
  // This later row of the same turn holds only whitespace. It must not be taken for the final
  // answer, or the usage would end up on a row that shows nothing.
  event::Event blank = Ev(event::Kind::kText, "m2", "  \n");
  blank.turn_id = "t1";
  b.Apply(blank);
  TurnUsage usage;
  usage.output_tokens = 9;
  usage.routes = {"deepseek/chat"};
  // With an empty final message identifier the buffer has to find the answer itself. The row had
  // no creation time, so it also takes 42.
  b.attachTurnStats("t1", usage, 1500, 42, "");
  std::vector<Message> rows = b.Messages();
  ASSERT_TRUE(rows[0].turn_usage.has_value());
  EXPECT_EQ(rows[0].turn_usage->output_tokens, 9);
  EXPECT_EQ(rows[0].turn_duration_ms, 1500);
  EXPECT_EQ(rows[0].created_at, 42);
  EXPECT_FALSE(rows[1].turn_usage.has_value());
}

TEST(BufferTest, ResetForgetsEverything) {
  Buffer b;
  b.Apply(Dispatch("c1", "bash", "{}"));
  b.Apply(Ev(event::Kind::kUserMessage, "u1", "x"));
  b.Reset();
  EXPECT_TRUE(b.Messages().empty());
  EXPECT_EQ(b.userTurns(), 0);
  // The dispatch of c1 was forgotten with the rows, so the name "bash" can no longer be looked up
  // and the tool row's name stays empty.
  b.Apply(Result("c1", "out"));
  EXPECT_EQ(b.Messages()[0].tool_name, "");
}

// Comparing the JSON covers the written members of a row in one step. EXPECT is used because the
// function returns a value, which ASSERT does not allow; on failure the test is already marked
// failed and an empty string is returned.
std::string JSONOf(const Message& m) {
  auto text = json::Marshal(m);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

// A row that sets every member a compact row holds.
Message EveryCompactMember() {
  Message m;
  // Matches `tool_call_id` below with "tool:" in front, so the compact row can make it again from
  // the call identifier instead of storing it.
  m.record_id = "tool:call-0123456789abcdef";
  m.attempt_id = "attempt-0123456789abcdef";
  m.submission_id = "submission-0123456789abcdef";
  m.source = "executor";
  m.message_id = "message-0123456789abcdef";
  m.turn_id = "turn-0123456789abcdef";
  m.role = std::string(kRoleTool);
  m.content = std::string(300, 'x');
  // Zero is a set value here, not an absent one. The compact form must keep the two apart.
  m.checkpoint_turn = 0;
  m.history_turn = 4;
  m.created_at = 1'700'000'000'123;
  m.memory_citations.push_back(provider::MemoryCitation{"mem-1", "notes.md", 3, 9, "why"});
  m.work_duration_ms = 12;
  m.turn_duration_ms = 34;
  m.turn_usage = TurnUsage{1, 2, 3, 0, std::nullopt, {"route-a"}};
  ToolCall call;
  call.id = "call-0123456789abcdef";
  call.name = "read_file";
  call.arguments = R"({"path":"a.txt"})";
  call.pending = true;
  m.tool_calls.push_back(call);
  // A second call that sets every member of a tool call.
  call.partial = true;
  call.arg_chars = 17;
  call.parent_id = "call-parent-0123456789";
  call.started_at = 1'700'000'000'001;
  call.id = "call-fedcba9876543210";
  call.name = "edit_file";
  call.arguments = R"({"path":"b.txt","old":"x","new":"y"})";
  call.resolved_name = "builtin.edit_file";
  call.capability_id = "capability-0123456789";
  call.resolved_read_only = false;
  call.subject = "b.txt";
  call.summary = "1 line changed";
  call.diff = "--- a/b.txt\n+++ b/b.txt\n@@ -1 +1 @@\n-x\n+y\n";
  call.added = 1;
  call.removed = 1;
  call.arguments_archived = true;
  m.tool_calls.push_back(call);
  m.tool_call_id = "call-0123456789abcdef";
  m.tool_name = "read_file";
  m.tool_result_error = "error: no such file";
  m.execution = provider::ToolExecution{};
  m.execution->kind = "shell";
  m.presented_files.push_back(provider::PresentedFile{"out.txt", "the output"});
  m.pending = true;
  return m;
}

// Each case sets up an empty message and says whether it may be compacted. Whatever the form,
// every reader, a copy and the reopened row must show the same content.
TEST(BufferedMessageTest, CompactFormShowsTheSameRow) {
  struct Case {
    const char* name;
    std::function<void(Message&)> set;
    bool compact;
  };
  // Cases that must stay whole set at least one member the compact form has no place for; losing
  // such a member without notice is the error the table guards against.
  const Case cases[] = {
      {"empty row", [](Message&) {}, true},
      {"every compact member", [](Message& m) { m = EveryCompactMember(); }, true},
      {"assistant row",
       [](Message& m) {
         m.role = std::string(kRoleAssistant);
         m.message_id = "m1";
         m.record_id = "m:m1";
       },
       true},
      {"user row",
       [](Message& m) {
         m.role = std::string(kRoleUser);
         m.message_id = "u1";
         m.record_id = "m:u1";
         m.history_turn = 3;
         m.checkpoint_turn = 0;
       },
       true},
      {"final answer",
       [](Message& m) {
         m.role = std::string(kRoleAssistant);
         m.message_id = "m9";
         m.record_id = "m:m9";
         m.turn_duration_ms = 900;
         m.turn_usage = TurnUsage{5, 6, 11};
       },
       true},
      {"tool row with its execution",
       [](Message& m) {
         m.role = std::string(kRoleTool);
         m.tool_call_id = "c1";
         m.record_id = "tool:c1";
         m.execution = provider::ToolExecution{};
         m.execution->kind = "shell";
       },
       true},
      {"identity of its own",
       [](Message& m) {
         m = EveryCompactMember();
         // Derived from neither the message nor the tool call identifier, so it must be kept as
         // text.
         m.record_id = "e:turn-1:7:0";
       },
       true},
      {"identity like a tool row's of another call",
       [](Message& m) {
         m = EveryCompactMember();
         // Same prefix and length as the row's own call identity, differing only in the last
         // character. A check of just the prefix or length would rebuild the wrong identity.
         m.record_id = "tool:call-0123456789abcdeX";
       },
       true},
      {"notice with a code",
       [](Message& m) {
         m = EveryCompactMember();
         m.role = std::string(kRoleNotice);
         // The code and level are what keep this row whole: the members set before them all fit
         // the compact form.
         m.code = "turn_result";
         m.level = "info";
       },
       false},
      {"protocol recovery", [](Message& m) { m.protocol_recovery = provider::ProtocolRecoveryAction{"rec-1"}; }, false},
      {"decision receipt", [](Message& m) { m.decision_receipt = provider::DecisionReceipt{}; }, false},
      {"reasoning outside an assistant row", [](Message& m) { m.reasoning = "because"; }, false},
      {"submit text", [](Message& m) { m.submit_text = "again"; }, false},
      {"operation revision", [](Message& m) { m.operation_revision = 2; }, false},
      {"applied", [](Message& m) { m.applied = true; }, false},
      {"attachments", [](Message& m) { m.attachments.push_back(Attachment{"image", "d", "a.png", "image/png"}); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    c.set(m);
    // Taken from the plain message before any row holds it, so that it does not depend on the
    // conversions under test.
    const std::string want = JSONOf(m);
    BufferedMessage row;
    row.message() = m;
    EXPECT_EQ(row.compact(), c.compact);
    EXPECT_EQ(row.isCompact(), c.compact);
    EXPECT_EQ(JSONOf(row.materialize()), want);
    EXPECT_EQ(row.recordID(), m.record_id);
    EXPECT_TRUE(row.hasRecordID(m.record_id));
    // An empty identifier matches only a row whose record identity is empty.
    EXPECT_EQ(row.hasRecordID(""), m.record_id.empty());
    EXPECT_FALSE(row.hasRecordID(m.record_id + "x"));
    // Guards against a prefix match where the identity is made from the message identifier: a row
    // "m:m1" must not answer to "m:m1x".
    EXPECT_FALSE(row.hasRecordID("m:" + m.message_id + "x"));
    EXPECT_EQ(row.messageID(), m.message_id);
    EXPECT_EQ(row.role(), m.role);
    EXPECT_EQ(row.turnID(), m.turn_id);
    EXPECT_EQ(row.toolCallID(), m.tool_call_id);
    EXPECT_EQ(row.submissionID(), m.submission_id);
    EXPECT_EQ(row.createdAt(), m.created_at);
    EXPECT_EQ(row.code(), m.code);
    EXPECT_EQ(row.pending(), m.pending);
    EXPECT_EQ(row.hasProtocolRecovery(), m.protocol_recovery.has_value());
    EXPECT_EQ(row.materialize().tool_calls, m.tool_calls);
    // Copying must keep the form as well as the content; a compact row is not opened to be copied.
    BufferedMessage copy(row);
    EXPECT_EQ(copy.isCompact(), c.compact);
    EXPECT_EQ(JSONOf(copy.materialize()), want);
    // Opened again, the row is whole and the same; it compacts once more.
    EXPECT_EQ(JSONOf(row.message()), want);
    EXPECT_FALSE(row.isCompact());
    // message() dropped the compact form, so this converts the row a second time and shows that
    // the round trip loses nothing.
    EXPECT_EQ(row.compact(), c.compact);
    EXPECT_EQ(JSONOf(row.materialize()), want);
  }
}

TEST(BufferedMessageTest, CompactRowsOfOneTurnShareItsIdentity) {
  BufferedMessage first;
  first.message() = EveryCompactMember();
  BufferedMessage second;
  second.message() = EveryCompactMember();
  // Gives the second row an identity made from its message identifier, while the first one's comes
  // from its tool call. Sharing the turn must not depend on the two identities having the same
  // form.
  second.message().record_id = "m:" + second.message().message_id;
  BufferedMessage other;
  other.message() = EveryCompactMember();
  other.message().turn_id = "turn-abcdefghijklmnop";
  ASSERT_TRUE(first.compact());
  // The row passed in must already be compact, which is why `first` is compacted before it.
  ASSERT_TRUE(second.compact(&first));
  // The offered row belongs to another turn, so `other` has to keep its own identity.
  ASSERT_TRUE(other.compact(&second));
  // Compares addresses: equal text alone would not show that the buffer is shared.
  EXPECT_EQ(first.turnID().data(), second.turnID().data());  // one buffer
  EXPECT_EQ(second.turnID(), "turn-0123456789abcdef");
  EXPECT_EQ(other.turnID(), "turn-abcdefghijklmnop");
  EXPECT_EQ(second.materialize().turn_id, "turn-0123456789abcdef");
  EXPECT_EQ(second.materialize().record_id, "m:message-0123456789abcdef");
  EXPECT_EQ(other.materialize().turn_id, "turn-abcdefghijklmnop");
  // Changing one row's turn leaves the other's alone.
  first.message().turn_id = "turn-changed";
  EXPECT_EQ(second.turnID(), "turn-0123456789abcdef");
}

TEST(BufferedMessageTest, ARowThatStaysWholeCompactsOnceItsExtraMembersAreGone) {
  BufferedMessage row;
  row.message().role = std::string(kRoleNotice);
  row.message().code = "turn_result";
  EXPECT_FALSE(row.compact());
  // Asked again without message() in between, the row gives the same answer from what the first
  // try found.
  EXPECT_FALSE(row.compact());
  // Going through message() is what makes the next compact() look at the members again; once the
  // code is empty nothing stands in the way.
  row.message().code.clear();
  EXPECT_TRUE(row.compact());
  EXPECT_EQ(row.role(), kRoleNotice);
  EXPECT_EQ(row.code(), "");
}

// Answering and summarising a row's tool calls shows the same in either
// form, and keeps the form.
TEST(BufferedMessageTest, ToolCallsAreSettledAndSummarisedInEitherForm) {
  Message m;
  m.role = std::string(kRoleAssistant);
  m.message_id = "m1";
  m.record_id = "m:m1";
  // c1 appears twice, to tell apart the two operations: one call gets the summary, but answering
  // marks both.
  for (const char* id : {"c1", "c2", "c1", "c3"}) {
    ToolCall call;
    call.id = id;
    call.name = "read_file";
    call.arguments = std::string(R"({"path":")") + id + R"(.txt"})";
    call.pending = true;
    m.tool_calls.push_back(call);
  }
  m.tool_calls[1].summary = "already summarised";
  std::vector<std::string> asked;
  auto summary = [&](std::string_view name, std::string_view args) {
    asked.push_back(std::string(name) + " " + std::string(args));
    return "read " + std::string(args);
  };
  auto none = [](std::string_view, std::string_view) { return std::string(); };

  Message want = m;
  // Only the first c1 call is summarised, even though the summary is requested twice. The call at
  // index 2 keeps an empty summary but is settled along with it.
  want.tool_calls[0].summary = R"(read {"path":"c1.txt"})";
  want.tool_calls[0].pending = false;
  want.tool_calls[2].pending = false;
  Message settled = want;
  for (ToolCall& c : settled.tool_calls) c.pending = false;

  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compact" : "whole");
    // The list is shared by both rounds, so it is emptied for the second.
    asked.clear();
    BufferedMessage row;
    row.message() = m;
    if (compact) {
      ASSERT_TRUE(row.compact());
    }
    EXPECT_TRUE(row.summarizeToolCall("c1", summary));
    EXPECT_TRUE(row.summarizeToolCall("c1", summary));  // it has one now
    EXPECT_TRUE(row.summarizeToolCall("c2", summary));
    // An empty summary is not stored, but the result is still true because the call exists.
    EXPECT_TRUE(row.summarizeToolCall("c3", none));
    EXPECT_FALSE(row.summarizeToolCall("c9", summary));
    // One request in all: the second c1 and the c2 requests find a summary already set, c3 uses
    // the other function, and c9 matches no call.
    EXPECT_EQ(asked, std::vector<std::string>{R"(read_file {"path":"c1.txt"})"});
    row.settleToolCall("c1");
    // An unknown identifier changes nothing.
    row.settleToolCall("c9");
    EXPECT_EQ(row.isCompact(), compact);
    EXPECT_EQ(JSONOf(row.materialize()), JSONOf(want));
    row.settleToolCalls();
    EXPECT_EQ(row.isCompact(), compact);
    EXPECT_EQ(JSONOf(row.materialize()), JSONOf(settled));
  }
}

// Feeds the same events to a buffer whose rows are compacted after every
// event and to one whose rows never are: both show the same rows throughout,
// without a formatter and with one that summarises calls once answered.
TEST(BufferedMessageTest, CompactedRowsTakeLaterEventsAsWholeRowsDo) {
  std::vector<event::Event> events;
  event::Event user = Ev(event::Kind::kUserMessage, "u1", "read both files");
  user.turn_id = "t1";
  events.push_back(user);
  events.push_back(Attempt("begin", "m1"));
  events.push_back(Ev(event::Kind::kReasoning, "m1", "first a"));
  events.push_back(Dispatch("c1", "read_file", R"({"path":"a.txt"})", "m1"));
  events.push_back(Attempt("commit", "m1"));
  events.push_back(Result("c1", "contents of a", "read_file"));
  // From here each attempt has its own identifier, matched by its commit or discard.
  events.push_back(Attempt("begin", "m2", "att2"));
  event::Event partial = Dispatch("c2", "read_file", R"({"pa)", "m2");
  partial.tool.partial = true;
  events.push_back(partial);
  events.push_back(Dispatch("c2", "read_file", R"({"path":"b.txt"})", "m2"));
  events.push_back(Attempt("commit", "m2", "att2"));
  event::Event failed = Result("c2", "");
  failed.tool.err = "error: b.txt is missing";
  events.push_back(failed);
  // A success after a failure for the same call, so a tool row that was already compacted has to
  // be rewritten.
  events.push_back(Result("c2", "contents of b after all"));
  events.push_back(Attempt("begin", "m3", "att3"));
  events.push_back(Ev(event::Kind::kText, "m3", "partial answer"));
  // Takes away a row that was compacted while it was still being streamed.
  events.push_back(Attempt("discard", "m3", "att3"));
  events.push_back(Attempt("begin", "m4", "att4"));
  events.push_back(Ev(event::Kind::kText, "m4", "Both files read."));
  events.push_back(Attempt("commit", "m4", "att4"));
  event::Event phase = Ev(event::Kind::kPhase, "", "checking");
  events.push_back(phase);
  // Refers to the user message, yet its identity "m:u1:notice:0" differs from that row's "m:u1",
  // so both remain.
  event::Event steer = Ev(event::Kind::kNotice, "u1", "steering was not applied");
  steer.code = "unapplied_steer";
  events.push_back(steer);
  event::Event done = Ev(event::Kind::kTurnDone);
  done.checkpoint_turn = 2;
  events.push_back(done);

  Formatter summarising;
  summarising.tool_summary = [](std::string_view name, std::string_view args, std::string_view result) {
    // Stays empty at dispatch, so the summary is first set when the result arrives, by which time
    // the row is compact. For c1 it becomes the name, the arguments, a colon and "contents of a".
    return result.empty() ? std::string() : std::string(name) + " " + std::string(args) + ": " + std::string(result);
  };
  for (const Formatter& format : {Formatter{}, summarising}) {
    SCOPED_TRACE(format.tool_summary ? "summarising" : "no formatter");
    Buffer compacted;
    Buffer whole;
    compacted.format = format;
    whole.format = format;
    int64_t sequence = 0;
    // Taken by value so that the turn and sequence can be filled in without changing the list,
    // which is used again for the second formatter.
    for (event::Event e : events) {
      e.turn_id = "t1";
      e.sequence = ++sequence;
      compacted.Apply(e);
      whole.Apply(e);
      const BufferedMessage* previous = nullptr;
      for (auto& row : compacted.rows()) {
        // Each row is offered the nearest compact row before it, to share the turn identity. Rows
        // that stay whole are passed over.
        if (row->compact(previous)) previous = row.get();
      }
      std::vector<Message> got = compacted.Messages();
      std::vector<Message> want = whole.Messages();
      ASSERT_EQ(got.size(), want.size()) << "after event " << sequence;
      for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(JSONOf(got[i]), JSONOf(want[i])) << "after event " << sequence;
    }
    // Names m4 directly, since the phase row and the notice come after the answer.
    compacted.attachTurnStats("t1", TurnUsage{5, 6, 11}, 900, 1'700'000'000'000, "m4");
    whole.attachTurnStats("t1", TurnUsage{5, 6, 11}, 900, 1'700'000'000'000, "m4");
    std::vector<Message> got = compacted.Messages();
    std::vector<Message> want = whole.Messages();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(JSONOf(got[i]), JSONOf(want[i]));
    size_t compact_rows = 0;
    // Compacts once more before counting, as attaching the stats may have opened a row.
    for (auto& row : compacted.rows()) compact_rows += row->compact() ? 1 : 0;
    EXPECT_GE(compact_rows, 5u);  // the user, assistant and tool rows
  }
}

TEST(DisplayTextAccumulatorTest, JoinsOnce) {
  DisplayTextAccumulator a;
  EXPECT_EQ(a.string(), "");
  // An empty piece must leave the text as it is.
  a.append("");
  a.append("one");
  EXPECT_EQ(a.string(), "one");
  a.append(" two");
  // Three bytes of "one" and four of " two"; the size is kept up to date as pieces are added.
  EXPECT_EQ(a.size(), 7u);
  EXPECT_EQ(a.string(), "one two");
  EXPECT_TRUE(a.hasNonWhitespace());
  // One space makes the text non-empty but still without visible content. The earlier pieces must
  // be gone, or "one" would be found.
  a.replace(" ");
  EXPECT_FALSE(a.hasNonWhitespace());
}

// Copies and assignments must not share their list of pieces, or appending to one would change the
// other's text and size. An accumulator that never held a piece has to be copyable too.
TEST(DisplayTextAccumulatorTest, ACopyKeepsItsOwnPieces) {
  DisplayTextAccumulator none;
  DisplayTextAccumulator copy_of_none(none);
  EXPECT_TRUE(copy_of_none.empty());
  EXPECT_FALSE(copy_of_none.hasNonWhitespace());
  EXPECT_EQ(copy_of_none.string(), "");

  DisplayTextAccumulator a;
  a.append("one");
  DisplayTextAccumulator b(a);
  b.append(" two");
  EXPECT_EQ(a.string(), "one");
  EXPECT_EQ(b.string(), "one two");
  // Assigned over existing content, so `a` must drop its own "one" and then be unaffected when `b`
  // is replaced.
  a = b;
  b.replace("three");
  EXPECT_EQ(a.string(), "one two");
  EXPECT_EQ(a.size(), 7u);
  EXPECT_EQ(b.string(), "three");
  // Assigning a fresh accumulator takes `a` back to holding nothing.
  a = DisplayTextAccumulator();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.string(), "");
}

}  // namespace
}  // namespace tw::transcript
