#pragma once

// Confined access to workspace files. Path checks turn a stored or given
// path into a clean absolute one and refuse paths that leave the workspace
// root or pass through a symbolic link beneath it. The confined operations
// open the root once and walk to the target one directory handle at a time,
// never following a link, so a link planted after a check cannot redirect
// them. With an empty root every operation is the ordinary path-based call.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "fileutil/unique_fd.h"

namespace tw::checkpoint {

// "workspace path contains symbolic link"; path checks wrap it with the
// offending path.
extern const Error errWorkspaceSymlink;

// The path relative to the root ("." for the root); fails with "checkpoint
// path %q escapes workspace %q" when it leaves the root.
Result<std::string> workspaceRelative(std::string_view root, std::string_view path);
// The components of a relative path, first to last; "." gives none.
std::vector<std::string> splitLocalPath(std::string_view rel);
// Refuses escaping paths and symbolic links beneath the root.
Error validateWorkspacePath(std::string_view root, std::string_view path);
// Joins a relative path to the root, cleans it and validates it.
Result<std::string> safePath(std::string_view root, std::string_view path);

// The open parent directory of path, confined to root, and the last
// component. With create, missing directories on the way are made (0755).
struct ConfinedParent {
  fileutil::UniqueFd dir;
  std::string name;
};
Result<ConfinedParent> secureOpenParent(std::string_view root, std::string_view path, bool create);
// Opens the final component read-only without following a link. Named pipes
// and devices are refused ("not a regular file or directory") so that
// opening and reading can never block.
Result<fileutil::UniqueFd> secureOpenWorkspaceFile(std::string_view root, std::string_view path);
Result<std::string> secureReadFile(std::string_view root, std::string_view path);
Result<bool> securePathExists(std::string_view root, std::string_view path);
// Creates a new file (never replacing one) with the content, flushed to
// stable storage; a failure leaves no file behind.
Error secureWriteNew(std::string_view root, std::string_view path, std::string_view data, mode_t perm);
// The same, not flushed: the caller flushes it (FlushBatch) before anything
// relies on it.
Error secureWriteNewUnflushed(std::string_view root, std::string_view path, std::string_view data, mode_t perm);

// Files written without a flush and made durable together, with the
// directory entries that name them.
class FlushBatch {
 public:
  void Add(std::string path) { paths_.push_back(std::move(path)); }
  bool empty() const { return paths_.empty(); }
  // Flushes every file added so far and forgets them; the first failure is
  // returned after all were tried.
  Error Flush();
  static constexpr size_t kFlushThreads = 8;

 private:
  std::vector<std::string> paths_;
};
Error secureRename(std::string_view root, std::string_view oldpath, std::string_view newpath);
// Removes a non-directory entry (a link is removed as a link).
Error secureRemove(std::string_view root, std::string_view path);
Error secureChmod(std::string_view root, std::string_view path, mode_t mode);
Error writeNewFile(std::string_view path, std::string_view data, mode_t perm);

namespace internal {
// Runs inside secureOpenParent after the path checks and before the root is
// opened; tests swap directories for links here.
void SetConfinedActHook(std::function<void()> hook);
}  // namespace internal

}  // namespace tw::checkpoint
