#pragma once

// The Agent: the executor of one conversation. It owns the conversation
// (Session), the collaborators a turn calls (provider, tool registry, event
// sink, permission gate, job manager, workspace lease, session checkpointer),
// the fixed settings of the run and the task state that survives from turn to
// turn (the evidence ledger). Run runs one user turn: it commits the turn's
// input, samples the model round by round, executes the tool calls of each
// round and ends on a visible final answer, an error or a cancellation,
// reporting everything as events through the one sink.
//
// Threads: Run runs on the caller's task and is not re-entrant; setters may
// be called between turns. The gate is swapped under its own lock; the
// language values, plan mode, protocolRunSeq and activeTurnCreatedAt are
// atomic. Events are emitted synchronously on the turn's task.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ablation/ablation.h"
#include "agent/conversation_session.h"
#include "agent/recovery_errors.h"
#include "agent/services.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "event/sink.h"
#include "evidence/delivery_checkpoint.h"
#include "evidence/evidence.h"
#include "provider/message.h"
#include "provider/protocol_recovery.h"
#include "provider/provider.h"
#include "runtimepolicy/constraints.h"

namespace tw::provider {
class Provider;
struct ContextLimitError;
}  // namespace tw::provider
namespace tw::tool {
struct CompressResult;
class Registry;
class Tool;
struct ResolvedCall;
struct ArgumentViolation;
struct ReadResultEnvelope;
}  // namespace tw::tool
namespace tw::evidence {
class Ledger;
}  // namespace tw::evidence
namespace tw::capability {
class Audit;
class Ledger;
struct RouteCandidate;
}  // namespace tw::capability
namespace tw::runtimepolicy {
struct GuardDecision;
}  // namespace tw::runtimepolicy
namespace tw::event {
struct ShellExecution;
}  // namespace tw::event
namespace tw::memory {
class Queue;
}  // namespace tw::memory
namespace tw::mcpinteraction {
class Broker;
}  // namespace tw::mcpinteraction
namespace tw::jobs {
class Manager;
}  // namespace tw::jobs
namespace tw::workspacelease {
class Owner;
}  // namespace tw::workspacelease
namespace tw::billing {
struct CostQuote;
}  // namespace tw::billing
namespace tw::imageinput {
struct Config;
class Service;
}  // namespace tw::imageinput
namespace tw::plancontract {
struct Plan;
}  // namespace tw::plancontract
namespace tw::checkpoint {
class MutationObserver;
}  // namespace tw::checkpoint
namespace tw::sandbox {
class WritableRootSet;
}  // namespace tw::sandbox
namespace tw::tool {
class ConfigWriteApprover;
}  // namespace tw::tool

namespace tw::event {
struct CacheDiagnostics;
struct CompletionReceipt;
}  // namespace tw::event

namespace tw::completion {
struct Report;
}  // namespace tw::completion
namespace tw::extension::dispatch {
class Dispatcher;
}  // namespace tw::extension::dispatch

namespace tw::agent {

struct CompactionState;
struct ContextMaintenanceReceipt;
struct ToolRecoveryStatistics;
class readTasks;
struct PrefixShape;
struct SessionModelContextCommit;
struct PinnedContextSnapshot;
struct pinnedRevisionPlan;
class Asker;
class WriteAccessGate;
class SubagentScheduler;

// ---------------------------------------------------------------------------
// Options.

struct TaskBudget {
  double cost = 0;
  Duration wall{0};
  int64_t tokens = 0;
};

struct AgentOptions {
  std::string system_prompt;
  int max_steps = 0;
  std::string max_steps_key;
  int reasoning_byte_limit = 0;
  int64_t max_output_tokens = 0;
  double temperature = 0;
  TaskBudget task_budget;
  std::string usage_source;
  std::string model_ref;
  bool require_visible_final = false;
  std::shared_ptr<Gate> gate;
  bool read_only_execution = false;
  bool planner_mcp_execution = false;
  int64_t context_window = 0;
  double compact_ratio = 0;
  // A live source of the ratio; when set it replaces compact_ratio.
  std::function<double()> compact_ratio_source;
  // Modules switched off for a benchmark run.
  ablation::Set ablation;
  std::string workspace_id;
  bool strict_alternating_roles = false;
  std::shared_ptr<jobs::Manager> jobs;
  std::shared_ptr<memory::Queue> memory_queue;
  std::string workspace_root;
  std::string home_dir;
  std::string state_root;
  std::shared_ptr<workspacelease::Owner> workspace_lease;
  std::optional<runtimepolicy::InheritedExecutionContext> inherited_execution;
  std::string classifier_task_text;
  std::shared_ptr<capability::Audit> capability_audit;
  int subagent_depth = 0;
  std::shared_ptr<SessionCheckpointer> session_checkpointer;
  // The data home's "state" directory for the shared missing-reasoning
  // warning state; blank: none.
  std::string missing_reasoning_state_dir;
  // The runtime's extension dispatcher; null: no extensions.
  std::shared_ptr<extension::dispatch::Dispatcher> extensions;
  Clock* clock = nullptr;  // null: the real clock
  std::string response_language;
  std::string reasoning_language;
  // Prices of the model for cost quotes (none: rounds stay unpriced).
  std::shared_ptr<const provider::Pricing> pricing;
  // The image-understanding configuration (none: no image service).
  std::shared_ptr<const imageinput::Config> image_input;
  std::shared_ptr<ToolHooks> tool_hooks;
  std::shared_ptr<capability::Ledger> capability_ledger;
  // The file checkpoints of the session: the "before" and "after" captures
  // around writing calls and the mutation barrier they enter.
  std::shared_ptr<checkpoint::MutationObserver> mutation_observer;
  // Write access may not be widened at run time (a sub-agent never may).
  bool fixed_write_access = false;
  // The writable roots of a sub-agent's own tools (null: the controller
  // sets them, or none).
  std::shared_ptr<sandbox::WritableRootSet> write_roots;
  // The session runtime's sub-agent scheduler, whose writer slot the
  // parent's writing tools reserve; null: none.
  std::shared_ptr<SubagentScheduler> subagent_scheduler;
  // How long a cancelled parallel batch waits for calls still running
  // before it reports them interrupted; 0 means 15 seconds.
  Duration tool_cancel_grace{0};
  // Answers the questions of the "ask" tool (none: no interactive user).
  std::shared_ptr<Asker> asker;
};

// Marks a tool whose single call may still run in a finalization round
// (a planner's plan submission).
class turnFinalizer {
 public:
  virtual ~turnFinalizer() = default;
  virtual void finalizesTurn() const = 0;
};

// Turns image inputs into what the model route accepts; set by the session
// controller, which then handles tool images itself.
class ImageRequestResolver {
 public:
  virtual ~ImageRequestResolver() = default;
  virtual Result<std::vector<attachment::ImageInput>> PersistToolImages(const Context& ctx,
                                                                        const std::vector<std::string>& paths) = 0;
  virtual Result<std::vector<provider::Message>> ResolveRequestImages(
      const Context& ctx, const std::vector<provider::Message>& messages) = 0;
};

// ---------------------------------------------------------------------------
// Steering and pauses.

// "steer withdrawn": the inbox item of a queued steer no longer exists.
extern const Error ErrSteerWithdrawn;
// "Guidance was not applied because the turn ended before it could be
// processed. Send it again if it is still needed:\n" + guidance.
std::string UnappliedSteerNotice(std::string_view guidance);
// True when err is or wraps the pause of the round limit or of the task
// budget: a resumable stop, not a failure.
bool isToolLoopPause(const Error& err);

// ---------------------------------------------------------------------------
// Call-context values.

// The raw user text as submitted, before the controller composed the input.
Context WithRawUserInput(const Context& ctx, std::string text);
// The carried raw text (also when empty), else the fallback.
std::string RawUserInput(const Context& ctx, std::string_view fallback);
// A context carrying the trimmed format, or ctx for a blank one.
Context WithResponseFormat(const Context& ctx, std::string_view format);
std::optional<provider::ResponseFormat> responseFormatFromRequest(const Context& ctx);
Context WithUserMessageIdentity(const Context& ctx, const SessionPtr& session, std::string id);
// The carried identifier when it belongs to this very conversation, else new.
std::string turnUserMessageID(const Context& ctx, const SessionPtr& session);
Context WithInputMessageOrigin(const Context& ctx, provider::MessageOrigin origin);
// "host" when the context carries "host"; "user" otherwise.
std::string inputMessageOrigin(const Context& ctx);
Context WithParentSession(const Context& ctx, std::string_view id);
std::string ParentSession(const Context& ctx);
// --- Turn images (user_images.cpp)
// The images of a turn's user message, set by the controller before the
// turn runs: image values sent as direct image input, the candidates that
// subagents may receive, and stored image inputs for the user message and
// for subagents. The candidates and both input lists are stored as copies.
Context WithUserImages(const Context& ctx, std::vector<std::string> images);
Context WithSubagentImageCandidates(const Context& ctx, const std::vector<std::string>& images);
Context WithUserImageInputs(const Context& ctx, const std::vector<attachment::ImageInput>& inputs);
Context WithSubagentImageInputs(const Context& ctx, const std::vector<attachment::ImageInput>& inputs);
// The description of the user message's images for a model that takes none.
Context WithVisionSummary(const Context& ctx, const provider::VisionSummary& summary);
// What a context carries; null when it carries none.
const std::vector<std::string>* UserImages(const Context& ctx);
const std::vector<std::string>* SubagentImageCandidates(const Context& ctx);
const std::vector<attachment::ImageInput>* UserImageInputs(const Context& ctx);
const std::vector<attachment::ImageInput>* SubagentImageInputs(const Context& ctx);
const provider::VisionSummary* VisionSummaryOf(const Context& ctx);

// One piece of goal work that may span several turns: its identifier and the
// task text to use as the turn's input.
struct DeliveryExecutionScope {
  std::string id;
  std::string task_text;
};
Context WithDeliveryExecutionScope(const Context& ctx, DeliveryExecutionScope scope);
// The carried scope (untrimmed) and true when its identifier is not blank.
std::pair<DeliveryExecutionScope, bool> DeliveryExecutionScopeFromContext(const Context& ctx);

struct ReadinessResult {
  bool ready = false;
  std::vector<std::string> missing;
  std::string reason;
  std::string progress_key;
};

// The receipt of a completion report; none for an unknown verdict without
// mutations, verifications, gaps and risks.
std::shared_ptr<event::CompletionReceipt> completionReceipt(const completion::Report& report);

// The record withCallContext puts in a call context.
struct CallContextInfo {
  std::string parent_id;
  event::SinkPtr sink;
  bool plan_mode = false;
  std::shared_ptr<Asker> asker;
};
std::optional<CallContextInfo> CallContext(const Context& ctx);
// The identity of the assistant message whose calls run (set by the loop).
Context WithMessageIdentity(const Context& ctx, std::string id);
std::string MessageIdentity(const Context& ctx);

// ---------------------------------------------------------------------------
// Display and message helpers.

std::string StripGoalMarkers(std::string_view text);
std::string StripAutoResearchEvidenceBlocks(std::string_view text);
std::string DisplayAssistantText(std::string_view text);
// The same for a held text: the text itself (its buffer shared, not copied)
// when showing it changes nothing.
SharedText SharedDisplayAssistantText(const SharedText& text);
std::string truncateUTF8Bytes(std::string_view text, int64_t limit);
std::string previewProse(std::string_view text);

// ---------------------------------------------------------------------------
// Interrupted turns.

provider::Message interruptedDisplayRecord(std::string_view id, std::string_view text, std::string_view reasoning,
                                           const std::vector<provider::ToolCall>& calls, bool pending,
                                           const Error& err);
std::string clipRecoveryValue(std::string_view value);
std::string interruptedRecoveryBlock(const std::optional<provider::InterruptedTurnRecovery>& record);

// ---------------------------------------------------------------------------
// The agent.

struct turnRuntime;
struct requestCalibrationShape;
struct contextAdmission;
struct summaryFoldResult;
struct compactionTelemetry;
struct summaryProjectionCandidate;
class compactionGate;
struct PrepareRequest;
struct PreparedContext;
class ContextManager;
struct compactionProgressSnapshot;
struct foldOptions;
struct foldPartition;
struct maintenanceProjectionRequest;
struct contextLimitRecoveryState;
struct contextLimitRecovery;
struct streamedTurn;
struct extensionToolOutcome;
struct extensionResponse;
struct extensionPermissionCall;
struct reasoningReplayRecoveryBudget;
struct samplingRecoveryState;
struct samplingRequest;
struct toolOutcome;
struct toolCallPlan;
struct stageResult;
struct batchExecution;
struct toolCallBatch;
struct visibleResult;
struct invocationResult;
struct explicitCompressionSnapshot;
struct compressionRequest;
struct visibleCompressionPlan;
struct preparedVisibleCompression;
struct ContextReport;
struct ContextMaintenanceSnapshot;
struct contextUsage;

class Agent : public Runner, public std::enable_shared_from_this<Agent> {
  friend struct agentTestPeer;
  friend struct writePolicyTestPeer;
  friend class ContextManager;

 public:
  // Builds an agent; never fails. A null sink becomes the discarding sink.
  static std::shared_ptr<Agent> New(std::shared_ptr<provider::Provider> prov, std::shared_ptr<tool::Registry> tools,
                                    SessionPtr session, event::SinkPtr sink, AgentOptions options);
  ~Agent() override;

  // Runs one turn (see the file comment).
  Error Run(const Context& ctx, std::string_view input) override;

  SessionPtr Session() const;
  // The agent's model provider and tool registry (either may be null).
  std::shared_ptr<provider::Provider> ModelProvider() const;
  std::shared_ptr<tool::Registry> Tools() const;
  // Swaps in another conversation.
  void SetSession(SessionPtr session);
  void SetPlanMode(bool on) { plan_mode_.store(on); }
  void SetTools(std::shared_ptr<tool::Registry> tools);
  void SetGate(std::shared_ptr<Gate> gate);
  void SetSink(event::SinkPtr sink);
  void SetSessionCheckpointer(std::shared_ptr<SessionCheckpointer> checkpointer);
  // Replaces the file-checkpoint observer of the agent's writing tools (null:
  // writes are not captured); calls already running keep the one they read.
  void SetMutationObserver(std::shared_ptr<checkpoint::MutationObserver> observer);
  std::shared_ptr<checkpoint::MutationObserver> MutationObserver() const;
  // The memory queue the tools' call contexts carry (null: none). Set it
  // before the agent runs a turn.
  void SetMemoryQueue(std::shared_ptr<memory::Queue> queue);
  void SetPlanContract(const plancontract::Plan* plan);
  // The write services (write_access.cpp), set by the controller when it
  // enables approvals; an absent value clears the service.
  void SetConfigWriteApprover(std::shared_ptr<const tool::ConfigWriteApprover> approver);
  void SetWriteAccessGate(std::shared_ptr<WriteAccessGate> gate);
  void SetWriteRoots(std::shared_ptr<sandbox::WritableRootSet> roots);
  // The current permission preset's name, asked per call.
  void SetPermissionPresetProvider(std::function<std::string()> provider);
  // Who answers the ask tool's questions from now on (none: the options').
  void SetAsker(std::shared_ptr<Asker> asker);
  std::shared_ptr<Asker> currentAsker() const;
  // --- MCP interaction broker (write_access.cpp).
  // Who puts MCP servers' elicitations to the user; every tool call's
  // context carries it (none: elicitations are answered "cancel").
  void SetInteractionBroker(std::shared_ptr<mcpinteraction::Broker> broker);
  std::shared_ptr<mcpinteraction::Broker> currentInteractionBroker() const;
  // The task's evidence ledger (never null).
  std::shared_ptr<evidence::Ledger> Ledger() const;
  // Swaps in a fresh ledger; calls still running keep the one they started
  // with.
  void RestartLedger();
  std::optional<provider::Usage> LastUsage() const;
  // The session's running prompt-cache (hit, miss) token totals, the ones
  // its usage events carry, read as one pair.
  std::pair<int64_t, int64_t> SessionCache() const;
  // The turn's capability route: the ledger (made when missing) is reset
  // and seeded with the routed candidates, each "pending". Called by the
  // controller when it sets a turn's route.
  void SeedCapabilityRoute(const std::vector<capability::RouteCandidate>& candidates, bool closed_loop,
                           bool capability_proxy);
  // The capability ledger and audit, or null.
  std::shared_ptr<capability::Ledger> CapabilityLedger() const;
  std::shared_ptr<capability::Audit> CapabilityAudit() const;
  int64_t ActiveTurnCreatedAt() const { return active_turn_created_at_.load(); }

  // The newest pending interrupted-turn record not yet answered by a user
  // message, or none.
  std::optional<provider::InterruptedTurnRecovery> transcriptInterruptedRecovery() const;

  // Unresolved tool calls (tool_recovery_statistics.cpp); every read works
  // on snapshots of the conversation. Copies of the unresolved records,
  // newest message first, each attempt once (its newest copy decides).
  std::vector<provider::ToolCallRecord> PendingToolRecovery() const;
  ::tw::agent::ToolRecoveryStatistics ToolRecoveryStatistics() const;
  // The interrupted-turn facts for the next turn: the transcript's pending
  // record with user-confirmed calls moved out of its unknown tools, plus
  // every pending call it does not list; none when nothing was found.
  std::optional<provider::InterruptedTurnRecovery> pendingInterruptedRecovery() const;
  // The transcript's pending interrupted-turn record exists and is silent.
  bool SilentToolRecovery() const;

  // Read envelopes and read cursors (read_tasks.cpp). Starts the reads of a
  // new run: cursors issued earlier are never accepted again.
  void beginReadRun();
  std::shared_ptr<readTasks> currentReadTasks() const;
  // The envelope of a finished call's result as the model received it,
  // with its cursor bound to this run, remembered for the run; none for
  // failed or blocked calls and tools without envelopes.
  std::optional<tool::ReadResultEnvelope> readResultEnvelopeFor(const Context& ctx, const provider::ToolCall& call,
                                                                const toolOutcome& outcome);
  // Checks a read call's "cursor" and turns it into an explicit window, or
  // stops the call with the refusal.
  stageResult resolveReadCursor(toolCallPlan& plan);

  // Binds the "session:tool_result" capability of a registered
  // use_capability tool to this agent's current conversation.
  void bindToolResultSessionCapability();
  // Run when the agent is built or its tools change: the tool-result
  // capability, then the MCP list observer.
  void bindCapabilityObservers();
  // Each MCP tool-list fetch a registered use_capability tool reports
  // becomes one "mcp_tools_list" notice on this agent's sink.
  void bindMCPListObserverCapability();
  // The activation of the registered use_capability front end for one tool
  // loop; the returned step ends it (a step that does nothing without one).
  std::function<void()> activateMCPListObserver();

  // Completion receipts, delivery checkpoint and todo state. The controller
  // calls these between turns.
  //
  // The receipt of the current turn's report (computed now when the turn
  // stored none), or none.
  std::shared_ptr<event::CompletionReceipt> CompletionReceipt() const;
  // Installs a saved checkpoint; a blank scope identifier changes nothing.
  void RestoreDeliveryCheckpoint(const evidence::DeliveryCheckpoint& checkpoint);
  evidence::DeliveryCheckpoint DeliveryCheckpoint() const;
  // Always ready: the agent makes no readiness check of its own.
  ::tw::agent::ReadinessResult ReadinessResult() const;
  void BeginTurnTodoState();
  // setTodoState, but only for a non-empty list.
  void SeedTodoState(const std::vector<evidence::TodoItem>& todos);
  void ReplaceTodoState(const std::vector<evidence::TodoItem>& todos);
  std::vector<evidence::TodoItem> CanonicalTodoState() const;
  std::pair<std::vector<evidence::TodoItem>, bool> TodoStateSnapshot() const;
  // The todos of the ledger's latest successful todo_write.
  std::vector<evidence::TodoItem> CurrentTaskTodoState() const;

  // Extension interception points (extension_points.h). Each builds its
  // point's payload, runs the chain and the slot's strategy and takes what
  // the extensions changed; without a dispatcher the inputs come back as
  // they are. Run on the task that performs the step.
  Error interceptAgentStart(const Context& ctx);
  Result<std::vector<provider::Message>> interceptContextPrepare(const Context& ctx,
                                                                 std::vector<provider::Message> messages);
  // The rebuilt request has no effort override and no tool search when an
  // extension changed it.
  Result<provider::Request> interceptProviderRequest(const Context& ctx, provider::Request request);
  // Changes r in place; on error r is emptied.
  Error interceptProviderResponse(const Context& ctx, extensionResponse& r);
  // True when the call ends here with outcome; otherwise the call's name
  // and arguments may have been replaced.
  bool interceptToolBefore(const Context& ctx, provider::ToolCall& call, extensionToolOutcome& outcome);
  // True when the call ends here blocked; an allow ruling sets host_allowed.
  bool interceptExtensionPermission(const Context& ctx, const extensionPermissionCall& call, bool& host_allowed,
                                    extensionToolOutcome& outcome);
  // The result text and error the call ends with.
  std::pair<std::string, Error> interceptToolAfter(const Context& ctx, std::string result, const Error& tool_err,
                                                   const provider::ToolCall& call);
  Result<std::pair<std::vector<provider::Message>, std::string>> interceptCompactionPrepare(
      const Context& ctx, std::vector<provider::Message> messages, std::string guidance);
  Result<std::string> interceptCompactionComplete(const Context& ctx, std::string summary);

  // Protocol recovery (protocol_recovery.cpp). The pending record the user
  // may recover from, when it still matches this conversation and
  // provider; any thread.
  std::optional<provider::ProtocolRecoveryAction> PendingProtocolRecovery() const;
  Error prepareProtocolRecovery(const Context& ctx);
  void restoreProtocolProjection();
  std::string protocolRecoveryScope() const;
  std::pair<provider::ProtocolRecoveryRecord, bool> latestProtocolRecord() const;
  provider::ProtocolRecoveryRecord protocolRecord(std::string_view state, const provider::Request& request) const;
  // Durable upsert, then the conversation, then the recovery-checkpoint
  // notice.
  Error saveProtocolRecord(const provider::ProtocolRecoveryRecord& record);
  Error offerProtocolRecovery(const Error& err, const provider::Request& request);
  Error consumeManualProtocolRecovery(const Context& ctx, samplingRecoveryState& state, provider::Request& request);
  bool protocolRecoverySpent() const;
  // The strong projection: a least prefix length (0: off) and its anchor.
  std::pair<int64_t, std::string> StrongProjection() const;

  // Reasoning replay (reasoning_replay.cpp).
  bool CanReplayAssistantMessage(const provider::Message& message) const;
  bool preserveRawReasoning(std::string_view raw_reasoning, std::string_view signature, std::string_view reasoning_id,
                            std::string_view reasoning_status, const std::vector<provider::ToolCall>& calls,
                            const std::vector<provider::ServerSearchCall>& searches) const;
  std::string reasoningReplayIssue(const streamedTurn& st) const;
  streamedTurn finishUnreplayableReasoning(const std::string& issue, streamedTurn st);
  streamedTurn finishReasoningReplayOverflow(const std::string& issue, const std::optional<provider::Usage>& merged,
                                             const std::string& attempt_id, int attempt, streamedTurn st);
  bool recoverReasoningReplayHistory(reasoningReplayRecoveryBudget& budget, provider::Request& request) const;
  bool recoverReasoningReplay400(const Error& err, reasoningReplayRecoveryBudget& budget,
                                 provider::Request& request) const;
  bool tryRecoverReasoningReplay400(const std::string& attempt_id, int attempt, const Error& err,
                                    reasoningReplayRecoveryBudget& budget, provider::Request& request);
  void activateReasoningReplayStrongProjection(bool local, int64_t cutoff, const std::string& anchor);
  void emitReasoningReplayRepairNotice();
  void ensureUnreplayableHistoryRecovery();
  // Replaces the anchored prefix of a request by its reasoning-stripped
  // projection with recovery facts while the strong projection is on.
  void applyStrongProjection(provider::Request& request);
  void recordProtocolRecoveryAudit(std::string_view kind);
  // Stores a sampling's reasoning repair as a consumed record, once.
  Error persistReasoningRepair(samplingRecoveryState& rs, const provider::Request& request);
  // Judges an accepted attempt's reasoning: retry once without it, refuse
  // it (st.err set; its tools must not run) or accept it.
  enum class replayReview { kAccepted, kRetry, kRefused };
  replayReview reviewReasoningReplay(samplingRecoveryState& rs, provider::Request& request,
                                     const std::string& attempt_id, int attempt, bool may_retry,
                                     const std::optional<provider::Usage>& merged, streamedTurn& st);

  // The missing-reasoning watch (missing_reasoning.h): whether an
  // observation of a sampled message applies and whether it opened a new
  // incident. Run on the turn's task; exposed for the tests of the watch.
  std::pair<bool, bool> observeMissingAssistantReasoning(bool replayable, const provider::Message& message);
  void recordHealthyAssistantReasoning(const std::string& fingerprint, WallTime t);
  std::pair<bool, bool> resolveHealthyAssistantReasoning(const std::string& fingerprint, WallTime t);
  bool claimMissingReasoningIncident(WallTime t);

  // The projection of a request whose first messages were `covered`, with
  // the facts of the tool calls it dropped (see replay_facts.h).
  provider::MessageList replayRecoveryFacts(const std::vector<provider::Message>& covered,
                                            const provider::MessageList& projection) const;

  // Text wrapped in the user's language preferences: the reasoning block in
  // front of the response block.
  std::string withTurnPreferences(std::string_view text) const;
  void SetResponseLanguage(std::string_view language);
  void SetReasoningLanguage(std::string_view language);

  // Steering (any thread). Steer queues plain guidance, SteerItem an inbox
  // item whose body `load` reads when the steer is applied; both answer
  // false when no run takes steers.
  bool Steer(std::string guidance);
  bool SteerItem(std::string item_id, std::function<Result<std::string>()> load);
  bool SteerConsumed() const;
  bool HasUnappliedSteer() const;
  // Records guidance the turn did not apply: a local-only transcript record
  // and an "unapplied_steer" notice.
  void RecordUnappliedSteer(std::string_view guidance, std::string_view item_id = "");
  // A user-requested compaction now.
  Error CompactNow(const Context& ctx, std::string_view instructions);
  // Clears the task budget's counters; its limit stays.
  void ResetTaskBudget();
  // The successful progress signatures of the task's ledger from its start.
  std::vector<std::string> HostProgressSignatures() const;

  // Explicit compression of a visible range (compress.cpp). CompressContext
  // is the compress tool's entry ("before" or "after" the one user turn the
  // anchor excerpt names); SummarizeUpTo and SummarizeFrom summarise the
  // model context before or from the user turn at a transcript index.
  Result<tool::CompressResult> CompressContext(const Context& ctx, std::string_view direction, std::string_view anchor,
                                               std::string_view focus);
  Error SummarizeUpTo(const Context& ctx, int64_t index);
  Error SummarizeFrom(const Context& ctx, int64_t index);
  Error summarizeAtProjectionBoundary(const Context& ctx, int64_t index, std::string_view direction);
  explicitCompressionSnapshot snapshotExplicitCompression() const;
  Result<tool::CompressResult> compressVisibleRange(const Context& ctx, std::string_view source,
                                                    std::string_view direction, int anchor,
                                                    const compressionRequest& request);
  bool explicitCompressionSnapshotCurrent(const explicitCompressionSnapshot& snapshot) const;
  std::pair<visibleCompressionPlan, bool> planVisibleCompression(std::string_view direction, int anchor,
                                                                 std::string_view preview,
                                                                 const explicitCompressionSnapshot& snapshot) const;
  Result<preparedVisibleCompression> prepareVisibleCompression(const Context& ctx, std::string_view source,
                                                               const std::vector<provider::Message>& fold,
                                                               std::string_view focus, std::string_view mode);

  // Read-only views of the context window (context_report.cpp). Each gives
  // a zero value for an absent conversation; only ContextUsedTokens keeps a
  // cache, keyed by everything its estimate depends on.
  ::tw::agent::ContextReport ContextReport() const;
  ::tw::agent::ContextMaintenanceSnapshot ContextMaintenanceSnapshot() const;
  std::string LastCompactionSummary() const;
  int64_t ContextUsedTokens() const;
  // --- context limits (context_report.cpp)
  // ContextReport's Window and FoldThreshold alone: cheap, no token counts
  // (which copy the conversation).
  struct ContextLimitsView {
    int64_t window = 0;
    int64_t fold_threshold = 0;
  };
  ContextLimitsView ContextLimits() const;
  // For tests: the record ContextUsedTokens last stored, or null.
  std::shared_ptr<const contextUsage> contextUsageCacheForTesting() const;

 public:
  // --- Durability (committed_append.cpp).
  // Gives every message without an identifier a new one (in the caller's
  // list), has the checkpointer record the batch, and only then appends it
  // to the conversation. A store error comes back unchanged and nothing is
  // appended. Without a recorder it is a plain append.
  Error appendCommittedMessages(const Context& ctx, std::string_view reason, std::vector<provider::Message>& messages);
  Error appendCommittedMessages(const Context& ctx, std::string_view reason, std::vector<provider::Message>&& messages);
  // The same for immutable records, which the conversation then holds
  // themselves (a record without an identifier is replaced by a copy that
  // has one; null records are skipped).
  Error appendCommittedRecords(const Context& ctx, std::string_view reason, std::vector<MessageRef> records);
  // Asks the checkpointer for durability at the boundary; "before_model"
  // first confirms a pending model-context commit. Store failures come back
  // as the save-failure text; then the context's own error.
  Error checkpointSession(const Context& ctx, std::string_view boundary);
  // Retries a model-context commit that the store accepted but had not made
  // durable.
  Error confirmPendingModelContext(const Context& ctx);
  // Leaves a commit the store accepted without making it durable for the
  // next "before_model" to confirm.
  void setPendingModelContextCommit(const SessionModelContextCommit& commit);
  // "none", "pending", "applied" or "restored".
  std::string CheckpointState() const;
  // Announces a user-authored message and checkpoints at "user_admitted"
  // (its failure is ignored).
  void admitUserMessage(const Context& ctx, const provider::Message& message);
  // Copies of the model-visible messages.
  std::vector<provider::Message> ModelHistorySnapshot() const;

  // --- The model-visible context (context_projection.cpp).
  // The installed projection's messages and the transcript after it, or
  // the transcript when no valid projection is installed. Shares records.
  Transcript modelVisibleMessages() const;
  std::pair<Transcript, bool> visibleInputForFold(const Transcript& transcript, uint64_t version,
                                                  const CompactionState& state) const;
  uint64_t currentProjectionVersion() const;
  std::string currentPromptCacheKey() const;
  // The installed projection state (a copy) and its replacement as a whole.
  CompactionState compactionState() const;
  void replaceCompactionState(const CompactionState& state);
  void InvalidateProjection();
  void InvalidateProjectionIfStale();

  // --- Turn context and prompt cache (turn_context.cpp).
  // The conversation's prompt-cache identity: the checkpointer's when it
  // offers one, else the conversation's own.
  std::string cacheSessionIdentity() const;
  Context withProviderCacheSession(const Context& ctx) const;
  // The session-context message to append for this turn and true.
  std::pair<provider::Message, bool> prepareTurnContext(const Context& ctx);
  Result<bool> appendTurnContextAndMessagesChecked(const Context& ctx, std::vector<provider::Message> messages);
  bool AppendTurnContext(const Context& ctx);
  Result<bool> AppendTurnContextAndUserChecked(const Context& ctx, provider::Message user);
  Result<bool> AppendTurnContextAndUser(const Context& ctx, provider::Message user) {
    return AppendTurnContextAndUserChecked(ctx, std::move(user));
  }
  void attachSessionContextDiagnostics(event::CacheDiagnostics* diagnostics) const;
  // Warns once per agent that the provider silently truncated a prompt.
  void notePromptTruncation(int64_t accepted_prompt_tokens);

  // --- Pinned context (pinned_staging.cpp).
  Error StagePinnedContext(const PinnedContextSnapshot& snapshot);
  void discardStagedPinnedContext();
  Result<pinnedRevisionPlan> preparePinnedRevision();
  Error appendPinnedRevisionAndUser(const Context& ctx, const pinnedRevisionPlan& plan, provider::Message user);
  void commitPinnedRevisionPlan(const pinnedRevisionPlan& plan);
  void resetPinnedContextState();

  // The tools offered to the provider: none when it takes no tools; with
  // native tool search, the hidden MCP tools as deferred schemas after them.
  std::vector<provider::ToolSchema> providerToolSchemas() const;
  bool singleTurnFinalizer(const std::vector<provider::ToolCall>& calls) const;

  // The image service (null without an image configuration).
  std::shared_ptr<imageinput::Service> ImageInput() const;
  void SetImageRequestResolver(std::shared_ptr<ImageRequestResolver> resolver);
  // The stored image inputs of a request resolved by the image-request
  // resolver (unchanged without one, or without stored inputs).
  Error resolveRequestImageInputs(const Context& ctx, provider::Request& req);
  // The text of a completed call whose tool returned images, for a model
  // that takes none: with the images' summary appended, or with a note that
  // they could not be understood (and the error). Unchanged when there are
  // no images, the model takes images or a resolver handles them.
  struct toolImages {
    std::string text;
    std::optional<provider::VisionSummary> summary;
    Error err;
  };
  toolImages processToolImages(const Context& ctx, std::string_view text, const std::vector<std::string>& images);

 private:
  struct Impl;
  Agent();

  Error runImpl(const Context& ctx, std::string_view input);
  Error beginRunTurn(const Context& ctx, std::string_view input, std::string* raw);
  Error runToolLoop(const Context& ctx);
  Result<bool> handleFinalResponse(const Context& ctx, const streamedTurn& st);
  Result<bool> handleToolRound(const Context& ctx, int round, const std::vector<provider::ToolCall>& calls);
  streamedTurn streamWithSamplingRecovery(const Context& ctx, int round);
  streamedTurn streamWithFrozen(const Context& ctx, int round, const event::SinkPtr& sink,
                                const samplingRequest* frozen, const std::string& attempt_id);
  Result<samplingRequest> prepareSamplingRequest(const Context& ctx);
  // An unfrozen request from the context prepared for the reason.
  Result<samplingRequest> buildSamplingRequest(const Context& ctx, std::string_view reason);
  // The tool-call pipeline (tool_batch.cpp, tool_call.cpp and their
  // neighbours).
  batchExecution executeBatch(const Context& ctx, turnRuntime* rt, const std::vector<provider::ToolCall>& calls);
  Error prepareToolBatch(const Context& ctx, turnRuntime* rt, const std::vector<provider::ToolCall>& calls);
  void snapshotDispatchClasses(turnRuntime* rt, const std::vector<provider::ToolCall>& calls);
  stageResult applyDispatchGenerationGate(turnRuntime* rt, const toolCallPlan& plan);
  std::vector<toolCallBatch> toolCallBatches(const std::vector<provider::ToolCall>& calls) const;
  Error commitBatchCallResolution(const Context& ctx, const provider::ToolCall& call);
  visibleResult boundProviderVisibleResult(std::string_view raw, std::string_view tool_name,
                                           std::string_view call_id) const;
  provider::Message buildBatchToolResult(const Context& ctx, const provider::ToolCall& call,
                                         const toolOutcome& outcome);
  Error emitBatchToolResult(const Context& ctx, int64_t duration_ms, int64_t start_ms, bool parallel,
                            int64_t batch_start_ms, const provider::ToolCall& call, const toolOutcome& outcome,
                            const MessageRef& message);
  void recordToolExecutionAudit(bool read_only, bool parallel, int64_t start_ms, int64_t duration_ms,
                                int64_t batch_start_ms, const toolOutcome& outcome);
  toolOutcome executeOne(const Context& ctx, turnRuntime* rt, const provider::ToolCall& call);
  stageResult parseToolCall(const Context& ctx, turnRuntime* rt, toolCallPlan& plan);
  stageResult resolveToolPolicy(const Context& ctx, turnRuntime* rt, toolCallPlan& plan);
  // The policy gates (policy_gates.cpp).
  stageResult applyPlanModeAndProxy(const Context& ctx, toolCallPlan& plan);
  stageResult applyContextualToolGate(const Context& ctx, toolCallPlan& plan);
  stageResult contextualToolGateOutcome(const Context& ctx, const tool::Tool* tool, std::string_view name);
  stageResult commitResolvedSkip(toolCallPlan& plan);
  toolOutcome proxyResolutionError(const toolCallPlan& plan, const Error& err);
  stageResult applyRecoveryAndPermission(const Context& ctx, toolCallPlan& plan);
  // Write access (write_access.cpp).
  stageResult applyWriteAccess(const Context& ctx, toolCallPlan& plan);
  Context stampWriteRoots(const Context& ctx, const toolCallPlan& plan) const;
  bool writeAccessExpandable() const;
  std::string currentPermissionPreset() const;
  std::shared_ptr<const tool::ConfigWriteApprover> configWriteApprover() const;
  // Write coordination (write_coordination.cpp).
  struct parentWriteReservation {
    std::function<void()> release;
    int64_t id = 0;
  };
  bool hooksMayMutateWorkspace() const;
  stageResult prepareWriteCoordination(const Context& ctx, toolCallPlan& plan);
  Result<std::function<void()>> acquireWorkspaceLease(const Context& ctx, const toolCallPlan& plan);
  Result<parentWriteReservation> reserveCoordinatedParentWrite(const toolCallPlan& plan);
  Result<std::function<void()>> reserveParentWrite(const std::shared_ptr<const tool::Tool>& tool, std::string_view args,
                                                   bool exempt);
  Context withWriteRecovery(const Context& ctx, const provider::ToolCall& call);
  stageResult applyResolvedTargetGates(turnRuntime* rt, toolCallPlan& plan);
  stageResult applyArgumentValidation(toolCallPlan& plan);
  toolOutcome argumentValidationFailure(const toolCallPlan& plan, std::string_view fingerprint,
                                        const std::vector<tool::ArgumentViolation>& violations, bool skipped,
                                        const Error& err);
  stageResult prepareToolExecution(const Context& ctx, toolCallPlan& plan);
  toolOutcome finishToolExecution(const Context& ctx, toolCallPlan& plan);
  void observeBeforeMutation(const Context& ctx, toolCallPlan& plan);
  bool observeAfterMutation(toolCallPlan& plan);
  toolOutcome blockedToolOutcome(const toolCallPlan& plan, std::string_view message) const;
  void noteCapabilityInvocation(std::string_view name, std::string_view args, const Error& err);
  stageResult applyExecutionPreflight(turnRuntime* rt, toolCallPlan& plan);
  runtimepolicy::GuardDecision pipelineDecision(turnRuntime* rt, toolCallPlan& plan);
  toolOutcome resolvedSkipOutcome(const toolCallPlan& plan, const tool::ResolvedCall& resolved);
  void applyRepeatReminders(turnRuntime* rt, const std::vector<provider::ToolCall>& calls,
                            std::vector<std::string>& results);
  // One call's reminder; canonical is the call's canonicalToolArguments
  // when already made (else it is made here).
  void applyRepeatReminder(turnRuntime* rt, const provider::ToolCall& call, std::string& result,
                           std::shared_ptr<const std::string> canonical);
  invocationResult dispatchResolvedTool(const Context& ctx, toolCallPlan& plan);
  invocationResult invokeResolvedTool(const Context& ctx, toolCallPlan& plan);
  Error recordToolMetadata(const Context& ctx, std::string_view call_id, std::string_view reason);
  std::pair<bool, Error> updateToolRecoveryRecord(const Context& ctx, std::string_view call_id,
                                                  const provider::ToolCallRecord& record);
  void recordToolReceipts(const toolCallPlan& plan, std::string_view text,
                          const std::shared_ptr<const event::ShellExecution>& execution, const Error& err);
  Error beginToolRecovery(const Context& ctx, toolCallPlan& plan);
  stageResult checkToolRecoveryStart(const Context& ctx, toolCallPlan& plan);
  Error emitToolStarted(const provider::ToolCall& call);
  Error finishToolRecovery(const Context& ctx, const provider::ToolCall& call, const toolOutcome& outcome);
  std::vector<std::string> scratchRoots() const;
  std::shared_ptr<ToolHooks> toolHooks() const;
  void emitTurnShadows(const Context& ctx);
  void updateDeliveryCheckpoint();
  void setTodoState(const std::vector<evidence::TodoItem>& todos);
  void leasePendingBackgroundEvidence(const Context& ctx);
  void beginDeliveryScope(const Context& ctx);
  void recordInterruptedDisplay(std::string_view text, std::string_view reasoning,
                                const std::vector<provider::ToolCall>& calls, bool pending, const Error& err,
                                int64_t work_ms, std::string_view id);
  void publishCommittedSample(const streamedTurn& st);
  void emitStreamAttempt(const std::string& id, std::string_view action, int64_t attempt, std::string reason,
                         const Error& err);
  std::shared_ptr<const billing::CostQuote> emitTurnUsage(const streamedTurn& st);
  // Steering of the round loop.
  struct consumedSteer {
    std::string guidance;
    std::string item_id;
    bool ok = false;
  };
  consumedSteer consumeSteer();
  bool closeSteerIntakeIfIdle();
  void openSteerIntake();
  void flushSteerQueue();
  Error applySteer(const Context& ctx);
  // Budgets and the finalization round.
  void observeRunBudget(const provider::Usage* usage, std::shared_ptr<const billing::CostQuote> quote);
  Error armFinalizationRound(const Context& ctx, std::string kind, std::string axis, std::string detail);
  Error gracePause() const;
  Result<bool> stopUnexecutedBoundaryCalls(const Context& ctx, const std::vector<provider::ToolCall>& calls);
  // Sampling with recovery.
  streamedTurn runSamplingAttempt(const Context& ctx, int round, const event::SinkPtr& sink,
                                  const samplingRequest& frozen, const std::string& attempt_id);
  Error samplingRecoveryStop(const Context& ctx, Duration wall, int64_t tokens, const provider::Usage* merged,
                             int attempt, double cost) const;
  void storeLatestRequestUsage(const provider::Usage* usage);
  // The shape of a request about to be sent, compared with the last
  // successful one (with the drained content-rewrite reasons) into *diag.
  PrefixShape captureRequestShape(const provider::Request& req, std::shared_ptr<const event::CacheDiagnostics>* diag);
  // Keeps the shape of a request that succeeded.
  void commitRequestShape(const PrefixShape& shape);
  void emitTurnPhase(std::string_view name);
  void recordOpenPhase(MonoTime now);
  void closeTurnPhase();
  bool enforcesReadOnly(const Context& ctx) const;
  bool toolReadOnly(std::string_view name) const;
  Error emitFullToolDispatch(const Context& ctx, bool refreshed, const provider::ToolCall& call);
  event::SinkPtr sink() const;
  bool consumedRecordApplies(const provider::ProtocolRecoveryRecord& rec) const;
  Context withAgentContext(const Context& ctx) const;
  // ctx carrying the user's language preferences, for tools and subagents.
  Context withLanguagePreferences(const Context& ctx) const;

 public:
  // -------------------------------------------------------------------------
  // The context window's budget (context_budget.h), used by the turn loop,
  // the context manager and their tests.

  // Prompt-token estimation and calibration.
  requestCalibrationShape requestCalibrationShapeOf(const provider::Request& req) const;
  int64_t estimatedShapeTokens(const requestCalibrationShape& shape) const;
  int64_t estimatedRequestTokens(const provider::Request& req) const;
  int64_t estimatedPromptTokens(const std::vector<provider::Message>& messages) const;
  std::optional<int64_t> calibratedPromptTokens(const requestCalibrationShape& shape) const;
  void setPromptTokenCalibration(int64_t prompt_tokens, const requestCalibrationShape& shape);
  void setPromptTokenCalibrationFromActive(int64_t prompt_tokens);
  void setPromptTokenCalibrationFromUsage(const provider::Usage* usage);

  // Output budget admission and learned limits.
  int64_t effectiveContextWindow() const;
  void learnContextBudget(int64_t window, int64_t completion, bool no_output_limit);
  void learnOutputBudget(int64_t budget);
  int64_t learnedCompletionBudget();
  Error admitOutputBudget(const provider::Request& req, contextAdmission* out);
  Error admitOutputBudgetWithReserve(const provider::Request& req, int64_t reserve, bool force_shared,
                                     contextAdmission* out);
  Error applyAdmissionToRequest(provider::Request* req);
  Error applySummaryAdmissionToRequest(provider::Request* req);
  void applyLimitMode(contextAdmission& a, int64_t request_max, provider::ContextWindowMode window_mode,
                      int64_t auto_output, int64_t max_output, provider::OutputLimitMode limit_mode,
                      int64_t remaining) const;
  void storeAdmission(const contextAdmission& a);
  contextAdmission lastAdmission() const;
  void setLastRecovery(std::string_view kind);

  // Fold thresholds and plan.
  double CompactRatio() const;
  int64_t compactTrigger() const;
  int64_t hardInputCeiling() const;
  int64_t recentTailBudget() const;
  int64_t summaryOutputBudget() const;
  std::pair<int64_t, bool> safeSummaryPromptTokenLimit() const;
  double tokPerChar() const;
  struct foldPlan {
    int start = 0;
    int end = 0;
    bool ok = false;
  };
  foldPlan planCompaction(const std::vector<provider::Message>& messages, int min_covered, bool force) const;

  // Request messages as the turn loop sends them.
  // The system prompt, then the model-visible messages in their stored form.
  std::vector<provider::Message> requestVisibleMessages() const;
  std::vector<provider::Message> normalizeModelRequestMessages(std::vector<provider::Message> messages) const;
  // The same on a list being built: only the messages it changes become the
  // list's own copies.
  void normalizeModelRequestMessagesIn(provider::MessageListBuilder& messages) const;
  // The messages of a model request made of the visible messages: the
  // configured system prompt in place of theirs, projected and normalised.
  // Every message that needs no change stays shared with `visible`.
  provider::MessageList modelRequestMessages(const provider::MessageList& visible) const;
  int64_t estimatedVisibleRequestTokens(const std::vector<provider::Message>& messages) const;
  int64_t estimatedVisibleRequestTokens(const provider::MessageList& messages) const;
  // --- visible tokens in parts (request_messages.cpp)
  // estimatedVisibleRequestTokens of the messages, measured a run of whole
  // tool batches at a time so that only one run is copied at once.
  int64_t estimatedVisibleRequestTokensInParts(const Transcript& messages) const;

  // Compaction runs.
  std::pair<Context, std::function<Error(Error)>> beginCompactionRun(const Context& ctx);
  compactionGate& compactionRunMu();
  void setCompactionBudgetForTesting(Duration budget);
  int maximumSafeSummaryPrefixEnd(const std::vector<provider::Message>& messages, int lo, int hi,
                                  std::string_view focus) const;
  Error validateSafeSummaryRequest(const std::vector<provider::Message>& messages, std::string_view focus,
                                   bool slim) const;

  // Summary requests.
  struct summaryOutcome {
    std::string text;
    std::optional<provider::Usage> usage;
    Error err;
  };
  struct compactionSummary {
    std::string text;
    std::string mode;
    std::optional<provider::Usage> usage;
    std::string provider_request_id;
    Error err;
  };
  provider::Request summaryRequest(const std::vector<provider::Message>& messages, std::string_view focus) const;
  provider::Request slimSummaryRequest(const std::vector<provider::Message>& messages, std::string_view focus) const;
  summaryOutcome summarize(const Context& ctx, const std::vector<provider::Message>& messages, std::string_view focus);
  summaryOutcome summarizeTranscript(const Context& ctx, const std::vector<provider::Message>& messages,
                                     std::string_view focus);
  summaryOutcome runSummaryRequest(const Context& ctx, provider::Request req);
  void observeSummaryOutcome(const provider::Usage* usage, const Error& err, const provider::Request& req);
  compactionSummary runCompactionSummary(const Context& ctx, const std::vector<provider::Message>& messages,
                                         std::string_view instructions);
  std::pair<summaryFoldResult, Error> foldToSummaryMode(const Context& ctx, const std::vector<provider::Message>& fold,
                                                        std::string_view focus, std::string_view mode);
  std::pair<summaryFoldResult, Error> foldToSummary(const Context& ctx, const std::vector<provider::Message>& fold,
                                                    std::string_view focus);
  std::pair<summaryFoldResult, Error> singleCallSummary(const Context& ctx, const std::vector<provider::Message>& fold,
                                                        std::string_view focus, summaryFoldResult prefilled);
  std::pair<summaryFoldResult, Error> foldSummaryWithTelemetry(const Context& ctx, std::string_view trigger,
                                                               int64_t source_tokens,
                                                               const std::vector<provider::Message>& fold,
                                                               std::string_view focus, std::string_view mode,
                                                               compactionTelemetry* telemetry);

  // Maintenance receipts.
  std::string contextMaintenanceInputHash(const std::vector<provider::Message>& messages) const;
  std::string contextMaintenanceInputHash(const provider::MessageList& messages) const;
  std::pair<bool, std::string> contextMaintenanceBlocked(std::string_view input_hash, int64_t tokens) const;
  bool maintenanceRetryDue(const ContextMaintenanceReceipt& receipt, int64_t tokens) const;
  void recordContextMaintenanceOutcome(std::string input_hash, std::string_view trigger, std::string_view action,
                                       std::string_view status, std::string_view reason);
  void recordContextMaintenanceBlocked(std::string input_hash, std::string_view trigger, std::string_view reason);
  void emitContextMaintenance(const ContextMaintenanceReceipt* receipt);
  void emitCompactionTelemetry(const compactionTelemetry& t);
  // Rebuilds the projection state from the checkpointer's stored record.
  void RestoreSessionContextMaintenance();
  int64_t failedTurn() const;
  int64_t lastSummaryTurn() const;
  // For tests: the creation time of the running turn's user message.
  void setActiveTurnCreatedAtForTesting(int64_t created_at) { active_turn_created_at_.store(created_at); }

  // Installing a summary projection.
  summaryProjectionCandidate summaryProjectionState(summaryProjectionCandidate candidate) const;
  Error commitSummaryProjection(const Context& ctx, summaryProjectionCandidate* candidate);
  // Requires the compaction mutex.
  std::pair<bool, Error> persistInstalledProjectionLocked(const Context& ctx, const Transcript& transcript,
                                                          const CompactionState& state);

  // -------------------------------------------------------------------------
  // Context maintenance (context_manager.h): the context manager, folds into
  // a projection, chunked summaries, pruning, the maintenance projection and
  // context-limit recovery.

  // Prepare of the context manager with reason "pressure"; its error.
  Error PrepareContext(const Context& ctx);
  // Clears the fold progress and the failed-turn marker.
  void resetCompactionProgress();
  compactionProgressSnapshot compactionProgressState() const;

  // Folds a region of the visible input into a summary projection. The
  // caller holds the compaction gate. (true, none): nothing done; (false,
  // none): installed; every error comes with true.
  std::pair<bool, Error> compactToProjectionLocked(const Context& ctx, std::string_view trigger,
                                                   std::string instructions, const foldOptions& opts);
  foldPlan planFoldRegion(const std::vector<provider::Message>& visible, bool force, bool over_ceiling) const;
  struct pinnedCheckpointCandidate {
    std::vector<provider::Message> projection;
    std::vector<provider::Message> visible;
    int64_t tokens = 0;
  };
  Result<pinnedCheckpointCandidate> preparePinnedCheckpointCandidate(std::string_view trigger,
                                                                     std::vector<provider::Message> candidate,
                                                                     const Transcript& transcript, int64_t covered,
                                                                     int64_t source_tokens,
                                                                     compactionTelemetry* telemetry);
  Error acceptCheckpointCandidate(std::string_view trigger, int64_t source_tokens, int64_t candidate_tokens) const;
  std::pair<summaryFoldResult, Error> summarizeFold(const Context& ctx, std::string_view trigger,
                                                    const std::vector<provider::Message>& fold, int64_t source_tokens,
                                                    std::string_view instructions, std::string_view mode,
                                                    const foldOptions& opts, compactionTelemetry* telemetry);
  std::pair<summaryFoldResult, Error> foldSummaryWithChunkedFallback(
      const Context& ctx, std::string_view trigger, const std::vector<provider::Message>& fold, int64_t source_tokens,
      std::string_view instructions, std::string_view mode, compactionTelemetry* telemetry);
  // The chunked extract-and-merge summary of a fold; progress gets
  // (completed calls, planned calls) and may be empty.
  std::pair<summaryFoldResult, Error> chunkedFoldSummary(const Context& ctx, const std::vector<provider::Message>& fold,
                                                         std::string_view focus,
                                                         std::function<void(int, int)> progress);
  // Half of the safe summary prompt limit, at least 400; no limit without a
  // window.
  int64_t mergeInputBudget() const;

  // Prunes long tool results of the visible input into a projection. The
  // caller holds the compaction gate.
  std::pair<bool, Error> pruneToolResultsToProjectionLocked(const Context& ctx, std::string_view trigger);
  // Installs a maintained list as a projection covering the whole transcript.
  std::pair<bool, Error> installMaintenanceProjection(const Context& ctx, const maintenanceProjectionRequest& req);

  // Repairs a request the provider refused for its context limit: a retry
  // with a learned output limit, or a compaction and a rebuilt request.
  contextLimitRecovery recoverContextLimit(const Context& ctx, const Error& err, contextLimitRecoveryState* state,
                                           const provider::Request& req);
  void emitContextRecoveryNotice(std::string_view kind, const provider::ContextLimitError* err, int64_t next_output);

 private:
 public:
  // The ceiling's verdict for a direct call: blocked and the outcome's model
  // text and short reason. Exposed for the tests of the ceiling.
  struct CeilingVerdict {
    bool blocked = false;
    std::string output;
    std::string err_msg;
  };
  // The read-only ceiling's verdict on a call of `tool`; `resolved` is the
  // proxy's resolution of the call when the tool resolved it.
  CeilingVerdict readOnlyExecutionBlock(const Context& ctx, const tool::Tool* tool,
                                        const tool::ResolvedCall* resolved = nullptr) const;
  // The verdict for a call as the pipeline runs it: under the ceiling a
  // proxy tool's call is resolved first and judged by its resolution.
  CeilingVerdict ceilingVerdict(const Context& ctx, const tool::Tool* tool, std::string_view arguments) const;

 private:
  std::unique_ptr<Impl> impl_;
  std::atomic<uint64_t> protocol_run_seq_{0};
  std::atomic<int64_t> active_turn_created_at_{0};
  std::atomic<bool> plan_mode_{false};
};

}  // namespace tw::agent
