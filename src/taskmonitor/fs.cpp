/*
 * Guards the path to a task file and does the low-level reads, writes and locking on it. Callers
 * get a checked location from TaskRoot or RejectSymlinkChain, then open through OpenNoFollow,
 * which covers only the last path component; links in parent directories are left to the earlier
 * checks. Opened descriptors are owned by UniqueFd, and the open, read, write and lock loops retry
 * a call that a signal interrupted.
 */
#include "taskmonitor/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"
#include "base/strings.h"
#include "fileutil/private_dirs.h"

namespace tw::taskmonitor::internal {

Error SymlinkError(std::string_view path) {
  return Errorf("task store path %q is a symlink", path);
}

Error RejectSymlink(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Error();
    return ErrnoError("lstat", path, errno);
  }
  if (S_ISLNK(st.st_mode)) return SymlinkError(path);
  return Error();
}

namespace {

// Splits on "/" and drops empty and "." parts, so "a//./b" gives "a" and "b".
std::vector<std::string> elements(std::string_view rel) {
  std::vector<std::string> out;
  for (const std::string& part : Split(rel, "/")) {
    if (part.empty() || part == ".") continue;
    out.emplace_back(part);
  }
  return out;
}

}  // namespace

// With base "/p" and target "/p/a/b" this checks "/p", "/p/a" and "/p/a/b" in that order and stops
// at the first link.
Error RejectSymlinkChain(const std::string& base, const std::string& target) {
  TW_ASSIGN_OR_RETURN(std::string rel, RelPath(base, target));
  TW_TRY(RejectSymlink(base));
  if (rel == ".") return Error();
  std::string cur = base;
  for (const std::string& e : elements(rel)) {
    cur = JoinPath(cur, e);
    TW_TRY(RejectSymlink(cur));
  }
  return Error();
}

Result<std::string> TaskRoot(std::string_view project_root, std::string_view base_dir) {
  // A NUL would cut the path short at the first c_str(), so the system calls would see a different
  // path from the one joined here.
  if (project_root.find('\0') != std::string_view::npos) return Errorf("invalid identifier %q", project_root);
  const std::string root = CleanPath(project_root.empty() ? std::string_view(".") : project_root);
  const std::string store_root = JoinPath(root, base_dir);
  TW_ASSIGN_OR_RETURN(std::string rel, RelPath(root, store_root));
  // The walk starts below root, so a project root that is itself a link is accepted.
  std::string cur = root;
  for (const std::string& e : elements(rel)) {
    cur = JoinPath(cur, e);
    TW_TRY(RejectSymlink(cur));
  }
  return store_root;
}

Error MakePrivateDir(const std::string& dir) {
  TW_TRY(fileutil::MakePrivateDirs(dir));
  // A directory that already has the mode is left alone: a chmod changes
  // its status time even when the bits stay, which every later flush of
  // the file system then writes.
  struct stat st{};
  // The 07777 mask takes in the setuid, setgid and sticky bits, so 02700 does not count as 0700
  // and goes on to the chmod.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700) return Error();
  if (::chmod(dir.c_str(), 0700) != 0) return ErrnoError("chmod", dir, errno);
  return Error();
}

Result<fileutil::UniqueFd> OpenNoFollow(const std::string& path, int flags, int mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) return SymlinkError(path);
    return ErrnoError("open", path, errno);
  }
  return fileutil::UniqueFd(fd);
}

Result<std::string> ReadAll(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", "", errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  TW_ASSIGN_OR_RETURN(fileutil::UniqueFd fd, OpenNoFollow(path, O_RDONLY));
  return ReadAll(fd.get());
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path, errno);
    }
    // A write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

FileLock::~FileLock() {
  if (locked_) (void)Unlock();
}

// Only opens the file; nothing is held until Lock succeeds.
Result<FileLock> FileLock::Open(const std::string& path) {
  TW_ASSIGN_OR_RETURN(fileutil::UniqueFd fd, OpenNoFollow(path, O_RDWR | O_CREAT, 0600));
  FileLock l;
  l.fd_ = std::move(fd);
  return l;
}

Error FileLock::Lock() {
  int rc;
  do {
    rc = ::flock(fd_.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return ErrnoError("flock", "", errno);
  locked_ = true;
  return Error();
}

Error FileLock::Unlock() {
  if (!locked_) return Error();
  // Cleared before the system call, so the destructor does not try again after a failed unlock.
  locked_ = false;
  if (::flock(fd_.get(), LOCK_UN) != 0) return ErrnoError("flock", "", errno);
  return Error();
}

}  // namespace tw::taskmonitor::internal
