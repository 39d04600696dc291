#pragma once

// Auxiliary model calls: one-shot answers (compaction summaries, web-search
// answers) that the caller needs whole or not at all, and whose retries it
// manages itself.

#include <memory>

#include "base/context.h"
#include "provider/provider.h"

namespace tw::provider {

// Runs request through the gated model call (StreamForModel), collects the
// whole response locally (at most 16 MiB of chunk text) and only then hands
// it over: first a usage chunk (the provider's last usage, or one marked
// unknown; RequestCount is the HTTP attempts spent, at least 1), then the
// collected chunks in arrival order. Every failure arrives as a usage chunk
// followed by one error chunk: a failed start, a provider error chunk
// ("auxiliary provider error" when it carries no error), more than 16 MiB
// ("auxiliary response exceeds local limit"), or an end without a done chunk
// (a StreamInterruptedError "unexpected_eof"). When ctx ends, the stream
// closes with nothing more. The provider call is always cancelled before
// anything is delivered. Returns at once; the work runs on the stream's own
// thread, which keeps `provider` alive.
ChunkStream StreamAuxiliary(const Context& ctx, std::shared_ptr<Provider> provider, Request request);

}  // namespace tw::provider
