/*
 * Runs TaskRecorder against a real FileStore in a temporary directory, with a fake package clock.
 * The heartbeats are real threads that wait on fake timers, so a test first awaits the timer, then
 * advances the clock, then polls the store in real time for the effect. Without an advance no
 * renewal happens, which keeps versions predictable in the other tests.
 */
#include "taskmonitor/recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "taskmonitor/store.h"
#include "testing/temp_home.h"

namespace tw::taskmonitor {
namespace {

// Member order matters: clock must exist before the initializer of previous installs it. The
// destructor puts the old clock back while this one is still alive.
struct ClockGuard {
  FakeClock clock{*(*Time::ParseRFC3339("2026-03-01T10:00:00Z")).ToWallTime()};
  Clock* previous = SetClock(&clock);
  ~ClockGuard() { SetClock(previous); }
};

// The guard comes first and so is destroyed last. Recorders are locals of the test bodies, so
// their threads are joined before the fixture goes.
struct TaskRecorderTest : ::testing::Test {
  ClockGuard guard;
  tw::testing::TempDir dir;
  std::string root = dir.path();
  std::shared_ptr<FileStore> store = std::make_shared<FileStore>(std::string(kDefaultBaseDir));
  Context ctx = Background();

  // Dereferences both the result and the optional, so the task must exist.
  TaskSnapshot task(const std::string& id) { return **store->GetTask(ctx, root, id); }
  // Waits (real time, generously) until the task's version reaches `v`.
  bool waitVersion(const std::string& id, uint64_t v) {
    // 3000 rounds of 10 ms give about 30 s before giving up.
    for (int i = 0; i < 3000; ++i) {
      if (task(id).Version >= v) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(TaskRecorderTest, StartRenewAndDone) {
  TaskRecorder rec(store, root, [] { return std::string("s1"); });
  EXPECT_EQ(rec.RuntimeOwnerID().size(), 32u);
  rec.RecordStart("j7", "shell", "sleep 1");
  EXPECT_EQ(rec.MonitorTaskID("j7"), "s1--j7");
  TaskSnapshot s = task("s1--j7");
  EXPECT_EQ(s.State, "running");
  EXPECT_EQ(s.Runtime, "alive");
  EXPECT_EQ(s.RuntimeOwnerID, rec.RuntimeOwnerID());
  EXPECT_EQ(s.RuntimeLeaseUntil.FormatRFC3339Nano(), "2026-03-01T10:00:30Z");
  EXPECT_EQ(s.CreatedAt.FormatRFC3339Nano(), "2026-03-01T10:00:00Z");
  ASSERT_EQ(store->ListEvents(ctx, root, "s1--j7", 0)->size(), 1u);

  for (uint64_t v = 2; v <= 3; ++v) {
    // The heartbeat must have set its timer before the clock moves; a timer set afterwards would
    // count from the later time and not fire.
    ASSERT_TRUE(guard.clock.AwaitTimers(1));
    guard.clock.Advance(std::chrono::seconds(5));
    ASSERT_TRUE(waitVersion("s1--j7", v));
  }
  s = task("s1--j7");
  // The renewal at 10:00:05 sets 10:00:35 and the one at 10:00:10 sets 10:00:40, as versions 2 and
  // 3. UpdatedAt does not move with renewals.
  EXPECT_EQ(s.RuntimeLeaseUntil.FormatRFC3339Nano(), "2026-03-01T10:00:40Z");
  EXPECT_EQ(s.UpdatedAt.FormatRFC3339Nano(), "2026-03-01T10:00:00Z");

  rec.RecordDone("j7", "failed", Error::New("exit status 1"));
  s = task("s1--j7");
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.Runtime, "exited");
  EXPECT_TRUE(s.RuntimeLeaseUntil.IsZero());
  EXPECT_TRUE(s.RuntimeOwnerID.empty());
  EXPECT_EQ(s.ErrorCode, "job_failed");
  // The message "exit status 1" is not carried into the task.
  EXPECT_EQ(s.ErrorSummary, "");
  const uint64_t final_version = s.Version;
  // RecordDone has joined the heartbeat, and its interrupted sleep stopped the timer. Advancing by
  // twelve periods must then change nothing.
  EXPECT_EQ(guard.clock.PendingTimers(), 0u);
  guard.clock.Advance(std::chrono::seconds(60));
  EXPECT_EQ(task("s1--j7").Version, final_version);
  std::vector<TaskEvent> ev = *store->ListEvents(ctx, root, "s1--j7", 0);
  // One event for the start and one for the end; renewals add none.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].State, "failed");
  EXPECT_EQ(ev[1].Runtime, "exited");
  EXPECT_EQ(ev[1].ErrorCode, "job_failed");
}

TEST_F(TaskRecorderTest, StatusMapping) {
  TaskRecorder rec(store, root, [] { return std::string("s"); });
  // "running" is not an end status, so RecordDone leaves that task as it was.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"done", "succeeded"}, {"killed", "cancelled"}, {"interrupted", "cancelled"}, {"running", "running"}};
  int n = 0;
  for (const auto& [status, want] : cases) {
    const std::string job = "j" + std::to_string(n++);
    rec.RecordStart(job, "", "");
    rec.RecordDone(job, status, Error());
    EXPECT_EQ(task("s--" + job).State, want) << status;
  }
  rec.RecordDone("never-started", "done", Error());  // nothing to do
}

TEST_F(TaskRecorderTest, IdsWithAndWithoutSession) {
  const std::string job = "j";
  // "--j" takes 3 bytes, so 253 + 3 is exactly the limit of 256 and the session is kept. One byte
  // more switches to the hash.
  const std::string at256(256 - 3, 's');
  EXPECT_EQ(monitorTaskID(at256, job), at256 + "--j");
  const std::string at257(257 - 3, 's');
  EXPECT_EQ(monitorTaskID(at257, job), HexEncode(Sha256(at257).substr(0, 8)) + "--j");

  // A null session callback counts as no session, so each start draws a new random id.
  TaskRecorder rec(store, root, nullptr);
  rec.RecordStart("j1", "", "");
  const std::string first = rec.MonitorTaskID("j1");
  rec.RecordStart("j1", "", "");
  const std::string second = rec.MonitorTaskID("j1");
  EXPECT_NE(first, second);
  // 16 hex digits, 2 dashes and the 2 bytes of "j1" make 20.
  EXPECT_EQ(first.size(), 16u + 2 + 2);
  EXPECT_EQ(store->ListTasks(ctx, root)->size(), 2u);
}

TEST_F(TaskRecorderTest, SecondStartWithSessionIsRefusedAndFirstHeartbeatGoesOn) {
  TaskRecorder rec(store, root, [] { return std::string("s1"); });
  rec.RecordStart("j1", "", "");
  rec.RecordStart("j1", "", "");  // version 1 over version 1: refused, no event
  EXPECT_EQ(store->ListEvents(ctx, root, "s1--j1", 0)->size(), 1u);
  // The timer awaited here is the first heartbeat's, as the refused start created none.
  ASSERT_TRUE(guard.clock.AwaitTimers(1));
  guard.clock.Advance(std::chrono::seconds(5));
  EXPECT_TRUE(waitVersion("s1--j1", 2));
}

TEST_F(TaskRecorderTest, TaskOfAnotherOwnerIsLeftAlone) {
  TaskRecorder rec(store, root, [] { return std::string("s1"); });
  rec.RecordStart("j1", "", "");
  TaskSnapshot s = task("s1--j1");
  // Simulates a takeover: version 2 over version 1 is a legal save, and the false Error below
  // means it succeeded.
  s.RuntimeOwnerID = "someone-else";
  s.Version = 2;
  ASSERT_FALSE(store->SaveTask(ctx, root, s));
  // Stops our heartbeat, then finds the foreign owner and returns without saving.
  rec.RecordDone("j1", "done", Error());
  EXPECT_EQ(task("s1--j1").State, "running");

  // A snapshot without an owner is completed like one of ours.
  rec.RecordStart("j2", "", "");
  TaskSnapshot t = task("s1--j2");
  t.RuntimeOwnerID.clear();
  t.Version = 2;
  ASSERT_FALSE(store->SaveTask(ctx, root, t));
  rec.RecordDone("j2", "done", Error());
  EXPECT_EQ(task("s1--j2").State, "succeeded");
}

}  // namespace
}  // namespace tw::taskmonitor
