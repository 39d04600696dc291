#pragma once

// Opening a workspace file for reading without escaping the workspace root.

#include <string>
#include <string_view>

#include "base/result.h"
#include "fileutil/unique_fd.h"

namespace tw::fileutil {

// Opens the file named by `rel` (relative to `root`) read-only and returns the
// descriptor, which the caller owns. The file is guaranteed to lie inside the
// root even when the path or the root passes through symbolic links (a link
// inside the workspace to another place inside it is fine).
//
// Containment is checked before anything is opened: the path is resolved, the
// resolved file must lie beneath the resolved root, and it is then opened
// beneath the root's handle one element at a time without following links, so
// a FIFO, device or file outside the root is never opened, even under a race.
// After opening, the path is resolved again and must still name the opened
// file. The descriptor is opened with O_NONBLOCK (a FIFO inside the root does
// not wait for a writer), O_NOCTTY and O_CLOEXEC.
//
// Errors, exactly: "workspace root is empty", "path must be relative to the
// workspace", "path escapes the workspace", "open workspace root: ...",
// "stat workspace root: ...", "resolve workspace root: ...", "stat resolved
// workspace root: ...", "workspace root changed while file was being opened",
// "resolve workspace file: ...", "file resolves outside workspace root",
// "workspace path changed while it was being opened". A missing or unreadable
// target is reported with the platform's error unwrapped
// (Is(err, kErrNotExist), Is(err, kErrPermission)).
Result<UniqueFd> OpenFileBeneath(std::string_view root, std::string_view rel);

namespace internal {
// Trims and cleans a workspace-relative path; refuses empty, absolute and
// escaping paths.
Result<std::string> ConfinedRelativePath(std::string_view path);
}  // namespace internal

}  // namespace tw::fileutil
