#pragma once

// The session controller: exactly one per open session, the one writer of
// its durable session. Runtime assembly hands New everything a session
// needs in one Options record; New never fails. The controller binds its
// session through the session service (a client binding on the session's
// runtime, commit authority through an execution generation), creates,
// opens and replaces sessions (/new, /clear), fires the session hooks,
// runs turns one at a time and closes once, after the running turn.
//
// It is installed as the agent's session checkpointer and recorders: every
// committed batch of messages becomes "message/complete" events of one
// session batch, an edited message a "message/upsert" event, and the
// checkpoints before a model request or a top-level tool flush the session.
//
// Front ends hold it through the role interfaces of session_api.h.
//
// Threads: every public operation may be called from any thread. Each
// sub-record carries its own lock (owners.h); the controller's locks are
// ranked in base/lock_rank.h: sessionInitMu_, permissionMu_, snapshotMu_,
// mu_ (the turn loop, short sections only), promptResolveMu_,
// permissionStateMu_, v3BindingMu_; commitMu_ serialises durable batches and
// is never taken while mu_ is held. Sinks and the execution binding hold
// the controller weakly.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/services.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "control/checkpoints.h"
#include "control/goal_usage_tee.h"
#include "control/owners.h"
#include "control/session_api.h"
#include "event/sink.h"
#include "memory/queue.h"
#include "sandbox/shell.h"
#include "sessioncontext/sessioncontext.h"
#include "sessiontemp/sessiontemp.h"

namespace tw::agent {
class Agent;
class Session;
}  // namespace tw::agent
namespace tw::checkpoint {
class ConversationApplier;
class MutationObserver;
struct Options;
class Store;
}  // namespace tw::checkpoint
namespace tw::event {
struct Event;
}  // namespace tw::event
namespace tw::hook {
class Runner;
}  // namespace tw::hook
namespace tw::jobs {
class Manager;
class SessionBackgroundScope;
}  // namespace tw::jobs
namespace tw::persistentshell {
class Manager;
}  // namespace tw::persistentshell
namespace tw::provider {
struct Message;
class Resolver;
}  // namespace tw::provider
namespace tw::session {
class ExecutionControl;
struct Batch;
class ClientBinding;
class Runtime;
class Service;
class Session;
struct Commit;
}  // namespace tw::session
namespace tw::permission {
class Gate;
}  // namespace tw::permission
namespace tw::sandbox {
class WritableRootSet;
}  // namespace tw::sandbox

namespace tw::control {

// "cannot start a new session while a turn is running".
extern const Error kErrRotationTurnRunning;
// "turn already running".
extern const Error kErrTurnAlreadyRunning;
// "session runtime is not attached".
extern const Error kErrSessionNotAttached;

// What runtime assembly hands New.
struct Options {
  // The front end's chain; wrapped in a goal usage tee unless it is one.
  event::SinkPtr sink;
  // The turn runner and the executor agent behind it (both may be absent).
  std::shared_ptr<agent::Runner> runner;
  std::shared_ptr<agent::Agent> executor;
  AuthenticationState authentication;  // an empty status is "ready"
  std::function<AuthenticationState(const std::string&)> authentication_for_model;
  std::shared_ptr<permission::Gate> gate;
  std::string label;
  std::string model_ref;
  std::string model_selection_identity;
  std::shared_ptr<provider::Resolver> provider_resolver;
  std::string system_prompt;  // the base prompt of a new conversation
  std::string agent_preset;   // "" for the default preset
  std::string preset_prompt;
  bool disable_runtime_context = false;
  std::string session_dir;
  std::shared_ptr<session::Service> session_service;
  std::shared_ptr<session::Service> session_create_service;  // none: session_service
  std::shared_ptr<session::Runtime> session_runtime;         // bound at construction when given
  bool exclusive_session = false;
  std::string mcp_host_profile;  // kept only when "interactive-v1" or "desktop-apps-2026-01-26-v1"
  std::shared_ptr<hook::Runner> hooks;
  std::function<void()> cleanup;  // run once when the controller is finalised
  // The runtime's background scope; the controller holds one reference and
  // releases it when it is finalised.
  std::shared_ptr<jobs::SessionBackgroundScope> background;
  // The session's temporary-directory and persistent-shell managers (either
  // may be missing). The controller takes an owner reference on each in New
  // and gives it back in Close; the last owner's release removes the
  // directories and ends the shell.
  sessiontemp::Manager session_temp;
  std::shared_ptr<persistentshell::Manager> persistent_shell;
  std::string workspace_root;
  sessioncontext::Sections session_context;
  sandbox::Shell shell;
  std::shared_ptr<sandbox::WritableRootSet> writable_roots;
  bool bash_sandbox_enforced = false;
  std::function<Result<SessionRotationPlan>(const Context&, const SessionRotationRequest&)> on_session_rotation;
};
using ControllerOptions = Options;

class Controller : public SessionLifecycle,
                   public IdentityLifecycle,
                   public PublishedRuntimeStateReader,
                   public RewindAPI,
                   public memory::Queue,
                   public agent::SessionCheckpointer,
                   public agent::SessionEventRecorder,
                   public agent::SessionMessageMutationRecorder,
                   public agent::SessionCacheIdentity,
                   public std::enable_shared_from_this<Controller> {
 public:
  // A controller on a bare writable session, not exclusive: batches are
  // committed straight to that session (null: nothing is recorded). The
  // agent is attached with SetAgent.
  explicit Controller(std::shared_ptr<session::Session> session);
  ~Controller() override;
  // A fully wired controller; never fails.
  static std::shared_ptr<Controller> New(Options options);
  void SetAgent(std::shared_ptr<agent::Agent> agent);

  // The head of the controller's sink chain: inbox sink, turn event sink,
  // goal usage tee, then the front end's chain.
  event::SinkPtr Sink() const;
  event::SinkPtr AgentSink() { return Sink(); }
  const std::shared_ptr<GoalUsageTee>& GoalUsage() const { return goal_usage_tee_; }
  std::string MCPHostProfile() const { return mcp_host_profile_; }
  AuthenticationState Authentication() const { return authentication_.state(); }
  // The owned managers; missing ones once the controller is finalised.
  const sessiontemp::Manager& SessionTemp() const { return session_temp_; }
  const std::shared_ptr<persistentshell::Manager>& PersistentShell() const { return persistent_shell_; }
  void ApplyHeadlessApprovalMode(std::string_view mode);
  std::string ToolApprovalMode() const { return approval_.mode(); }

  // Runs one turn: refused when closed, while the session changes, while
  // recovery is required or while another turn runs; binds a fresh session
  // first when an exclusive controller has none; fires the session start
  // once; a blocked prompt hook keeps the turn from running.
  Error Run(const Context& ctx, std::string_view prompt);
  // Cancels the running turn.
  void Cancel();
  // Ready once finalisation has completed.
  std::shared_ptr<Notification> Closed() const { return close_finalized_; }
  // The turn loop's phase.
  std::string Phase() const;
  // The execution generation under which the controller commits.
  uint64_t ExecutionGeneration() const { return execution_generation_.load(); }

  // SessionLifecycle.
  SessionDestroyHandle BeginDestroySession(const std::string& session_id) override;
  sandbox::Shell BoundShell() const override { return shell_; }
  Error ClearSession() override;
  void Close() override;
  void CloseAfterDestroy() override;
  agent::ContextMaintenanceSnapshot ContextMaintenanceSnapshot() const override;
  Result<session::SessionRef> EnsureSession(const Context& ctx, const session::CreateOptions& options) override;
  bool ImageInputEnabled() const override { return false; }
  std::vector<jobs::View> Jobs() const override;
  std::string Label() const override { return label_; }
  std::string ModelRef() const override { return model_ref_; }
  Error NewSession() override;
  std::vector<provider::Descriptor> ProviderCatalog() const override;
  void ReleaseResources() override;
  event::RuntimeStateSnapshot RuntimeStateSnapshot() override;
  std::string SessionDir() const override { return session_dir_; }
  std::string SessionRoute() const override;
  Error Snapshot() override;
  std::string WorkspaceRoot() const override { return workspace_root_; }

  // IdentityLifecycle.
  Result<session::SessionRef> BindFreshSession(const Context& ctx, const std::string& session_id) override;
  Result<session::SessionRef> BindFreshSessionWithOptions(const Context& ctx, const session::CreateOptions& options);
  Error InitializeEmptySession(const Context& ctx, const session::SessionRef& ref) override;
  Result<session::SessionRef> OpenSession(const Context& ctx, const session::SessionRef& ref) override;
  Result<session::SessionRef> OpenSessionFromService(const Context& ctx,
                                                     const std::shared_ptr<session::Service>& service,
                                                     const session::SessionRef& ref) override;
  std::pair<session::SessionRef, bool> SessionRef() const override;
  std::shared_ptr<session::Service> SessionService() const override;
  std::shared_ptr<session::Service> SessionCreationService() const;
  bool UsesExclusiveSession() const override;
  // Gives the session binding up (service and flag stay).
  Error ReleaseSessionRuntimeBinding();

  // PublishedRuntimeStateReader.
  event::RuntimeStateSnapshot PublishedRuntimeStateSnapshot() const override;

  // The memory queue of the session: a note after a memory change.
  void QueueMemory(std::string_view note);
  // Takes one automatic-write authorisation for these remember arguments.
  bool ClaimAutoMemoryWrite(std::string_view args);
  // Records the approval step's verdict on these remember arguments.
  void noteAutoMemoryWrite(std::string_view args, bool allowed) { memory_.noteAutoWrite(args, allowed); }

  // The bound session's id, or "": the owner of jobs, grants and subagents.
  std::string parentSessionID() const;

  // Commits one turn event as its durable form (turn/start, tool/call,
  // tool/result, assistant/attempt, tool/start); other kinds write nothing.
  // A notice marked as a recovery checkpoint, and the start of a writing
  // call's attempt, flush the session ("before_top_level_tool") and return
  // the flush's error, so that the call does not act unrecorded.
  Error recordAgentEvent(const Context& ctx, const event::Event& e);

  // Commits one "message/complete" event per message as one batch with the
  // operation id "messages:<scope>:<next sequence>". A message without an id
  // fails the whole call with "record session message: missing stable
  // message id". Nothing to do without a session or messages.
  Error RecordSessionMessages(const Context& ctx, std::string_view scope,
                              const std::vector<provider::Message>& messages) override;
  // Commits one "message/upsert" event keyed by the message's id.
  Error RecordSessionMessageUpsert(const Context& ctx, std::string_view scope,
                                   const provider::Message& message) override;
  // "before_top_level_tool" and "before_model" flush the session and return
  // its error; any other boundary returns at once.
  Error CheckpointSession(const Context& ctx, std::string_view boundary) override;
  // "session\0<host>\0<session>\0<storage generation>" for an exclusive
  // binding; the session id for a bare session; "" without one.
  std::string ProviderCacheSessionIdentity() override;

  // Waits until every accepted event is durable; the durable sequence.
  Result<uint64_t> flushSessionEvents(const Context& ctx);
  // The conversation the session log holds, oldest first.
  std::vector<provider::Message> SessionMessages() const;

  // The hook contexts queued for the next composed prompt.
  std::vector<std::string> pendingHookContexts() const;

  // RewindAPI (checkpoint_manager.cpp, rewind.cpp, branches.cpp,
  // fork_targets.cpp).
  std::vector<checkpoint::Meta> Checkpoints() const override;
  std::pair<checkpoint::FileState, bool> CheckpointFileState(const std::string& path) const override;
  std::map<int64_t, int64_t> CheckpointTurnsByMessageIndex() const override;
  std::optional<checkpoint::TurnChanges> CheckpointTurnChanges(int64_t turn) const override;
  bool CheckpointHasBoundary(int64_t turn) const override;
  std::pair<checkpoint::RewindPlan, Error> PrepareRewind(int64_t turn, RewindScope scope) override;
  std::pair<checkpoint::RewindResult, Error> CommitRewind(const std::string& plan_id) override;
  std::pair<checkpoint::RewindResult, Error> CommitRewindInPlace(const std::string& plan_id) override;
  std::pair<checkpoint::RewindResult, Error> UndoRewind(const std::string& transaction_id) override;
  std::pair<checkpoint::RewindPlan, Error> PrepareFileRevert(const std::string& path) override;
  std::pair<checkpoint::RewindResult, Error> CommitFileRevert(const std::string& plan_id,
                                                              const std::string& resolution) override;
  Result<std::string> Fork(int64_t turn) override;
  Result<std::string> ForkNamed(int64_t turn, const std::string& name) override;
  Result<std::string> Branch(const std::string& name) override;
  Result<std::vector<BranchInfo>> Branches() override;
  std::string CurrentBranchID() const override;
  std::string BranchTreeText() override;
  Result<BranchInfo> SwitchBranch(const std::string& target) override;
  Result<session::ForkTargetSet> ForkTargets() override;
  Result<session::ForkRequest> CheckpointForkRequest(int64_t turn) override;
  Result<std::string> CreateForkSession(const session::ForkRequest& request, const std::string& title) override;
  // Only the file side of a plan: no revision check, no notices, errors
  // returned unreported; a conversation-only plan is discarded.
  std::pair<checkpoint::RewindResult, Error> CommitFileRewind(const std::string& plan_id);
  // The slash dispatch's /rewind and /branch with a turn: preview and commit
  // in place, refusing a plan that needs a confirmation; a fork switching
  // the controller when asked.
  Error executeRewindCommand(int64_t turn, RewindScope scope);
  Result<std::string> forkNamed(int64_t turn, const std::string& name, bool switch_to);
  // The turn's checkpoint: opened at turn start with the user's prompt, and
  // the turn to report on "turn done" (none when the conversation, the
  // store or the boundary changed meanwhile).
  void beginCheckpoint(std::string_view prompt, guardedTurnCompletion* completion);
  std::optional<int64_t> validatedCheckpointTurn(const guardedTurnCompletion* completion) const;
  // Posts the error's text as one warning notice and returns it unchanged.
  Error rewindFail(Error err) const;
  // Opens the checkpoint armed by Run when its turn starts (the turn event
  // sink calls it once the durable turn identity exists).
  void openArmedCheckpoint();
  // The conversation side of the store's transactions (undo, compensation,
  // recovery): a fresh applier over this controller.
  std::unique_ptr<checkpoint::ConversationApplier> newConversationApplier();
  // The checkpoint manager (the turn pipeline's summarize operations read
  // boundaries from it).
  checkpointManager& checkpointState() { return *checkpoints_; }

 private:
  friend class conversationApplier;
  class executionControl;
  friend class executionControl;
  // Defined beside executionControl, so that no other source needs its
  // definition (the sources are compiled in changing batches).
  std::shared_ptr<session::ExecutionControl> newExecutionControl();
  struct turnLoop {
    std::string phase = "idle";
    std::function<void()> cancel;
    std::shared_ptr<Notification> done;
    std::string turnID;
    uint64_t token = 0;
    uint64_t lastToken = 0;
    uint64_t generation = 0;
    std::shared_ptr<session::Runtime> runtime;
    bool cancelRequested = false;
  };
  struct binding {
    std::shared_ptr<session::Service> service;
    std::shared_ptr<session::Runtime> runtime;
    bool exclusive = false;
  };
  using commitFunc = std::function<Error(const Context&, const session::SessionRef&)>;

  void initializeOwnedResources(const Options& o);
  // The bound service, runtime and exclusive flag, read under v3BindingMu_.
  binding v3Binding() const;
  // The session batches go to: the bound runtime's, else the bare session.
  std::shared_ptr<session::Session> boundSession() const;
  Result<session::Commit> appendSessionBatch(const Context& ctx, const std::shared_ptr<session::Session>& s,
                                             const session::Batch& batch);
  Error seedRuntimeSession(const Context& ctx, const std::shared_ptr<session::Session>& s,
                           const std::string& operation_id, const std::vector<provider::Message>& messages);
  Result<session::SessionRef> bindFreshSessionWithCommit(const Context& ctx, const commitFunc& commit,
                                                         const session::CreateOptions& options);
  Result<std::shared_ptr<session::Runtime>> publishSessionRuntimeWithCommit(
      const Context& ctx, const std::shared_ptr<session::Runtime>& runtime,
      std::shared_ptr<agent::Session> conversation, bool rotate_temp, const commitFunc& commit,
      const std::shared_ptr<session::Service>& candidate);
  void restoreSessionDomainProjection(const std::shared_ptr<session::Runtime>& runtime);
  void bindExecutionControl();
  void installPublishedSessionExecution(const std::shared_ptr<session::Runtime>& runtime, uint64_t generation);
  void unbindExecutionControl(const std::shared_ptr<session::Runtime>& runtime);
  void releaseSessionRuntimeBinding(const std::shared_ptr<session::Service>& seen);
  void setActiveJobSession();

  Error beginRotation();
  void endRotation();
  Error rotateExclusiveSession(bool clear);
  void startExclusiveSession(const session::SessionRef& ref, const std::string& reason);
  void maybeSessionStart(const Context& ctx);
  Context withTurnContext(const Context& ctx, bool refresh) const;
  void enqueueHookContexts(const std::vector<std::string>& texts);
  std::vector<std::string> takeHookContexts();
  std::string basePrompt() const;
  Error ensureWriteAuthorityReady(const Context& ctx);
  Result<bool> snapshotWithDurability();

  // Checkpoints, rewind and branches.
  struct rotationGuard {
    Controller* c;
    explicit rotationGuard(Controller* controller) : c(controller) {}
    ~rotationGuard() { c->endRotation(); }
  };
  struct armedCheckpoint {
    std::string prompt;
    std::shared_ptr<guardedTurnCompletion> completion;
  };
  static Error turnRefusal(const Error& err, std::string_view text);
  checkpoint::Options checkpointOptions() const;
  void rebindCheckpoints();
  void wireMutationObserver();
  // The checkpoint of a Run opens when its turn starts (the durable turn
  // identity exists from then on).
  void armTurnCheckpoint(std::string_view prompt, std::shared_ptr<guardedTurnCompletion> completion);
  // Disarms, validates and freezes the turn's changes; the checkpoint turn
  // of "turn done".
  std::optional<int64_t> finishTurnCheckpoint(const guardedTurnCompletion* completion);
  void notice(std::string text) const;
  std::pair<checkpoint::RewindResult, Error> commitRewind(const std::string& plan_id, bool in_place);
  std::pair<checkpoint::RewindResult, Error> commitRewindReady(const std::shared_ptr<checkpoint::Store>& store,
                                                               const std::string& plan_id, std::string_view forward,
                                                               bool files_only, bool in_place);
  Result<std::string> forkNamedReady(int64_t turn, const std::string& name, bool switch_to);
  Result<std::string> rewindCheckpointSession(int64_t turn, const std::string& name, bool switch_to);
  Result<std::string> finishSessionFork(const std::shared_ptr<session::Service>& service,
                                        const std::shared_ptr<session::Runtime>& child, const std::string& name,
                                        bool switch_to);
  Result<std::vector<BranchInfo>> currentSessionBranches(const Context& ctx);
  Result<BranchInfo> switchCurrentSessionBranch(const Context& ctx, const std::string& target);
  Result<std::pair<std::shared_ptr<session::Service>, std::shared_ptr<session::Runtime>>> forkSourceRuntime(
      const std::string& host_id, const std::string& session_id);

  void close(bool fire_session_end, int jobs_mode);
  void finalizeControllerClose();
  void refreshRuntimeState();

  Error finalizeTurn(const Context& ctx, std::string_view status);

  // Set once.
  std::shared_ptr<GoalUsageTee> goal_usage_tee_;
  event::SinkPtr sink_;  // head of the chain (replaced only under mu_)
  std::shared_ptr<agent::Runner> runner_;
  std::shared_ptr<agent::Agent> executor_;
  std::shared_ptr<permission::Gate> gate_;
  std::string label_;
  std::string model_ref_;
  std::string model_selection_identity_;
  std::string runtime_identity_;
  std::shared_ptr<provider::Resolver> provider_resolver_;
  std::string base_prompt_;
  std::string agent_preset_;
  std::string session_dir_;
  std::string mcp_host_profile_ = "core-v1";
  std::shared_ptr<hook::Runner> hooks_;
  std::function<void()> cleanup_;
  std::shared_ptr<jobs::SessionBackgroundScope> background_;  // released once by finalisation
  // Owner references taken in New, given back by finalisation after the
  // background scope (running jobs may hold leases on the directories).
  sessiontemp::Manager session_temp_;
  std::shared_ptr<persistentshell::Manager> persistent_shell_;
  std::shared_ptr<jobs::Manager> jobs_;
  std::string workspace_root_;
  sessioncontext::Sections session_context_;
  bool disable_runtime_context_ = false;
  sandbox::Shell shell_;
  std::shared_ptr<sandbox::WritableRootSet> writable_roots_;
  bool bash_sandbox_enforced_ = false;
  std::function<Result<SessionRotationPlan>(const Context&, const SessionRotationRequest&)> on_session_rotation_;
  std::shared_ptr<session::Session> bare_session_;  // the non-exclusive form's session

  // Sub-records with their own locks.
  authenticationGate authentication_;
  approvalManager approval_;
  PendingPromptOwner prompt_owner_;
  memoryManager memory_;

  Mutex session_init_mu_{"controller sessionInitMu", LockRank::kControllerSessionInit};
  Mutex permission_mu_{"controller permissionMu", LockRank::kControllerPermission};
  Mutex snapshot_mu_{"controller snapshotMu", LockRank::kControllerSnapshot};
  mutable Mutex mu_{"controller mu", LockRank::kControllerTurnLoop};
  Mutex prompt_resolve_mu_{"controller promptResolveMu", LockRank::kControllerPromptResolve};
  RWMutex permission_state_mu_{"controller permissionStateMu", LockRank::kControllerPermissionState};
  mutable RWMutex v3_binding_mu_{"controller v3BindingMu", LockRank::kControllerBinding};
  Mutex commit_mu_{"controller commitMu", LockRank::kControllerCommit};

  // Guarded by v3_binding_mu_.
  std::shared_ptr<session::Service> session_service_;
  std::shared_ptr<session::Service> session_create_service_;
  std::shared_ptr<session::Runtime> session_runtime_;
  std::shared_ptr<session::ClientBinding> session_binding_;
  bool exclusive_session_ = false;

  // Guarded by mu_.
  turnLoop turns_;
  bool closed_ = false;
  bool rotating_ = false;
  bool started_once_ = false;
  bool close_fire_session_end_ = false;
  int close_jobs_mode_ = 0;
  bool plan_mode_ = false;
  int64_t turn_count_ = 0;
  std::vector<std::string> hook_contexts_;

  // Guarded by commit_mu_.
  std::string turn_id_;
  Error record_err_;  // the first event that could not be recorded in this turn

  // The file checkpoints of the bound session.
  std::shared_ptr<checkpointManager> checkpoints_ = std::make_shared<checkpointManager>();
  std::atomic<std::shared_ptr<checkpoint::MutationObserver>> mutation_observer_;
  std::atomic<int64_t> session_revision_{0};
  std::optional<armedCheckpoint> armed_checkpoint_;  // guarded by mu_

  std::atomic<uint64_t> execution_generation_{0};
  std::atomic<uint64_t> permission_revision_{0};
  std::atomic<std::shared_ptr<const event::RuntimeStateSnapshot>> published_;
  std::once_flag close_once_;
  std::once_flag close_finalize_once_;
  std::shared_ptr<Notification> close_finalized_ = std::make_shared<Notification>();
};

}  // namespace tw::control
