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
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ablation/ablation.h"
#include "agent/ask_tool.h"
#include "agent/planner_route.h"
#include "agent/services.h"
#include "agent/session_checkpoint.h"
#include "agent/write_access.h"
#include "attachment/drafts.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "command/command.h"
#include "control/attachments.h"
#include "control/checkpoints.h"
#include "control/compose.h"
#include "control/goal_machine.h"
#include "control/goal_usage_tee.h"
#include "control/headless_gate.h"
#include "control/inbox_api.h"
#include "control/inbox_state.h"
#include "control/lifecycle_diagnostics.h"
#include "control/mcp_manager.h"
#include "control/memory_command.h"
#include "control/owners.h"
#include "control/prompts.h"
#include "control/provider_diagnostics.h"
#include "control/refs_outside.h"
#include "control/refs_resolve.h"
#include "control/session_api.h"
#include "control/skills.h"
#include "control/slash_commands.h"
#include "control/submissions.h"
#include "control/team_binding.h"
#include "control/transcript_projection.h"
#include "event/sink.h"
#include "extension/receipts.h"
#include "goal/goal.h"
#include "memory/queue.h"
#include "permission/gate.h"
#include "sandbox/shell.h"
#include "sessioncontent/store.h"
#include "sessioncontext/sessioncontext.h"
#include "sessiontemp/sessiontemp.h"
#include "skill/skill.h"

namespace tw::goal {
class Machine;
}  // namespace tw::goal
namespace tw::team {
class Seat;
struct Delivery;
}  // namespace tw::team
namespace tw::tool {
class TeamLink;
class TeamDirectory;
}  // namespace tw::tool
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
struct SessionOperationInfo;
struct Todo;
}  // namespace tw::event
namespace tw::turnevent {
class Ledger;
struct Envelope;
struct MetricsSnapshot;
}  // namespace tw::turnevent
namespace tw::hook {
class Runner;
}  // namespace tw::hook
namespace tw::taskmonitor {
class TaskRecorder;
class WriteStore;
}  // namespace tw::taskmonitor
namespace tw::memory {
struct RecallResult;
struct Set;
}  // namespace tw::memory
namespace tw::imageinput {
struct Config;
class Service;
}  // namespace tw::imageinput
namespace tw::jobs {
class Manager;
class SessionBackgroundScope;
}  // namespace tw::jobs
namespace tw::persistentshell {
class Manager;
}  // namespace tw::persistentshell
namespace tw::provider {
struct Message;
struct ProtocolRecoveryAction;
class Resolver;
}  // namespace tw::provider
namespace tw::session {
class ExecutionControl;
struct Batch;
class ClientBinding;
class ExecutionControl;
class Runtime;
class PreparedBatch;
struct Projection;
class Service;
class Session;
struct Commit;
struct Event;
struct Projection;
struct Snapshot;
}  // namespace tw::session
namespace tw::permission {
class Gate;
}  // namespace tw::permission
namespace tw::sessioninbox {
class Store;
}  // namespace tw::sessioninbox
namespace tw::tool {
class GoalLifecycleOwner;
struct GoalAuthority;
struct GoalUpdateRequest;
class Registry;
}  // namespace tw::tool
namespace tw::guardian {
class Session;
}  // namespace tw::guardian
namespace tw::extension {
struct RuntimeOwner;
}  // namespace tw::extension
namespace tw::extension::uihub {
class Hub;
}  // namespace tw::extension::uihub
namespace tw::extension::dispatch {
class Dispatcher;
}  // namespace tw::extension::dispatch
namespace tw::sandbox {
class WritableRootSet;
}  // namespace tw::sandbox
namespace tw::capability {
class MCPCapabilityRuntime;
}  // namespace tw::capability
namespace tw::config {
struct PluginEntry;
}  // namespace tw::config
namespace tw::agentpreset {
struct Preset;
}  // namespace tw::agentpreset
namespace tw::balance {
struct Balance;
}  // namespace tw::balance
namespace tw::netclient {
class Client;
}  // namespace tw::netclient

namespace tw::control {

struct controllerRuntimeState;
struct SubmissionAttachment;
struct AgentPresetList;
struct turnEventState;
// --- Termination (termination.h).
struct TerminationPlan;
struct ToolRecoverySnapshot;
struct interruptedTailEvidence;
class turnEventSink;
class turnEventDurableSink;

// "cannot start a new session while a turn is running".
extern const Error kErrRotationTurnRunning;
// "turn already running".
extern const Error kErrTurnAlreadyRunning;
// "session runtime is not attached".
extern const Error kErrSessionNotAttached;

// The codes of the warning notices with which a goal stops at a limit: the
// configured round cap (the chat asks whether to go on past it), the goal's
// own round limit and the token budget. The notice's text is the line a run
// ends with.
inline constexpr std::string_view kGoalRoundCapNotice = "goal_round_cap";
inline constexpr std::string_view kGoalRoundLimitNotice = "goal_round_limit";
inline constexpr std::string_view kGoalTokenBudgetNotice = "goal_token_budget";

// The outcome of keeping an approval for the project: the rule, where it was
// saved or which rule already covered it, or the error.
struct RememberResult {
  std::string Rule;
  std::string Path;
  bool Saved = false;
  std::string CoveredBy;
  Error Err;
};

// The permission state a front end shows and changes at a revision.
struct PermissionGrant {
  std::string scope;  // "tool", "directory" or "command-prefix"
  std::string target;
};
struct PermissionCapabilities {
  std::string backend;
  std::string enforcement;
  std::vector<std::string> supportedPresets;
  std::string unavailableReason;
  std::string writeIsolation;
  std::string readIsolation;
  std::string networkIsolation;
};
struct PermissionSnapshot {
  std::string sessionId;
  uint64_t generation = 0;
  uint64_t revision = 0;
  std::string preset;
  std::string workspaceRoot;
  std::vector<PermissionGrant> grants;
  PermissionCapabilities capabilities;
};
// Its JSON object (keys as the fields; the capability strings left out
// when empty).
std::string MarshalPermissionSnapshot(const PermissionSnapshot& s);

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
  // The MCP servers the controller manages (mcp_servers.cpp): the default
  // call time-out of their tools, a function that completes every launch
  // spec (runtime assembly adds the launch authorisation, start-up time-out
  // and isolation; may be absent) and the capability runtime that routes
  // and proxies MCP tools (may be absent).
  Duration mcp_default_call_timeout{};
  std::function<plugin::Spec(plugin::Spec)> mcp_configure_spec;
  std::shared_ptr<capability::MCPCapabilityRuntime> mcp_capability_runtime;
  // The selected provider's balance query: its address (blank: none), key
  // and HTTP client (none: the runtime's configured client).
  std::string balance_url;
  std::string balance_key;
  std::shared_ptr<const netclient::Client> balance_client;
  std::shared_ptr<tool::Registry> tools;  // the runtime's tool registry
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
  // The task store the recorder of background jobs writes to; none: a file
  // store on the workspace's ".tarnwick/tasks".
  std::shared_ptr<taskmonitor::WriteStore> task_store;
  // A controller that runs on behalf of another's job manager: its recorder
  // takes the manager's active session and is not installed in the manager.
  bool background_controller = false;
  sessioncontext::Sections session_context;
  sandbox::Shell shell;
  std::shared_ptr<sandbox::WritableRootSet> writable_roots;
  bool bash_sandbox_enforced = false;
  std::function<Result<SessionRotationPlan>(const Context&, const SessionRotationRequest&)> on_session_rotation;
  // The session's memory set (none: the session has no memory); each
  // turn's session context carries its background data block.
  std::shared_ptr<const memory::Set> memory;
  // The configuration whose provider connections are the image routes; when
  // absent they are loaded for the workspace root on first use.
  std::shared_ptr<const config::Config> config;
  // The image-understanding settings used when the agent has no service.
  std::shared_ptr<const imageinput::Config> vision;
  // Whether the model takes image input, decided when the runtime was built
  // (none: decided from the configuration on every ask), and whether the
  // inputs of that decision changed since (may be absent).
  std::shared_ptr<const bool> frozen_image_input;
  std::function<bool()> image_capability_changed;
  // Called when the person keeps an approval for the project (the rule
  // text); its result becomes a notice.
  std::function<RememberResult(const std::string& rule)> on_remember;
  // Called when the person adds directories to the project's writable roots
  // (with the rule that allows the call which asked for them).
  std::function<Error(const std::vector<std::string>& dirs, const std::string& rule)> write_access_persist;
  // The guardian's review session: calls that would need a person's
  // approval are reviewed first (none: no guardian).
  std::shared_ptr<guardian::Session> guardian;
  // --- Turn composition and special runs (compose.cpp, special_runs.cpp)
  // Loads the session's pinned-context file before each model turn (none:
  // nothing is staged).
  PinnedContextLoader pinned_context_loader;
  // Modules switched off for a benchmark run ("retrieval": no automatic
  // memory recall).
  ablation::Set ablation;
  // The enabled skills and the runners of the subagent skills (the normal
  // one and the read-only one).
  std::vector<skill::Skill> skills;
  // The session's skill store (without the disabled skills) and a store
  // over the same roots that keeps them (either may be absent), every skill
  // when there is no such store, and whether slash skills stay out of the
  // model's slash_command tool.
  std::shared_ptr<skill::Store> skill_store;
  std::shared_ptr<skill::Store> all_skill_store;
  std::vector<skill::Skill> all_skills;
  bool disable_implicit_skill_invocation = false;
  SubagentSkillRunner skill_runner;
  SubagentSkillRunner read_only_skill_runner;
  // --- Runtime generations and model settings (runtime_generations.cpp).
  // The extension runtime owner (none: a new one).
  std::shared_ptr<extension::RuntimeOwner> runtime_owner;
  // The extension UI hub of the runtime (none: no extension actions).
  std::shared_ptr<extension::uihub::Hub> extension_ui;
  // The runtime's extension dispatcher (none: no extensions): input
  // interception, session phases and the front-end event sink.
  std::shared_ptr<extension::dispatch::Dispatcher> extensions;
  // The provider address in its safe display form.
  std::string model_connection_target;
  // The applied model settings revision, taken when the runtime was built.
  std::string model_settings_revision;
  // The desired revision as the configuration holds it now (may be absent).
  std::function<Result<std::string>()> current_model_settings;
  // Whether the current configuration can still be used (may be absent).
  std::function<Error()> model_continuation;
  // --- Team seat (team_seat.cpp)
  // The team member's seat this controller serves (absent outside a team).
  std::shared_ptr<team::Seat> team_seat;
  // The seat as the controller sees it; when absent, the view of team_seat.
  std::shared_ptr<TeamSeat> team_seat_view;
  // The link of the runtime's team tools; the controller binds its team
  // directory into it (also without a seat, where every call refuses).
  std::shared_ptr<tool::TeamLink> team_link;
  // The identity of the agent preset the seat's runtime was built with.
  std::string team_preset_fingerprint;
  // --- Session effort (controller.cpp)
  // The reasoning effort the session runs with: the front end's override,
  // else the effort configured for the model ("" when neither says).
  std::string effort;
  // --- Goals (goal_driver.cpp)
  // The goal token budget (goal_token_budget of [agent]); 0 or less: none.
  int64_t goal_token_budget = 0;
  // The automatic rounds a goal runs before it stops (max_goal_rounds of
  // [agent]), beside the goal's own limit; 0 or less: none. Reaching it
  // blocks the goal ("round-cap") with the notice kGoalRoundCapNotice, at
  // which the chat asks whether to go on; ResumeGoal allows as many rounds
  // again.
  int64_t goal_round_cap = 0;
  // --- Goal work time (goal_work_time.cpp)
  // The clock that measures the goal's work spans (none: the real clock).
  Clock* clock = nullptr;
};
using ControllerOptions = Options;

class Controller;

// --- Model settings screen (runtime_generations.cpp).
// The person's choice on the model settings screen; the only mode is
// "applied_once".
struct ModelApplicationChoice {
  std::string mode;                       // "mode"
  std::string expected_applied_revision;  // "expectedAppliedRevision"
  std::string expected_desired_revision;  // "expectedDesiredRevision"
  std::string expected_runtime_identity;  // "expectedRuntimeIdentity"
  std::string confirmation_token;         // "confirmationToken", omitted when empty
};
TW_JSON_RECORD(ModelApplicationChoice, TW_JSON_FIELD(mode, "mode"),
               TW_JSON_FIELD(expected_applied_revision, "expectedAppliedRevision"),
               TW_JSON_FIELD(expected_desired_revision, "expectedDesiredRevision"),
               TW_JSON_FIELD(expected_runtime_identity, "expectedRuntimeIdentity"),
               TW_JSON_FIELD(confirmation_token, "confirmationToken", json::OmitEmpty));
// What the screen shows.
struct ModelApplicationDetails {
  std::string code;                            // "code"
  std::string runtime_identity;                // "runtimeIdentity"
  std::string confirmation_token;              // "confirmationToken", omitted when empty
  std::string applied_revision;                // "appliedRevision"
  std::string desired_revision;                // "desiredRevision"
  std::string model;                           // "model"
  std::string connection_target;               // "connectionTarget", omitted when empty
  std::vector<jobs::View> blocking_jobs;       // "blockingJobs"
  bool can_use_applied = false;                // "canUseApplied"
  std::string continuation_unavailable;        // "continuationUnavailable", omitted when empty
  bool applying = false;                       // "applying"
  std::vector<std::string> available_actions;  // "availableActions"
  // Empty while applying; else "retry", then "view_blockers" and
  // "stop_selected" with blocking jobs, then "applied_once" when the
  // applied settings may be kept.
  void SetAvailableActions();
};
void WriteJson(json::Writer& w, const ModelApplicationDetails& d);
// "runtime-dependent work prevents configuration replacement" and the
// other refusals of a replacement and a model choice.
extern const Error kErrReplacementBlocked;
extern const Error kErrBackgroundOwnershipNotPreserved;
extern const Error kErrUnsupportedModelApplicationChoice;
extern const Error kErrModelConfigurationChanged;
extern const Error kErrCurrentConfigurationUnusable;
extern const Error kErrCannotVerifyConfiguration;

// Activates a runtime's replacement controller: both must share the
// workspace ("background ownership cannot cross workspaces"), the session
// ("... cannot cross sessions") and the background scope; refused while the
// old controller's session changes ("session changed while preparing
// replacement") and when the approval mode differs while the session's jobs
// run. The replacement takes the session's execution (under the old
// generation when it shares the runtime), the old controller's background
// is retired (it no longer ends the session when it closes) and the scope's
// jobs report to the new controller from here on.
Error ActivateControllerReplacement(const std::shared_ptr<Controller>& old_controller,
                                    const std::shared_ptr<Controller>& new_controller);
// --- Replacement (replacement.cpp)
// Puts the replacement in place of the current controller: the current
// controller's attachment drafts are copied across when both serve the same
// attachment scope of the same workspace, then the replacement is activated.
// "session runtime is not attached" without a replacement.
Error ActivateSessionAPIReplacement(const std::shared_ptr<Controller>& current,
                                    const std::shared_ptr<Controller>& replacement);

class Controller : public SessionLifecycle,
                   public IdentityLifecycle,
                   public PublishedRuntimeStateReader,
                   public RewindAPI,
                   public ApprovalLifecycle,
                   public memory::Queue,
                   public MemoryControl,
                   public agent::SessionCheckpointer,
                   public agent::SessionEventRecorder,
                   public agent::SessionMessageMutationRecorder,
                   public agent::SessionCacheIdentity,
                   public agent::SessionModelContextRecorder,
                   public agent::SessionContextMaintenanceReader,
                   public agent::SessionContextMaintenanceRecorder,
                   public agent::Asker,
                   public agent::WriteAccessGate,
                   public mcpinteraction::Broker,
                   public agent::PlannerPlanApprover,
                   public TranscriptProjectionAPI,
                   public TranscriptFollowAPI,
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
  std::string MCPHostProfile() const { return mcp_.hostProfileOf(); }
  control::AuthenticationState Authentication() const { return authentication_.state(); }
  // The owned managers; missing ones once the controller is finalised.
  const sessiontemp::Manager& SessionTemp() const { return session_temp_; }
  const std::shared_ptr<persistentshell::Manager>& PersistentShell() const { return persistent_shell_; }

  // --- Authentication (authentication.cpp).
  // A snapshot of the authentication gate.
  control::AuthenticationState AuthenticationState() const;
  // After a rejected credential: true when the gate was reset so that the
  // next turn tries again; false when the state was not a rejection.
  bool RetryAuthentication();

  // --- Prompts to the person (prompts.cpp). Every answer names its prompt;
  // an answer for a prompt that is no longer pending changes nothing.
  // agent::Asker: registers an "ask" prompt, emits the ask request and waits
  // for AnswerQuestion or the end of ctx.
  Result<std::vector<event::AskAnswer>> Ask(const Context& ctx,
                                            const std::vector<event::AskQuestion>& questions) override;
  // mcpinteraction::Broker: an "mcp" prompt with a decimal id (its own
  // counter from "1"). The result is the action "cancel" with the error when
  // the request could not be recorded ("persist elicitation request: ...")
  // or ctx ended; either way the prompt is withdrawn.
  std::pair<MCPInteractionResult, Error> Interact(const Context& ctx, const MCPInteractionRequest& request) override;
  // Answers a pending approval; persist is refused. Errors are dropped.
  void Approve(const std::string& id, bool allow, bool session, bool persist) override;
  Error ApproveChecked(const std::string& id, bool allow, bool session, bool persist);
  // Resolves a pending approval with a sandbox approval scope ("once",
  // "session"), under the prompt lock.
  Error ResolveApproval(const std::string& id, bool allow, std::string_view scope) override;
  void AnswerQuestion(const std::string& id, const std::vector<event::AskAnswer>& answers) override;
  Error AnswerQuestionChecked(const std::string& id, const std::vector<event::AskAnswer>& answers) override;
  void AnswerMCPInteraction(const std::string& id, const std::string& action,
                            const std::map<std::string, json::RawMessage>& content) override;
  Error AnswerMCPInteractionChecked(const std::string& id, const std::string& action,
                                    const std::map<std::string, json::RawMessage>& content) override;
  // Resolves exactly the prompt the identity names; see prompts.cpp for the
  // refusals. A refused answer leaves the prompt pending.
  Error ResolvePromptExact(const PromptIdentity& identity, const PromptAnswer& answer);
  std::vector<PromptIdentity> PendingPromptIdentities() const;
  const PendingPromptOwner& PromptOwner() const { return prompt_owner_; }
  PendingPromptOwner& PromptOwner() { return prompt_owner_; }
  // Registers a plan decision as a "plan" prompt of the running turn; its
  // answer goes to the plan-decision resolver.
  PromptIdentity RegisterPlanPrompt(const std::string& id);
  // Re-emits the pending prompts (marked replayed) into the controller's own
  // sink, into a given sink, or into the sink a function returns.
  void ReplayPendingPrompts() override;
  void ReplayPendingPromptsTo(const event::SinkPtr& sink) override;
  void ReplayPendingPromptsWith(const std::function<event::SinkPtr()>& sink) override;
  // The runtime epoch stamped on new prompts; an answer for another epoch is
  // refused once one is set.
  void SetPromptRuntimeEpoch(std::string epoch);
  std::string PromptRuntimeEpoch() const;
  // Where answers to "plan" prompts go: (prompt id, action, feedback).
  void SetPlanDecisionResolver(std::function<Error(const std::string&, const std::string&, const std::string&)> f);
  // A fresh human decision: no session grant is consulted, a
  // PermissionRequest hook may deny but never allow.
  struct approvalOptions {
    bool fresh = true;
    std::string tool;
    std::string reason;
    std::shared_ptr<const event::WriteAccessApproval> write_access;
  };
  Result<approvalReply> requestApprovalDecisionWithOptions(const Context& ctx, std::string_view kind,
                                                           std::string_view subject, std::string_view question,
                                                           std::string_view detail, const approvalOptions& options);
  // The planner's plan approver: asks an "exit_plan_mode" approval and runs
  // `run` at most once, only when the person allows it; with nobody to ask
  // (approvals not interactive) the plan is declined.
  Error RunWithPlannerApproval(const Context& ctx, std::string_view plan,
                               const std::function<Error(const Context&)>& run) override;
  // Team changes the person must confirm ("team.declined" when refused).
  Error confirmTeamChange(const Context& ctx, std::string_view agent, std::string_view folder);
  // changes: the seven fields Name, Role, Instructions, Model, Folder,
  // Glyph, Color, each a value or none.
  Error confirmTeamConfiguration(const Context& ctx, std::string_view agent_id, std::string_view agent_name,
                                 const std::vector<std::optional<std::string>>& changes);
  // The decision receipt of a resolved approval, into the conversation and
  // as the notice "Decision recorded: <outcome>".
  void recordDecisionReceipt(std::string_view outcome, const pendingRequest& request);
  // The notice of a kept approval.
  void reportRememberResult(const RememberResult& r);
  // --- Plan decisions (plan_decisions.cpp).
  // Resolves the pending "exit_plan_mode" approval of that id with
  // "start_execution", "revise_plan" (a non-empty feedback is queued as the
  // next turn) or "exit_plan": the decision is recorded durably before the
  // approval's waiter hears it; a failure leaves the approval pending. An id
  // that is not such a pending approval changes nothing. Errors: "empty plan
  // approval id", "unknown plan decision %q", "queue plan revision: ...",
  // the recording error.
  Error ResolvePlanDecision(const std::string& id, std::string_view action);
  Error ResolvePlanDecisionWithFeedback(const std::string& id, std::string_view action, std::string_view feedback);
  // The answer to a "plan" prompt: to the hook SetPlanDecisionResolver set,
  // else ResolvePlanDecisionWithFeedback. An answer with no action starts
  // the execution when it allows and asks for a revision otherwise.
  Error resolvePlanAnswer(const std::string& id, const PromptAnswer& answer);
  Error resolvePlanDecision(const std::string& id, std::string_view action, std::string_view feedback);
  // recordDecisionReceipt with the receipt's kind given.
  void recordDecisionReceipt(std::string_view outcome, const pendingRequest& request, std::string_view kind);

  // --- Permissions (permissions.cpp). Each change raises the permission
  // revision once; an unchanged mode changes nothing.
  std::string ToolApprovalMode() const override { return approval_.persistentMode(); }
  bool AutoApproveTools() const override { return ToolApprovalMode() == "danger-full-access"; }
  // Whether plan approvals are granted without asking (on while an approved
  // planner plan runs).
  bool PlanAutoApprove() const { return approval_.planAutoApprove(); }
  uint64_t PermissionRevision() const { return permission_revision_.load(); }
  // Sets the persistent mode; returns the ids of the background jobs the
  // change stopped (see permissions.cpp for when a turn is cancelled).
  std::vector<std::string> ApplyToolApprovalMode(std::string_view mode);
  void SetToolApprovalMode(std::string_view mode) override { (void)ApplyToolApprovalMode(mode); }
  // Approvals are put to the person from now on.
  void EnableInteractiveApproval() override;
  // Approvals are refused without asking; the fresh-approval tools too.
  void ApplyHeadlessApprovalMode(std::string_view mode);
  // The composer's plan flag, tool approval mode and goal, applied together
  // under the permission lock: a different trimmed goal is made durable
  // first ("persist goal state: ..."), plan mode follows the flag (off with
  // a goal), then the mode is applied; the stopped jobs' ids. The At form
  // refuses when the permission revision is not the expected one.
  Result<std::vector<std::string>> ApplyComposerProfile(bool plan, std::string_view mode,
                                                        std::string_view goal) override;
  Result<std::vector<std::string>> ApplyComposerProfileAt(bool plan, std::string_view mode, std::string_view goal,
                                                          uint64_t expected_revision);
  // Where a composer's goal is read and made durable (the goals part).
  void SetComposerGoal(std::function<std::string()> current, std::function<Error(const std::string&)> set_durable);
  control::PermissionSnapshot PermissionSnapshot() const;
  struct permissionChange {
    std::vector<std::string> notices;
    Error err;
    control::PermissionSnapshot snapshot;
  };
  permissionChange SetPermissionPreset(std::string_view preset, uint64_t expected_revision);
  permissionChange RevokeSessionGrant(std::string_view scope, std::string_view target, uint64_t expected_revision);
  void InvalidatePermissionSnapshots();
  void RestoreSessionAuthorizations(const std::vector<std::string>& grants, const std::vector<std::string>& write_roots,
                                    const std::map<std::string, std::string>& external_folder_refs);
  SessionAuthorizations snapshotSessionAuthorizations() const;
  // Caps the mode at the ceiling until the release is called.
  std::function<void()> holdTeamCeiling(std::string_view ceiling);
  // agent::WriteAccessGate.
  Result<agent::WriteAccessDecision> CheckWriteAccess(const Context& ctx,
                                                      const agent::WriteAccessCheck& check) override;
  // The subagents' shared headless gate.
  std::shared_ptr<agent::Gate> SubagentGate() const;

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
  // Sets that generation and, when a batch waits for commit authority over
  // the bound session, commits it while taking the runtime's execution
  // over from that generation.
  void ActivateSessionExecution(uint64_t generation);
  // Replaces the grace a cancelled turn has to end before the session
  // requires recovery (tests; zero: 15 seconds).
  void SetCancelGraceForTest(Duration grace);
  // The active agent preset's name; "" for the default preset.
  std::string AgentPreset() const;
  // Whether the session's preset can no longer change (it has run a turn).
  bool AgentPresetLocked() const;
  // Records the controller's preset on an exclusively bound session that
  // has not run a turn: its model context is replaced (reason
  // "agent-preset") and "session/agent-preset" written.
  Error RecordAgentPreset(const Context& ctx);
  // The messages with the base prompt as their system message.
  std::vector<provider::Message> agentPresetModelContext(const std::vector<provider::Message>& messages) const;
  struct agentPresetAdoption {
    std::vector<session::Event> events;
    std::vector<provider::Message> messages;
  };
  // The durable events that make the session adopt the controller's preset
  // and the model-visible messages after them; the lock error.
  Result<agentPresetAdoption> agentPresetAdoptionEvents(const session::Projection& p) const;
  // The turn start's events with "session/agent-preset" appended while the
  // session has not run a turn under another preset; the lock error.
  Result<std::vector<session::Event>> appendFirstTurnAgentPreset(std::vector<session::Event> events,
                                                                 const session::Projection& p) const;

  // Session titles (titles.cpp): a short title for the excerpt written by
  // the session's model (or by model_ref when it is not blank), through the
  // authentication gate, its usage reported on the controller's sink. The
  // gate's refusal comes back at once; every failure is also reported to
  // the gate (only a rejected key changes its state).
  Result<std::string> GenerateSessionTitle(const Context& ctx, std::string_view excerpt);
  Result<std::string> GenerateSessionTitleForModel(const Context& ctx, std::string_view model_ref,
                                                   std::string_view excerpt);
  // Records title (empty: clears the explicit title) as the bound session's
  // "session/title" event, under the execution authority when a turn runs.
  // "session runtime is not attached" without an exclusive bound runtime;
  // otherwise the commit's error.
  Error SetSessionTitle(const Context& ctx, const std::string& title);

  // SessionLifecycle.
  SessionDestroyHandle BeginDestroySession(const std::string& session_id) override;
  sandbox::Shell BoundShell() const override { return shell_; }
  Error ClearSession() override;
  void Close() override;
  void CloseAfterDestroy() override;
  agent::ContextMaintenanceSnapshot ContextMaintenanceSnapshot() const override;
  Result<session::SessionRef> EnsureSession(const Context& ctx, const session::CreateOptions& options) override;
  // Whether the current model takes images (turn_images.cpp).
  bool ImageInputEnabled() const override;
  // Whether the image capability inputs changed since the runtime was built
  // (false without a reader).
  bool ImageCapabilityChanged() const;
  std::vector<jobs::View> Jobs() const override;
  // The runtime owner id of the job manager's task recorder; "" without a
  // job manager.
  std::string TaskRuntimeOwnerID() const;
  // Kills the bound session's job of that id; false without a job manager
  // or a bound session, or when the manager refuses.
  bool CancelJob(const std::string& job_id);
  std::string Label() const override { return label_; }
  std::string ModelRef() const override { return model_ref_; }
  Error NewSession() override;
  std::vector<provider::Descriptor> ProviderCatalog() const override;
  void ReleaseResources() override;
  event::RuntimeStateSnapshot RuntimeStateSnapshot() override;
  std::string SessionDir() const override { return session_dir_; }
  std::string SessionRoute() const override;
  Error Snapshot() override;
  std::optional<ToolResultData> ToolResult(const std::string& tool_call_id) const override;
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
  // The bound session service and writer runtime; `bound` only when the
  // binding is exclusive and both are there.
  struct sessionBinding {
    std::shared_ptr<session::Service> service;
    std::shared_ptr<session::Runtime> runtime;
    bool bound = false;
  };
  sessionBinding SessionBinding() const;
  // Installs the messages as the bound session's model context, recorded
  // as "agent-rebuild" (no messages: the session's own model messages), so
  // that a runtime rebuilt for the session goes on from its history.
  // Requires an exclusive session binding.
  Error AdoptRebuiltModelContext(const std::vector<provider::Message>& messages);
  std::shared_ptr<session::Service> SessionCreationService() const;
  bool UsesExclusiveSession() const override;
  // Gives the session binding up (service and flag stay).
  Error ReleaseSessionRuntimeBinding();

  // PublishedRuntimeStateReader.
  event::RuntimeStateSnapshot PublishedRuntimeStateSnapshot() const override;

  // The memory queue of the session: a memory tool's change reloads the
  // session's memory set, so that the next model request shows it; the
  // note is not queued (the model made the change itself).
  void QueueMemory(std::string_view note) override;
  // The current memory set; null when the session has none.
  std::shared_ptr<const memory::Set> Memory() const override;
  // --- Memory writes through the memory manager (memory_manager.cpp):
  // serialised, and each success reloads the set. Without a set they give
  // empty results, except the two restores ("memory unavailable").
  Result<std::string> QuickAdd(std::string_view scope, std::string_view note) override;
  Result<std::string> SaveDoc(std::string_view path, std::string_view content) override;
  Result<std::string> SaveMemory(const memory::Memory& m) override;
  Error ForgetMemory(std::string_view ref) override;
  std::vector<memory::Memory> MemoryRevisions(std::string_view ref) const override;
  Result<memory::Memory> RestoreMemory(std::string_view ref, int revision) override;
  Result<memory::Memory> RestoreArchivedMemory(std::string_view archive_path) override;

  // --- Skills (skills.cpp). Empty answers without stores or lists.
  // The enabled skills.
  std::vector<skill::Skill> Skills() const;
  // The skills offered as slash commands.
  std::vector<skill::Skill> SlashSkills() const;
  // Every skill, the disabled ones included where known.
  std::vector<skill::Skill> AllSkills() const;
  // One skill by its exact (bare) name; disabled ones too.
  std::optional<skill::Skill> LoadSkill(std::string_view name) const;
  bool ImplicitSkillInvocationEnabled() const { return !disable_implicit_skill_invocation_; }
  // The skills the user configuration disables (read afresh).
  std::vector<skill::Skill> DisabledSkills() const;
  bool SkillEnabled(std::string_view name) const;
  // Writes the skill's enabled state into the user configuration (comments
  // kept); "unknown skill: <name>" for a name no skill of the session has.
  // The session's prompt and tools keep their state until rebuilt.
  Error SetSkillEnabled(std::string_view name, bool enabled);
  Result<std::string> CreateSkill(std::string_view name, std::string_view scope, std::string_view content);
  Error UpdateSkill(std::string_view name, std::string_view scope, std::string_view content);
  Error DeleteSkill(std::string_view name, std::string_view scope);

  // --- Custom commands (commands.cpp).
  // The loaded custom commands (never null; never changed in place).
  std::shared_ptr<const std::vector<command::Command>> Commands() const;
  // Loads the command folders afresh, installs what loaded (even when some
  // file failed: the load error is returned after the install) and offers
  // the commands and slash skills to the model's slash_command tool anew.
  Error ReloadCommands(const Context& ctx);
  // The model input of the documentation command for a question.
  Result<std::string> docsCommandPrompt(const Context& ctx, std::string_view question) const;

  // --- Management commands answered in place (management.cpp).
  // True when the input's first word is one of the ten management commands;
  // the answer went out as one notice.
  bool managementNotice(std::string_view input);
  std::string modelListText() const;
  std::string providerListText() const;
  std::string providerSwitchText(std::string_view name) const;
  std::string skillListText() const;
  std::string hookListText() const;
  std::string mcpListText() const;
  // Takes one automatic-write authorisation for these remember arguments.
  bool ClaimAutoMemoryWrite(std::string_view args) override;
  // Records the approval step's verdict on these remember arguments.
  void noteAutoMemoryWrite(std::string_view args, bool allowed) { memory_.noteAutoWrite(args, allowed); }

  // The bound session's id, or "": the owner of jobs, grants and subagents.
  std::string parentSessionID() const;

  // --- runtime rebuild (boot rebuild.cpp)
  // The background scope the controller owns (none once finalised); a
  // rebuilt runtime takes it over.
  const std::shared_ptr<jobs::SessionBackgroundScope>& BackgroundScope() const { return background_; }

  // --- Turn events (turn_ledger.cpp, turn_sink.cpp, durable_events.cpp).
  // Every event of a running turn passes the turn event sink, which appends
  // its durable session events and its ledger envelope under the commit lock
  // and only then hands it to the front end.

  // The current ledger (absent before the first binding) and its first
  // recorded failure.
  turnevent::Ledger turnEventLedger() const;
  Error turnEventLedgerError() const;
  std::string activeLedgerTurnID() const;
  // A new ledger for the current binding; clears the recorded failure.
  void rebindTurnEvents();
  // Records a detached or fatal commit failure (the first one wins), cancels
  // the running turn, pending prompts and approvals; logs a benign one.
  void failTurnEventLedger(const Error& err);
  // Emits one of the controller's own events checked through the whole
  // chain; the commit's error.
  Error emitTurnEventChecked(event::Event e);
  void SetTurnEventRoutingMetadata(const std::string& runtime_epoch, const std::string& submission_id);
  // The ledger's counters, which restart from zero.
  turnevent::MetricsSnapshot DrainTurnEventMetrics();
  // The todo list kept from events while there is no ledger.
  void projectVolatileTodo(const event::Event& e);
  std::pair<std::vector<event::Todo>, bool> volatileTodoState() const;

  // Whether this controller's execution generation may commit now.
  bool sessionEventCommitAllowed() const;
  // The bound session's execution (or state) snapshot; false without one.
  std::pair<session::Snapshot, bool> sessionEventSnapshot() const;
  std::pair<session::Snapshot, bool> sessionStateSnapshot() const;
  // Appends the durable events of one agent event as one batch
  // ("runtime:<turn>:<next sequence>:<kind>", or the turn's
  // "turn-finalize:<turn>" for turn_done). The caller holds the commit lock.
  Error appendSessionEventLocked(const Context& ctx, const event::Event& e);
  // The durable events of one agent event.
  Result<std::vector<session::Event>> sessionEventsFor(const event::Event& e, const session::Projection& p);
  // Stores a session_operation event as one optional display record.
  Error persistMaintenanceOperation(const event::Event& e);

  // Commits one "message/complete" event per message as one batch with the
  // operation id "messages:<scope>:<next sequence>". A message without an id
  // fails the whole call with "record session message: missing stable
  // message id". Nothing to do without a session or messages, or while the
  // gate refuses.
  Error RecordSessionMessages(const Context& ctx, std::string_view scope,
                              const std::vector<provider::Message>& messages) override;
  // Commits one "message/upsert" event keyed by the message's id.
  Error RecordSessionMessageUpsert(const Context& ctx, std::string_view scope,
                                   const provider::Message& message) override;
  // "before_top_level_tool" and "before_model" flush the session and return
  // its error; any other boundary returns at once.
  Error CheckpointSession(const Context& ctx, std::string_view boundary) override;
  // Commits an installed compaction projection: "model/context-replace"
  // (and "context/maintenance") as the batch
  // "model-context-maintenance:<operation id>", then flushes.
  agent::SessionModelContextCommitResult RecordSessionModelContext(const Context& ctx,
                                                                   const agent::SessionModelContextCommit& commit,
                                                                   Error* err) override;
  // The bound session's last maintenance record.
  std::optional<agent::SessionContextMaintenance> SessionContextMaintenance() override;
  // Commits one "context/maintenance" record under an id derived from its
  // content (a repeated record is a replay), then flushes.
  agent::SessionModelContextCommitResult RecordSessionContextMaintenance(const Context& ctx,
                                                                         const agent::SessionContextMaintenance& m,
                                                                         Error* err) override;
  // "session\0<host>\0<session>\0<storage generation>" for an exclusive
  // binding; the session id for a bare session; "" without one.
  std::string ProviderCacheSessionIdentity() override;

  // Provider request diagnostics (provider_diagnostics.cpp): the turn
  // pipeline begins a diagnostic turn for each model turn and passes every
  // request observation of it here; the termination code adds the optional
  // "diagnostic/provider" event of a turn_done event to the turn's terminal
  // events; the diagnostics export reads the whole buffer.
  void beginProviderDiagnosticTurn(const std::string& turn_id);
  void recordProviderRequest(const std::string& turn_id, const provider::RequestObservation& observation);
  providerTurnDiagnostics providerDiagnosticTurnSnapshot(const std::string& turn_id) const;
  providerDiagnosticExport providerDiagnosticSnapshot() const;
  Result<std::optional<session::Event>> providerDiagnosticEvent(const event::Event& terminal) const;

  // Waits until every accepted event is durable; the durable sequence.
  Result<uint64_t> flushSessionEvents(const Context& ctx);
  // The conversation the session log holds, oldest first.
  std::vector<provider::Message> SessionMessages() const;
  // --- shared history (controller.cpp)
  // The same as the session's shared immutable records (no copy).
  std::vector<std::shared_ptr<const provider::Message>> SessionMessageRecords() const;

  // --- Termination and interrupted turns (termination.cpp,
  // interrupted_turns.cpp, stream_checkpoints.cpp). A cancelled or failed
  // turn's surviving messages become a termination plan: parked while the
  // log has the turn open and committed with the turn's terminal batch (the
  // conversation changes only then), else committed at once as a repair.
  void replaceSessionAfterCancelFromScoped(const std::vector<provider::Message>& old_list,
                                           std::vector<provider::Message> new_list, bool retract_missing);
  // Recorded by the turn pipeline before each model turn.
  void noteTerminationBoundary(bool preserve_user, const provider::Message& fallback);
  // The parked plan's messages, else the agent's conversation.
  std::vector<provider::Message> terminationMessages();
  // The caller holds the commit lock.
  void retractMissingTurnMessagesLocked(TerminationPlan& plan);
  Result<TerminationPlan> watchdogTerminationPlanLocked(const std::shared_ptr<session::Session>& s,
                                                        const std::string& turn_id);
  // Recovery "termination_commit_failed" and a failed ledger.
  void failTermination(const Error& err);
  // The cancel entry points of the turn pipeline.
  int64_t messageCount() const;
  void stripTurnMessagesAfter(int64_t n);
  void stripInterruptedSyntheticTurnMessagesAfter(int64_t n, int64_t start_ms);
  void stripCancelledVisibleTurnMessagesAfterWithFallbackAt(int64_t n, int64_t start_ms, const provider::Message& user);
  bool hasInterruptedDisplayAfter(int64_t n, int64_t start_ms, const provider::Message& user);
  void replaceSessionAfterCancel(const std::vector<provider::Message>& keep);
  // The recovery status of a turn's terminal event.
  bool cancelledTurnWasSilent(const guardedTurnCompletion* completion);
  void applyToolRecoveryTurnStatus(event::Event& e, const guardedTurnCompletion* completion);
  // The unresolved tool calls of the conversation (arguments removed).
  control::ToolRecoverySnapshot ToolRecoverySnapshot();
  // Binds a started writing call's recovery identity to the file checkpoint.
  Error stampToolRecoveryCheckpoint(std::string_view attempt_id);
  // The run states of the log's unfinished tool calls; none without a session.
  std::optional<interruptedTailEvidence> currentToolRecoveryEvidence() const;
  // Commits the open stream's output as the turn's stream checkpoint when it
  // changed since the last one.
  Error checkpointOpenStream(const Context& ctx);
  // Ticks every 30 seconds (the test interval when set) until done.
  void autosaveWhileRunning(std::shared_ptr<Notification> done);
  void SetAutosaveIntervalForTest(Duration interval);

  // The hook contexts queued for the next composed prompt.
  std::vector<std::string> pendingHookContexts() const;

  // --- Transcript projection and follow (transcript_projection.cpp).
  // The projection front ends read: the bound runtime's for an exclusive
  // binding, else the memory projection of the current ledger; "transcript
  // projection is unavailable" (joined with a recorded ledger failure or
  // projection error) when there is none.
  std::pair<std::shared_ptr<transcript::Projection>, Error> transcriptProjection() const;
  Result<transcript::Snapshot> TranscriptSnapshot(const transcript::PageRequest& request);
  Result<transcript::ContentChunk> TranscriptContent(const transcript::ContentRequest& request) override;
  // Only an exclusively bound controller can be followed.
  std::pair<TranscriptFollowResponse, Error> TranscriptFollow(const Context& ctx,
                                                              const transcript::FollowRequest& request) override;
  // The submission the ledger stamps on the following envelopes.
  void SetTurnSubmissionID(const std::string& submission_id);
  // The runtime epoch of the ledger and the memory projection, under the
  // commit lock; nothing while a turn runs.
  void BindTranscriptRuntimeEpoch(const std::string& runtime_epoch);
  // A projection of the executor's conversation under a fresh runtime
  // epoch, which the ledger takes too.
  Result<std::shared_ptr<transcript::Projection>> newMemoryTranscriptProjection(turnevent::Ledger& ledger);
  // Applies a committed envelope to the memory projection; a failure is
  // kept as the projection error.
  void applyMemoryTranscriptEnvelope(const turnevent::Envelope& envelope);
  // Closes the followers of the memory projection and forgets it and its
  // error (a durable session runtime was published).
  void resetPublishedTranscript();

  // --- Lifecycle diagnostics (lifecycle_diagnostics.cpp). The cancel
  // paths, Close and the turn event sink record what they observed; the
  // live diagnostics export reads the snapshot.
  void recordLifecycle(std::string action, std::string source, std::string turn_id, uint64_t sequence,
                       std::string state);
  // A committed turn_started, turn_done or turn_status event as
  // "turn_status"; every other kind is ignored.
  void recordTurnLifecycle(const event::Event& e);
  lifecycleDiagnosticSnapshotRecord lifecycleDiagnosticSnapshot() const;

  // --- The session diagnostics document (goal_diagnostics.cpp): the
  // runtime, the controller's observations, every accepted commit through
  // one sequence and the goal activation changes they record, all redacted.
  // Runs on the caller's task beside a running session; the parts are
  // observations taken one after another. An error after the first byte
  // leaves a partial document in the writer.
  Result<std::string> ExportGoalDiagnostics(const Context& ctx, std::string_view application_version,
                                            std::string_view build_commit, int64_t protocol_version,
                                            const std::vector<std::string>& capabilities);
  Error WriteGoalDiagnostics(const Context& ctx, const diagnosticWriter& w, std::string_view application_version,
                             std::string_view build_commit, int64_t protocol_version,
                             const std::vector<std::string>& capabilities);
  // The same with the caller's extra members (each value JSON text); an
  // "exportSnapshot" member fixes the sequence the document covers.
  Error WriteSessionDiagnostics(const Context& ctx, const diagnosticWriter& w,
                                const std::map<std::string, std::string>& extra, std::string_view application_version,
                                std::string_view build_commit, int64_t protocol_version,
                                const std::vector<std::string>& capabilities);

  // --- Runtime generations, background replacement and model settings
  // (runtime_generations.cpp).
  void SetRuntimeGeneration(uint64_t generation);
  uint64_t RuntimeGeneration() const;
  std::shared_ptr<extension::RuntimeOwner> RuntimeOwner() const { return runtime_owner_; }
  // The extension UI hub (null when the runtime has none).
  std::shared_ptr<extension::uihub::Hub> ExtensionUI() const;
  // --- Extensions (extension_ui.cpp). The UI operations fail with "no
  // extension UI hub is installed (no extension runtimes started)" without
  // a hub and pass the hub's errors on unchanged.
  // Installs the hub; the first one installed stays.
  void SetExtensionUI(std::shared_ptr<extension::uihub::Hub> hub);
  // How the hub shows things in the session: the event into the sink.
  void EmitExtensionEvent(event::Event e);
  // The hub's actions in its stable order (none without a hub).
  std::vector<ExtensionActionView> ExtensionActions() const;
  // Invokes "/<plugin>:<action>"; the accepted action's message, or the
  // extension's refusal as the error text.
  Result<std::string> InvokeExtensionAction(const Context& ctx, std::string_view name,
                                            const std::map<std::string, std::string>& args);
  Error SubmitExtensionForm(const Context& ctx, std::string_view plugin, std::string_view surface,
                            const std::map<std::string, json::Value>& values);
  // The same, pinned to the exact form instance and generation.
  Error SubmitExtensionFormExact(const Context& ctx, std::string_view plugin, std::string_view surface,
                                 uint64_t generation, const std::map<std::string, json::Value>& values,
                                 std::string_view form_id);
  // The extension dispatcher, or null.
  std::shared_ptr<extension::dispatch::Dispatcher> loadExtensions() const;
  // Tells the observers of a session point of the session path and phase.
  void extensionSessionPayloadEvent(std::string_view point, std::string_view path, std::string_view phase);
  // The owner of "session_policy" rules on the phase at point: the path and
  // phase as they end up, or its error.
  Result<std::pair<std::string, std::string>> extensionSessionStrategy(const Context& ctx, std::string_view point,
                                                                       std::string_view phase, std::string_view path);
  // The strategy, then (when it did not fail) the notification.
  Error extensionSessionPhase(const Context& ctx, std::string_view point, std::string_view phase,
                              std::string_view path);
  // Logs "controller: extension <message>" and emits the warning notice
  // "Extension <message>: <err>".
  void extensionWarn(std::string_view message, const Error& err);
  // "Active" (the published generation), "Draining" (draining or stale) or
  // "Unknown".
  std::string RuntimePhase() const;
  // With mu_ held: whether new work must be refused because the generation
  // no longer admits it (counted as a refused admission).
  bool rejectDrainingGenerationLocked() const;
  extension::ResumeDecision LastResumeDecision() const;
  // Decides over the runtime owner's receipts for the stored generation (or
  // the published one) and keeps the decision.
  extension::ResumeDecision AssessResume();
  // Called by runtime assembly before it builds the replacement of
  // `replaced`: (scope, commit, release, error). Job admission is paused
  // until the release runs (after a commit: when the new controller is
  // published or finalised).
  struct backgroundReservation {
    std::shared_ptr<jobs::SessionBackgroundScope> scope;
    std::function<Error(const std::shared_ptr<Controller>&)> commit;
    std::function<void()> release;
    Error err;
  };
  static backgroundReservation ReserveBackgroundReplacement(const std::shared_ptr<SessionLifecycle>& replaced);
  // Whether runtime-dependent work (a turn, a cancel, recovery, a prompt, a
  // blocking job) keeps a configuration replacement from happening.
  static bool ModelReplacementBlocked(const std::shared_ptr<SessionLifecycle>& value);
  std::vector<jobs::View> ModelReplacementJobs() const;
  void StageBackgroundReplacement(std::function<void()> release);
  void StageReplacementRollback(std::function<void()> rollback);
  void StageReplacementPublication(std::function<void()> publish);
  void PublishBackgroundScope() { finishBackgroundReplacement(true); }
  // Runs the staged functions: publication (and the scope bound to this
  // controller) or rollback, then the release.
  void finishBackgroundReplacement(bool publish);
  bool isBackgroundCandidate() const;
  bool receivesBackgroundRuntimeEvents() const;
  // Model settings checks.
  std::string ModelRuntimeIdentity() const { return runtime_identity_; }
  std::string ModelConnectionTarget() const { return model_connection_target_; }
  bool TracksModelSettings() const { return static_cast<bool>(current_model_settings_); }
  struct modelSettingsState {
    std::string applied;
    std::string desired;
    Error err;
  };
  modelSettingsState ModelSettingsState() const;
  Error ValidateModelContinuation() const;
  Error ValidateModelApplicationIdentity(const ModelApplicationChoice& choice) const;
  Error ValidateModelApplicationChoice(const ModelApplicationChoice& choice) const;
  void CancelModelApplicationBlockers(const std::vector<std::string>& job_ids);

  // @-references (refs_controller.cpp).
  // The classified references of a text against the workspace, the
  // authorised outside targets and the MCP servers.
  std::vector<ref> detectRefsMode(std::string_view text, bool scoped) const;
  bool HasRefs(std::string_view text) const;
  resolvedReferences resolveRefsForTurn(const Context& ctx, std::string_view text, bool scoped);
  // The referenced-context block and the resolution messages.
  std::pair<std::string, std::vector<std::string>> ResolveRefs(const Context& ctx, std::string_view text);
  std::pair<std::string, std::vector<std::string>> ResolveScopedRefs(const Context& ctx, std::string_view text);
  Result<std::string> resolveReferenceImage(const ref& r);
  // Uploads an image too large to inline to the provider's files interface
  // (the official DeepSeek endpoint only); gives the file identifier.
  Result<std::string> uploadOfficialVisionFile(std::string_view path, std::string_view bytes);
  std::vector<std::string> resolveInputImageCandidates(std::string_view text);
  // The user images (empty for a text-only model) and the subagent image
  // candidates of a text.
  std::pair<std::vector<std::string>, std::vector<std::string>> resolveTurnImages(std::string_view text);
  // The authorised folders and files outside the workspace.
  ExternalFolderRefs& ExternalFolders() { return external_folder_refs_; }
  // A warning notice about a reference through the controller's sink.
  void emitReferenceNotice(const std::string& text);
  // The MCP host of the workspace root (runtime assembly's, possibly shared
  // with other runtimes): the servers @-references and MCP prompts name, and
  // where the controller connects servers.
  void SetMCPResourceHost(std::shared_ptr<plugin::Host> host) { mcp_.setHost(std::move(host)); }

  // --- MCP servers of the session (mcp_servers.cpp). Each operation keeps
  // the manager's connections and tools, the capability runtime's servers
  // and the configuration files with their activation decisions in step;
  // the configuration of the workspace root is loaded afresh every time.
  // The number of the server's tools, or the error.
  Result<int> AddMCPServer(config::PluginEntry entry);
  Result<int> ConnectMCPServer(const config::PluginEntry& entry);
  Result<int> RegisterMCPServerOnDemand(const config::PluginEntry& entry);
  // A configured server started by the user: for a project server this is
  // its approval (its launch as it is now and its declaration recorded),
  // then it connects.
  Result<int> ConnectConfiguredMCPServer(const std::string& name);
  struct MCPImportCounts {
    int imported = 0;
    int added = 0;
    int updated = 0;
    int connected = 0;
    int failed = 0;
    int skipped = 0;
  };
  Result<MCPImportCounts> ImportMCPEntries(const std::vector<config::PluginEntry>& entries);
  // Empty lists when the configuration does not load.
  std::vector<std::string> ConfiguredMCPNames() const;
  std::vector<std::string> DisconnectedMCPNames() const;
  // Whether a connection was closed, and the error; a reconciliation error
  // comes with the removal done.
  std::pair<bool, Error> RemoveMCPServer(const std::string& name);
  bool DisconnectMCPServer(const std::string& name);
  bool UnregisterMCPServerTools(const std::string& name);
  // The launch spec of a configured entry.
  plugin::Spec mcpSpec(const config::PluginEntry& entry) const;
  std::vector<plugin::CapabilityView> MCPCapabilityViews() const;
  // The controller's MCP manager.
  mcpManager& MCPManager() { return mcp_; }

  // --- MCP App tool calls (mcp_app_calls.cpp). One call of an App view to a
  // tool of its own server, recorded like a tool call of the model: the raw
  // result and the execution error.
  std::pair<std::string, Error> MCPAppCallTool(const Context& ctx, const std::string& instance_token,
                                               const std::string& tool_name, std::string_view arguments);

  // --- Read accessors (read_accessors.cpp); empty values without an agent.
  std::vector<provider::Message> History() const;
  int64_t HistoryLen() const;
  // (used tokens, context window).
  std::pair<int64_t, int64_t> ContextSnapshot() const;
  double CompactRatio() const;
  std::optional<provider::Usage> LastUsage() const;
  // The agent's prompt-cache (hit, miss) token totals for the session.
  std::pair<int64_t, int64_t> SessionCache() const;
  std::vector<event::Todo> Todos() const;
  // The provider account balance; none without a balance address. The
  // query is bounded by 12 seconds.
  Result<std::optional<balance::Balance>> Balance(const Context& ctx) const;
  std::shared_ptr<plugin::Host> Host() const { return mcp_.hostRef(); }
  std::shared_ptr<agent::Agent> Executor() const { return executor_; }
  std::shared_ptr<hook::Runner> HookRunner() const { return hooks_; }

  // --- Agent preset authoring (agent_presets.cpp): the preset files of the
  // controller's workspace root, with its current preset and lock state.
  Result<AgentPresetList> ListAgentPresets() const;
  Result<agentpreset::Preset> SaveAgentPreset(std::string_view scope, std::string_view id, std::string_view content);
  Error DeleteAgentPreset(std::string_view scope, std::string_view id);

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
  // The conversation side of the store's transactions (undo, compensation,
  // recovery): a fresh applier over this controller.
  std::unique_ptr<checkpoint::ConversationApplier> newConversationApplier();
  // The checkpoint manager (the turn pipeline's summarize operations read
  // boundaries from it).
  checkpointManager& checkpointState() { return checkpoints_; }
  // Attachments (attachments.cpp, request_images.cpp).
  // The current attachment service (null before the first binding).
  std::shared_ptr<attachment::Service> AttachmentService() const;
  // The bound runtime's host identifier, a zero byte, and the attachment scope.
  std::string AttachmentOwnerIdentity() const;
  // A child of ctx that also ends when the controller closes; the function
  // detaches it from the controller and cancels it (calling it twice is harmless).
  std::pair<Context, std::function<void()>> NewAttachmentOperationContext(const Context& ctx) const;
  // Stores a pasted image and issues its draft credential; "changed"
  // ("attachment owner changed; please retry") when the session scope
  // changed meanwhile.
  Result<attachment::DraftCredential> StageImage(const Context& ctx, std::string_view display_name,
                                                 std::string_view declared_mime, std::string_view data_url);
  // The verified bytes of a draft image and its credential.
  Result<std::pair<std::string, attachment::DraftCredential>> ReadDraftImage(const Context& ctx,
                                                                             std::string_view draft_id);
  void ReleaseDraftImage(std::string_view draft_id);
  // Verifies a copied draft again and gives it an identifier of this controller.
  Result<attachment::DraftCredential> RebindDraftImage(const Context& ctx, std::string_view draft_id);
  // A range of a stored attachment that the bound session knows.
  Result<SessionAttachmentRead> ReadSessionAttachment(const Context& ctx, std::string_view digest, int64_t offset,
                                                      int64_t length);
  // The messages with every image input turned into what the model's route
  // takes; the caller's messages are not changed.
  Result<std::vector<provider::Message>> ResolveRequestImages(const Context& ctx,
                                                              const std::vector<provider::Message>& messages);
  Result<std::vector<provider::Message>> ResolveRequestImagesForModel(const Context& ctx,
                                                                      const std::vector<provider::Message>& messages,
                                                                      std::string_view model_ref, bool accepts_images);
  // Image strings a tool produced as image inputs; data URLs are stored.
  Result<std::vector<attachment::ImageInput>> PersistToolImages(const Context& ctx,
                                                                const std::vector<std::string>& images);

  // --- Turn composition, maintenance, special runs and replacement
  // (compose.cpp, maintenance_ops.cpp, special_runs.cpp, replacement.cpp).
  //
  // The model input of a user text as a turn would send it (plan-mode
  // notice, memory-update block, hook contexts, memory recall) without
  // running a turn; it drains the pending memory notes and hook contexts.
  std::string Compose(std::string_view text);
  // A host-written synthetic input in the session's response and reasoning
  // languages.
  std::string ComposeSynthetic(std::string_view text);
  // The composition of one model input. A user turn records a memory
  // recall (skipped when notes were pending or under the "retrieval"
  // ablation); other turns only take the pending notes.
  std::string composeWithGoal(std::string_view input, bool user_turn, std::string_view recall_query = {});
  // A user turn's whole input: plan-mode notice, hook contexts, the
  // referenced-context block and the prompt, composed with its goal.
  std::string composeUserTurn(std::string_view prompt, std::string_view referenced_block);
  // A copy of the last automatic memory recall.
  memory::RecallResult LastMemoryRecall() const override;
  // The current system prompt; ApplyExtensionSystemPrompt replaces it and
  // the conversation's leading system message by the extensions' prompt.
  std::string SystemPrompt() const;
  void ApplyExtensionSystemPrompt(std::string_view prompt);
  void WireCapabilityRouting(CapabilityRouting routing);
  // The session directory's "pinned-context.json"; "" without a bound
  // runtime; the session service's error when the directory is unknown.
  Result<std::string> PinnedContextPath(const Context& ctx) const;
  void SetPinnedContextLoader(PinnedContextLoader loader);
  bool PlanMode() const;
  // --- Plan mode and languages (plan_mode.cpp)
  // Switches plan mode; a change is stored as one "plan/state" event.
  void SetPlanMode(bool on);
  // A fresh planner conversation when the runner is a planner-executor.
  void ResetPlannerSession();
  // "zh", "en" or "auto", passed to the runner (else to the executor).
  void SetResponseLanguage(std::string_view value);
  void SetReasoningLanguage(std::string_view value);
  std::string ResponseLanguage() const;
  std::string ReasoningLanguage() const;
  // The common path of every model turn: team tail, pinned-context staging,
  // the extensions' input interception, then the runner. After a plan-mode
  // turn that ended with assistant text the plan is put to the person
  // ("exit_plan_mode"); an approval runs the execution turn.
  Error runModelTurn(const Context& ctx, std::string_view input);
  Result<std::string> withTeamTail(std::string_view input);
  // The input with the capability route block of its message in front (and
  // the executor's ledger seeded), or unchanged without routing or a match.
  std::string routeCapabilities(const Context& ctx, const std::string& input);
  // (input to use, blocked, error).
  std::tuple<std::string, bool, Error> interceptInputReceive(const Context& ctx, std::string_view input);
  // Reference turns run synchronously through Run.
  using refResolver = std::function<resolvedReferences(const Context&, std::string_view)>;
  Error runRefTurnWithResolverSync(const Context& ctx, std::string_view input, std::string_view ref_text,
                                   std::string_view display, std::string_view edited_original,
                                   const refResolver& resolver);
  Error runResolvedRefTurnSync(const Context& ctx, std::string_view input, std::string_view display,
                               std::string_view edited_original, const resolvedReferences& refs);
  Error runGoalLoopWithImageRefsRawDisplay(const Context& ctx, std::string_view input, std::string_view raw,
                                           std::string_view image_ref_text, std::string_view display);
  // Stores the images a submission names (attachment paths of the text,
  // ordinary image references, structured attachments) in one batch; the
  // failures as ImageReferenceFailures. Called before admission.
  Result<preparedImageReferences> prepareSubmissionImages(const Context& ctx, std::string_view text,
                                                          const std::vector<SubmissionAttachment>& attachments);

  // Session maintenance: one operation at a time, never beside a turn.
  // Each reports "session_operation" events of one operation id whose
  // revision rises by one per report.
  Error Compact(const Context& ctx, std::string_view instructions);
  // The summaries before (UpTo) or from (From) a checkpoint turn's boundary.
  Error SummarizeFrom(const Context& ctx, int64_t turn);
  Error SummarizeUpTo(const Context& ctx, int64_t turn);
  // The "/context" report: (title, body).
  std::pair<std::string, std::string> ContextReport() const;
  // Whether a maintenance operation runs, and its id ("" when none).
  bool MaintenanceRunning() const;
  std::string MaintenanceOperationID() const;
  // Requests the running operation's cancellation; false when none runs.
  bool cancelMaintenanceOperation();

  // The executor's pending protocol recovery; none while a turn runs.
  std::optional<provider::ProtocolRecoveryAction> PendingProtocolRecovery() const;
  // One synchronous recovery turn: refused with
  // agent::ErrProtocolRecoveryUnavailable before `admitted` is called when
  // no pending record matches the id (blank: any).
  Error RunProtocolRecoveryWithAdmission(const Context& ctx, std::string_view id, std::string_view guidance,
                                         const std::function<Error()>& admitted);
  // The same on a task of its own; the outcome reaches the front end as
  // events (a refusal as a warning notice).
  Error SubmitProtocolRecovery(std::string_view id, std::string_view guidance);
  // Runs a subagent skill profile synchronously; its output text.
  Result<std::string> RunSubagentProfile(const Context& ctx, std::string_view name, std::string_view task,
                                         bool read_only);
  // --- Turn pipeline (turn.cpp, turn_loop.cpp, admission.cpp, submissions.cpp).
  // One turn runs at a time. The plain submissions queue behind a running
  // turn in memory and start when it ends; identified submissions are
  // refused while a turn runs ("turn already running") and recorded
  // durably when accepted. When the loop falls idle with nothing queued the
  // inbox dispatch hook runs (outside every controller lock).
  //
  // Whether the turn loop is busy (running, cancelling, finalizing, or in
  // recovery with work queued); false once closed.
  bool Running() const;
  // A cancel was asked for the running turn, or the loop is cancelling.
  bool CancelRequested() const;
  // The number of turns this controller has admitted.
  int64_t Turn() const;
  // While the turn finishes: the signal that completes when it has, and true.
  std::pair<std::shared_ptr<Notification>, bool> TurnFinishingDone() const;
  // The running turn's token and id and true; the last token, "" and false
  // when idle or closed.
  std::tuple<uint64_t, std::string, bool> currentTurnToken() const;
  // A cancel requested or running, a queued turn, or unapplied steering.
  bool hasPendingUserWork() const;
  // What runs when the loop falls idle with nothing queued (the durable
  // inbox's dispatch); none: nothing.
  void SetIdleDispatchHook(std::function<void()> hook);

  // Identified submissions.
  Result<session::SubmissionReceipt> SubmitIdentified(const SubmissionRequest& request);
  Result<session::SubmissionReceipt> SubmitIdentifiedContext(const Context& ctx, const SubmissionRequest& request);
  // The setup runs after the admission checks, before the turn is recorded;
  // its error refuses the submission.
  Result<session::SubmissionReceipt> SubmitIdentifiedWithSetup(const Context& ctx, const SubmissionRequest& request,
                                                               std::function<Error()> setup);
  // Validates and copies the request; the prepared form is submitted by
  // this controller only ("invalid prepared submission owner").
  struct PreparedSubmission;
  Result<std::shared_ptr<const PreparedSubmission>> PrepareSubmission(const Context& ctx,
                                                                      const SubmissionRequest& request);
  Result<session::SubmissionReceipt> SubmitPreparedWithSetup(const Context& ctx,
                                                             const std::shared_ptr<const PreparedSubmission>& prepared,
                                                             std::function<Error()> setup);
  // Whether a receipt is stored for the request's ID, the receipt and the
  // refusal of a conflicting or unsupported one; a match flushes first.
  struct SubmissionLookup {
    bool found = false;
    session::SubmissionReceipt receipt;
    Error err;
  };
  SubmissionLookup LookupSubmission(const SubmissionRequest& request);
  SubmissionLookup LookupSubmissionContext(const Context& ctx, const SubmissionRequest& request);
  // The turn of the submission's receipt, else the turn the ledger recorded
  // for it, else "".
  std::string TurnIDForSubmission(const std::string& submission_id);

  // Plain submissions: no identity of the caller's; they queue while a turn
  // runs. Failures reach the front end as events.
  void Submit(std::string_view input);
  void SubmitDisplay(std::string_view display, std::string_view input);
  SubmitResult SubmitDisplayWithResult(std::string_view display, std::string_view input);
  void SubmitEditedDisplay(std::string_view display, std::string_view input, std::string_view original);
  void SubmitInvocationDisplay(std::string_view display, std::string_view input,
                               const std::vector<InvocationRequest>& invocations);
  void SubmitHTTP(std::string_view input);
  void SubmitHTTPFormat(std::string_view input, std::string_view format);
  void SubmitUserTurn(std::string_view input, std::string_view display);
  void Send(std::string_view text);
  void SendWithRaw(std::string_view input, std::string_view raw);
  // Runs a shell command line as a user shell turn.
  void RunShell(std::string_view command);
  std::string ClassifySubmitRoute(std::string_view input) const;

  // Synchronous runs.
  Error RunTurn(const Context& ctx, std::string_view text);
  // `skill`: the skill the input invoked by its slash command ("" : none);
  // the turn runs with it marked as invoked, so its capability routing does
  // not offer that skill again.
  Error RunTurnWithRaw(const Context& ctx, std::string_view input, std::string_view raw, std::string_view skill = {});

  // Guarded turns: a body run on the turn task with the turn's context.
  enum class AdmissionCode : int {
    kStarted = 0,
    kQueued = 1,
    kBusy = 2,
    kRotating = 3,
    kClosed = 4,
    kDraining = 5,
    kRecoveryRequired = 6,
    kAuthenticationNotReady = 7,
  };
  using TurnBody = std::function<Error(const Context&)>;
  void runGuardedWithAdmission(TurnBody body, std::shared_ptr<const preparedImageReferences> images, const Context& ctx,
                               AdmissionCode* result);
  // A goal round never waits behind a turn.
  struct goalRoundReservation;
  AdmissionCode runGuardedGoalRound(std::shared_ptr<goalRoundReservation> reservation, TurnBody body);
  Error runReady(const Context& ctx, std::string_view input, std::string_view raw);
  Error runOrchestratedTurn(const Context& ctx, std::string_view input, std::string_view raw, bool synthetic);

  // --- Turn images and prepared reference turns (turn_images.cpp, refs_turn.cpp)
  // The two forms of turn reference resolution the reference-turn runners
  // take: classification without the working directory, and with it.
  resolvedReferences resolveScopedRefsForTurn(const Context& ctx, std::string_view text);
  resolvedReferences resolveUnscopedRefsForTurn(const Context& ctx, std::string_view text);
  // The images of a turn as the agent reads them from its context: the
  // submission's prepared inputs when there are any, else the images the
  // text references (no direct images for a text-only model).
  Context withTurnImages(const Context& ctx, std::string_view text);
  // The prepared inputs in place of any image values; unchanged without.
  Context withPreparedTurnImages(const Context& ctx);
  // The image side of an orchestrated turn's request.
  struct orchestratedTurnRequest {
    std::string input;
    std::string imageRefText;  // the text naming the images when it differs from the input
    std::vector<std::string> userImages;
    std::vector<std::string> subagentImageCandidates;
    bool imagesPrepared = false;
  };
  orchestratedTurnRequest prepareOrchestratedTurnImages(orchestratedTurnRequest request);
  std::pair<std::vector<std::string>, std::vector<std::string>> imagesForOrchestratedTurn(
      const Context& ctx, const orchestratedTurnRequest& request);
  // For a text-only model: the turn's images described by the
  // image-understanding model, the description appended to the input and
  // carried by the context. Unchanged for a model that takes images.
  std::tuple<std::string, Context, Error> prepareVisionTurn(const Context& ctx, std::string_view input,
                                                            const std::vector<std::string>& images);
  // A reference turn: its resolver, the context transform, the
  // submission's prepared images, its context and where the admission
  // code goes (may be null).
  struct preparedRefTurn {
    refResolver resolver;
    std::function<Context(const Context&)> transform;
    preparedImageReferences images;
    std::optional<Context> ctx;
    AdmissionCode* result = nullptr;
  };
  // Admits a reference turn, resolving its references inside the turn; an
  // input naming an attachment image is resolved first, and a failing image
  // refuses it with one notice before anything is admitted.
  void runPreparedRefTurn(std::string_view input, std::string_view ref_text, std::string_view display,
                          std::string_view edited_original, const preparedRefTurn& record);
  // Rebinds the drafts a submission used (its bare draft ids and those of
  // its structured attachments) that no frozen source fixes.
  Error rebindPreparedDrafts(const std::vector<std::string>& ids, const SubmissionRequest& request);
  // The images of a whole submission, stored before admission.
  Result<preparedImageReferences> prepareSubmissionImages(const Context& ctx, const SubmissionRequest& request);
  // After a rebuild for the same session: the old controller's drafts of
  // that session, copied here to be rebound on first use.
  void adoptDraftsFrom(const Controller& old);

  // Cancellation entry points; each returns at once.
  CancelReceipt CancelSession();
  CancelReceipt CancelSessionFrom(std::string_view source);
  // Cancels the running maintenance operation of that identity, if any.
  void signalMaintenanceCancel(const std::string& operation_id);
  // Where a maintenance operation registers its cancel (others build it).
  void SetMaintenanceCancel(std::string operation_id, std::function<void()> cancel);
  // --- Durable inbox (inbox_dispatch.cpp, inbox_ops.cpp, steering.cpp,
  // slash_dispatch.cpp). Messages typed while a turn runs wait in the
  // session's durable inbox and run afterwards as turns, one at a time and
  // in queue order; a paused inbox runs none. Dispatch runs on the
  // controller's background tasks and wakes at turn end, resume, retry,
  // the end of a session change and when the runtime is published.
  // Intake: appends the request to the inbox; a repeated idempotency key
  // answers the first receipt with `idempotent` set and adds nothing.
  Result<sessioninbox::InboxReceipt> EnqueueInbox(const InboxRequest& req);
  Result<sessioninbox::InboxReceipt> EnqueueInboxContext(const Context& ctx, const InboxRequest& req);
  // As EnqueueInbox with the intent "followup"; dispatches at once when no
  // turn runs.
  Result<sessioninbox::InboxReceipt> TryEnqueueFollowup(const InboxRequest& req);
  Result<sessioninbox::InboxReceipt> TryEnqueueFollowupContext(const Context& ctx, const InboxRequest& req);
  // Appends text (after a blank line) to a pending item under an
  // idempotency key, merging the extra values.
  Result<sessioninbox::InboxItemMeta> AppendInboxItem(std::string_view item_id, std::string_view text,
                                                      std::string_view idempotency_key,
                                                      const std::map<std::string, std::string>& extra);
  // The receipt a key produced, found or not; "inbox session changed before
  // submission" when a non-empty route is not the inbox's.
  Result<std::pair<sessioninbox::InboxReceipt, bool>> LookupInboxReceiptForSession(std::string_view route,
                                                                                   std::string_view key);
  // Dispatch.
  void NotifyInboxRuntimeReady();
  // Called before an item is submitted as a turn; an error refuses the
  // item, a returned release runs when the item's submission returns.
  void SetBeforeInboxDispatch(std::function<Result<std::function<void()>>(Controller&)> hook);
  // Runs a queued (or blocked) item as a turn and waits for it.
  Error RunInboxTurn(const Context& ctx, std::string_view item_id);
  // Starts a queued item as a turn when the turn loop admits it.
  Result<sessioninbox::InboxReceipt> TrySubmitInboxItem(std::string_view item_id);
  // Waits until no dispatch or retry task of the inbox runs (tests).
  void WaitInboxDispatchIdleForTest();
  // Queue operations.
  sessioninbox::InboxSnapshot InboxSnapshot();
  Result<std::pair<sessioninbox::InboxItemMeta, sessioninbox::PromptEnvelope>> ReadInboxItem(std::string_view id);
  Result<sessioninbox::InboxItemMeta> UpdateInboxItem(std::string_view id, std::string_view display,
                                                      std::string_view raw, std::string_view submit);
  Error DeleteInboxItem(std::string_view id);
  Error MoveInboxItem(std::string_view id, int index);
  Error SetInboxPaused(bool paused);
  Error RetryInboxItem(std::string_view id);
  Error RefreshInboxReferences(std::string_view id);
  Result<InboxQueueResult> InboxQueue(std::string_view expected_session_path, const InboxQueueRequest& req);
  Error CancelWithInboxItems(const std::vector<std::string>& item_ids, std::string_view owner);
  Result<InboxCancelResult> CancelWithInboxItemsResult(const std::vector<std::string>& item_ids,
                                                       std::string_view owner);
  // Steering.
  Result<sessioninbox::InboxReceipt> TryEnqueueAndSteer(const InboxRequest& req);
  bool TrySteer(std::string_view guidance);
  Result<sessioninbox::InboxReceipt> TrySteerInboxItemForTurn(std::string_view turn_id, std::string_view item_id);
  void Steer(std::string_view guidance);
  bool SteerConsumed() const;
  // The inbox sink's hand-back of steering the turn did not apply, and the
  // acknowledgement of an applied inbox steer.
  void handleUnappliedSteer(const event::Event& e);
  void handleAppliedSteer(const event::Event& e);
  // Slash dispatch: the commands the controller answers in place. True when
  // the input was such a command (its outcome went out as notices).
  bool submitCommandOrTurnReady(const Context& ctx, std::string_view input);
  // --- The goal command (goal_command.cpp). True when the input was a
  // /goal line; it was answered with notices and, for a new running goal,
  // its first goal turn went to admission with the given arguments.
  bool applyGoalCommandWithAdmission(std::string_view input, std::string_view display,
                                     std::shared_ptr<const preparedImageReferences> images, const Context& ctx,
                                     AdmissionCode* result);
  void startGoalCommandTurnWithAdmission(std::string_view action, std::string_view text, std::string_view display,
                                         std::shared_ptr<const preparedImageReferences> images, const Context& ctx,
                                         AdmissionCode* result);
  // Tells the runner the flag always; stores a change (plan_mode.cpp).
  void applyPlanMode(bool on);
  // The runner's own plan-mode switch: the coordinator's, else the
  // executor agent's.
  void tellRunnerPlanMode(bool on);
  std::pair<std::string, bool> CustomCommand(std::string_view input) const;
  std::pair<std::string, bool> RunSkill(std::string_view input) const;
  struct skillInvocation {
    std::string text;
    std::string name;
    bool found = false;
  };
  skillInvocation RunSkillWithName(std::string_view input) const;
  struct mcpPromptText {
    std::string text;
    bool found = false;
    Error err;
  };
  mcpPromptText MCPPrompt(const Context& ctx, std::string_view input);
  // Installs the loaded custom commands CustomCommand expands.
  void SetCustomCommands(std::vector<command::Command> commands);
  // "/new" and "/clear" (notices "new session" and "context cleared").
  bool runSessionVerb(std::string_view verb);
  // --- shared message records (session_record.cpp)
  // RecordSessionMessages and RecordSessionMessageUpsert of the agent's own
  // records, which the session keeps instead of equal decoded copies.
  Error RecordSessionRecords(const Context& ctx, std::string_view scope,
                             const std::vector<std::shared_ptr<const provider::Message>>& records) override;
  Error RecordSessionMessageUpsertShared(const Context& ctx, std::string_view scope,
                                         const std::shared_ptr<const provider::Message>& message) override;

 private:
  // Whether the session this controller would hand to a replacement is
  // changing: it is being replaced (rotation) or maintenance runs.
  bool replacementSourceChanging() const;

  friend class conversationApplier;
  class executionControl;
  friend class executionControl;
  // The runtime's view of the controller as its bound execution.
  std::shared_ptr<session::ExecutionControl> newExecutionControl();
  friend Error ActivateControllerReplacement(const std::shared_ptr<Controller>& old_controller,
                                             const std::shared_ptr<Controller>& new_controller);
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
    // Why the phase is "recovery_required" (empty otherwise).
    std::string recoveryReason;
  };
  struct binding {
    std::shared_ptr<session::Service> service;
    std::shared_ptr<session::Runtime> runtime;
    bool exclusive = false;
  };
  using commitFunc = std::function<Error(const Context&, const session::SessionRef&)>;

  void initializeOwnedResources(const Options& o);
  // Builds the recorder of background jobs as tasks (with a job manager
  // and a workspace root) and installs it in the job manager.
  void initializeTaskRecorder(const Options& o);
  // Installs the controller (held weakly) as the executor's memory queue.
  void installMemoryQueue();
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
  // The agent preset of a session published into the controller.
  Error checkAgentPresetLock(const session::Projection& p) const;
  Result<std::shared_ptr<session::PreparedBatch>> prepareAgentPresetPublication(
      const Context& ctx, const std::shared_ptr<session::Runtime>& runtime,
      const std::shared_ptr<agent::Session>& conversation, const session::Projection& p);
  // MCP server management (mcp_servers.cpp).
  Result<int> connectMCPServer(const config::PluginEntry& entry);
  // A configured, enabled server that has not started in this session,
  // started because the user's message names one of its resources.
  Error startMCPServerForReference(const std::string& name);
  // The servers whose resources a text's @-references may name: the
  // connected ones, and the configured ones when the text names a server
  // that is not connected.
  std::vector<std::string> mcpReferenceServers(std::string_view text) const;
  Result<config::PluginEntry> configuredMCPServer(const std::string& name) const;
  void syncCapabilityRuntimeFromConfig(const std::string& name, std::optional<bool> enabled);
  struct removedMCPState {
    std::shared_ptr<const config::PluginEntry> remaining;  // the declaration still in force
    Error err;
  };
  removedMCPState reconcileRemovedMCPState(const std::string& root, const std::string& name);
  Error checkAgentPresetMCPServer(const std::string& name) const;
  Result<uint64_t> acceptAgentPresetPublication(const std::shared_ptr<session::Runtime>& runtime,
                                                std::shared_ptr<session::PreparedBatch> batch);
  // Releases the batch parked for commit authority (only the one prepared
  // for this runtime when one is named).
  void dropPendingExecutionCommit(const std::shared_ptr<session::Runtime>& runtime);
  // The cancelled turn's watchdog (execution.cpp).
  void startCancellationWatchdog(std::shared_ptr<Notification> done);
  // The session's durable inbox (inbox.cpp).
  void rebindInbox();
  void pauseInboxOnRotate();
  void closeInbox();
  // The checkpoint manager follows the bound session (checkpoint_manager.cpp).
  void rebindCheckpoints();
  // New temporary directories and a new persistent shell for a new session.
  void rotateSessionTemp();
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
  static Error turnRefusal(const Error& err, std::string_view text);
  checkpoint::Options checkpointOptions() const;
  void wireMutationObserver();
  // Validates the turn's checkpoint and freezes its changes; the checkpoint
  // turn of "turn done".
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

 public:
  // --- Runtime state (runtime_state.cpp). A refresh rebuilds the record,
  // commits it when something besides the turn-event sequence changed and
  // hands it to the chain on a publishing task of its own. Never called
  // while a binding, ledger, session or prompt lock is held.
  void refreshRuntimeState();
  void refreshRuntimeState(const event::Event& e);
  // Waits (at most 5 seconds) until the publishing task has handed over
  // every committed record.
  void waitRuntimeStatePublished();

 private:
  friend class turnEventSink;
  friend class turnEventDurableSink;
  void initializeRuntimeState();
  void refreshRuntimeStateAttempt(int attempt, const event::Event& e);
  static void publishRuntimeState(std::shared_ptr<controllerRuntimeState> state);
  // The turn pipeline's late-event test: a turn-scoped event of a turn that
  // is not the current one.
  bool discardLateTurnEvent(const event::Event& e) const;
  // Caller holds mu_.
  void enterRecoveryLocked(const std::string& reason);
  // A turn's events refused by a full disk: once the session's pending
  // batches are stored after all (a turn the log still has open is closed
  // as interrupted), the ledger starts again from the log and the
  // controller leaves recovery, so that the next turn of the same session
  // stores again. Anything else stays refused.
  void retryRefusedCommits(const Context& ctx);
  // Marks the turn as not saved beside the session's log (see
  // session/unsaved_turns.h); a failure is logged.
  void markUnsavedTurn(const std::string& turn_id);
  // Caller holds the commit lock.
  bool messageCommitAllowedLocked(const Context& ctx, const std::shared_ptr<session::Session>& s);
  void noteCommittedMessagesLocked(const std::vector<session::Event>& events);
  Error appendTerminationLocked(const Context& ctx, const std::shared_ptr<session::Session>& s,
                                std::vector<session::Event> events, const event::Event& e);
  Result<std::vector<session::Event>> terminalSessionEvents(const event::Event& e, const session::Projection& p);
  // The session batches of the durable events go to, or none.
  std::shared_ptr<session::Session> attachedSession() const;

  // Attachments.
  void bindAttachmentService();
  std::optional<sessioncontent::Store> sessionContentStore() const;
  std::string attachmentScope() const;
  Result<ImageRequestRoute> imageRequestRoute(std::string_view model_ref);
  Result<std::vector<std::string>> resolveImageInputsForRoute(const Context& ctx,
                                                              const std::vector<attachment::ImageInput>& inputs,
                                                              const ImageRequestRoute& route);
  Result<std::string> wireImageFromRefForRoute(const Context& ctx, const attachment::AttachmentRef& ref,
                                               const ImageRequestRoute& route);
  Result<std::pair<std::vector<std::string>, std::vector<int>>> resolveReplayImages(
      const Context& ctx, const std::vector<attachment::ImageInput>& inputs, bool history,
      const ImageRequestRoute& route);
  std::shared_ptr<imageinput::Service> visionService() const;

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
  std::shared_ptr<hook::Runner> hooks_;
  std::function<void()> cleanup_;
  std::shared_ptr<jobs::SessionBackgroundScope> background_;  // released once by finalisation
  // Owner references taken in New, given back by finalisation after the
  // background scope (running jobs may hold leases on the directories).
  sessiontemp::Manager session_temp_;
  std::shared_ptr<persistentshell::Manager> persistent_shell_;
  std::shared_ptr<jobs::Manager> jobs_;
  std::shared_ptr<taskmonitor::TaskRecorder> task_recorder_;
  std::string workspace_root_;
  sessioncontext::Sections session_context_;
  bool disable_runtime_context_ = false;
  sandbox::Shell shell_;
  std::shared_ptr<sandbox::WritableRootSet> writable_roots_;
  bool bash_sandbox_enforced_ = false;
  std::function<Result<SessionRotationPlan>(const Context&, const SessionRotationRequest&)> on_session_rotation_;
  std::shared_ptr<session::Session> bare_session_;  // the non-exclusive form's session
  std::shared_ptr<const imageinput::Config> vision_;
  std::shared_ptr<const bool> frozen_image_input_;
  std::function<bool()> image_capability_changed_;
  std::shared_ptr<controllerAttachmentState> attachment_state_ = std::make_shared<controllerAttachmentState>();

  // Sub-records with their own locks.
  authenticationGate authentication_;
  approvalManager approval_;
  PendingPromptOwner prompt_owner_;
  memoryManager memory_;
  checkpointManager checkpoints_;
  mcpManager mcp_;
  Duration mcp_default_call_timeout_{};                                   // set once
  std::function<plugin::Spec(plugin::Spec)> mcp_configure_spec_;          // set once
  std::shared_ptr<capability::MCPCapabilityRuntime> capability_runtime_;  // set once
  std::string balance_url_;                                               // set once
  std::string balance_key_;                                               // set once
  std::shared_ptr<const netclient::Client> balance_client_;               // set once
  ExternalFolderRefs external_folder_refs_;
  providerDiagnosticBuffer provider_diagnostics_;
  lifecycleDiagnosticBuffer lifecycle_diagnostics_;
  // Runtime generations and model settings (set once in New, except the
  // fields marked guarded by mu_).
  void initializeRuntimeGenerations(const Options& o);
  std::shared_ptr<extension::RuntimeOwner> runtime_owner_;
  std::shared_ptr<extension::uihub::Hub> extension_ui_;          // guarded by mu_
  std::shared_ptr<extension::dispatch::Dispatcher> extensions_;  // guarded by mu_
  std::string model_connection_target_;
  std::string model_settings_revision_;
  std::function<Result<std::string>()> current_model_settings_;
  std::function<Error()> model_continuation_;
  uint64_t runtime_generation_ = 0;                 // guarded by mu_
  extension::ResumeDecision last_resume_decision_;  // guarded by mu_
  std::function<void()> background_release_;        // guarded by mu_
  std::function<void()> background_rollback_;       // guarded by mu_
  std::function<void()> background_publish_;        // guarded by mu_
  bool background_candidate_ = false;               // guarded by mu_
  bool background_given_ = false;                   // New was handed a background scope

  // Approvals, prompts and permissions.
  class interactiveGate;
  class interactiveApprover;
  friend class interactiveGate;
  friend class interactiveApprover;
  class guardedHeadlessApprover;
  friend class guardedHeadlessApprover;
  // Emits one prompt event through the controller's checked event path and
  // returns the recording error. The one place prompt events leave the
  // controller; a replay may name another sink.
  Error emitPromptEvent(event::Event e, const event::SinkPtr& to = nullptr);
  void emitPromptAnswered(const PromptIdentity& identity, std::string_view state);
  std::string activeTurnID();
  PromptIdentity newPromptIdentity(const std::string& id, std::string_view kind, const std::string& turn_id) const;
  event::Event promptEvent(const pendingRequest& r) const;
  void withdrawPrompt(const std::string& id);
  Error offerPrompt(const Context& ctx, const std::shared_ptr<pendingRequest>& r, std::string_view what,
                    std::function<Error(Controller&, const PromptAnswer&)> answer);
  bool closedForPrompts();
  Result<approvalReply> awaitApproval(const Context& ctx, std::shared_ptr<pendingRequest> r);
  Error answerApproval(const std::string& id, bool allow, bool session, bool persist, std::string_view scope,
                       const PromptAnswer* exact);
  void refreshInteractiveGate();
  void installExecutorGate();
  std::vector<std::string> applyToolApprovalModeLocked(std::string_view mode);
  std::vector<std::string> stopSessionJobs();
  void afterPermissionLowering(bool cancel_turn, bool stop_jobs, std::vector<std::string>* stopped);
  bool allowLowRiskRemember(std::string_view tool, std::string_view args);
  permission::Policy basePolicy() const;
  Result<std::vector<std::string>> applyComposerProfile(bool plan, std::string_view mode, std::string_view goal,
                                                        const uint64_t* expected_revision);
  // Under permission_mu_: checks and applies the profile's mode and goal and
  // reports the plan-mode value the caller then switches to.
  Result<std::vector<std::string>> applyComposerProfileLocked(bool plan, std::string_view mode, std::string_view goal,
                                                              const uint64_t* expected_revision, bool* plan_on);
  std::function<std::string()> composer_goal_;                  // guarded by permission_mu_
  std::function<Error(const std::string&)> composer_set_goal_;  // guarded by permission_mu_

  mutable RWMutex prompt_epoch_mu_{"controller promptEpochMu", LockRank::kControllerPromptEpoch};
  std::string prompt_runtime_epoch_;  // guarded by prompt_epoch_mu_
  std::function<Error(const std::string&, const std::string&, const std::string&)>
      plan_decision_;  // guarded by prompt_epoch_mu_
  std::atomic<uint64_t> interaction_seq_{0};
  std::atomic<bool> interactive_{false};
  std::shared_ptr<SharedHeadlessGate> subagent_gate_;  // set once in New
  std::function<RememberResult(const std::string&)> on_remember_;
  std::function<Error(const std::vector<std::string>&, const std::string&)> write_access_persist_;
  std::shared_ptr<const memory::Set> memory_set_;
  std::shared_ptr<guardian::Session> guardian_;  // set once in New
  // The guardian's verdict on a call that needs approval: a refusal with its
  // rationale, or none (no guardian, its allow, or no readable verdict).
  std::optional<permission::ApproveResult> guardianDecision(const Context& ctx, std::string_view tool,
                                                            std::string_view subject, std::string_view raw_args,
                                                            std::string_view reason);

  Mutex session_init_mu_{"controller sessionInitMu", LockRank::kControllerSessionInit};
  Mutex permission_mu_{"controller permissionMu", LockRank::kControllerPermission};
  Mutex snapshot_mu_{"controller snapshotMu", LockRank::kControllerSnapshot};
  mutable Mutex mu_{"controller mu", LockRank::kControllerTurnLoop};
  Mutex prompt_resolve_mu_{"controller promptResolveMu", LockRank::kControllerPromptResolve};
  mutable RWMutex permission_state_mu_{"controller permissionStateMu", LockRank::kControllerPermissionState};
  mutable RWMutex v3_binding_mu_{"controller v3BindingMu", LockRank::kControllerBinding};
  Mutex commit_mu_{"controller commitMu", LockRank::kControllerCommit};
  Mutex inbox_scan_mu_{"controller inbox scanMu", LockRank::kControllerInboxScan};
  mutable Mutex inbox_mu_{"controller inbox mu", LockRank::kControllerInbox};
  // Guarded by inbox_mu_ (written under inbox_scan_mu_ too).
  std::shared_ptr<sessioninbox::Store> inbox_store_;
  bool inbox_closed_ = false;

  // --- Durable inbox dispatch (inbox_dispatch.cpp, inbox_ops.cpp,
  // steering.cpp, slash_dispatch.cpp).
  struct claimedInboxItem {
    std::shared_ptr<sessioninbox::Store> store;
    sessioninbox::InboxItemMeta meta;
    sessioninbox::PromptEnvelope envelope;
    std::function<void()> release;
  };
  void maybeDispatchInbox();
  void wakeInboxDispatch(bool retry);
  void drainInbox();
  void scheduleInboxRetry();
  void startInboxTask(std::function<void(Controller&)> body);
  void bindInboxStoreNotifications(const std::shared_ptr<sessioninbox::Store>& store);
  void deliverInboxSnapshots();
  std::shared_ptr<sessioninbox::Store> inboxStore() const;
  Result<std::shared_ptr<sessioninbox::Store>> openInboxForSession(std::string_view expected_route) const;
  Error inboxAdmissionError() const;
  Result<claimedInboxItem> claimInboxItem(std::string_view item_id, bool allow_blocked);
  Error runClaimedInboxItem(const Context& ctx, claimedInboxItem item);
  void finishInboxItem(const std::string& id);
  Error prepareInboxRunContext(const Context& ctx, const sessioninbox::PromptEnvelope& envelope,
                               const std::function<Error(const Context&)>& body);
  Error runInboxItemTurn(const Context& ctx, const sessioninbox::PromptEnvelope& envelope);
  void recoverOwnedInboxOrphans(const std::shared_ptr<sessioninbox::Store>& store);
  Result<sessioninbox::PromptEnvelope> inboxEnvelope(const Context& ctx, const InboxRequest& req);
  void freezeInboxReferences(const Context& ctx, sessioninbox::PromptEnvelope& env);
  std::shared_ptr<inboxState> inbox_ = std::make_shared<inboxState>();
  // The custom commands, replaced whole by a reload; readers load the
  // reference and never lock.
  std::atomic<std::shared_ptr<const std::vector<command::Command>>> custom_commands_;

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
  std::string response_language_;   // guarded by mu_
  std::string reasoning_language_;  // guarded by mu_
  int64_t turn_count_ = 0;
  std::vector<std::string> hook_contexts_;
  bool background_retired_ = false;  // a successor holds the background scope
  Duration test_cancel_grace_{0};

  // Guarded by commit_mu_.
  // The batch that waits for commit authority over its runtime.
  std::shared_ptr<session::PreparedBatch> pending_execution_commit_;
  std::weak_ptr<session::Runtime> pending_execution_runtime_;
  std::shared_ptr<turnEventState> turn_events_;
  std::shared_ptr<controllerRuntimeState> runtime_state_;
  std::shared_ptr<turnEventSink> turn_sink_;

  // The file checkpoints of the bound session.
  std::atomic<std::shared_ptr<checkpoint::MutationObserver>> mutation_observer_;
  std::atomic<int64_t> session_revision_{0};

  std::atomic<uint64_t> execution_generation_{0};
  std::atomic<uint64_t> permission_revision_{0};
  // The last committed runtime state record, read without a lock.
  std::atomic<std::shared_ptr<const event::RuntimeStateSnapshot>> published_;
  std::once_flag close_once_;
  std::once_flag close_finalize_once_;
  std::shared_ptr<Notification> close_finalized_ = std::make_shared<Notification>();

  // --- Turn composition, maintenance and special runs (compose.cpp,
  // maintenance_ops.cpp, special_runs.cpp).
  struct maintenanceRun;
  void initializeTurnComposition(const Options& o);
  // Runs the turn of `input` with everything synchronous turns share.
  Error runComposedTurn(const Context& ctx, std::string_view input);
  // After a plan-mode turn: the plan approval and the execution turn.
  Error afterPlanModeTurn(const Context& ctx, const std::string& plan);
  Result<std::shared_ptr<maintenanceRun>> beginMaintenance(const Context& ctx, std::string_view kind);
  Error executeMaintenance(const std::shared_ptr<maintenanceRun>& run,
                           const std::function<Error(const Context&)>& body);
  Error emitMaintenanceOperation(const std::shared_ptr<maintenanceRun>& run, event::SessionOperationInfo info);
  void finishMaintenanceOperation(const std::shared_ptr<maintenanceRun>& run);
  Error summarizeAt(const Context& ctx, int64_t turn, bool from);
  std::shared_ptr<maintenanceRun> maintenance_;                  // guarded by mu_
  PinnedContextLoader pinned_loader_;                            // guarded by mu_
  std::shared_ptr<const CapabilityRouting> capability_routing_;  // guarded by mu_
  ablation::Set ablation_;                                       // set once
  std::vector<skill::Skill> skills_;                             // set once
  skillSet skill_set_;                                           // set once
  bool disable_implicit_skill_invocation_ = false;               // set once
  SubagentSkillRunner skill_runner_;                             // set once
  SubagentSkillRunner read_only_skill_runner_;                   // set once
  // --- Turn pipeline (turn.cpp, turn_loop.cpp, admission.cpp, submissions.cpp).
  // What one turn runs and the state of an admitted one (turn_pipeline.h).
  struct turnSpec;
  // Admits the turn, or queues it while another runs; the outcome to result.
  void admitOrQueue(std::shared_ptr<turnSpec> spec, AdmissionCode* result);
  struct admittedTurn;
  // The refusal of a new turn under mu_ (closed, rotating, recovery, busy,
  // a failed ledger) with its admission code.
  std::pair<Error, AdmissionCode> admissionRefusalLocked() const;
  // Admits the turn: the checks, the hooks, the ledger's turn and its
  // durable start (with the submission's receipt). A busy loop answers
  // "turn already running"; the caller queues or refuses.
  Result<std::shared_ptr<admittedTurn>> admitTurn(const std::shared_ptr<turnSpec>& spec, AdmissionCode* code);
  // Runs an admitted turn to its end on the calling thread and finishes it.
  Error runAdmittedTurn(const std::shared_ptr<admittedTurn>& turn);
  // Runs an admitted turn on a turn task of its own.
  void startTurnTask(std::shared_ptr<admittedTurn> turn);
  // A plain submission: admitted and started, or queued behind the running
  // turn; refusals become notices.
  void submitPlain(std::shared_ptr<turnSpec> spec);
  static std::shared_ptr<turnSpec> plainSpec(std::string_view input, std::string_view raw);
  // At a turn's end: the next queued turn, else the idle dispatch.
  void afterTurnEnded();
  void reportRefusal(const Error& err);
  // Identified submissions (submissions.cpp).
  Result<session::SubmissionReceipt> submitIdentified(const Context& ctx, const SubmissionRequest& request,
                                                      std::function<Error()> setup);
  // The turn start's durable events with the pending submission's receipt.
  std::vector<session::Event> appendSubmissionEvent(std::vector<session::Event> events, const std::string& turn_id);
  // Waits until the accepted batches are durable while a submission is
  // being admitted; nothing otherwise.
  Error flushSubmissionAdmission(const Context& ctx);
  // The goal hooks of the turn pipeline (the goal driver fills them).
  Error commitGoalRoundAdmission(const std::shared_ptr<goalRoundReservation>& reservation);
  void finishGoalRoundActivity(const std::shared_ptr<goalRoundReservation>& reservation);
  void kickGoalDriver();
  Error waitForGoalTerminal(const Context& ctx, Error err);
  Context withPlannerTurnMetadata(const Context& ctx, std::string_view user_text, bool synthetic, size_t message_count);
  void recordCancelLifecycle(std::string_view stage, std::string_view source, std::string_view id);
  // --- Reference turns (refs_turn.cpp)
  // submitPlain with the admission code reported (may be null): kStarted,
  // kQueued behind a running turn, or the refusal's code.
  void submitPlainWithResult(std::shared_ptr<turnSpec> spec, AdmissionCode* result);

  // One identified submission is admitted at a time.
  Mutex submission_mu_{"controller submissionMu", LockRank::kControllerSubmission};
  // The receipt the next turn start records; read under commitMu.
  mutable Mutex submission_pending_mu_{"controller submissionPendingMu", LockRank::kControllerSubmissionPending};
  std::optional<session::SubmissionReceipt> pending_receipt_;  // guarded by submission_pending_mu_
  std::atomic<uint64_t> submissions_reused_{0};
  std::atomic<uint64_t> submissions_conflicts_{0};
  // Guarded by mu_.
  std::deque<std::shared_ptr<turnSpec>> queued_turns_;
  int starting_queued_ = 0;  // queued turns taken off the queue, not yet admitted
  std::function<void()> idle_dispatch_hook_;
  std::shared_ptr<Notification> finishing_;
  std::string maintenance_operation_;
  std::function<void()> maintenance_cancel_;

  // --- Session events domain and goal lifecycle (session_events_domain.cpp,
  // goal_lifecycle.cpp, team_seat.cpp).
 public:
  // Commits one "history/replace" event ("context-replace:<reason>:<next
  // sequence>"); the visible history only, the model's context unchanged.
  // Nothing to do while the gate refuses or without a session.
  Error replaceSessionEventProjection(const Context& ctx, std::string_view reason,
                                      const std::vector<provider::Message>& messages);
  // Replaces the model's context: "model/context-replace" with the
  // projected messages and the log position it was built at, the agent
  // preset and the model selection, under an id derived from that content
  // ("model-context:<digest>"). Without commit authority over the bound
  // runtime the batch waits as the pending execution commit. The agent's
  // conversation becomes the projected messages once the batch is taken.
  Error replaceSessionModelContext(const Context& ctx, const std::vector<provider::Message>& messages,
                                   std::string_view reason);
  // Commits one domain state document ("goal/state", "plan/state") as one
  // event ("domain:<kind>:<key>:<next sequence>"); an empty payload, a
  // refused gate, no session or a session requiring recovery write nothing.
  Error appendDomainState(std::string_view kind, std::string_view payload, std::string_view key);
  // An empty log takes the agent's conversation (messages without an id
  // get a fresh one) as "message/complete" events under the scope.
  Error seedSessionEventsFromExecutor(std::string_view scope);
  // The agent's conversation becomes the log's model messages when they
  // differ; its context maintenance state is then read back.
  void restoreExecutorFromSessionEvents();
  // The goal lifecycle: a goal machine restored from the runtime's session
  // ("disarmed" with no goal without one), with the load error kept.
  void installGoalLifecycle(const std::shared_ptr<session::Runtime>& runtime);
  // The current goal's view (none without a goal) or the load error.
  std::pair<std::optional<goal::View>, Error> goalLifecycleView() const;
  // Disarms an active goal with the reason and republishes the runtime state.
  void disarmGoalLifecycle(std::string_view reason);
  // --- Team seat (team_seat.cpp, team_directory.cpp, team_memory.cpp,
  // team_inbox.cpp).
  // Binds the controller to a team member's seat (none: no team) and its
  // team directory into the link (when given). Called once, by New.
  void startTeam(std::shared_ptr<TeamSeat> seat, const std::shared_ptr<tool::TeamLink>& link,
                 std::string preset_fingerprint);
  // A seat's controller reports each event of a group seat as the seat's
  // activity.
  void observeTeamEvent(const event::Event& e);
  // The seat this controller serves, or null.
  std::shared_ptr<TeamSeat> BoundTeamSeat() const;
  // The identity of the preset the seat's runtime was built with.
  std::string TeamPresetFingerprint() const;
  // A copy of the running turn's team work.
  teamTurn currentTeamTurn() const;
  // Queues a team delivery in the durable inbox and wakes the dispatch;
  // "team.disabled" without a seat.
  Error DeliverTeam(const team::Delivery& d);
  // Runs an inbox item's turn body: an item of a team delivery as a team
  // turn (refused when its work has settled), any other item as it came.
  // A body that throws is settled as failed and the exception passed on.
  Error runTeamInbox(const Context& ctx, const std::function<Error(const Context&)>& body,
                     const sessioninbox::PromptEnvelope& envelope);
  // Emits the notice "team.memory_updated" with the text.
  void NotifyTeamMemory(std::string_view text);
  // The directory the team tools reach (team_directory.cpp).
  std::shared_ptr<tool::TeamDirectory> newTeamDirectory();

 private:
  // The maintenance operation as the runtime state shows it; under mu_.
  std::optional<event::MaintenanceState> maintenanceStateLocked() const;
  // A leaf: only the goal machine's own lock is taken under it.
  mutable RWMutex goal_lifecycle_mu_{"controller goalLifecycleMu", LockRank::kControllerGoalLifecycle};
  std::shared_ptr<goal::Machine> goal_lifecycle_;  // guarded by goal_lifecycle_mu_
  Error goal_lifecycle_load_err_;                  // guarded by goal_lifecycle_mu_

  // --- Goals (goal_owner.cpp, goal_driver.cpp). The durable goal of an
  // exclusively bound session is changed only on a clone of the lifecycle
  // machine: clone, encode, append one "goal/state" event, then install the
  // clone when the installed machine is still the one cloned. Lock order
  // (base/lock_rank.h): the submission and permission locks, then
  // goalLifecycleMutationMu, then the commit lock, mu_ or goalLifecycleMu,
  // one at a time. goalDriverMu (under mu_ for a kick) and goalResourceMu
  // are held briefly and nothing is called under them; only the rebuild's
  // hand-over takes the lifecycle and budget locks under goalDriverMu.
 public:
  // The goal tools' owner (a weak adapter forwards to these). Each change
  // checks the authority against the running activity first.
  Result<goal::View> CreateGoal(const Context& ctx, const goal::CreateRequest& request,
                                const tool::GoalAuthority& authority);
  Result<std::optional<goal::View>> GetGoal(const Context& ctx);
  Result<goal::View> UpdateGoal(const Context& ctx, const tool::GoalUpdateRequest& request,
                                const tool::GoalAuthority& authority);
  // The front ends' goal operations: the durable lifecycle with an
  // exclusive session binding, the in-memory goal machine otherwise.
  // SetGoalDurable replaces the goal by the trimmed text (blank clears it).
  Error SetGoalDurable(std::string_view text);
  // SetGoalDurable; a failure becomes the notice "goal: <message>".
  void SetGoal(std::string_view text);
  bool ResumeGoal();
  bool PauseGoal();
  GoalRuntimeView GoalRuntime() const;
  // The line of the limit (the round cap, the goal's own round limit or the
  // token budget) that stopped a goal of this controller last, or "" when
  // none did; a headless run ends with it.
  std::string GoalLimitStop() const;
  // The configured round cap (Options::goal_round_cap; 0: none).
  int64_t GoalRoundCap() const { return goal_round_cap_; }
  // The configured token budget (Options::goal_token_budget; 0: none).
  int64_t GoalTokenBudget() const { return goal_token_budget_; }
  // Where the current goal stands against the limits in force: the
  // automatic rounds started and the round at which it stops (the nearer
  // of its own limit and the round cap, 0: none), the tokens its rounds
  // used and the token limit (0: none). All zero without a goal.
  struct GoalLimitsView {
    uint64_t rounds = 0;
    uint64_t round_limit = 0;
    int64_t tokens_used = 0;
    int64_t token_limit = 0;
  };
  GoalLimitsView GoalLimits() const;
  // Disarms the goal ("cleared"), commits an empty goal and cancels a
  // running goal round.
  void ClearGoal();
  std::string Goal() const;
  // "running", "stopped", "blocked" or "complete".
  std::string GoalStatus() const;
  // The objective and the round limit (none removes it) of the current goal.
  Error EditGoalDurable(std::string_view objective, std::optional<uint64_t> max_goal_rounds);
  // Waits until no goal driver task runs (tests).
  void WaitGoalDriverIdleForTest();
  // A rebuilt runtime's controller takes over the previous controller's
  // turn counter and, when both hold the same exclusive runtime, the goal's
  // activation and counters; "session runtime already has an activity"
  // while the previous one drives a goal round.
  Error InheritLifecycleFrom(const std::shared_ptr<Controller>& previous);
  // Starts the goal driver once after an inherited armed goal.
  void ActivateGoalDriverAfterRebuild();

 private:
  using goalMutation = std::function<Result<goal::View>(goal::Machine&)>;
  struct goalEligibility;
  std::shared_ptr<tool::GoalLifecycleOwner> goalLifecycleOwner();
  Result<std::shared_ptr<session::Runtime>> validateGoalAuthority(std::string_view action,
                                                                  const tool::GoalAuthority& authority);
  Result<goal::View> applyGoalMutation(const Context& ctx, std::string_view action, const goalMutation& mutation,
                                       const tool::GoalAuthority& authority);
  // A change made by the controller itself, under the reason's operation id
  // ("goal-control:<reason>:<next sequence>:<epoch>"); `expected`, when
  // given, must still be the bound runtime.
  Result<goal::View> applyHostGoalMutationForRuntime(const Context& ctx, std::string_view reason,
                                                     const std::shared_ptr<session::Runtime>& expected,
                                                     const goalMutation& mutation);
  // Appends one "goal/state" document under the commit lock.
  Error appendGoalStateEvent(const std::shared_ptr<session::Runtime>& runtime, const Context& ctx,
                             std::string operation_id, const std::string& document);
  // Installs the committed clone when `seen` is still the installed machine
  // and no load error appeared; false otherwise.
  bool installGoalLifecycleClone(const std::shared_ptr<goal::Machine>& seen, std::shared_ptr<goal::Machine> clone);
  std::pair<std::shared_ptr<goal::Machine>, Error> goalLifecycleMachine() const;
  bool exclusiveGoalBinding() const;
  // The goal driver.
  void runGoalDriverTask();
  bool driveOneGoalRound();
  goalEligibility goalRoundEligibility();
  bool pendingInboxWork();
  Error inheritGoalFrom(Controller& previous);
  // The recovery prompt, two line feeds and the text while the durable goal
  // is "blocked", or "active" and "disarmed"; otherwise the text.
  std::string withGoalRecoveryFrame(std::string text) const;
  std::tuple<int64_t, int64_t, bool> goalResourceBudget() const;
  void resetGoalResourceBudget();
  // Blocks the goal at one of its limits and tells the front end with a
  // warning notice of that code.
  void stopGoalAtLimit(const goal::Ref& ref, const goal::BlockReason& reason, std::string_view notice_code,
                       std::string line);
  void recordGoalLifecycleUsage(const event::Event& e);
  TurnBody goalRoundBody(std::shared_ptr<goalRoundReservation> reservation, std::string prompt);
  std::optional<tool::GoalAuthority> goalAuthorityForRound(const std::shared_ptr<goalRoundReservation>& reservation);
  std::optional<tool::GoalAuthority> directHumanGoalAuthority();
  // --- Goal work time (goal_work_time.cpp). A span is one model turn that
  // started while the durable goal was active and armed; none (null) while
  // no goal is armed, and every operation accepts none.
  struct goalWorkSpan;
  std::shared_ptr<goalWorkSpan> beginGoalWork();
  // Adds the span's time (whole milliseconds, at least 1) to the goal it
  // began on; work of a replaced runtime, an ended turn or another goal is
  // dropped without an error. Finishing again returns the first result.
  Error finishGoalWork(const std::shared_ptr<goalWorkSpan>& span, MonoTime end);
  // finishGoalWork; a failure is logged and changes nothing else.
  void recordGoalWork(const std::shared_ptr<goalWorkSpan>& span, MonoTime end);
  Clock* clock_ = &RealClock();  // set once by New
  // Binds the direct-human goal authority of a person's turn.
  Context withDirectHumanGoalAuthority(const Context& ctx);
  // The in-memory goal machine's payload as a "goal/state" event.
  void persistGoalState();
  // The cancel path: an active in-memory goal stops ("stopped").
  void stopGoal();
  // The payload of a publication's goal state, checked before anything of
  // the publication changes ("restore v3 goal state: ...").
  Error checkGoalEventRestore(std::string_view payload) const;
  // Restores the in-memory goal machine (a refused payload is logged and
  // changes nothing) and hands its delivery checkpoint to the agent.
  void restoreGoalMachine(std::string_view payload);

  std::unique_ptr<goalMachine> goals_ = std::make_unique<goalMachine>(0);  // replaced once by New
  Mutex goal_lifecycle_mutation_mu_{"controller goalLifecycleMutationMu", LockRank::kControllerGoalMutation};
  Mutex goal_driver_mu_{"controller goalDriverMu", LockRank::kControllerGoalDriver};
  bool goal_driver_pending_ = false;                          // guarded by goal_driver_mu_
  std::shared_ptr<goalRoundReservation> goal_driver_active_;  // guarded by goal_driver_mu_
  WaitGroup goal_driver_wg_;
  std::atomic<bool> goal_driver_inherited_{false};
  Context goal_driver_ctx_ = Background();  // set once by New; cancelled by close
  std::function<void()> goal_driver_cancel_;
  mutable Mutex goal_resource_mu_{"controller goalResourceMu", LockRank::kControllerGoalResource};
  int64_t goal_token_budget_ = 0;       // set once by New
  int64_t goal_tokens_used_ = 0;        // guarded by goal_resource_mu_
  int64_t goal_requests_used_ = 0;      // guarded by goal_resource_mu_
  int64_t goal_token_limit_ = 0;        // guarded by goal_resource_mu_
  int64_t goal_budget_extensions_ = 0;  // guarded by goal_resource_mu_
  int64_t goal_round_cap_ = 0;          // set once by New
  // The rounds the current goal may start before the cap stops it.
  uint64_t goal_round_cap_limit_ = 0;  // guarded by goal_resource_mu_
  std::string goal_limit_stop_;        // guarded by goal_resource_mu_
  // The seat and the running turn's team work, behind their own lock.
  teamBinding team_;
  friend class teamDirectory;

  // --- Session effort (controller.cpp)
 public:
  // The reasoning effort level the session runs with (Options::effort); ""
  // when neither the front end nor the configuration names one.
  std::string Effort() const { return effort_; }

 private:
  std::string effort_;  // set by New, never changed

  // --- Large batches (controller.cpp)
  // appendSessionBatch with the batch taken over: its events (megabytes of a
  // large message) are not copied on their way into the session.
  Result<session::Commit> appendSessionBatch(const Context& ctx, const std::shared_ptr<session::Session>& s,
                                             session::Batch&& batch);
};

}  // namespace tw::control
