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
//
// The sub-records that have a JSON form of their own, the runtime state
// snapshot among them, are declared in event/records.h.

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
#include "event/records.h"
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

// ---------------------------------------------------------------------------
// Tool call data.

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
  SharedText text;        // the main text: a delta, a notice, a phase, a user message; copies share it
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
void ProjectFields(secrets::Projector& p, Event& v, int depth);

}  // namespace tw::event
