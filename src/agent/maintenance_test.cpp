// Maintenance receipts and summary installs against the fake checkpointer.

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/context_budget.h"
#include "event/recorder_for_test.h"
#include "testing/fake_checkpointer.h"
#include "testing/scripted_provider.h"

namespace tw::agent {
namespace {

// Checks how an agent records maintenance outcomes and installs summaries while its checkpointer
// accepts, delays or refuses them. The tests build an agent over a two-message session with Make,
// drive it directly, and then compare its compaction state with the calls the fake store received
// and the events the recorder kept. Candidate copies the versions current when it is called, so it
// has to run after any state change the candidate is meant to match. Several tests change the
// store's scripted answer between calls to take one agent through failure and recovery.
provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

class MaintenanceTest : public ::testing::Test {
 protected:
  // The session is replaced on each call, while the recorder belongs to the fixture, so Count
  // would also include events from an agent made earlier in the same test. A null store gives an
  // agent without a checkpointer.
  std::shared_ptr<Agent> Make(std::shared_ptr<testing::FakeCheckpointer> store, int64_t window = 100000) {
    AgentOptions o;
    o.context_window = window;
    o.model_ref = "scripted/m";
    o.session_checkpointer = store;
    session_ = std::make_shared<Session>(std::vector<provider::Message>{Msg("user", "one"), Msg("assistant", "two")});
    return Agent::New(prov_, nullptr, session_, rec_, o);
  }
  size_t Count(event::Kind kind) const {
    size_t n = 0;
    for (const event::Event& e : rec_->Events()) n += e.kind == kind ? 1 : 0;
    return n;
  }
  summaryProjectionCandidate Candidate(Agent& a) {
    Session::Versioned snap = session_->snapshotMessagesVersion();
    CompactionState st = a.compactionState();
    summaryProjectionCandidate c;
    c.TranscriptMessages = snap.messages;
    c.TranscriptVersion = snap.version;
    c.SourceProjectionVersion = st.projection.projection_version;
    c.Generation = st.generation;
    c.Trigger = "pressure";
    c.SummaryText = "brief";
    c.ProjectionMessages = {Msg("user", "<compaction-summary>brief</compaction-summary>")};
    c.CoveredCount = static_cast<int64_t>(snap.messages.size());
    c.InputHash = "in";
    c.OutputHash = "abc123";
    // The projection costs more than its source, 1200 tokens against 1000. The plain difference
    // would be -200, and InstallingASummary expects 0 saved tokens instead.
    c.SourceTokens = 1000;
    c.ProjectionTokens = 1200;
    return c;
  }

  std::shared_ptr<testing::ScriptedProvider> prov_ = std::make_shared<testing::ScriptedProvider>();
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
  SessionPtr session_;
};

TEST_F(MaintenanceTest, TheSameOutcomeIsRecordedOnce) {
  auto store = std::make_shared<testing::FakeCheckpointer>();
  auto a = Make(store);
  a->recordContextMaintenanceOutcome("h1", "", "", "", "too big");
  // Passing "odd" in place of the empty fourth argument does not make this a new outcome, so the
  // generation, the event count and the store's call count all stay at 1.
  a->recordContextMaintenanceOutcome("h1", "", "", "odd", "too big");
  CompactionState st = a->compactionState();
  // ASSERT ends the test here on a null receipt; EXPECT would carry on into the dereferences
  // below.
  ASSERT_NE(st.last_receipt, nullptr);
  EXPECT_EQ(st.generation, 1u);
  EXPECT_EQ(st.last_receipt->status, "blocked");
  EXPECT_EQ(st.last_receipt->trigger, "pressure");
  EXPECT_EQ(st.last_receipt->operation_id, "blocked-summary-1");
  EXPECT_EQ(st.last_receipt->blocked_input_hash, "h1");
  EXPECT_GT(st.last_receipt->input_tokens, 0);
  EXPECT_EQ(Count(event::Kind::kContextMaintenance), 1u);
  EXPECT_EQ(store->calls().maintenances.size(), 1u);
  // An empty hash is the hash of the model-visible messages.
  a->recordContextMaintenanceBlocked("", "overflow", "again");
  EXPECT_EQ(a->compactionState().last_receipt->input_hash,
            a->contextMaintenanceInputHash(a->modelVisibleMessages().ToVector()));
  EXPECT_EQ(a->contextMaintenanceInputHash(std::vector<provider::Message>{}).size(), 64u);
}

TEST_F(MaintenanceTest, ARefusingRecorderRollsBackSilently) {
  auto store = std::make_shared<testing::FakeCheckpointer>();
  // Not accepted, so the outcome must leave no trace: receipt, generation, failed turn and event
  // count keep their initial values.
  store->maintenance = {false, false, Error::New("disk full")};
  auto a = Make(store);
  a->setActiveTurnCreatedAtForTesting(42);
  a->recordContextMaintenanceOutcome("h1", "pressure", "summary", "failed", "nope");
  EXPECT_EQ(a->compactionState().last_receipt, nullptr);
  EXPECT_EQ(a->compactionState().generation, 0u);
  EXPECT_EQ(a->failedTurn(), 0);
  EXPECT_EQ(Count(event::Kind::kContextMaintenance), 0u);
  // Failing but accepted counts as recorded.
  store->maintenance.accepted = true;
  // The arguments equal those of the refused call, so recording them now also shows that a
  // rolled-back outcome is not remembered as a duplicate. The failed turn takes the active turn's
  // creation time, 42.
  a->recordContextMaintenanceOutcome("h1", "pressure", "summary", "failed", "nope");
  EXPECT_EQ(a->compactionState().last_receipt->status, "failed");
  EXPECT_EQ(a->failedTurn(), 42);
  EXPECT_EQ(Count(event::Kind::kContextMaintenance), 1u);
}

TEST_F(MaintenanceTest, BlockingLiftsForANewTurnOrEnoughGrowth) {
  auto a = Make(nullptr, 100000);
  a->setActiveTurnCreatedAtForTesting(7);
  a->recordContextMaintenanceBlocked("h1", "pressure", "stuck");
  int64_t in = a->compactionState().last_receipt->input_tokens;
  EXPECT_EQ(a->contextMaintenanceBlocked("h1", in), std::make_pair(true, std::string("stuck")));
  EXPECT_TRUE(a->contextMaintenanceBlocked("", in).first);  // an empty hash counts as unchanged
  // A changed input stays blocked at 4999 tokens of growth and passes at 5000, so for this window
  // of 100000 the bound is inclusive.
  EXPECT_TRUE(a->contextMaintenanceBlocked("h2", in + 4999).first);
  EXPECT_FALSE(a->contextMaintenanceBlocked("h2", in + 5000).first);
  // Moving from turn 7 to turn 8 lifts the block for h2 with no growth at all.
  a->setActiveTurnCreatedAtForTesting(8);
  EXPECT_FALSE(a->contextMaintenanceBlocked("h2", in).first);
  EXPECT_TRUE(a->contextMaintenanceBlocked("h1", in).first);  // the same input stays blocked
}

TEST_F(MaintenanceTest, RestoreFollowsTheLineage) {
  auto store = std::make_shared<testing::FakeCheckpointer>();
  auto a = Make(store);
  SessionContextMaintenance m;
  m.generation = 5;
  // Version 0 stands for a receipt without an installed projection, so the restore brings back the
  // generation but no projection messages.
  m.projection_version = 0;
  m.lineage_key = a->currentPromptCacheKey();
  m.receipt = std::make_shared<ContextMaintenanceReceipt>();
  m.receipt->status = "applied";
  m.receipt->summary_hash = "sh";
  m.receipt->result_tokens = 77;

  // The same record under a foreign lineage key has to be ignored as a whole, generation included.
  SessionContextMaintenance other = m;
  other.lineage_key = "another|lineage|model";
  store->stored_maintenance = other;
  a->RestoreSessionContextMaintenance();
  EXPECT_EQ(a->CheckpointState(), "none");
  EXPECT_EQ(a->compactionState().generation, 0u);

  store->stored_maintenance = m;
  a->RestoreSessionContextMaintenance();
  EXPECT_EQ(a->CheckpointState(), "restored");
  EXPECT_EQ(a->compactionState().generation, 5u);
  EXPECT_TRUE(a->compactionState().projection.messages.empty());

  // With a nonzero version the restore also rebuilds the projection: it covers the session's two
  // messages, and its token count is the receipt's result_tokens, 77.
  m.projection_version = 3;
  store->stored_maintenance = m;
  a->SetSessionCheckpointer(store);  // attaching restores
  CompactionState st = a->compactionState();
  EXPECT_EQ(st.projection.projection_version, 3u);
  EXPECT_EQ(st.projection.covered_count, 2);
  EXPECT_EQ(st.projection.messages.size(), 2u);
  EXPECT_EQ(st.projection.projection_tokens, 77);
  EXPECT_EQ(a->modelVisibleMessages().size(), 2u);
}

TEST_F(MaintenanceTest, InstallingASummary) {
  auto store = std::make_shared<testing::FakeCheckpointer>();
  auto a = Make(store);
  // Starting values that make the derived ones easy to tell apart: the install must give version 6
  // + 1 = 7, which also appears in the operation id, and generation 9 + 1 = 10.
  CompactionState base;
  base.projection.projection_version = 6;
  base.generation = 9;
  a->replaceCompactionState(base);
  a->setActiveTurnCreatedAtForTesting(11);

  summaryProjectionCandidate c = Candidate(*a);
  c.ActiveTurnCreatedAt = 11;
  // This only prepares the result. The live projection is still at version 6 afterwards, as the
  // check after the stale commit confirms.
  summaryProjectionCandidate ready = a->summaryProjectionState(c);
  ASSERT_NE(ready.Installed.last_receipt, nullptr);
  EXPECT_EQ(ready.Installed.last_receipt->operation_id, "summary-7-abc123");
  EXPECT_EQ(ready.Installed.last_receipt->saved_tokens, 0);
  EXPECT_EQ(ready.Installed.generation, 10u);

  // A candidate made stale by one append.
  summaryProjectionCandidate stale = Candidate(*a);
  // The candidate holds the transcript version from before this append, so its commit is refused.
  // It reaches neither the store nor the recorder, which is why both counts further down are 1.
  session_->Add(Msg("user", "three"));
  Error err = a->commitSummaryProjection(Background(), &stale);
  ASSERT_NE(AsSummaryError(err), nullptr) << err.Message();
  EXPECT_EQ(AsSummaryError(err)->Code, "summary_context_changed");
  EXPECT_EQ(a->compactionState().projection.projection_version, 6u);

  // Built again after the append, so its versions match the session and the commit goes through.
  c = Candidate(*a);
  c.ActiveTurnCreatedAt = 11;
  ASSERT_FALSE(a->commitSummaryProjection(Background(), &c));
  EXPECT_EQ(c.Installed.projection.projection_version, 7u);
  EXPECT_EQ(a->CheckpointState(), "applied");
  EXPECT_EQ(a->lastSummaryTurn(), 11);
  EXPECT_EQ(Count(event::Kind::kContextMaintenance), 1u);
  ASSERT_EQ(store->calls().model_contexts.size(), 1u);
  EXPECT_EQ(store->calls().model_contexts[0].operation_id, "summary-7-abc123");
  EXPECT_EQ(store->calls().model_contexts[0].messages.size(), 1u);

  // A manual install leaves the turn marker alone.
  summaryProjectionCandidate manual = Candidate(*a);
  manual.Trigger = "manual";
  manual.ActiveTurnCreatedAt = 12;
  ASSERT_FALSE(a->commitSummaryProjection(Background(), &manual));
  EXPECT_EQ(a->lastSummaryTurn(), 11);
}

TEST_F(MaintenanceTest, AnInstallNotYetDurableIsKeptAndRetried) {
  auto store = std::make_shared<testing::FakeCheckpointer>();
  // Accepted but not durable, and without an error of its own. The commit still has to report an
  // error, because the install is not yet stored for good.
  store->model_context = {true, false, Error()};
  auto a = Make(store);
  summaryProjectionCandidate c = Candidate(*a);
  Error err = a->commitSummaryProjection(Background(), &c);
  ASSERT_TRUE(err);
  // The error is neither a summary error nor a cancellation, so a caller can tell this case from a
  // stale candidate.
  EXPECT_EQ(AsSummaryError(err), nullptr);
  EXPECT_FALSE(Is(err, kErrCanceled));
  EXPECT_NE(err.Message().find("persist projection: model context commit was accepted but is not durable"),
            std::string::npos)
      << err.Message();
  EXPECT_EQ(a->CheckpointState(), "pending");
  // The agent keeps the new projection although the commit returned an error, while the
  // candidate's own Installed stays empty.
  EXPECT_EQ(a->compactionState().projection.projection_version, 1u);
  EXPECT_TRUE(c.Installed.projection.messages.empty());

  store->model_context.durable = true;
  // The checkpoint sends the pending model context again, which makes the second store call, and
  // the state moves from pending to applied.
  ASSERT_FALSE(a->checkpointSession(Background(), "before_model"));
  EXPECT_EQ(store->calls().model_contexts.size(), 2u);
  EXPECT_EQ(a->CheckpointState(), "applied");

  // A refusing store restores the old state.
  store->model_context = {false, false, Error::New("refused")};
  summaryProjectionCandidate refused = Candidate(*a);
  err = a->commitSummaryProjection(Background(), &refused);
  EXPECT_NE(err.Message().find("persist projection: refused"), std::string::npos);
  // Still version 1: the refused install, which would have been version 2, was undone.
  EXPECT_EQ(a->compactionState().projection.projection_version, 1u);
}

TEST_F(MaintenanceTest, ACancelledContextStopsTheInstallBeforeTheLock) {
  auto a = Make(nullptr);
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the commit starts, so the projection version must stay at 0.
  cancel();
  summaryProjectionCandidate c = Candidate(*a);
  EXPECT_TRUE(Is(a->commitSummaryProjection(ctx, &c), kErrCanceled));
  EXPECT_EQ(a->compactionState().projection.projection_version, 0u);
}

}  // namespace
}  // namespace tw::agent
