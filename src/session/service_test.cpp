/*
 * Exercises the session service against a filesystem store in a temporary directory, with a fake
 * clock so that idle timers move only when a test advances it. The fixture builds the service, and
 * its helper stores a session with one finished turn and closes the runtime, so a test can open it
 * afresh. From there the tests bind and release clients, commit batches, and check when runtimes
 * retire, close or need recovery. The last test stands apart from the fixture and checks how
 * transcript initialization errors are classified and logged.
 */
#include "session/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/path.h"
#include "session/errors.h"
#include "session/layout.h"
#include "session/open.h"
#include "session/projection_test_util.h"
#include "session/transcript_binding.h"
#include "testing/temp_home.h"
#include "transcript/projection.h"

namespace tw::session {
namespace {

using testutil::MessagePayload;

Event E(std::string kind, std::string payload) {
  Event e;
  e.kind = std::move(kind);
  e.payload = json::RawMessage(std::move(payload));
  return e;
}

// One complete turn as a single batch of four events. The prefix forms the message ids, so
// TurnBatch("op-2", "y") carries messages y-u and y-a; turns kept in the same session need
// different prefixes.
Batch TurnBatch(const std::string& op, const std::string& prefix) {
  Batch b;
  b.operation_id = op;
  b.events.push_back(E("turn/start", R"({"status":"in_progress"})"));
  b.events.push_back(E("message/complete", MessagePayload(prefix + "-u", "user", "question " + op)));
  b.events.push_back(E("message/complete", MessagePayload(prefix + "-a", "assistant", "answer " + op)));
  b.events.push_back(E("turn/end", R"({"status":"completed"})"));
  return b;
}

// Accepts or declines a cancel according to accept and counts the calls. The counter is atomic so
// that Cancel can be called off the test thread.
class FakeExecution : public ExecutionControl {
 public:
  bool Cancel() override {
    ++cancels;
    return accept;
  }
  RuntimeSnapshot Snapshot() override { return {}; }
  bool accept = true;
  std::atomic<int> cancels{0};
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    persistence_ = std::make_shared<FilesystemPersistence>(root_);
    auto s = Service::NewService("local", persistence_, clock_);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    service_ = *s;
  }
  // Runs even when SetUp failed, hence the null check. The result is ignored because a test may
  // have shut the service down already or left a client bound.
  void TearDown() override {
    if (service_) (void)service_->Shutdown(Context());
  }
  // Creates and publishes a session with one turn, then closes its runtime.
  void MakeSession(const std::string& id) {
    // An ASSERT that fails here ends only this helper, and the calling test carries on. The turn
    // is appended and flushed on the prepared runtime before publishing, so a later open finds
    // four events in one commit.
    CreateOptions o;
    o.session_id = id;
    auto prepared = service_->PrepareCreate(Context(), o);
    ASSERT_TRUE(prepared.ok()) << prepared.error().Message();
    auto rt = (*prepared)->Runtime();
    ASSERT_TRUE(rt->Session()->Append(Context(), TurnBatch("op-" + id, id)).ok());
    ASSERT_FALSE(rt->Session()->Flush(Context()).error);
    auto owner = service_->Publish(*prepared);
    ASSERT_TRUE(owner.ok());
    ASSERT_FALSE(owner->Close(Context()));
  }

  // Declaration order matters: root_ is built from tmp_, and destruction runs in reverse, so
  // service_ and persistence_ go before the clock and the directory they use.
  tw::testing::TempDir tmp_;
  std::string root_ = tmp_.Join("sessions-v4");
  FakeClock clock_;
  std::shared_ptr<FilesystemPersistence> persistence_;
  std::shared_ptr<Service> service_;
};

TEST_F(ServiceTest, ConcurrentOpensShareOneRuntimeAndIdleRetirementFollowsTheClock) {
  MakeSession("s1");
  // Each thread writes only its own slot, so no lock is needed. A failed open leaves its slot null
  // for the checks after the join.
  std::vector<std::shared_ptr<ClientBinding>> bindings(4);
  std::vector<std::thread> threads;
  for (auto& b : bindings) {
    threads.emplace_back([&b, this] {
      auto r = service_->Open(Context(), "local", "s1");
      if (r.ok()) b = *r;
    });
  }
  for (auto& t : threads) t.join();
  auto rt = service_->Runtime("local", "s1");
  ASSERT_TRUE(rt);
  for (auto& b : bindings) {
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Runtime(), rt);
  }
  EXPECT_EQ(rt->activitySnapshot().phase, "idle");
  EXPECT_EQ(rt->activitySnapshot().activity_revision, 1u);

  for (auto& b : bindings) EXPECT_FALSE(b->Release(Context()));
  EXPECT_FALSE(bindings[0]->Release(Context()));  // the kept result; nothing runs again
  // A Bind before the timer fires keeps the runtime.
  clock_.Advance(std::chrono::seconds(30));
  service_->waitTasks();
  auto again = service_->Bind(rt);
  ASSERT_TRUE(again.ok());
  // This brings the time since the four releases to 90 s, past the 60 s limit, yet the runtime
  // stays because the new binding called off its retirement.
  clock_.Advance(std::chrono::seconds(60));
  service_->waitTasks();
  EXPECT_EQ(service_->Runtime("local", "s1"), rt);
  EXPECT_TRUE(Is(service_->Close(Context(), "local", "s1"), ErrRuntimeBound));

  // After the last release the 60 s timer retires it; Close then returns the
  // stored (clean) close result.
  EXPECT_FALSE((*again)->Release(Context()));
  // 59 s and then 1 s more test both sides of the limit. waitTasks lets a retirement set off by
  // the clock finish before the lookup.
  clock_.Advance(std::chrono::seconds(59));
  service_->waitTasks();
  EXPECT_TRUE(service_->Runtime("local", "s1"));
  clock_.Advance(std::chrono::seconds(1));
  service_->waitTasks();
  EXPECT_FALSE(service_->Runtime("local", "s1"));
  EXPECT_EQ(rt->activitySnapshot().phase, "closed");
  EXPECT_FALSE(service_->Close(Context(), "local", "s1"));
  EXPECT_TRUE(Is(service_->Close(Context(), "local", "never"), ErrRuntimeNotAttached));

  // Open after retirement makes a fresh runtime over the stored log.
  auto b2 = service_->Open(Context(), "local", "s1");
  ASSERT_TRUE(b2.ok()) << b2.error().Message();
  EXPECT_NE((*b2)->Runtime(), rt);
  // These four events are the one turn stored by MakeSession; the opens and the retirement added
  // nothing to the log.
  EXPECT_EQ((*b2)->Runtime()->Session()->EventSequence(), 4u);
  EXPECT_FALSE((*b2)->Release(Context()));
}

TEST_F(ServiceTest, IdleBudgetRetiresTheOldestFirst) {
  const int64_t mib = 1 << 20;
  service_->setWeightForTest([mib](const Runtime& r) { return r.Ref().session_id == "big" ? 300 * mib : 100 * mib; });
  // The releases run in the order a, b, c, so a has been idle longest when c brings the sum to 300
  // MiB. Dropping it leaves 200.
  for (std::string id : {"a", "b", "c"}) {
    MakeSession(id);
    auto b = service_->Open(Context(), "local", id);
    ASSERT_TRUE(b.ok());
    ASSERT_FALSE((*b)->Release(Context()));
  }
  // 300 MiB > 256 MiB: the oldest ("a") goes.
  EXPECT_FALSE(service_->Runtime("local", "a"));
  EXPECT_TRUE(service_->Runtime("local", "b"));
  EXPECT_TRUE(service_->Runtime("local", "c"));
  EXPECT_EQ(service_->idleUsed(), 200 * mib);
  // A single idle runtime over the budget goes at once, with every older one.
  MakeSession("big");
  // Releasing big brings the sum to 500 MiB. Dropping b leaves 400 and dropping c leaves 300,
  // still over 256, so big goes too and the sum ends at 0.
  auto big = service_->Open(Context(), "local", "big");
  ASSERT_TRUE(big.ok());
  ASSERT_FALSE((*big)->Release(Context()));
  for (std::string id : {"b", "c", "big"}) EXPECT_FALSE(service_->Runtime("local", id)) << id;
  EXPECT_EQ(service_->idleUsed(), 0);
}

TEST_F(ServiceTest, SharedIdlePoolEvictsAcrossServices) {
  // Both services count against this one pool: 200 MiB for x and 100 for y pass the 256 MiB
  // budget, so the older x is evicted and 100 remain.
  auto pool = std::make_shared<IdlePool>();
  service_->UseIdlePool(pool);
  auto other = *Service::NewService("local", std::make_shared<FilesystemPersistence>(tmp_.Join("other")), clock_);
  other->UseIdlePool(pool);
  const int64_t mib = 1 << 20;
  service_->setWeightForTest([mib](const Runtime&) { return 200 * mib; });
  other->setWeightForTest([mib](const Runtime&) { return 100 * mib; });
  MakeSession("x");
  auto bx = service_->Open(Context(), "local", "x");
  ASSERT_TRUE(bx.ok());
  ASSERT_FALSE((*bx)->Release(Context()));
  CreateOptions o;
  o.session_id = "y";
  auto y = other->Create(Context(), o);
  ASSERT_TRUE(y.ok());
  auto by = other->Bind(*y);
  ASSERT_TRUE(by.ok());
  ASSERT_FALSE((*by)->Release(Context()));
  EXPECT_FALSE(service_->Runtime("local", "x"));  // the other service's runtime pushed it out
  EXPECT_TRUE(other->Runtime("local", "y"));
  EXPECT_EQ(pool->used(), 100 * mib);
  // TearDown covers only service_, so the second service is shut down here.
  EXPECT_FALSE(other->Shutdown(Context()));
}

// CloseAll leaves a runtime with clients open and reports it, while Shutdown reports it and closes
// it all the same. The binding b1 stays held throughout and still reaches the closed runtime.
TEST_F(ServiceTest, CloseAllKeepsBoundRuntimesAndShutdownReportsThem) {
  MakeSession("s1");
  MakeSession("s2");
  auto b1 = service_->Open(Context(), "local", "s1");
  auto b2 = service_->Open(Context(), "local", "s2");
  ASSERT_TRUE(b1.ok() && b2.ok());
  auto rt2 = (*b2)->Runtime();
  ASSERT_FALSE((*b2)->Release(Context()));
  Error all = service_->CloseAll(Context());
  EXPECT_TRUE(Is(all, ErrRuntimeBound));
  EXPECT_TRUE(service_->Runtime("local", "s1"));
  EXPECT_FALSE(service_->Runtime("local", "s2"));
  EXPECT_EQ(rt2->activitySnapshot().phase, "closed");
  Error down = service_->Shutdown(Context());
  EXPECT_TRUE(Is(down, ErrRuntimeBound));
  EXPECT_EQ(down.Message(), "session runtime still has client bindings: s1");
  EXPECT_FALSE(service_->Runtime("local", "s1"));
  EXPECT_EQ((*b1)->Runtime()->activitySnapshot().phase, "closed");
}

TEST_F(ServiceTest, ExecutionGenerationsOwnCommitAuthority) {
  MakeSession("s1");
  auto b = service_->Open(Context(), "local", "s1");
  ASSERT_TRUE(b.ok());
  auto rt = (*b)->Runtime();
  auto exec = std::make_shared<FakeExecution>();
  // BindExecution returns the new generation, or 0 when it refuses, as for a null execution or a
  // second bind while one is held. Numbers aren't reused after an unbind, so the next bind gets 2.
  EXPECT_EQ(rt->BindExecution(nullptr), 0u);
  EXPECT_EQ(rt->BindExecution(exec), 1u);
  EXPECT_EQ(rt->BindExecution(exec), 0u);
  EXPECT_TRUE(rt->OwnsExecution(1));
  EXPECT_FALSE(rt->OwnsExecution(0));
  rt->UnbindExecution(1);
  EXPECT_FALSE(rt->ExecutionBound());
  EXPECT_EQ(rt->BindExecution(exec), 2u);

  // Preparing needs no generation; authority is checked at commit. Generation 1 was unbound and 2
  // is current, so a commit under 1 is turned down.
  auto batch = rt->Session()->PrepareBatch("op-stale", TurnBatch("op-stale", "x"));
  ASSERT_TRUE(batch.ok());
  auto stale = rt->CommitPreparedForExecution(1, *batch);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().Message(), "session execution generation no longer owns commit authority");
  const uint64_t before = rt->Session()->EventSequence();
  auto fresh = rt->Session()->PrepareBatch("op-2", TurnBatch("op-2", "y"));
  ASSERT_TRUE(fresh.ok());
  auto ok = rt->CommitPreparedForExecution(2, *fresh);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->first_sequence, before + 1);

  // Phases, activity and revision.
  const uint64_t rev = rt->Revision();
  // Beginning the turn and cancelling it raise the revision by one each. The refused replace,
  // unbind and close in between don't, so it ends at rev + 2.
  EXPECT_TRUE(rt->BeginExecution(2, "turn"));
  EXPECT_EQ(rt->Revision(), rev + 1);
  EXPECT_EQ(rt->ReplaceExecution(2, exec), 0u);  // not while running
  rt->UnbindExecution(2);                        // not while running
  EXPECT_TRUE(rt->ExecutionBound());
  EXPECT_TRUE(Is(rt->close(Context()), ErrRuntimeBusy));
  EXPECT_TRUE(rt->Cancel());
  rt->waitTasksForTest();
  EXPECT_EQ(rt->activitySnapshot().phase, "cancelling");
  EXPECT_EQ(rt->activitySnapshot().activity, "cancelling");
  EXPECT_EQ(rt->Revision(), rev + 2);
  rt->NoteExecution(2, "finalizing", "turn");
  const uint64_t rev2 = rt->Revision();
  rt->NoteExecution(2, "finalizing", "turn");
  EXPECT_EQ(rt->Revision(), rev2);
  rt->UnbindExecution(2);  // not while finalizing
  EXPECT_TRUE(rt->ExecutionBound());
  rt->RequireRecovery("tool_state_unknown");
  rt->NoteExecution(2, "idle", "");  // ignored in recovery_required
  EXPECT_EQ(rt->activitySnapshot().phase, "recovery_required");
  // Recovery outlasts the execution: the old one can be unbound now, but binding a new one is
  // refused with 0.
  rt->UnbindExecution(2);
  EXPECT_FALSE(rt->ExecutionBound());
  EXPECT_EQ(rt->BindExecution(exec), 0u);  // recovery first

  // A runtime without execution declines a cancel; CancelSession reports it.
  auto [receipt, err] = service_->CancelSession("local", "s1");
  // No execution is bound any more, yet the cancel is accepted, and the receipt carries the
  // runtime's own phase, revision and epoch.
  ASSERT_FALSE(err);
  EXPECT_TRUE(receipt.accepted);
  EXPECT_EQ(receipt.phase, "recovery_required");
  EXPECT_EQ(receipt.activity_revision, rt->Revision());
  EXPECT_EQ(receipt.runtime_epoch, rt->Epoch());
  EXPECT_FALSE((*b)->Release(Context()));
}

TEST_F(ServiceTest, ReplaceAndCommitBindsAFirstGeneration) {
  MakeSession("s1");
  auto b = service_->Open(Context(), "local", "s1");
  ASSERT_TRUE(b.ok());
  auto rt = (*b)->Runtime();
  auto exec = std::make_shared<FakeExecution>();
  auto batch = rt->Session()->PrepareBatch("op-r", TurnBatch("op-r", "r"));
  ASSERT_TRUE(batch.ok());
  // Expected generation 0 matches a runtime with no execution bound, so this call binds exec as
  // generation 1 and commits the batch as well.
  auto [gen, commit] = rt->ReplaceExecutionAndCommit(0, exec, *batch);
  EXPECT_EQ(gen, 1u);
  ASSERT_TRUE(commit.ok());
  auto batch2 = rt->Session()->PrepareBatch("op-t", TurnBatch("op-t", "t"));
  ASSERT_TRUE(batch2.ok());
  // Generation 1 is current, but the turn id has to match too; a wrong one gives the same
  // stale-generation error.
  auto wrong_turn = rt->CommitPreparedForTurn(1, "no-such-turn", *batch2);
  EXPECT_TRUE(Is(wrong_turn.error(), ErrStaleExecutionGeneration));
  EXPECT_FALSE((*b)->Release(Context()));
}

TEST_F(ServiceTest, CancelWithoutRuntimeAndReferenceChecks) {
  // With no runtime there is nothing to stop, so the cancel counts as accepted and idle, and the
  // JSON leaves out the revision and epoch. Cancel, called on the same id below, reports
  // ErrRuntimeNotAttached instead.
  auto [receipt, err] = service_->CancelSession("local", "nobody");
  ASSERT_FALSE(err);
  EXPECT_TRUE(receipt.accepted);
  EXPECT_EQ(receipt.phase, "idle");
  EXPECT_EQ(json::Marshal(receipt).value_or(""),
            R"({"session":{"hostId":"local","sessionId":"nobody"},"accepted":true,"phase":"idle"})");
  auto [bad, bad_err] = service_->CancelSession("remote", "nobody");
  EXPECT_EQ(bad_err.Message(), R"(session: session host "remote" does not match service host "local")");
  EXPECT_FALSE(bad.accepted);
  EXPECT_TRUE(Is(service_->Cancel("local", "nobody").error(), ErrRuntimeNotAttached));
  EXPECT_TRUE(Is(service_->Flush(Context(), "remote", "x").error(), ErrRuntimeNotAttached));
  // A session id becomes a directory name under the store root, so one that climbs out with ../
  // has to be refused.
  EXPECT_FALSE(service_->Open(Context(), "local", "../x").ok());
  EXPECT_EQ(Service::NewService("", persistence_).error().Message(), "session: host id and persistence are required");
}

TEST_F(ServiceTest, PublishAndDiscard) {
  CreateOptions o;
  o.session_id = "p1";
  auto prepared = service_->PrepareCreate(Context(), o);
  ASSERT_TRUE(prepared.ok());
  EXPECT_FALSE(service_->Runtime("local", "p1"));  // invisible until published
  EXPECT_TRUE(Is(service_->Bind((*prepared)->Runtime()).error(), ErrRuntimeNotAttached));
  // Publishing twice gives two owners of one runtime. Publish and Discard exclude each other: once
  // one has succeeded on a prepared session, the other fails.
  auto o1 = service_->Publish(*prepared);
  auto o2 = service_->Publish(*prepared);
  ASSERT_TRUE(o1.ok() && o2.ok());
  EXPECT_EQ(o1->Runtime(), o2->Runtime());
  EXPECT_EQ(service_->Discard(Context(), *prepared).Message(), "session: published runtime cannot be discarded");

  o.session_id = "p2";
  auto other = service_->PrepareCreate(Context(), o);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(service_->Discard(Context(), *other));
  EXPECT_EQ(service_->Publish(*other).error().Message(), "session: prepared runtime was discarded");
  EXPECT_EQ((*other)->Runtime()->activitySnapshot().phase, "closed");

  auto owner_binding = o1->Bind();
  ASSERT_TRUE(owner_binding.ok());
  EXPECT_TRUE(Is(o1->Close(Context()), ErrRuntimeBound));
  EXPECT_FALSE((*owner_binding)->Release(Context()));
  // Detach takes the runtime out of the service's lookup, so the test closes it directly and not
  // by id.
  EXPECT_TRUE(service_->Detach(o1->Runtime()));
  EXPECT_FALSE(service_->Runtime("local", "p1"));
  EXPECT_FALSE(o1->Runtime()->close(Context()));
}

TEST_F(ServiceTest, TranscriptFollowsCommitsAndObserveReadsStoredPages) {
  MakeSession("s1");
  // With no runtime attached, Observe answers from the stored log. The four events of the turn
  // were appended as one batch and so count as one commit.
  auto [cold, cold_err] = service_->Observe(Context(), "local", "s1", 0, 10);
  ASSERT_FALSE(cold_err) << cold_err.Message();
  EXPECT_FALSE(cold.runtime);
  ASSERT_EQ(cold.events.commits.size(), 1u);

  auto b = service_->Open(Context(), "local", "s1");
  ASSERT_TRUE(b.ok());
  auto rt = (*b)->Runtime();
  const size_t rows = rt->Transcript()->RecordCount();
  EXPECT_GE(rows, 2u);
  // Upsert then retract in one commit: no row for m1.
  Batch batch;
  batch.operation_id = "op-x";
  batch.events.push_back(E("message/upsert", MessagePayload("m1", "assistant", "draft")));
  batch.events.push_back(E("message/retract", R"({"messageIds":["m1"]})"));
  auto c = rt->Session()->Append(Context(), batch);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(rt->Transcript()->RecordCount(), rows);
  Batch add;
  add.operation_id = "op-y";
  add.events.push_back(E("message/complete", MessagePayload("m2", "assistant", "more")));
  ASSERT_TRUE(rt->Session()->Append(Context(), add).ok());
  EXPECT_GT(rt->Transcript()->RecordCount(), rows);

  auto [live, live_err] = service_->Observe(Context(), "local", "s1", 0, 10);
  ASSERT_FALSE(live_err);
  ASSERT_TRUE(live.runtime);
  // The stored turn, op-x and op-y make three commits; op-x counts although its retracted message
  // left no row.
  EXPECT_EQ(live.events.commits.size(), 3u);
  EXPECT_FALSE((*b)->Release(Context()));
}

// A process about to exit leaves the recovery checkpoint to the next open:
// every commit is still in the log, and the next open has all of them. A
// log cut short of the last commit is still told as a loss, though the
// last checkpoint stops before that commit.
TEST_F(ServiceTest, RecoveryLeftToTheNextOpenLosesNothing) {
  MakeSession("s1");
  auto b = service_->Open(Context(), "local", "s1");
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE((*b)->Runtime()->Session()->Append(Context(), TurnBatch("op-late", "late")).ok());
  service_->LeaveRecoveryToNextOpen();
  EXPECT_FALSE((*b)->Release(Context()));
  EXPECT_FALSE(service_->Shutdown(Context()));
  // A copy of the store (the recovery cache sits beside the sessions).
  const std::string cut_dir = tmp_.Join("cut/s1");
  // The copy is taken before the cut, so the original store stays whole for the second half of the
  // test.
  std::filesystem::copy(root_, tmp_.Join("cut"), std::filesystem::copy_options::recursive);
  {
    const std::string log = JoinPath(cut_dir, kLogFile);
    // Losing 7 bytes damages only the last commit, the op-late turn. The open still succeeds and
    // reports one lost turn.
    std::filesystem::resize_file(log, std::filesystem::file_size(log) - 7);
    auto cut = OpenWithOptions(cut_dir, "s1", OpenOptions{});
    ASSERT_TRUE(cut.ok()) << cut.error().Message();
    const std::optional<LogRecovery> recovered = (*cut)->LogRecovered();
    ASSERT_TRUE(recovered.has_value());
    EXPECT_EQ(recovered->turns, 1);
    EXPECT_FALSE((*cut)->Close(Context()));
  }

  // A new persistence and service over the same root play the part of the next process. Both
  // commits are there: the turn from MakeSession and op-late.
  auto again = Service::NewService("local", std::make_shared<FilesystemPersistence>(root_), clock_);
  ASSERT_TRUE(again.ok());
  auto [cold, cold_err] = (*again)->Observe(Context(), "local", "s1", 0, 10);
  ASSERT_FALSE(cold_err) << cold_err.Message();
  EXPECT_EQ(cold.events.commits.size(), 2u);
  auto reopened = (*again)->Open(Context(), "local", "s1");
  ASSERT_TRUE(reopened.ok()) << reopened.error().Message();
  EXPECT_GE((*reopened)->Runtime()->Transcript()->RecordCount(), 4u);
  EXPECT_FALSE((*reopened)->Release(Context()));
  EXPECT_FALSE((*again)->Shutdown(Context()));
}

TEST(TranscriptInitializationErrorTest, ClassificationAndLogValue) {
  TranscriptInitializationError plain{"s1", 7, 3, 5, Error::New("boom")};
  Error err = NewTranscriptInitializationError(plain);
  EXPECT_EQ(err.Message(), R"(session: initialize transcript for "s1": boom)");
  const auto* got = As<TranscriptInitializationError>(err);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Classification(), "transcript_initialization_failed");
  EXPECT_EQ(got->LogValue().value.group().size(), 6u);
  // A typed BaselineError as the cause supplies its own code as the classification and adds a
  // seventh log attribute; the plain cause above got the general classification and six.
  transcript::BaselineError be;
  be.cause = Error::New("dup");
  be.code = "duplicate_record_identity";
  TranscriptInitializationError with{"s1", 7, 3, 5, Error::Typed(be, "dup")};
  EXPECT_EQ(with.Classification(), "duplicate_record_identity");
  EXPECT_EQ(with.LogValue().value.group().size(), 7u);
  // The log value carries a hash of the session id and not the id itself, although the error
  // message does show it.
  EXPECT_EQ(with.LogValue().value.group()[2].value.Text(), Sha256Hex("s1"));
}

}  // namespace
}  // namespace tw::session
