#pragma once

// Interception dispatch: the interface through which the agent lets the
// runtime's extensions look at and change its interception points, the
// payload of each point and the errors a dispatcher reports. The runtime's
// dispatcher runs a point's interceptor chain in order (each extension
// answers "continue", "replace", "block", or at "permission.decision" also
// "allow" or "deny"), runs the owner of a replacement slot (a strategy) and
// notifies observers. An optional extension that fails is warned about once
// and skipped; a required one or a slot owner makes the call fail with a
// FailureError or ViolationError.
//
// Threads: a dispatcher is shared by every task of the runtime; its
// operations may run concurrently.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "extension/protocol/provider_forms.h"

namespace tw::extension::dispatch {

// The points.
inline constexpr std::string_view kPointInputReceive = "input.receive";
inline constexpr std::string_view kPointAgentBeforeStart = "agent.before_start";
inline constexpr std::string_view kPointSystemPromptBuild = "system_prompt.build";
inline constexpr std::string_view kPointContextPrepare = "context.prepare";
inline constexpr std::string_view kPointProviderRequest = "provider.request";
inline constexpr std::string_view kPointProviderResponse = "provider.response";
inline constexpr std::string_view kPointToolBefore = "tool.before";
inline constexpr std::string_view kPointPermissionDecision = "permission.decision";
inline constexpr std::string_view kPointToolAfter = "tool.after";
inline constexpr std::string_view kPointCompactionPrepare = "compaction.prepare";
inline constexpr std::string_view kPointCompactionComplete = "compaction.complete";
inline constexpr std::string_view kPointSessionStart = "session.start";
inline constexpr std::string_view kPointSessionEnd = "session.end";
inline constexpr std::string_view kPointSessionLoad = "session.load";
inline constexpr std::string_view kPointSessionSave = "session.save";
inline constexpr std::string_view kPointSessionRotate = "session.rotate";
inline constexpr std::string_view kPointFrontendEvent = "frontend.event";

// The replacement slots.
inline constexpr std::string_view kSlotContext = "context";
inline constexpr std::string_view kSlotProviderRequest = "provider_request";
inline constexpr std::string_view kSlotProviderResponse = "provider_response";
inline constexpr std::string_view kSlotPermission = "permission";
inline constexpr std::string_view kSlotCompaction = "compaction";
inline constexpr std::string_view kSlotSystemPrompt = "system_prompt";
inline constexpr std::string_view kSlotSessionPolicy = "session_policy";
inline constexpr std::string_view kSlotFrontendEvents = "frontend_events";

// The outcome of one chain run.
struct Result {
  bool blocked = false;
  std::string block_reason;          // credentials redacted
  std::optional<bool> permission;    // the first allow (true) or deny (false) ruling, which ends the chain
  std::vector<std::string> applied;  // extensions whose replacement was applied, in order
  std::vector<std::string> audit;    // texts to show the user
};

// ---------------------------------------------------------------------------
// Payloads. Every key except "request" and "messages" is left out when
// empty; "messages" is always written ([] when empty), so that an extension
// that returns what it got passes the presence check of its replacement.
//
// Validate checks a record decoded from an extension's replacement (never
// the host's own payloads) and gives the texts of decodePayload's checks.

struct InputPayload {
  std::string text;  // "text": the user's input
  Error Validate() const;
  bool operator==(const InputPayload&) const = default;
};
TW_JSON_RECORD(InputPayload, TW_JSON_FIELD(text, "text", json::OmitEmpty));

struct AgentStartPayload {
  std::string model;       // "model"
  int64_t tool_count = 0;  // "toolCount"
  std::string session_id;  // "sessionId"
  Error Validate() const;
  bool operator==(const AgentStartPayload&) const = default;
};
TW_JSON_RECORD(AgentStartPayload, TW_JSON_FIELD(model, "model", json::OmitEmpty),
               TW_JSON_FIELD(tool_count, "toolCount", json::OmitEmpty),
               TW_JSON_FIELD(session_id, "sessionId", json::OmitEmpty));

struct SystemPromptPayload {
  std::string prompt;          // "prompt"
  std::string workspace_root;  // "workspaceRoot"
  Error Validate() const;
  bool operator==(const SystemPromptPayload&) const = default;
};
TW_JSON_RECORD(SystemPromptPayload, TW_JSON_FIELD(prompt, "prompt", json::OmitEmpty),
               TW_JSON_FIELD(workspace_root, "workspaceRoot", json::OmitEmpty));

struct ContextPayload {
  std::vector<protocol::ProviderMessage> messages;  // "messages", always written
  // The messages, in the host's form, pass the model-transcript check.
  Error Validate() const;
  bool operator==(const ContextPayload&) const = default;
};
TW_JSON_RECORD(ContextPayload, TW_JSON_FIELD(messages, "messages", json::AlwaysList));

struct ProviderRequestPayload {
  protocol::ProviderRequest request;  // "request", always written
  Error Validate() const;
  bool operator==(const ProviderRequestPayload&) const = default;
};
TW_JSON_RECORD(ProviderRequestPayload, TW_JSON_FIELD(request, "request"));

struct ProviderResponsePayload {
  std::string text;                               // "text"
  std::string reasoning;                          // "reasoning"
  std::string signature;                          // "signature"
  std::vector<protocol::ProviderToolCall> calls;  // "calls"
  std::optional<protocol::ProviderUsage> usage;   // "usage"
  Error Validate() const;
  bool operator==(const ProviderResponsePayload&) const = default;
};
TW_JSON_RECORD(ProviderResponsePayload, TW_JSON_FIELD(text, "text", json::OmitEmpty),
               TW_JSON_FIELD(reasoning, "reasoning", json::OmitEmpty),
               TW_JSON_FIELD(signature, "signature", json::OmitEmpty), TW_JSON_FIELD(calls, "calls", json::OmitEmpty),
               TW_JSON_FIELD(usage, "usage", json::OmitEmpty));

struct ToolBeforePayload {
  std::string name;       // "name"
  std::string arguments;  // "arguments": the call's JSON text
  Error Validate() const;
  bool operator==(const ToolBeforePayload&) const = default;
};
TW_JSON_RECORD(ToolBeforePayload, TW_JSON_FIELD(name, "name", json::OmitEmpty),
               TW_JSON_FIELD(arguments, "arguments", json::OmitEmpty));

struct PermissionPayload {
  std::string name;           // "name"
  std::string arguments;      // "arguments"
  bool read_only = false;     // "readOnly"
  std::string host_decision;  // "hostDecision": "allow" or "deny"
  Error Validate() const;
  bool operator==(const PermissionPayload&) const = default;
};
TW_JSON_RECORD(PermissionPayload, TW_JSON_FIELD(name, "name", json::OmitEmpty),
               TW_JSON_FIELD(arguments, "arguments", json::OmitEmpty),
               TW_JSON_FIELD(read_only, "readOnly", json::OmitEmpty),
               TW_JSON_FIELD(host_decision, "hostDecision", json::OmitEmpty));

struct ToolAfterPayload {
  std::string name;       // "name"
  std::string arguments;  // "arguments"
  std::string result;     // "result"
  bool is_error = false;  // "isError"
  Error Validate() const;
  bool operator==(const ToolAfterPayload&) const = default;
};
TW_JSON_RECORD(ToolAfterPayload, TW_JSON_FIELD(name, "name", json::OmitEmpty),
               TW_JSON_FIELD(arguments, "arguments", json::OmitEmpty), TW_JSON_FIELD(result, "result", json::OmitEmpty),
               TW_JSON_FIELD(is_error, "isError", json::OmitEmpty));

struct CompactionPreparePayload {
  std::vector<protocol::ProviderMessage> messages;  // "messages", always written
  std::string guidance;                             // "guidance"
  Error Validate() const;
  bool operator==(const CompactionPreparePayload&) const = default;
};
TW_JSON_RECORD(CompactionPreparePayload, TW_JSON_FIELD(messages, "messages", json::AlwaysList),
               TW_JSON_FIELD(guidance, "guidance", json::OmitEmpty));

struct CompactionCompletePayload {
  std::string summary;  // "summary"
  Error Validate() const;
  bool operator==(const CompactionCompletePayload&) const = default;
};
TW_JSON_RECORD(CompactionCompletePayload, TW_JSON_FIELD(summary, "summary", json::OmitEmpty));

// The one record of the five session points.
struct SessionPayload {
  std::string session_path;  // "sessionPath"
  std::string phase;         // "phase": start, end, load, save or rotate
  Error Validate() const;
  bool operator==(const SessionPayload&) const = default;
};
TW_JSON_RECORD(SessionPayload, TW_JSON_FIELD(session_path, "sessionPath", json::OmitEmpty),
               TW_JSON_FIELD(phase, "phase", json::OmitEmpty));

struct FrontendEventPayload {
  std::string kind;    // "kind": the event's wire name
  std::string text;    // "text"
  std::string detail;  // "detail"
  Error Validate() const;
  bool operator==(const FrontendEventPayload&) const = default;
};
TW_JSON_RECORD(FrontendEventPayload, TW_JSON_FIELD(kind, "kind", json::OmitEmpty),
               TW_JSON_FIELD(text, "text", json::OmitEmpty), TW_JSON_FIELD(detail, "detail", json::OmitEmpty));

// The payload of a point; a dispatcher refuses one of the wrong type for
// the point.
using Payload =
    std::variant<AgentStartPayload, ContextPayload, ProviderRequestPayload, ProviderResponsePayload, ToolBeforePayload,
                 PermissionPayload, ToolAfterPayload, CompactionPreparePayload, CompactionCompletePayload, InputPayload,
                 SystemPromptPayload, SessionPayload, FrontendEventPayload>;

// The payload's JSON form, as extensions receive it.
tw::Result<std::string> EncodePayload(const Payload& payload);

// Nothing when the arguments text is empty or, trimmed, begins with "{"
// and is valid JSON; else "arguments must be a JSON object".
tw::Error validateArguments(std::string_view arguments);

// A replacement an extension sent for a point, decoded as a complete new
// record of the point's type (members it leaves out stay empty) and
// checked: "no payload DTO registered for %s", "replacement is empty",
// "replacement does not match the %s payload: <decoder error>" (members the
// record lacks are refused), "replacement contains trailing JSON", the
// record's Validate, and at a session point "phase %q does not match point
// %s". Never touches the caller's current payload.
tw::Result<Payload> decodePayload(std::string_view point, std::string_view replacement);

// ---------------------------------------------------------------------------
// Errors.

// A strategy blocked the point: "extension <plugin> blocked <point>: <reason>".
struct BlockError {
  std::string plugin;
  std::string point;
  std::string reason;

  std::string Text() const;
  tw::Error ToError() const;
};

// An extension failed: "extension <plugin> failed at <point>: <detail>".
tw::Error FailureError(std::string_view plugin, std::string_view point, std::string_view detail);
// An extension broke the contract:
// "extension <plugin> violated the intercept contract at <point>: <detail>".
tw::Error ViolationError(std::string_view plugin, std::string_view point, std::string_view detail);
// The audit text of an allow over a host deny.
std::string AllowOverDenyAudit(std::string_view plugin);

// ---------------------------------------------------------------------------
// The dispatcher.

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // Runs the point's interceptor chain over payload, which replacements
  // overwrite in place.
  virtual tw::Error Intercept(const Context& ctx, std::string_view point, Payload& payload, Result& out) = 0;
  // Lets the owner of slot, when there is one, replace payload; a block is
  // a BlockError.
  virtual tw::Error RunStrategy(const Context& ctx, std::string_view slot, std::string_view point,
                                Payload& payload) = 0;
  // Notifies the extensions registered at point (and the matching slot
  // owners) of the payload.
  virtual void Event(std::string_view point, const Payload& payload) = 0;
};

}  // namespace tw::extension::dispatch
