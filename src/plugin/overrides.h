#pragma once

// The built-in treatment of two outside servers, and the process-wide cap on
// code-graph server processes. A server named "codegraph" (any case, blanks
// around) and the codebase-memory server get the workspace as their working
// directory when none is configured and run at lowered priority; the
// code-graph server's daemon also gets a short idle time-out. At most four
// code-graph servers run in one process at a time. Thread-safe.

#include <functional>
#include <string_view>

#include "base/result.h"
#include "plugin/spec.h"

namespace tw::plugin {

// The spec with the overrides applied; only Dir, Env and LowPriority ever
// change, and a spec that is neither server comes back unchanged.
Spec ApplyKnownOverrides(std::string_view workspace_root, Spec spec);

// The name trimmed equals "codegraph" ignoring case.
bool isCodeGraphSpecName(std::string_view name);
// The trimmed, lowered text without a final ".exe" and a registry namespace
// prefix ("<reverse-domain>/") is "codebase-memory", "codebase-memory-mcp" or
// begins with "codebase-memory-mcp@".
bool isCodebaseMemoryID(std::string_view text);
// The spec's name, the last path element of its command or any argument is
// a codebase-memory id.
bool isCodebaseMemorySpec(const Spec& spec);

// The maximum number of code-graph servers running at once.
inline constexpr int kCodeGraphCap = 4;

// Takes one code-graph slot. Fails at the cap with "codegraph: %d instances
// already running (cap %d); ..." and leaves the count as it was. The release
// function gives the slot back on its first call only; safe from any thread.
Result<std::function<void()>> acquireCodeGraphSlot();

}  // namespace tw::plugin
