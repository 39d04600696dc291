/*
 * Stores retry options in a Context and turns a failed attempt into the wait before the next one,
 * or nothing.
 */
#include "provider/status_retry.h"

#include "provider/recovery.h"

namespace tw::provider {

namespace {

inline const ContextKey<std::shared_ptr<const StatusRetryOptions>> kStatusRetryKey{"provider.status_retry"};

}  // namespace

Context WithStatusRetry(const Context& ctx, StatusRetryOptions options) {
  return WithValue(ctx, kStatusRetryKey, std::make_shared<const StatusRetryOptions>(std::move(options)));
}

const StatusRetryOptions* StatusRetryOf(const Context& ctx) {
  const std::shared_ptr<const StatusRetryOptions>* bound = ctx.Value(kStatusRetryKey);
  // The pointer is borrowed from the context's shared_ptr, so it must not outlive the binding.
  return bound == nullptr ? nullptr : bound->get();
}

std::optional<Duration> StatusRetryDelay(const tw::Error& err, int retry) {
  // Also keeps the shift below within 0 to 2.
  if (retry < 1 || retry > kStatusRetryMax) return std::nullopt;
  const RecoveryClassification c = ClassifyRecovery(err);
  // Only an answer with a status: a refused or broken connection is
  // reported as it is.
  if (c.phase != "headers" || !c.retryable || c.status == 0) return std::nullopt;
  // Exactly 60 seconds is still accepted.
  if (c.retry_after > kStatusRetryAfterLimit) return std::nullopt;
  if (c.retry_after > Duration::zero()) return c.retry_after;
  // Doubles per retry: retry 3 gives 1 << 2, so 4 s.
  return std::chrono::seconds(1) * (1 << (retry - 1));
}

}  // namespace tw::provider
