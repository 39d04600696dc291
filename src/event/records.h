#pragma once

// The event sub-records that have a JSON form of their own: the turn status,
// the runtime state snapshot and what it holds, and the records that the
// wire form (eventwire) writes as they are. Split from event/event.h so that
// the runtime state, the session projection and the wire form can name them
// without the whole event record and the provider types it carries.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "goal/view.h"

namespace tw::secrets {
class Projector;
}

namespace tw::event {

// ---------------------------------------------------------------------------
// Turn status.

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

// ---------------------------------------------------------------------------
// Tool call data.

struct Todo {
  std::string content;
  std::string status;

  friend bool operator==(const Todo&, const Todo&) = default;
};
TW_JSON_RECORD(Todo, TW_JSON_FIELD(content, "content"), TW_JSON_FIELD(status, "status"));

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

// ---------------------------------------------------------------------------
// Maintenance, operations, recovery.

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

// ---------------------------------------------------------------------------
// Workspace.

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

// Secret masking walk of the snapshot (see secrets/structured.h).
void ProjectFields(secrets::Projector& p, RuntimeStateSnapshot& v, int depth);

}  // namespace tw::event
