/*
 * Turns an event kind into its wire name, tests a tool record for emptiness and supplies the JSON
 * code of the read status record. The names stand in a table indexed by the numeric kind, so its
 * order must follow the enum.
 */
#include "event/event.h"

#include <array>

namespace tw::event {

namespace {

// Filled once at start and only read afterwards.
constexpr std::array<std::string_view, kKindCount> kKindNames = {
    "turn_started",
    "reasoning",
    "text",
    "message",
    "tool_dispatch",
    "tool_result",
    "usage",
    "notice",
    "phase",
    "approval_request",
    "ask_request",
    "turn_done",
    "compaction_started",
    "compaction_done",
    "tool_progress",
    "mcp_surface_ready",
    "retrying",
    "steer",
    "guardian_assessment",
    "extension_surface",
    "extension_status",
    "stream_attempt",
    "context_maintenance",
    "workspace_changed",
    "turn_phase",
    "completion_summary",
    "tool_result_preview",
    "turn_status",
    "prompt_answered",
    "mcp_interaction",
    "session_changed",
    "read_status",
    "tool_started",
    "user_message",
    "session_operation",
};

}  // namespace

// The returned view points at a string literal and stays valid for the whole run.
std::string_view KindName(Kind kind) {
  const auto i = static_cast<int32_t>(kind);
  // Tested while still signed: -1 cast to size_t would become a huge index. Both -1 and 35 give
  // the empty name.
  if (i < 0 || i >= kKindCount) return {};
  return kKindNames[static_cast<size_t>(i)];
}

bool IsZero(const Tool& t) {
  // A new Tool field must be added here too. A non-null profile counts as set even when both its
  // strings are empty.
  return t.run_state.empty() && t.diagnostic.empty() && !t.verifying && t.id.empty() && t.name.empty() &&
         t.args.empty() && t.todos.empty() && !t.todo_written && t.resolved_name.empty() && t.capability_id.empty() &&
         t.output.empty() && t.err.empty() && t.presented_files.empty() && !t.read_only && !t.truncated &&
         t.duration_ms == 0 && t.started_at == 0 && t.ended_at == 0 && !t.partial && t.arg_chars == 0 && !t.refreshed &&
         t.parent_id.empty() && t.attempt_id.empty() && t.file_diff == FileDiff{} && !t.profile &&
         t.subagent_ref.empty() && t.subagent_status.empty() && t.subagent_error_code.empty() &&
         !t.subagent_retryable && !t.execution && !t.workspace_mutation && t.workspace_paths.empty() &&
         !t.workspace_all_paths;
}

TW_JSON_DEFINE(ReadStatusPayload);

}  // namespace tw::event
