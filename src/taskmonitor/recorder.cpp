/*
 * Keeps one stored task per started job up to date through a WriteStore. RecordStart saves the
 * first snapshot and then starts a renewLoop thread; RecordDone joins that thread before it writes
 * the final state. mu_ guards the id map, the heartbeat map and the closed flag, and is released
 * before store calls and joins. Store failures are not reported to the caller: the operation just
 * ends.
 */
#include "taskmonitor/recorder.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/crypto.h"
#include "taskmonitor/store.h"

namespace tw::taskmonitor {

namespace {

// With a renewal due every 5 s, one can come up to 25 s late before the 30 s lease runs out.
constexpr Duration kLease = std::chrono::seconds(30);
constexpr Duration kRenewEvery = std::chrono::seconds(5);
constexpr int kDoneAttempts = 4;

// Waits for `d` on the package clock, or until stop is requested (true).
bool sleepOrStop(const std::stop_token& stop, Duration d) {
  // The _any variant is needed because its wait accepts a stop token.
  struct wait {
    std::mutex mu;
    std::condition_variable_any cv;
    bool fired = false;
  };
  // Shared with the timer callback, so a callback that runs after this function has returned still
  // finds live memory.
  auto w = std::make_shared<wait>();
  std::shared_ptr<TimerHandle> timer = PackageClock().AfterFunc(d, [w] {
    std::lock_guard lock(w->mu);
    w->fired = true;
    w->cv.notify_all();
  });
  {
    std::unique_lock lock(w->mu);
    // The predicate also covers a timer that fired before the wait began.
    w->cv.wait(lock, stop, [&] { return w->fired; });
  }
  if (timer) timer->Stop();
  // Stop wins even when the timer fired as well.
  return stop.stop_requested();
}

}  // namespace

std::string newRuntimeOwnerID() {
  return RandomHex(16);
}

std::string monitorTaskID(const std::string& session_id, const std::string& job_id) {
  std::string id = session_id + "--" + job_id;
  if (id.size() <= kMaxIDLength) return id;
  // The hash keeps the id repeatable: the same session and job give the same task id again.
  return HexEncode(Sha256(session_id).substr(0, 8)) + "--" + job_id;
}

std::string sessionlessMonitorTaskID(const std::string& job_id) {
  return RandomHex(8) + "--" + job_id;
}

// The owner id is set here and not changed afterwards, so it is read without mu_.
TaskRecorder::TaskRecorder(std::shared_ptr<WriteStore> store, std::string project_dir,
                           std::function<std::string()> session_id)
    : store_(std::move(store)),
      project_dir_(std::move(project_dir)),
      session_id_(std::move(session_id)),
      mu_("taskmonitor.TaskRecorder.mu", LockRank::kTaskRecorder),
      runtime_owner_id_(newRuntimeOwnerID()) {}

// The heartbeat threads use this object, so they must end before its members do.
TaskRecorder::~TaskRecorder() {
  Close();
}

void TaskRecorder::Close() {
  std::map<std::string, std::unique_ptr<std::jthread>> running;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock as the swap: a concurrent startHeartbeat either has its thread in
    // the swapped map or sees closed_ and starts none.
    closed_ = true;
    running.swap(heartbeats_);
  }
  // Asking all threads to stop before joining any lets them wind down in parallel.
  for (auto& [id, t] : running) t->request_stop();
  running.clear();  // joins
}

std::string TaskRecorder::MonitorTaskID(const std::string& job_id) const {
  std::lock_guard lock(mu_);
  auto it = monitor_ids_.find(job_id);
  return it == monitor_ids_.end() ? "" : it->second;
}

void TaskRecorder::RecordStart(const std::string& job_id, const std::string& kind, const std::string& label) {
  (void)kind;
  (void)label;
  const Time now = Now();
  const std::string session = session_id_ ? session_id_() : "";
  const std::string task_id = session.empty() ? sessionlessMonitorTaskID(job_id) : monitorTaskID(session, job_id);
  {
    std::lock_guard lock(mu_);
    // Stored before the save, so RecordDone can look the job up even if the save is refused. A
    // repeated start replaces the entry.
    monitor_ids_[job_id] = task_id;
  }
  const Context ctx = Background();
  TaskSnapshot s;
  s.SchemaVersion = 1;
  s.TaskID = task_id;
  s.JobID = job_id;
  s.SessionID = session;
  s.State = std::string(kRunning);
  s.Runtime = std::string(kAlive);
  s.RuntimeLeaseUntil = now.Add(kLease);
  s.RuntimeOwnerID = runtime_owner_id_;
  s.Version = 1;
  s.CreatedAt = now;
  s.UpdatedAt = now;
  // A refused save adds no event and leaves a heartbeat already running for this id alone.
  if (store_->SaveTask(ctx, project_dir_, s)) return;
  TaskEvent e;
  e.Timestamp = now;
  e.EventType = "state_change";
  e.TaskID = task_id;
  e.JobID = job_id;
  e.SessionID = session;
  e.State = std::string(kRunning);
  e.Runtime = std::string(kAlive);
  (void)store_->AppendAuditEvent(ctx, project_dir_, e);
  startHeartbeat(task_id);
}

void TaskRecorder::startHeartbeat(const std::string& task_id) {
  std::unique_ptr<std::jthread> previous;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    auto& slot = heartbeats_[task_id];
    previous = std::move(slot);
    // The closure owns a copy of task_id, which renewLoop's reference parameter needs for the
    // thread's lifetime.
    slot = std::make_unique<std::jthread>([this, task_id](std::stop_token stop) { renewLoop(stop, task_id); });
  }
  if (previous) previous->request_stop();
  previous.reset();  // joins the replaced heartbeat outside the lock
}

void TaskRecorder::stopHeartbeat(const std::string& task_id) {
  std::unique_ptr<std::jthread> t;
  {
    std::lock_guard lock(mu_);
    auto it = heartbeats_.find(task_id);
    if (it == heartbeats_.end()) return;
    t = std::move(it->second);
    heartbeats_.erase(it);
  }
  // Joined without mu_, so a renewal still in progress does not hold up other users of the lock.
  t->request_stop();
  t.reset();
}

void TaskRecorder::renewLoop(std::stop_token stop, const std::string& task_id) {
  auto [ctx, cancel] = WithCancel(Background());
  // Cancels the context on stop, so that a store call in progress can be abandoned too.
  std::stop_callback on_stop(stop, [&cancel] { cancel(); });
  for (;;) {
    // Sleeps first because RecordStart has already written a full lease.
    if (sleepOrStop(stop, kRenewEvery)) return;
    auto [renewed, err] = store_->RenewRuntimeLease(ctx, project_dir_, task_id, runtime_owner_id_, Now().Add(kLease));
    // A failed or refused renewal ends the heartbeat for good; there is no later retry.
    if (err || !renewed) return;
  }
}

void TaskRecorder::RecordDone(const std::string& job_id, const std::string& status, const Error& err) {
  std::string state;
  if (status == "done") {
    state = kSucceeded;
  } else if (status == "failed") {
    state = kFailed;
  } else if (status == "killed" || status == "interrupted") {
    state = kCancelled;
  } else {
    // Any other status leaves the task and its heartbeat running.
    return;
  }
  std::string task_id;
  {
    std::lock_guard lock(mu_);
    auto it = monitor_ids_.find(job_id);
    if (it == monitor_ids_.end()) return;
    task_id = it->second;
  }
  // Must come before the read below: a renewal raises the version and would make our own save
  // conflict.
  stopHeartbeat(task_id);
  const Context ctx = Background();
  // Each attempt reads the snapshot again, so the new version builds on what the other writer
  // left.
  for (int attempt = 0; attempt < kDoneAttempts; ++attempt) {
    Result<std::optional<TaskSnapshot>> got = store_->GetTask(ctx, project_dir_, task_id);
    if (!got.ok() || !*got) return;
    TaskSnapshot s = std::move(**got);
    // Another owner's task is not touched; one without an owner is completed.
    if (!s.RuntimeOwnerID.empty() && s.RuntimeOwnerID != runtime_owner_id_) return;
    s.State = state;
    s.Runtime = std::string(kExited);
    s.RuntimeLeaseUntil = Time();
    s.RuntimeOwnerID.clear();
    s.Version += 1;
    s.UpdatedAt = Now();
    s.ErrorSummary.clear();
    // Only a fixed code is kept; the text of err is not stored.
    if (err) s.ErrorCode = "job_failed";
    Error save = store_->SaveTask(ctx, project_dir_, s);
    if (!save) {
      TaskEvent e;
      e.Timestamp = s.UpdatedAt;
      e.EventType = "state_change";
      e.TaskID = task_id;
      e.JobID = s.JobID;
      e.SessionID = s.SessionID;
      e.State = state;
      e.Runtime = std::string(kExited);
      e.ErrorCode = s.ErrorCode;
      e.ErrorSummary = s.ErrorSummary;
      (void)store_->AppendAuditEvent(ctx, project_dir_, e);
      return;
    }
    // Only a version conflict is worth another read; other errors give up.
    if (!Is(save, ErrVersionConflict)) return;
  }
}

}  // namespace tw::taskmonitor
