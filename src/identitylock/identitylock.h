#pragma once

// The lock that the stores take on their lock files: the two-layer advisory
// lock of package filelock, keyed in-process by the lock path's physical
// identity. The lock file is opened under its absolute access path, while
// the in-process key is the path's identity key, so two spellings of one
// file (a symbolic link, another letter case on a case-insensitive volume)
// exclude each other within one process as well as between processes. After
// the lock is taken the identity is computed again, and a lock whose file
// changed identity meanwhile is given back.
//
// A relative lock path is taken relative to the current directory at the
// time of the call. No lock is held after any failure. Thread-safe.

#include <functional>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "filelock/filelock.h"

namespace tw::pathidentity {
class Volume;
}

namespace tw::identitylock {

using Mode = filelock::Mode;
using Release = filelock::Release;

// The very sentinel of package filelock: one comparison serves both.
inline const Error& kErrLockHeld = filelock::kErrLockHeld;

// Waits until the lock is taken or ctx ends.
Result<Release> AcquireMode(const Context& ctx, std::string_view path, Mode mode);

// Exclusive; the wait for the file lock is bounded by `timeout` (which must
// be positive: "external file lock timeout must be positive").
Result<Release> AcquireWithExternalTimeout(const Context& ctx, std::string_view path, Duration timeout);

// Never waits; a held lock fails with kErrLockHeld.
Result<Release> TryAcquireMode(std::string_view path, Mode mode);

namespace internal {

// The volume whose name folding decides the key (the system's by default).
void SetVolumeForTest(pathidentity::Volume* volume);
// Runs between the first resolution and the acquisition (nothing by default).
void SetAfterResolveHookForTest(std::function<void()> hook);

}  // namespace internal
}  // namespace tw::identitylock
