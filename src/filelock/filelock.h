#pragma once

// Advisory locks that serialise work on shared files between processes and
// between threads of one process. A lock has two layers, always taken in this
// order and released in reverse: an in-process readers-writer lock found by a
// string key, then a flock(2) lock on a lock file. The lock file is created
// (mode 0600) when missing, never read, written or removed; its directory
// must exist. Waiting writers take precedence over new readers.
//
// Every acquisition returns a release function that is safe to call more than
// once (only the first call acts). Locks bind only processes that use the
// same lock files through this package. Thread-safe.

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace tw::filelock {

enum class Mode : int {
  kExclusive = 0,
  kShared = 1,  // any value other than kShared behaves as exclusive
};

// "file lock held": the lock is held by someone else.
extern const Error kErrLockHeld;

// Releases a held lock; idempotent.
using Release = std::function<void()>;

// Exclusive lock keyed by the canonical path (trimmed, absolute against the
// current directory, cleaned; links are not resolved). Waits until the lock
// is taken or ctx ends ("acquire file lock: <ctx error>").
Result<Release> Acquire(const Context& ctx, std::string_view path);

// Lock in `mode` under the in-process `key` (several lock files may share a
// key); waits like Acquire. An empty key fails with "file lock local key is empty".
Result<Release> AcquireModeWithKey(const Context& ctx, std::string_view path, std::string_view key, Mode mode);

// Exclusive lock whose wait for the file lock (not for the in-process lock)
// is bounded by `timeout` instead of ctx: it then fails with "acquire file
// lock: context deadline exceeded" (Is(err, kErrDeadlineExceeded)).
// A timeout <= 0 fails with "external file lock timeout must be positive".
Result<Release> AcquireWithExternalTimeout(const Context& ctx, std::string_view path, Duration timeout);
Result<Release> AcquireWithExternalTimeoutAndKey(const Context& ctx, std::string_view path, std::string_view key,
                                                 Duration timeout);

// Takes the lock at once or fails with kErrLockHeld itself (not wrapped);
// never waits. Other failures: "try acquire file lock: <cause>".
Result<Release> TryAcquireModeWithKey(std::string_view path, std::string_view key, Mode mode);

// The file lock is polled at this interval while another process holds it.
inline constexpr std::chrono::milliseconds kPollInterval{20};

namespace internal {

// The waiting acquisition behind the public forms, with an injectable clock
// for the poll and the external timeout. A zero timeout means none.
Result<Release> AcquireWithKey(const Context& ctx, std::string_view path, std::string_view key, Duration timeout,
                               Mode mode, Clock& clock);

// Number of in-process keys that have holders or waiters.
size_t LocalEntryCount();

}  // namespace internal
}  // namespace tw::filelock
