#include "extension/receipts.h"

#include "extension/runtime.h"
#include "gtest/gtest.h"

namespace tw::extension {
namespace {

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
  for (int i = 0; i < 257; ++i) s.Record(Receipt("", 1, EffectClass::kReleasable));
  Recoverability truncated = s.AssessRecoverability(1);
  EXPECT_FALSE(truncated.clean);
  EXPECT_EQ(truncated.blocking, (std::vector<std::string>{"receipt-history-truncated"}));
  EXPECT_EQ(truncated.notes,
            (std::vector<std::string>{"receipt history was evicted; clean rollback cannot be proven"}));
  for (uint64_t g = 2; g <= 33; ++g) s.Record(Receipt("r", g, EffectClass::kReleasable));
  EXPECT_TRUE(s.AssessRecoverability(33).clean);
  EXPECT_FALSE(s.AssessRecoverability(1).clean);  // evicted whole
  ResumeDecision d = DecideResume(&s, 1);
  EXPECT_TRUE(d.allow_resume);
  EXPECT_FALSE(d.clean_rollback);
}

TEST(ReceiptsTest, GateQueries) {
  PublishGate g;
  EXPECT_TRUE(g.AdmitNewWork(4));
  g.Publish(5);
  EXPECT_TRUE(g.IsStale(4));
  EXPECT_FALSE(g.IsStale(5));
  EXPECT_FALSE(g.IsStale(6));
  EXPECT_FALSE(g.IsStale(0));
  EXPECT_TRUE(g.AdmitNewWork(5));
  EXPECT_FALSE(g.AdmitNewWork(4));
  EXPECT_FALSE(g.AdmitNewWork(6));
  g.BeginDrain(5);
  EXPECT_TRUE(g.IsDraining(5));
  std::shared_ptr<RuntimeOwner> o = NewRuntimeOwner();
  EXPECT_TRUE(o->gate && o->host_streams && o->receipts);
}

}  // namespace
}  // namespace tw::extension
