#pragma once

// Background jobs: work that runs beside the agent's turns. A job is a
// caller's function (context, output writer) -> (result text, error) run on
// a thread of its own; everything it writes passes the secret mask into an
// in-memory tail (64 KiB) and a log file, and when it ends the manager keeps
// its status, a completion note for the model and a notice for the user.
// The manager never starts processes: cancelling a job's context is how a
// job is stopped.
//
// Each job leaves a log (<id>.log) and a JSON record (<id>.json) in its
// session's artifact directory: the "jobs" directory of the bound session
// directory, or a private temporary root until the session is bound. A
// restarted process recovers the records of a session at its first bind.
//
// Lock order: the observers' mutex, then the manager's mutex, then job
// mutexes (several only in ascending id order), then the event queue's. No
// lock is held while a job function, the sink, the task recorder, a cancel
// function or a subscriber runs.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "event/event.h"
#include "event/sink.h"
#include "evidence/evidence.h"

namespace tw::jobs {

inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusDone = "done";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusKilled = "killed";
inline constexpr std::string_view kStatusInterrupted = "interrupted";

inline constexpr std::string_view kLifetimeRuntimeBound = "runtime_bound";
inline constexpr std::string_view kLifetimeSessionProcess = "session_process";

// "background task admission is paused for model configuration replacement"
extern const Error kErrAdmissionPaused;

// What a job writes its output to. Never fails.
using OutputWriter = std::function<void(std::string_view)>;
// A job's work. It must end soon after its context ends.
using JobFunc = std::function<std::pair<std::string, Error>(const Context& ctx, const OutputWriter& out)>;

// Records jobs in the task monitor.
class TaskRecorder {
 public:
  virtual ~TaskRecorder() = default;
  virtual void RecordStart(const std::string& id, const std::string& kind, const std::string& label) = 0;
  virtual void RecordDone(const std::string& id, const std::string& status, const Error& err) = 0;
  // Empty when the recorder has no runtime owner.
  virtual std::string RuntimeOwnerID() { return ""; }
};

// A running job in lists.
struct View {
  std::string id;
  std::string kind;
  std::string label;
  std::string status;
  int64_t started_at = 0;  // Unix milliseconds
  friend bool operator==(const View&, const View&) = default;
};

struct JobResult {
  std::string id;
  std::string kind;
  std::string label;
  std::string status;
  std::string output;
};

struct TeardownJob {
  std::string id;
  std::string kind;
  std::string label;
  Duration waited{};
};

struct TeardownResult {
  std::vector<TeardownJob> timed_out;
  bool HasTimedOut() const { return !timed_out.empty(); }
};

struct RuntimeState {
  std::string session_id;
  std::string job_id;
  uint64_t revision = 0;
  int running = 0;
};

class Job;
class Manager;
namespace internal {
void NoteArtifactErr(Job& job, std::string_view message);
}  // namespace internal
// The context key of the job a job function runs for.
const ContextKey<std::shared_ptr<Job>>& kJobCtxKey();

// What a session's destroy waits for.
struct SessionTeardown {
  std::string session_id;
  struct Target {
    TeardownJob info;
    std::shared_ptr<Notification> done;
  };
  std::vector<Target> targets;
  bool Async() const { return !targets.empty(); }
};

struct ManagerOptions {
  Duration stalled_warning{};  // <= 0: no stall monitor
  // Whether this process holds the writer of a session directory (recovery).
  std::function<bool(const std::string& session_dir)> session_ownership_probe;
  // Called with every started job's done notification.
  std::function<void(std::shared_ptr<Notification>)> on_job_start;
  Clock* clock = nullptr;  // null: the real clock
};

// One job. ID, Kind and Label never change.
class Job {
 public:
  const std::string& ID() const { return id_; }
  const std::string& Kind() const { return kind_; }
  const std::string& Label() const { return label_; }
  std::string SessionID() const;
  std::string Status() const;
  bool Finished() const { return done_->HasBeenNotified(); }
  std::shared_ptr<Notification> Done() const { return done_; }

 private:
  friend class Manager;
  friend void internal::NoteArtifactErr(Job& job, std::string_view message);
  Job() = default;

  std::string lifetime_;
  std::string id_, kind_, label_;
  mutable std::mutex mu_;
  std::string session_id_;   // guarded by mu_
  std::string tail_;         // guarded by mu_: its last 64 KiB count
  int64_t written_ = 0;      // guarded by mu_: bytes ever appended to the tail
  int64_t read_offset_ = 0;  // guarded by mu_: log offset, or bytes written when there is no log
  std::string status_;       // guarded by mu_
  int64_t started_at_ = 0, finished_at_ = 0, activity_at_ = 0;  // guarded by mu_
  bool stalled_ = false;                                        // guarded by mu_
  std::string text_;                                            // guarded by mu_: result text kept when there is no log
  bool returned_ = false;                                       // guarded by mu_
  bool text_read_ = false;                                      // guarded by mu_
  std::function<void()> cancel_;
  std::shared_ptr<Notification> done_;
  std::string artifact_path_, artifact_meta_path_, artifact_status_;  // guarded by mu_
  int artifact_fd_ = -1;                                              // guarded by mu_
  bool artifact_complete_ = false;                                    // guarded by mu_
  std::string artifact_err_;                                          // guarded by mu_
  bool tombstone_ = false;
  evidence::ChildEvidenceSummary evidence_;         // guarded by mu_
  bool evidence_committed_ = false;                 // guarded by mu_
  std::optional<event::ShellExecution> execution_;  // guarded by mu_
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  ~Manager();

  // Starting. The Try forms return the refusal; the others record it as a
  // failed "invalid-N" job and return that.
  Result<std::shared_ptr<Job>> TryStartSessionProcess(std::string_view session, std::string_view kind,
                                                      std::string_view label, JobFunc fn);
  Result<std::shared_ptr<Job>> TryStartForSession(std::string_view session, std::string_view kind,
                                                  std::string_view label, JobFunc fn);
  std::shared_ptr<Job> StartSessionProcess(std::string_view session, std::string_view kind, std::string_view label,
                                           JobFunc fn);
  std::shared_ptr<Job> StartForSession(std::string_view session, std::string_view kind, std::string_view label,
                                       JobFunc fn);
  struct Reservation {
    std::function<void()> release;
    int count = 0;
    bool ok = false;
  };
  Reservation ReserveStartForSession(std::string_view session, std::string_view kind, int limit);

  void SetTaskRecorder(std::shared_ptr<TaskRecorder> recorder);
  void SetSink(event::SinkPtr sink, std::shared_ptr<TaskRecorder> recorder_if_none);
  Duration TeardownGrace() const { return teardown_grace_; }
  std::string ActiveSessionID() const;
  void Emit(event::Event e);
  const std::string& OwnerID() const { return owner_id_; }
  const std::string& TempRoot() const { return temp_root_; }

  // Binding and life events.
  Error BindSession(std::string_view session, std::string_view session_dir);
  void SetActiveSession(std::string_view session);
  Result<std::function<void()>> BeginReplacement(std::string_view session);
  bool ReplacementInProgress() const;
  std::vector<View> BlockingJobs(std::string_view session) const;
  SessionTeardown BeginDestroySession(std::string_view session);
  TeardownResult WaitTeardown(const Context& ctx, const SessionTeardown& teardown, Duration timeout);
  bool IsDestroying(std::string_view session) const;
  void FinishDestroySession(std::string_view session);
  void Close();
  TeardownResult CloseWithGrace(Duration grace);
  void CloseAsync();

  // Output, waiting, killing.
  struct Output {
    std::string text;
    std::string status;
    bool found = false;
  };
  Output OutputForSession(std::string_view session, std::string_view id);
  std::vector<JobResult> WaitForSession(const Context& ctx, std::string_view session,
                                        const std::vector<std::string>& ids, int timeout_seconds);
  bool KillForSession(std::string_view session, std::string_view id);
  std::vector<View> RunningForSession(std::string_view session) const;
  std::vector<View> Running() const { return RunningForSession(""); }
  bool HasUnfinishedForSession(std::string_view session) const;
  std::string DrainCompletedNoteForSession(std::string_view session);
  std::optional<JobResult> InspectForSession(std::string_view session, std::string_view id);
  void SetExecution(const Context& ctx, const event::ShellExecution* descriptor);
  std::optional<event::ShellExecution> ExecutionForSession(std::string_view session, std::string_view id);
  std::vector<std::string> PendingEvidenceJobIDsForSession(std::string_view session);
  struct Lease {
    std::vector<evidence::Receipt> receipts;
    std::string workspace_root;
    bool ok = false;
  };
  Lease TryLeaseEvidenceForSession(std::string_view session, std::string_view id);
  // The same without the found flag.
  Lease LeaseEvidenceForSession(std::string_view session, std::string_view id) {
    Lease l = TryLeaseEvidenceForSession(session, id);
    l.ok = false;
    return l;
  }
  void CommitEvidenceForSession(std::string_view session, std::string_view id);
  std::string TaskRuntimeOwnerID();
  std::pair<RuntimeState, std::function<void()>> SubscribeRuntime(std::string_view session,
                                                                  std::function<void(RuntimeState)> callback);

 private:
  friend std::shared_ptr<Manager> NewManager(event::SinkPtr sink, ManagerOptions opts);
  struct Subscription;
  Manager() = default;

  Result<std::shared_ptr<Job>> Start(std::string_view session, std::string_view kind, std::string_view label,
                                     std::string_view lifetime, JobFunc fn);
  std::shared_ptr<Job> StartInvalid(std::string_view session, std::string_view kind, std::string_view label,
                                    const Error& refusal);
  void RunJob(std::shared_ptr<Job> job, JobFunc fn, Context run_ctx);
  void MonitorStalled(std::shared_ptr<Job> job);
  std::string RecordCompletion(const std::shared_ptr<Job>& job, const std::string& status, const Error& err);
  void RecordStalled(const std::string& session, const std::string& id, const std::string& kind,
                     const std::string& label);
  bool ShownLocked(const std::string& session) const;
  void EmitIfShown(const std::string& session, event::Event e);
  void DrainEvents();
  std::shared_ptr<TaskRecorder> BoundRecorder() const;
  void NotifyRuntime(const std::string& session, const std::string& id);
  int RunningCount(const std::string& session) const;

  // Artifacts.
  std::string ArtifactDirLocked(const std::string& session) const;
  void OpenArtifactLocked(const std::string& session, const std::string& id, Job& job);
  Error WriteJobMetaLocked(Job& job, const std::string& status);
  std::string ArtifactTargetDirForJob(const Job& job) const;
  Error MoveArtifactToDirLocked(Job& job, const std::string& dir);
  Error MigrateArtifactDirForSession(const std::string& source_session, bool blank_source, const std::string& from,
                                     const std::string& to);
  std::vector<std::shared_ptr<Job>> AdoptUnscopedJobsLocked(const std::string& session);
  void RecordArtifactMigrationError(const std::string& session, const Error& err);
  Error LoadSessionArtifacts(const std::string& session, const std::string& session_dir, const std::string& dir);
  std::shared_ptr<Job> Find(std::string_view session, std::string_view id) const;
  std::shared_ptr<Job> FindLocked(const std::string& session, const std::string& id) const;
  std::vector<std::shared_ptr<Job>> MatchingLocked(const std::string& session) const;
  void EmitTeardownTimeout(const std::string& what, const std::vector<TeardownJob>& list);
  void ReleaseOwner();

  Clock* clock_ = nullptr;
  ManagerOptions opts_;

  std::mutex event_mu_;
  std::vector<event::Event> event_queue_;  // guarded by event_mu_
  bool event_paused_ = false;              // guarded by event_mu_
  bool event_draining_ = false;            // guarded by event_mu_

  mutable std::shared_mutex binding_mu_;
  event::SinkPtr sink_;                          // guarded by binding_mu_
  std::shared_ptr<TaskRecorder> task_recorder_;  // guarded by binding_mu_

  mutable std::mutex observers_mu_;
  uint64_t revision_ = 0;                                        // guarded by observers_mu_
  uint64_t next_subscription_ = 0;                               // guarded by observers_mu_
  std::map<uint64_t, std::shared_ptr<Subscription>> listeners_;  // guarded by observers_mu_

  Context root_;
  std::function<void()> cancel_root_;
  WaitGroup wg_;
  std::string owner_id_;
  std::once_flag owner_released_;

  mutable std::mutex mu_;
  bool replacing_ = false;                                      // guarded by mu_
  int64_t seq_ = 0;                                             // guarded by mu_
  std::map<std::string, std::shared_ptr<Job>> jobs_;            // guarded by mu_
  std::vector<std::string> order_;                              // guarded by mu_
  std::vector<std::pair<std::string, std::string>> completed_;  // guarded by mu_: (session, text)
  std::string active_;                                          // guarded by mu_
  std::set<std::string> destroying_;                            // guarded by mu_
  std::map<std::string, std::string> artifact_dirs_;            // guarded by mu_
  std::map<std::string, bool> loaded_;                          // guarded by mu_
  std::string temp_root_;
  std::map<std::string, int> reservations_;  // guarded by mu_
  Duration teardown_grace_ = std::chrono::seconds(15);
};

std::shared_ptr<Manager> NewManager(event::SinkPtr sink, ManagerOptions opts = {});

// Contexts.
Context WithManager(const Context& ctx, std::shared_ptr<Manager> m);
Context WithoutManager(const Context& ctx);
std::shared_ptr<Manager> FromContext(const Context& ctx);
Context WithSession(const Context& ctx, std::string_view session);
std::string SessionFromContext(const Context& ctx);

// The "jobs" directory of a session directory (empty for a blank one).
std::string ArtifactDir(std::string_view session_dir);

// One job record of a session's artifact directory as listings show it.
struct ArtifactView {
  std::string ID;
  std::string Kind;
  std::string Status;
  int64_t StartedAt = 0;  // Unix milliseconds
  int64_t FinishedAt = 0;
  // The job has ended ("done", "failed", "killed" or "interrupted"), its
  // record says its output is complete without an error, and its log file
  // (the last element of the recorded log path, looked up in the job
  // directory only) is there as a regular file.
  bool ArtifactComplete = false;
  friend bool operator==(const ArtifactView&, const ArtifactView&) = default;
};
// The job records ("*.json" files) of the session directory's artifact
// directory, the latest start first, equal starts by id. A blank session
// directory or a missing artifact directory gives none; a record that
// cannot be read or decoded fails the whole listing; records with a blank
// id are left out.
Result<std::vector<ArtifactView>> ListArtifactViews(std::string_view session_dir);
// Whether an owner id belongs to a live manager of this process.
bool ManagerOwnerIsLive(std::string_view owner_id);
// The path-segment rule for session ids ("parentSession") and kinds ("kind").
Error ValidatePathSegment(std::string_view name, std::string_view text, bool allow_empty);

// A runtime's hold on a shared manager; the last release closes it.
class SessionBackgroundScope {
 public:
  // `workspace_lease` is the runtime's workspace lease owner, only carried.
  SessionBackgroundScope(std::shared_ptr<Manager> manager, std::shared_ptr<void> workspace_lease = nullptr)
      : manager_(std::move(manager)), workspace_lease_(std::move(workspace_lease)) {}
  Error Acquire();
  void Release(bool async);
  // A replacement runtime taking over: notices go to its sink; its recorder
  // is used only when none is bound yet.
  void Bind(event::SinkPtr sink, std::shared_ptr<TaskRecorder> recorder) {
    manager_->SetSink(std::move(sink), std::move(recorder));
  }
  std::shared_ptr<Manager> manager() const { return manager_; }
  std::shared_ptr<void> workspace_lease() const { return workspace_lease_; }

 private:
  std::shared_ptr<Manager> manager_;
  std::shared_ptr<void> workspace_lease_;
  std::mutex mu_;
  int refs_ = 1;         // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace tw::jobs
