#pragma once

// The transcript row: how a session is shown to people, as an ordered list
// of Message rows (user messages, assistant messages with their answer text,
// reasoning and tool calls, tool results, notices and phase lines). Built
// live from runtime events by Buffer and from stored messages by History;
// served to front ends by Projection.
//
// Every JSON key except "role" and "content" is left out when empty.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/shared_text.h"
#include "eventwire/wire.h"
#include "provider/failure.h"
#include "provider/message.h"
#include "provider/protocol_recovery.h"

namespace tw::transcript {

// Row roles.
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";
inline constexpr std::string_view kRoleTool = "tool";
inline constexpr std::string_view kRoleNotice = "notice";
inline constexpr std::string_view kRolePhase = "phase";
inline constexpr std::string_view kRoleCompaction = "compaction";

// One tool call of an assistant row. "id", "name" and "arguments" are always
// written.
struct ToolCall {
  bool partial = false;                    // "partial": the arguments are still streaming
  int64_t arg_chars = 0;                   // "argChars": argument characters received so far
  bool pending = false;                    // "pending": dispatched, not yet answered
  std::string parent_id;                   // "parentId"
  int64_t started_at = 0;                  // "startedAt"
  std::string id;                          // "id"
  std::string name;                        // "name": as the model called it
  SharedText arguments;                    // "arguments": JSON text
  std::string resolved_name;               // "resolvedName"
  std::string capability_id;               // "capabilityId"
  std::optional<bool> resolved_read_only;  // "resolvedReadOnly"
  std::string subject;                     // "subject"
  std::string summary;                     // "summary"
  std::string diff;                        // "diff": unified diff preview
  int64_t added = 0;                       // "added"
  int64_t removed = 0;                     // "removed"
  bool arguments_archived = false;         // "argumentsArchived": read on demand

  bool operator==(const ToolCall&) const = default;
};
TW_JSON_RECORD(ToolCall, TW_JSON_FIELD(partial, "partial", json::OmitEmpty),
               TW_JSON_FIELD(arg_chars, "argChars", json::OmitEmpty),
               TW_JSON_FIELD(pending, "pending", json::OmitEmpty),
               TW_JSON_FIELD(parent_id, "parentId", json::OmitEmpty),
               TW_JSON_FIELD(started_at, "startedAt", json::OmitEmpty), TW_JSON_FIELD(id, "id"),
               TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(arguments, "arguments"),
               TW_JSON_FIELD(resolved_name, "resolvedName", json::OmitEmpty),
               TW_JSON_FIELD(capability_id, "capabilityId", json::OmitEmpty),
               TW_JSON_FIELD(resolved_read_only, "resolvedReadOnly", json::OmitEmpty),
               TW_JSON_FIELD(subject, "subject", json::OmitEmpty), TW_JSON_FIELD(summary, "summary", json::OmitEmpty),
               TW_JSON_FIELD(diff, "diff", json::OmitEmpty), TW_JSON_FIELD(added, "added", json::OmitEmpty),
               TW_JSON_FIELD(removed, "removed", json::OmitEmpty),
               TW_JSON_FIELD(arguments_archived, "argumentsArchived", json::OmitEmpty));

// Token usage of one turn.
struct TurnUsage {
  int64_t uncached_input_tokens = 0;         // "uncachedInputTokens"
  int64_t output_tokens = 0;                 // "outputTokens"
  int64_t total_tokens = 0;                  // "totalTokens"
  std::optional<int64_t> cache_read_tokens;  // "cacheReadTokens"
  std::optional<int64_t> reasoning_tokens;   // "reasoningTokens"
  std::vector<std::string> routes;           // "routes": model references, first seen first

  bool operator==(const TurnUsage&) const = default;
};
TW_JSON_RECORD(TurnUsage, TW_JSON_FIELD(uncached_input_tokens, "uncachedInputTokens"),
               TW_JSON_FIELD(output_tokens, "outputTokens"), TW_JSON_FIELD(total_tokens, "totalTokens"),
               TW_JSON_FIELD(cache_read_tokens, "cacheReadTokens", json::OmitEmpty),
               TW_JSON_FIELD(reasoning_tokens, "reasoningTokens", json::OmitEmpty),
               TW_JSON_FIELD(routes, "routes", json::OmitEmpty));

// An image or file attached to a user row.
struct Attachment {
  std::string kind;    // "kind"
  std::string digest;  // "digest": the content digest
  std::string name;    // "name"
  std::string mime;    // "mime"
  int64_t width = 0;   // "width"
  int64_t height = 0;  // "height"
  int64_t bytes = 0;   // "bytes"

  bool operator==(const Attachment&) const = default;
};
TW_JSON_RECORD(Attachment, TW_JSON_FIELD(kind, "kind", json::OmitEmpty),
               TW_JSON_FIELD(digest, "digest", json::OmitEmpty), TW_JSON_FIELD(name, "name", json::OmitEmpty),
               TW_JSON_FIELD(mime, "mime", json::OmitEmpty), TW_JSON_FIELD(width, "width", json::OmitEmpty),
               TW_JSON_FIELD(height, "height", json::OmitEmpty), TW_JSON_FIELD(bytes, "bytes", json::OmitEmpty));

// One transcript row.
//
// Record identities (record_id) stay with a row for life: "m:<message id>"
// for a row that shows one conversation message, "tool:<call id>" for a tool
// row, "e:<turn>:<sequence>:<n>" for other rows made by a sequenced event,
// "m:<message id>:notice:<n>" for notices of a stored message,
// "terminal:<turn>:<code>" for end-of-turn notices and "view:..." for rows
// that the live projection names itself.
struct Message {
  std::string record_id;                                              // "recordId"
  std::string attempt_id;                                             // "attemptId"
  std::string submission_id;                                          // "submissionId"
  std::string source;                                                 // "source"
  std::string message_id;                                             // "messageId"
  Boxed<eventwire::CompletionReceipt> completion_receipt;             // "completionReceipt"
  Boxed<eventwire::CompletionSummary> completion_summary;             // "completionSummary"
  std::string turn_id;                                                // "turnId"
  std::string role;                                                   // "role", always written
  SharedText content;                                                 // "content", always written
  std::string detail;                                                 // "detail"
  std::string code;                                                   // "code"
  std::string submit_text;                                            // "submitText"
  std::optional<int64_t> checkpoint_turn;                             // "checkpointTurn"
  int64_t history_turn = 0;                                           // "historyTurn"
  int64_t created_at = 0;                                             // "createdAt": Unix milliseconds
  std::string reasoning;                                              // "reasoning"
  std::vector<provider::MemoryCitation> memory_citations;             // "memoryCitations"
  int64_t work_duration_ms = 0;                                       // "workDurationMs"
  int64_t turn_duration_ms = 0;                                       // "turnDurationMs"
  Boxed<TurnUsage> turn_usage;                                        // "turnUsage"
  std::string level;                                                  // "level": "info" or "warn"
  std::vector<ToolCall> tool_calls;                                   // "toolCalls"
  std::string tool_call_id;                                           // "toolCallId"
  std::string tool_name;                                              // "toolName"
  bool tool_result_archived = false;                                  // "toolResultArchived"
  std::string tool_result_error;                                      // "toolResultError"
  Boxed<provider::ToolExecution> execution;                           // "execution"
  std::vector<provider::PresentedFile> presented_files;               // "presentedFiles"
  bool pending = false;                                               // "pending"
  std::string trigger;                                                // "trigger"
  int64_t messages = 0;                                               // "messages"
  std::string summary;                                                // "summary"
  std::string archive;                                                // "archive"
  std::string operation_id;                                           // "operationId"
  uint64_t operation_revision = 0;                                    // "operationRevision"
  std::string runtime_epoch;                                          // "runtimeEpoch"
  std::string operation_kind;                                         // "operationKind"
  std::string operation_status;                                       // "operationStatus"
  std::string operation_activity;                                     // "operationActivity"
  std::string error_code;                                             // "errorCode"
  bool applied = false;                                               // "applied"
  int64_t input_tokens = 0;                                           // "inputTokens"
  int64_t result_tokens = 0;                                          // "resultTokens"
  Boxed<provider::DecisionReceipt> decision_receipt;                  // "decisionReceipt"
  Boxed<provider::ReadPause> read_pause;                              // "readPause"
  Boxed<provider::ReadCompletion> read_completion;                    // "readCompletion"
  std::optional<provider::ProtocolRecoveryAction> protocol_recovery;  // "protocolRecovery"
  Boxed<provider::FailureDiagnostic> diagnostic;                      // "diagnostic"
  std::vector<provider::ServerSearchCall> server_search;              // "serverSearch"
  std::vector<Attachment> attachments;                                // "attachments"
};
TW_JSON_RECORD(
    Message, TW_JSON_FIELD(record_id, "recordId", json::OmitEmpty),
    TW_JSON_FIELD(attempt_id, "attemptId", json::OmitEmpty),
    TW_JSON_FIELD(submission_id, "submissionId", json::OmitEmpty), TW_JSON_FIELD(source, "source", json::OmitEmpty),
    TW_JSON_FIELD(message_id, "messageId", json::OmitEmpty),
    TW_JSON_FIELD(completion_receipt, "completionReceipt", json::OmitEmpty),
    TW_JSON_FIELD(completion_summary, "completionSummary", json::OmitEmpty),
    TW_JSON_FIELD(turn_id, "turnId", json::OmitEmpty), TW_JSON_FIELD(role, "role"), TW_JSON_FIELD(content, "content"),
    TW_JSON_FIELD(detail, "detail", json::OmitEmpty), TW_JSON_FIELD(code, "code", json::OmitEmpty),
    TW_JSON_FIELD(submit_text, "submitText", json::OmitEmpty),
    TW_JSON_FIELD(checkpoint_turn, "checkpointTurn", json::OmitEmpty),
    TW_JSON_FIELD(history_turn, "historyTurn", json::OmitEmpty),
    TW_JSON_FIELD(created_at, "createdAt", json::OmitEmpty), TW_JSON_FIELD(reasoning, "reasoning", json::OmitEmpty),
    TW_JSON_FIELD(memory_citations, "memoryCitations", json::OmitEmpty),
    TW_JSON_FIELD(work_duration_ms, "workDurationMs", json::OmitEmpty),
    TW_JSON_FIELD(turn_duration_ms, "turnDurationMs", json::OmitEmpty),
    TW_JSON_FIELD(turn_usage, "turnUsage", json::OmitEmpty), TW_JSON_FIELD(level, "level", json::OmitEmpty),
    TW_JSON_FIELD(tool_calls, "toolCalls", json::OmitEmpty), TW_JSON_FIELD(tool_call_id, "toolCallId", json::OmitEmpty),
    TW_JSON_FIELD(tool_name, "toolName", json::OmitEmpty),
    TW_JSON_FIELD(tool_result_archived, "toolResultArchived", json::OmitEmpty),
    TW_JSON_FIELD(tool_result_error, "toolResultError", json::OmitEmpty),
    TW_JSON_FIELD(execution, "execution", json::OmitEmpty),
    TW_JSON_FIELD(presented_files, "presentedFiles", json::OmitEmpty),
    TW_JSON_FIELD(pending, "pending", json::OmitEmpty), TW_JSON_FIELD(trigger, "trigger", json::OmitEmpty),
    TW_JSON_FIELD(messages, "messages", json::OmitEmpty), TW_JSON_FIELD(summary, "summary", json::OmitEmpty),
    TW_JSON_FIELD(archive, "archive", json::OmitEmpty), TW_JSON_FIELD(operation_id, "operationId", json::OmitEmpty),
    TW_JSON_FIELD(operation_revision, "operationRevision", json::OmitEmpty),
    TW_JSON_FIELD(runtime_epoch, "runtimeEpoch", json::OmitEmpty),
    TW_JSON_FIELD(operation_kind, "operationKind", json::OmitEmpty),
    TW_JSON_FIELD(operation_status, "operationStatus", json::OmitEmpty),
    TW_JSON_FIELD(operation_activity, "operationActivity", json::OmitEmpty),
    TW_JSON_FIELD(error_code, "errorCode", json::OmitEmpty), TW_JSON_FIELD(applied, "applied", json::OmitEmpty),
    TW_JSON_FIELD(input_tokens, "inputTokens", json::OmitEmpty),
    TW_JSON_FIELD(result_tokens, "resultTokens", json::OmitEmpty),
    TW_JSON_FIELD(decision_receipt, "decisionReceipt", json::OmitEmpty),
    TW_JSON_FIELD(read_pause, "readPause", json::OmitEmpty),
    TW_JSON_FIELD(read_completion, "readCompletion", json::OmitEmpty),
    TW_JSON_FIELD(protocol_recovery, "protocolRecovery", json::OmitEmpty),
    TW_JSON_FIELD(diagnostic, "diagnostic", json::OmitEmpty),
    TW_JSON_FIELD(server_search, "serverSearch", json::OmitEmpty),
    TW_JSON_FIELD(attachments, "attachments", json::OmitEmpty));

}  // namespace tw::transcript
