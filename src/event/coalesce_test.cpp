/*
 * Exercises the coalescer and the serialising sink by emitting events and comparing the ordered
 * log of what a recorder at the end of the chain received. The single-threaded cases run on a fake
 * clock, so a window ends only when the test advances time. The threaded cases put a gate sink
 * between the decorator and the recorder; it can hold a delivery open, returns an error for one
 * particular text and notices when two calls are inside it together.
 */
#include "event/coalesce.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/sync.h"
#include "event/recorder_for_test.h"

namespace tw::event {
namespace {

using std::chrono::milliseconds;
using testing::Recorder;
using testing::TextDelta;
using testing::ToolOutput;
using Log = std::vector<std::string>;

constexpr Duration kWindow = milliseconds(16);

class CoalesceTest : public ::testing::Test {
 protected:
  // The declaration order matters: sink_ is built from clock_ and rec_, so both must be
  // initialised before it, and they are destroyed after it.
  FakeClock clock_;
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  SinkPtr sink_ = Coalesce(rec_, kWindow, clock_);
};

// At 0 ms "a" goes straight through and opens the window; at 1 ms "b" and "c" are held under a
// single timer. Advancing to 17 ms passes the window's end, so they come out as one "bc" that
// still carries the stream's message id and kind.
TEST_F(CoalesceTest, FirstDeltaPassesThenMergesWithinWindow) {
  sink_->Emit(TextDelta("a"));
  EXPECT_EQ(rec_->Log(), Log{"text:a"});
  clock_.Advance(milliseconds(1));
  sink_->Emit(TextDelta("b"));
  sink_->Emit(TextDelta("c"));
  EXPECT_EQ(rec_->Log(), Log{"text:a"});
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  clock_.Advance(kWindow);
  EXPECT_EQ(rec_->Log(), (Log{"text:a", "text:bc"}));
  const Event merged = rec_->Events()[1];
  EXPECT_EQ(merged.message_id, "m1");
  EXPECT_EQ(merged.kind, Kind::kText);

  // A quiet window later, the next delta passes at once again.
  clock_.Advance(kWindow);
  sink_->Emit(TextDelta("d"));
  EXPECT_EQ(rec_->Log(), (Log{"text:a", "text:bc", "text:d"}));
}

// "x" uses up the immediate pass, so the batch starts with the second delta. 16,383 + 1 bytes
// reaches 16,384 exactly, which shows that the limit is inclusive and that the clock need not
// move.
TEST_F(CoalesceTest, FlushesAtTheByteLimit) {
  sink_->Emit(TextDelta("x"));
  sink_->Emit(TextDelta(std::string(kCoalesceFlushBytes - 1, 'a')));
  EXPECT_EQ(rec_->Events().size(), 1u);  // 16,383 bytes wait for the timer
  sink_->Emit(TextDelta("b"));
  ASSERT_EQ(rec_->Events().size(), 2u);
  EXPECT_EQ(rec_->Events()[1].text.size(), kCoalesceFlushBytes);
  // The early flush must also cancel the timer that was armed for the batch.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

// Each change of stream pushes out the batch before it, so text, reasoning and tool output keep
// their order of arrival although the clock stands still until the end.
TEST_F(CoalesceTest, AnotherStreamFlushesThePendingBatch) {
  sink_->Emit(TextDelta("a"));
  sink_->Emit(TextDelta("b"));
  sink_->Emit(TextDelta("r", "m1", Kind::kReasoning));  // other kind: flushes "b", then is held
  EXPECT_EQ(rec_->Log(), (Log{"text:a", "text:b"}));
  sink_->Emit(ToolOutput("out"));  // other stream again
  EXPECT_EQ(rec_->Log(), (Log{"text:a", "text:b", "reasoning:r"}));
  clock_.Advance(kWindow);
  EXPECT_EQ(rec_->Log(), (Log{"text:a", "text:b", "reasoning:r", "tool_progress:out"}));
  EXPECT_EQ(rec_->Events()[3].tool.id, "call1");
}

// A merged event has room for one set of fields, so a delta with a turn id, detail, tool name,
// parent id or verifying flag must travel alone or that data would be lost. The first of them also
// pushes out the pending "b", and none leaves a timer behind.
TEST_F(CoalesceTest, EventsCarryingMoreAreNeverMerged) {
  sink_->Emit(TextDelta("a"));
  sink_->Emit(TextDelta("b"));
  Event with_turn = TextDelta("c");
  with_turn.turn_id = "t1";
  sink_->Emit(with_turn);
  Event with_detail = TextDelta("d");
  with_detail.detail = "x";
  sink_->Emit(with_detail);
  Event named = ToolOutput("o");
  named.tool.name = "bash";
  sink_->Emit(named);
  Event parent = ToolOutput("p");
  parent.tool.parent_id = "spawn";
  sink_->Emit(parent);
  Event verifying;
  verifying.kind = Kind::kToolProgress;
  verifying.tool.id = "call1";
  verifying.tool.verifying = true;
  sink_->Emit(verifying);
  EXPECT_EQ(rec_->Log(),
            (Log{"text:a", "text:b", "text:c", "text:d", "tool_progress:o", "tool_progress:p", "tool_progress:"}));
  EXPECT_EQ(rec_->Events()[2].turn_id, "t1");
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(CoalesceTest, CheckedDeltaFlushesAndWaitsForItsOwnDelivery) {
  sink_->Emit(TextDelta("a"));
  sink_->Emit(TextDelta("b"));
  // Only "c" fails, and "b" is delivered just before it, so the error returned below must belong
  // to the checked event itself and not to the batch it flushed.
  rec_->FailWith([](const Event& e) { return e.text == "c" ? Error::New("commit c") : Error(); });
  Error err = EmitChecked(sink_, TextDelta("c"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "commit c");
  EXPECT_EQ(rec_->Log(), (Log{"text:a", "text:b", "text:c"}));
}

// "b" is still held when the turn completion is recorded; it has to be delivered first, or the
// recorder would see the turn end before its last text.
TEST_F(CoalesceTest, RecorderCallsKeepTheirPlace) {
  sink_->Emit(TextDelta("a"));
  sink_->Emit(TextDelta("b"));
  RecordTurnCompletion(sink_);
  RuntimeStateSnapshot s;
  s.activity = "streaming";
  PublishRuntimeState(sink_, s);
  EXPECT_EQ(rec_->Log(), (Log{"text:a", "text:b", "turn_completion", "state:streaming"}));
}

TEST_F(CoalesceTest, ZeroWindowNeverMerges) {
  SinkPtr sink = Coalesce(rec_, Duration::zero(), clock_);
  sink->Emit(TextDelta("a"));
  sink->Emit(TextDelta("b"));
  sink->Emit(TextDelta("c"));
  EXPECT_EQ(rec_->Log(), (Log{"text:a", "text:b", "text:c"}));
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(CoalesceTest, NilInnerGivesDiscardSink) {
  EXPECT_EQ(Coalesce(nullptr, kWindow, clock_), DiscardSink);
  EXPECT_EQ(Sync(nullptr), DiscardSink);
  // A FuncSink wrapping an empty function counts as nil too, not just a null pointer.
  EXPECT_EQ(Sync(std::make_shared<FuncSink>(nullptr)), DiscardSink);
  DiscardSink->Emit(Event());
}

// An inner sink that blocks inside its first delivery until released.
class GateSink final : public Sink, public CheckedSink {
 public:
  explicit GateSink(std::shared_ptr<Recorder> rec) : rec_(std::move(rec)) {}
  void Emit(Event e) override { (void)EmitChecked(std::move(e)); }
  Error EmitChecked(Event e) override {
    // exchange returns the previous value, so true here means another call has not yet left the
    // sink. The flag is never reset, and tests read it once their threads have finished.
    if (inside_.exchange(true)) overlapped_ = true;
    // Only the first call stops here. A test that notifies entered_ beforehand turns the gate off
    // altogether.
    if (!entered_.HasBeenNotified()) {
      entered_.Notify();
      release_.Wait();
    }
    Error err = e.text == "checked" ? Error::New("ledger failed") : Error();
    rec_->Emit(std::move(e));
    inside_ = false;
    return err;
  }
  std::shared_ptr<Recorder> rec_;
  Notification entered_;
  Notification release_;
  std::atomic<bool> inside_{false};
  std::atomic<bool> overlapped_{false};
};

// One thread is parked inside the inner sink while others emit. If Emit waited for delivery or
// held the coalescer's lock during it, the two emits from the test thread would hang, because the
// gate is released only after them.
TEST_F(CoalesceTest, DeliversOutsideItsLockAndCheckedEmittersWait) {
  auto gate = std::make_shared<GateSink>(rec_);
  SinkPtr sink = Coalesce(gate, kWindow, clock_);
  Event first;
  first.kind = Kind::kNotice;
  first.text = "first";
  std::jthread drainer([&] { sink->Emit(first); });
  gate->entered_.Wait();  // the drainer is inside the inner sink

  // Another emitter is not held up by the slow delivery.
  Event second = first;
  second.text = "second";
  sink->Emit(second);
  sink->Emit(TextDelta("delta"));

  std::atomic<bool> returned{false};
  Error checked_err;
  std::jthread checked([&] {
    Event e = first;
    e.text = "checked";
    checked_err = EmitChecked(sink, e);
    returned = true;
  });
  // Holds whether or not the checked thread has reached its emission yet, since its event is
  // queued behind the blocked delivery.
  EXPECT_FALSE(returned);
  gate->release_.Notify();
  // checked_err is a plain variable, so it may be read only after the thread that writes it has
  // been joined.
  checked.join();
  drainer.join();
  EXPECT_TRUE(returned);
  ASSERT_TRUE(checked_err);
  EXPECT_EQ(checked_err.Message(), "ledger failed");
  EXPECT_EQ(rec_->Log(), (Log{"notice:first", "notice:second", "text:delta", "notice:checked"}));
  EXPECT_FALSE(gate->overlapped_);
}

// Six threads each stream 300 digits under their own message id and send a checked message after
// every 50, while a seventh thread advances the clock so that timer flushes compete with the
// emitters.
TEST_F(CoalesceTest, ManyThreadsKeepOrderPerStreamAndNeverOverlap) {
  auto gate = std::make_shared<GateSink>(rec_);
  gate->entered_.Notify();  // never block
  SinkPtr sink = Coalesce(gate, kWindow, clock_);
  constexpr int kThreads = 6;
  // Leaving this block joins the emitters and the timer thread, so the log is complete for the
  // checks below once the last flush is done.
  constexpr int kPerThread = 300;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string id = "m" + std::to_string(t);
        for (int i = 0; i < kPerThread; ++i) {
          sink->Emit(TextDelta(std::to_string(i % 10), id));
          if (i % 50 == 49) {
            Event done;
            done.kind = Kind::kMessage;
            done.message_id = id;
            done.text = "end" + std::to_string(i);
            EXPECT_FALSE(EmitChecked(sink, done));
          }
        }
      });
    }
    std::jthread timer([&] {
      for (int i = 0; i < 200; ++i) clock_.Advance(milliseconds(5));
    });
  }
  clock_.Advance(kWindow);  // flush whatever is still pending
  EXPECT_FALSE(gate->overlapped_);

  // Per stream, the merged texts and the message events come out in the
  // order each thread produced them.
  std::map<std::string, std::string> streams;
  // How many deltas were merged depends on thread timing, so the texts are concatenated per
  // message id. Each stream must then read as 50 digits, "|end49|", 50 more digits, "|end99|" and
  // so on.
  for (const Event& e : rec_->Events()) {
    streams[e.message_id] += e.kind == Kind::kMessage ? "|" + e.text + "|" : e.text.str();
  }
  for (int t = 0; t < kThreads; ++t) {
    std::string want;
    for (int i = 0; i < kPerThread; ++i) {
      want += std::to_string(i % 10);
      if (i % 50 == 49) want += "|end" + std::to_string(i) + "|";
    }
    EXPECT_EQ(streams["m" + std::to_string(t)], want) << t;
  }
}

TEST(SyncSinkTest, SerialisesCallsAndReportsSuccess) {
  auto rec = std::make_shared<Recorder>();
  rec->FailWith([](const Event&) { return Error::New("ledger failed"); });
  auto gate = std::make_shared<GateSink>(rec);
  gate->entered_.Notify();
  SinkPtr sink = Sync(gate);
  // The gate returns an error for this text, but the caller gets success.
  EXPECT_FALSE(EmitChecked(sink, TextDelta("checked")));  // not a CheckedSink
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) sink->Emit(TextDelta("x"));
      });
    }
  }
  EXPECT_FALSE(gate->overlapped_);
  // 1 checked event plus 4 x 200 from the threads; nothing is dropped or merged.
  EXPECT_EQ(rec->Events().size(), 801u);

  // A recorder ability called on the wrapper must reach the sink inside it.
  auto plain_rec = std::make_shared<Recorder>();
  SinkPtr s2 = Sync(plain_rec);
  WorkspaceMutation m;
  m.tool_id = "t";
  m.paths = {"p"};
  RecordWorkspaceMutation(s2, m);
  EXPECT_EQ(plain_rec->Log(), Log{"mutation:t"});
}

}  // namespace
}  // namespace tw::event
