/*
 * Classifies a failed HTTP answer by its status, headers and body text. ResponseError drives the
 * rest: it tries the quota check, then the authentication statuses, then fills an APIError that is
 * either returned or offered to the more specific parsers. Text is matched on lower-cased copies,
 * while the errors keep the wording as received. The current time comes in as an argument, so
 * waits taken from HTTP dates can be reproduced.
 */
#include "provider/api_errors.h"

#include <time.h>

#include <array>
#include <cctype>
#include <charconv>
#include <chrono>

#include "base/json.h"
#include "base/strings.h"
#include "provider/limit_errors.h"

namespace tw::provider {

// The extern declaration in the header gives this const object external linkage; without it the
// name would be local to this file.
const tw::Error kErrNonStreamingEndpoint = tw::Error::Sentinel("endpoint returned a non-streaming response");

namespace {

constexpr size_t kMaxRequestPathBytes = 512;

// Searched for in a lower-cased body, so an entry with a capital letter would never match. The
// array size is written out and has to grow with the list; spare slots would be empty strings.
constexpr std::array<std::string_view, 10> kQuotaMarkers = {
    "insufficient_quota", "insufficient balance", "insufficient token quota",
    "out of budget",      "quota exceeded",       "freeusagelimiterror",
    "gousagelimiterror",  "creditserror",         "monthly usage limit reached",
    "available balance",
};

// The "code" (else "type") of {"error": {"code", "type", "message"}}; empty
// when the body does not decode in that shape.
std::string ErrorBodyCode(std::string_view body) {
  Result<json::Value> parsed = json::Value::Parse(body);
  if (!parsed.ok() || !parsed->IsObject()) return "";
  std::optional<json::Value> error = parsed->Find("error");
  if (!error || !error->IsObject()) return "";
  std::string code, type;
  // "message" is checked for its type although its text is not used:
  // {"error":{"code":"x","message":5}} gives an empty result, not "x". A null member counts as
  // absent.
  for (const char* key : {"code", "type", "message"}) {
    std::optional<json::Value> v = error->Find(key);
    if (!v || v->IsNull()) continue;
    if (!v->IsString()) return "";  // the shape does not decode: nothing is known
    if (std::string_view(key) == "code") code = std::string(v->AsString());
    if (std::string_view(key) == "type") type = std::string(v->AsString());
  }
  // An empty "code" is treated like a missing one, so {"code":"","type":"CreditsError"} gives
  // "CreditsError".
  return code.empty() ? type : code;
}

// The first non-empty trimmed value of the first header among names.
std::string FirstHeader(const ResponseHeaders& headers, std::initializer_list<std::string_view> names) {
  // The order of names decides, not the order of the headers: trace_id wins over x-trace-id even
  // when it arrives later. A blank value only ends the inner loop, so the next name is still
  // tried.
  for (std::string_view name : names) {
    for (const auto& [k, v] : headers) {
      if (!EqualFoldASCII(k, name)) continue;
      std::string_view trimmed = TrimSpace(v);
      if (!trimmed.empty()) return std::string(trimmed);
      break;  // the header's first value is the one that counts
    }
  }
  return "";
}

// Gives the first match untrimmed, and an empty string for a missing header as well as for an
// empty one.
std::string HeaderValue(const ResponseHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return "";
}

std::optional<WallTime> ParseHTTPDate(std::string_view text) {
  static constexpr std::array<const char*, 3> kLayouts = {
      "%a, %d %b %Y %H:%M:%S GMT",  // preferred fixed form
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  // strptime needs a terminating null, which a string_view does not promise.
  std::string s(text);
  for (const char* layout : kLayouts) {
    // A fresh zeroed record for each layout keeps fields from a half-matched layout out of the
    // next attempt.
    struct tm tm{};
    const char* end = strptime(s.c_str(), layout, &tm);
    if (end == nullptr || *end != '\0') continue;
    // timegm reads the fields as UTC. mktime would apply the local time zone and shift the result.
    time_t secs = timegm(&tm);
    if (secs == static_cast<time_t>(-1)) continue;
    return WallTime(std::chrono::seconds(secs));
  }
  return std::nullopt;
}

}  // namespace

bool RetryableStatus(int status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

Duration ParseRetryAfter(std::string_view header, WallTime now) {
  std::string_view v = TrimSpace(header);
  if (v.empty()) return Duration(0);
  bool digits = true;
  // isdigit is undefined for negative char values, hence the cast. A sign is not a digit, so "-5"
  // goes on to the date layouts, fits none and ends as 0.
  for (char c : v) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  if (digits) {
    int64_t secs = 0;
    // A number too large for int64_t is reported through ec and does not wrap. 9000000000 is still
    // accepted, 9000000001 gives 0.
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
    // Beyond what a duration holds the header is as good as malformed.
    if (ec != std::errc() || ptr != v.data() + v.size() || secs > 9'000'000'000LL) return Duration(0);
    return std::chrono::seconds(secs);
  }
  std::optional<WallTime> at = ParseHTTPDate(v);
  if (!at || *at <= now) return Duration(0);
  return std::chrono::duration_cast<Duration>(*at - now);
}

std::optional<QuotaError> QuotaErrorFromResponseWithIdentity(std::string_view provider, std::string_view display_name,
                                                             std::string_view protocol, int status,
                                                             std::string_view body) {
  std::string lower = ToLower(body);
  bool matched = false;
  for (std::string_view marker : kQuotaMarkers) {
    if (Contains(lower, marker)) {
      matched = true;
      break;
    }
  }
  // Either sign is enough: a 402 with an empty body counts, and so does a marker under another
  // status. A 429 that says "quota exceeded" therefore becomes a quota error and not a retryable
  // APIError.
  if (!matched && status != 402) return std::nullopt;
  QuotaError q;
  q.provider = std::string(provider);
  q.provider_display_name = std::string(display_name);
  q.protocol = std::string(protocol);
  q.status = status;
  // Taken from the body as received, not from the lower-cased copy, so the code keeps its
  // capitals.
  q.code = ErrorBodyCode(body);
  return q;
}

tw::Error ResponseError(const SendIdentity& identity, int status, const ResponseHeaders& headers, std::string_view body,
                        std::string_view request_path, WallTime now) {
  std::string_view trimmed = TrimSpace(body);
  if (std::optional<QuotaError> q = QuotaErrorFromResponseWithIdentity(identity.provider, identity.display_name,
                                                                       identity.protocol, status, body)) {
    return q->ToError();
  }
  // Reached only after the quota check, so a 401 whose body says "out of budget" is reported as
  // spent quota and not as a bad key.
  if (status == 401 || status == 403) {
    AuthError auth;
    auth.provider = identity.provider;
    auth.provider_display_name = identity.display_name;
    auth.protocol = identity.protocol;
    auth.key_env = identity.key_env;
    auth.key_source = identity.key_source;
    auth.status = status;
    auth.has_key = identity.has_key;
    auth.body = std::string(trimmed);
    return auth.ToError();
  }
  APIError api;
  api.retry_after = ParseRetryAfter(HeaderValue(headers, "Retry-After"), now);
  api.should_retry = HeaderValue(headers, "x-should-retry");
  api.provider = identity.provider;
  api.provider_display_name = identity.display_name;
  api.protocol = identity.protocol;
  api.status = status;
  api.body = std::string(trimmed);
  api.trace_id = FirstHeader(headers, {"trace_id", "trace-id", "x-trace-id"});
  api.request_path = std::string(request_path.substr(0, kMaxRequestPathBytes));
  // Retryable statuses leave here, before the body is parsed for limits; a 503 whose text
  // resembles a limit error stays an APIError.
  if (RetryableStatus(status)) return api.ToError();
  std::optional<APIError> wrapped = api;
  // The first parser that recognises the answer wins, so the order of these three lines is part of
  // the behaviour.
  if (std::optional<OutputLimitError> out = ParseOutputLimitError(wrapped)) return out->ToError();
  if (std::optional<ContextLimitError> ctx = ParseContextLimitError(wrapped)) return ctx->ToError();
  if (std::optional<ReasoningReplayError> replay = ParseReasoningReplayError(wrapped)) return replay->ToError();
  return api.ToError();
}

std::optional<ReasoningReplayError> ParseReasoningReplayError(const std::optional<APIError>& api) {
  if (!api || api->status != 400) return std::nullopt;
  std::string lower = ToLower(api->body);
  bool names_reasoning = Contains(lower, "content[].thinking") || Contains(lower, "reasoning_content") ||
                         Contains(lower, "reasoning_text");
  // Both parts are required: "reasoning_content is invalid" names the member but does not ask for
  // it back, so it gives nothing.
  if (!names_reasoning || !Contains(lower, "must be passed back")) return std::nullopt;
  return ReasoningReplayError{api};
}

}  // namespace tw::provider
