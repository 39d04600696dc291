#include "fileutil/open_beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/path.h"
#include "base/strings.h"
#include "fileutil/dir_handle.h"
#include "fileutil/slash_path.h"

namespace tw::fileutil {
namespace internal {

Result<std::string> ConfinedRelativePath(std::string_view path) {
  std::string clean = NormalizeSlashPath(TrimSpace(path));
  if (clean == "." || clean[0] == '/') return Error::New("path must be relative to the workspace");
  if (EscapesUpward(clean)) return Error::New("path escapes the workspace");
  return clean;
}

}  // namespace internal

namespace {

// realpath(3) as a Result; the error is the OS error of the path.
Result<std::string> Realpath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return ErrnoError("lstat", path, errno);
  return std::string(buf);
}

Error Changed() {
  return Error::New("workspace path changed while it was being opened");
}

// Opens `rel` (clean, relative, without links) beneath dirfd one element at
// a time, refusing to follow a link at any element.
Result<UniqueFd> OpenWalk(int dirfd, const std::string& rel, const std::string& display) {
  UniqueFd dir;
  int at = dirfd;
  size_t start = 0;
  while (true) {
    const size_t slash = rel.find('/', start);
    const bool last = slash == std::string::npos;
    const std::string elem = rel.substr(start, last ? std::string::npos : slash - start);
    const int flags = last ? (O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                           : (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int fd;
    do {
      fd = ::openat(at, elem.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      const int code = errno;
      // A link where the resolution saw none: something was swapped.
      if (code == ELOOP || (!last && code == ENOTDIR)) return Changed();
      return ErrnoError("open", display, code);
    }
    if (last) return UniqueFd(fd);
    dir = UniqueFd(fd);
    at = dir.get();
    start = slash + 1;
  }
}

// The root handle must still be the directory that the root resolves to.
Error CheckRoot(const std::string& root, const struct stat& root_st) {
  auto resolved = Realpath(root);
  if (!resolved.ok()) return Errorf("resolve workspace root: %w", resolved.error());
  struct stat st;
  if (::stat(resolved->c_str(), &st) != 0) {
    return Errorf("stat resolved workspace root: %w", ErrnoError("stat", *resolved, errno));
  }
  if (!SameFile(st, root_st)) return Error::New("workspace root changed while file was being opened");
  return Error();
}

struct Inside {
  std::string resolved;  // absolute, links resolved
  std::string rel;       // relative to the resolved root
};

// Resolves the joined path and checks that it lies beneath the resolved root.
Result<Inside> ResolveInside(const std::string& root, const std::string& joined) {
  auto resolved_root = Realpath(root);
  if (!resolved_root.ok()) return Errorf("resolve workspace root: %w", resolved_root.error());
  auto resolved = Realpath(joined);
  if (!resolved.ok()) {
    const int code = ErrnoOf(resolved.error());
    // The target itself is missing or unreadable: report it as opening would.
    if (code == ENOENT || code == EACCES || code == ENOTDIR) return ErrnoError("open", joined, code);
    return Errorf("resolve workspace file: %w", resolved.error());
  }
  auto rel = RelPath(*resolved_root, *resolved);
  if (!rel.ok() || internal::EscapesUpward(*rel)) return Error::New("file resolves outside workspace root");
  return Inside{*resolved, *rel};
}

}  // namespace

Result<UniqueFd> OpenFileBeneath(std::string_view root_in, std::string_view rel_in) {
  const std::string root = NormalizeSlashPath(TrimSpace(root_in));
  if (TrimSpace(root_in).empty() || root == ".") return Error::New("workspace root is empty");
  TW_ASSIGN_OR_RETURN(std::string rel, internal::ConfinedRelativePath(rel_in));

  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return Errorf("open workspace root: %w", ErrnoError("open", root, errno));
  struct stat root_st;
  if (::fstat(root_fd.get(), &root_st) != 0) return Errorf("stat workspace root: %w", ErrnoError("stat", root, errno));
  TW_TRY(CheckRoot(root, root_st));

  const std::string joined = JoinPath(root, rel);
  TW_ASSIGN_OR_RETURN(Inside inside, ResolveInside(root, joined));

  TW_ASSIGN_OR_RETURN(UniqueFd file, OpenWalk(root_fd.get(), inside.rel, joined));
  struct stat file_st;
  if (::fstat(file.get(), &file_st) != 0) return ErrnoError("stat", joined, errno);

  // The path may have been changed while it was opened: it must still name
  // the opened file, inside the root.
  TW_TRY(CheckRoot(root, root_st));
  TW_ASSIGN_OR_RETURN(Inside again, ResolveInside(root, joined));
  struct stat now_st;
  if (::stat(again.resolved.c_str(), &now_st) != 0) return ErrnoError("stat", again.resolved, errno);
  if (!SameFile(now_st, file_st)) return Changed();
  return file;
}

}  // namespace tw::fileutil
