#pragma once

// A Runtime is the live state of one open session inside a Service: the
// Session, its live transcript, a runtime epoch, a phase and an activity
// with a revision counter, and the binding of the one execution that holds
// commit authority. Executions (the session controller, the subagent
// transcript store) bind with BindExecution and commit through their
// generation; a generation that lost the binding is refused for good.
//
// Threads: every method may be called from any thread. mu_ guards phase,
// activity and the close fields and serialises every change of the
// execution binding; the binding pointer, revision, generation counter and
// cancelling flag are atomics. Lock order: the service's mutex before mu_,
// mu_ before the session's lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "session/session.h"

namespace tw::session {

class Service;

// The key of a live session.
struct SessionRef {
  std::string host_id;     // "hostId"
  std::string session_id;  // "sessionId"
  friend bool operator==(const SessionRef&, const SessionRef&) = default;
  friend auto operator<=>(const SessionRef&, const SessionRef&) = default;
};
TW_JSON_RECORD(SessionRef, TW_JSON_FIELD(host_id, "hostId"), TW_JSON_FIELD(session_id, "sessionId"));

// "idle", "running", "cancelling", "finalizing", "recovery_required", "closed".
using RuntimePhase = std::string;
inline constexpr std::string_view kPhaseIdle = "idle";
inline constexpr std::string_view kPhaseRunning = "running";
inline constexpr std::string_view kPhaseCancelling = "cancelling";
inline constexpr std::string_view kPhaseFinalizing = "finalizing";
inline constexpr std::string_view kPhaseRecoveryRequired = "recovery_required";
inline constexpr std::string_view kPhaseClosed = "closed";
// True for "running", "cancelling", "finalizing" and "recovery_required".
bool PhaseBusy(std::string_view phase);

struct RuntimeSnapshot {
  SessionRef ref;                            // "session"
  std::string epoch;                         // "runtimeEpoch"
  uint64_t activity_revision = 0;            // "activityRevision"
  RuntimePhase phase;                        // "phase"
  std::string activity;                      // "activity", omitted when empty
  std::optional<session::Snapshot> session;  // "sessionSnapshot" (its projection)
};
void WriteJson(json::Writer& w, const RuntimeSnapshot& s);

// What a bound execution offers the runtime.
class ExecutionControl {
 public:
  virtual ~ExecutionControl() = default;
  // True when the execution accepted a cancel request.
  virtual bool Cancel() = 0;
  virtual RuntimeSnapshot Snapshot() = 0;
};

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  // Builds the runtime and its live transcript (a TranscriptInitializationError,
  // logged, when the transcript cannot be built). Phase "idle", revision 1.
  static Result<std::shared_ptr<Runtime>> newRuntime(const std::string& host_id, const std::string& session_id,
                                                     std::shared_ptr<session::Session> session);
  ~Runtime();

  SessionRef Ref() const { return ref_; }
  std::shared_ptr<session::Session> Session() const { return session_; }
  std::shared_ptr<transcript::Projection> Transcript() const { return transcript_; }
  const std::string& Epoch() const { return epoch_; }
  uint64_t Revision() const { return revision_.load(); }

  RuntimeSnapshot Snapshot();
  RuntimeSnapshot StateSnapshot();
  RuntimeSnapshot ExecutionSnapshot();
  RuntimeSnapshot activitySnapshot() const;

  std::pair<transcript::FollowResponse, Error> FollowTranscript(const Context& ctx,
                                                                const transcript::FollowRequest& request);
  Error PublishTranscriptFrame(const turnevent::Envelope& envelope);

  // True when the bound execution accepted the cancel; the "cancelling" mark
  // is made at once or by a task of its own, never blocking the caller.
  bool Cancel();
  void RequireRecovery(const std::string& reason);
  // The execution of `generation` recovered (what it could not store is
  // stored after all): the runtime is idle again.
  void LeaveRecovery(uint64_t generation);
  // Ends followers and closes the session; ErrRuntimeBusy while a busy
  // execution is bound. A second close returns the first one's result.
  Error close(const Context& ctx);

  // Execution generations. 0 means refused.
  uint64_t BindExecution(std::shared_ptr<ExecutionControl> control);
  uint64_t ReplaceExecution(uint64_t generation, std::shared_ptr<ExecutionControl> control);
  std::pair<uint64_t, Result<Commit>> ReplaceExecutionAndCommit(uint64_t generation,
                                                                std::shared_ptr<ExecutionControl> control,
                                                                PreparedBatch& batch);
  bool ExecutionBound() const;
  bool OwnsExecution(uint64_t generation) const;
  bool BeginExecution(uint64_t generation, const std::string& activity);
  Result<Commit> CommitPreparedForExecution(uint64_t generation, PreparedBatch& batch);
  Result<Commit> CommitPreparedForTurn(uint64_t generation, const std::string& turn_id, PreparedBatch& batch);
  void UnbindExecution(uint64_t generation);
  void NoteExecution(uint64_t generation, const RuntimePhase& phase, const std::string& activity);
  bool FinishMaintenanceExecution(uint64_t generation);
  bool executionBusy() const;
  // Waits for cancel marks that had to wait for the runtime's mutex (tests).
  void waitTasksForTest() { tasks_.Wait(); }

 private:
  friend class Service;
  friend class Query;  // the idle guard holds mu_ while its maintenance runs
  struct executionBinding {
    uint64_t generation = 0;
    std::shared_ptr<ExecutionControl> control;
  };
  Runtime() = default;
  RuntimeSnapshot activityLocked() const;
  bool ownsLocked(uint64_t generation) const;
  void bumpLocked() { revision_.fetch_add(1); }
  void markCancel(const std::shared_ptr<executionBinding>& binding, uint64_t revision);

  SessionRef ref_;
  std::string epoch_;
  std::shared_ptr<session::Session> session_;
  std::shared_ptr<transcript::Projection> transcript_;
  std::weak_ptr<Service> owner_;  // set once at creation
  std::string instance_;          // guarded by the owner's mutex

  mutable std::mutex mu_;
  RuntimePhase phase_ = std::string(kPhaseIdle);  // guarded by mu_
  std::string activity_;                          // guarded by mu_
  bool close_started_ = false;                    // guarded by mu_
  std::shared_ptr<Notification> close_done_;      // guarded by mu_
  Error close_err_;                               // guarded by mu_
  std::atomic<uint64_t> revision_{0};
  std::atomic<std::shared_ptr<executionBinding>> execution_;
  std::atomic<uint64_t> bind_gen_{0};
  std::atomic<bool> canceling_{false};
  WaitGroup tasks_;  // cancel marks that waited for mu_
};

}  // namespace tw::session
