#pragma once

// Retries of a model request that the provider refused with a status worth
// sending the same request again for (408, 409, 429 and 5xx, unless it said
// "x-should-retry: false"). The sending layer never waits between attempts;
// the owner of a model call opts in by binding StatusRetryOptions to the
// call's context, and StreamForModel (request_gate.h) then waits and sends
// again while the rules below allow it. Only a refusal at the start of a
// response is retried: nothing of the answer has reached the caller then.

#include <functional>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tw::provider {

// Retries after the first attempt, at most.
inline constexpr int kStatusRetryMax = 3;
// A Retry-After longer than this is not waited for: the failure is
// reported at once, with the provider's own words about the wait.
inline constexpr Duration kStatusRetryAfterLimit = std::chrono::seconds(60);

// One wait before a retry, as told to the call's owner before it begins.
struct StatusRetryWait {
  int retry = 0;  // the retry about to be made, from 1
  int max = kStatusRetryMax;
  int status = 0;            // the status of the refused attempt
  Duration wait{};           // how long the wait lasts
  WallTime next_attempt_at;  // when the next attempt starts
  tw::Error err;             // the refusal being retried
};

struct StatusRetryOptions {
  // The clock the waits run on; RealClock when null. Must outlive the call.
  Clock* clock = nullptr;
  // Told of each wait before it starts, on the caller's thread.
  std::function<void(const StatusRetryWait&)> on_wait;
};

// A context whose model calls through StreamForModel retry refused statuses.
Context WithStatusRetry(const Context& ctx, StatusRetryOptions options);
// The options bound to ctx, or null.
const StatusRetryOptions* StatusRetryOf(const Context& ctx);

// The wait before retry number `retry` (from 1) of a request that failed
// with err; none when err is not a retryable status refusal, when the
// retries are spent, or when the provider asked for a wait above
// kStatusRetryAfterLimit. The provider's Retry-After is used when it gave
// one; otherwise 1 s, 2 s, 4 s.
std::optional<Duration> StatusRetryDelay(const tw::Error& err, int retry);

}  // namespace tw::provider
