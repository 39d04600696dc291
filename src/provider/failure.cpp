/*
 * Reduces an error chain to one FailureDiagnostic. DiagnoseFailure first gathers identity, status,
 * trace id and path from the records it finds, then runs an ordered list of tests in which the
 * first match sets the kind. The later tests rely on IsOpaqueBadRequest, HTTP2TransportCode and
 * ClassifyRecovery, so changing their order changes the kinds that are stored.
 */
#include "provider/failure.h"

#include "base/context.h"
#include "base/strings.h"
#include "provider/errors.h"
#include "provider/limit_errors.h"
#include "provider/recovery.h"

namespace tw::provider {
namespace {

bool ValidTraceID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<FailureDiagnostic> DiagnoseFailure(const tw::Error& err) {
  if (!err) return std::nullopt;
  FailureDiagnostic d;
  d.kind = kFailureUnknown;
  // Identity sources overwrite each other in turn: RequestFailure, QuotaError, APIError, and
  // finally AuthError if the auth branch below is taken. Each replaces all three fields, even with
  // empty ones.
  if (const RequestFailure* rf = As<RequestFailure>(err)) {
    d.provider_id = rf->identity.provider;
    d.provider_display_name = rf->identity.display_name;
    d.protocol = rf->identity.protocol;
  }
  const QuotaError* quota = As<QuotaError>(err);
  if (quota != nullptr) {
    d.provider_id = quota->provider;
    d.provider_display_name = quota->provider_display_name;
    d.protocol = quota->protocol;
  }
  if (const APIError* api = As<APIError>(err)) {
    d.status = api->status;
    d.provider_id = api->provider;
    d.provider_display_name = api->provider_display_name;
    d.protocol = api->protocol;
    // The empty test must precede front(), which is undefined on an empty string. A slash plus 511
    // bytes passes; one byte more drops the path.
    if (!api->request_path.empty() && api->request_path.size() <= 512 && api->request_path.front() == '/') {
      d.request_path = api->request_path;
    }
    if (ValidTraceID(api->trace_id)) d.trace_id = api->trace_id;
  }

  // Cancellation outranks everything else, yet the fields gathered above stay: a cancelled turn
  // with a 500 answer still reports status 500.
  if (Is(err, kErrCanceled)) {
    d.kind = kFailureCancelled;
  } else if (As<RecoveryWaitExhaustedError>(err) != nullptr) {
    d.kind = kFailureRecoveryWaitExhausted;
  } else if (quota != nullptr) {
    d.kind = kFailureQuota;
    d.status = quota->status;
  } else if (const AuthError* auth = As<AuthError>(err)) {
    d.kind = kFailureAuth;
    d.status = auth->status;
    d.provider_id = auth->provider;
    d.provider_display_name = auth->provider_display_name;
    d.protocol = auth->protocol;
  } else if (As<ContextLimitError>(err) != nullptr || As<OutputLimitError>(err) != nullptr) {
    d.kind = kFailureLimit;
  } else if (As<ReasoningReplayError>(err) != nullptr) {
    // Tested ahead of the checks on plain 400 answers, because a replay error carries the rejected
    // APIError in its chain.
    d.kind = kFailureProtocol;
  } else if (IsOpaqueBadRequest(err)) {
    d.kind = kFailureUpstreamReasonMissing;
  } else if (std::string code = HTTP2TransportCode(err); !code.empty()) {
    d.kind = kFailureTransportProtocol;
    d.transport_code = code;
  } else if (ClassifyRecovery(err).retryable) {
    // Precedes the 4xx test, so a retryable 429 becomes temporary and not request.
    d.kind = kFailureTemporary;
  } else if (const APIError* api = As<APIError>(err); api != nullptr && api->status >= 400 && api->status <= 499) {
    d.kind = kFailureRequest;
  }
  return d;
}

std::string FailureDiagnosticDetail(const std::optional<FailureDiagnostic>& diagnostic) {
  if (!diagnostic) return "";
  std::string out;
  if (!diagnostic->provider_id.empty()) out = "Connection ID: " + diagnostic->provider_id;
  if (!diagnostic->request_path.empty()) {
    if (!out.empty()) out += "\n";
    out += "Request path: " + diagnostic->request_path;
  }
  return out;
}

bool IsOpaqueBadRequest(const tw::Error& err) {
  const APIError* api = As<APIError>(err);
  if (api == nullptr || api->status != 400) return false;
  std::string_view body = TrimSpace(api->body);
  if (body.empty()) return true;
  Result<json::Value> parsed = json::Value::Parse(body);
  if (!parsed.ok() || !parsed->IsObject()) return false;
  // "{}" has no keys to fail on and counts as opaque, while {"error":...} does not.
  for (size_t i = 0; i < parsed->size(); ++i) {
    if (parsed->KeyAt(i) != "model") return false;
  }
  return true;
}

TW_JSON_DEFINE(FailureDiagnostic);

}  // namespace tw::provider
