/*
 * Exercises the turn-event ledger from outside, through its public operations alone: numbering,
 * the status machine, replay pages, retention, projections, metrics and concurrent use. Most tests
 * follow one path: begin a turn, append events, finish the turn, then read the envelopes back
 * through replay pages, copies after a cursor or pending projections. The storage tests keep the
 * JSON of each envelope as the append returned it and demand the same bytes from the readers,
 * whatever form the ledger holds it in. Expected sequence numbers are counted by hand from the
 * appends, so an extra or missing append in a helper shifts many of them.
 */
#include "turnevent/ledger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "testing/temp_home.h"

namespace tw::turnevent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Sets nothing but kind and text, so a sequence, turn id or status seen on the event later was put
// there by the ledger.
event::Event Ev(event::Kind kind, std::string text = "") {
  event::Event e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

// The sequence of an envelope held as JSON.
uint64_t Seq(const json::RawMessage& raw) {
  // Decodes the whole envelope instead of searching the text for the key. On a decoding failure
  // the test is marked failed and 0 comes back, a value that no recorded envelope has, as
  // numbering starts at 1.
  Result<Envelope> env = json::Unmarshal<Envelope>(raw.str());
  EXPECT_TRUE(env.ok());
  return env.ok() ? env->sequence : 0;
}

// Gives the tests ledgers that run on one fake clock, and helpers that open and close a turn with
// one envelope each. A turn made of the two helpers alone therefore uses exactly two sequence
// numbers.
class LedgerTest : public ::testing::Test {
 protected:
  Ledger NewLedger(LedgerOptions options = {}) {
    // Replaces any clock in the caller's options. The ledger gets a plain pointer to the fixture's
    // member, so a ledger must not outlive the fixture; the tests keep theirs as locals of the
    // test body.
    options.clock = &clock_;
    return Ledger::NewMemory("sess-1", options);
  }

  // Begins a turn and moves it to "in_progress" with a turn_started event.
  std::string StartTurn(Ledger& ledger) {
    // Begin uses no sequence number; the append after it uses one. The first turn's turn_started
    // is therefore sequence 1, and a test's own first event is sequence 2.
    Result<std::string> id = ledger.Begin();
    EXPECT_TRUE(id.ok()) << id.error().Message();
    EXPECT_TRUE(ledger.Append("in_progress", Ev(event::Kind::kTurnStarted)).accepted);
    return id.ok() ? *id : "";
  }

  // The status is what closes the turn, so callers should pass a terminal one: "completed",
  // "failed" and "interrupted" are used here. Uses one sequence number.
  void FinishTurn(Ledger& ledger, std::string_view status = "completed") {
    AppendResult r = ledger.Append(status, Ev(event::Kind::kTurnDone));
    EXPECT_TRUE(r.accepted) << r.err.Message();
  }

  // Time moves only when a test advances it, which makes creation times, durations and latency
  // buckets exact.
  FakeClock clock_;
};

// Numbering belongs to the session and not to the turn: a second turn goes on where the first one
// stopped.
TEST_F(LedgerTest, SequencesStartAtOneAndRunAcrossTurns) {
  Ledger ledger = NewLedger();
  const std::string t1 = StartTurn(ledger);
  // "turn_" is 5 characters and the hex digits are 32, which makes 37.
  EXPECT_EQ(t1.size(), 37u);
  EXPECT_THAT(t1, ::testing::MatchesRegex("turn_[0-9a-f]{32}"));
  AppendEnvelopeResult text = ledger.AppendEnvelope("", Ev(event::Kind::kText, "hi"));
  ASSERT_TRUE(text.accepted);
  // Sequence 1 went to turn_started. The number must be the same on the returned event, on the
  // envelope and on the wire event inside it.
  EXPECT_EQ(text.event.sequence, 2u);
  EXPECT_EQ(text.envelope.sequence, 2u);
  EXPECT_EQ(text.envelope.schema_version, 2);
  EXPECT_EQ(text.envelope.session_id, "sess-1");
  EXPECT_EQ(text.envelope.turn_id, t1);
  EXPECT_EQ(text.envelope.kind, "text");
  EXPECT_EQ(text.envelope.status, "in_progress");
  EXPECT_EQ(text.envelope.created_at, UnixMillis(clock_.Now()));
  EXPECT_EQ(text.envelope.event.text, "hi");
  EXPECT_EQ(text.envelope.event.sequence, 2u);
  FinishTurn(ledger);

  const std::string t2 = StartTurn(ledger);
  EXPECT_NE(t1, t2);
  // The first turn used 1 to 3 (started, text, done), so the second turn's turn_started is 4.
  EXPECT_EQ(ledger.GetRuntimeIdentity().sequence, 4u);
  EXPECT_EQ(ledger.EventsAfter(3).front().turn_id, t2);
  EXPECT_EQ(ledger.EventsAfter(0).front().sequence, 1u);
}

TEST_F(LedgerTest, EnvelopeJSONHasTheFormatKeys) {
  Ledger ledger = NewLedger();
  // Must come before the turn starts, because Begin takes the routing values over for the new
  // turn.
  ledger.SetRoutingMetadata("epoch-1", "sub-1");
  StartTurn(ledger);
  // Must come after the turn has started: Begin clears the transcript reference, and a snapshot
  // set earlier would be missing from the envelope.
  ledger.SetTranscriptSnapshot(7, "digest");
  AppendEnvelopeResult r = ledger.AppendEnvelope("", Ev(event::Kind::kPhase, "thinking"));
  Result<std::string> text = json::Marshal(r.envelope);
  ASSERT_TRUE(text.ok());
  EXPECT_THAT(*text, HasSubstr(R"({"schemaVersion":2,"sessionId":"sess-1","turnId":")"));
  // The keys are matched as one unbroken stretch, which proves the omissions too: no "itemId" or
  // "attemptId" after "seq", no "source" before "kind" and no "rewriteEpoch" before "createdAt",
  // since those values are empty or zero.
  EXPECT_THAT(*text, HasSubstr(R"("seq":2,"runtimeEpoch":"epoch-1","submissionId":"sub-1","kind":"phase",)"
                               R"("status":"in_progress","transcriptRevision":7,"transcriptDigest":"digest",)"
                               R"("createdAt":)"));
  EXPECT_THAT(*text, HasSubstr(R"("event":{"kind":"phase")"));
  Result<Envelope> back = json::Unmarshal<Envelope>(*text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->sequence, 2u);
  EXPECT_EQ(back->event.text, "thinking");
}

TEST_F(LedgerTest, BeginRefusedWhileTheTurnIsOpen) {
  Ledger ledger = NewLedger();
  const std::string t1 = StartTurn(ledger);
  // "cancelling" is not terminal, so the turn still counts as open and Begin has to refuse.
  ASSERT_TRUE(ledger.Append("cancelling", Ev(event::Kind::kTurnStatus)).accepted);
  Result<std::string> again = ledger.Begin();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "turn " + t1 + " is still active");
  EXPECT_EQ(ledger.ActiveTurnID(), t1);
  FinishTurn(ledger, "interrupted");
  // Finishing empties only the active turn id. The status and the identity go on describing the
  // finished turn until the next Begin.
  EXPECT_EQ(ledger.ActiveTurnID(), "");
  EXPECT_EQ(ledger.CurrentStatus(), "interrupted");
  EXPECT_EQ(ledger.GetRuntimeIdentity().turn_id, t1);
  Result<std::string> t2 = ledger.Begin();
  ASSERT_TRUE(t2.ok());
  EXPECT_EQ(t2->size(), 37u);
  EXPECT_EQ(ledger.CurrentStatus(), "queued");
}

// Of the two routing values, the submission id goes to one turn only, while the runtime epoch
// carries over to later turns.
TEST_F(LedgerTest, RoutingSubmissionIsUsedOnceEpochStays) {
  Ledger ledger = NewLedger();
  ledger.SetRuntimeEpoch("epoch-1");
  ledger.SetSubmissionID("sub-1");
  const std::string t1 = StartTurn(ledger);
  EXPECT_EQ(ledger.TurnIDForSubmission("sub-1"), t1);
  // An empty id finds no turn, so turns begun without a submission cannot be looked up through it.
  EXPECT_EQ(ledger.TurnIDForSubmission(""), "");
  EXPECT_EQ(ledger.TurnIDForSubmission("other"), "");
  FinishTurn(ledger);
  StartTurn(ledger);
  // The first turn holds sequences 1 and 2, so only the second turn's turn_started, sequence 3,
  // lies after cursor 2.
  std::vector<Envelope> last = ledger.EventsAfter(2);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].runtime_epoch, "epoch-1");
  // The first turn used the id up; had it stayed, the second turn would pass for the same
  // submission.
  EXPECT_EQ(last[0].submission_id, "");
  EXPECT_EQ(ledger.Replay(0).runtime_epoch, "epoch-1");
}

// Covers the three cases in which an event is not recorded: no turn yet, an event that already has
// a sequence, and a turn that has finished. Only the last one is reported as not accepted.
TEST_F(LedgerTest, EventsOutsideTurns) {
  Ledger ledger = NewLedger();
  // With no turn there is nothing to apply the requested status to. The event comes back accepted
  // but unnumbered, with an empty envelope.
  AppendEnvelopeResult before = ledger.AppendEnvelope("in_progress", Ev(event::Kind::kNotice, "early"));
  EXPECT_TRUE(before.accepted);
  EXPECT_FALSE(before.err);
  EXPECT_EQ(before.event.sequence, 0u);
  EXPECT_EQ(before.event.text, "early");
  EXPECT_EQ(before.envelope.sequence, 0u);
  EXPECT_EQ(before.envelope.kind, "");

  // An event that already carries a sequence is described, not kept.
  event::Event stamped = Ev(event::Kind::kNotice, "replayed");
  // A nonzero sequence marks the event as stamped already; the envelope then takes its number and
  // turn id from the event itself.
  stamped.sequence = 40;
  stamped.turn_id = "turn_x";
  AppendEnvelopeResult described = ledger.AppendEnvelope("", stamped);
  EXPECT_TRUE(described.accepted);
  EXPECT_EQ(described.envelope.sequence, 40u);
  EXPECT_EQ(described.envelope.turn_id, "turn_x");
  EXPECT_EQ(described.envelope.kind, "notice");
  // Neither event above was kept, the described one included.
  EXPECT_TRUE(ledger.EventsAfter(0).empty());

  StartTurn(ledger);
  FinishTurn(ledger);
  // A late event is not accepted, yet carries no error. That is how a caller tells it from a
  // refused transition, which has one.
  AppendResult late = ledger.Append("", Ev(event::Kind::kText, "late"));
  EXPECT_FALSE(late.accepted);
  EXPECT_FALSE(late.err);
  EXPECT_EQ(late.event.sequence, 0u);
  // Still 2, for started and done: the late event used no number.
  EXPECT_EQ(ledger.GetRuntimeIdentity().sequence, 2u);
}

TEST_F(LedgerTest, StatusTransitions) {
  Ledger ledger = NewLedger();
  StartTurn(ledger);
  AppendResult keep = ledger.Append("", Ev(event::Kind::kText, "x"));
  EXPECT_EQ(keep.event.status, "in_progress");
  // "queued" is only a turn's first status. The refusal leaves the ledger as it was: the event has
  // no sequence and the last number stays 2, for turn_started and the text.
  AppendResult bad = ledger.Append("queued", Ev(event::Kind::kTurnStatus));
  EXPECT_FALSE(bad.accepted);
  EXPECT_EQ(bad.err.Message(), "invalid turn status transition in_progress -> queued");
  EXPECT_EQ(bad.event.sequence, 0u);
  EXPECT_EQ(ledger.GetRuntimeIdentity().sequence, 2u);

  ASSERT_TRUE(ledger.Append("cancelling", Ev(event::Kind::kTurnStatus)).accepted);
  // While cancelling, a request for an open status does not fail. The event is recorded, but the
  // turn stays "cancelling", so output that is still streaming cannot revive it.
  AppendResult held = ledger.Append("in_progress", Ev(event::Kind::kText, "y"));
  EXPECT_TRUE(held.accepted);
  EXPECT_EQ(held.event.status, "cancelling");
  // A terminal status does take effect from "cancelling", and it need not be "interrupted".
  AppendResult done = ledger.Append("completed", Ev(event::Kind::kTurnDone));
  EXPECT_EQ(done.event.status, "completed");
  EXPECT_EQ(ledger.ActiveTurnID(), "");
}

// Checks the status machine without a ledger. An empty current status accepts whatever is asked
// for, the same status again is accepted even when terminal, "cancelling" gives way only to a
// terminal status, and other moves have to be known ones.
TEST(NextTurnStatusTest, Table) {
  struct Case {
    const char* current;
    const char* requested;
    const char* want;  // nullptr: an error
    // The exact message, read only when want is null.
    const char* err;
  };
  // The "bogus" rows show that an unknown request is swallowed while cancelling but refused from
  // "queued", and that an unknown current status leads nowhere.
  const Case cases[] = {
      {"", "anything", "anything", nullptr},
      {"queued", "queued", "queued", nullptr},
      {"queued", "in_progress", "in_progress", nullptr},
      {"queued", "waiting_user", "waiting_user", nullptr},
      {"queued", "failed", "failed", nullptr},
      {"in_progress", "waiting_user", "waiting_user", nullptr},
      {"in_progress", "protocol_failed", "protocol_failed", nullptr},
      {"waiting_user", "in_progress", "in_progress", nullptr},
      {"waiting_user", "cancelling", "cancelling", nullptr},
      {"cancelling", "waiting_user", "cancelling", nullptr},
      {"cancelling", "bogus", "cancelling", nullptr},
      {"cancelling", "recovery_required", "recovery_required", nullptr},
      {"completed", "completed", "completed", nullptr},
      {"completed", "in_progress", nullptr, "turn is already terminal (completed)"},
      {"in_progress", "queued", nullptr, "invalid turn status transition in_progress -> queued"},
      {"waiting_user", "queued", nullptr, "invalid turn status transition waiting_user -> queued"},
      {"queued", "bogus", nullptr, "invalid turn status transition queued -> bogus"},
      {"bogus", "in_progress", nullptr, "invalid turn status transition bogus -> in_progress"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since the rows share the same assertions.
    SCOPED_TRACE(std::string(c.current) + " -> " + c.requested);
    Result<std::string> got = NextTurnStatus(c.current, c.requested);
    if (c.want != nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

// Attempt ids can sit at two levels of an event. The more specific one, on the stream attempt or
// the tool, wins over the event's own, which serves as the fallback.
TEST_F(LedgerTest, AttemptIDs) {
  Ledger ledger = NewLedger();
  StartTurn(ledger);
  event::Event attempt = Ev(event::Kind::kStreamAttempt);
  attempt.attempt_id = "outer";
  attempt.stream_attempt.id = "att-1";
  attempt.stream_attempt.action = "begin";
  EXPECT_EQ(ledger.AppendEnvelope("", attempt).envelope.attempt_id, "att-1");
  event::Event tool = Ev(event::Kind::kToolDispatch);
  tool.attempt_id = "event-attempt";
  tool.tool.id = "call-1";
  tool.tool.name = "bash";
  tool.tool.attempt_id = "tool-attempt";
  EXPECT_EQ(ledger.AppendEnvelope("", tool).envelope.attempt_id, "tool-attempt");
  // With the tool's id empty, the event's own attempt id shows through.
  tool.tool.attempt_id.clear();
  EXPECT_EQ(ledger.AppendEnvelope("", tool).envelope.attempt_id, "event-attempt");
}

TEST_F(LedgerTest, TodosAndRecovery) {
  Ledger ledger = NewLedger();
  StartTurn(ledger);
  event::Event result = Ev(event::Kind::kToolResult);
  result.tool.id = "c1";
  // The flag is separate from the list: the list is reported as absent when empty, so it could not
  // by itself show that a turn wrote an empty one.
  result.tool.todo_written = true;
  result.tool.todos = {{"write tests", "in_progress"}};
  ledger.Append("", result);
  TodoState todos = ledger.GetTodoState();
  ASSERT_TRUE(todos.todos.has_value());
  EXPECT_THAT(*todos.todos, ElementsAre(event::Todo{"write tests", "in_progress"}));
  EXPECT_TRUE(todos.written);

  event::Event failed = Ev(event::Kind::kTurnDone);
  event::RecoveryStatus recovery;
  recovery.state = "blocked";
  recovery.reason = "save failed";
  failed.recovery = std::make_shared<const event::RecoveryStatus>(recovery);
  // "recovery_required" is terminal, which is why the Begin further down succeeds.
  ledger.Append("recovery_required", failed);
  ASSERT_TRUE(ledger.GetRecoveryStatus().has_value());
  EXPECT_EQ(ledger.GetRecoveryStatus()->reason, "save failed");

  // The next turn's turn_started clears both; Begin alone does not.
  ASSERT_TRUE(ledger.Begin().ok());
  EXPECT_TRUE(ledger.GetTodoState().written);
  EXPECT_TRUE(ledger.GetRecoveryStatus().has_value());
  // The turn_started event does the clearing, so a turn that is only queued still shows the
  // previous turn's state.
  ledger.Append("in_progress", Ev(event::Kind::kTurnStarted));
  EXPECT_FALSE(ledger.GetTodoState().todos.has_value());
  EXPECT_FALSE(ledger.GetTodoState().written);
  EXPECT_FALSE(ledger.GetRecoveryStatus().has_value());
}

TEST_F(LedgerTest, ReplayPages) {
  Ledger ledger = NewLedger();
  StartTurn(ledger);
  // 599 texts after turn_started bring the last sequence to 600, past the 512 envelopes that one
  // page may hold.
  for (int i = 0; i < 599; ++i) ledger.Append("", Ev(event::Kind::kText, "t"));
  ASSERT_EQ(ledger.GetRuntimeIdentity().sequence, 600u);

  ReplayView first = ledger.Replay(0);
  EXPECT_EQ(first.events.size(), 512u);
  EXPECT_TRUE(first.has_more);
  EXPECT_EQ(first.next_after_sequence, 512u);
  EXPECT_EQ(first.floor_sequence, 1u);
  EXPECT_EQ(first.latest_sequence, 600u);
  EXPECT_FALSE(first.reset_required);
  ReplayView second = ledger.Replay(first.next_after_sequence);
  // 600 less the 512 already read leaves 88, starting at 513.
  EXPECT_EQ(second.events.size(), 88u);
  EXPECT_EQ(Seq(second.events.front()), 513u);
  EXPECT_FALSE(second.has_more);

  // A cursor equal to the latest sequence is a reader that is up to date: an empty page, no reset,
  // and the same cursor handed back.
  ReplayView at_end = ledger.Replay(600);
  EXPECT_TRUE(at_end.events.empty());
  EXPECT_FALSE(at_end.has_more);
  EXPECT_EQ(at_end.next_after_sequence, 600u);
  Result<std::string> text = json::Marshal(at_end);
  ASSERT_TRUE(text.ok());
  // An empty page must encode its events as a list and not leave the key out or write null.
  EXPECT_THAT(*text, HasSubstr(R"({"events":[],"floorSeq":1,"latestSeq":600,"nextAfterSeq":600,)"));

  // A cursor past the latest sequence cannot have come from this numbering, so the reader is sent
  // back to the floor, here sequence 1, as if its cursor lay too low.
  ReplayView beyond = ledger.Replay(601);
  EXPECT_TRUE(beyond.reset_required);
  EXPECT_EQ(Seq(beyond.events.front()), 1u);
  EXPECT_EQ(beyond.events.size(), 512u);

  MetricsSnapshot m = ledger.GetMetricsSnapshot();
  // The counters add up over all replays, so envelopes that were read twice count twice.
  EXPECT_EQ(m.replay_events, 512u + 88u + 512u);
  EXPECT_EQ(m.replay_resets, 1u);
  EXPECT_GT(m.replay_bytes, 0u);
  // Only the texts count as stream records; turn_started does not.
  EXPECT_EQ(m.stream_records, 599u);
  // Four replays were made, the empty one included, and each falls into exactly one bucket.
  EXPECT_EQ(m.replay_latency_buckets[0] + m.replay_latency_buckets[1] + m.replay_latency_buckets[2] +
                m.replay_latency_buckets[3] + m.replay_latency_buckets[4],
            4u);
}

// Checks both sides of the byte limit: an envelope that is too large by itself still goes out, or
// a reader could never get past it, and otherwise the page stops before the limit.
TEST_F(LedgerTest, ReplayByteBound) {
  Ledger ledger = NewLedger();
  StartTurn(ledger);
  // The text alone is over the page's byte limit, before the envelope's other keys are added.
  const std::string big(kReplayPageBytes + 10, 'x');
  ledger.Append("", Ev(event::Kind::kText, big));
  ledger.Append("", Ev(event::Kind::kText, "small"));
  // Cursor 1 skips turn_started, so the oversized envelope, sequence 2, comes first on its page
  // and must be taken. The small one after it waits for the next page.
  ReplayView page = ledger.Replay(1);
  ASSERT_EQ(page.events.size(), 1u);
  EXPECT_EQ(Seq(page.events[0]), 2u);
  EXPECT_TRUE(page.has_more);
  EXPECT_EQ(page.next_after_sequence, 2u);
  // A page of many envelopes stops before passing the byte budget.
  const std::string third(kReplayPageBytes / 3, 'y');
  // These are sequences 4 to 7. Three texts of 699,050 bytes come to 2,097,150, only 2 below the
  // limit, and the envelopes' other keys push them over it. So the page after cursor 3 holds two,
  // 4 and 5.
  for (int i = 0; i < 4; ++i) ledger.Append("", Ev(event::Kind::kText, third));
  ReplayView bounded = ledger.Replay(3);
  EXPECT_EQ(bounded.events.size(), 2u);
  EXPECT_EQ(bounded.next_after_sequence, 5u);
}

// Large envelopes are held compressed where that pays: every read (replay
// pages, events after a cursor, pending projections) gives back exactly the
// text encoded when each was recorded, and the byte budget counts that text.
// Large envelopes are held in a file without a name where the ledger has a
// directory for it, else in memory (compressed or as they are); every reader
// gets the exact text back either way, also after retention dropped some.
TEST_F(LedgerTest, LargeEnvelopesReadBackAsRecorded) {
  tw::testing::TempDir tmp;
  std::string noise;  // does not compress: held as it is in memory
  // A fixed nonzero seed for a xorshift generator: each run gets the same noise, and a seed of
  // zero would yield nothing but zeros.
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 40000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Gives the characters from '#' to '|'. That range has no double quote but does include the
    // backslash, so the noise also needs some JSON escaping.
    noise.push_back(static_cast<char>('#' + x % 90));
  }
  // A mix of long runs of one character, which compress well, noise, which does not, and a text
  // with quotes, a tab and newlines that must come back escaped as before.
  const std::vector<std::string> outputs = {std::string(100000, 'a'), noise, std::string(7800, 'b'),
                                            std::string(8300, 'c'),
                                            "line \"one\"\n\tline two\n" + std::string(20000, 'd')};
  struct Case {
    std::string name;
    std::string spill_dir;
    size_t max_envelopes;
  };
  // "spill" does not exist yet and has to be made. "a/b" cannot be made, since its parent is
  // missing too, so that ledger must fall back to memory. The bound of 4 forces envelopes out
  // while they are held in the file.
  for (const Case& c : {Case{"memory", "", 16384}, Case{"file", tmp.Join("spill"), 16384},
                        Case{"file, oldest dropped", tmp.path(), 4}, Case{"no directory", tmp.Join("a/b"), 16384}}) {
    SCOPED_TRACE(c.name);
    Ledger ledger = NewLedger(LedgerOptions{.max_envelopes = c.max_envelopes, .spill_dir = c.spill_dir});
    StartTurn(ledger);
    // The bytes of turn_started, taken off below so that only the tool results are compared.
    const size_t before = ledger.RetainedBytes();
    std::vector<std::string> want;
    size_t want_bytes = 0;
    // The second round repeats the outputs under new call ids, so equal large texts are held side
    // by side.
    for (int round = 0; round < 2; ++round) {
      for (const std::string& output : outputs) {
        event::Event e = Ev(event::Kind::kToolResult);
        e.tool.id = "call-" + std::to_string(want.size());
        e.tool.output = output;
        AppendEnvelopeResult r = ledger.AppendEnvelope("", e);
        ASSERT_TRUE(r.accepted) << r.err.Message();
        // The reference text is made from the returned envelope at once, before the ledger can
        // move or compress what it holds.
        want.push_back(*json::Marshal(r.envelope));
        want_bytes += want.back().size();
      }
    }
    // With the bound of 4 the oldest of the ten have been dropped, so the sum would not match.
    if (c.max_envelopes > want.size()) {
      EXPECT_EQ(ledger.RetainedBytes() - before, want_bytes);
    }
    // Pending projections list finished turns only, so the turn has to end before that reader can
    // be compared.
    FinishTurn(ledger);

    // The envelopes still held: the newest `held` of those appended, then
    // the terminal one.
    const size_t held = std::min(want.size(), c.max_envelopes - 1);
    // With 3 held this is 2 + 10 - 3 = 9: the results are 9 to 11 and the terminal envelope is 12.
    // With all held it is 2.
    const uint64_t first = 2 + want.size() - held;  // sequence 1 began the turn
    ReplayView page = ledger.Replay(first - 1);
    ASSERT_EQ(page.events.size(), held + 1);
    std::vector<Envelope> after = ledger.EventsAfter(first - 1);
    ASSERT_EQ(after.size(), held + 1);
    std::vector<PendingProjection> pending = ledger.PendingProjections();
    ASSERT_EQ(pending.size(), 1u);
    // When nothing was dropped, the turn also has its turn_started, hence 2 more than the results;
    // otherwise only the terminal envelope is added.
    ASSERT_EQ(pending[0].events.size(), held + (c.max_envelopes > want.size() ? 2 : 1));
    // The index of the first tool result within the pending events: 1 when turn_started comes
    // before it, 0 when that was dropped.
    const size_t pending_first = pending[0].events.size() - held - 1;
    for (size_t i = 0; i < held; ++i) {
      SCOPED_TRACE(i);
      const std::string& w = want[want.size() - held + i];
      EXPECT_EQ(page.events[i].str(), w);
      // This reader returns decoded envelopes, so equality here also shows that decoding and
      // encoding again loses nothing.
      EXPECT_EQ(*json::Marshal(after[i]), w);
      EXPECT_EQ(*json::Marshal(pending[0].events[pending_first + i]), w);
    }
  }
  // The file has no name: nothing is left in its directory, made when
  // missing (but not with its parents).
  EXPECT_TRUE(std::filesystem::is_directory(tmp.Join("spill")));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Join("spill")));
  EXPECT_FALSE(std::filesystem::exists(tmp.Join("a")));
  // The one entry is "spill". The ledger that used this directory itself left no file behind, and
  // "a" was not made.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
}

// Small envelopes that fall behind the newest are packed together in runs:
// every reader still gets each envelope's text exactly as it was encoded
// when recorded, from any cursor (inside a run too), with large envelopes
// and texts that do not compress among them, and after retention dropped
// the oldest of a run.
TEST_F(LedgerTest, PackedEnvelopesReadBackAsRecorded) {
  tw::testing::TempDir tmp;
  uint64_t x = 88172645463325252ull;
  // Takes the generator state by reference, so each call goes on from the last one and no two
  // texts are alike.
  auto noise = [&x](size_t n) {  // does not compress
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      out.push_back(static_cast<char>('#' + x % 90));
    }
    return out;
  };
  struct Case {
    std::string name;
    std::string spill_dir;
    size_t max_envelopes;
    bool noisy;
  };
  // The bound of 150 lets retention cut into envelopes that are already packed; the noisy case
  // gives the packing nothing to gain.
  for (const Case& c : {Case{"all held", "", 16384, false}, Case{"spill file", tmp.Join("spill"), 16384, false},
                        Case{"oldest dropped", "", 150, false}, Case{"texts that do not compress", "", 16384, true}}) {
    SCOPED_TRACE(c.name);
    Ledger ledger = NewLedger(LedgerOptions{.max_envelopes = c.max_envelopes, .spill_dir = c.spill_dir});
    const std::string turn = StartTurn(ledger);
    std::vector<std::string> want;  // from sequence 2 on
    size_t want_bytes = 0;
    for (int i = 0; i < 400; ++i) {
      event::Event e = Ev(event::Kind::kText, "delta " + std::to_string(i));
      if (c.noisy) {
        // Lengths run from 200 to 2000 in steps of 300.
        e.text = noise(200 + i % 7 * 300);
      } else if (i % 50 == 7) {
        e = Ev(event::Kind::kToolResult);
        e.tool.id = "call-" + std::to_string(i);
        e.tool.output = std::string(20000, 'o');  // a large envelope among them
      } else if (i % 3 == 0) {
        e.text += " \"quoted\"\n" + std::string(i % 11 * 40, 'q');
      }
      AppendEnvelopeResult r = ledger.AppendEnvelope("", e);
      ASSERT_TRUE(r.accepted) << r.err.Message();
      want.push_back(*json::Marshal(r.envelope));
      want_bytes += want.back().size();
    }
    FinishTurn(ledger);
    // The helper does not return the terminal envelope, so it is read back. The 400 events took 2
    // to 401, which makes it 402, the first one after cursor 401.
    Result<Envelope> last = json::Unmarshal<Envelope>(ledger.Replay(401).events.at(0).str());
    ASSERT_TRUE(last.ok());
    want.push_back(*json::Marshal(*last));
    want_bytes += want.back().size();

    const size_t held = std::min(want.size(), c.max_envelopes);
    // The oldest sequence held that has a reference text. With 150 of the 401 held it is 2 + 401 -
    // 150 = 253; with all held it is 2, although turn_started, sequence 1, is held as well.
    const uint64_t floor = 2 + want.size() - held;
    EXPECT_EQ(ledger.RetainedEnvelopes(), c.max_envelopes > want.size() ? want.size() + 1 : held);
    if (c.max_envelopes > want.size()) {
      // The first envelope from cursor 0 is turn_started, the only one held without a reference
      // text, so its size is added.
      EXPECT_EQ(ledger.RetainedBytes(), want_bytes + ledger.Replay(0).events.at(0).str().size());
    }
    // The reference texts start at sequence 2, hence the offset.
    const auto wanted = [&](uint64_t seq) -> const std::string& { return want.at(seq - 2); };

    // Replays from cursors at, inside and across runs, page after page.
    for (uint64_t cursor : {floor - 1, floor + 5, floor + 31, floor + 32, floor + 100, uint64_t{399}}) {
      SCOPED_TRACE(cursor);
      uint64_t seq = cursor;
      for (ReplayView page = ledger.Replay(cursor);; page = ledger.Replay(page.next_after_sequence)) {
        // Even the lowest cursor, one below the floor, is usable: the next envelope it needs is
        // still held.
        ASSERT_FALSE(page.reset_required);
        // The count runs on from the cursor over all pages, so a skipped or repeated envelope
        // shows up as a wrong text.
        for (const json::RawMessage& got : page.events) EXPECT_EQ(got.str(), wanted(++seq));
        if (!page.has_more) break;
      }
      // Ends at 402, the terminal envelope, so no page stopped short.
      EXPECT_EQ(seq, 1 + want.size());
    }
    std::vector<Envelope> after = ledger.EventsAfter(floor - 1);
    ASSERT_EQ(after.size(), held);
    for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(*json::Marshal(after[i]), wanted(floor + i));
    std::vector<PendingProjection> pending = ledger.PendingProjections();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].turn_id, turn);
    // 1 when turn_started is still held in front of the compared envelopes, 0 when it was dropped.
    const size_t skip = pending[0].events.size() - held;
    for (size_t i = 0; i < held; ++i) EXPECT_EQ(*json::Marshal(pending[0].events[skip + i]), wanted(floor + i));
  }
}

// Every form an envelope is held in (its text, packed with others, in the
// spill file now or by the writer thread, compressed alone) reads back as
// encoded while retention slides over them all, and the held count and
// bytes are those of what a full replay returns.
TEST_F(LedgerTest, EveryHeldFormReadsBackAsRetentionSlidesOverIt) {
  tw::testing::TempDir tmp;
  uint64_t x = 88172645463325252ull;
  auto noise = [&x](size_t n) {  // does not compress
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      out.push_back(static_cast<char>('#' + x % 90));
    }
    return out;
  };
  struct Case {
    std::string name;
    std::string spill_dir;
    size_t max_envelopes;
  };
  // The two spill cases name the same directory. The second finds it already made, and no file
  // from the first can be in the way, as that one has no name.
  for (const Case& c :
       {Case{"memory", "", 16384}, Case{"memory, oldest dropped", "", 90}, Case{"spill file", tmp.Join("spill"), 16384},
        Case{"spill file, oldest dropped", tmp.Join("spill"), 90}}) {
    SCOPED_TRACE(c.name);
    Ledger ledger = NewLedger(LedgerOptions{.max_envelopes = c.max_envelopes, .spill_dir = c.spill_dir});
    StartTurn(ledger);
    // The empty entry stands for turn_started, so the text of sequence n is at index n - 1.
    std::vector<std::string> want{""};  // by sequence; 1 began the turn
    for (int i = 0; i < 300; ++i) {
      event::Event e = Ev(event::Kind::kText, "delta " + std::to_string(i));
      // Hits i = 40, 137 and 234. The branches are tried in order, so 137 is a large output
      // although it lies in the noisy stretch below. Two of these do not fit on one replay page,
      // so the walk below has to follow several pages.
      if (i % 97 == 40) {
        e = Ev(event::Kind::kToolResult);
        e.tool.output = std::string(1200000, 'm');  // past a mebibyte
      } else if (i % 23 == 5) {
        e = Ev(event::Kind::kToolResult);
        e.tool.output = std::string(20000, 'o');
      } else if (i % 23 == 9) {
        e.text = noise(9000);  // large, and does not compress
      } else if (i >= 100 && i < 140) {
        e.text = noise(300);  // a stretch that hardly compresses
      }
      AppendEnvelopeResult r = ledger.AppendEnvelope("", e);
      ASSERT_TRUE(r.accepted) << r.err.Message();
      // Checked before the text is stored: the first event finds one entry and must be sequence 2.
      // This keeps index and sequence in step.
      ASSERT_EQ(r.envelope.sequence, want.size() + 1);
      want.push_back(*json::Marshal(r.envelope));
      // Reads everything back after each 25 appends, 12 times in all, so envelopes are seen while
      // they are still new as well as after they changed form.
      if (i % 25 != 24) continue;

      SCOPED_TRACE(i);
      uint64_t seq = 0;
      size_t count = 0;
      size_t bytes = 0;
      for (ReplayView page = ledger.Replay(0);; page = ledger.Replay(page.next_after_sequence)) {
        // Cursor 0 lies below the floor once envelopes were dropped. The page then starts at the
        // floor, so counting begins just before it.
        if (seq == 0) seq = page.floor_sequence - 1;
        for (const json::RawMessage& got : page.events) {
          ++seq;
          ++count;
          bytes += got.str().size();
          // There is no reference text for sequence 1, but it still counts in the totals.
          if (seq >= 2) {
            EXPECT_EQ(got.str(), want.at(seq - 1));
          }
        }
        if (!page.has_more) break;
      }
      EXPECT_EQ(seq, want.size());
      // The placeholder entry makes the size equal to the number of envelopes appended,
      // turn_started included.
      EXPECT_EQ(count, std::min(want.size(), c.max_envelopes));
      EXPECT_EQ(ledger.RetainedEnvelopes(), count);
      // The budget counts JSON text, so the figure must equal the bytes just read and not the
      // smaller compressed size.
      EXPECT_EQ(ledger.RetainedBytes(), bytes);
    }
  }
}

TEST_F(LedgerTest, RetentionKeepsTheNewestAndResetsCursorsBelowTheFloor) {
  Ledger ledger = NewLedger(LedgerOptions{.max_envelopes = 10, .max_bytes = 1 << 20});
  const std::string t1 = StartTurn(ledger);
  // With turn_started before and the terminal event after them, the 18 texts make 20 envelopes.
  // The newest 10 are sequences 11 to 20.
  for (int i = 0; i < 18; ++i) ledger.Append("", Ev(event::Kind::kText, "t"));
  FinishTurn(ledger);  // sequence 20
  EXPECT_EQ(ledger.RetainedEnvelopes(), 10u);

  // Cursor 10 is the lowest usable one: the next envelope it needs is the floor, 11, so nothing
  // was missed.
  ReplayView fresh = ledger.Replay(10);
  EXPECT_FALSE(fresh.reset_required);
  EXPECT_EQ(fresh.floor_sequence, 11u);
  EXPECT_EQ(Seq(fresh.events.front()), 11u);

  // This reader still needed 4 to 10, which are gone. It is told to reset and gets the page from
  // the floor, not an empty one.
  ReplayView stale = ledger.Replay(3);
  EXPECT_TRUE(stale.reset_required);
  EXPECT_EQ(Seq(stale.events.front()), 11u);
  EXPECT_EQ(stale.events.size(), 10u);
  EXPECT_EQ(stale.next_after_sequence, 20u);
  EXPECT_FALSE(stale.has_more);

  // Acknowledgement of a turn whose early envelopes are gone still works.
  EXPECT_FALSE(ledger.AcknowledgeProjection(t1));
  EXPECT_EQ(ledger.GetMetricsSnapshot().unconfirmed_turns, 0);

  // The byte bound: each envelope here is well over 100 bytes of JSON.
  Ledger small = NewLedger(LedgerOptions{.max_envelopes = 1000, .max_bytes = 1000});
  StartTurn(small);
  for (int i = 0; i < 50; ++i) small.Append("", Ev(event::Kind::kText, std::string(100, 'z')));
  EXPECT_LE(small.RetainedBytes(), 1000u);
  EXPECT_GE(small.RetainedEnvelopes(), 1u);
  // Each text alone has 100 bytes, so fewer than 10 envelopes can fit into 1000.
  EXPECT_LT(small.RetainedEnvelopes(), 10u);
  // 51 is the last sequence, turn_started and 50 texts. Dropping old envelopes does not disturb a
  // reader that is up to date.
  ReplayView last = small.Replay(51);
  EXPECT_FALSE(last.reset_required);
  EXPECT_TRUE(last.events.empty());

  // One envelope larger than the byte bound is still kept.
  Ledger tiny = NewLedger(LedgerOptions{.max_envelopes = 1000, .max_bytes = 10});
  StartTurn(tiny);
  // The newest envelope stays even when it breaks the byte bound by itself, so a ledger that has
  // recorded something is never empty.
  EXPECT_EQ(tiny.RetainedEnvelopes(), 1u);
  EXPECT_EQ(tiny.Replay(0).events.size(), 1u);
}

// Several turns, each through a few statuses, under retention bounds that
// cut the held envelopes anywhere (inside a turn, inside a run of one
// status, at a turn's end): every reader sees each held envelope with its
// own sequence, turn and status, finished turns are found by their terminal
// envelope, and the pending projections are the held part of each turn.
TEST_F(LedgerTest, HeldEnvelopesKeepTheirTurnAndStatusUnderAnyRetention) {
  // What the append reported for one envelope, kept apart from the ledger as the reference for the
  // readers.
  struct Stamp {
    uint64_t seq;
    std::string turn;
    std::string status;
  };
  // The scripts make 17 envelopes: turns at 1 to 7, 8 to 9, 10 to 14 and 15 to 17. A bound of 11
  // starts at 7, the first turn's last envelope, while 1000 drops nothing.
  for (size_t max_envelopes : {1, 2, 3, 4, 7, 11, 1000}) {
    SCOPED_TRACE(max_envelopes);
    Ledger ledger = NewLedger(LedgerOptions{.max_envelopes = max_envelopes});
    std::vector<Stamp> all;
    std::vector<std::string> turns;
    const auto append = [&](std::string_view status, event::Kind kind) {
      // A failed ASSERT leaves only this lambda, not the test; the stamp is then not stored.
      AppendEnvelopeResult r = ledger.AppendEnvelope(status, Ev(kind, "x"));
      ASSERT_TRUE(r.accepted) << r.err.Message();
      all.push_back(Stamp{r.envelope.sequence, r.envelope.turn_id, r.envelope.status});
    };
    const std::vector<std::vector<std::string>> scripts = {
        {"in_progress", "", "", "waiting_user", "in_progress", "", "completed"},
        {"in_progress", "failed"},
        {"in_progress", "", "cancelling", "", "interrupted"},
        {"in_progress", "", ""},  // still open
    };
    for (const std::vector<std::string>& script : scripts) {
      Result<std::string> id = ledger.Begin();
      ASSERT_TRUE(id.ok());
      turns.push_back(*id);
      for (size_t i = 0; i < script.size(); ++i) {
        // True only for a final entry that ends the turn. The open turn's script ends in an empty
        // status, so it gets a text and no turn_done.
        const bool last = i + 1 == script.size() && script[i] != "" && script[i] != "in_progress" &&
                          script[i] != "waiting_user" && script[i] != "cancelling";
        append(script[i], i == 0 ? event::Kind::kTurnStarted : last ? event::Kind::kTurnDone : event::Kind::kText);
      }
    }
    const size_t held = std::min(all.size(), max_envelopes);
    const std::vector<Stamp> want(all.end() - static_cast<std::ptrdiff_t>(held), all.end());
    ASSERT_EQ(ledger.RetainedEnvelopes(), held);

    ReplayView page = ledger.Replay(0);
    EXPECT_EQ(page.floor_sequence, want.front().seq);
    std::vector<Envelope> after = ledger.EventsAfter(0);
    ASSERT_EQ(page.events.size(), held);
    ASSERT_EQ(after.size(), held);
    for (size_t i = 0; i < held; ++i) {
      SCOPED_TRACE(i);
      Result<Envelope> got = json::Unmarshal<Envelope>(page.events[i].str());
      ASSERT_TRUE(got.ok());
      // Compares the replayed JSON and the decoded copy with the same stamp, so the two read paths
      // cannot drift apart.
      for (const Envelope& env : {*got, after[i]}) {
        EXPECT_EQ(env.sequence, want[i].seq);
        EXPECT_EQ(env.turn_id, want[i].turn);
        EXPECT_EQ(env.status, want[i].status);
      }
    }
    // From a cursor inside the held envelopes.
    if (held > 1) {
      EXPECT_EQ(ledger.EventsAfter(want[0].seq).size(), held - 1);
    }

    // The finished turns with their terminal envelope held, in order.
    std::vector<std::string> pending_turns;
    for (const Stamp& st : want) {
      const bool terminal = st.status == "completed" || st.status == "failed" || st.status == "interrupted";
      // A finished turn is expected only while its terminal envelope is held. With a bound of 4,
      // sequences 14 to 17 remain and the third turn is pending with that one envelope; with a
      // bound of 3 no turn is pending.
      if (terminal) pending_turns.push_back(st.turn);
    }
    std::vector<PendingProjection> pending = ledger.PendingProjections();
    ASSERT_EQ(pending.size(), pending_turns.size());
    for (size_t i = 0; i < pending.size(); ++i) {
      SCOPED_TRACE(pending[i].turn_id);
      EXPECT_EQ(pending[i].turn_id, pending_turns[i]);
      std::vector<uint64_t> seqs;
      for (const Stamp& st : want) {
        if (st.turn == pending[i].turn_id) seqs.push_back(st.seq);
      }
      ASSERT_EQ(pending[i].events.size(), seqs.size());
      for (size_t j = 0; j < seqs.size(); ++j) EXPECT_EQ(pending[i].events[j].sequence, seqs[j]);
      // The pending status is the turn's own, even though another turn has become the current one
      // since.
      EXPECT_EQ(pending[i].status, pending[i].events.back().status);
    }
    EXPECT_EQ(ledger.GetMetricsSnapshot().unconfirmed_turns, static_cast<int64_t>(pending_turns.size()));
    // Each is acknowledged by its terminal envelope; the open turn has none.
    for (const std::string& turn : pending_turns) EXPECT_FALSE(ledger.AcknowledgeProjection(turn)) << turn;
    EXPECT_TRUE(ledger.PendingProjections().empty());
    // The last turn is still open, so acknowledging it must give an error.
    EXPECT_TRUE(ledger.AcknowledgeProjection(turns.back()));
  }
}

TEST_F(LedgerTest, ProjectionAcknowledgements) {
  Ledger ledger = NewLedger();
  const std::string t1 = StartTurn(ledger);
  // An open turn cannot be acknowledged, as there is no terminal envelope that the projection
  // could have reached.
  EXPECT_EQ(ledger.AcknowledgeProjection(t1).Message(), "turn " + t1 + " has no terminal event");
  EXPECT_FALSE(ledger.AcknowledgeProjection(""));
  FinishTurn(ledger, "failed");
  EXPECT_EQ(ledger.GetMetricsSnapshot().unconfirmed_turns, 1);
  std::vector<PendingProjection> pending = ledger.PendingProjections();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].turn_id, t1);
  EXPECT_EQ(pending[0].status, "failed");
  EXPECT_EQ(pending[0].events.size(), 2u);
  // Acknowledging removes the turn from the pending ones at once, which the count of unconfirmed
  // turns shows.
  EXPECT_FALSE(ledger.AcknowledgeProjection(t1));
  EXPECT_EQ(ledger.GetMetricsSnapshot().unconfirmed_turns, 0);

  ledger.RequireProjectionAck(true);
  EXPECT_TRUE(ledger.ProjectionAckRequired());
}

TEST_F(LedgerTest, SummariesKeepTheNewestSixteen) {
  Ledger ledger = NewLedger();
  std::vector<std::string> turns;
  // One turn more than the summaries can hold, so the first one has to drop out.
  for (int i = 0; i < 17; ++i) {
    turns.push_back(StartTurn(ledger));
    // Advances between start and finish, so each turn lasts exactly 250 ms on the fake clock.
    clock_.Advance(std::chrono::milliseconds(250));
    event::Event done = Ev(event::Kind::kTurnDone);
    done.outcome = "unknown";
    ledger.Append("completed", done);
  }
  std::vector<TerminalSummary> summaries = ledger.Summaries();
  ASSERT_EQ(summaries.size(), 16u);
  EXPECT_EQ(summaries.front().turn_id, turns[1]);
  EXPECT_EQ(summaries.back().turn_id, turns[16]);
  // 17 turns of two envelopes each end at sequence 34.
  EXPECT_EQ(summaries.back().terminal_sequence, 34u);
  EXPECT_EQ(summaries.back().status, "completed");
  EXPECT_EQ(summaries.back().outcome, "unknown");
  EXPECT_EQ(summaries.back().duration_ms, 250);
  EXPECT_EQ(summaries.back().finished_at - summaries.back().started_at, 250);
}

TEST_F(LedgerTest, ProjectionCursor) {
  Ledger ledger = NewLedger();
  StartTurn(ledger);
  FinishTurn(ledger);
  EXPECT_EQ(ledger.GetProjectionCursor().latest, 2u);
  // With no open turn both values are the latest sequence.
  EXPECT_EQ(ledger.GetProjectionCursor().before_running, 2u);
  StartTurn(ledger);
  ledger.Append("", Ev(event::Kind::kText, "x"));
  EXPECT_EQ(ledger.GetProjectionCursor().latest, 4u);
  // The running turn holds 3 and 4, so 2 is the last sequence before it and stays so while the
  // turn grows.
  EXPECT_EQ(ledger.GetProjectionCursor().before_running, 2u);
}

TEST_F(LedgerTest, MetricsDrain) {
  Ledger ledger = NewLedger();
  ledger.ObserveRawEvent(Ev(event::Kind::kText));
  ledger.ObserveRawEvent(Ev(event::Kind::kReasoning));
  // A notice is neither reasoning nor text, so the raw count stays at 2.
  ledger.ObserveRawEvent(Ev(event::Kind::kNotice));
  StartTurn(ledger);
  FinishTurn(ledger);
  ledger.Replay(0);
  MetricsSnapshot first = ledger.DrainMetrics();
  EXPECT_EQ(first.raw_events, 2u);
  EXPECT_EQ(first.append_latency_buckets[0], 2u);  // the fake clock stands still
  EXPECT_EQ(first.unconfirmed_turns, 1);
  MetricsSnapshot second = ledger.DrainMetrics();
  EXPECT_EQ(second.raw_events, 0u);
  EXPECT_EQ(second.replay_events, 0u);
  EXPECT_EQ(second.append_latency_buckets, (std::array<uint64_t, 5>{}));
  EXPECT_EQ(second.replay_latency_buckets, (std::array<uint64_t, 5>{}));
  // Draining does not clear this one: it is the number of turns still waiting to be acknowledged,
  // not a running count.
  EXPECT_EQ(second.unconfirmed_turns, 1);
}

// Code without a ledger can call the same operations. Reads give empty values and setters do
// nothing, but Begin and AppendEnvelope report an error because they have no id or envelope to
// give.
TEST(AbsentLedgerTest, EveryOperationIsANoOp) {
  Ledger ledger;
  EXPECT_FALSE(ledger);
  EXPECT_FALSE(ledger.Begin().ok());
  AppendResult r = ledger.Append("completed", Ev(event::Kind::kText, "x"));
  // Accepted here, while AppendEnvelope below is not: the plain append passes the event through so
  // that the caller can go on.
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.event.text, "x");
  AppendEnvelopeResult e = ledger.AppendEnvelope("", Ev(event::Kind::kText, "x"));
  EXPECT_FALSE(e.accepted);
  EXPECT_EQ(e.err.Message(), "turn event ledger is unavailable");
  EXPECT_EQ(e.event.text, "x");
  EXPECT_FALSE(ledger.AcknowledgeProjection("t"));
  EXPECT_TRUE(ledger.Replay(3).events.empty());
  EXPECT_TRUE(ledger.EventsAfter(0).empty());
  EXPECT_FALSE(ledger.ProjectionAckRequired());
  EXPECT_EQ(ledger.CurrentStatus(), "");
  EXPECT_FALSE(ledger.GetRecoveryStatus().has_value());
  // Nothing can be observed afterwards; the calls only have to return.
  ledger.SetRoutingMetadata("e", "s");
  ledger.ObserveRawEvent(Ev(event::Kind::kText));
}

}  // namespace
}  // namespace tw::turnevent

namespace tw::turnevent {
namespace {

TEST(LedgerConcurrencyTest, ConcurrentAppendsGetDistinctContiguousSequences) {
  Ledger ledger = Ledger::NewMemory("sess");
  // No turn_started is appended, so the threads' own events begin at sequence 1.
  ASSERT_TRUE(ledger.Begin().ok());
  constexpr int kThreads = 8;
  constexpr int kEach = 100;
  // One list per thread, all made before the threads start, so no two threads write to the same
  // list.
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop variable changes while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        event::Event e;
        e.kind = event::Kind::kText;
        e.text = "x";
        // The first append to get the lock moves the turn out of "queued"; the others ask for the
        // status it already has, which is allowed.
        got[t].push_back(ledger.AppendEnvelope("in_progress", e).envelope.sequence);
        // Mixes reads with the writes, so replays compete for the same lock as appends.
        if (i % 10 == 0) (void)ledger.Replay(0);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::vector<uint64_t> all;
  for (const auto& g : got) {
    // Within one thread a later append must have the higher number, whatever the other threads do.
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t(kThreads * kEach));
  // Together the 800 numbers must be exactly 1 to 800: a duplicate or a gap would shift the sorted
  // list.
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i + 1);
  std::vector<Envelope> held = ledger.EventsAfter(0);
  ASSERT_EQ(held.size(), all.size());
  for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i].sequence, i + 1);
}

}  // namespace
}  // namespace tw::turnevent

namespace tw::turnevent {
namespace {

// A tool call's large arguments are kept in the envelope's JSON exactly as
// the envelope encodes them, escapes included, and the envelope handed back
// keeps them too; a second event with the same arguments reads the same.
// Also when they are held in the spill file, written there from their
// pieces (past a mebibyte after the append returns).
TEST_F(LedgerTest, LargeToolArgumentsAreHeldAsTheEnvelopeEncodesThem) {
  tw::testing::TempDir tmp;
  struct Case {
    int lines;
    std::string spill_dir;
    size_t max_envelopes;  // 2: each append drops the oldest, whose spill may be under way
  };
  // 3000 lines are about 80,000 bytes of content and 40,000 lines about 1,109,000, which is past a
  // mebibyte. Each size is tried in memory and in a file.
  for (const Case& c : {Case{3000, "", 16384}, Case{3000, tmp.path(), 16384}, Case{40000, "", 16384},
                        Case{40000, tmp.path(), 16384}, Case{40000, tmp.path(), 2}}) {
    SCOPED_TRACE(std::to_string(c.lines) + " lines, spill directory \"" + c.spill_dir + "\", at most " +
                 std::to_string(c.max_envelopes));
    Ledger ledger = NewLedger(LedgerOptions{.max_envelopes = c.max_envelopes, .spill_dir = c.spill_dir});
    const int lines = c.lines;
    StartTurn(ledger);
    std::string content;
    // Each line holds characters that JSON encoding may treat specially: angle brackets, an
    // ampersand, quotes, a backslash and multi-byte UTF-8. A held text that escaped one of them
    // differently would not match.
    for (int i = 0; i < lines; ++i) content += "line <" + std::to_string(i) + "> & \"q\" \\ \xC3\xA9 \xE2\x80\xA8\n";
    const std::string args = R"({"path":"a.txt","content":)" + json::Quote(content) + "}";
    std::vector<std::pair<uint64_t, std::string>> appended;
    // The same arguments come three times under different kinds, as when a call is dispatched and
    // its result then carries them again.
    for (event::Kind kind : {event::Kind::kToolDispatch, event::Kind::kToolResult, event::Kind::kToolDispatch}) {
      event::Event e = Ev(kind);
      e.tool.id = "call_1";
      e.tool.name = "write_file";
      e.tool.args = args;
      e.tool.output = "\x01tw-envelope-arguments-";  // as given, whatever it holds
      AppendEnvelopeResult r = ledger.AppendEnvelope("", std::move(e));
      ASSERT_TRUE(r.accepted);
      ASSERT_TRUE(r.envelope.event.tool);
      EXPECT_EQ(r.envelope.event.tool->args, args);
      Result<std::string> whole = json::Marshal(r.envelope);
      ASSERT_TRUE(whole.ok());
      // The cursor just below the envelope's own sequence makes it the first one on the page.
      ReplayView view = ledger.Replay(r.envelope.sequence - 1);
      ASSERT_FALSE(view.events.empty());
      EXPECT_EQ(view.events.front().str(), *whole);
      appended.emplace_back(r.envelope.sequence, *whole);
    }
    // Read again after the others were appended (those still held).
    for (const auto& [sequence, whole] : appended) {
      // With room for only 2, the earlier envelopes may be gone, so just the newest is read again,
      // which retention keeps. With the large bound all three are.
      if (c.max_envelopes < appended.size() + 2 && sequence != appended.back().first) continue;
      ReplayView view = ledger.Replay(sequence - 1);
      ASSERT_FALSE(view.events.empty());
      EXPECT_EQ(view.events.front().str(), whole);
    }
  }
}

// A committed answer's long text is held as the envelope encodes it too,
// and the envelope handed back shares the event's buffer.
TEST_F(LedgerTest, ALongMessageTextIsHeldAsTheEnvelopeEncodesIt) {
  tw::testing::TempDir tmp;
  for (const std::string& dir : {std::string(), tmp.path()}) {
    SCOPED_TRACE("spill directory \"" + dir + "\"");
    Ledger ledger = NewLedger(LedgerOptions{.spill_dir = dir});
    StartTurn(ledger);
    std::string content;
    for (int i = 0; i < 40000; ++i) content += "line <" + std::to_string(i) + "> & \"q\" \\ \xC3\xA9 \xE2\x80\xA8\n";
    event::Event e = Ev(event::Kind::kMessage);
    e.text = content;
    e.reasoning = "\x01tw-envelope-arguments-";  // as given, whatever it holds
    // A second handle to the text, taken before the event is moved away, so that sharing can be
    // tested afterwards.
    const SharedText held = e.text;
    AppendEnvelopeResult r = ledger.AppendEnvelope("", std::move(e));
    ASSERT_TRUE(r.accepted);
    EXPECT_EQ(r.envelope.event.text, content);
    // Tests for the same buffer and not just equal text: a copy of more than a megabyte would pass
    // the comparison above but fail here.
    EXPECT_TRUE(r.envelope.event.text.SharesWith(held));
    EXPECT_TRUE(r.event.text.SharesWith(held));
    Result<std::string> whole = json::Marshal(r.envelope);
    ASSERT_TRUE(whole.ok());
    ReplayView view = ledger.Replay(r.envelope.sequence - 1);
    ASSERT_FALSE(view.events.empty());
    // The returned envelope shares its text, yet what the ledger holds must be the full encoding,
    // the same as encoding that envelope now.
    EXPECT_EQ(view.events.front().str(), *whole);
  }
}

}  // namespace
}  // namespace tw::turnevent
