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
inline constexpr std::string_view kPointAgentBeforeStart = "agent.before_start";
inline constexpr std::string_view kPointContextPrepare = "context.prepare";
inline constexpr std::string_view kPointProviderRequest = "provider.request";
inline constexpr std::string_view kPointProviderResponse = "provider.response";
inline constexpr std::string_view kPointToolBefore = "tool.before";
inline constexpr std::string_view kPointPermissionDecision = "permission.decision";
inline constexpr std::string_view kPointToolAfter = "tool.after";
inline constexpr std::string_view kPointCompactionPrepare = "compaction.prepare";
inline constexpr std::string_view kPointCompactionComplete = "compaction.complete";

// The replacement slots.
inline constexpr std::string_view kSlotContext = "context";
inline constexpr std::string_view kSlotProviderRequest = "provider_request";
inline constexpr std::string_view kSlotProviderResponse = "provider_response";
inline constexpr std::string_view kSlotPermission = "permission";
inline constexpr std::string_view kSlotCompaction = "compaction";

// The outcome of one chain run.
struct Result {
  bool blocked = false;
  std::string block_reason;          // credentials redacted
  std::optional<bool> permission;    // the first allow (true) or deny (false) ruling, which ends the chain
  std::vector<std::string> applied;  // extensions whose replacement was applied, in order
  std::vector<std::string> audit;    // texts to show the user
};

// ---------------------------------------------------------------------------
// Payloads. Every key except "request" is left out when empty.

struct AgentStartPayload {
  std::string model;       // "model"
  int64_t tool_count = 0;  // "toolCount"
  std::string session_id;  // "sessionId"
  bool operator==(const AgentStartPayload&) const = default;
};
TW_JSON_RECORD(AgentStartPayload, TW_JSON_FIELD(model, "model", json::OmitEmpty),
               TW_JSON_FIELD(tool_count, "toolCount", json::OmitEmpty),
               TW_JSON_FIELD(session_id, "sessionId", json::OmitEmpty));

struct ContextPayload {
  std::vector<protocol::ProviderMessage> messages;  // "messages"
  bool operator==(const ContextPayload&) const = default;
};
TW_JSON_RECORD(ContextPayload, TW_JSON_FIELD(messages, "messages", json::OmitEmpty));

struct ProviderRequestPayload {
  protocol::ProviderRequest request;  // "request", always written
  bool operator==(const ProviderRequestPayload&) const = default;
};
TW_JSON_RECORD(ProviderRequestPayload, TW_JSON_FIELD(request, "request"));

struct ProviderResponsePayload {
  std::string text;                               // "text"
  std::string reasoning;                          // "reasoning"
  std::string signature;                          // "signature"
  std::vector<protocol::ProviderToolCall> calls;  // "calls"
  std::optional<protocol::ProviderUsage> usage;   // "usage"
  bool operator==(const ProviderResponsePayload&) const = default;
};
TW_JSON_RECORD(ProviderResponsePayload, TW_JSON_FIELD(text, "text", json::OmitEmpty),
               TW_JSON_FIELD(reasoning, "reasoning", json::OmitEmpty),
               TW_JSON_FIELD(signature, "signature", json::OmitEmpty), TW_JSON_FIELD(calls, "calls", json::OmitEmpty),
               TW_JSON_FIELD(usage, "usage", json::OmitEmpty));

struct ToolBeforePayload {
  std::string name;       // "name"
  std::string arguments;  // "arguments": the call's JSON text
  bool operator==(const ToolBeforePayload&) const = default;
};
TW_JSON_RECORD(ToolBeforePayload, TW_JSON_FIELD(name, "name", json::OmitEmpty),
               TW_JSON_FIELD(arguments, "arguments", json::OmitEmpty));

struct PermissionPayload {
  std::string name;           // "name"
  std::string arguments;      // "arguments"
  bool read_only = false;     // "readOnly"
  std::string host_decision;  // "hostDecision": "allow" or "deny"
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
  bool operator==(const ToolAfterPayload&) const = default;
};
TW_JSON_RECORD(ToolAfterPayload, TW_JSON_FIELD(name, "name", json::OmitEmpty),
               TW_JSON_FIELD(arguments, "arguments", json::OmitEmpty), TW_JSON_FIELD(result, "result", json::OmitEmpty),
               TW_JSON_FIELD(is_error, "isError", json::OmitEmpty));

struct CompactionPreparePayload {
  std::vector<protocol::ProviderMessage> messages;  // "messages"
  std::string guidance;                             // "guidance"
  bool operator==(const CompactionPreparePayload&) const = default;
};
TW_JSON_RECORD(CompactionPreparePayload, TW_JSON_FIELD(messages, "messages", json::OmitEmpty),
               TW_JSON_FIELD(guidance, "guidance", json::OmitEmpty));

struct CompactionCompletePayload {
  std::string summary;  // "summary"
  bool operator==(const CompactionCompletePayload&) const = default;
};
TW_JSON_RECORD(CompactionCompletePayload, TW_JSON_FIELD(summary, "summary", json::OmitEmpty));

// The payload of a point; a dispatcher refuses one of the wrong type for
// the point.
using Payload =
    std::variant<AgentStartPayload, ContextPayload, ProviderRequestPayload, ProviderResponsePayload, ToolBeforePayload,
                 PermissionPayload, ToolAfterPayload, CompactionPreparePayload, CompactionCompletePayload>;

// The payload's JSON form, as extensions receive it.
tw::Result<std::string> EncodePayload(const Payload& payload);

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
