/*
 * Drives the progress merger and tracker on a fake clock and checks the events that reach a
 * recording sink. Delta and coalesced status calls leave work pending for the merger's own task,
 * so those tests wait for its timer, advance the clock to the deadline and then wait for an event
 * count. Direct statuses, flushes and finish emit on the calling thread, so their events can be
 * read straight away. The tracker tests reach a merger through a call context and compare what the
 * parent's sink and the forwarding sink received.
 */
#include "agent/subagent_progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "agent/agent.h"
#include "agent/tool_call.h"
#include "event/event.h"

namespace tw::agent {
namespace {

using std::chrono::milliseconds;

// Records the merger's events; tests wait for a count, never for time.
class recordingSink final : public event::Sink {
 public:
  // Runs on the merger's task thread as well as the test's, hence the lock. It only records,
  // because a sink must not call back into the merger.
  void Emit(event::Event e) override {
    std::lock_guard l(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  // The 20 seconds are real time and only bound a failing test. The predicate also accepts more
  // than n events, so a test that needs an exact count checks it separately.
  bool WaitFor(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return events_.size() >= n; });
  }
  std::vector<event::Event> Events() {
    std::lock_guard l(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<event::Event> events_;
};

struct MergerTest : ::testing::Test {
  // Declared before the merger and so destroyed after it, since the merger keeps a reference to
  // this clock.
  FakeClock clock;
  std::shared_ptr<recordingSink> sink = std::make_shared<recordingSink>();
  std::shared_ptr<subagentProgressMerger> merger = newSubagentProgressMerger(clock, sink, "call_1");
  void TearDown() override { merger->Close(); }
};

TEST_F(MergerTest, DeltasOfABurstGoOutTogetherAQuarterSecondAfterItBegan) {
  for (int i = 0; i < 10; ++i) {
    merger->deltaEvent("call_1/sub-1", subagentProgressChannel::kText, std::string(100, 'a' + i));
    clock.Advance(milliseconds(10));
  }
  ASSERT_TRUE(clock.AwaitTimers(1));
  // The ten advances already used 100 ms, so 150 more reach 250 ms after the first delta; the
  // later deltas do not push the deadline back.
  clock.Advance(milliseconds(150));
  ASSERT_TRUE(sink->WaitFor(1));
  std::vector<event::Event> got = sink->Events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, event::Kind::kToolProgress);
  EXPECT_EQ(got[0].tool.name, "tarnwick.subagent.text");
  EXPECT_EQ(got[0].tool.id, "call_1/sub-1");
  EXPECT_EQ(got[0].tool.parent_id, "call_1");
  EXPECT_EQ(got[0].tool.output.size(), 1000u);
  EXPECT_FALSE(got[0].tool.truncated);
}

TEST_F(MergerTest, ALargeDeltaKeepsItsTailAndIsFlaggedCut) {
  std::string big = "é" + std::string(9998, 'x');  // 10,000 bytes
  merger->deltaEvent("c", subagentProgressChannel::kText, big);
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(milliseconds(250));
  ASSERT_TRUE(sink->WaitFor(1));
  event::Event e = sink->Events()[0];
  EXPECT_EQ(e.tool.output.size(), 8192u);
  EXPECT_TRUE(e.tool.truncated);
  // A cut inside a character drops its leftover bytes.
  merger->deltaEvent("d", subagentProgressChannel::kText, "é" + std::string(8191, 'y'));
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(milliseconds(250));
  ASSERT_TRUE(sink->WaitFor(2));
  // The input is 2 + 8191 = 8193 bytes, one over the cap. Cutting that one byte would leave the
  // second half of "é", so 8191 bytes remain, not 8192.
  EXPECT_TRUE(sink->Events()[1].tool.output == std::string(8191, 'y'));
}

TEST_F(MergerTest, TheChildBudgetCutsTheOldestReasoningAndDropsANotice) {
  merger->deltaEvent("c", subagentProgressChannel::kNotice, std::string(500, 'n'));
  merger->deltaEvent("c", subagentProgressChannel::kReasoning, std::string(6000, 'r'));
  // The first two deltas fit in 8192 bytes; this one makes 10,500. Without the notice 10,000
  // remain, 1,808 too many, so the reasoning shrinks to 4,192 and the text stays whole.
  merger->deltaEvent("c", subagentProgressChannel::kText, std::string(4000, 't'));
  merger->flushChild("c", "completed", 42);
  std::vector<event::Event> got = sink->Events();
  ASSERT_EQ(got.size(), 3u);  // reasoning, text, final status; the notice is gone
  EXPECT_EQ(got[0].tool.name, "tarnwick.subagent.reasoning");
  EXPECT_EQ(got[0].tool.output.size(), 4192u);
  EXPECT_TRUE(got[0].tool.truncated);
  EXPECT_EQ(got[1].tool.name, "tarnwick.subagent.text");
  EXPECT_EQ(got[1].tool.output.size(), 4000u);
  EXPECT_EQ(got[2].tool.name, "tarnwick.subagent.status");
  EXPECT_EQ(got[2].tool.output, "completed");
  EXPECT_EQ(got[2].tool.duration_ms, 42);
}

TEST_F(MergerTest, FortyChildrenShareTheBudgetRoundRobin) {
  for (int i = 0; i < 40; ++i) merger->statusEvent("child" + std::to_string(i), "reasoning");
  ASSERT_TRUE(sink->WaitFor(32));
  ASSERT_TRUE(clock.AwaitTimers(1));
  std::vector<event::Event> got = sink->Events();
  ASSERT_EQ(got.size(), 32u);
  // Children are served in order of first arrival; sorted by name, "child10" would come before
  // "child2".
  for (int i = 0; i < 32; ++i) EXPECT_EQ(got[i].tool.id, "child" + std::to_string(i));
  // One token comes back every 1/32 s.
  clock.Advance(std::chrono::microseconds(31250));
  ASSERT_TRUE(sink->WaitFor(33));
  ASSERT_TRUE(clock.AwaitTimers(1));
  EXPECT_EQ(sink->Events().size(), 33u);
  EXPECT_EQ(sink->Events()[32].tool.id, "child32");
  clock.Advance(std::chrono::microseconds(31250));
  ASSERT_TRUE(sink->WaitFor(34));
}

TEST_F(MergerTest, ACoalescedStatusWaitsForTheSpacingAndTheLatestWins) {
  merger->directStatus("c", "running");
  merger->statusEvent("c", "reasoning");
  clock.Advance(milliseconds(100));
  merger->statusEvent("c", "responding");  // replaces the pending one
  ASSERT_TRUE(clock.AwaitTimers(1));
  // The direct status at 0 ms counts for the spacing, so the pending one is due at 250 ms;
  // replacing it at 100 ms does not restart the wait.
  clock.Advance(milliseconds(150));
  ASSERT_TRUE(sink->WaitFor(2));
  std::vector<event::Event> got = sink->Events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].tool.output, "running");
  EXPECT_EQ(got[1].tool.output, "responding");
}

TEST(SubagentProgressTrackerTest, AStandaloneRunOwnsItsMergerAndFinishesOnce) {
  FakeClock clock;
  auto sink = std::make_shared<recordingSink>();
  auto forwarded = std::make_shared<recordingSink>();
  Context ctx = withCallContext(Background(), "call_9", sink, nullptr, false);
  auto tracker = subagentProgressTracker::New(ctx, forwarded, clock);
  tracker->queued();
  tracker->running();
  event::SinkPtr child = tracker->wrap();
  event::Event usage;
  usage.kind = event::Kind::kUsage;
  child->Emit(usage);
  event::Event turn;
  turn.kind = event::Kind::kTurnStarted;
  child->Emit(turn);
  tracker->finish(Error(), Error());
  tracker->finish(Error::New("late"), Error());
  // Nothing passes after finish, so the forwarded count stays at one; the second finish, which
  // carries a context error, adds no "cancelled" either.
  child->Emit(usage);
  std::vector<event::Event> got = sink->Events();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].tool.output, "queued");
  EXPECT_EQ(got[0].tool.parent_id, "");  // the run's own merger: its id is the group's
  EXPECT_EQ(got[2].tool.output, "completed");
  ASSERT_EQ(forwarded->Events().size(), 1u);
  EXPECT_EQ(forwarded->Events()[0].usage_source, "subagent");
}

TEST(SubagentProgressTrackerTest, FinalStatusOfTheRunsErrors) {
  struct row {
    Error ctx_err;
    Error run_err;
    std::string want;
  };
  SubagentRunError partial;
  partial.outcome.status = "partial";
  // The second row sets both errors to show that the context's error outranks the run's.
  const std::vector<row> rows = {
      {Error(), Error(), "completed"},
      {Error::New("context canceled"), Error::New("boom"), "cancelled"},
      {Error(), partial.ToError(), "partial"},
      {Error(), Error::New("boom"), "failed"},
  };
  // Each row needs its own tracker because finish takes effect once.
  for (const row& r : rows) {
    FakeClock clock;
    auto sink = std::make_shared<recordingSink>();
    Context ctx = withCallContext(Background(), "c", sink, nullptr, false);
    auto tracker = subagentProgressTracker::New(ctx, nullptr, clock);
    tracker->finish(r.ctx_err, r.run_err);
    ASSERT_FALSE(sink->Events().empty());
    EXPECT_EQ(sink->Events().back().tool.output, r.want);
  }
}

}  // namespace
}  // namespace tw::agent
