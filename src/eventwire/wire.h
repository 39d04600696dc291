#pragma once

// The JSON wire form of events: what leaves the agent runtime for the
// desktop shell, the command-line stream output, trajectories, the turn
// ledger's envelopes and the transcript. A wire event carries the sub-record
// of its own kind only; in-process details (replay flags, domain payloads,
// model reference, team attribution, audience, committed messages, raw tool
// input, workspace-mutation fields) never reach it, and an error travels as
// its text.
//
// Keys follow the field order below; members marked "omit" are left out when
// empty. Lists documented as "always a list" are written as [] when empty.
// Every conversion is a pure function: any thread may convert at any time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "billing/money.h"
#include "billing/quote.h"
#include "checkpoint/turn_changes.h"
#include "event/records.h"
#include "provider/failure.h"
#include "provider/message.h"
#include "provider/protocol_recovery.h"

namespace tw::event {
enum class Kind : int32_t;
struct Event;
struct Ask;
struct MCPInteraction;
struct GuardianResult;
struct CacheDiagnostics;
struct ExtensionSurfacePayload;
struct CompletionReceipt;
}  // namespace tw::event

namespace tw::eventwire {

// Records whose wire form is their own JSON form.
using MemoryCitation = provider::MemoryCitation;
using DecisionReceipt = provider::DecisionReceipt;
using ShellExecution = event::ShellExecution;
using ContextMaintenance = event::ContextMaintenance;
using SessionOperation = event::SessionOperationInfo;
using RecoveryStatus = event::RecoveryStatus;
using WorkspaceRevision = event::WorkspaceRevision;
using WorkspacePathChange = event::WorkspacePathChange;
using Todo = event::Todo;
using PresentedFile = provider::PresentedFile;

struct Profile {
  std::string model;   // "model", omit
  std::string effort;  // "effort", omit

  friend bool operator==(const Profile&, const Profile&) = default;
};
TW_JSON_RECORD(Profile, TW_JSON_FIELD(model, "model", json::OmitEmpty),
               TW_JSON_FIELD(effort, "effort", json::OmitEmpty));

struct Tool {
  std::string run_state;                       // "runState", omit
  json::RawMessage diagnostic;                 // "diagnostic", omit
  bool verifying = false;                      // "verifying", omit
  std::string id;                              // "id", omit
  std::string name;                            // "name"
  std::string args;                            // "args", omit
  std::vector<Todo> todos;                     // "todos", always a list
  bool todo_written = false;                   // "todoWritten", omit
  std::string resolved_name;                   // "resolvedName", omit
  std::string capability_id;                   // "capabilityId", omit
  std::string output;                          // "output", omit
  std::string err;                             // "err", omit
  bool read_only = false;                      // "readOnly"
  bool truncated = false;                      // "truncated", omit
  int64_t duration_ms = 0;                     // "durationMs", omit
  int64_t started_at = 0;                      // "startedAt", omit
  int64_t ended_at = 0;                        // "endedAt", omit
  bool partial = false;                        // "partial", omit
  int64_t arg_chars = 0;                       // "argChars", omit
  bool refreshed = false;                      // "refreshed", omit
  std::string parent_id;                       // "parentId", omit
  std::string attempt_id;                      // "attemptId", omit
  std::string subagent_ref;                    // "subagentRef", omit
  std::string subagent_status;                 // "subagentStatus", omit
  std::string subagent_error_code;             // "subagentErrorCode", omit
  bool subagent_retryable = false;             // "subagentRetryable", omit
  std::string diff;                            // "diff", omit
  int64_t added = 0;                           // "added", omit
  int64_t removed = 0;                         // "removed", omit
  std::optional<Profile> profile;              // "profile", omit
  std::optional<ShellExecution> execution;     // "execution", omit
  std::vector<PresentedFile> presented_files;  // "presentedFiles", omit
};
TW_JSON_RECORD(
    Tool, TW_JSON_FIELD(run_state, "runState", json::OmitEmpty),
    TW_JSON_FIELD(diagnostic, "diagnostic", json::OmitEmpty), TW_JSON_FIELD(verifying, "verifying", json::OmitEmpty),
    TW_JSON_FIELD(id, "id", json::OmitEmpty), TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(args, "args", json::OmitEmpty),
    TW_JSON_FIELD(todos, "todos", json::AlwaysList), TW_JSON_FIELD(todo_written, "todoWritten", json::OmitEmpty),
    TW_JSON_FIELD(resolved_name, "resolvedName", json::OmitEmpty),
    TW_JSON_FIELD(capability_id, "capabilityId", json::OmitEmpty), TW_JSON_FIELD(output, "output", json::OmitEmpty),
    TW_JSON_FIELD(err, "err", json::OmitEmpty), TW_JSON_FIELD(read_only, "readOnly"),
    TW_JSON_FIELD(truncated, "truncated", json::OmitEmpty), TW_JSON_FIELD(duration_ms, "durationMs", json::OmitEmpty),
    TW_JSON_FIELD(started_at, "startedAt", json::OmitEmpty), TW_JSON_FIELD(ended_at, "endedAt", json::OmitEmpty),
    TW_JSON_FIELD(partial, "partial", json::OmitEmpty), TW_JSON_FIELD(arg_chars, "argChars", json::OmitEmpty),
    TW_JSON_FIELD(refreshed, "refreshed", json::OmitEmpty), TW_JSON_FIELD(parent_id, "parentId", json::OmitEmpty),
    TW_JSON_FIELD(attempt_id, "attemptId", json::OmitEmpty),
    TW_JSON_FIELD(subagent_ref, "subagentRef", json::OmitEmpty),
    TW_JSON_FIELD(subagent_status, "subagentStatus", json::OmitEmpty),
    TW_JSON_FIELD(subagent_error_code, "subagentErrorCode", json::OmitEmpty),
    TW_JSON_FIELD(subagent_retryable, "subagentRetryable", json::OmitEmpty),
    TW_JSON_FIELD(diff, "diff", json::OmitEmpty), TW_JSON_FIELD(added, "added", json::OmitEmpty),
    TW_JSON_FIELD(removed, "removed", json::OmitEmpty), TW_JSON_FIELD(profile, "profile", json::OmitEmpty),
    TW_JSON_FIELD(execution, "execution", json::OmitEmpty),
    TW_JSON_FIELD(presented_files, "presentedFiles", json::OmitEmpty));

struct SessionContextSection {
  std::string digest;  // "digest", omit
  int64_t chars = 0;   // "chars", omit
};
TW_JSON_RECORD(SessionContextSection, TW_JSON_FIELD(digest, "digest", json::OmitEmpty),
               TW_JSON_FIELD(chars, "chars", json::OmitEmpty));

struct SessionContextDiagnostics {
  int64_t version = 0;                      // "version"
  std::string digest;                       // "digest"
  std::string target_role;                  // "targetRole"
  std::vector<std::string> reasons;         // "reasons", omit
  SessionContextSection environment;        // "environment"
  SessionContextSection workspace;          // "workspace"
  SessionContextSection background_memory;  // "backgroundMemory"
  SessionContextSection skills_catalog;     // "skillsCatalog"
};
TW_JSON_RECORD(SessionContextDiagnostics, TW_JSON_FIELD(version, "version"), TW_JSON_FIELD(digest, "digest"),
               TW_JSON_FIELD(target_role, "targetRole"), TW_JSON_FIELD(reasons, "reasons", json::OmitEmpty),
               TW_JSON_FIELD(environment, "environment"), TW_JSON_FIELD(workspace, "workspace"),
               TW_JSON_FIELD(background_memory, "backgroundMemory"), TW_JSON_FIELD(skills_catalog, "skillsCatalog"));

struct CacheDiagnostics {
  std::string prefix_hash;                                   // "prefixHash"
  bool prefix_changed = false;                               // "prefixChanged"
  std::vector<std::string> prefix_change_reasons;            // "prefixChangeReasons", omit
  std::string system_hash;                                   // "systemHash"
  std::string tools_hash;                                    // "toolsHash"
  int64_t log_rewrite_version = 0;                           // "logRewriteVersion"
  int64_t tool_schema_tokens = 0;                            // "toolSchemaTokens"
  int64_t cache_miss_tokens = 0;                             // "cacheMissTokens"
  int64_t cache_hit_tokens = 0;                              // "cacheHitTokens"
  std::optional<SessionContextDiagnostics> session_context;  // "sessionContext", omit
};
TW_JSON_RECORD(CacheDiagnostics, TW_JSON_FIELD(prefix_hash, "prefixHash"),
               TW_JSON_FIELD(prefix_changed, "prefixChanged"),
               TW_JSON_FIELD(prefix_change_reasons, "prefixChangeReasons", json::OmitEmpty),
               TW_JSON_FIELD(system_hash, "systemHash"), TW_JSON_FIELD(tools_hash, "toolsHash"),
               TW_JSON_FIELD(log_rewrite_version, "logRewriteVersion"),
               TW_JSON_FIELD(tool_schema_tokens, "toolSchemaTokens"),
               TW_JSON_FIELD(cache_miss_tokens, "cacheMissTokens"), TW_JSON_FIELD(cache_hit_tokens, "cacheHitTokens"),
               TW_JSON_FIELD(session_context, "sessionContext", json::OmitEmpty));

struct Usage {
  int64_t prompt_tokens = 0;                          // "promptTokens"
  int64_t completion_tokens = 0;                      // "completionTokens"
  int64_t total_tokens = 0;                           // "totalTokens"
  int64_t cache_hit_tokens = 0;                       // "cacheHitTokens"
  int64_t cache_miss_tokens = 0;                      // "cacheMissTokens"
  int64_t reasoning_tokens = 0;                       // "reasoningTokens", omit
  bool estimated = false;                             // "estimated", omit
  std::string source;                                 // "source", omit: the usage source
  std::optional<CacheDiagnostics> cache_diagnostics;  // "cacheDiagnostics", omit
  int64_t session_cache_hit_tokens = 0;               // "sessionCacheHitTokens"
  int64_t session_cache_miss_tokens = 0;              // "sessionCacheMissTokens"
  int64_t context_prompt_tokens = 0;                  // "contextPromptTokens", omit
  int64_t context_completion_tokens = 0;              // "contextCompletionTokens", omit
  int64_t context_reasoning_tokens = 0;               // "contextReasoningTokens", omit
  int64_t context_cache_hit_tokens = 0;               // "contextCacheHitTokens", omit
  int64_t context_cache_miss_tokens = 0;              // "contextCacheMissTokens", omit
  double cost = 0;                                    // "cost", omit: the shown amount
  std::string currency;                               // "currency", omit: the shown currency's symbol
  std::string currency_code;                          // "currencyCode", omit
  std::optional<billing::CostQuote> cost_quote;       // "costQuote", omit
  bool cost_complete = false;                         // "costComplete", omit
  bool display_complete = false;                      // "displayComplete", omit
  std::string display_status;                         // "displayStatus", omit
  std::string aggregate_mode;                         // "aggregateMode", omit
  std::vector<billing::Money> original_totals;        // "originalTotals", omit
};
TW_JSON_RECORD(Usage, TW_JSON_FIELD(prompt_tokens, "promptTokens"),
               TW_JSON_FIELD(completion_tokens, "completionTokens"), TW_JSON_FIELD(total_tokens, "totalTokens"),
               TW_JSON_FIELD(cache_hit_tokens, "cacheHitTokens"), TW_JSON_FIELD(cache_miss_tokens, "cacheMissTokens"),
               TW_JSON_FIELD(reasoning_tokens, "reasoningTokens", json::OmitEmpty),
               TW_JSON_FIELD(estimated, "estimated", json::OmitEmpty), TW_JSON_FIELD(source, "source", json::OmitEmpty),
               TW_JSON_FIELD(cache_diagnostics, "cacheDiagnostics", json::OmitEmpty),
               TW_JSON_FIELD(session_cache_hit_tokens, "sessionCacheHitTokens"),
               TW_JSON_FIELD(session_cache_miss_tokens, "sessionCacheMissTokens"),
               TW_JSON_FIELD(context_prompt_tokens, "contextPromptTokens", json::OmitEmpty),
               TW_JSON_FIELD(context_completion_tokens, "contextCompletionTokens", json::OmitEmpty),
               TW_JSON_FIELD(context_reasoning_tokens, "contextReasoningTokens", json::OmitEmpty),
               TW_JSON_FIELD(context_cache_hit_tokens, "contextCacheHitTokens", json::OmitEmpty),
               TW_JSON_FIELD(context_cache_miss_tokens, "contextCacheMissTokens", json::OmitEmpty),
               TW_JSON_FIELD(cost, "cost", json::OmitEmpty), TW_JSON_FIELD(currency, "currency", json::OmitEmpty),
               TW_JSON_FIELD(currency_code, "currencyCode", json::OmitEmpty),
               TW_JSON_FIELD(cost_quote, "costQuote", json::OmitEmpty),
               TW_JSON_FIELD(cost_complete, "costComplete", json::OmitEmpty),
               TW_JSON_FIELD(display_complete, "displayComplete", json::OmitEmpty),
               TW_JSON_FIELD(display_status, "displayStatus", json::OmitEmpty),
               TW_JSON_FIELD(aggregate_mode, "aggregateMode", json::OmitEmpty),
               TW_JSON_FIELD(original_totals, "originalTotals", json::OmitEmpty));

struct WriteAccessApproval {
  std::vector<std::string> directories;          // "directories", always a list
  std::vector<std::string> display_directories;  // "display_directories", always a list
  std::string justification;                     // "justification", omit
  bool broad_home_access = false;                // "broad_home_access", omit
  bool ordinary_permission_needed = false;       // "ordinary_permission_needed", omit
  bool persist_allowed = false;                  // "persist_allowed", omit
};
TW_JSON_RECORD(WriteAccessApproval, TW_JSON_FIELD(directories, "directories", json::AlwaysList),
               TW_JSON_FIELD(display_directories, "display_directories", json::AlwaysList),
               TW_JSON_FIELD(justification, "justification", json::OmitEmpty),
               TW_JSON_FIELD(broad_home_access, "broad_home_access", json::OmitEmpty),
               TW_JSON_FIELD(ordinary_permission_needed, "ordinary_permission_needed", json::OmitEmpty),
               TW_JSON_FIELD(persist_allowed, "persist_allowed", json::OmitEmpty));

struct Approval {
  std::string id;                                   // "id"
  std::string tool;                                 // "tool"
  std::string subject;                              // "subject"
  std::string reason;                               // "reason", omit
  bool fresh = false;                               // "fresh", omit
  std::string kind;                                 // "kind", omit
  std::optional<WriteAccessApproval> write_access;  // "write_access", omit
  std::string turn_id;                              // "turnId", omit
  uint64_t generation = 0;                          // "generation", omit
  uint64_t permission_revision = 0;                 // "permissionRevision", omit
};
TW_JSON_RECORD(Approval, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(tool, "tool"), TW_JSON_FIELD(subject, "subject"),
               TW_JSON_FIELD(reason, "reason", json::OmitEmpty), TW_JSON_FIELD(fresh, "fresh", json::OmitEmpty),
               TW_JSON_FIELD(kind, "kind", json::OmitEmpty),
               TW_JSON_FIELD(write_access, "write_access", json::OmitEmpty),
               TW_JSON_FIELD(turn_id, "turnId", json::OmitEmpty),
               TW_JSON_FIELD(generation, "generation", json::OmitEmpty),
               TW_JSON_FIELD(permission_revision, "permissionRevision", json::OmitEmpty));

struct AskOption {
  std::string label;        // "label"
  std::string description;  // "description", omit
};
TW_JSON_RECORD(AskOption, TW_JSON_FIELD(label, "label"), TW_JSON_FIELD(description, "description", json::OmitEmpty));

struct AskQuestion {
  std::string id;                  // "id"
  std::string header;              // "header", omit
  std::string prompt;              // "prompt"
  std::vector<AskOption> options;  // "options", always a list
  bool multi = false;              // "multi", omit
};
TW_JSON_RECORD(AskQuestion, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(header, "header", json::OmitEmpty),
               TW_JSON_FIELD(prompt, "prompt"), TW_JSON_FIELD(options, "options", json::AlwaysList),
               TW_JSON_FIELD(multi, "multi", json::OmitEmpty));

struct Ask {
  std::string id;                      // "id"
  std::vector<AskQuestion> questions;  // "questions", always a list
  std::string turn_id;                 // "turnId", omit
};
TW_JSON_RECORD(Ask, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(questions, "questions", json::AlwaysList),
               TW_JSON_FIELD(turn_id, "turnId", json::OmitEmpty));

struct MCPInteraction {
  std::string id;                     // "id"
  std::string server;                 // "server"
  std::string mode;                   // "mode"
  std::string message;                // "message"
  json::RawMessage requested_schema;  // "requestedSchema", omit
  std::string url;                    // "url", omit
  std::string elicitation_id;         // "elicitationId", omit
  std::string turn_id;                // "turnId", omit
};
TW_JSON_RECORD(MCPInteraction, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(server, "server"), TW_JSON_FIELD(mode, "mode"),
               TW_JSON_FIELD(message, "message"), TW_JSON_FIELD(requested_schema, "requestedSchema", json::OmitEmpty),
               TW_JSON_FIELD(url, "url", json::OmitEmpty),
               TW_JSON_FIELD(elicitation_id, "elicitationId", json::OmitEmpty),
               TW_JSON_FIELD(turn_id, "turnId", json::OmitEmpty));

struct Compaction {
  std::string trigger;   // "trigger", omit
  int64_t messages = 0;  // "messages", omit
  std::string summary;   // "summary", omit
  std::string archive;   // "archive", omit
};
TW_JSON_RECORD(Compaction, TW_JSON_FIELD(trigger, "trigger", json::OmitEmpty),
               TW_JSON_FIELD(messages, "messages", json::OmitEmpty), TW_JSON_FIELD(summary, "summary", json::OmitEmpty),
               TW_JSON_FIELD(archive, "archive", json::OmitEmpty));

struct Guardian {
  std::string id;                  // "id"
  std::string tool;                // "tool"
  std::string subject;             // "subject"
  std::string outcome;             // "outcome"
  std::string risk_level;          // "risk_level", omit
  std::string user_authorization;  // "user_authorization", omit
  std::string rationale;           // "rationale", omit
  int64_t duration_ms = 0;         // "duration_ms", omit
  std::optional<Usage> usage;      // "usage", omit: what the review cost
};
TW_JSON_RECORD(Guardian, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(tool, "tool"), TW_JSON_FIELD(subject, "subject"),
               TW_JSON_FIELD(outcome, "outcome"), TW_JSON_FIELD(risk_level, "risk_level", json::OmitEmpty),
               TW_JSON_FIELD(user_authorization, "user_authorization", json::OmitEmpty),
               TW_JSON_FIELD(rationale, "rationale", json::OmitEmpty),
               TW_JSON_FIELD(duration_ms, "duration_ms", json::OmitEmpty),
               TW_JSON_FIELD(usage, "usage", json::OmitEmpty));

struct ExtensionStatus {
  std::string label;               // "label"
  std::string detail;              // "detail", omit
  std::string severity;            // "severity", omit
  std::optional<double> progress;  // "progress", omit
};
TW_JSON_RECORD(ExtensionStatus, TW_JSON_FIELD(label, "label"), TW_JSON_FIELD(detail, "detail", json::OmitEmpty),
               TW_JSON_FIELD(severity, "severity", json::OmitEmpty),
               TW_JSON_FIELD(progress, "progress", json::OmitEmpty));

struct ExtensionKeyValue {
  std::string key;    // "key"
  std::string value;  // "value"
};
TW_JSON_RECORD(ExtensionKeyValue, TW_JSON_FIELD(key, "key"), TW_JSON_FIELD(value, "value"));

struct ExtensionActionRef {
  std::string action_id;  // "actionId"
  std::string label;      // "label"
};
TW_JSON_RECORD(ExtensionActionRef, TW_JSON_FIELD(action_id, "actionId"), TW_JSON_FIELD(label, "label"));

struct ExtensionCard {
  std::string title;                        // "title", omit
  std::string markdown;                     // "markdown", omit
  std::string text;                         // "text", omit
  std::vector<ExtensionKeyValue> fields;    // "fields", omit
  std::optional<double> progress;           // "progress", omit
  std::vector<ExtensionActionRef> actions;  // "actions", omit
};
TW_JSON_RECORD(ExtensionCard, TW_JSON_FIELD(title, "title", json::OmitEmpty),
               TW_JSON_FIELD(markdown, "markdown", json::OmitEmpty), TW_JSON_FIELD(text, "text", json::OmitEmpty),
               TW_JSON_FIELD(fields, "fields", json::OmitEmpty), TW_JSON_FIELD(progress, "progress", json::OmitEmpty),
               TW_JSON_FIELD(actions, "actions", json::OmitEmpty));

struct ExtensionFormField {
  std::string key;                   // "key"
  std::string label;                 // "label", omit
  std::string kind;                  // "kind", omit
  std::vector<std::string> options;  // "options", omit
  json::RawMessage default_value;    // "default", omit: the encoded default value
  bool required = false;             // "required", omit
};
TW_JSON_RECORD(ExtensionFormField, TW_JSON_FIELD(key, "key"), TW_JSON_FIELD(label, "label", json::OmitEmpty),
               TW_JSON_FIELD(kind, "kind", json::OmitEmpty), TW_JSON_FIELD(options, "options", json::OmitEmpty),
               TW_JSON_FIELD(default_value, "default", json::OmitEmpty),
               TW_JSON_FIELD(required, "required", json::OmitEmpty));

struct ExtensionForm {
  std::string title;                       // "title", omit
  std::string message;                     // "message", omit
  std::vector<ExtensionFormField> fields;  // "fields": null when the form has none
};
TW_JSON_RECORD(ExtensionForm, TW_JSON_FIELD(title, "title", json::OmitEmpty),
               TW_JSON_FIELD(message, "message", json::OmitEmpty), TW_JSON_FIELD(fields, "fields"));

struct ExtensionNotification {
  std::string title;     // "title"
  std::string body;      // "body", omit
  std::string severity;  // "severity", omit
};
TW_JSON_RECORD(ExtensionNotification, TW_JSON_FIELD(title, "title"), TW_JSON_FIELD(body, "body", json::OmitEmpty),
               TW_JSON_FIELD(severity, "severity", json::OmitEmpty));

struct ExtensionSurface {
  std::string plugin_id;                              // "pluginId"
  std::string surface_id;                             // "surfaceId"
  std::string session_id;                             // "sessionId", omit
  uint64_t generation = 0;                            // "generation", omit
  std::string form_instance_id;                       // "formInstanceId", omit
  std::string kind;                                   // "kind"
  std::optional<ExtensionStatus> status;              // "status", omit
  std::optional<ExtensionCard> card;                  // "card", omit
  std::optional<ExtensionForm> form;                  // "form", omit
  std::optional<ExtensionNotification> notification;  // "notification", omit
};
TW_JSON_RECORD(ExtensionSurface, TW_JSON_FIELD(plugin_id, "pluginId"), TW_JSON_FIELD(surface_id, "surfaceId"),
               TW_JSON_FIELD(session_id, "sessionId", json::OmitEmpty),
               TW_JSON_FIELD(generation, "generation", json::OmitEmpty),
               TW_JSON_FIELD(form_instance_id, "formInstanceId", json::OmitEmpty), TW_JSON_FIELD(kind, "kind"),
               TW_JSON_FIELD(status, "status", json::OmitEmpty), TW_JSON_FIELD(card, "card", json::OmitEmpty),
               TW_JSON_FIELD(form, "form", json::OmitEmpty),
               TW_JSON_FIELD(notification, "notification", json::OmitEmpty));

struct ReceiptChange {
  std::string path;       // "path"
  bool reviewed = false;  // "reviewed"
};
TW_JSON_RECORD(ReceiptChange, TW_JSON_FIELD(path, "path"), TW_JSON_FIELD(reviewed, "reviewed"));

struct ReceiptVerification {
  std::string command;               // "command"
  bool passed = false;               // "passed"
  bool stale = false;                // "stale", omit
  std::string tool_call_id;          // "toolCallId", omit
  std::string tool_result_id;        // "toolResultId", omit
  bool interrupted = false;          // "interrupted", omit
  std::optional<int64_t> exit_code;  // "exitCode", omit
};
TW_JSON_RECORD(ReceiptVerification, TW_JSON_FIELD(command, "command"), TW_JSON_FIELD(passed, "passed"),
               TW_JSON_FIELD(stale, "stale", json::OmitEmpty),
               TW_JSON_FIELD(tool_call_id, "toolCallId", json::OmitEmpty),
               TW_JSON_FIELD(tool_result_id, "toolResultId", json::OmitEmpty),
               TW_JSON_FIELD(interrupted, "interrupted", json::OmitEmpty),
               TW_JSON_FIELD(exit_code, "exitCode", json::OmitEmpty));

struct ReceiptGap {
  std::string kind;    // "kind"
  std::string detail;  // "detail", omit
};
TW_JSON_RECORD(ReceiptGap, TW_JSON_FIELD(kind, "kind"), TW_JSON_FIELD(detail, "detail", json::OmitEmpty));

struct CompletionReceipt {
  std::string assessment_kind;                     // "assessmentKind", omit
  std::optional<checkpoint::TurnChanges> diff;     // "diff", omit
  bool interrupted = false;                        // "interrupted", omit
  std::string verdict;                             // "verdict"
  std::vector<ReceiptChange> changes;              // "changes", omit
  std::vector<ReceiptVerification> verifications;  // "verifications", omit
  std::vector<ReceiptGap> gaps;                    // "gaps", omit
  std::vector<std::string> risks;                  // "risks", omit
};
TW_JSON_RECORD(CompletionReceipt, TW_JSON_FIELD(assessment_kind, "assessmentKind", json::OmitEmpty),
               TW_JSON_FIELD(diff, "diff", json::OmitEmpty), TW_JSON_FIELD(interrupted, "interrupted", json::OmitEmpty),
               TW_JSON_FIELD(verdict, "verdict"), TW_JSON_FIELD(changes, "changes", json::OmitEmpty),
               TW_JSON_FIELD(verifications, "verifications", json::OmitEmpty),
               TW_JSON_FIELD(gaps, "gaps", json::OmitEmpty), TW_JSON_FIELD(risks, "risks", json::OmitEmpty));

struct StreamAttempt {
  std::string id;       // "id"
  std::string action;   // "action"
  int64_t attempt = 0;  // "attempt", omit
  int64_t max = 0;      // "max", omit
  std::string reason;   // "reason", omit
};
TW_JSON_RECORD(StreamAttempt, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(action, "action"),
               TW_JSON_FIELD(attempt, "attempt", json::OmitEmpty), TW_JSON_FIELD(max, "max", json::OmitEmpty),
               TW_JSON_FIELD(reason, "reason", json::OmitEmpty));

struct WorkspaceChanged {
  WorkspaceRevision revisions;               // "revisions"
  std::vector<WorkspacePathChange> changes;  // "changes", always a list
  bool all_paths = false;                    // "allPaths"
  std::string source;                        // "source"
  std::string watch_state;                   // "watchState"
};
TW_JSON_RECORD(WorkspaceChanged, TW_JSON_FIELD(revisions, "revisions"),
               TW_JSON_FIELD(changes, "changes", json::AlwaysList), TW_JSON_FIELD(all_paths, "allPaths"),
               TW_JSON_FIELD(source, "source"), TW_JSON_FIELD(watch_state, "watchState"));

struct CompletionSummary {
  std::string verdict;                 // "verdict"
  int64_t mutations = 0;               // "mutations"
  int64_t changed_files = 0;           // "changed_files", omit
  int64_t checks_passed = 0;           // "checks_passed"
  int64_t checks_failed = 0;           // "checks_failed"
  int64_t checks_suppressed = 0;       // "checks_suppressed"
  std::string review;                  // "review"
  std::vector<std::string> gap_kinds;  // "gap_kinds", omit
  bool constraint_degraded = false;    // "constraint_degraded"
  bool attention = false;              // "attention"
};
TW_JSON_RECORD(CompletionSummary, TW_JSON_FIELD(verdict, "verdict"), TW_JSON_FIELD(mutations, "mutations"),
               TW_JSON_FIELD(changed_files, "changed_files", json::OmitEmpty),
               TW_JSON_FIELD(checks_passed, "checks_passed"), TW_JSON_FIELD(checks_failed, "checks_failed"),
               TW_JSON_FIELD(checks_suppressed, "checks_suppressed"), TW_JSON_FIELD(review, "review"),
               TW_JSON_FIELD(gap_kinds, "gap_kinds", json::OmitEmpty),
               TW_JSON_FIELD(constraint_degraded, "constraint_degraded"), TW_JSON_FIELD(attention, "attention"));

// Note the keys differ from the event side ("readId", "seq", "sourceEnd", "hasMore").
struct ReadStatus {
  std::string verdict;                       // "verdict", omit
  std::string read_id;                       // "readId"
  uint64_t generation = 0;                   // "generation", omit
  uint64_t sequence = 0;                     // "seq", omit
  std::string path;                          // "path"
  std::string intent;                        // "intent", omit
  std::string state;                         // "state"
  std::vector<provider::LineRange> covered;  // "covered", omit
  std::vector<provider::LineRange> missing;  // "missing", omit
  std::optional<int64_t> source_end;         // "sourceEnd", omit
  bool has_more = false;                     // "hasMore", omit
  std::string reason;                        // "reason", omit
  std::string recovery;                      // "recovery", omit
  bool active = false;                       // "active", omit
};
TW_JSON_RECORD(ReadStatus, TW_JSON_FIELD(verdict, "verdict", json::OmitEmpty), TW_JSON_FIELD(read_id, "readId"),
               TW_JSON_FIELD(generation, "generation", json::OmitEmpty),
               TW_JSON_FIELD(sequence, "seq", json::OmitEmpty), TW_JSON_FIELD(path, "path"),
               TW_JSON_FIELD(intent, "intent", json::OmitEmpty), TW_JSON_FIELD(state, "state"),
               TW_JSON_FIELD(covered, "covered", json::OmitEmpty), TW_JSON_FIELD(missing, "missing", json::OmitEmpty),
               TW_JSON_FIELD(source_end, "sourceEnd", json::OmitEmpty),
               TW_JSON_FIELD(has_more, "hasMore", json::OmitEmpty), TW_JSON_FIELD(reason, "reason", json::OmitEmpty),
               TW_JSON_FIELD(recovery, "recovery", json::OmitEmpty), TW_JSON_FIELD(active, "active", json::OmitEmpty));

// The wire event.
struct Event {
  // Never filled by the conversion; senders may attach the runtime state.
  std::optional<event::RuntimeStateSnapshot> runtime_state;  // "runtimeState", omit
  std::string kind;                                          // "kind": the wire name; empty for an unknown kind
  std::string message_id;                                    // "messageId", omit
  std::string attempt_id;                                    // "attemptId", omit
  std::string source;                                        // "source", omit
  std::string session_id;                                    // "sessionId", omit
  std::string runtime_epoch;                                 // "runtimeEpoch", omit
  std::string submission_id;                                 // "submissionId", omit
  std::string prompt_id;                                     // "promptId", omit
  std::string prompt_kind;                                   // "promptKind", omit
  std::string turn_id;                                       // "turnId", omit
  uint64_t sequence = 0;                                     // "seq", omit
  std::string status;                                        // "status", omit
  SharedText text;                                           // "text", omit; shared with the event
  std::string detail;                                        // "detail", omit
  std::string code;                                          // "code", omit (notices only)
  std::string reasoning;                                     // "reasoning", omit
  std::vector<MemoryCitation> memory_citations;              // "memoryCitations", omit
  std::string level;                                         // "level", omit: "warn" or "info" (notices only)
  std::optional<Tool> tool;                                  // "tool", omit
  std::optional<ReadStatus> read_status;                     // "readStatus", omit
  std::optional<provider::ReadPause> read_pause;             // "readPause", omit
  std::optional<provider::ReadCompletion> read_completion;   // "readCompletion", omit
  std::optional<Usage> usage;                                // "usage", omit
  std::optional<Approval> approval;                          // "approval", omit
  std::optional<Ask> ask;                                    // "ask", omit
  std::optional<MCPInteraction> mcp_interaction;             // "mcpInteraction", omit
  std::optional<Compaction> compaction;                      // "compaction", omit
  std::optional<ContextMaintenance> maintenance;             // "maintenance", omit
  std::optional<SessionOperation> session_operation;         // "sessionOperation", omit
  std::optional<Guardian> guardian;                          // "guardian", omit
  std::optional<DecisionReceipt> decision_receipt;           // "decisionReceipt", omit
  std::optional<ExtensionSurface> extension;                 // "extension", omit
  std::string err;                                           // "err", omit
  std::string outcome;                                       // "outcome", omit
  std::optional<provider::ProtocolRecoveryAction> protocol_recovery;  // "protocolRecovery", omit
  std::optional<provider::FailureDiagnostic> diagnostic;              // "diagnostic", omit
  std::optional<CompletionReceipt> receipt;                           // "receipt", omit
  std::optional<int64_t> checkpoint_turn;                             // "checkpointTurn", omit
  std::optional<RecoveryStatus> recovery;                             // "recovery", omit
  int64_t retry_attempt = 0;                                          // "retryAttempt", omit
  int64_t retry_max = 0;                                              // "retryMax", omit
  std::string retry_scope;                                            // "retryScope", omit
  std::optional<StreamAttempt> stream_attempt;                        // "streamAttempt", omit
  std::string item_id;                                                // "itemId", omit
  std::string session_path;                                           // "sessionPath", omit
  bool session_current = false;                 // "sessionCurrent", omit; never filled by the conversion
  bool session_reset = false;                   // "sessionReset", omit
  std::optional<WorkspaceChanged> workspace;    // "workspace", omit
  std::string phase;                            // "phase", omit
  std::optional<CompletionSummary> completion;  // "completion", omit
};
TW_JSON_RECORD(
    Event, TW_JSON_FIELD(runtime_state, "runtimeState", json::OmitEmpty), TW_JSON_FIELD(kind, "kind"),
    TW_JSON_FIELD(message_id, "messageId", json::OmitEmpty), TW_JSON_FIELD(attempt_id, "attemptId", json::OmitEmpty),
    TW_JSON_FIELD(source, "source", json::OmitEmpty), TW_JSON_FIELD(session_id, "sessionId", json::OmitEmpty),
    TW_JSON_FIELD(runtime_epoch, "runtimeEpoch", json::OmitEmpty),
    TW_JSON_FIELD(submission_id, "submissionId", json::OmitEmpty),
    TW_JSON_FIELD(prompt_id, "promptId", json::OmitEmpty), TW_JSON_FIELD(prompt_kind, "promptKind", json::OmitEmpty),
    TW_JSON_FIELD(turn_id, "turnId", json::OmitEmpty), TW_JSON_FIELD(sequence, "seq", json::OmitEmpty),
    TW_JSON_FIELD(status, "status", json::OmitEmpty), TW_JSON_FIELD(text, "text", json::OmitEmpty),
    TW_JSON_FIELD(detail, "detail", json::OmitEmpty), TW_JSON_FIELD(code, "code", json::OmitEmpty),
    TW_JSON_FIELD(reasoning, "reasoning", json::OmitEmpty),
    TW_JSON_FIELD(memory_citations, "memoryCitations", json::OmitEmpty), TW_JSON_FIELD(level, "level", json::OmitEmpty),
    TW_JSON_FIELD(tool, "tool", json::OmitEmpty), TW_JSON_FIELD(read_status, "readStatus", json::OmitEmpty),
    TW_JSON_FIELD(read_pause, "readPause", json::OmitEmpty),
    TW_JSON_FIELD(read_completion, "readCompletion", json::OmitEmpty), TW_JSON_FIELD(usage, "usage", json::OmitEmpty),
    TW_JSON_FIELD(approval, "approval", json::OmitEmpty), TW_JSON_FIELD(ask, "ask", json::OmitEmpty),
    TW_JSON_FIELD(mcp_interaction, "mcpInteraction", json::OmitEmpty),
    TW_JSON_FIELD(compaction, "compaction", json::OmitEmpty),
    TW_JSON_FIELD(maintenance, "maintenance", json::OmitEmpty),
    TW_JSON_FIELD(session_operation, "sessionOperation", json::OmitEmpty),
    TW_JSON_FIELD(guardian, "guardian", json::OmitEmpty),
    TW_JSON_FIELD(decision_receipt, "decisionReceipt", json::OmitEmpty),
    TW_JSON_FIELD(extension, "extension", json::OmitEmpty), TW_JSON_FIELD(err, "err", json::OmitEmpty),
    TW_JSON_FIELD(outcome, "outcome", json::OmitEmpty),
    TW_JSON_FIELD(protocol_recovery, "protocolRecovery", json::OmitEmpty),
    TW_JSON_FIELD(diagnostic, "diagnostic", json::OmitEmpty), TW_JSON_FIELD(receipt, "receipt", json::OmitEmpty),
    TW_JSON_FIELD(checkpoint_turn, "checkpointTurn", json::OmitEmpty),
    TW_JSON_FIELD(recovery, "recovery", json::OmitEmpty), TW_JSON_FIELD(retry_attempt, "retryAttempt", json::OmitEmpty),
    TW_JSON_FIELD(retry_max, "retryMax", json::OmitEmpty), TW_JSON_FIELD(retry_scope, "retryScope", json::OmitEmpty),
    TW_JSON_FIELD(stream_attempt, "streamAttempt", json::OmitEmpty), TW_JSON_FIELD(item_id, "itemId", json::OmitEmpty),
    TW_JSON_FIELD(session_path, "sessionPath", json::OmitEmpty),
    TW_JSON_FIELD(session_current, "sessionCurrent", json::OmitEmpty),
    TW_JSON_FIELD(session_reset, "sessionReset", json::OmitEmpty),
    TW_JSON_FIELD(workspace, "workspace", json::OmitEmpty), TW_JSON_FIELD(phase, "phase", json::OmitEmpty),
    TW_JSON_FIELD(completion, "completion", json::OmitEmpty));

// ---------------------------------------------------------------------------
// Conversions. None fails; none keeps state.

// The wire form of an event.
Event ToWire(const event::Event& e);
// The wire name of a kind; empty for a kind outside the table.
std::string_view KindName(event::Kind kind);
// The citations that have an id, a source or a note, in order.
std::vector<MemoryCitation> ToWireMemoryCitations(const std::vector<provider::MemoryCitation>& citations);
Ask ToWireAsk(const event::Ask& ask);
MCPInteraction ToWireMCPInteraction(const event::MCPInteraction& interaction);
// Absent for an absent receipt.
std::optional<DecisionReceipt> ToWireDecisionReceipt(const std::shared_ptr<const provider::DecisionReceipt>& receipt);
Guardian ToWireGuardian(const event::GuardianResult& guardian);
CacheDiagnostics ToWireCacheDiagnostics(const event::CacheDiagnostics& diagnostics);
// Absent for an absent payload.
std::optional<ExtensionSurface> ToWireExtensionSurface(
    const std::shared_ptr<const event::ExtensionSurfacePayload>& payload);
// The event-side receipt of a wire receipt (absent stays absent); used to
// rebuild events from stored envelopes.
std::shared_ptr<const event::CompletionReceipt> CompletionReceiptEvent(const std::optional<CompletionReceipt>& receipt);

}  // namespace tw::eventwire
