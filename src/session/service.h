#pragma once

// The Service owns the live sessions of one store root: at most one live
// Runtime per session, keyed by SessionRef. Front ends hold sessions
// through ClientBindings; a runtime whose last binding was released is
// retired 60 seconds later (fake clocks drive this in tests), or earlier
// when the idle runtimes weigh more than the idle budget (256 MiB, the
// service's own or a pool shared by several services). New sessions start
// as a PreparedRuntime that only its creator sees until Publish.
//
// Threads: any task may call any operation. mu_ guards every map and idle
// field; it is never held while a session is opened, flushed or closed, nor
// while waiting. Lock order: a PreparedRuntime's mutex before mu_, mu_
// before a runtime's mutex and before an IdlePool's mutex. Timer callbacks
// hand their work to tasks of the service; Shutdown waits for all of them.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "session/fork.h"
#include "session/persistence.h"
#include "session/query.h"
#include "session/runtime.h"

namespace tw::session {

class Service;
class Query;

inline constexpr int64_t kIdleBudgetBytes = 268'435'456;

// One idle budget for the idle runtimes of several services. Thread-safe.
class IdlePool {
 public:
  struct entry {
    std::weak_ptr<Service> service;
    std::shared_ptr<Runtime> runtime;
    int64_t bytes = 0;
    uint64_t order = 0;
    uint64_t epoch = 0;  // the service's idle stamp of the runtime
  };
  // Stores the runtime's entry and returns the entries evicted to stay
  // within the budget, oldest first (the new one included when needed).
  std::vector<entry> add(const std::shared_ptr<Service>& service, const std::shared_ptr<Runtime>& runtime,
                         int64_t bytes, uint64_t epoch);
  void remove(const Runtime* runtime);
  int64_t used() const;

 private:
  mutable std::mutex mu_;
  std::map<const Runtime*, entry> entries_;  // guarded by mu_
  int64_t used_ = 0;                         // guarded by mu_
  uint64_t clock_ = 0;                       // guarded by mu_
};

// The creator's handle of a created, not yet published runtime.
class PreparedRuntime {
 public:
  std::shared_ptr<session::Runtime> Runtime() const { return runtime_; }

 private:
  friend class Service;
  std::weak_ptr<Service> service_;
  std::shared_ptr<session::Runtime> runtime_;
  std::string instance_;
  std::mutex mu_;
  bool published_ = false;  // guarded by mu_
  bool discarded_ = false;  // guarded by mu_
};

class ClientBinding;

// The owning handle of a published runtime.
class RuntimeOwner {
 public:
  std::shared_ptr<session::Runtime> Runtime() const { return runtime_; }
  Result<std::shared_ptr<ClientBinding>> Bind() const;
  Error Close(const Context& ctx) const;

 private:
  friend class Service;
  std::shared_ptr<Service> service_;
  std::shared_ptr<session::Runtime> runtime_;
  std::string instance_;
};

// One front end's hold on a runtime, live until its first Release.
class ClientBinding {
 public:
  std::shared_ptr<session::Runtime> Runtime() const { return runtime_; }
  // Runs the release once; every call returns that result.
  Error Release(const Context& ctx);

 private:
  friend class Service;
  std::shared_ptr<Service> service_;
  std::shared_ptr<session::Runtime> runtime_;
  std::once_flag once_;
  Error err_;
};

struct CopyRequest {
  SessionRef source;
  std::string child_id;
  std::string operation_id;  // required
  std::string cwd;
};
struct CopyResult {
  SessionRef child;
};
// Whether the child directory's "copy-receipt.json" records this copy; a
// missing receipt is a not-exist error.
Result<bool> copyChildMatches(const std::string& child_dir, const std::string& source_id,
                              const std::string& operation_id);

struct ObserveResult {
  std::optional<RuntimeSnapshot> runtime;  // "runtime"
  EventPage events;                        // "events"
};

struct CancelReceipt {
  SessionRef ref;                  // "session"
  bool accepted = false;           // "accepted"
  std::string runtime_epoch;       // "runtimeEpoch", omitted when empty
  uint64_t activity_revision = 0;  // "activityRevision", omitted when 0
  RuntimePhase phase;              // "phase"
};
TW_JSON_RECORD(CancelReceipt, TW_JSON_FIELD(ref, "session"), TW_JSON_FIELD(accepted, "accepted"),
               TW_JSON_FIELD(runtime_epoch, "runtimeEpoch", json::OmitEmpty),
               TW_JSON_FIELD(activity_revision, "activityRevision", json::OmitEmpty), TW_JSON_FIELD(phase, "phase"));

class Service : public std::enable_shared_from_this<Service> {
 public:
  friend class ClientBinding;
  // Fails with "session: host id and persistence are required".
  static Result<std::shared_ptr<Service>> NewService(const std::string& host_id,
                                                     std::shared_ptr<FilesystemPersistence> persistence,
                                                     Clock& clock = RealClock());
  ~Service();

  const std::string& HostID() const { return host_id_; }
  const std::shared_ptr<FilesystemPersistence>& Persistence() const { return persistence_; }
  // Call right after NewService, before any runtime goes idle.
  void UseIdlePool(std::shared_ptr<IdlePool> pool) { idle_pool_ = std::move(pool); }
  void MetadataOnlyListings();
  // History preparation then yields to the coordinator's foreground readers,
  // and listings never schedule metadata rebuilds.
  void ConfigureHistoryMaintenance(std::shared_ptr<historywork::Coordinator> coordinator);
  std::shared_ptr<session::Query> Query() const { return query_; }

  Result<std::shared_ptr<PreparedRuntime>> PrepareCreate(const Context& ctx, const CreateOptions& opts);
  Result<RuntimeOwner> Publish(const std::shared_ptr<PreparedRuntime>& prepared);
  Error Discard(const Context& ctx, const std::shared_ptr<PreparedRuntime>& prepared);
  Result<std::shared_ptr<session::Runtime>> Create(const Context& ctx, const CreateOptions& opts);
  Result<RuntimeOwner> Owner(const std::shared_ptr<session::Runtime>& runtime);

  Result<std::shared_ptr<ClientBinding>> Open(const Context& ctx, const std::string& host_id,
                                              const std::string& session_id);
  // The display view of a session through the query handle (recent.cpp).
  Result<SessionOpenView> OpenSession(const Context& ctx, const std::string& host_id, const std::string& session_id);
  // Binds one client to the session's writer runtime (opened or reused);
  // the caller releases the binding.
  Result<std::shared_ptr<ClientBinding>> EnsureExecution(const Context& ctx, const std::string& host_id,
                                                         const std::string& session_id) {
    return Open(ctx, host_id, session_id);
  }
  // The active runtime; null for none or an invalid reference.
  std::shared_ptr<session::Runtime> Runtime(const std::string& host_id, const std::string& session_id);
  Result<std::shared_ptr<ClientBinding>> Bind(const std::shared_ptr<session::Runtime>& runtime);

  Result<std::string> SessionDir(const Context& ctx, const std::string& host_id, const std::string& session_id);
  // A page error is returned together with what was filled.
  std::pair<ObserveResult, Error> Observe(const Context& ctx, const std::string& host_id, const std::string& session_id,
                                          uint64_t after, int limit);
  Result<RuntimeSnapshot> Cancel(const std::string& host_id, const std::string& session_id);
  std::pair<CancelReceipt, Error> CancelSession(const std::string& host_id, const std::string& session_id);
  Result<uint64_t> Flush(const Context& ctx, const std::string& host_id, const std::string& session_id);
  Error Close(const Context& ctx, const std::string& host_id, const std::string& session_id);
  bool Detach(const std::shared_ptr<session::Runtime>& runtime);

  // Titles, model, export, import, delete, copy and subagent sessions
  // (service_lifecycle.cpp). Each works on the live runtime's session when
  // there is one, else opens the session itself.
  Error SetTitle(const Context& ctx, const SessionRef& ref, const std::string& title);
  Error SetTitleIfSequence(const Context& ctx, const SessionRef& ref, uint64_t expected, const std::string& title);
  Error SetModel(const Context& ctx, const SessionRef& ref, const std::string& model_ref,
                 const std::string& model_identity);
  Error Export(const Context& ctx, const SessionRef& ref, const std::string& destination);
  Error TryExportCold(const Context& ctx, const SessionRef& ref, const std::string& destination);
  Result<SessionRef> Import(const Context& ctx, const std::string& source);
  Result<SessionRef> ImportWithHeader(const Context& ctx, const std::string& source, const ImportSettings& settings);
  Error Delete(const Context& ctx, const SessionRef& ref);
  Result<CopyResult> CopySession(const Context& ctx, const CopyRequest& req);
  Result<bool> CopyOperationMatches(const Context& ctx, const SessionRef& child, const std::string& source_id,
                                    const std::string& operation_id);
  // The nested service of the subagent sessions (".subagents"), made once.
  Result<std::shared_ptr<Service>> Subagents();
  Error DeleteSubagents(const Context& ctx, const std::string& parent_id);

  // Forks of a live session (service_fork.cpp): Fork cuts at the end of a
  // completed turn, Rewind just before its start, Branch at the execution
  // snapshot's sequence. The child is opened as a live runtime (no binding).
  Result<std::shared_ptr<session::Runtime>> Fork(const Context& ctx, const std::string& host_id,
                                                 const std::string& session_id, const std::string& turn_id,
                                                 const std::string& child_id);
  Result<std::shared_ptr<session::Runtime>> Branch(const Context& ctx, const std::string& host_id,
                                                   const std::string& session_id, const std::string& child_id);
  Result<std::shared_ptr<session::Runtime>> Rewind(const Context& ctx, const std::string& host_id,
                                                   const std::string& session_id, const std::string& turn_id,
                                                   const std::string& child_id);
  // Fork targets and forks by turn, repeatable with one operation id.
  Result<ForkTargetSet> ForkTargetSetFor(const Context& ctx, const SessionRef& ref);
  Result<ForkResult> CreateFork(const Context& ctx, const ForkRequest& req);
  Error CloseAll(const Context& ctx);
  Error Shutdown(const Context& ctx);
  // For a process about to exit: the sessions open now (and those of the
  // subagent service) leave their recovery checkpoints to the next open
  // (Session::leaveRecoveryToNextOpen), so that releasing and closing them
  // costs their logs' flush and nothing that a reader can rebuild.
  void LeaveRecoveryToNextOpen();

  // Idle retirement (exposed for the runtime and for tests).
  void scheduleIdleRetirement(const std::shared_ptr<session::Runtime>& runtime);
  Error retireIfUnboundAt(const Context& ctx, const std::shared_ptr<session::Runtime>& runtime, uint64_t stamp);
  Error closeRuntime(const Context& ctx, const std::shared_ptr<session::Runtime>& runtime, const std::string& instance,
                     bool force);
  Result<std::shared_ptr<session::Runtime>> openRuntime(const Context& ctx, const std::string& host_id,
                                                        const std::string& session_id);
  // Waits until the tasks started by timers have ended (tests).
  void waitTasks() { tasks_.Wait(); }
  // Idle runtimes' recorded weight, for tests.
  int64_t idleUsed() const;
  // Replaces the cache weight of runtimes (tests of the budget).
  void setWeightForTest(std::function<int64_t(const session::Runtime&)> fn) { weight_fn_ = std::move(fn); }

 private:
  struct prepareAttempt {
    std::shared_ptr<Notification> done = std::make_shared<Notification>();
  };
  Service() = default;
  Error validate(const SessionRef& ref) const;
  bool activeLocked(const session::Runtime* rt) const;
  void removeIdleCacheLocked(const session::Runtime* rt, bool stop_timer);
  void finishPrepare(const SessionRef& ref);
  Error releaseBinding(const Context& ctx, const std::shared_ptr<session::Runtime>& runtime);
  Error closeAll(const Context& ctx, bool force);
  Result<std::shared_ptr<session::Runtime>> forkAt(const Context& ctx, const std::shared_ptr<session::Runtime>& source,
                                                   uint64_t cut, const std::string& child_id);
  Result<Projection> forkTurnProjection(const Context& ctx, const SessionRef& ref);
  struct forkParent {
    std::shared_ptr<session::Session> session;
    bool opened = false;  // opened for reading here: closed by the caller
  };
  Result<forkParent> forkSource(const Context& ctx, const SessionRef& ref);
  Error setTitle(const Context& ctx, const SessionRef& ref, std::optional<uint64_t> expected, const std::string& title);

  std::string host_id_;
  std::shared_ptr<FilesystemPersistence> persistence_;
  Clock* clock_ = nullptr;
  std::shared_ptr<IdlePool> idle_pool_;
  std::shared_ptr<session::Query> query_;
  std::function<int64_t(const session::Runtime&)> weight_fn_;

  mutable std::mutex mu_;
  std::map<SessionRef, std::shared_ptr<session::Runtime>> active_;               // guarded by mu_
  std::map<SessionRef, Error> closed_;                                           // guarded by mu_
  std::map<SessionRef, prepareAttempt> preparing_;                               // guarded by mu_
  std::map<const session::Runtime*, int> bindings_;                              // guarded by mu_
  std::map<const session::Runtime*, std::shared_ptr<Notification>> retiring_;    // guarded by mu_
  std::map<const session::Runtime*, bool> retire_idle_;                          // guarded by mu_
  std::map<const session::Runtime*, std::shared_ptr<TimerHandle>> idle_timers_;  // guarded by mu_
  std::map<const session::Runtime*, int64_t> idle_weight_;                       // guarded by mu_
  std::map<const session::Runtime*, uint64_t> idle_order_;                       // guarded by mu_
  int64_t idle_used_ = 0;                                                        // guarded by mu_
  uint64_t idle_clock_ = 0;                                                      // guarded by mu_
  int64_t idle_budget_ = kIdleBudgetBytes;
  Duration idle_ttl_ = std::chrono::seconds(60);
  std::shared_ptr<Service> subagents_;  // guarded by mu_
  bool shutdown_ = false;               // guarded by mu_
  WaitGroup tasks_;                     // idle-timer retirements
};

}  // namespace tw::session
