#pragma once

// Recovery classification of a failed model request: what kind of failure it
// was and whether sending the same request again may help.

#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace tw::provider {

// The failure of a provider that answered without any content.
extern const tw::Error kErrEmptyProviderResponse;  // "empty provider response"

struct RecoveryClassification {
  // "unknown", "quota", "auth", "limit", "protocol", "headers", "stream",
  // "empty" or "connect".
  std::string phase;
  int status = 0;    // status of the provider's answer, when known
  std::string code;  // provider error code, when known
  Duration retry_after{};
  bool retryable = false;  // the same request may be sent again
};

// Classifies err: cancellations and deadline expiries are "unknown" and never
// retryable; answers by status (408, 409, 429 and 5xx are retryable unless the
// provider said "x-should-retry: false"); broken streams, empty responses and
// connection resets are retryable. An error event inside a stream is
// "stream" with the provider's code (else its type), retryable when that
// names an overload, a rate limit or a fault of the server (or is a
// retryable HTTP status).
RecoveryClassification ClassifyRecovery(const tw::Error& err);

// Whether err is a transport failure worth another attempt: the end of
// input where more was due, a reset or aborted connection, or any failed
// network operation (time-outs included). False for success, cancellations,
// deadlines and kErrNonStreamingEndpoint.
bool IsConnReset(const tw::Error& err);

}  // namespace tw::provider
