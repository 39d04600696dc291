#include "provider/recovery.h"

#include <algorithm>
#include <cerrno>

#include "base/context.h"
#include "base/json.h"
#include "netclient/http.h"
#include "provider/api_errors.h"
#include "provider/errors.h"
#include "provider/limit_errors.h"

namespace tw::provider {

const tw::Error kErrEmptyProviderResponse = tw::Error::Sentinel("empty provider response");

namespace {

// The code of an answer's body: {"error": {"code": ..., "type": ...}}.
std::string BodyCode(const std::string& body) {
  Result<json::Value> parsed = json::Value::Parse(body);
  if (!parsed.ok() || !parsed->IsObject()) return "";
  std::optional<json::Value> error = parsed->Find("error");
  if (!error || error->IsNull()) return "";
  if (!error->IsObject()) return "";
  std::string code, type;
  if (std::optional<json::Value> c = error->Find("code"); c && !c->IsNull()) {
    if (!c->IsString()) return "";
    code = std::string(c->AsString());
  }
  if (std::optional<json::Value> t = error->Find("type"); t && !t->IsNull()) {
    if (!t->IsString()) return "";
    type = std::string(t->AsString());
  }
  return code.empty() ? type : code;
}

bool RecoveryRetryableStatus(int status) {
  return status == 408 || status == 409 || status == 429 || (status >= 500 && status <= 599);
}

// The codes and types of stream error events that report a passing
// condition: the vendors' names for an overload, a rate limit, a time-out
// or a fault of their own, the conditions that the retryable statuses
// stand for. Gateways that give an HTTP status as the code are judged by it.
bool TransientStreamErrorCode(std::string_view code) {
  if (code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return RecoveryRetryableStatus((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
  }
  static constexpr std::string_view kTransient[] = {
      "overloaded_error", "api_error",  "rate_limit_error",    "timeout_error",
      "server_error",     "overloaded", "rate_limit_exceeded", "internal_server_error",
  };
  for (std::string_view t : kTransient) {
    if (code == t) return true;
  }
  return false;
}

}  // namespace

bool IsConnReset(const tw::Error& err) {
  if (!err || Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded) || Is(err, kErrNonStreamingEndpoint)) {
    return false;
  }
  if (Is(err, netclient::kErrEOF) || Is(err, netclient::kErrUnexpectedEOF)) return true;
  int code = ErrnoOf(err);
  if (code == ECONNRESET || code == ECONNABORTED) return true;
  // Any failed network operation (dial, lookup, read, write, TLS, HTTP/2),
  // time-outs included.
  return As<netclient::OpError>(err) != nullptr;
}

RecoveryClassification ClassifyRecovery(const tw::Error& err) {
  RecoveryClassification c;
  c.phase = "unknown";
  if (!err || Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded)) return c;
  if (const QuotaError* q = As<QuotaError>(err)) {
    c.phase = "quota";
    c.status = q->status;
    c.code = q->code;
    return c;
  }
  if (As<AuthError>(err) != nullptr) {
    c.phase = "auth";
    return c;
  }
  if (As<ContextLimitError>(err) != nullptr || As<OutputLimitError>(err) != nullptr) {
    c.phase = "limit";
    return c;
  }
  if (As<ReasoningReplayError>(err) != nullptr) {
    c.phase = "protocol";
    return c;
  }
  if (const APIError* api = As<APIError>(err)) {
    c.phase = "headers";
    c.status = api->status;
    c.retry_after = api->retry_after;
    c.code = BodyCode(api->body);
    c.retryable = RecoveryRetryableStatus(api->status) && api->should_retry != "false";
    return c;
  }
  if (const StreamEventError* ev = As<StreamEventError>(err)) {
    c.phase = "stream";
    c.code = ev->code.empty() ? ev->type : ev->code;
    c.retryable = TransientStreamErrorCode(ev->code) || TransientStreamErrorCode(ev->type);
    return c;
  }
  if (As<StreamInterruptedError>(err) != nullptr) {
    c.phase = "stream";
    c.retryable = true;
    return c;
  }
  if (Is(err, kErrEmptyProviderResponse)) {
    c.phase = "empty";
    c.retryable = true;
    return c;
  }
  if (IsConnReset(err)) {
    c.phase = "connect";
    c.retryable = true;
  }
  return c;
}

}  // namespace tw::provider
