/*
 * Keeps a shared attempt counter and a boolean mark in a context, each under its own key. Derived
 * contexts find the same counter object, so attempts recorded deep inside a call are visible to
 * whoever installed it. The usage functions read that count at the end and leave the reported
 * number alone when it is zero.
 */
#include "provider/request_context.h"

#include <atomic>
#include <memory>

namespace tw::provider {
namespace {

using Counter = std::shared_ptr<std::atomic<int64_t>>;
// Value hands out a pointer to const, but the atomic behind the shared pointer can still be
// incremented through it.
const ContextKey<Counter> kAttemptCounterKey{"provider.request_attempts"};
const ContextKey<bool> kManagedRecoveryKey{"provider.managed_recovery"};

}  // namespace

Context WithRequestAttemptCounter(const Context& ctx) {
  if (ctx.Value(kAttemptCounterKey) != nullptr) return ctx;
  return WithValue(ctx, kAttemptCounterKey, std::make_shared<std::atomic<int64_t>>(0));
}

int64_t RequestAttemptCount(const Context& ctx) {
  const Counter* counter = ctx.Value(kAttemptCounterKey);
  return counter != nullptr ? (*counter)->load() : 0;
}

void recordRequestAttempt(const Context& ctx) {
  if (const Counter* counter = ctx.Value(kAttemptCounterKey)) (*counter)->fetch_add(1);
}

Context WithIndependentRequestAttemptCounter(const Context& ctx) {
  return WithValue(ctx, kAttemptCounterKey, std::make_shared<std::atomic<int64_t>>(0));
}

void ApplyRequestAttemptCount(const Context& ctx, Usage* usage) {
  if (usage == nullptr) return;
  int64_t n = RequestAttemptCount(ctx);
  if (n > 0) usage->request_count = n;
}

std::optional<Usage> UsageWithRequestAttemptCount(const Context& ctx, const Usage* usage) {
  int64_t n = RequestAttemptCount(ctx);
  if (usage == nullptr) {
    if (n <= 0) return std::nullopt;
    Usage u;
    u.unknown = true;
    u.request_count = n;
    return u;
  }
  Usage u = *usage;
  if (n > 0) u.request_count = n;
  return u;
}

Context WithManagedRecovery(const Context& ctx) {
  return WithValue(ctx, kManagedRecoveryKey, true);
}

bool ManagedRecovery(const Context& ctx) {
  const bool* mark = ctx.Value(kManagedRecoveryKey);
  return mark != nullptr && *mark;
}

}  // namespace tw::provider
