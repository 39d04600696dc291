/*
 * Pins down how events and audit records travel through sinks: batching of flushes, checked
 * delivery, forwarding of audits and the two decorators that stamp events. The tests share no
 * state; each one builds its own sinks and reads the results back, mostly from a Recorder placed
 * at the end of the path. Error is tested as a boolean throughout, so a false result means
 * delivery without a failure.
 */
#include "event/sink.h"

#include <gtest/gtest.h>

#include <thread>

#include "event/recorder_for_test.h"

namespace tw::event {
namespace {

using testing::Recorder;
using testing::TextDelta;

// A sink that only implements Emit.
class PlainSink final : public Sink {
 public:
  void Emit(Event) override { ++count; }
  int count = 0;
};

// A flusher that counts its flushes.
class CountingFlusher final : public BatchFlusher {
 public:
  void FlushBatch() override { ++flushes; }
  int flushes = 0;
};

// Outside a batch nothing is deferred; inside, each flusher is deferred once
// and flushed when the batch is flushed or the outermost batch closes; a
// flusher gone by then is skipped, and another thread has no batch.
TEST(SinkTest, EmitBatchDefersFlushes) {
  auto f = std::make_shared<CountingFlusher>();
  // With no batch open the call is refused. The count of 1 asserted after the explicit flush also
  // shows that this refused call neither flushed nor left anything pending.
  EXPECT_FALSE(DeferFlush(f));
  {
    EmitBatch outer;
    EXPECT_TRUE(DeferFlush(f));
    // Registering the same flusher again is accepted but merged: two deferrals lead to one flush.
    EXPECT_TRUE(DeferFlush(f));
    bool other_thread = true;
    // The flag starts as true so that only a real refusal on the other thread turns it false, and
    // the join makes the read below free of a race.
    std::thread([&] { other_thread = DeferFlush(f); }).join();
    EXPECT_FALSE(other_thread);
    // An explicit flush empties the pending work but leaves the batch open, which is why the inner
    // block can defer the same flusher again.
    outer.Flush();
    EXPECT_EQ(f->flushes, 1);
    {
      EmitBatch inner;
      EXPECT_TRUE(DeferFlush(f));
    }
    EXPECT_EQ(f->flushes, 1);  // only the outermost batch flushes on closing
    auto gone = std::make_shared<CountingFlusher>();
    EXPECT_TRUE(DeferFlush(gone));
    // This drops the last owner while the deferral is still pending, so the closing batch meets a
    // flusher that no longer exists.
    gone.reset();
  }
  // One flush came from outer.Flush() and one from outer closing with the deferral made inside the
  // inner batch: 1 + 1 = 2.
  EXPECT_EQ(f->flushes, 2);
  EXPECT_FALSE(DeferFlush(f));
}

TEST(SinkTest, CheckedEmissionOfNilSinksDoesNothing) {
  EXPECT_FALSE(EmitChecked(nullptr, Event()));
  // A non-null pointer to a FuncSink that holds no function counts as nil too, not just a null
  // pointer.
  EXPECT_FALSE(EmitChecked(std::make_shared<FuncSink>(nullptr), Event()));
  EXPECT_TRUE(IsNilSink(std::make_shared<FuncSink>(nullptr)));
  EXPECT_FALSE(IsNilSink(DiscardSink));
}

TEST(SinkTest, CheckedEmissionThroughPlainAndCheckedSinks) {
  auto plain = std::make_shared<PlainSink>();
  // PlainSink cannot report failures, so the checked call falls back to Emit and returns an empty
  // error.
  EXPECT_FALSE(EmitChecked(plain, Event()));
  EXPECT_EQ(plain->count, 1);

  auto rec = std::make_shared<Recorder>();
  rec->FailWith([](const Event&) { return Error::New("ledger full"); });
  Error err = EmitChecked(rec, TextDelta("x"));
  // A fatal assertion, because the message below is only worth reading if there is an error.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "ledger full");
  // The recorder keeps the event even though its hook reported a failure.
  EXPECT_EQ(rec->Events().size(), 1u);
}

TEST(SinkTest, FuncSinkWithoutFunctionDropsEvents) {
  FuncSink sink(nullptr);
  sink.Emit(Event());  // nothing happens
  int n = 0;
  FuncSink counting([&n](Event) { ++n; });
  counting.Emit(Event());
  EXPECT_EQ(n, 1);
}

TEST(SinkTest, ForwardersNeedTheAbility) {
  auto plain = std::make_shared<PlainSink>();
  RecordTurnCompletion(plain);
  RecordTurnCompletion(nullptr);
  PublishRuntimeState(nullptr, RuntimeStateSnapshot());
  RecordAnchorSafetyAudit(std::make_shared<FuncSink>(nullptr), AnchorSafetyAudit());
  // Forwarders do not turn an audit into an ordinary event: a sink lacking the ability sees no
  // Emit call at all.
  EXPECT_EQ(plain->count, 0);

  auto rec = std::make_shared<Recorder>();
  RecordTurnCompletion(rec);
  RecordProtocolRecovery(rec, ProtocolRecoveryAudit{"replay"});
  EXPECT_EQ(rec->Log(), (std::vector<std::string>{"turn_completion", "protocol:replay"}));
}

TEST(SinkTest, WorkspaceMutationPathsAreTheRecordersOwn) {
  auto rec = std::make_shared<Recorder>();
  WorkspaceMutation m;
  m.tool_id = "t1";
  m.paths = {"a.go"};
  RecordWorkspaceMutation(rec, m);
  // Changing the caller's list after the call must not reach the stored record, which still has to
  // read a.go.
  m.paths[0] = "changed.go";
  RecordWorkspaceMutation(rec, WorkspaceMutation{"t2", "", {}, false, false, false, false, false});
  ASSERT_EQ(rec->Mutations().size(), 2u);
  EXPECT_EQ(rec->Mutations()[0].paths, std::vector<std::string>{"a.go"});
  EXPECT_TRUE(rec->Mutations()[1].paths.empty());
}

TEST(SinkTest, MessageIdentityStampsMessageBoundKinds) {
  auto rec = std::make_shared<Recorder>();
  SinkPtr sink = WithMessageIdentity(rec, "msg", "att");
  sink->Emit(TextDelta("a", ""));
  Event notice;
  notice.kind = Kind::kNotice;
  sink->Emit(notice);
  Event result;
  result.kind = Kind::kToolResult;
  // An id already present wins. Only the empty attempt id is filled in, so this event ends up with
  // own and att.
  result.message_id = "own";
  EXPECT_FALSE(EmitChecked(sink, result));

  const std::vector<Event> got = rec->Events();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].message_id, "msg");
  EXPECT_EQ(got[0].attempt_id, "att");
  EXPECT_EQ(got[1].message_id, "");
  EXPECT_EQ(got[1].attempt_id, "");
  EXPECT_EQ(got[2].message_id, "own");
  EXPECT_EQ(got[2].attempt_id, "att");
}

TEST(SinkTest, TeamUsageSinkAllocatesOneAttributionPerEvent) {
  auto rec = std::make_shared<Recorder>();
  auto sink = NewTeamUsageSink(rec, TeamUsageAttribution{"agent", "group", "seat"});
  Event earlier;
  earlier.team = std::make_shared<const TeamUsageAttribution>(TeamUsageAttribution{"other", "", ""});
  sink->Emit(Event());
  // Set after the first Emit, so only the checked emission below fails, and its error must come
  // back through the decorator.
  rec->FailWith([](const Event&) { return Error::New("commit failed"); });
  EXPECT_TRUE(sink->EmitChecked(earlier));

  const std::vector<Event> got = rec->Events();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_NE(got[0].team, nullptr);
  ASSERT_NE(got[1].team, nullptr);
  // Different pointers with equal contents: the attribution is allocated anew for each event
  // instead of being shared.
  EXPECT_NE(got[0].team.get(), got[1].team.get());
  EXPECT_EQ(*got[0].team, *got[1].team);
  EXPECT_EQ(got[1].team->agent_id, "agent");
  // The sink replaces the team on the copy it forwards; the caller's event keeps its own
  // attribution.
  EXPECT_EQ(earlier.team->agent_id, "other");
}

TEST(SinkTest, AuditsPassThroughDecorators) {
  auto rec = std::make_shared<Recorder>();
  // Two decorators deep, so each audit has to be passed on twice before it reaches the recorder.
  SinkPtr chain = WithMessageIdentity(NewTeamUsageSink(rec, TeamUsageAttribution{"a", "", ""}), "m", "a");
  RuntimeStateSnapshot s;
  s.activity = "thinking";
  PublishRuntimeState(chain, s);
  SubagentLifecycleInfo info;
  info.ref = "sub1";
  RecordSubagentLifecycle(chain, info);
  evidence::DelegationAudit delegation;
  delegation.mutation_paths = {"x.go"};
  RecordDelegationAudit(chain, delegation);
  evidence::OutcomeSample sample;
  sample.round = 3;
  RecordOutcomeProgress(chain, sample);
  EXPECT_EQ(rec->Log(), (std::vector<std::string>{"state:thinking", "subagent:sub1", "delegation:x.go", "outcome:3"}));
}

}  // namespace
}  // namespace tw::event
