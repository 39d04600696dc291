#pragma once

// Values that a model request's context carries: the count of HTTP attempts
// spent on it, and the mark that the caller manages retries itself.

#include <cstdint>

#include "base/context.h"

namespace tw::provider {

// A context that carries an attempt counter: ctx itself when it already
// carries one (so nested callers share it), else a child with a fresh one.
Context WithRequestAttemptCounter(const Context& ctx);
// The attempts counted so far by the counter ctx carries; 0 without one.
int64_t RequestAttemptCount(const Context& ctx);
// Adds one attempt to the counter ctx carries, if any. Thread-safe.
void recordRequestAttempt(const Context& ctx);

// Marks that the caller manages retries, so that no inner layer makes a
// second request on its own after an output-limit refusal.
Context WithManagedRecovery(const Context& ctx);
bool ManagedRecovery(const Context& ctx);

}  // namespace tw::provider
