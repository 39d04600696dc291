#pragma once

// The one in-process record through which every producer reports what
// happens: model stream deltas, committed messages, tool calls, usage,
// notices, prompts, turn status, maintenance. The record is flat: a kind and
// a fixed set of optional fields, of which each kind sets a few (see the
// table at Kind). The zero value of every field means "not set"; kind 0 is a
// real kind, so a zeroed Event is a turn_started event.
//
// Ownership: an Event travels by value, each sink receives its own copy and
// may change that copy. Sub-records held by pointer are shared between
// copies and immutable (shared_ptr<const T>): a sink that needs a different
// sub-record allocates a new one and points its copy at it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "billing/quote.h"
#include "checkpoint/turn_changes.h"
#include "goal/view.h"
#include "provider/failure.h"
#include "provider/message.h"
#include "provider/protocol_recovery.h"
#include "provider/usage.h"

namespace tw::secrets {
class Projector;
}

namespace tw::event {

// ---------------------------------------------------------------------------
// Kinds.

// The 35 kinds, numbered 0 to 34. Each has one snake_case wire name
// (KindName). Values outside the range may reach the wire conversion and map
// to the empty name.
enum class Kind : int32_t {
  kTurnStarted = 0,          // Status "in_progress" when a turn is admitted
  kReasoning = 1,            // stream delta: Text, MessageID, AttemptID
  kText = 2,                 // stream delta: Text, MessageID, AttemptID, Source
  kMessage = 3,              // committed assistant message: Text, Reasoning
  kToolDispatch = 4,         // Tool (ID, Name, ReadOnly, Args, ...; Partial, ArgChars while streaming)
  kToolResult = 5,           // Tool; CommittedMessage
  kUsage = 6,                // Usage, Pricing, CostQuote, ModelRef, UsageSource, ...
  kNotice = 7,               // Text, Detail, Code, Level, DecisionReceipt
  kPhase = 8,                // Text, Detail, Source
  kApprovalRequest = 9,      // Approval, ItemID, TurnID
  kAskRequest = 10,          // Ask, ItemID, TurnID, Replayed
  kTurnDone = 11,            // Status, Err, Cancelled, Outcome, Receipt, ...
  kCompactionStarted = 12,   // Compaction
  kCompactionDone = 13,      // Compaction
  kToolProgress = 14,        // Tool (ID, Name, ParentID, Output); stream delta with output
  kMCPSurfaceReady = 15,     // Text
  kRetrying = 16,            // RetryAttempt, RetryMax, RetryScope, Recovery
  kSteer = 17,               // Text, MessageID, ItemID
  kGuardianAssessment = 18,  // Guardian
  kExtensionSurface = 19,    // Extension
  kExtensionStatus = 20,     // Extension
  kStreamAttempt = 21,       // StreamAttempt
  kContextMaintenance = 22,  // Maintenance
  kWorkspaceChanged = 23,    // Workspace
  kTurnPhase = 24,           // PhaseName, Text
  kCompletionSummary = 25,   // Completion
  kToolResultPreview = 26,   // Tool
  kTurnStatus = 27,          // Status
  kPromptAnswered = 28,      // ItemID, InteractionState, Status, PromptKind
  kMCPInteraction = 29,      // MCPInteraction, ItemID, TurnID, Replayed
  kSessionChanged = 30,      // SessionID, SessionPath, SessionReset
  kReadStatus = 31,          // ReadStatus
  kToolStarted = 32,         // Tool (ID, Name, ReadOnly, RunState "started")
  kUserMessage = 33,         // Text, MessageID, Source
  kSessionOperation = 34,    // SessionOperation
};

inline constexpr int kKindCount = 35;

// The wire name of a kind ("turn_started" ... "session_operation"); empty
// for a kind outside the table.
std::string_view KindName(Kind kind);

// True for the stream deltas: reasoning, text and tool_progress.
inline bool IsStreamDeltaKind(Kind k) {
  return k == Kind::kReasoning || k == Kind::kText || k == Kind::kToolProgress;
}

// ---------------------------------------------------------------------------
// Enumerated texts.

// A turn status: "queued", "in_progress", "waiting_user", "cancelling",
// "completed", "failed", "interrupted", "protocol_failed", "recovery_required".
using TurnStatus = std::string;
inline constexpr std::string_view kStatusQueued = "queued";
inline constexpr std::string_view kStatusInProgress = "in_progress";
inline constexpr std::string_view kStatusWaitingUser = "waiting_user";
inline constexpr std::string_view kStatusCancelling = "cancelling";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusInterrupted = "interrupted";
inline constexpr std::string_view kStatusProtocolFailed = "protocol_failed";
inline constexpr std::string_view kStatusRecoveryRequired = "recovery_required";

// True exactly for "completed", "failed", "interrupted", "protocol_failed"
// and "recovery_required" (case-sensitive).
bool Terminal(std::string_view status);

// Severity of a notice: 0 information, 1 warning. Front ends treat every
// value other than 1 as information.
using Level = int32_t;
inline constexpr Level kLevelInfo = 0;
inline constexpr Level kLevelWarning = 1;

// To whom a notice is addressed. No producer sets it yet; an empty audience
// leaves a notice's handling unchanged.
using NoticeAudience = std::string;
// What is retried: "protocol" after a broken provider protocol.
using RetryScope = std::string;
inline constexpr std::string_view kRetryScopeProtocol = "protocol";
// A stream attempt's step: "begin", "commit", "discard".
using StreamAttemptAction = std::string;
inline constexpr std::string_view kStreamAttemptBegin = "begin";
inline constexpr std::string_view kStreamAttemptCommit = "commit";
inline constexpr std::string_view kStreamAttemptDiscard = "discard";
// The agent's phase within a turn: "working" or "checking".
using TurnPhaseName = std::string;
// The workspace watcher's state; "degraded" after falling back from live events.
using WorkspaceWatchState = std::string;
inline constexpr std::string_view kWatchDegraded = "degraded";
// The kind of a protocol recovery audit.
using ProtocolRecoveryKind = std::string;

// ---------------------------------------------------------------------------
// Tool call data.

struct Todo {
  std::string content;
  std::string status;

  friend bool operator==(const Todo&, const Todo&) = default;
};
TW_JSON_RECORD(Todo, TW_JSON_FIELD(content, "content"), TW_JSON_FIELD(status, "status"));

// A call's change as a unified diff with line counts.
struct FileDiff {
  std::string diff;
  int64_t added = 0;
  int64_t removed = 0;

  friend bool operator==(const FileDiff&, const FileDiff&) = default;
};

// The model and effort a subagent runs with.
struct Profile {
  std::string model;
  std::string effort;

  friend bool operator==(const Profile&, const Profile&) = default;
};

// How a shell command ran.
struct ShellExecution {
  std::string kind;
  std::string shell;
  std::string shell_version;
  std::string platform;
  bool supports_and_and = false;  // the shell accepts &&
  std::string state;
  std::string failure_phase;
  std::optional<int64_t> exit_code;
  std::string output_tail;
  std::string mutation_risk;
  std::string verification;
  int64_t duration_ms = 0;

  friend bool operator==(const ShellExecution&, const ShellExecution&) = default;
};
TW_JSON_RECORD(ShellExecution, TW_JSON_FIELD(kind, "kind", json::OmitEmpty),
               TW_JSON_FIELD(shell, "shell", json::OmitEmpty),
               TW_JSON_FIELD(shell_version, "shellVersion", json::OmitEmpty),
               TW_JSON_FIELD(platform, "platform", json::OmitEmpty), TW_JSON_FIELD(supports_and_and, "supportsAndAnd"),
               TW_JSON_FIELD(state, "state", json::OmitEmpty),
               TW_JSON_FIELD(failure_phase, "failurePhase", json::OmitEmpty),
               TW_JSON_FIELD(exit_code, "exitCode", json::OmitEmpty),
               TW_JSON_FIELD(output_tail, "outputTail", json::OmitEmpty),
               TW_JSON_FIELD(mutation_risk, "mutationRisk", json::OmitEmpty),
               TW_JSON_FIELD(verification, "verification", json::OmitEmpty),
               TW_JSON_FIELD(duration_ms, "durationMs", json::OmitEmpty));

// Tool call data of the tool kinds.
struct Tool {
  provider::ToolRunState run_state;  // "started" on tool_started
  json::RawMessage diagnostic;       // the tool's operation diagnostic
  bool verifying = false;            // runs as a verification command
  std::string id;                    // the tool call identifier
  std::string name;                  // as the model called it
  std::string args;                  // the call's JSON arguments
  std::vector<Todo> todos;           // the to-do list written by the call
  bool todo_written = false;         // the call wrote the to-do list (an empty one included)
  std::string resolved_name;
  std::string capability_id;  // the skill or MCP tool behind the call
  std::string output;         // the result, or a piece of live output on tool_progress
  std::string err;            // the error text of a failed call
  std::vector<provider::PresentedFile> presented_files;
  bool read_only = false;
  bool truncated = false;
  int64_t duration_ms = 0;
  int64_t started_at = 0;  // Unix milliseconds, set only when known
  int64_t ended_at = 0;    // started_at + duration_ms when started_at is set
  bool partial = false;    // sent while the arguments still streamed
  int64_t arg_chars = 0;   // argument characters received so far
  bool refreshed = false;  // repeats an earlier dispatch with refreshed data
  std::string parent_id;   // the parent call (a subagent's tool runs under the spawn call)
  std::string attempt_id;  // the stream attempt of the call
  FileDiff file_diff;
  std::shared_ptr<const Profile> profile;
  std::string subagent_ref;
  std::string subagent_status;
  std::string subagent_error_code;
  bool subagent_retryable = false;
  std::shared_ptr<const ShellExecution> execution;
  bool workspace_mutation = false;  // the call changed the workspace
  std::vector<std::string> workspace_paths;
  bool workspace_all_paths = false;
};

// True when every field of t is empty.
bool IsZero(const Tool& t);

// ---------------------------------------------------------------------------
// Prompts.

struct WriteAccessApproval {
  std::vector<std::string> directories;          // to open for writing
  std::vector<std::string> display_directories;  // the same for display
  std::string justification;
  bool broad_home_access = false;
  bool ordinary_permission_needed = false;
  bool persist_allowed = false;  // the grant may be kept for the session or project

  friend bool operator==(const WriteAccessApproval&, const WriteAccessApproval&) = default;
};
TW_JSON_RECORD(WriteAccessApproval, TW_JSON_FIELD(directories, "directories"),
               TW_JSON_FIELD(display_directories, "display_directories"),
               TW_JSON_FIELD(justification, "justification", json::OmitEmpty),
               TW_JSON_FIELD(broad_home_access, "broad_home_access", json::OmitEmpty),
               TW_JSON_FIELD(ordinary_permission_needed, "ordinary_permission_needed", json::OmitEmpty),
               TW_JSON_FIELD(persist_allowed, "persist_allowed", json::OmitEmpty));

// A copy of a present approval whose absent directory lists became empty
// lists (so that both serialise as []); an absent one stays absent. C++
// lists are never absent, so this only normalises the pointer.
std::shared_ptr<const WriteAccessApproval> NormalizeWriteAccessApproval(
    std::shared_ptr<const WriteAccessApproval> approval);

// An approval request.
struct Approval {
  std::string id;       // answered by the front end
  std::string tool;     // the tool that asks
  std::string subject;  // what is to be approved, in one line
  std::string reason;
  json::RawMessage raw_input;  // the tool call's arguments
  bool fresh = false;
  // Empty for an ordinary tool call, else "write_access", "sandbox_escape",
  // "exit_plan_mode", "config_write", "remember", "forget", "team_change",
  // "team_shared_memory".
  std::string kind;
  std::shared_ptr<const WriteAccessApproval> write_access;
  std::string turn_id;
  uint64_t generation = 0;
  uint64_t permission_revision = 0;
};

struct AskOption {
  std::string label;
  std::string description;
};

struct AskQuestion {
  std::string id;
  std::string header;
  std::string prompt;
  std::vector<AskOption> options;
  bool multi = false;  // several options may be chosen
};

// The reply to one question.
struct AskAnswer {
  std::string question_id;
  std::vector<std::string> selected;
};

// A question to the user.
struct Ask {
  std::string id;
  std::vector<AskQuestion> questions;
  std::string turn_id;
};

// An MCP server's request for user input (elicitation).
struct MCPInteraction {
  std::string id;
  std::string server;
  std::string mode;
  std::string message;
  json::RawMessage requested_schema;
  std::string url;  // the page to open for URL-mode requests
  std::string elicitation_id;
  std::string turn_id;
};

// ---------------------------------------------------------------------------
// Maintenance, operations, guardian, streaming, recovery.

struct Compaction {
  std::string trigger;
  int64_t messages = 0;  // messages summarised
  std::string summary;
  std::string archive;  // where the summarised messages were archived
};

struct ContextMaintenance {
  std::string status;
  std::string action;
  std::string trigger;
  std::string operation_id;
  int64_t input_tokens = 0;
  int64_t result_tokens = 0;
  int64_t saved_tokens = 0;
  int64_t affected_tool_results = 0;
  uint64_t projection_version = 0;
  bool cache_break = false;  // the step invalidates the provider's prompt cache
  std::string reason;

  friend bool operator==(const ContextMaintenance&, const ContextMaintenance&) = default;
};
TW_JSON_RECORD(ContextMaintenance, TW_JSON_FIELD(status, "status", json::OmitEmpty),
               TW_JSON_FIELD(action, "action", json::OmitEmpty), TW_JSON_FIELD(trigger, "trigger", json::OmitEmpty),
               TW_JSON_FIELD(operation_id, "operationId", json::OmitEmpty),
               TW_JSON_FIELD(input_tokens, "inputTokens", json::OmitEmpty),
               TW_JSON_FIELD(result_tokens, "resultTokens", json::OmitEmpty),
               TW_JSON_FIELD(saved_tokens, "savedTokens", json::OmitEmpty),
               TW_JSON_FIELD(affected_tool_results, "affectedToolResults", json::OmitEmpty),
               TW_JSON_FIELD(projection_version, "projectionVersion", json::OmitEmpty),
               TW_JSON_FIELD(cache_break, "cacheBreak", json::OmitEmpty),
               TW_JSON_FIELD(reason, "reason", json::OmitEmpty));

// A long-running session operation, such as a compaction run.
struct SessionOperationInfo {
  std::string operation_id;
  uint64_t operation_revision = 0;
  std::string runtime_epoch;
  std::string kind;
  std::string activity;
  std::string status;
  std::string error_code;
  std::string detail;
  bool applied = false;
  int64_t input_tokens = 0;
  int64_t result_tokens = 0;
  int64_t messages = 0;
  std::string summary;
  std::string archive;

  friend bool operator==(const SessionOperationInfo&, const SessionOperationInfo&) = default;
};
TW_JSON_RECORD(SessionOperationInfo, TW_JSON_FIELD(operation_id, "operationId"),
               TW_JSON_FIELD(operation_revision, "operationRevision", json::OmitEmpty),
               TW_JSON_FIELD(runtime_epoch, "runtimeEpoch", json::OmitEmpty), TW_JSON_FIELD(kind, "kind"),
               TW_JSON_FIELD(activity, "activity"), TW_JSON_FIELD(status, "status"),
               TW_JSON_FIELD(error_code, "errorCode", json::OmitEmpty),
               TW_JSON_FIELD(detail, "detail", json::OmitEmpty), TW_JSON_FIELD(applied, "applied", json::OmitEmpty),
               TW_JSON_FIELD(input_tokens, "inputTokens", json::OmitEmpty),
               TW_JSON_FIELD(result_tokens, "resultTokens", json::OmitEmpty),
               TW_JSON_FIELD(messages, "messages", json::OmitEmpty), TW_JSON_FIELD(summary, "summary", json::OmitEmpty),
               TW_JSON_FIELD(archive, "archive", json::OmitEmpty));

// The same operation as kept in the runtime state snapshot.
struct MaintenanceState {
  std::string operation_id;
  uint64_t operation_revision = 0;
  std::string runtime_epoch;
  std::string kind;
  std::string activity;
  std::string status;
  std::string error_code;
  std::string detail;
  bool applied = false;
  int64_t input_tokens = 0;
  int64_t result_tokens = 0;
  int64_t messages = 0;

  friend bool operator==(const MaintenanceState&, const MaintenanceState&) = default;
};
TW_JSON_RECORD(MaintenanceState, TW_JSON_FIELD(operation_id, "operationId"),
               TW_JSON_FIELD(operation_revision, "operationRevision", json::OmitEmpty),
               TW_JSON_FIELD(runtime_epoch, "runtimeEpoch", json::OmitEmpty), TW_JSON_FIELD(kind, "kind"),
               TW_JSON_FIELD(activity, "activity"), TW_JSON_FIELD(status, "status", json::OmitEmpty),
               TW_JSON_FIELD(error_code, "errorCode", json::OmitEmpty),
               TW_JSON_FIELD(detail, "detail", json::OmitEmpty), TW_JSON_FIELD(applied, "applied", json::OmitEmpty),
               TW_JSON_FIELD(input_tokens, "inputTokens", json::OmitEmpty),
               TW_JSON_FIELD(result_tokens, "resultTokens", json::OmitEmpty),
               TW_JSON_FIELD(messages, "messages", json::OmitEmpty));

// The guardian model's review of a tool action.
struct GuardianResult {
  std::string id;
  std::string tool;
  std::string subject;
  std::string outcome;
  std::string risk_level;
  std::string user_authorization;
  std::string rationale;
  int64_t duration_ms = 0;
  std::shared_ptr<const provider::Usage> usage;      // what the review cost
  std::shared_ptr<const provider::Pricing> pricing;  //
};

struct StreamAttemptInfo {
  std::string id;  // the attempt
  StreamAttemptAction action;
  int64_t attempt = 0;  // the attempt's number
  int64_t max = 0;      // attempts allowed
  // Why an attempt was discarded: "interrupted", "reasoning_replay",
  // "reasoning_replay_400", "output_limit", "context_limit", or the
  // provider's interruption reason.
  std::string reason;
};

// The state of a recovery or retry wait.
struct RecoveryStatus {
  std::string state;
  std::string call_id;
  std::string attempt_id;
  bool requires_user_decision = false;
  bool read_only = false;
  std::string phase;
  std::string reason;
  int64_t next_attempt_at = 0;  // when the next attempt starts (Unix ms)
  int64_t waited_ms = 0;
  int64_t wait_budget_ms = 0;
  bool waiting = false;

  friend bool operator==(const RecoveryStatus&, const RecoveryStatus&) = default;
};
TW_JSON_RECORD(RecoveryStatus, TW_JSON_FIELD(state, "state", json::OmitEmpty),
               TW_JSON_FIELD(call_id, "call_id", json::OmitEmpty),
               TW_JSON_FIELD(attempt_id, "attempt_id", json::OmitEmpty),
               TW_JSON_FIELD(requires_user_decision, "requires_user_decision", json::OmitEmpty),
               TW_JSON_FIELD(read_only, "read_only", json::OmitEmpty), TW_JSON_FIELD(phase, "phase", json::OmitEmpty),
               TW_JSON_FIELD(reason, "reason", json::OmitEmpty),
               TW_JSON_FIELD(next_attempt_at, "next_attempt_at", json::OmitEmpty),
               TW_JSON_FIELD(waited_ms, "waited_ms", json::OmitEmpty),
               TW_JSON_FIELD(wait_budget_ms, "wait_budget_ms", json::OmitEmpty),
               TW_JSON_FIELD(waiting, "waiting", json::OmitEmpty));

// The state of a bounded file read.
struct ReadStatusPayload {
  std::string verdict;
  std::string read_id;
  uint64_t generation = 0;
  uint64_t sequence = 0;
  std::string path;
  std::string intent;
  std::string state;
  std::vector<provider::LineRange> covered;
  std::vector<provider::LineRange> missing;
  std::optional<int64_t> source_end;  // the end of the source when known
  bool has_more = false;
  std::string reason;
  std::string recovery;
  bool active = false;

  friend bool operator==(const ReadStatusPayload&, const ReadStatusPayload&) = default;
};
TW_JSON_RECORD(ReadStatusPayload, TW_JSON_FIELD(verdict, "verdict", json::OmitEmpty), TW_JSON_FIELD(read_id, "read_id"),
               TW_JSON_FIELD(generation, "generation", json::OmitEmpty),
               TW_JSON_FIELD(sequence, "sequence", json::OmitEmpty), TW_JSON_FIELD(path, "path"),
               TW_JSON_FIELD(intent, "intent", json::OmitEmpty), TW_JSON_FIELD(state, "state"),
               TW_JSON_FIELD(covered, "covered", json::OmitEmpty), TW_JSON_FIELD(missing, "missing", json::OmitEmpty),
               TW_JSON_FIELD(source_end, "source_end", json::OmitEmpty),
               TW_JSON_FIELD(has_more, "has_more", json::OmitEmpty), TW_JSON_FIELD(reason, "reason", json::OmitEmpty),
               TW_JSON_FIELD(recovery, "recovery", json::OmitEmpty), TW_JSON_FIELD(active, "active", json::OmitEmpty));

// ---------------------------------------------------------------------------
// Workspace and completion.

struct WorkspaceRevision {
  uint64_t content = 0;
  uint64_t tree = 0;
  uint64_t working_tree = 0;
  uint64_t git_meta = 0;
  uint64_t session = 0;

  friend bool operator==(const WorkspaceRevision&, const WorkspaceRevision&) = default;
};
TW_JSON_RECORD(WorkspaceRevision, TW_JSON_FIELD(content, "content"), TW_JSON_FIELD(tree, "tree"),
               TW_JSON_FIELD(working_tree, "workingTree"), TW_JSON_FIELD(git_meta, "gitMeta"),
               TW_JSON_FIELD(session, "session"));

struct WorkspacePathChange {
  std::string path;
  std::string old_path;
  std::string op;

  friend bool operator==(const WorkspacePathChange&, const WorkspacePathChange&) = default;
};
TW_JSON_RECORD(WorkspacePathChange, TW_JSON_FIELD(path, "path"), TW_JSON_FIELD(old_path, "oldPath", json::OmitEmpty),
               TW_JSON_FIELD(op, "op"));

struct WorkspaceChangedPayload {
  WorkspaceRevision revisions;
  std::vector<WorkspacePathChange> changes;
  bool all_paths = false;  // anything may have changed
  std::string source;      // what observed the change: "filesystem", "mixed", ...
  WorkspaceWatchState watch_state;
};

struct CompletionSummaryInfo {
  std::string verdict;
  int64_t mutations = 0;
  int64_t changed_files = 0;
  int64_t checks_passed = 0;
  int64_t checks_failed = 0;
  int64_t checks_suppressed = 0;
  std::string review;
  std::vector<std::string> gap_kinds;
  bool constraint_degraded = false;
  bool attention = false;  // the user should look at the result
};

struct ReceiptChange {
  std::string path;
  bool reviewed = false;
};

struct ReceiptVerification {
  std::string command;
  bool passed = false;
  bool stale = false;  // the check ran before a later change
  std::string tool_call_id;
  std::string tool_result_id;
  bool interrupted = false;
  std::shared_ptr<const int64_t> exit_code;
};

struct ReceiptGap {
  std::string kind;
  std::string detail;
};

// What a finished turn changed and how it was checked.
struct CompletionReceipt {
  std::string assessment_kind;
  std::shared_ptr<const checkpoint::TurnChanges> diff;
  bool interrupted = false;
  std::string verdict;
  std::vector<ReceiptChange> changes;
  std::vector<ReceiptVerification> verifications;
  std::vector<ReceiptGap> gaps;
  std::vector<std::string> risks;
};

// ---------------------------------------------------------------------------
// Prompt-cache diagnostics.

struct SessionContextSectionDiagnostics {
  std::string digest;
  int64_t chars = 0;
};

struct SessionContextDiagnostics {
  int64_t version = 0;
  std::string digest;
  std::string target_role;
  std::vector<std::string> reasons;
  SessionContextSectionDiagnostics environment;
  SessionContextSectionDiagnostics workspace;
  SessionContextSectionDiagnostics background_memory;
  SessionContextSectionDiagnostics skills_catalog;
};

struct CacheDiagnostics {
  std::string prefix_hash;
  bool prefix_changed = false;
  std::vector<std::string> prefix_change_reasons;
  std::string system_hash;
  std::string tools_hash;
  int64_t log_rewrite_version = 0;
  int64_t tool_schema_tokens = 0;
  int64_t cache_miss_tokens = 0;
  int64_t cache_hit_tokens = 0;
  std::shared_ptr<const SessionContextDiagnostics> session_context;
};

// ---------------------------------------------------------------------------
// Extension surfaces.

struct ExtensionStatusView {
  std::string label;
  std::string detail;
  std::string severity;
  std::optional<double> progress;  // a fraction
};

struct ExtensionKeyValue {
  std::string key;
  std::string value;
};

struct ExtensionActionRef {
  std::string action_id;
  std::string label;
};

struct ExtensionCardView {
  std::string title;
  std::string markdown;
  std::string text;
  std::vector<ExtensionKeyValue> fields;
  std::optional<double> progress;
  std::vector<ExtensionActionRef> actions;
};

struct ExtensionFormField {
  std::string key;
  std::string label;
  std::string kind;
  std::vector<std::string> options;
  // The field's default value as JSON; empty when there is none.
  json::RawMessage default_value;
  bool required = false;
};

struct ExtensionFormView {
  std::string title;
  std::string message;
  std::vector<ExtensionFormField> fields;
};

struct ExtensionNotificationView {
  std::string title;
  std::string body;
  std::string severity;
};

// An extension's interface element: one of four views.
struct ExtensionSurfacePayload {
  std::string plugin_id;
  std::string surface_id;
  std::string session_id;
  uint64_t generation = 0;  // the runtime generation of the extension
  std::string form_instance_id;
  std::string kind;
  std::shared_ptr<const ExtensionStatusView> status;
  std::shared_ptr<const ExtensionCardView> card;
  std::shared_ptr<const ExtensionFormView> form;
  std::shared_ptr<const ExtensionNotificationView> notification;
};

// ---------------------------------------------------------------------------
// Team attribution and runtime state.

// The member of a multi-agent team to whom usage counts.
struct TeamUsageAttribution {
  std::string agent_id;
  std::string group_id;
  std::string seat_id;

  friend bool operator==(const TeamUsageAttribution&, const TeamUsageAttribution&) = default;
};
TW_JSON_RECORD(TeamUsageAttribution, TW_JSON_FIELD(agent_id, "agentId"),
               TW_JSON_FIELD(group_id, "groupId", json::OmitEmpty), TW_JSON_FIELD(seat_id, "seatId", json::OmitEmpty));

// A prompt that waits for the user.
struct PendingInteraction {
  std::string request_id;
  std::string tool_call_id;
  std::string kind;
  std::string turn_id;
  std::string runtime_epoch;

  friend bool operator==(const PendingInteraction&, const PendingInteraction&) = default;
};
TW_JSON_RECORD(PendingInteraction, TW_JSON_FIELD(request_id, "requestId"),
               TW_JSON_FIELD(tool_call_id, "toolCallId", json::OmitEmpty), TW_JSON_FIELD(kind, "kind"),
               TW_JSON_FIELD(turn_id, "turnId"), TW_JSON_FIELD(runtime_epoch, "runtimeEpoch"));

// The published state of one runtime, republished on every change. The
// published snapshot always holds lists for pending interactions and todos.
struct RuntimeStateSnapshot {
  int64_t schema_version = 1;
  std::string host_id;
  std::string session_id;
  std::string session_codec;  // "tarnwick.session.linear/v4"
  std::string projection_epoch;
  std::string runtime_epoch;
  uint64_t activity_revision = 0;
  uint64_t revision = 0;
  // "idle", "running", "executing", "cancelling", "finalizing", "finishing",
  // "recovery_required" or "closed".
  std::string phase;
  bool running = false;
  std::string turn_id;
  TurnStatus turn_status;
  uint64_t turn_event_seq = 0;
  uint64_t committed_seq = 0;
  uint64_t durable_seq = 0;
  std::string persistence;  // "unavailable" when no session is bound
  std::string persistence_err;
  bool pending_prompt = false;
  std::vector<PendingInteraction> interactions;
  std::vector<Todo> todos;
  bool todo_written = false;
  bool cancel_requested = false;
  bool cancellable = false;
  int64_t background_jobs = 0;
  std::string activity;
  std::optional<RecoveryStatus> recovery;
  std::optional<goal::View> goal;
  std::string goal_error;
  std::optional<MaintenanceState> maintenance;

  // True when a turn runs, a prompt waits or a background job runs.
  bool ActiveWork() const { return running || pending_prompt || background_jobs > 0; }
};
TW_JSON_RECORD(RuntimeStateSnapshot, TW_JSON_FIELD(schema_version, "schemaVersion"),
               TW_JSON_FIELD(host_id, "hostId", json::OmitEmpty),
               TW_JSON_FIELD(session_id, "sessionId", json::OmitEmpty),
               TW_JSON_FIELD(session_codec, "sessionCodec", json::OmitEmpty),
               TW_JSON_FIELD(projection_epoch, "projectionEpoch"), TW_JSON_FIELD(runtime_epoch, "runtimeEpoch"),
               TW_JSON_FIELD(activity_revision, "activityRevision"), TW_JSON_FIELD(revision, "revision"),
               TW_JSON_FIELD(phase, "phase"), TW_JSON_FIELD(running, "running"), TW_JSON_FIELD(turn_id, "turnId"),
               TW_JSON_FIELD(turn_status, "turnStatus"), TW_JSON_FIELD(turn_event_seq, "turnEventSeq"),
               TW_JSON_FIELD(committed_seq, "committedEventSeq"), TW_JSON_FIELD(durable_seq, "durableEventSeq"),
               TW_JSON_FIELD(persistence, "persistenceStatus"),
               TW_JSON_FIELD(persistence_err, "persistenceError", json::OmitEmpty),
               TW_JSON_FIELD(pending_prompt, "pendingPrompt"),
               TW_JSON_FIELD(interactions, "pendingInteractions", json::AlwaysList),
               TW_JSON_FIELD(todos, "todos", json::AlwaysList), TW_JSON_FIELD(todo_written, "todoWritten"),
               TW_JSON_FIELD(cancel_requested, "cancelRequested"), TW_JSON_FIELD(cancellable, "cancellable"),
               TW_JSON_FIELD(background_jobs, "backgroundJobs"), TW_JSON_FIELD(activity, "activity"),
               TW_JSON_FIELD(recovery, "recovery", json::OmitEmpty), TW_JSON_FIELD(goal, "goal", json::OmitEmpty),
               TW_JSON_FIELD(goal_error, "goalError", json::OmitEmpty),
               TW_JSON_FIELD(maintenance, "maintenance", json::OmitEmpty));

// ---------------------------------------------------------------------------
// The event.

struct Event {
  Kind kind = Kind::kTurnStarted;
  std::string message_id;  // the message the event belongs to
  std::string attempt_id;  // the model stream attempt that produced it
  std::string session_id;
  std::string runtime_epoch;      // a rebuilt runtime has a new epoch
  std::string submission_id;      // the user submission that started the turn
  std::string prompt_kind;        // prompt events: "approval" (or an approval kind), "ask", "mcp", "plan"
  bool replayed = false;          // repeats a pending prompt for a late front end
  std::string interaction_state;  // "answered", "rejected"
  std::string domain_kind;        // the kind of domain_payload, e.g. "plan/state"
  json::RawMessage domain_payload;
  std::string turn_id;
  uint64_t sequence = 0;  // turn-event sequence number
  TurnStatus status;
  std::string text;       // the main text: a delta, a notice, a phase, a user message
  std::string model_ref;  // provider and model of a usage event
  std::string detail;     // secondary text of a notice or failed turn
  std::string code;       // machine-readable notice code
  std::string reasoning;  // reasoning of a committed message
  std::vector<provider::MemoryCitation> memory_citations;
  Tool tool;
  std::shared_ptr<const provider::Usage> usage;
  std::shared_ptr<const provider::Pricing> pricing;
  std::shared_ptr<const billing::CostQuote> cost_quote;
  std::string source;                                // "" for the main agent, "planner" or "executor"
  std::string usage_source;                          // "" for the turn's calls, else "compaction", "web-search", ...
  std::shared_ptr<const TeamUsageAttribution> team;  // JSON "team", omitted when empty
  std::shared_ptr<const CacheDiagnostics> cache_diagnostics;
  int64_t session_hit = 0;   // cache-hit tokens of the session so far
  int64_t session_miss = 0;  // cache-miss tokens of the session so far
  Level level = kLevelInfo;
  NoticeAudience audience;
  Approval approval;
  Ask ask;
  MCPInteraction mcp_interaction;
  std::shared_ptr<const ExtensionSurfacePayload> extension;
  Error err;  // what ended a turn; cleared when the turn was cancelled
  bool cancelled = false;
  std::string outcome;  // "incomplete_read", "unknown"
  std::shared_ptr<const provider::ProtocolRecoveryAction> protocol_recovery;
  std::shared_ptr<const provider::FailureDiagnostic> diagnostic;
  bool recovery_checkpoint = false;
  std::shared_ptr<const CompletionReceipt> receipt;
  std::optional<int64_t> checkpoint_turn;
  Compaction compaction;
  std::shared_ptr<const ContextMaintenance> maintenance;
  std::shared_ptr<const SessionOperationInfo> session_operation;
  GuardianResult guardian;
  std::shared_ptr<const provider::DecisionReceipt> decision_receipt;
  bool write_intent = false;
  std::shared_ptr<const RecoveryStatus> recovery;
  int64_t retry_attempt = 0;
  int64_t retry_max = 0;
  RetryScope retry_scope;
  StreamAttemptInfo stream_attempt;
  std::shared_ptr<const ReadStatusPayload> read_status;
  std::shared_ptr<const provider::ReadPause> read_pause;
  std::shared_ptr<const provider::ReadCompletion> read_completion;
  std::string item_id;       // the prompt or inbox item concerned
  std::string session_path;  // the session's directory
  bool session_reset = false;
  std::shared_ptr<const WorkspaceChangedPayload> workspace;
  TurnPhaseName phase_name;
  std::shared_ptr<const CompletionSummaryInfo> completion;
  std::shared_ptr<const provider::Message> committed_message;
};

// ---------------------------------------------------------------------------
// Secret masking walks (see secrets/structured.h): every member that can
// hold text.

void ProjectFields(secrets::Projector& p, Tool& v, int depth);
void ProjectFields(secrets::Projector& p, FileDiff& v, int depth);
void ProjectFields(secrets::Projector& p, Profile& v, int depth);
void ProjectFields(secrets::Projector& p, Approval& v, int depth);
void ProjectFields(secrets::Projector& p, AskOption& v, int depth);
void ProjectFields(secrets::Projector& p, AskQuestion& v, int depth);
void ProjectFields(secrets::Projector& p, AskAnswer& v, int depth);
void ProjectFields(secrets::Projector& p, Ask& v, int depth);
void ProjectFields(secrets::Projector& p, MCPInteraction& v, int depth);
void ProjectFields(secrets::Projector& p, Compaction& v, int depth);
void ProjectFields(secrets::Projector& p, GuardianResult& v, int depth);
void ProjectFields(secrets::Projector& p, StreamAttemptInfo& v, int depth);
void ProjectFields(secrets::Projector& p, WorkspaceChangedPayload& v, int depth);
void ProjectFields(secrets::Projector& p, CompletionSummaryInfo& v, int depth);
void ProjectFields(secrets::Projector& p, ReceiptChange& v, int depth);
void ProjectFields(secrets::Projector& p, ReceiptVerification& v, int depth);
void ProjectFields(secrets::Projector& p, ReceiptGap& v, int depth);
void ProjectFields(secrets::Projector& p, CompletionReceipt& v, int depth);
void ProjectFields(secrets::Projector& p, SessionContextSectionDiagnostics& v, int depth);
void ProjectFields(secrets::Projector& p, SessionContextDiagnostics& v, int depth);
void ProjectFields(secrets::Projector& p, CacheDiagnostics& v, int depth);
void ProjectFields(secrets::Projector& p, ExtensionStatusView& v, int depth);
void ProjectFields(secrets::Projector& p, ExtensionKeyValue& v, int depth);
void ProjectFields(secrets::Projector& p, ExtensionActionRef& v, int depth);
void ProjectFields(secrets::Projector& p, ExtensionCardView& v, int depth);
void ProjectFields(secrets::Projector& p, ExtensionFormField& v, int depth);
void ProjectFields(secrets::Projector& p, ExtensionFormView& v, int depth);
void ProjectFields(secrets::Projector& p, ExtensionNotificationView& v, int depth);
void ProjectFields(secrets::Projector& p, ExtensionSurfacePayload& v, int depth);
void ProjectFields(secrets::Projector& p, RuntimeStateSnapshot& v, int depth);
void ProjectFields(secrets::Projector& p, Event& v, int depth);

}  // namespace tw::event
