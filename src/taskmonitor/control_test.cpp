/*
 * Tests the control commands against a real file store in a temporary directory, under a fixed
 * clock. Fake killers stand in for the runtime, and a store with hooks injects a failing audit
 * write or a rival writer just before a save. The fixture writes task t1, the tests send commands
 * through ControlService, then check the result as well as what the store holds: task version,
 * events and the idempotency record. The shared numbers are version 3 for a new task and a clock
 * at 10:00:10.
 */
#include "taskmonitor/control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "taskmonitor/store.h"
#include "testing/temp_home.h"

namespace tw::taskmonitor {
namespace {

// Dereferences the parse result unchecked, so it is for literals known to be valid.
Time at(const char* text) {
  return *Time::ParseRFC3339(text);
}

// Answers with a fixed value and records what it was asked.
class PlainKiller : public JobKiller {
 public:
  explicit PlainKiller(bool answer) : answer_(answer) {}
  bool Kill(const std::string& session, const std::string& job) override {
    calls.push_back(session + "/" + job);
    return answer_;
  }
  std::vector<std::string> calls;

 private:
  bool answer_;
};

// Accepts only the given owner, as a runtime that checks ownership does.
class OwnerCheckingKiller : public OwnedJobKiller {
 public:
  explicit OwnerCheckingKiller(std::string owner) : owner_(std::move(owner)) {}
  bool Kill(const std::string&, const std::string&) override {
    // Kill answers true on purpose: a command sent down the wrong path would still succeed, and
    // only this counter would show it.
    plain_calls++;
    return true;
  }
  bool KillOwned(const std::string&, const std::string&, const std::string& owner) override {
    return !owner.empty() && owner == owner_;
  }
  int plain_calls = 0;

 private:
  std::string owner_;
};

// A store whose writes can be made to fail or to meet a concurrent writer.
class HookedStore : public FileStore {
 public:
  HookedStore() : FileStore(std::string(kDefaultBaseDir)) {}
  Error AppendAuditEvent(const Context& ctx, const std::string& root, TaskEvent e) override {
    if (fail_append) return Error::New("disk full");
    return FileStore::AppendAuditEvent(ctx, root, std::move(e));
  }
  // The hook runs before the real save and sees the snapshot about to be written, which lets a
  // test store a rival version first. Hooks and fixtures write through FileStore::SaveTask
  // directly; going through this override would call the hook again.
  Error SaveTask(const Context& ctx, const std::string& root, const TaskSnapshot& s) override {
    if (before_save) before_save(root, s);
    return FileStore::SaveTask(ctx, root, s);
  }
  bool fail_append = false;
  std::function<void(const std::string&, const TaskSnapshot&)> before_save;
};

// The clock stands between the creation time, 10:00:00, and the live lease's end, 10:00:40. The
// member order matters: the fake clock must exist before its address is installed, and the
// destructor puts the previous clock back.
struct ClockGuard {
  FakeClock clock{*(*Time::ParseRFC3339("2026-03-01T10:00:10Z")).ToWallTime()};
  Clock* previous = SetClock(&clock);
  ~ClockGuard() { SetClock(previous); }
};

// The guard comes first, so the fake clock is in place before the store and service are built and
// is removed after they are gone.
struct TaskControlTest : ::testing::Test {
  ClockGuard guard;
  tw::testing::TempDir dir;
  std::string root = dir.path();
  std::shared_ptr<HookedStore> store = std::make_shared<HookedStore>();
  ControlService svc{store};
  Context ctx = Background();

  // Writes to the current root, so a test that reassigns root gets its task in the new directory.
  // A lease is set just for an alive runtime; it has 30 seconds left on the fake clock.
  TaskSnapshot put(const std::string& state, const std::string& runtime = "alive", uint64_t version = 3) {
    TaskSnapshot s;
    s.SchemaVersion = 1;
    s.TaskID = "t1";
    s.JobID = "j1";
    s.SessionID = "s1";
    s.State = state;
    s.Runtime = runtime;
    s.RuntimeOwnerID = "owner";
    if (runtime == "alive") s.RuntimeLeaseUntil = at("2026-03-01T10:00:40Z");
    s.Version = version;
    s.CreatedAt = at("2026-03-01T10:00:00Z");
    s.UpdatedAt = at("2026-03-01T10:00:00Z");
    EXPECT_FALSE(store->FileStore::SaveTask(ctx, root, s));
    return s;
  }
  size_t events() { return store->ListEvents(ctx, root, "t1", 0)->size(); }
  std::string keyFile(const std::string& key) { return root + "/.tarnwick/tasks/.idempotency/" + key + ".json"; }
};

TEST_F(TaskControlTest, StopWithOwnerCheckingKillerAndReplay) {
  put("running");
  OwnerCheckingKiller killer("owner");
  // The owner matches the one put stores, so KillOwned accepts. Version 3 becomes 4, and the
  // runtime state stays alive because the command changes the task state alone.
  auto [r, err] = svc.StopTaskWithKiller(ctx, root, "t1", 3, "user asked", "k1", &killer);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(EncodeControlResult(r),
            R"({"schema_version":1,"command":"stop","task_id":"t1","session_id":"s1","state":"cancelled",)"
            R"("runtime_state":"alive","version":4,"accepted":true,"idempotent":false})");
  EXPECT_EQ(killer.plain_calls, 0);
  std::vector<TaskEvent> ev = *store->ListEvents(ctx, root, "t1", 0);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].EventType, "control_stop");
  EXPECT_EQ(ev[0].State, "cancelled");
  EXPECT_EQ(ev[0].Runtime, "alive");

  // The expected version 3 is outdated by now, yet the call is accepted: the key is looked up
  // before the version is compared. The reason differs as well and plays no part in the match.
  auto [again, err2] = svc.StopTaskWithKiller(ctx, root, "t1", 3, "", "k1", &killer);
  ASSERT_FALSE(err2);
  EXPECT_TRUE(again.Accepted);
  EXPECT_TRUE(again.Idempotent);
  EXPECT_EQ(again.Version, 4u);
  EXPECT_EQ(events(), 1u);

  // The same key with another command is refused even though task and version agree.
  auto [other, err3] = svc.CancelTaskWithKiller(ctx, root, "t1", 3, "", "k1", &killer);
  EXPECT_EQ(other.Error->Code, "task_idempotency_conflict");
}

TEST_F(TaskControlTest, Refusals) {
  struct Case {
    const char* name;
    std::string state, runtime;
    std::string command;  // "stop", "stop-nokiller", "stop-reject", "requeue", "stopv" (wrong version)
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {"missing", "", "", "stop", "task_not_found", "task not found"},
      {"version", "running", "alive", "stopv", "task_version_conflict", "version mismatch"},
      {"terminal", "succeeded", "exited", "stop", "task_already_terminal", "task is terminal"},
      {"expired lease reads stale", "running", "alive-expired", "stop", "task_already_terminal", "task is terminal"},
      {"no killer", "running", "alive", "stop-nokiller", "task_runtime_unavailable",
       "task runtime owner is unavailable"},
      {"rejected", "running", "alive", "stop-reject", "task_runtime_unavailable",
       "task runtime owner rejected control request"},
      {"requeue running", "running", "alive", "requeue", "task_not_requeueable", "task is not failed or stale"},
      {"requeue alive", "failed", "alive", "requeue", "task_operation_in_progress", "task runtime is still alive"},
  };
  // Each case gets its own directory, so the key "key" and task t1 start out unused every time.
  for (const Case& c : cases) {
    tw::testing::TempDir d;
    root = d.path();
    if (!c.state.empty()) {
      if (c.runtime == "alive-expired") {
        // Stored in two steps: version 3 with a live lease, then version 4 with a lease that ended
        // at 10:00:05, five seconds before the clock. The stored state is still running; reading
        // it is what gives stale.
        TaskSnapshot s = put(c.state, "alive");
        s.Version = 4;
        s.RuntimeLeaseUntil = at("2026-03-01T10:00:05Z");
        ASSERT_FALSE(store->FileStore::SaveTask(ctx, root, s));
      } else {
        put(c.state, c.runtime);
      }
    }
    // The expected version is 4 for the expired lease, 2 for the deliberate mismatch and 3
    // otherwise, so that just the "version" case fails on the version check.
    const uint64_t version = c.runtime == "alive-expired" ? 4 : (c.command == "stopv" ? 2 : 3);
    PlainKiller yes(true), no(false);
    std::pair<ControlResult, Error> got;
    if (c.command == "requeue") {
      got = svc.RequeueTask(ctx, root, "t1", version, "key");
    } else {
      JobKiller* k = c.command == "stop-nokiller" ? nullptr : (c.command == "stop-reject" ? &no : &yes);
      got = svc.StopTaskWithKiller(ctx, root, "t1", version, "", "key", k);
    }
    // A refusal travels in the result, so the error must be empty in all these cases.
    ASSERT_FALSE(got.second) << c.name << ": " << got.second.Message();
    ASSERT_TRUE(got.first.Error.has_value()) << c.name;
    EXPECT_EQ(got.first.Error->Code, c.code) << c.name;
    EXPECT_EQ(got.first.Error->Message, c.message) << c.name;
    EXPECT_FALSE(got.first.Accepted) << c.name;
    EXPECT_EQ(got.first.SchemaVersion, 1) << c.name;
    // A refusal after the task was read names it as it stands.
    if (!c.state.empty()) {
      // These fields come from the snapshot that was read. A missing task has none, hence the
      // empty session id in the other branch.
      EXPECT_EQ(got.first.SessionID, "s1") << c.name;
      EXPECT_EQ(got.first.Version, c.runtime == "alive-expired" ? 4u : 3u) << c.name;
      EXPECT_FALSE(got.first.State.empty()) << c.name;
    } else {
      EXPECT_EQ(got.first.SessionID, "") << c.name;
    }
    // Nothing written, and the key free again.
    EXPECT_FALSE(std::filesystem::exists(keyFile("key"))) << c.name;
    if (!c.state.empty()) {
      EXPECT_EQ(events(), 0u) << c.name;
    }
    // The killer was asked once, with the stored session and job, and its refusal left the task at
    // version 3.
    if (c.command == "stop-reject") {
      EXPECT_EQ((*store->GetTask(ctx, root, "t1"))->Version, 3u);
      EXPECT_EQ(no.calls, std::vector<std::string>{"s1/j1"});
    }
  }
}

TEST_F(TaskControlTest, PendingKeyAndEmptyKey) {
  put("running");
  IdempotencyRecord pending;
  pending.Key = "busy";
  pending.Op = "stop";
  pending.TaskID = "t1";
  pending.Version = 3;
  // Claims the key directly in the store and never completes it, which looks to the service like
  // another call still at work.
  ASSERT_FALSE(store->ClaimIdempotency(ctx, root, pending)->has_value());
  PlainKiller yes(true);
  auto [r, err] = svc.StopTaskWithKiller(ctx, root, "t1", 3, "", "busy", &yes);
  EXPECT_EQ(r.Error->Message, "idempotency key is in progress");
  // The pending key is noticed before the task is read, so no kill request goes out.
  EXPECT_TRUE(yes.calls.empty());

  auto [first, e1] = svc.StopTaskWithKiller(ctx, root, "t1", 3, "", "", &yes);
  EXPECT_TRUE(first.Accepted);
  // Without a key nothing is remembered, so the identical second call is not a replay. It gets as
  // far as the version check and fails there, 3 against the stored 4.
  auto [second, e2] = svc.StopTaskWithKiller(ctx, root, "t1", 3, "", "", &yes);
  EXPECT_EQ(second.Error->Code, "task_version_conflict");
  EXPECT_FALSE(std::filesystem::exists(root + "/.tarnwick/tasks/.idempotency/.json"));
}

// The save succeeds and the audit write fails, so the caller gets a result and an error together.
// The task stays cancelled and the key stays pending.
TEST_F(TaskControlTest, AuditFailureReturnsResultAndError) {
  put("running");
  store->fail_append = true;
  PlainKiller yes(true);
  auto [r, err] = svc.StopTaskWithKiller(ctx, root, "t1", 3, "", "k1", &yes);
  EXPECT_EQ(err.Message(), "append audit event: disk full");
  ASSERT_TRUE(r.Error.has_value());
  EXPECT_EQ(r.Error->Code, "task_audit_failed");
  EXPECT_EQ(r.Error->Message, "state saved but audit event failed");
  // This refusal is not filled from the snapshot, so the version keeps its default of 0 although
  // the stored task has moved on.
  EXPECT_EQ(r.Version, 0u);
  EXPECT_EQ((*store->GetTask(ctx, root, "t1"))->State, "cancelled");
  EXPECT_TRUE((*store->CheckIdempotency(ctx, root, "k1"))->Pending);
}

TEST_F(TaskControlTest, ConcurrentWriters) {
  // The runtime's own end report lands first and already wrote cancelled.
  TaskSnapshot s = put("running");
  bool once = true;
  // Fires once. The rival writes version 4 just before the service saves its own 4, so that save
  // conflicts; the task read again is already cancelled, and the command succeeds with the rival's
  // version and runtime state.
  store->before_save = [&](const std::string& r, const TaskSnapshot&) {
    if (!once) return;
    once = false;
    TaskSnapshot end = s;
    end.Version = 4;
    end.State = "cancelled";
    end.Runtime = "exited";
    end.RuntimeLeaseUntil = Time();
    ASSERT_FALSE(store->FileStore::SaveTask(ctx, r, end));
  };
  PlainKiller yes(true);
  auto [r, err] = svc.StopTaskWithKiller(ctx, root, "t1", 3, "", "", &yes);
  ASSERT_FALSE(err);
  EXPECT_TRUE(r.Accepted);
  EXPECT_EQ(r.Version, 4u);
  EXPECT_EQ(r.Runtime, "exited");
  // The audit event is written even though the rival, not this command, stored the final state.
  EXPECT_EQ(events(), 1u);

  // Renewals that keep raising the version: four conflicts, the claim stays pending.
  tw::testing::TempDir d;
  root = d.path();
  TaskSnapshot busy = put("running");
  // Before each save the stored task is raised to the version about to be written, so that save
  // conflicts. The attempts go 4, 5, 6, 7, and the fourth conflict ends with the task at 7.
  store->before_save = [&](const std::string& r2, const TaskSnapshot& next) {
    TaskSnapshot renewed = **store->GetTask(ctx, r2, "t1");
    renewed.Version = next.Version;
    ASSERT_FALSE(store->FileStore::SaveTask(ctx, r2, renewed));
  };
  auto [kept, err2] = svc.StopTaskWithKiller(ctx, root, "t1", 3, "", "k9", &yes);
  ASSERT_FALSE(err2);
  EXPECT_EQ(kept.Error->Message, "task kept changing after runtime accepted control");
  EXPECT_EQ(kept.Version, 7u);
  // The killer had already accepted, so the claim is kept and not released as in the earlier
  // refusals.
  EXPECT_TRUE((*store->CheckIdempotency(ctx, root, "k9"))->Pending);
}

// The stored state is running, and only the expired lease makes the task requeueable. The new
// version is 5, and the old owner and lease must be gone from the stored task, not just from the
// result.
TEST_F(TaskControlTest, RequeueOfStaleTask) {
  TaskSnapshot s = put("running");
  s.Version = 4;
  s.RuntimeLeaseUntil = at("2026-03-01T10:00:05Z");  // ran out: reads stale, runtime exited
  ASSERT_FALSE(store->FileStore::SaveTask(ctx, root, s));
  auto [r, err] = svc.RequeueTask(ctx, root, "t1", 4, "rq");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(r.Accepted);
  EXPECT_EQ(r.State, "queued");
  EXPECT_EQ(r.Version, 5u);
  TaskSnapshot back = **store->GetTask(ctx, root, "t1");
  EXPECT_TRUE(back.RuntimeLeaseUntil.IsZero());
  EXPECT_TRUE(back.RuntimeOwnerID.empty());
  EXPECT_EQ((*store->ListEvents(ctx, root, "t1", 0))[0].EventType, "control_requeue");
}

TEST_F(TaskControlTest, StopAndCancelReachTheProcessJobKiller) {
  put("running");
  // Without an installed killer no runtime is reachable.
  auto [none, e0] = svc.StopTask(ctx, root, "t1", 3, "", "");
  ASSERT_FALSE(e0);
  ASSERT_TRUE(none.Error);
  EXPECT_EQ(none.Error->Code, "task_runtime_unavailable");
  auto killer = std::make_shared<PlainKiller>(true);
  SetJobKiller(killer);
  // Version 3 is still right, because the refused stop before it wrote nothing.
  auto [stopped, e1] = svc.CancelTask(ctx, root, "t1", 3, "", "");
  // Removed before the assertions: a failed ASSERT leaves the test at once, and the process-wide
  // killer would stay installed for the tests after it.
  SetJobKiller(nullptr);
  ASSERT_FALSE(e1);
  EXPECT_TRUE(stopped.Accepted);
  EXPECT_EQ(stopped.State, std::string(kCancelled));
  EXPECT_EQ(killer->calls.size(), 1u);
  EXPECT_EQ(CurrentJobKiller(), nullptr);
}

TEST_F(TaskControlTest, OpenSessionAndCancelledContext) {
  // Asked before the task is stored. The expected text shows that empty session and state are
  // written while the empty runtime state is left out.
  auto [missing, e1] = svc.OpenTaskSession(ctx, root, "t1");
  ASSERT_FALSE(e1);
  EXPECT_EQ(EncodeControlResult(missing),
            R"({"schema_version":1,"command":"open_session","task_id":"t1","session_id":"","state":"","version":0,)"
            R"("accepted":false,"idempotent":false,"error":{"code":"task_not_found","message":"task not found"}})");
  put("running");
  auto [found, e2] = svc.OpenTaskSession(ctx, root, "t1");
  EXPECT_TRUE(found.Accepted);
  EXPECT_EQ(found.SessionID, "s1");

  auto [cctx, cancel] = WithCancel(Background());
  cancel();
  // A context that is already done is turned away before any result is built, so this comes back
  // as an error with a default result, schema version 0, and not as a refusal.
  auto [r, err] = svc.StopTask(cctx, root, "t1", 3, "", "k");
  EXPECT_TRUE(Is(err, kErrCanceled));
  EXPECT_EQ(r.SchemaVersion, 0);
}

}  // namespace
}  // namespace tw::taskmonitor
