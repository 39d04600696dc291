#pragma once

// Values that a model request's context carries: the count of HTTP attempts
// spent on it, and the mark that the caller manages retries itself.

#include <cstdint>
#include <optional>

#include "base/context.h"
#include "provider/usage.h"

namespace tw::provider {

// A context that carries an attempt counter: ctx itself when it already
// carries one (so nested callers share it), else a child with a fresh one.
Context WithRequestAttemptCounter(const Context& ctx);
// The attempts counted so far by the counter ctx carries; 0 without one.
int64_t RequestAttemptCount(const Context& ctx);
// Adds one attempt to the counter ctx carries, if any. Thread-safe.
void recordRequestAttempt(const Context& ctx);
// A child of ctx with a fresh counter that hides any counter further out,
// for calls whose requests must not count towards the surrounding turn.
Context WithIndependentRequestAttemptCounter(const Context& ctx);

// Sets usage->request_count to the count when usage is present and the
// count is above 0.
void ApplyRequestAttemptCount(const Context& ctx, Usage* usage);
// A copy of usage whose request_count is the count when that is above 0.
// Without a usage: a usage marked unknown carrying the count, or nothing
// when the count is 0.
std::optional<Usage> UsageWithRequestAttemptCount(const Context& ctx, const Usage* usage);

// Marks that the caller manages retries, so that no inner layer makes a
// second request on its own after an output-limit refusal.
Context WithManagedRecovery(const Context& ctx);
bool ManagedRecovery(const Context& ctx);

}  // namespace tw::provider
