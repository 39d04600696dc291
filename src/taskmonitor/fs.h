#pragma once

// File-system steps of the task store: link checks on the way to a task
// file, opens that never follow a link, the per-file exclusive lock, whole
// reads. Internal to the package.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "fileutil/unique_fd.h"

namespace tw::taskmonitor::internal {

// "task store path %q is a symlink".
Error SymlinkError(std::string_view path);
// A missing path passes; a link fails with SymlinkError.
Error RejectSymlink(const std::string& path);
// Every path from base (included) down to target (included).
Error RejectSymlinkChain(const std::string& base, const std::string& target);
// The store root of a project: the cleaned root joined with base_dir, with
// every directory below the project root checked for links.
Result<std::string> TaskRoot(std::string_view project_root, std::string_view base_dir);
// Creates dir (and parents), then sets its mode to 0700.
Error MakePrivateDir(const std::string& dir);

// open(2) with O_CLOEXEC and O_NOFOLLOW; a link in the final place fails
// with SymlinkError.
Result<fileutil::UniqueFd> OpenNoFollow(const std::string& path, int flags, int mode = 0600);
// The whole content of the file (not-found errors match kErrNotExist).
Result<std::string> ReadWholeFile(const std::string& path);
Result<std::string> ReadAll(int fd);
// Writes all of data.
Error WriteAll(int fd, std::string_view data, const std::string& path);

// An exclusive flock on its own open of a lock file (0600, created when
// missing), held until destroyed. Two holders in one process exclude each
// other as two processes do.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) = default;
  FileLock& operator=(FileLock&&) = default;
  ~FileLock();
  // Opens (failure: "open lock: ..." is up to the caller's wording) and locks.
  static Result<FileLock> Open(const std::string& path);
  Error Lock();
  // Releases the lock; the descriptor stays open until Close.
  Error Unlock();
  void Close() { fd_.Reset(); }
  int fd() const { return fd_.get(); }

 private:
  fileutil::UniqueFd fd_;
  bool locked_ = false;
};

}  // namespace tw::taskmonitor::internal
