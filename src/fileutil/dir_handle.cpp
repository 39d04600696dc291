/*
 * Opens, reads, lists, creates and removes names beneath a directory that is already open,
 * resolving them against a descriptor, so renaming that directory does not redirect a handle.
 * OpenFile cleans a name lexically, then looks it up with openat2 or element by element; Stat, the
 * reads, CreateExclusive and OpenDir for a subdirectory go through it. Lstat, MakeDir and Unlink
 * instead open the parent as a handle and give one last element to an *at call. path_ serves error
 * texts and the paths of derived handles, not later lookups. Two process-wide atomics decide which
 * lookup runs.
 */
#include "fileutil/dir_handle.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/path.h"
#include "base/strings.h"
#include "fileutil/slash_path.h"

namespace tw::fileutil {
namespace internal {
namespace {
std::atomic<bool> force_walk{false};
}
// Flip this only while no lookup is running: OpenFile loads the flag twice in one call and expects
// the same answer both times.
void SetForceDirWalkForTest(bool force) {
  force_walk.store(force);
}
}  // namespace internal

namespace {

// Set on the first ENOSYS and not cleared afterwards, so later opens in the process skip a system
// call the kernel does not have.
std::atomic<bool> openat2_missing{false};

// A clean relative name without "..", or an error.
Result<std::string> CleanRelative(std::string_view rel, const std::string& display) {
  std::string clean = NormalizeSlashPath(rel);
  // "." is refused too, so callers that accept the directory itself must test IsSelf before they
  // get here.
  if (clean.empty() || clean == "." || clean[0] == '/' || internal::EscapesUpward(clean)) {
    return Errorf("open %s: path escapes directory", display);
  }
  return clean;
}

int OpenAt2(int dirfd, const std::string& rel, int flags, mode_t mode) {
  struct open_how how;
  // The kernel takes the struct's size as its version and rejects nonzero fields it does not know,
  // so whatever is not set below has to be zero.
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags);
  // openat2 fails with EINVAL on a nonzero mode when the flags cannot create a file, whereas
  // openat just ignores it.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd;
  // EAGAIN is openat2's temporary failure when a concurrent rename or mount keeps it from proving
  // that the lookup stayed beneath dirfd, so it is retried like EINTR.
  do {
    fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return static_cast<int>(fd);
}

// Each element in turn, never following a link.
int OpenWalk(int dirfd, const std::string& rel, int flags, mode_t mode) {
  // Owns only the intermediate directories opened here. The caller's dirfd is used through the
  // bare integer `at` and stays the caller's to close.
  UniqueFd dir;
  int at = dirfd;
  size_t start = 0;
  while (true) {
    const size_t slash = rel.find('/', start);
    // No slash is left, so this is the last element, and only it gets the caller's flags and mode.
    // For "a/b/file" the loop opens "a", then "b" relative to it, and arrives here with start at
    // 4. O_NOFOLLOW must already be in flags, as OpenFile ensures.
    if (slash == std::string::npos) {
      int fd;
      do {
        fd = ::openat(at, rel.c_str() + start, flags, mode);
      } while (fd < 0 && errno == EINTR);
      return fd;
    }
    const std::string elem = rel.substr(start, slash - start);
    int fd;
    do {
      // O_PATH needs no read permission on an intermediate directory; search permission is enough
      // to go on from it.
      fd = ::openat(at, elem.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      // O_PATH|O_NOFOLLOW on a link opens the link itself; O_DIRECTORY makes it ENOTDIR.
      return -1;
    }
    dir = UniqueFd(fd);
    at = dir.get();
    start = slash + 1;
  }
}

bool IsSelf(std::string_view rel) {
  return NormalizeSlashPath(rel) == ".";
}

}  // namespace

Result<DirHandle> DirHandle::Open(std::string_view path) {
  DirHandle h;
  // Copied before the open because a string_view need not end in a NUL, which c_str() guarantees.
  h.path_ = std::string(path);
  int fd;
  do {
    fd = ::open(h.path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoError("open", h.path_, errno);
  h.fd_ = UniqueFd(fd);
  return h;
}

Result<UniqueFd> DirHandle::OpenFile(std::string_view rel, int flags, mode_t mode) const {
  const std::string display = JoinPath(path_, rel);
  if (!fd_.valid()) return Errorf("open %s: %w", display, ErrnoError("open", "", EBADF));
  TW_ASSIGN_OR_RETURN(std::string clean, CleanRelative(rel, display));
  flags |= O_CLOEXEC | O_NOFOLLOW;
  int fd = -1;
  // Without openat2, or with the walk forced, fd stays -1 and the condition further down starts
  // the walk.
  if (!internal::force_walk.load() && !openat2_missing.load()) {
    fd = OpenAt2(fd_.get(), clean, flags, mode);
    if (fd < 0 && errno == ENOSYS) openat2_missing.store(true);
  }
  // Other openat2 failures, such as ENOENT or ELOOP, do not lead to the walk by themselves; they
  // are reported from errno below.
  if (fd < 0 && (internal::force_walk.load() || openat2_missing.load())) fd = OpenWalk(fd_.get(), clean, flags, mode);
  if (fd < 0) return ErrnoError("open", display, errno);
  return UniqueFd(fd);
}

Result<struct stat> DirHandle::Stat(std::string_view rel) const {
  // O_PATH yields a descriptor that fstat accepts without needing read permission on the file, and
  // without opening a device or FIFO for I/O.
  TW_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(rel, O_PATH));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return ErrnoError("stat", JoinPath(path_, rel), errno);
  return st;
}

const Error kErrFileTooLarge = Error::Sentinel("file too large");

// Reads from the descriptor's current offset and neither rewinds nor closes it; the caller keeps
// ownership.
Result<std::string> ReadOpenedFileLimited(int fd, std::string_view display, size_t max_bytes, struct stat* st_out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrnoError("stat", display, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("read %s: not a regular file", display);
  // Filled before the size check, so a caller also gets the status of a file refused as too large,
  // but not of one that is not regular.
  if (st_out != nullptr) *st_out = st;
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > max_bytes) {
    return Errorf("read %s: %w", display, kErrFileTooLarge);
  }
  std::string out;
  // The size is only a hint for the allocation. A file may report 0 and still have content, or
  // change while it is read, so the loop runs until read returns 0.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", display, errno);
    }
    if (n == 0) break;
    // Checked before appending, so `out` never grows past the limit. With max_bytes 100000 and a
    // file growing during the read, a first chunk of 65536 is kept, and a second full one fails
    // because 131072 exceeds the limit. Exactly max_bytes is accepted.
    if (out.size() + static_cast<size_t>(n) > max_bytes) return Errorf("read %s: %w", display, kErrFileTooLarge);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> DirHandle::ReadFile(std::string_view rel) const {
  return ReadFileLimited(rel, std::numeric_limits<size_t>::max());
}

Result<std::string> DirHandle::ReadFileLimited(std::string_view rel, size_t max_bytes, struct stat* st) const {
  // O_NONBLOCK matters only for the open itself, which could otherwise wait on a FIFO before the
  // regular-file check is reached. O_NOCTTY keeps a terminal from becoming the controlling one.
  TW_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(rel, O_RDONLY | O_NOCTTY | O_NONBLOCK));
  return ReadOpenedFileLimited(fd.get(), JoinPath(path_, rel), max_bytes, st);
}

Result<std::vector<std::string>> DirHandle::ListNames() const {
  if (!fd_.valid()) return ErrnoError("readdir", path_, EBADF);
  // Opening "." again gives this listing its own read position. A dup of fd_ would share one
  // offset, so a second or concurrent listing would start wherever the other had got to.
  int fd = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path_, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // Saved because close may overwrite errno. A failed fdopendir has not taken the descriptor
    // over, so it is closed by hand; after success closedir closes it.
    const int code = errno;
    ::close(fd);
    return ErrnoError("readdir", path_, code);
  }
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on each pass because the calls in the loop body may have set it.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int code = errno;
      ::closedir(d);
      if (code != 0) return ErrnoError("readdir", path_, code);
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  return names;
}

Result<DirHandle> DirHandle::OpenDir(std::string_view rel) const {
  DirHandle h;
  // OpenFile refuses ".", so this directory is reopened separately below, which gives the new
  // handle a descriptor and lifetime of its own.
  if (!IsSelf(rel)) {
    TW_ASSIGN_OR_RETURN(h.fd_, OpenFile(rel, O_RDONLY | O_DIRECTORY));
    h.path_ = JoinPath(path_, rel);
    return h;
  }
  if (!fd_.valid()) return ErrnoError("open", path_, EBADF);
  int fd;
  do {
    fd = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoError("open", path_, errno);
  h.fd_ = UniqueFd(fd);
  h.path_ = path_;
  return h;
}

Result<DirHandle> DirHandle::MakeDirs(std::string_view rel, mode_t mode) const {
  Result<DirHandle> existing = OpenDir(rel);
  // Only ENOENT means that something may be missing and can be made; an escape, a link or an
  // invalid handle is returned as it is.
  if (existing.ok() || ErrnoOf(existing.error()) != ENOENT) return existing;
  TW_ASSIGN_OR_RETURN(std::string clean, CleanRelative(rel, JoinPath(path_, rel)));
  UniqueFd dir;
  int at = fd_.get();
  std::string display = path_;
  // For "a/x/y" with only "a" present, mkdirat on "a" gives EEXIST and "a" is opened, then "x" and
  // "y" are each made and opened relative to the one before. A failure midway leaves the
  // directories already made in place.
  for (const std::string& elem : Split(clean, "/")) {
    display = JoinPath(display, elem);
    // An existing element (a directory, or a link that the open below
    // refuses) is no error here; another writer may have made it meanwhile.
    if (::mkdirat(at, elem.c_str(), mode) != 0 && errno != EEXIST) return ErrnoError("mkdir", display, errno);
    int fd;
    do {
      fd = ::openat(at, elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return ErrnoError("open", display, errno);
    dir = UniqueFd(fd);
    at = dir.get();
  }
  DirHandle h;
  h.fd_ = std::move(dir);
  h.path_ = std::move(display);
  return h;
}

namespace {

// The parent directory of a clean relative name and its last element.
Result<std::pair<DirHandle, std::string>> ParentOf(const DirHandle& dir, std::string_view rel,
                                                   const std::string& display) {
  // "a/b/file" splits into "a/b" and "file"; a plain "file" gets "." as its parent, which OpenDir
  // answers with this directory. A clean name does not start with a slash, so the parent part is
  // never empty.
  TW_ASSIGN_OR_RETURN(std::string clean, CleanRelative(rel, display));
  const size_t slash = clean.rfind('/');
  std::string base = slash == std::string::npos ? clean : clean.substr(slash + 1);
  std::string parent = slash == std::string::npos ? std::string(".") : clean.substr(0, slash);
  TW_ASSIGN_OR_RETURN(DirHandle h, dir.OpenDir(parent));
  return std::make_pair(std::move(h), std::move(base));
}

}  // namespace

int64_t ModTimeNanos(const struct stat& st) {
  // Widened before multiplying so the product is computed in 64 bits: 2 s and 5 ns give
  // 2000000005. The range lasts until the year 2262.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + static_cast<int64_t>(st.st_mtim.tv_nsec);
}

Result<struct stat> DirHandle::Lstat(std::string_view rel) const {
  const std::string display = JoinPath(path_, rel);
  // Handled first because "." has no parent beneath the handle and ParentOf would refuse it.
  if (IsSelf(rel)) return SelfStat();
  TW_ASSIGN_OR_RETURN(auto parent, ParentOf(*this, rel, display));
  struct stat st;
  if (::fstatat(parent.first.fd(), parent.second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return ErrnoError("lstat", display, errno);
  }
  return st;
}

Result<struct stat> DirHandle::SelfStat() const {
  struct stat st;
  // An invalid handle skips fstat, so errno would be stale there and EBADF is reported instead.
  if (!fd_.valid() || ::fstat(fd_.get(), &st) != 0) return ErrnoError("stat", path_, fd_.valid() ? errno : EBADF);
  return st;
}

Error DirHandle::MakeDir(std::string_view rel, mode_t mode) const {
  const std::string display = JoinPath(path_, rel);
  TW_ASSIGN_OR_RETURN(auto parent, ParentOf(*this, rel, display));
  // mkdirat does not follow a link at the last element, so a link there counts as an existing
  // entry even when it dangles.
  if (::mkdirat(parent.first.fd(), parent.second.c_str(), mode) != 0) return ErrnoError("mkdir", display, errno);
  return Error();
}

Result<UniqueFd> DirHandle::CreateExclusive(std::string_view rel, mode_t mode) const {
  // With O_CREAT, O_EXCL makes the existence test and the creation one atomic step, so of two
  // racing callers only one succeeds.
  return OpenFile(rel, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, mode);
}

Error DirHandle::Unlink(std::string_view rel) const {
  const std::string display = JoinPath(path_, rel);
  TW_ASSIGN_OR_RETURN(auto parent, ParentOf(*this, rel, display));
  // Flags of 0 remove files and links but not directories, which would need AT_REMOVEDIR.
  if (::unlinkat(parent.first.fd(), parent.second.c_str(), 0) != 0) return ErrnoError("remove", display, errno);
  return Error();
}

}  // namespace tw::fileutil
