/*
 * Pins down what other code relies on in the event records: which statuses end a turn, what counts
 * as active work, the kind names and the exact JSON of two records. The JSON tests compare whole
 * strings, so a renamed, reordered or newly written field fails them. Copies of an event are also
 * checked for independence.
 */
#include "event/event.h"

#include <gtest/gtest.h>

#include <set>

#include "base/json.h"

namespace tw::event {
namespace {

TEST(EventTest, TerminalStatuses) {
  for (std::string_view s : {"completed", "failed", "interrupted", "protocol_failed", "recovery_required"}) {
    EXPECT_TRUE(Terminal(s)) << s;
  }
  // The capitalised "Completed" shows that matching is case-sensitive, and the empty status counts
  // as not terminal.
  for (std::string_view s : {"", "queued", "in_progress", "waiting_user", "cancelling", "Completed"}) {
    EXPECT_FALSE(Terminal(s)) << s;
  }
}

TEST(EventTest, ActiveWork) {
  RuntimeStateSnapshot s;
  EXPECT_FALSE(s.ActiveWork());
  // Each condition is set alone and cleared before the next, so each is shown to be enough by
  // itself.
  s.background_jobs = 1;
  EXPECT_TRUE(s.ActiveWork());
  s.background_jobs = 0;
  s.pending_prompt = true;
  EXPECT_TRUE(s.ActiveWork());
  s.pending_prompt = false;
  s.running = true;
  EXPECT_TRUE(s.ActiveWork());
}

TEST(EventTest, KindsHaveDistinctWireNames) {
  EXPECT_EQ(Event().kind, Kind::kTurnStarted);
  EXPECT_EQ(KindName(Event().kind), "turn_started");
  // Duplicates collapse in the set, so two kinds sharing a name would leave fewer than 35 entries.
  // The check for empty names catches a table shorter than the enum, whose tail would be empty
  // views.
  std::set<std::string_view> names;
  for (int k = 0; k < kKindCount; ++k) {
    const std::string_view name = KindName(static_cast<Kind>(k));
    EXPECT_FALSE(name.empty()) << k;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 35u);
  EXPECT_EQ(KindName(Kind::kSessionOperation), "session_operation");
  EXPECT_EQ(KindName(Kind::kToolProgress), "tool_progress");
  // The first value past the end and the first below the start.
  EXPECT_EQ(KindName(static_cast<Kind>(35)), "");
  EXPECT_EQ(KindName(static_cast<Kind>(-1)), "");
}

TEST(EventTest, CopiesDoNotSeeEachOthersSubRecords) {
  Event original;
  original.kind = Kind::kUsage;
  Event a = original;
  Event b = original;
  // Setting a pointer on one copy must leave the original and the other copy null.
  a.team = std::make_shared<const TeamUsageAttribution>(TeamUsageAttribution{"agent-a", "", ""});
  b.cost_quote = std::make_shared<const billing::CostQuote>();
  EXPECT_EQ(original.team, nullptr);
  EXPECT_EQ(original.cost_quote, nullptr);
  EXPECT_EQ(b.team, nullptr);
  EXPECT_EQ(a.cost_quote, nullptr);
}

TEST(EventTest, RuntimeStateSnapshotJSON) {
  RuntimeStateSnapshot s;
  s.projection_epoch = "p1";
  s.runtime_epoch = "r1";
  s.phase = "idle";
  s.persistence = "unavailable";
  s.activity = "idle";
  // Empty strings, zero counters and empty lists are written out, while the unset recovery, goal
  // and maintenance do not appear. The schemaVersion of 1 comes from the record's default.
  EXPECT_EQ(*json::Marshal(s),
            R"({"schemaVersion":1,"projectionEpoch":"p1","runtimeEpoch":"r1","activityRevision":0,"revision":0,)"
            R"("phase":"idle","running":false,"turnId":"","turnStatus":"","turnEventSeq":0,"committedEventSeq":0,)"
            R"("durableEventSeq":0,"persistenceStatus":"unavailable","pendingPrompt":false,"pendingInteractions":[],)"
            R"("todos":[],"todoWritten":false,"cancelRequested":false,"cancellable":false,"backgroundJobs":0,)"
            R"("activity":"idle"})");
}

TEST(EventTest, RuntimeStateSnapshotReadsBack) {
  RuntimeStateSnapshot s;
  s.phase = "running";
  s.running = true;
  s.interactions = {PendingInteraction{"req1", "", "ask", "t1", "r1"}};
  s.todos = {Todo{"write tests", "in_progress"}};
  RecoveryStatus recovery;
  recovery.state = "waiting";
  recovery.waited_ms = 1500;
  s.recovery = recovery;
  goal::View g;
  g.id = "g1";
  g.revision = 1;
  g.objective = "finish";
  g.phase = "active";
  g.activation = "armed";
  s.goal = g;
  MaintenanceState m;
  m.operation_id = "op1";
  m.kind = "compaction";
  s.maintenance = m;
  const std::string text = *json::Marshal(s);
  // The nested records differ in key style: waited_ms here, operationId below.
  EXPECT_NE(text.find(R"("recovery":{"state":"waiting","waited_ms":1500})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("maintenance":{"operationId":"op1","kind":"compaction","activity":""})"), std::string::npos)
      << text;
  Result<RuntimeStateSnapshot> back = json::Unmarshal<RuntimeStateSnapshot>(text);
  // Stops the test here on a parse error, before back is dereferenced.
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Compares the text written again, so a field lost in reading shows up as a difference.
  EXPECT_EQ(*json::Marshal(*back), text);
}

TEST(EventTest, ReadStatusPayloadJSON) {
  ReadStatusPayload r;
  r.read_id = "r1";
  r.path = "a.txt";
  r.state = "partial";
  r.covered = {provider::LineRange{1, 10}};
  r.source_end = 40;
  const std::string text = *json::Marshal(r);
  // A line range is written as a two-number array, and fields marked OmitEmpty, such as verdict
  // and has_more, vanish while empty.
  EXPECT_EQ(text, R"({"read_id":"r1","path":"a.txt","state":"partial","covered":[[1,10]],"source_end":40})");
  EXPECT_EQ(*json::Unmarshal<ReadStatusPayload>(text), r);
}

}  // namespace
}  // namespace tw::event
