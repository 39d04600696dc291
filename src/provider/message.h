#pragma once

// The stored conversation message: the one record in which the system keeps a
// message, appends it to a session, stores it inside events and turns it into
// vendor requests. Its JSON form is fixed (keys mostly snake case, members in
// declaration order, empty members left out as marked), and every write and
// read goes through the checks below, also when a Message is nested inside
// another record: json::Marshal writes StorageView(), json::Unmarshal refuses
// the legacy keys "images" and "reasoning_signature", reasoning without its
// state and invalid image inputs.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attachment/types.h"
#include "base/json.h"
#include "base/result.h"
#include "base/shared_text.h"
#include "provider/failure.h"

namespace tw::provider {

// "system", "user", "assistant" or "tool".
using Role = std::string;
inline constexpr std::string_view kRoleSystem = "system";
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";
inline constexpr std::string_view kRoleTool = "tool";

// Who produced a message: "user", or "host" for text the system itself placed
// in the conversation.
using MessageOrigin = std::string;
inline constexpr std::string_view kOriginUser = "user";
inline constexpr std::string_view kOriginHost = "host";

// "complete", "incomplete" or "in_progress".
using ReasoningState = std::string;
inline constexpr std::string_view kReasoningComplete = "complete";
inline constexpr std::string_view kReasoningIncomplete = "incomplete";
inline constexpr std::string_view kReasoningInProgress = "in_progress";

// The run state of a tool call.
using ToolRunState = std::string;
inline constexpr std::string_view kToolCompleted = "completed";
inline constexpr std::string_view kToolFailed = "failed";
inline constexpr std::string_view kToolCancelled = "cancelled";
inline constexpr std::string_view kToolNotStarted = "not_started";
inline constexpr std::string_view kToolUserConfirmed = "user_confirmed";
inline constexpr std::string_view kToolPending = "pending";
inline constexpr std::string_view kToolRunning = "running";
inline constexpr std::string_view kToolStarted = "started";
inline constexpr std::string_view kToolUnknown = "unknown";

// A thinking block kept for exact replay.
struct ThinkingBlock {
  std::string type;       // "type": "thinking" or "redacted_thinking", always written
  std::string thinking;   // "thinking"
  std::string signature;  // "signature"
  std::string data;       // "data": the opaque payload of a redacted block

  bool operator==(const ThinkingBlock&) const = default;
};
TW_JSON_RECORD(ThinkingBlock, TW_JSON_FIELD(type, "type"), TW_JSON_FIELD(thinking, "thinking", json::OmitEmpty),
               TW_JSON_FIELD(signature, "signature", json::OmitEmpty), TW_JSON_FIELD(data, "data", json::OmitEmpty));

// The identity of one tool action; every key left out when empty.
struct ActionIdentity {
  std::string session_id;       // "session_id"
  std::string turn_id;          // "turn_id"
  std::string attempt_id;       // "attempt_id"
  std::string call_id;          // "call_id"
  std::string canonical_tool;   // "canonical_tool"
  std::string argument_digest;  // "argument_digest"
  std::string resource_scope;   // "resource_scope"

  bool operator==(const ActionIdentity&) const = default;
};
TW_JSON_RECORD(ActionIdentity, TW_JSON_FIELD(session_id, "session_id", json::OmitEmpty),
               TW_JSON_FIELD(turn_id, "turn_id", json::OmitEmpty),
               TW_JSON_FIELD(attempt_id, "attempt_id", json::OmitEmpty),
               TW_JSON_FIELD(call_id, "call_id", json::OmitEmpty),
               TW_JSON_FIELD(canonical_tool, "canonical_tool", json::OmitEmpty),
               TW_JSON_FIELD(argument_digest, "argument_digest", json::OmitEmpty),
               TW_JSON_FIELD(resource_scope, "resource_scope", json::OmitEmpty));

// The durable recovery record of one tool-call attempt.
struct ToolCallRecord {
  ActionIdentity identity;        // "identity", always written
  json::RawMessage arguments;     // "arguments"
  ToolRunState state;             // "state", always written
  bool read_only = false;         // "read_only", always written
  std::string idempotency_key;    // "idempotency_key"
  int64_t started_at = 0;         // "started_at", Unix ms
  int64_t finished_at = 0;        // "finished_at", Unix ms
  std::string result_digest;      // "result_digest"
  std::string effect_summary;     // "effect_summary"
  std::string resolution;         // "resolution"
  int64_t resolved_at = 0;        // "resolved_at", Unix ms
  std::string resolution_source;  // "resolution_source"
  std::string inspection_id;      // "inspection_id"
  std::string inspection_state;   // "inspection_state"
  std::string superseded_by;      // "superseded_by"

  bool operator==(const ToolCallRecord&) const = default;
};
TW_JSON_RECORD(ToolCallRecord, TW_JSON_FIELD(identity, "identity"),
               TW_JSON_FIELD(arguments, "arguments", json::OmitEmpty), TW_JSON_FIELD(state, "state"),
               TW_JSON_FIELD(read_only, "read_only"),
               TW_JSON_FIELD(idempotency_key, "idempotency_key", json::OmitEmpty),
               TW_JSON_FIELD(started_at, "started_at", json::OmitEmpty),
               TW_JSON_FIELD(finished_at, "finished_at", json::OmitEmpty),
               TW_JSON_FIELD(result_digest, "result_digest", json::OmitEmpty),
               TW_JSON_FIELD(effect_summary, "effect_summary", json::OmitEmpty),
               TW_JSON_FIELD(resolution, "resolution", json::OmitEmpty),
               TW_JSON_FIELD(resolved_at, "resolved_at", json::OmitEmpty),
               TW_JSON_FIELD(resolution_source, "resolution_source", json::OmitEmpty),
               TW_JSON_FIELD(inspection_id, "inspection_id", json::OmitEmpty),
               TW_JSON_FIELD(inspection_state, "inspection_state", json::OmitEmpty),
               TW_JSON_FIELD(superseded_by, "superseded_by", json::OmitEmpty));

// A tool call of an assistant message.
struct ToolCall {
  Boxed<ToolCallRecord> recovery;               // "tool_recovery"
  std::vector<json::RawMessage> write_intents;  // "write_intents"
  std::string id;                               // "id", always written
  std::string name;                             // "name", always written
  SharedText arguments;                         // "arguments": the arguments as JSON text, always written
  std::string thought_signature;                // "thought_signature"
  std::string diff;                             // "diff"
  int64_t added = 0;                            // "added"
  int64_t removed = 0;                          // "removed"
  std::string resolved_name;                    // "resolved_name"
  std::string capability_id;                    // "capability_id"
  std::optional<bool> resolved_read_only;       // "resolved_read_only", left out only when absent

  bool operator==(const ToolCall&) const = default;
};
TW_JSON_RECORD(ToolCall, TW_JSON_FIELD(recovery, "tool_recovery", json::OmitEmpty),
               TW_JSON_FIELD(write_intents, "write_intents", json::OmitEmpty), TW_JSON_FIELD(id, "id"),
               TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(arguments, "arguments"),
               TW_JSON_FIELD(thought_signature, "thought_signature", json::OmitEmpty),
               TW_JSON_FIELD(diff, "diff", json::OmitEmpty), TW_JSON_FIELD(added, "added", json::OmitEmpty),
               TW_JSON_FIELD(removed, "removed", json::OmitEmpty),
               TW_JSON_FIELD(resolved_name, "resolved_name", json::OmitEmpty),
               TW_JSON_FIELD(capability_id, "capability_id", json::OmitEmpty),
               TW_JSON_FIELD(resolved_read_only, "resolved_read_only", json::OmitEmpty));

struct ServerSearchHit {
  std::string title;  // "title"
  std::string url;    // "url"

  bool operator==(const ServerSearchHit&) const = default;
};
TW_JSON_RECORD(ServerSearchHit, TW_JSON_FIELD(title, "title", json::OmitEmpty),
               TW_JSON_FIELD(url, "url", json::OmitEmpty));

// A web search that the provider ran itself.
struct ServerSearchCall {
  std::string sources_status;            // "sources_status"
  std::string id;                        // "id", always written
  std::string query;                     // "query"
  std::vector<ServerSearchHit> results;  // "results"
  json::RawMessage raw;                  // "raw"

  bool operator==(const ServerSearchCall&) const = default;
};
TW_JSON_RECORD(ServerSearchCall, TW_JSON_FIELD(sources_status, "sources_status", json::OmitEmpty),
               TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(query, "query", json::OmitEmpty),
               TW_JSON_FIELD(results, "results", json::OmitEmpty), TW_JSON_FIELD(raw, "raw", json::OmitEmpty));

// One memory fact cited by an assistant message.
struct MemoryCitation {
  std::string id;          // "id"
  std::string source;      // "source", always written
  int64_t line_start = 0;  // "lineStart"
  int64_t line_end = 0;    // "lineEnd"
  std::string note;        // "note"
  std::string kind;        // "kind"

  bool operator==(const MemoryCitation&) const = default;
};
TW_JSON_RECORD(MemoryCitation, TW_JSON_FIELD(id, "id", json::OmitEmpty), TW_JSON_FIELD(source, "source"),
               TW_JSON_FIELD(line_start, "lineStart", json::OmitEmpty),
               TW_JSON_FIELD(line_end, "lineEnd", json::OmitEmpty), TW_JSON_FIELD(note, "note", json::OmitEmpty),
               TW_JSON_FIELD(kind, "kind", json::OmitEmpty));

// The recorded decision on a prompt or permission.
struct DecisionReceipt {
  std::string id;       // "id", always written
  std::string kind;     // "kind", always written
  std::string tool;     // "tool"
  std::string subject;  // "subject"
  std::string outcome;  // "outcome", always written

  bool operator==(const DecisionReceipt&) const = default;
};
TW_JSON_RECORD(DecisionReceipt, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(kind, "kind"),
               TW_JSON_FIELD(tool, "tool", json::OmitEmpty), TW_JSON_FIELD(subject, "subject", json::OmitEmpty),
               TW_JSON_FIELD(outcome, "outcome"));

struct WriteRecoveryCheck {
  std::string call_id;  // "call_id"
  std::string path;     // "path"
  std::string state;    // "state"

  bool operator==(const WriteRecoveryCheck&) const = default;
};
TW_JSON_RECORD(WriteRecoveryCheck, TW_JSON_FIELD(call_id, "call_id"), TW_JSON_FIELD(path, "path"),
               TW_JSON_FIELD(state, "state"));

struct InterruptedToolSummary {
  std::string id;                  // "id"
  std::string name;                // "name", always written
  std::vector<std::string> files;  // "files"
  int64_t added = 0;               // "added"
  int64_t removed = 0;             // "removed"

  bool operator==(const InterruptedToolSummary&) const = default;
};
TW_JSON_RECORD(InterruptedToolSummary, TW_JSON_FIELD(id, "id", json::OmitEmpty), TW_JSON_FIELD(name, "name"),
               TW_JSON_FIELD(files, "files", json::OmitEmpty), TW_JSON_FIELD(added, "added", json::OmitEmpty),
               TW_JSON_FIELD(removed, "removed", json::OmitEmpty));

// What is known about a turn that was interrupted; every key left out when empty.
struct InterruptedTurnRecovery {
  std::string turn_id;                                       // "turn_id"
  std::string attempt_id;                                    // "attempt_id"
  std::string cause;                                         // "cause"
  std::string terminal_status;                               // "terminalStatus"
  std::optional<FailureDiagnostic> failure_diagnostic;       // "failureDiagnostic"
  std::vector<WriteRecoveryCheck> write_checks;              // "write_checks"
  std::vector<InterruptedToolSummary> satisfied_writes;      // "satisfied_writes"
  bool pending = false;                                      // "pending"
  std::vector<InterruptedToolSummary> completed_tools;       // "completed_tools"
  std::vector<InterruptedToolSummary> failed_tools;          // "failed_tools"
  std::vector<InterruptedToolSummary> user_confirmed_tools;  // "user_confirmed_tools"
  std::vector<InterruptedToolSummary> not_started_tools;     // "not_started_tools"
  std::vector<InterruptedToolSummary> unknown_tools;         // "unknown_tools"
  std::vector<ToolCallRecord> tool_calls;                    // "tool_calls"
  bool requires_user_decision = false;                       // "requires_user_decision"
  bool silent_interruption = false;                          // "silent_interruption"
  bool dropped_partial_text = false;                         // "dropped_partial_text"
  bool dropped_partial_reasoning = false;                    // "dropped_partial_reasoning"

  bool operator==(const InterruptedTurnRecovery&) const = default;
};
TW_JSON_RECORD(InterruptedTurnRecovery, TW_JSON_FIELD(turn_id, "turn_id", json::OmitEmpty),
               TW_JSON_FIELD(attempt_id, "attempt_id", json::OmitEmpty), TW_JSON_FIELD(cause, "cause", json::OmitEmpty),
               TW_JSON_FIELD(terminal_status, "terminalStatus", json::OmitEmpty),
               TW_JSON_FIELD(failure_diagnostic, "failureDiagnostic", json::OmitEmpty),
               TW_JSON_FIELD(write_checks, "write_checks", json::OmitEmpty),
               TW_JSON_FIELD(satisfied_writes, "satisfied_writes", json::OmitEmpty),
               TW_JSON_FIELD(pending, "pending", json::OmitEmpty),
               TW_JSON_FIELD(completed_tools, "completed_tools", json::OmitEmpty),
               TW_JSON_FIELD(failed_tools, "failed_tools", json::OmitEmpty),
               TW_JSON_FIELD(user_confirmed_tools, "user_confirmed_tools", json::OmitEmpty),
               TW_JSON_FIELD(not_started_tools, "not_started_tools", json::OmitEmpty),
               TW_JSON_FIELD(unknown_tools, "unknown_tools", json::OmitEmpty),
               TW_JSON_FIELD(tool_calls, "tool_calls", json::OmitEmpty),
               TW_JSON_FIELD(requires_user_decision, "requires_user_decision", json::OmitEmpty),
               TW_JSON_FIELD(silent_interruption, "silent_interruption", json::OmitEmpty),
               TW_JSON_FIELD(dropped_partial_text, "dropped_partial_text", json::OmitEmpty),
               TW_JSON_FIELD(dropped_partial_reasoning, "dropped_partial_reasoning", json::OmitEmpty));

// A [first, last] pair of line numbers, written as a two-element array.
struct LineRange {
  int64_t first = 0;
  int64_t last = 0;

  bool operator==(const LineRange&) const = default;
};
void WriteJson(json::Writer& w, const LineRange& r);
tw::Error ReadJson(const json::Value& v, LineRange& r);

// A read paused when a turn ended.
struct PausedRead {
  std::string snapshot;            // "snapshot"
  std::string read_id;             // "readId", always written
  std::string path;                // "path", always written
  std::string intent;              // "intent"
  std::vector<LineRange> covered;  // "covered"
  std::vector<LineRange> missing;  // "missing"
  std::string reason;              // "reason", always written

  bool operator==(const PausedRead&) const = default;
};
TW_JSON_RECORD(PausedRead, TW_JSON_FIELD(snapshot, "snapshot", json::OmitEmpty), TW_JSON_FIELD(read_id, "readId"),
               TW_JSON_FIELD(path, "path"), TW_JSON_FIELD(intent, "intent", json::OmitEmpty),
               TW_JSON_FIELD(covered, "covered", json::OmitEmpty), TW_JSON_FIELD(missing, "missing", json::OmitEmpty),
               TW_JSON_FIELD(reason, "reason"));

// Reads that a turn left incomplete.
struct ReadPause {
  std::string code;               // "code"
  std::string id;                 // "id", always written
  std::vector<PausedRead> reads;  // "reads", always written (null when absent)
  int64_t omitted = 0;            // "omitted"

  bool operator==(const ReadPause&) const = default;
};
TW_JSON_RECORD(ReadPause, TW_JSON_FIELD(code, "code", json::OmitEmpty), TW_JSON_FIELD(id, "id"),
               TW_JSON_FIELD(reads, "reads"), TW_JSON_FIELD(omitted, "omitted", json::OmitEmpty));

// Facts of the shell execution behind a tool result.
struct ToolExecution {
  std::string kind;               // "kind"
  std::string shell;              // "shell"
  std::string shell_version;      // "shellVersion"
  std::string platform;           // "platform"
  bool supports_and_and = false;  // "supportsAndAnd", always written
  std::string state;              // "state"
  std::string failure_phase;      // "failurePhase"
  std::optional<int> exit_code;   // "exitCode", left out only when absent
  std::string output_tail;        // "outputTail"
  std::string mutation_risk;      // "mutationRisk"
  std::string verification;       // "verification"
  int64_t duration_ms = 0;        // "durationMs"

  bool operator==(const ToolExecution&) const = default;
};
TW_JSON_RECORD(ToolExecution, TW_JSON_FIELD(kind, "kind", json::OmitEmpty),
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

// A file that a tool presents to the user.
struct PresentedFile {
  std::string path;         // "path", always written
  std::string description;  // "description"

  bool operator==(const PresentedFile&) const = default;
};
TW_JSON_RECORD(PresentedFile, TW_JSON_FIELD(path, "path"), TW_JSON_FIELD(description, "description", json::OmitEmpty));

struct PresentedFilesMetadata {
  int version = 0;                   // "version", always written
  std::vector<PresentedFile> files;  // "files", always written

  bool operator==(const PresentedFilesMetadata&) const = default;
};
TW_JSON_RECORD(PresentedFilesMetadata, TW_JSON_FIELD(version, "version"), TW_JSON_FIELD(files, "files"));

// A read that completed in a turn.
struct CompletedRead {
  std::string read_id;                // "read_id", always written
  std::string path;                   // "path", always written
  std::string snapshot;               // "snapshot"
  std::string intent;                 // "intent", always written
  std::string verdict;                // "verdict", always written
  std::vector<LineRange> covered;     // "covered", always written
  std::optional<int64_t> source_end;  // "source_end", left out only when absent

  bool operator==(const CompletedRead&) const = default;
};
TW_JSON_RECORD(CompletedRead, TW_JSON_FIELD(read_id, "read_id"), TW_JSON_FIELD(path, "path"),
               TW_JSON_FIELD(snapshot, "snapshot", json::OmitEmpty), TW_JSON_FIELD(intent, "intent"),
               TW_JSON_FIELD(verdict, "verdict"), TW_JSON_FIELD(covered, "covered"),
               TW_JSON_FIELD(source_end, "source_end", json::OmitEmpty));

// Partial read coverage that was accepted.
struct ReadCompletion {
  std::string id;                    // "id", always written
  std::vector<CompletedRead> reads;  // "reads", always written
  int64_t omitted = 0;               // "omitted"

  bool operator==(const ReadCompletion&) const = default;
};
TW_JSON_RECORD(ReadCompletion, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(reads, "reads"),
               TW_JSON_FIELD(omitted, "omitted", json::OmitEmpty));

// An MCP app result shown with a tool message.
struct MCPAppPresentation {
  std::string server;                                   // "server", always written
  std::string tool;                                     // "tool", always written
  uint64_t generation = 0;                              // "generation", always written
  std::string resource_uri;                             // "resourceUri"
  std::map<std::string, std::vector<std::string>> csp;  // "csp"
  json::RawMessage raw_result;                          // "rawResult"
  json::RawMessage structured;                          // "structured"

  bool operator==(const MCPAppPresentation&) const = default;
};
TW_JSON_RECORD(MCPAppPresentation, TW_JSON_FIELD(server, "server"), TW_JSON_FIELD(tool, "tool"),
               TW_JSON_FIELD(generation, "generation"), TW_JSON_FIELD(resource_uri, "resourceUri", json::OmitEmpty),
               TW_JSON_FIELD(csp, "csp", json::OmitEmpty), TW_JSON_FIELD(raw_result, "rawResult", json::OmitEmpty),
               TW_JSON_FIELD(structured, "structured", json::OmitEmpty));

// A stored text summary of a message's images for models without vision.
struct VisionSummary {
  int version = 0;                         // "version"
  std::string prompt_version;              // "prompt_version"
  std::string model_ref;                   // "model_ref"
  std::vector<std::string> image_digests;  // "image_digests"
  std::string summary;                     // "summary"
  int64_t created_at = 0;                  // "created_at"

  bool operator==(const VisionSummary&) const = default;
};
TW_JSON_RECORD(VisionSummary, TW_JSON_FIELD(version, "version"), TW_JSON_FIELD(prompt_version, "prompt_version"),
               TW_JSON_FIELD(model_ref, "model_ref"), TW_JSON_FIELD(image_digests, "image_digests"),
               TW_JSON_FIELD(summary, "summary"), TW_JSON_FIELD(created_at, "created_at"));

// One conversation message. Every member but `role` is left out of the JSON
// when empty; `images` and `reasoning_signature` live in memory only.
struct Message {
  Role role;                                         // "role", always written
  std::string id;                                    // "id"
  MessageOrigin origin;                              // "origin"
  SharedText content;                                // "content"
  SharedText raw_content;                            // "raw_content": kept locally, never sent to a model
  std::vector<std::string> images;                   // in memory only: data URLs, web image URLs, file ids
  std::vector<attachment::ImageInput> image_inputs;  // "image_inputs"
  std::string reasoning_content;                     // "reasoning_content"
  std::string reasoning_id;                          // "reasoning_id"
  std::string reasoning_status;                      // "reasoning_status"
  std::string reasoning_signature;                   // in memory only: folded into thinking_blocks on write
  ReasoningState reasoning_state;                    // "reasoning_state"
  std::vector<ThinkingBlock> thinking_blocks;        // "thinking_blocks"
  bool secret_replay_invalidated = false;            // "secret_replay_invalidated"
  std::vector<ToolCall> tool_calls;                  // "tool_calls"
  std::vector<json::RawMessage> responses_items;     // "responses_items", kept verbatim
  std::vector<ServerSearchCall> server_search;       // "server_search"
  std::string tool_call_id;                          // "tool_call_id"
  std::string name;                                  // "name"
  std::vector<MemoryCitation> memory_citations;      // "memoryCitations"
  int64_t work_duration_ms = 0;                      // "workDurationMs"
  int64_t created_at = 0;                            // "createdAt", Unix ms
  bool edited = false;                               // "edited"
  std::string original;                              // "original": the text before the user edited it
  bool local_only = false;                           // "local_only": never sent to a model
  Boxed<DecisionReceipt> decision_receipt;           // "decision_receipt"
  std::vector<std::optional<DecisionReceipt>> decision_receipts;  // "decision_receipts"
  Boxed<InterruptedTurnRecovery> interrupted_turn;                // "interrupted_turn"
  json::RawMessage protocol_recovery;                             // "protocol_recovery"
  Boxed<ReadPause> read_pause;                                    // "read_pause"
  Boxed<ToolExecution> tool_execution;                            // "tool_execution"
  ToolRunState tool_run_state;                                    // "tool_run_state"
  Boxed<PresentedFilesMetadata> presented_files;                  // "presented_files"
  json::RawMessage read_result;                                   // "read_result"
  json::RawMessage tool_diagnostic;                               // "tool_diagnostic"
  Boxed<ReadCompletion> read_completion;                          // "read_completion"
  Boxed<MCPAppPresentation> mcp_app;                              // "mcp_app"
  Boxed<VisionSummary> vision_summary;                            // "vision_summary"

  // True when the message carries reasoning: reasoning text, thinking blocks
  // or a reasoning identifier.
  bool CarriesReasoning() const;

  // The normalised copy that is written: a legacy signature becomes one
  // thinking block, reasoning gets its state ("complete", or "incomplete" for
  // local-only or unfinished reasoning), `images` become image inputs (file
  // ids as "files", anything else as "url"). Fails with "message cannot
  // combine Images with ImageInputs".
  Result<Message> StorageView() const;
  // "message must not combine images and image_inputs", or the first image
  // input that fails its validation.
  tw::Error ValidateImageFields() const;
  bool HasImagePayload() const { return !images.empty() || !image_inputs.empty(); }

  // The stored JSON of StorageView(). Also fails when an image input does not
  // pass its validation, since such a message could not be read back.
  Result<std::string> MarshalJSON() const;
  // Reads the stored JSON; on failure the message is left unchanged.
  tw::Error UnmarshalJSON(std::string_view data);

  bool operator==(const Message&) const = default;
};
TW_JSON_RECORD(Message, TW_JSON_FIELD(role, "role"), TW_JSON_FIELD(id, "id", json::OmitEmpty),
               TW_JSON_FIELD(origin, "origin", json::OmitEmpty), TW_JSON_FIELD(content, "content", json::OmitEmpty),
               TW_JSON_FIELD(raw_content, "raw_content", json::OmitEmpty),
               TW_JSON_FIELD(image_inputs, "image_inputs", json::OmitEmpty),
               TW_JSON_FIELD(reasoning_content, "reasoning_content", json::OmitEmpty),
               TW_JSON_FIELD(reasoning_id, "reasoning_id", json::OmitEmpty),
               TW_JSON_FIELD(reasoning_status, "reasoning_status", json::OmitEmpty),
               TW_JSON_FIELD(reasoning_state, "reasoning_state", json::OmitEmpty),
               TW_JSON_FIELD(thinking_blocks, "thinking_blocks", json::OmitEmpty),
               TW_JSON_FIELD(secret_replay_invalidated, "secret_replay_invalidated", json::OmitEmpty),
               TW_JSON_FIELD(tool_calls, "tool_calls", json::OmitEmpty),
               TW_JSON_FIELD(responses_items, "responses_items", json::OmitEmpty),
               TW_JSON_FIELD(server_search, "server_search", json::OmitEmpty),
               TW_JSON_FIELD(tool_call_id, "tool_call_id", json::OmitEmpty),
               TW_JSON_FIELD(name, "name", json::OmitEmpty),
               TW_JSON_FIELD(memory_citations, "memoryCitations", json::OmitEmpty),
               TW_JSON_FIELD(work_duration_ms, "workDurationMs", json::OmitEmpty),
               TW_JSON_FIELD(created_at, "createdAt", json::OmitEmpty),
               TW_JSON_FIELD(edited, "edited", json::OmitEmpty), TW_JSON_FIELD(original, "original", json::OmitEmpty),
               TW_JSON_FIELD(local_only, "local_only", json::OmitEmpty),
               TW_JSON_FIELD(decision_receipt, "decision_receipt", json::OmitEmpty),
               TW_JSON_FIELD(decision_receipts, "decision_receipts", json::OmitEmpty),
               TW_JSON_FIELD(interrupted_turn, "interrupted_turn", json::OmitEmpty),
               TW_JSON_FIELD(protocol_recovery, "protocol_recovery", json::OmitEmpty),
               TW_JSON_FIELD(read_pause, "read_pause", json::OmitEmpty),
               TW_JSON_FIELD(tool_execution, "tool_execution", json::OmitEmpty),
               TW_JSON_FIELD(tool_run_state, "tool_run_state", json::OmitEmpty),
               TW_JSON_FIELD(presented_files, "presented_files", json::OmitEmpty),
               TW_JSON_FIELD(read_result, "read_result", json::OmitEmpty),
               TW_JSON_FIELD(tool_diagnostic, "tool_diagnostic", json::OmitEmpty),
               TW_JSON_FIELD(read_completion, "read_completion", json::OmitEmpty),
               TW_JSON_FIELD(mcp_app, "mcp_app", json::OmitEmpty),
               TW_JSON_FIELD(vision_summary, "vision_summary", json::OmitEmpty));

// --- stored form in pieces (message.cpp)
// The stored JSON of a message with large tool-call arguments left to the
// caller's quoting. quoted(arguments) gives the JSON string of exactly those
// bytes as the writer writes it (such as a quoting kept from an earlier store
// of the same arguments); out(pieces) receives MarshalJSON's bytes, of the
// message as adjust(copy) leaves it when adjust is set, as pieces to be joined
// in order (valid during the call only). The arguments of at least
// min_arguments bytes are neither copied nor quoted here: the rest of the
// message is encoded around a random marker in their place, replaced at its
// single occurrence (anywhere else, or left over by adjust, the message is
// encoded whole). Fails as MarshalJSON fails.
using QuotedArguments = std::function<std::shared_ptr<const std::string>(const std::string& arguments)>;
tw::Error MarshalJSONPieces(const Message& m, size_t min_arguments, const std::function<void(Message&)>& adjust,
                            const QuotedArguments& quoted,
                            const std::function<void(const std::vector<std::string_view>& pieces)>& out);

// The JSON hooks that make every Message read and write go through the checks
// above. A failed write leaves the writer in error (json::Marshal fails); use
// Message::MarshalJSON for the reason.
void WriteJson(json::Writer& w, const Message& m);
tw::Error ReadJson(const json::Value& v, Message& m);

// One message record shared between lists (and with the conversation that
// holds it): immutable once shared.
using MessageRef = std::shared_ptr<const Message>;

// Walks a list of shared records as the messages they hold.
class MessageRefIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = Message;
  using difference_type = std::ptrdiff_t;
  using pointer = const Message*;
  using reference = const Message&;

  MessageRefIterator() = default;
  explicit MessageRefIterator(std::vector<MessageRef>::const_iterator it) : it_(it) {}
  reference operator*() const { return **it_; }
  pointer operator->() const { return it_->get(); }
  reference operator[](difference_type n) const { return *it_[n]; }
  MessageRefIterator& operator++() {
    ++it_;
    return *this;
  }
  MessageRefIterator operator++(int) { return MessageRefIterator(it_++); }
  MessageRefIterator& operator--() {
    --it_;
    return *this;
  }
  MessageRefIterator operator--(int) { return MessageRefIterator(it_--); }
  MessageRefIterator& operator+=(difference_type n) {
    it_ += n;
    return *this;
  }
  MessageRefIterator& operator-=(difference_type n) {
    it_ -= n;
    return *this;
  }
  friend MessageRefIterator operator+(MessageRefIterator a, difference_type n) { return a += n; }
  friend MessageRefIterator operator+(difference_type n, MessageRefIterator a) { return a += n; }
  friend MessageRefIterator operator-(MessageRefIterator a, difference_type n) { return a -= n; }
  friend difference_type operator-(const MessageRefIterator& a, const MessageRefIterator& b) { return a.it_ - b.it_; }
  friend bool operator==(const MessageRefIterator& a, const MessageRefIterator& b) { return a.it_ == b.it_; }
  friend auto operator<=>(const MessageRefIterator& a, const MessageRefIterator& b) { return a.it_ <=> b.it_; }

 private:
  std::vector<MessageRef>::const_iterator it_;
};

}  // namespace tw::provider
