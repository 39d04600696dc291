#pragma once

// Failure diagnostics: one stable, machine-readable classification of a
// failed model request, stored with interrupted turns and carried by
// turn-done events.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tw::provider {

// Kinds, in the order DiagnoseFailure tests them.
inline constexpr std::string_view kFailureCancelled = "cancelled";
inline constexpr std::string_view kFailureRecoveryWaitExhausted = "recovery_wait_exhausted";
inline constexpr std::string_view kFailureQuota = "quota";
inline constexpr std::string_view kFailureAuth = "auth";
inline constexpr std::string_view kFailureLimit = "limit";
inline constexpr std::string_view kFailureProtocol = "protocol";
inline constexpr std::string_view kFailureUpstreamReasonMissing = "upstream_reason_missing";
inline constexpr std::string_view kFailureTransportProtocol = "transport_protocol";
inline constexpr std::string_view kFailureTemporary = "temporary";
inline constexpr std::string_view kFailureRequest = "request";
inline constexpr std::string_view kFailureUnknown = "unknown";

struct FailureDiagnostic {
  std::string kind;                   // "kind", always written
  int status = 0;                     // "status"
  std::string trace_id;               // "traceId"
  std::string provider_id;            // "providerId"
  std::string provider_display_name;  // "providerDisplayName"
  std::string protocol;               // "protocol"
  std::string request_path;           // "requestPath"
  std::string transport_code;         // "transportCode"

  bool operator==(const FailureDiagnostic&) const = default;
};

TW_JSON_RECORD(FailureDiagnostic, TW_JSON_FIELD(kind, "kind"), TW_JSON_FIELD(status, "status", json::OmitEmpty),
               TW_JSON_FIELD(trace_id, "traceId", json::OmitEmpty),
               TW_JSON_FIELD(provider_id, "providerId", json::OmitEmpty),
               TW_JSON_FIELD(provider_display_name, "providerDisplayName", json::OmitEmpty),
               TW_JSON_FIELD(protocol, "protocol", json::OmitEmpty),
               TW_JSON_FIELD(request_path, "requestPath", json::OmitEmpty),
               TW_JSON_FIELD(transport_code, "transportCode", json::OmitEmpty));

// The diagnostic of err; nothing for success.
std::optional<FailureDiagnostic> DiagnoseFailure(const tw::Error& err);

// "Connection ID: <id>" and/or "Request path: <path>", one per line; empty
// for no diagnostic.
std::string FailureDiagnosticDetail(const std::optional<FailureDiagnostic>& diagnostic);

// True when err's chain holds an APIError with status 400 whose body is blank
// or a JSON object with no key but "model".
bool IsOpaqueBadRequest(const tw::Error& err);

}  // namespace tw::provider
