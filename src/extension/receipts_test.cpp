/*
 * Exercises the receipt store, the assessments drawn from it and the simple queries of the publish
 * gate. Most tests build receipts by hand through one helper, record them in an order chosen to
 * reach a limit or cause a merge, then read the result back through the store's queries. The
 * limits of 32 generations and 256 receipts are built into the loop bounds, so changing a limit
 * means recounting the loops. The last test feeds the store from a real scope instead, before and
 * after its disposal.
 */
#include "extension/receipts.h"

#include "extension/runtime.h"
#include "gtest/gtest.h"

namespace tw::extension {
namespace {

// Leaves owner, component, times and error unset, so a test can see what the store fills in or
// keeps. An empty id makes the store generate one, which keeps repeated receipts from merging.
EffectReceipt Receipt(std::string id, uint64_t generation, EffectClass c, std::string status = "") {
  EffectReceipt r;
  r.id = std::move(id);
  r.generation = generation;
  r.effect_class = c;
  r.compensation_status = std::move(status);
  return r;
}

TEST(ReceiptsTest, AssessmentFindsWhatStandsInTheWayOfACleanRollback) {
  ReceiptStore s;
  s.Record(Receipt("file-1", 1, EffectClass::kCompensatable, "applied"));
  s.Record(Receipt("file-2", 1, EffectClass::kCompensatable, "failed"));
  s.Record(Receipt("sub", 1, EffectClass::kReleasable));
  Recoverability r = s.AssessRecoverability(1);
  EXPECT_FALSE(r.clean);
  EXPECT_FALSE(r.has_irreversible);
  EXPECT_EQ(r.blocking, (std::vector<std::string>{"file-2"}));
  EXPECT_EQ(r.notes, (std::vector<std::string>{"compensatable effect file-2 not fully compensated"}));
  // Compensated later: the record merges by identifier.
  s.Record(Receipt("file-2", 1, EffectClass::kCompensatable, "applied"));
  EXPECT_TRUE(s.AssessRecoverability(1).clean);
  // The same identifier under another generation is kept apart.
  s.Record(Receipt("file-2", 2, EffectClass::kIrreversible));
  EXPECT_TRUE(s.AssessRecoverability(1).clean);
  EXPECT_EQ(s.AssessRecoverability(2).notes,
            (std::vector<std::string>{"irreversible effect file-2#gen-2 cannot be rolled back"}));
  EXPECT_TRUE(DecideResume(nullptr, 7).clean_rollback);
}

TEST(ReceiptsTest, EvictedHistoryCannotProveACleanRollback) {
  ReceiptStore s;
  // One receipt over the limit of 256: each gets its own generated identifier, so the last one
  // pushes out the first.
  for (int i = 0; i < 257; ++i) s.Record(Receipt("", 1, EffectClass::kReleasable));
  Recoverability truncated = s.AssessRecoverability(1);
  EXPECT_FALSE(truncated.clean);
  EXPECT_EQ(truncated.blocking, (std::vector<std::string>{"receipt-history-truncated"}));
  EXPECT_EQ(truncated.notes,
            (std::vector<std::string>{"receipt history was evicted; clean rollback cannot be proven"}));
  // Adds 32 more generations, so recording 33 makes 33 in all and pushes out generation 1.
  for (uint64_t g = 2; g <= 33; ++g) s.Record(Receipt("r", g, EffectClass::kReleasable));
  EXPECT_TRUE(s.AssessRecoverability(33).clean);
  EXPECT_FALSE(s.AssessRecoverability(1).clean);  // evicted whole
  ResumeDecision d = DecideResume(&s, 1);
  EXPECT_TRUE(d.allow_resume);
  EXPECT_FALSE(d.clean_rollback);
}

TEST(ReceiptsTest, GateQueries) {
  PublishGate g;
  // With nothing published yet, every generation is admitted.
  EXPECT_TRUE(g.AdmitNewWork(4));
  g.Publish(5);
  EXPECT_TRUE(g.IsStale(4));
  EXPECT_FALSE(g.IsStale(5));
  // A newer generation is not stale, yet it is refused new work below: once 5 is published, only 5
  // is admitted.
  EXPECT_FALSE(g.IsStale(6));
  EXPECT_FALSE(g.IsStale(0));
  EXPECT_TRUE(g.AdmitNewWork(5));
  EXPECT_FALSE(g.AdmitNewWork(4));
  EXPECT_FALSE(g.AdmitNewWork(6));
  // Draining is noted apart from publication, so even the published generation can carry the mark.
  g.BeginDrain(5);
  EXPECT_TRUE(g.IsDraining(5));
  std::shared_ptr<RuntimeOwner> o = NewRuntimeOwner();
  EXPECT_TRUE(o->gate && o->host_streams && o->receipts);
}

}  // namespace
}  // namespace tw::extension

namespace tw::extension {
namespace {

TEST(ReceiptsTest, EvictedReceiptsReachTheCallbackOnceAfterTheLock) {
  std::vector<std::string> evicted;
  // The callback needs the very store it is handed to, so it reads this pointer, which is set
  // before the first Record can evict anything.
  ReceiptStore* self = nullptr;
  ReceiptStore s([&](const EffectReceipt& r) {
    evicted.push_back(r.id);
    // The store's lock is released: reading the store again is allowed.
    EXPECT_FALSE(self->Get(r.id).has_value());
  });
  self = &s;
  s.Record(Receipt("a", 1, EffectClass::kIrreversible));
  s.Record(Receipt("b", 1, EffectClass::kCompensatable, "applied"));
  // Together with generation 1 this makes exactly 32 generations, the most that are held without
  // an eviction.
  for (uint64_t g = 2; g <= 32; ++g) s.Record(Receipt("r" + std::to_string(g), g, EffectClass::kReleasable));
  EXPECT_TRUE(evicted.empty());
  s.Record(Receipt("r33", 33, EffectClass::kReleasable));
  EXPECT_EQ(evicted, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(s.ForGeneration(1).empty());
  EXPECT_EQ(s.ForGeneration(33).size(), 1u);

  // A late receipt for the evicted generation starts a new record for it,
  // which still assesses as truncated and in turn evicts generation 2.
  s.Record(Receipt("late", 1, EffectClass::kReleasable));
  // The store held 2 to 33, so the late receipt was one generation too many. Arrival order
  // decides, and 2 goes although 1 is the lower number.
  EXPECT_EQ(evicted.back(), "r2");
  EXPECT_EQ(s.ForGeneration(1).size(), 1u);
  EXPECT_EQ(s.AssessRecoverability(1).blocking, (std::vector<std::string>{"receipt-history-truncated"}));
}

TEST(ReceiptsTest, TruncationBoundsAndTheGenerationZero) {
  ReceiptStore s;
  s.Record(Receipt("zero", 0, EffectClass::kReleasable));
  for (uint64_t g = 1; g <= 7; ++g) s.Record(Receipt("", g, EffectClass::kReleasable));
  // 1 + 7 + 24 generations make exactly 32. The gap from 8 to 99 leaves numbers that were never
  // recorded.
  for (uint64_t g = 100; g < 124; ++g) s.Record(Receipt("", g, EffectClass::kReleasable));
  EXPECT_TRUE(s.AssessRecoverability(0).clean);  // 32 generations held
  // The 33rd generation evicts generation 0, which must not make generation 1 look truncated.
  s.Record(Receipt("", 124, EffectClass::kReleasable));
  EXPECT_FALSE(s.AssessRecoverability(0).clean);
  EXPECT_TRUE(s.AssessRecoverability(1).clean);
  for (uint64_t g = 125; g <= 131; ++g) s.Record(Receipt("", g, EffectClass::kReleasable));  // 1 to 7 go
  for (uint64_t g = 1; g <= 7; ++g) EXPECT_FALSE(s.AssessRecoverability(g).clean) << g;
  // Never recorded and higher than each evicted generation, so its empty history counts as
  // complete.
  EXPECT_TRUE(s.AssessRecoverability(8).clean);
  // Generated identifiers count from 1.
  EXPECT_FALSE(s.Get("receipt-1").has_value());  // evicted with generation 1
  // 7 + 24 + 1 + 7 receipts came without an identifier, so the last one, in generation 131, is
  // number 39.
  EXPECT_TRUE(s.Get("receipt-39").has_value());
}

TEST(ReceiptsTest, MergesAndStatuses) {
  ReceiptStore s;
  EffectReceipt first = Receipt("x", 5, EffectClass::kCompensatable);
  first.owner = "fs";
  first.component = "plugin/a";
  s.Record(first);
  const Time started = s.Get("x")->started_at;
  EXPECT_FALSE(started.IsZero());
  // Generation 0 merges into the held receipt, keeping what it leaves unset.
  s.Record(Receipt("x", 0, EffectClass::kCompensatable, "applied"));
  std::optional<EffectReceipt> merged = s.Get("x");
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->generation, 5u);
  EXPECT_EQ(merged->owner, "fs");
  EXPECT_EQ(merged->component, "plugin/a");
  EXPECT_EQ(merged->started_at, started);
  EXPECT_EQ(merged->compensation_status, "applied");
  s.Record(Receipt("x", 6, EffectClass::kReleasable));
  EXPECT_TRUE(s.Get("x#gen-6").has_value());
  EXPECT_EQ(s.ForGeneration(5).size(), 1u);

  s.Record(Receipt("irr-applied", 1, EffectClass::kIrreversible, "applied"));
  s.Record(Receipt("irr-failed", 1, EffectClass::kIrreversible, "failed"));
  // An irreversible effect cannot count as undone: "applied" is stored as "not_applicable", while
  // a failure is kept.
  EXPECT_EQ(s.Get("irr-applied")->compensation_status, "not_applicable");
  EXPECT_EQ(s.Get("irr-failed")->compensation_status, "failed");
}

TEST(ReceiptsTest, IngestingAScopeBeforeAndAfterItsDisposal) {
  ReceiptStore s;
  s.IngestScope(nullptr);
  auto scope = NewEffectScope(3);
  Effect e;
  e.id = "edit";
  e.effect_class = EffectClass::kCompensatable;
  e.dispose = [](const Context&) { return Error(); };
  e.compensate = [](const Context&) { return Error(); };
  ASSERT_FALSE(scope->Track(e));
  // The effect is still live and not compensated, so its receipt stands in the way of a clean
  // rollback.
  s.IngestScope(scope.get());
  Recoverability open = s.AssessRecoverability(3);
  EXPECT_EQ(open.blocking, (std::vector<std::string>{"edit"}));
  // Disposal runs the release and then the compensation. The store learns of it only from the
  // second ingest, which merges into the receipt already held.
  ASSERT_FALSE(scope->Dispose(Background()));
  s.IngestScope(scope.get());
  EXPECT_TRUE(s.AssessRecoverability(3).clean);
  EXPECT_EQ(s.ForGeneration(3).size(), 1u);
  EXPECT_FALSE(s.Get("edit")->completed_at.IsZero());
}

}  // namespace
}  // namespace tw::extension
