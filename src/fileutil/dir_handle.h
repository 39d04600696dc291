#pragma once

// A confined directory handle: an open directory inside which names are
// opened, inspected and listed so that nothing resolves outside it. Relative
// names may have several elements ("objects/ab/cd/x"); ".." elements, absolute
// names and symbolic links anywhere in the name are refused. On Linux the
// lookup is one openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); where that
// call is missing, each element is opened in turn with O_NOFOLLOW.
//
// The directory itself is opened through its path as given (a link in the
// root path is followed): only what lies beneath the root is confined.
// A handle is movable, not copyable, and safe to use from several threads.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "fileutil/unique_fd.h"

namespace tw::fileutil {

class DirHandle {
 public:
  DirHandle() = default;

  // Opens the directory at `path`; the platform's error ("open <path>: ...")
  // when it is missing or not a directory.
  static Result<DirHandle> Open(std::string_view path);

  // Opens `rel` beneath the directory with open(2) `flags` (O_CLOEXEC and
  // O_NOFOLLOW are always added) and `mode` for a created file. A name that
  // climbs out, is absolute or passes a symbolic link fails with "open
  // <dir>/<rel>: ..." ("path escapes directory", or the platform's error:
  // ELOOP or ENOTDIR for a link); a missing file keeps its not-exist identity.
  Result<UniqueFd> OpenFile(std::string_view rel, int flags, mode_t mode = 0) const;
  // The status of `rel` itself (a link is refused as in OpenFile).
  Result<struct stat> Stat(std::string_view rel) const;
  // The whole content of the regular file `rel`. The file is opened with
  // O_NONBLOCK, so a FIFO never waits for a writer; anything but a regular
  // file fails with "read <dir>/<rel>: not a regular file".
  Result<std::string> ReadFile(std::string_view rel) const;
  // The same, refusing a file of more than `max_bytes` bytes (kErrFileTooLarge,
  // before anything is read when its size shows it, else once the read passes
  // the limit). `st`, when given, receives the opened file's status.
  Result<std::string> ReadFileLimited(std::string_view rel, size_t max_bytes, struct stat* st = nullptr) const;
  // The names in the directory itself, "." and ".." left out, unsorted.
  Result<std::vector<std::string>> ListNames() const;
  // The directory `rel` beneath this one as a handle of its own, looked up as
  // in OpenFile; "." (or an empty name) is this directory again.
  Result<DirHandle> OpenDir(std::string_view rel) const;
  // The same, creating each missing element with `mode` (the umask applies)
  // one element at a time; an element that is a link or no directory fails
  // as in OpenFile, so nothing is created outside this directory.
  Result<DirHandle> MakeDirs(std::string_view rel, mode_t mode) const;

  // The status of `rel` without following a final symbolic link (a link is
  // reported as a link); links in the elements before it are refused as in
  // OpenFile. A missing entry keeps its not-exist identity.
  Result<struct stat> Lstat(std::string_view rel) const;
  // The status of the directory itself (its "." entry).
  Result<struct stat> SelfStat() const;
  // Makes the directory `rel` (its parent must exist) with `mode`; an existing
  // entry fails with the platform's error (Is(err, kErrExist)).
  Error MakeDir(std::string_view rel, mode_t mode) const;
  // Creates the regular file `rel` exclusively (O_CREAT | O_EXCL), write-only,
  // with `mode`; an existing name fails with Is(err, kErrExist).
  Result<UniqueFd> CreateExclusive(std::string_view rel, mode_t mode) const;
  // Removes the entry `rel` (a file or a link, never what a link points to).
  Error Unlink(std::string_view rel) const;

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  bool valid() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
  std::string path_;
};

// Whether two statuses denote the same file (same device and inode).
inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
// The modification time of a status in nanoseconds since the epoch.
int64_t ModTimeNanos(const struct stat& st);

// "file too large": a bounded read met more bytes than it takes.
extern const Error kErrFileTooLarge;

// Reads the whole of an open regular file of at most `max_bytes` bytes
// (errors as in DirHandle::ReadFileLimited; `display` names the file in
// them). `st` receives the file's status when given.
Result<std::string> ReadOpenedFileLimited(int fd, std::string_view display, size_t max_bytes,
                                          struct stat* st = nullptr);

namespace internal {
// Forces the element-by-element lookup even where openat2 exists.
void SetForceDirWalkForTest(bool force);
}  // namespace internal

}  // namespace tw::fileutil
