/*
 * Checks how stored messages become transcript rows, how expanded pastes fold back to their
 * labels, and which notices a finished turn adds to a live buffer. The history tests build
 * messages by hand, pass them through History and compare rows by position, including their record
 * identities. The terminal tests apply a turn_done event to a Buffer and read its rows back. Some
 * expected texts are fixed English, so they hold only while the process-wide message catalogue is
 * English; the test that switches it must switch it back.
 */
#include "transcript/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "event/event.h"
#include "i18n/messages.h"

namespace tw::transcript {
namespace {

// Sets only role, id and content, so each test shows the extra fields that matter to it. Several
// tests pass an empty id on purpose.
provider::Message Msg(std::string role, std::string id, std::string content) {
  provider::Message m;
  m.role = std::move(role);
  m.id = std::move(id);
  m.content = std::move(content);
  return m;
}

// Keeps row order, so one matcher checks both the identities and their sequence.
std::vector<std::string> RecordIDs(const std::vector<Message>& rows) {
  std::vector<std::string> ids;
  for (const Message& r : rows) ids.push_back(r.record_id);
  return ids;
}

// The line count is part of the label only: the cases below wrap one-line bodies in this label and
// still expect them to collapse.
const std::string kLabel = "[Pasted text #1 · 3 lines]";
// Yields the label, a blank line, the begin marker, the body and the end marker. The label appears
// three times, and a collapse must leave just the first.
std::string Expanded(const std::string& label, const std::string& body) {
  return label + "\n\n--- Begin " + label + " ---\n" + body + "\n--- End " + label + " ---";
}

TEST(CollapseExpandedPasteTest, Cases) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // English, simplified and traditional Chinese labels are all expected to collapse in the same
  // run, so recognition must not depend on the current language.
  const std::string second = "[已粘贴文本 #2 · 40 行]";
  // The "not a placeholder" case also covers trimming: the outer spaces go although the block
  // itself stays.
  const Case cases[] = {
      {"one block", "Hi " + Expanded(kLabel, "a\nb\nc") + "\nthanks", "Hi " + kLabel + "\nthanks"},
      {"two blocks", Expanded(kLabel, "x") + " and " + Expanded(second, "y"), kLabel + " and " + second},
      {"not a placeholder", "  Hi " + Expanded("[Paste #1]", "a") + " ", "Hi " + Expanded("[Paste #1]", "a")},
      {"placeholder not directly before",
       "Hi " + kLabel + " see\n\n--- Begin " + kLabel + " ---\na\n--- End " + kLabel + " ---",
       "Hi " + kLabel + " see\n\n--- Begin " + kLabel + " ---\na\n--- End " + kLabel + " ---"},
      {"end marker missing", kLabel + "\n--- Begin " + kLabel + " ---\na",
       kLabel + "\n--- Begin " + kLabel + " ---\na"},
      {"no placeholder before", "--- Begin " + kLabel + " ---\na\n--- End " + kLabel + " ---",
       "--- Begin " + kLabel + " ---\na\n--- End " + kLabel + " ---"},
      {"traditional", Expanded("[已貼上文字 #3 · 2 行]", "z"), "[已貼上文字 #3 · 2 行]"},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace is what tells which case
    // failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CollapseExpandedPaste(c.in), c.want);
  }
}

TEST(HistoryTest, UserMessages) {
  provider::Message host = Msg("user", "h1", "injected context");
  host.origin = "host";
  provider::Message typed = Msg("user", "u1", "expanded by the composer");
  // The raw text wins over the stored content for display and is trimmed, while the submit
  // callback still works on the stored content.
  typed.raw_content = "  what I typed ";
  provider::Message pasted = Msg("user", "u2", "Look: " + Expanded(kLabel, "1\n2\n3"));
  provider::Message system = Msg("system", "s1", "you are an agent");
  HistoryOptions opts;
  // Position 1 is the hidden host message. Its turn must not slide onto the first visible row,
  // which comes from position 2.
  opts.checkpoint_turns[1] = 4;
  // The added "!" proves that the submit text came from this callback.
  opts.submit_text = [](const provider::Message& m) { return m.content + "!"; };
  std::vector<Message> rows = History({system, host, typed, pasted}, opts);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].content, "what I typed");
  EXPECT_EQ(rows[0].record_id, "m:u1");
  EXPECT_EQ(rows[0].submit_text, "expanded by the composer!");
  EXPECT_FALSE(rows[0].checkpoint_turn.has_value());
  EXPECT_EQ(rows[1].content, "Look: " + kLabel);
  EXPECT_EQ(rows[1].submit_text, "Look: " + Expanded(kLabel, "1\n2\n3") + "!");
}

TEST(HistoryTest, ReplayedSteering) {
  const std::string marker =
      "[Mid-turn steer queued by the user. Do not treat this as a new task; use it only as additional guidance for "
      "the current task after completing the current step.]";
  // The marker line is cut off, and only the text after it reaches the row.
  const std::string steer = marker + "\nprefer the small fix";
  provider::Message applied = Msg("user", "s1", steer);
  provider::Message unapplied = Msg("tool", "s2", steer);
  unapplied.local_only = true;
  // It carries the same marker, but this body yields no row, so three messages give two rows.
  provider::Message recovery = Msg("user", "s3", marker + "\nA tool failed. Use read-only diagnosis as needed.");
  std::vector<Message> rows = History({applied, unapplied, recovery});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].role, "notice");
  EXPECT_EQ(rows[0].content, "↪ prefer the small fix");
  EXPECT_EQ(rows[0].code, "");
  EXPECT_EQ(rows[0].record_id, "m:s1");
  EXPECT_EQ(rows[1].code, "unapplied_steer");
  EXPECT_EQ(rows[1].level, "warn");
  EXPECT_EQ(rows[1].record_id, "m:s2:notice:0");
  // Built from the current catalogue, so this check holds in any language.
  EXPECT_EQ(rows[1].content, Sprintf(i18n::Current().UnappliedSteerFmt, "prefer the small fix"));
}

TEST(HistoryTest, NoticeIdentities) {
  provider::Message x = Msg("assistant", "X", "done");
  // The empty middle entry is skipped without using up a number. The message's own row counts as
  // 0, so the two receipts become notice 1 and notice 2.
  x.decision_receipts = {provider::DecisionReceipt{"d1", "approval", "bash", "ls", "allowed"}, std::nullopt,
                         provider::DecisionReceipt{"d2", "approval", "bash", "rm", "denied"}};
  provider::Message r1 = Msg("tool", "", "");
  r1.decision_receipt = provider::DecisionReceipt{"d3", "approval", "", "", "allowed"};
  // Two messages without an id would share the identity "m::notice:0"; the second gets ":1"
  // appended to stay unique.
  provider::Message r2 = r1;
  std::vector<Message> rows = History({x, r1, r2});
  EXPECT_THAT(RecordIDs(rows),
              ::testing::ElementsAre("m:X", "m:X:notice:1", "m:X:notice:2", "m::notice:0", "m::notice:0:1"));
  EXPECT_EQ(rows[1].code, "decision_receipt");
  EXPECT_EQ(rows[2].decision_receipt->outcome, "denied");
}

TEST(HistoryTest, TodoWriteShowsTheAcceptedList) {
  provider::Message assistant = Msg("assistant", "a1", "");
  assistant.tool_calls = {provider::ToolCall{}, provider::ToolCall{}};
  assistant.tool_calls[0].id = "t1";
  assistant.tool_calls[0].name = "todo_write";
  // These arguments hold no list, so the list expected below can only come from the tool's result.
  assistant.tool_calls[0].arguments = R"({"todos":"model sent this"})";
  assistant.tool_calls[1].id = "t2";
  assistant.tool_calls[1].name = "todo_write";
  assistant.tool_calls[1].arguments = R"({"todos":[]})";
  provider::Message ok = Msg("tool", "r1", R"({"todos":[{"content":"a<b","status":"done","extra":1}],"n":2})");
  ok.tool_call_id = "t1";
  ok.name = "todo_write";
  // A failed result supplies no list, so its call keeps the arguments it was made with.
  provider::Message failed = Msg("tool", "r2", "error: invalid todos");
  failed.tool_call_id = "t2";
  failed.name = "todo_write";
  std::vector<Message> rows = History({assistant, ok, failed});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].tool_calls[0].arguments, R"({"todos":[{"content":"a\u003cb","status":"done"}]})");
  EXPECT_EQ(rows[0].tool_calls[1].arguments, R"({"todos":[]})");
  // A tool row is identified by its call id, t1, and not by the id of the result message, r1.
  EXPECT_EQ(rows[1].record_id, "tool:t1");
  EXPECT_EQ(rows[1].tool_name, "todo_write");
  EXPECT_EQ(rows[2].tool_result_error, "error: invalid todos");
}

TEST(HistoryTest, InterruptedTurns) {
  i18n::DetectLanguage("en");
  // The content stays empty, so each of these messages gives a notice and no assistant row.
  auto failed = [](int status, std::string provider_id, std::string protocol) {
    provider::Message m = Msg("assistant", "", "");
    m.local_only = true;
    provider::InterruptedTurnRecovery r;
    r.terminal_status = "failed";
    provider::FailureDiagnostic d;
    d.kind = "request";
    d.status = status;
    d.provider_id = std::move(provider_id);
    d.protocol = std::move(protocol);
    d.request_path = status == 0 ? "" : "/v1/chat";
    r.failure_diagnostic = d;
    m.interrupted_turn = r;
    m.created_at = 99;
    return m;
  };
  provider::Message cancelled = Msg("assistant", "c1", "partial answer");
  cancelled.local_only = true;
  cancelled.interrupted_turn = provider::InterruptedTurnRecovery{};
  // Four messages give five rows: one notice for each failure, then the partial answer and its own
  // notice.
  std::vector<Message> rows =
      History({failed(418, "gw", "chat"), failed(0, "", ""), failed(401, "ds", "chat"), cancelled});
  ASSERT_EQ(rows.size(), 5u);
  // Status 418 falls back to the general text with its number, 401 gets the catalogue's
  // authentication text, and status 0 without a provider gets neither prefix nor number.
  EXPECT_EQ(rows[0].content, "gw · chat: Provider request failed (HTTP 418).");
  EXPECT_EQ(rows[0].detail, "Connection ID: gw\nRequest path: /v1/chat");
  EXPECT_EQ(rows[0].code, "provider_request_failed");
  EXPECT_EQ(rows[0].level, "warn");
  EXPECT_EQ(rows[0].created_at, 99);
  EXPECT_EQ(rows[1].content, "The provider request failed. Check the connection settings and try again.");
  EXPECT_EQ(rows[2].content, "ds · chat: " + i18n::English().ProviderErrAuth);
  EXPECT_EQ(rows[3].record_id, "m:c1");
  EXPECT_EQ(rows[3].role, "assistant");
  EXPECT_EQ(rows[4].code, "cancelled_turn_display");
  EXPECT_EQ(rows[4].content, kCancelledTurnText);
  // The number is 1 because the partial answer's row comes first.
  EXPECT_EQ(rows[4].record_id, "m:c1:notice:1");

  // The catalogue is read when History runs, so the same message gives Chinese text after the
  // switch.
  i18n::DetectLanguage("zh");
  rows = History({failed(401, "ds", "chat")});
  EXPECT_EQ(rows[0].content, "ds · chat: " + i18n::Chinese().ProviderErrAuth);
  // Later tests in this process expect English texts.
  i18n::DetectLanguage("en");
}

TEST(HistoryTest, LocalBookkeepingMessages) {
  provider::Message pending = Msg("assistant", "p1", "");
  pending.local_only = true;
  pending.protocol_recovery =
      json::RawMessage(R"({"version":1,"id":"rec-1","state":"pending","fingerprint":"f","prefix":3})");
  // The consumed record adds no row, and the one recovery row still reads as pending.
  provider::Message consumed = pending;
  consumed.protocol_recovery =
      json::RawMessage(R"({"version":1,"id":"rec-1","state":"consumed","fingerprint":"f","prefix":3})");
  provider::Message read = Msg("assistant", "r1", "");
  read.local_only = true;
  provider::ReadCompletion rc;
  rc.id = "rc";
  provider::CompletedRead cr;
  cr.path = "main.go";
  cr.verdict = "partial";
  cr.covered = {{1, 40}, {61, 80}};
  rc.reads = {cr};
  read.read_completion = rc;
  // Content of spaces alone counts as empty, so this local message leaves no row.
  provider::Message empty_local = Msg("assistant", "e1", "  ");
  empty_local.local_only = true;
  std::vector<Message> rows = History({pending, consumed, read, empty_local});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].code, "protocol_recovery");
  EXPECT_TRUE(rows[0].pending);
  EXPECT_EQ(rows[0].protocol_recovery->id, "rec-1");
  EXPECT_EQ(rows[0].record_id, "m:p1:notice:0");
  EXPECT_EQ(rows[1].detail, "main.go · partial · covered=[[1 40] [61 80]]");
  EXPECT_EQ(rows[1].content, "Partial read coverage was accepted for this turn.");
}

// The turn id becomes part of each notice's record identity, and the source is carried onto the
// row.
event::Event TurnDone(std::string status) {
  event::Event e;
  e.kind = event::Kind::kTurnDone;
  e.turn_id = "t1";
  e.status = std::move(status);
  e.source = "executor";
  return e;
}

std::vector<std::string> Codes(const Buffer& b) {
  std::vector<std::string> codes;
  for (const Message& m : b.Messages()) codes.push_back(m.code);
  return codes;
}

TEST(TerminalNoticesTest, InterruptedWithFailure) {
  Buffer b;
  event::Event e = TurnDone("interrupted");
  e.err = Error::New("stream reset by peer");
  provider::FailureDiagnostic d;
  d.kind = "temporary";
  e.diagnostic = std::make_shared<const provider::FailureDiagnostic>(d);
  // An interrupted turn shows no recovery offer even though the event carries one.
  e.protocol_recovery = std::make_shared<const provider::ProtocolRecoveryAction>(provider::ProtocolRecoveryAction{"r"});
  applyTerminalNotices(b, e);
  // The second call must add nothing, since both codes are already shown for this turn.
  applyTerminalNotices(b, e);
  std::vector<Message> rows = b.Messages();
  EXPECT_THAT(Codes(b), ::testing::ElementsAre("provider_request_failed", "cancelled_turn_display"));
  EXPECT_EQ(rows[0].content, "stream reset by peer");
  EXPECT_EQ(rows[0].record_id, "terminal:t1:provider_request_failed");
  EXPECT_EQ(rows[1].record_id, "terminal:t1:cancelled_turn_display");
  EXPECT_EQ(rows[1].source, "executor");

  Buffer cancelled;
  // The error is still set, but a "cancelled" diagnostic suppresses the request failure notice. A
  // fresh buffer is needed because the first one already shows these codes.
  d.kind = "cancelled";
  e.diagnostic = std::make_shared<const provider::FailureDiagnostic>(d);
  applyTerminalNotices(cancelled, e);
  EXPECT_THAT(Codes(cancelled), ::testing::ElementsAre("cancelled_turn_display"));
}

TEST(TerminalNoticesTest, FailedTurnOffersRecovery) {
  Buffer b;
  event::Event e = TurnDone("failed");
  e.err = Error::New("HTTP 500");
  e.detail = "Connection ID: x";
  e.protocol_recovery = std::make_shared<const provider::ProtocolRecoveryAction>(provider::ProtocolRecoveryAction{"r"});
  provider::ReadCompletion rc;
  rc.reads.push_back(provider::CompletedRead{"r1", "a.txt", "", "", "accepted", {{1, 2}}, std::nullopt});
  e.read_completion = std::make_shared<const provider::ReadCompletion>(rc);
  applyTerminalNotices(b, e);
  // The order is fixed: the failure first, then the accepted reads, then the recovery offer.
  EXPECT_THAT(Codes(b), ::testing::ElementsAre("provider_request_failed", "read_completion", "protocol_recovery"));
  std::vector<Message> rows = b.Messages();
  EXPECT_EQ(rows[0].detail, "Connection ID: x");
  EXPECT_TRUE(rows[2].pending);
  EXPECT_EQ(rows[2].content, "The interrupted task can continue from valid context.");

  Buffer incomplete;
  event::Event ir = TurnDone("completed");
  // The turn completed without an error, so the outcome alone brings up this notice.
  ir.outcome = "incomplete_read";
  applyTerminalNotices(incomplete, ir);
  EXPECT_THAT(Codes(incomplete), ::testing::ElementsAre("incomplete_read"));

  Buffer quiet;
  applyTerminalNotices(quiet, TurnDone("completed"));
  EXPECT_TRUE(quiet.Messages().empty());
}

}  // namespace
}  // namespace tw::transcript
