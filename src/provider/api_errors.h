#pragma once

// Turning a model interface's non-200 answer into one typed error: quota,
// authentication, context or output limit, reasoning replay, or a plain
// APIError that carries what a caller needs to decide on a retry.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "provider/errors.h"

namespace tw::provider {

// "endpoint returned a non-streaming response": raised by the chat
// completions adapter when an endpoint answers a streaming request with a
// plain body. Final: IsConnReset is false for it.
extern const tw::Error kErrNonStreamingEndpoint;

// The identity of a connection as the sending layer reports it in errors.
struct SendIdentity {
  std::string provider;      // connection name
  std::string display_name;  // connection name for people
  std::string protocol;      // connection kind
  std::string key_env;       // variable that holds the key
  std::string key_source;    // where that variable was found
  bool has_key = false;
};

// Response headers, names as received.
using ResponseHeaders = std::vector<std::pair<std::string, std::string>>;

// True for 408, 429 and 500 to 599.
bool RetryableStatus(int status);

// The wait of a "Retry-After" header: whole seconds, or an HTTP date (the
// fixed GMT form, RFC 850, asctime) measured from now. Empty, malformed and
// past values give 0.
Duration ParseRetryAfter(std::string_view header, WallTime now);

// The QuotaError that an answer implies: its body names an exhausted
// balance or quota, or the status is 402. Code is the body's error "code",
// else its "type".
std::optional<QuotaError> QuotaErrorFromResponseWithIdentity(std::string_view provider, std::string_view display_name,
                                                             std::string_view protocol, int status,
                                                             std::string_view body);

// The typed error for a non-200 answer, in this order: QuotaError; AuthError
// for 401 and 403; APIError for 408, 429 and 5xx; else OutputLimitError,
// ContextLimitError or ReasoningReplayError when the answer parses as one,
// else APIError. `body` is the start of the body as read (trimmed here);
// `request_path` the escaped request path (cut to 512 bytes here).
tw::Error ResponseError(const SendIdentity& identity, int status, const ResponseHeaders& headers, std::string_view body,
                        std::string_view request_path, WallTime now);

// A ReasoningReplayError for a 400 answer whose body says that reasoning
// ("content[].thinking", "reasoning_content" or "reasoning_text") "must be
// passed back"; nothing otherwise.
std::optional<ReasoningReplayError> ParseReasoningReplayError(const std::optional<APIError>& api);

}  // namespace tw::provider
