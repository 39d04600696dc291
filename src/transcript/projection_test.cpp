/*
 * Drives a transcript projection through its whole life (baseline, ledger events, streamed frames,
 * durable commits, retractions, epoch changes) and checks what readers see: snapshots, boundaries
 * and queued changes. Two counters run through the checks: the covered sequence follows the
 * ledger, while the projection revision starts at 1 and rises by one for each queued change. Some
 * cases push events through an in-memory ledger that numbers them; others build envelopes by hand
 * to pick the sequence themselves. A subscription is opened before the events of interest, and a
 * revision then serves as the cursor for reading what followed.
 */
#include "transcript/projection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"
#include "base/log.h"
#include "turnevent/ledger.h"

namespace tw::transcript {
namespace {

using ::testing::ElementsAre;

// The message id is what gives a row its record identity, "m:" plus the id. Rows without one need
// something else, such as tool_call_id on a tool row, or the baseline is refused.
Message Row(std::string role, std::string message_id, std::string content = "") {
  Message m;
  m.role = std::move(role);
  m.message_id = std::move(message_id);
  m.content = std::move(content);
  return m;
}

event::Event Ev(event::Kind kind, std::string message_id = "", std::string text = "") {
  event::Event e;
  e.kind = kind;
  e.message_id = std::move(message_id);
  e.text = std::move(text);
  return e;
}

class ProjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.Advance(std::chrono::hours(1));
    ledger_ = turnevent::Ledger::NewMemory("sess", turnevent::LedgerOptions{.clock = &clock_});
    // Session and epoch here must match the Identity built in New, because Apply refuses envelopes
    // whose session or epoch differs.
    ledger_.SetRuntimeEpoch("epoch-1");
  }

  // Returns null after recording a failure instead of stopping the test, since the ASSERT_ macros
  // need a function that returns void.
  std::unique_ptr<Projection> New(std::vector<Message> baseline = {}, uint64_t coverage = 0) {
    Result<std::unique_ptr<Projection>> p =
        Projection::NewProjection(Identity{"sess", 0, "epoch-1"}, baseline, coverage, clock_);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return p.ok() ? std::move(*p) : nullptr;
  }

  // Appends an event to the ledger and applies its envelope.
  turnevent::Envelope Feed(Projection& p, std::string_view status, event::Event e) {
    turnevent::AppendEnvelopeResult r = ledger_.AppendEnvelope(status, std::move(e));
    EXPECT_TRUE(r.accepted) << r.err.Message();
    // Applies the envelope the ledger returned, not the event passed in, because the ledger has
    // filled in the sequence that Apply checks for gaps.
    Error err = p.Apply(r.envelope);
    EXPECT_FALSE(err) << err.Message();
    return r.envelope;
  }

  // The ledger turn is opened before its first event is appended. An ASSERT_ failure here leaves
  // this helper only; the calling test carries on.
  void BeginTurn(Projection& p) {
    ASSERT_TRUE(ledger_.Begin().ok());
    Feed(p, "in_progress", Ev(event::Kind::kTurnStarted));
  }

  // Subscribes and returns the subscription id.
  std::string Subscribe(Projection& p) {
    // An empty request opens a new subscription; later requests name the returned id to read from
    // it.
    auto [resp, err] = p.Follow(Background(), FollowRequest{});
    EXPECT_FALSE(err) << err.Message();
    return resp.subscription;
  }

  // The changes queued for a subscription after `after`.
  std::vector<std::shared_ptr<const Change>> Changes(Projection& p, const std::string& sub, uint64_t after) {
    // The cursor is exclusive: passing 1 returns changes from revision 2 on, so a fresh
    // projection's first change is read with 1.
    auto [resp, err] = p.Follow(Background(), FollowRequest{sub, after, false});
    EXPECT_FALSE(err) << err.Message();
    // This flag belongs to the whole response and means the reader cannot continue from its
    // cursor. It is separate from reset_required on a single change, which several tests expect to
    // be set.
    EXPECT_FALSE(resp.reset_required);
    return resp.changes;
  }

  // Declared before the ledger, which keeps a pointer to it: members are destroyed in reverse
  // order, so the clock outlives the ledger.
  FakeClock clock_;
  turnevent::Ledger ledger_;
};

TEST_F(ProjectionTest, EmptyBaseline) {
  std::unique_ptr<Projection> p = New({}, 17);
  Boundary b = p->GetBoundary();
  EXPECT_EQ(b.projection_revision, 1u);
  // Coverage comes from the constructor argument and not from the rows, so it is 17 even with an
  // empty baseline.
  EXPECT_EQ(b.covered_through_seq, 17u);
  EXPECT_EQ(b.protocol_version, 1);
  EXPECT_EQ(b.identity.session_id, "sess");
  // The id is 26 characters of the base32 alphabet, a colon, and the projection revision, which is
  // 1 for a fresh projection.
  EXPECT_THAT(b.snapshot_id, ::testing::MatchesRegex("[A-Z2-7]{26}:1"));
  EXPECT_EQ(p->RecordCount(), 0u);
}

TEST_F(ProjectionTest, BaselineErrors) {
  // A notice with no message id has nothing to be keyed by. It sits at index 1 of 2 rows, and
  // previous_index is -1 because no earlier row is involved.
  Message notice = Row("notice", "", "orphan");
  Result<std::unique_ptr<Projection>> missing =
      Projection::NewProjection(Identity{"sess", 0, ""}, {Row("user", "u1"), notice}, 0, clock_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "transcript baseline has a record without identity");
  const BaselineError* be = As<BaselineError>(missing.error());
  ASSERT_NE(be, nullptr);
  EXPECT_EQ(be->Code(), "missing_record_identity");
  EXPECT_EQ(be->record_count, 2);
  EXPECT_EQ(be->record_index, 1);
  EXPECT_EQ(be->previous_index, -1);

  // With an empty message id, a tool row is keyed by its call id, giving "tool:call-1". The same
  // row at positions 0 and 2 therefore collides, and the error reports both positions.
  Message tool = Row("tool", "");
  tool.tool_call_id = "call-1";
  Result<std::unique_ptr<Projection>> dup =
      Projection::NewProjection(Identity{"sess", 0, ""}, {tool, Row("assistant", "a1"), tool}, 0, clock_);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Message(), "duplicate transcript record \"tool:call-1\"");
  be = As<BaselineError>(dup.error());
  ASSERT_NE(be, nullptr);
  EXPECT_EQ(be->Code(), "duplicate_record_identity");
  EXPECT_EQ(be->record_index, 2);
  EXPECT_EQ(be->previous_index, 0);

  log::ScopedCapture capture;
  log::Warn("transcript: baseline refused", {be->LogValue()});
  std::vector<log::Entry> entries = capture.sink().Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].AttrText("baseline.code"), "duplicate_record_identity");
  EXPECT_EQ(entries[0].AttrText("baseline.role"), "tool");
  // The log carries a SHA-256 of the record key, so equal keys can still be matched across entries
  // while the raw call id stays out of the line, as the last check confirms.
  EXPECT_EQ(entries[0].AttrText("baseline.record_key"), Sha256Hex("tool:call-1"));
  EXPECT_EQ(entries[0].AttrText("baseline.message_key"), "");
  EXPECT_EQ(entries[0].AttrText("baseline.previous_record_index"), "0");
  EXPECT_EQ(capture.sink().Lines()[0].find("call-1"), std::string::npos);
}

TEST_F(ProjectionTest, BaselineRows) {
  Message first = Row("user", "u1", "hi");
  // A turn number already on a row is kept, while a user row without one gets its position among
  // the user rows. So u1 stays 7, u2 becomes 2, and total_turns is 2, the count of user rows and
  // not the highest number.
  first.history_turn = 7;
  Message answer = Row("assistant", "a1", "hello");
  answer.reasoning = "because";
  std::unique_ptr<Projection> p = New({first, answer, Row("user", "u2", "again")});
  Result<Snapshot> page = p->GetSnapshot(PageRequest{});
  ASSERT_TRUE(page.ok()) << page.error().Message();
  ASSERT_EQ(page->records->size(), 3u);
  EXPECT_EQ(page->total_turns, 2);
  EXPECT_EQ((*page->records)[0].message.history_turn, 7);
  EXPECT_EQ((*page->records)[2].message.history_turn, 2);
  EXPECT_EQ((*page->records)[1].message.content, "hello");
  EXPECT_EQ((*page->records)[1].message.reasoning, "because");
  EXPECT_EQ((*page->records)[1].id, "m:a1");
}

TEST_F(ProjectionTest, ApplyInSequence) {
  std::unique_ptr<Projection> p = New();
  const std::string sub = Subscribe(*p);
  BeginTurn(*p);
  // The ledger numbers the turn start 1 and this text 2. Each adds one revision to the initial 1,
  // giving coverage 2 and revision 3.
  turnevent::Envelope text = Feed(*p, "", Ev(event::Kind::kText, "m1", "answer"));
  EXPECT_EQ(p->GetBoundary().covered_through_seq, 2u);
  EXPECT_EQ(p->GetBoundary().projection_revision, 3u);

  // Already applied: success, nothing changes.
  EXPECT_FALSE(p->Apply(text));
  EXPECT_EQ(p->GetBoundary().projection_revision, 3u);

  turnevent::Envelope gap = text;
  // Coverage is 2, so 3 is the next acceptable sequence. A 4 skips one and is refused without
  // changing the revision.
  gap.sequence = 4;
  Error err = p->Apply(gap);
  EXPECT_TRUE(Is(err, kErrSequenceGap));
  EXPECT_EQ(err.Message(), "transcript projection sequence gap");
  EXPECT_EQ(p->GetBoundary().projection_revision, 3u);

  turnevent::Envelope foreign = text;
  // Uses the sequence that would be accepted next, so identity is the one thing left to fail:
  // first the session, then, with the session restored, the epoch.
  foreign.sequence = 3;
  foreign.session_id = "other";
  EXPECT_EQ(p->Apply(foreign).Message(), "transcript event identity mismatch");
  foreign.session_id = "sess";
  foreign.runtime_epoch = "epoch-0";
  EXPECT_TRUE(Is(p->Apply(foreign), kErrIdentityMismatch));

  std::vector<std::shared_ptr<const Change>> changes = Changes(*p, sub, 1);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0]->revision, 2u);
  EXPECT_EQ(changes[0]->event->kind, "turn_started");
  EXPECT_EQ(changes[0]->first_seq, 1u);
  EXPECT_EQ(changes[0]->runtime->status, "in_progress");
  EXPECT_EQ(changes[1]->commit_seq, 2u);
  EXPECT_EQ(changes[1]->event->text, "answer");
  // The ledger position is carried by the change's first_seq and commit_seq; the event inside it
  // leaves its own sequence at 0.
  EXPECT_EQ(changes[1]->event->sequence, 0u);
}

TEST_F(ProjectionTest, RuntimeFollowsTheTurn) {
  std::unique_ptr<Projection> p = New();
  BeginTurn(*p);
  const int64_t started = UnixMillis(clock_.Now());
  clock_.Advance(std::chrono::seconds(2));
  Feed(*p, "", Ev(event::Kind::kTurnStarted));  // a repeated start keeps the first time

  event::Event begin = Ev(event::Kind::kStreamAttempt, "m1");
  begin.attempt_id = "att-1";
  begin.stream_attempt = event::StreamAttemptInfo{"att-1", "begin", 1, 3, ""};
  Feed(*p, "", begin);
  event::Event dispatch = Ev(event::Kind::kToolDispatch, "m1");
  dispatch.tool.id = "c1";
  dispatch.tool.name = "bash";
  Feed(*p, "", dispatch);
  // The same call id is dispatched twice, and tool_count must still be 1.
  Feed(*p, "", dispatch);
  event::Event usage = Ev(event::Kind::kUsage);
  auto u = std::make_shared<provider::Usage>();
  u->prompt_tokens = 100;
  u->completion_tokens = 20;
  u->cache_hit_tokens = 60;
  u->cache_miss_tokens = 40;
  usage.usage = u;
  auto quote = std::make_shared<billing::CostQuote>();
  quote->model_ref = "deepseek/deepseek-chat";
  usage.cost_quote = quote;
  Feed(*p, "", usage);
  // Usage adds up over reports, so the totals below are twice one report: uncached input 2 x 40 =
  // 80, output 2 x 20 = 40, cache reads 2 x 60 = 120, total 2 x (100 + 20) = 240. The repeated
  // route is listed once.
  Feed(*p, "", usage);
  event::Event approval = Ev(event::Kind::kApprovalRequest);
  approval.approval.id = "ap-1";
  approval.approval.tool = "bash";
  // The item id links the request to its answer: the prompt_answered event below carries the same
  // "ap-1" and removes it from pending_events.
  approval.item_id = "ap-1";
  Feed(*p, "waiting_user", approval);
  event::Event phase = Ev(event::Kind::kTurnPhase);
  phase.phase_name = "checking";
  Feed(*p, "in_progress", phase);

  Result<Snapshot> page = p->GetSnapshot(PageRequest{});
  ASSERT_TRUE(page.ok());
  // Refers into page, so it is read only until page is assigned again further down.
  const Runtime& rt = page->runtime;
  EXPECT_EQ(rt.started_at, started);
  EXPECT_EQ(rt.sampling_count, 1);
  EXPECT_EQ(rt.tool_count, 1);
  EXPECT_EQ(rt.phase, "checking");
  EXPECT_EQ(rt.status, "in_progress");
  ASSERT_EQ(rt.pending_events.size(), 1u);
  EXPECT_EQ(rt.pending_events[0].kind, "approval_request");
  ASSERT_TRUE(rt.turn_usage.has_value());
  EXPECT_EQ(rt.turn_usage->uncached_input_tokens, 80);
  EXPECT_EQ(rt.turn_usage->output_tokens, 40);
  EXPECT_EQ(rt.turn_usage->total_tokens, 240);
  EXPECT_EQ(rt.turn_usage->cache_read_tokens, std::optional<int64_t>(120));
  EXPECT_THAT(rt.turn_usage->routes, ElementsAre("deepseek/deepseek-chat"));
  ASSERT_EQ(page->active_attempts->size(), 1u);
  EXPECT_EQ((*page->active_attempts)[0].id, "att-1");

  event::Event answered = Ev(event::Kind::kPromptAnswered);
  answered.item_id = "ap-1";
  Feed(*p, "", answered);
  Feed(*p, "", Ev(event::Kind::kText, "m1", "final"));
  clock_.Advance(std::chrono::seconds(3));
  Feed(*p, "completed", Ev(event::Kind::kTurnDone));
  page = p->GetSnapshot(PageRequest{});
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->runtime.pending_events.empty());
  // No commit was fed for att-1, yet once the turn is done it is no longer listed as active.
  EXPECT_TRUE(page->active_attempts->empty());
  // 2 s before the repeated start plus 3 s after it. Had the second start reset the time, this
  // would be 3000. The finished turn's duration and usage are also copied onto its answer message.
  EXPECT_EQ(page->runtime.duration_ms, 5000);
  const Message& answer = page->records->front().message;
  EXPECT_EQ(answer.content, "final");
  EXPECT_EQ(answer.turn_duration_ms, 5000);
  ASSERT_TRUE(answer.turn_usage.has_value());
  EXPECT_EQ(answer.turn_usage->output_tokens, 40);
}

TEST_F(ProjectionTest, TurnDoneWithoutStart) {
  std::unique_ptr<Projection> p = New();
  // Built by hand because no turn was begun in the ledger. It leaves runtime_epoch empty, and
  // Apply accepts that even though the projection has an epoch.
  turnevent::Envelope done;
  done.session_id = "sess";
  done.turn_id = "t1";
  done.sequence = 1;
  done.kind = "turn_done";
  done.status = "completed";
  done.created_at = 1000;
  done.event.kind = "turn_done";
  ASSERT_FALSE(p->Apply(done));
  Result<Snapshot> page = p->GetSnapshot(PageRequest{});
  // With no start time to subtract, the duration is 0 and not derived from created_at alone.
  EXPECT_EQ(page->runtime.duration_ms, 0);
  EXPECT_EQ(page->runtime.status, "completed");
}

TEST_F(ProjectionTest, FramesAndCommits) {
  std::unique_ptr<Projection> p = New({}, 5);
  const std::string sub = Subscribe(*p);
  turnevent::Envelope frame;
  frame.turn_id = "t1";
  // Frames are not held to the next-sequence rule that Apply enforces: 9 is accepted while
  // coverage is 5. What counts is the coverage passed with the frame, which may equal the
  // projection's but not fall below it.
  frame.sequence = 9;
  frame.status = "in_progress";
  frame.kind = "stream_attempt";
  frame.event.kind = "stream_attempt";
  frame.event.message_id = "m1";
  frame.event.stream_attempt = eventwire::StreamAttempt{"att-1", "begin", 1, 1, ""};
  ASSERT_FALSE(p->ApplyFrame(frame, 5));  // same coverage: applied
  EXPECT_EQ(p->GetBoundary().projection_revision, 2u);
  EXPECT_TRUE(Is(p->ApplyFrame(frame, 4), kErrCoverageRegression));

  turnevent::Envelope delta = frame;
  delta.kind = "text";
  delta.event.kind = "text";
  delta.event.attempt_id = "att-1";
  delta.event.text = "hel";
  // The delta was copied from the begin frame, so the attempt marker is cleared to leave a plain
  // text event tied to the attempt by attempt_id.
  delta.event.stream_attempt.reset();
  ASSERT_FALSE(p->ApplyFrame(delta, 5));
  delta.event.text = "lo";
  ASSERT_FALSE(p->ApplyFrame(delta, 5));

  turnevent::Envelope commit = frame;
  commit.event.stream_attempt = eventwire::StreamAttempt{"att-1", "commit", 1, 1, ""};
  ASSERT_FALSE(p->ApplyFrame(commit, 5));

  std::vector<std::shared_ptr<const Change>> changes = Changes(*p, sub, 1);
  // Begin, two deltas and commit; the frame refused for its lower coverage queued nothing. Deltas
  // are indexed within their attempt, so "hel" is 0 and "lo" is 1.
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[1]->attempt_id, "att-1");
  EXPECT_EQ(changes[1]->index, 0u);
  EXPECT_EQ(changes[2]->index, 1u);
  EXPECT_EQ(changes[3]->result_kind, "message/complete");
  // The attempt is complete but not yet durable, so there is no ledger sequence to report.
  EXPECT_EQ(changes[3]->result_seq, 0u);
  EXPECT_TRUE(changes[3]->reset_required);

  // The durable commit of the message carries its result sequence.
  Message row = Row("assistant", "m1", "hello");
  // Sequence 6 directly follows coverage 5. The row shares the id m1 with the streamed text, so it
  // takes over that record.
  p->AcceptBusiness({row}, 6, "t1", false);
  changes = Changes(*p, sub, changes.back()->revision);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]->first_seq, 6u);
  EXPECT_EQ(changes[0]->commit_seq, 6u);
  ASSERT_EQ(changes[0]->records.size(), 1u);
  EXPECT_EQ(changes[0]->records[0].record_id, "m:m1");
  EXPECT_EQ(changes[0]->records[0].turn_id, "t1");
  EXPECT_EQ(changes[0]->records[0].content, "hello");
  EXPECT_FALSE(changes[0]->reset_required);
  Result<Snapshot> page = p->GetSnapshot(PageRequest{});
  EXPECT_EQ(page->runtime.final_message_id, "m1");
  ASSERT_EQ(page->records->size(), 1u);  // the streamed row was replaced, not repeated
  EXPECT_EQ((*page->records)[0].message.content, "hello");

  // Commits at or below the coverage are ignored.
  const uint64_t revision = p->GetBoundary().projection_revision;
  // Message m2 is new, but sequence 6 is already covered, so the sequence alone decides and the
  // row is dropped.
  p->AcceptBusiness({Row("assistant", "m2", "late")}, 6, "t1", false);
  EXPECT_EQ(p->GetBoundary().projection_revision, revision);
}

TEST_F(ProjectionTest, RetractionsAndResets) {
  std::unique_ptr<Projection> p = New({Row("user", "u1", "q"), Row("assistant", "a1", "x")}, 1);
  const std::string sub = Subscribe(*p);
  // Adding a2 and removing u1 and a1 happen as one step with one change. Removing rows raises
  // rewrite_epoch and marks the change as a reset, since a reader cannot get there by adding
  // records. With u1 gone, no user turns remain.
  p->AcceptRetractions({Row("assistant", "a2", "y")}, {"u1", "a1"}, 2, "t2", "");
  Result<Snapshot> page = p->GetSnapshot(PageRequest{});
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->identity.rewrite_epoch, 1u);
  EXPECT_EQ(page->runtime.final_message_id, "");
  EXPECT_EQ(page->total_turns, 0);
  ASSERT_EQ(page->records->size(), 1u);
  EXPECT_EQ(page->records->front().id, "m:a2");
  std::vector<std::shared_ptr<const Change>> changes = Changes(*p, sub, 1);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0]->reset_required);

  const std::string old_snapshot = page->snapshot_id;
  // With the last argument true, the given rows replace the whole transcript, so an empty list
  // clears it. This is again a rewrite, taking the epoch from 1 to 2.
  p->AcceptBusiness({}, 3, "", true);
  page = p->GetSnapshot(PageRequest{});
  EXPECT_TRUE(page->records->empty());
  EXPECT_EQ(page->identity.rewrite_epoch, 2u);
  Result<Snapshot> stale = p->GetSnapshot(PageRequest{old_snapshot, "", 0, 0, 0});
  // An outdated snapshot id is not an error: the result is ok, flagged stale, and has no records.
  ASSERT_TRUE(stale.ok());
  EXPECT_TRUE(stale->stale);
  EXPECT_FALSE(stale->records.has_value());
  changes = Changes(*p, sub, 2);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0]->reset_required);
  EXPECT_EQ(changes[0]->first_seq, 3u);
}

TEST_F(ProjectionTest, SettledRecordsAreTrimmed) {
  std::vector<Message> baseline;
  // Starts with exactly 96 rows, the number kept for settled turns, so the single commit below
  // makes 97 and pushes out the oldest, a0.
  for (int i = 0; i < 96; ++i) baseline.push_back(Row("assistant", "a" + std::to_string(i), "row"));
  std::unique_ptr<Projection> p = New(baseline, 10);
  p->RestoreRuntime(Runtime{.turn_id = "t0", .status = "completed"}, 10);
  p->AcceptBusiness({Row("assistant", "a96", "new")}, 11, "t1", false, std::string("a96"));
  EXPECT_EQ(p->RecordCount(), 96u);
  Result<Snapshot> page = p->GetSnapshot(PageRequest{"", "a0", 0, 0, 0});
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->not_found);
  // a1 is now the oldest row held, so it is still found.
  page = p->GetSnapshot(PageRequest{"", "a1", 0, 0, 0});
  EXPECT_FALSE(page->not_found);
  EXPECT_EQ(page->records->size(), 1u);
  EXPECT_EQ(page->before, 0);
}

TEST_F(ProjectionTest, RunningTurnKeepsItsUserRow) {
  std::vector<Message> baseline;
  Message user = Row("user", "u0", "the task");
  // Ties the user row to t1, the turn restored below as in progress, which is what protects it
  // from trimming despite being the oldest row.
  user.turn_id = "t1";
  baseline.push_back(user);
  for (int i = 0; i < 100; ++i) baseline.push_back(Row("assistant", "a" + std::to_string(i), "row"));
  std::unique_ptr<Projection> p = New(baseline, 1);
  p->RestoreRuntime(Runtime{.turn_id = "t1", .status = "in_progress"}, 1);
  turnevent::Envelope phase;
  phase.turn_id = "t1";
  phase.status = "in_progress";
  phase.kind = "turn_phase";
  phase.event.kind = "turn_phase";
  ASSERT_FALSE(p->ApplyFrame(phase, 1));
  // Of the 101 baseline rows the newest 96 stay, and u0 is kept on top of them, making 97. The
  // phase frame adds no row of its own.
  EXPECT_EQ(p->RecordCount(), 97u);
  Result<Snapshot> page = p->GetSnapshot(PageRequest{"", "", 0, 10, 0});
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->active_records->size(), 1u);
  EXPECT_EQ(page->active_records->front().id, "m:u0");
  // The row keeps its original place at the head of the transcript even though the rows just after
  // it were dropped.
  EXPECT_EQ(page->active_records->front().order, 0);
}

TEST_F(ProjectionTest, RuntimeEpochAndPersistenceFailure) {
  std::unique_ptr<Projection> p = New();
  const std::string sub = Subscribe(*p);
  const Boundary before = p->GetBoundary();
  // New already set this epoch, so repeating it changes neither the snapshot id nor the revision.
  p->SetRuntimeEpoch("epoch-1");
  EXPECT_EQ(p->GetBoundary().snapshot_id, before.snapshot_id);
  EXPECT_EQ(p->GetBoundary().projection_revision, before.projection_revision);

  p->PersistenceFailed();
  std::vector<std::shared_ptr<const Change>> changes = Changes(*p, sub, 1);
  // One failure queues two changes, first the status and then the notice, which moves the revision
  // from 1 to 3.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(p->GetBoundary().projection_revision, 3u);
  EXPECT_EQ(changes[0]->event->kind, "turn_status");
  EXPECT_EQ(changes[0]->event->status, "recovery_required");
  EXPECT_EQ(changes[1]->event->kind, "notice");
  EXPECT_EQ(changes[1]->event->code, "transcript_save_failed");
  EXPECT_EQ(changes[1]->event->level, "warn");
  EXPECT_EQ(changes[1]->event->text,
            "Session output could not be saved. Displayed output is retained; recovery is required.");
  EXPECT_EQ(p->GetSnapshot(PageRequest{})->runtime.status, "recovery_required");

  p->SetRuntimeEpoch("epoch-2");
  const Boundary after = p->GetBoundary();
  EXPECT_EQ(after.projection_revision, 4u);
  EXPECT_EQ(after.identity.runtime_epoch, "epoch-2");
  // Compares the part before the colon, because the revision suffix would differ after any change.
  EXPECT_NE(after.snapshot_id.substr(0, 26), before.snapshot_id.substr(0, 26));
  // Calls Follow directly because the Changes helper expects no reset. The cursor 3 was up to date
  // before the epoch changed, yet the old subscription is still told to reset.
  auto [resp, err] = p->Follow(Background(), FollowRequest{sub, 3, false});
  EXPECT_FALSE(err);
  EXPECT_TRUE(resp.reset_required);
}

TEST(EventFromEnvelopeTest, MapsRenderedKindsOnly) {
  turnevent::Envelope env;
  env.kind = "usage";
  // The second member tells whether the kind maps to an event at all; usage does not.
  EXPECT_FALSE(EventFromEnvelope(env).second);
  env.kind = "turn_done";
  env.turn_id = "t1";
  env.sequence = 4;
  env.status = "failed";
  env.source = "executor";
  env.event.kind = "turn_done";
  env.event.err = "boom";
  env.event.level = "warn";
  env.event.checkpoint_turn = 2;
  env.event.diagnostic = provider::FailureDiagnostic{.kind = "request", .status = 500};
  auto [e, ok] = EventFromEnvelope(env);
  ASSERT_TRUE(ok);
  EXPECT_EQ(e.kind, event::Kind::kTurnDone);
  EXPECT_EQ(e.sequence, 4u);
  // Sequence, status and source come from the envelope, the rest from its payload. Text forms
  // become typed values on the way: "warn" turns into the warning level and "boom" into an Error.
  EXPECT_EQ(e.status, "failed");
  EXPECT_EQ(e.source, "executor");
  EXPECT_EQ(e.err.Message(), "boom");
  EXPECT_EQ(e.level, event::kLevelWarning);
  EXPECT_EQ(e.checkpoint_turn, std::optional<int64_t>(2));
  ASSERT_NE(e.diagnostic, nullptr);
  EXPECT_EQ(e.diagnostic->status, 500);
}

}  // namespace
}  // namespace tw::transcript
