#pragma once

// Writer exclusion of a session directory: at most one writer at a time in
// the whole machine. Two exclusive advisory locks (identity-keyed file locks),
// held from the writer's open until its store closes:
//   - the ownership lock "." + <dir name> + ".ownership.lock" in the parent
//     directory (a digest stands for a name too long to fit), also taken by
//     deletion, purge and export;
//   - the writer lock "writer.lock" inside the directory;
// and a process-wide registry of the writers this process holds, keyed by the
// directory's absolute, cleaned path. Lock files are never removed.

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::session {

// Runs its body once however often it is called.
using WriterRelease = std::function<void()>;

std::string directoryOwnershipPath(std::string_view session_dir);
std::string writerOwnershipKey(std::string_view session_dir);
bool writerHeldLocally(std::string_view key);
// False for a blank path.
bool WriterHeldByCurrentRuntime(std::string_view session_dir);
// Whether some process, this one included, holds the writer of the session
// directory: this process's registry first, then a try of "writer.lock"
// without waiting (released at once) under the registry's mutex, so that a
// probe never races this process's own acquisitions. A directory without
// "manifest.json" or "writer.lock" has no writer; a lock that cannot be
// taken for any reason counts as held. False for a blank path.
bool ProbeWriterHeld(std::string_view session_dir);

// Takes both locks. A writer already held by this process fails at once with
// the lock-held error ("file lock held"), as does a held ownership lock; the
// writer lock is tried six times 10 ms apart. Nothing stays held on failure.
Result<WriterRelease> acquireSessionWriter(std::string_view session_dir);
Result<WriterRelease> acquireWriterLock(std::string_view session_dir, std::string_view key);

}  // namespace tw::session
