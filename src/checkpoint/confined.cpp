/*
 * Reduces a path to its components below a root, then does file work relative to directory
 * handles. Rooted operations go through secureOpenParent, which yields the handle of the last
 * directory and the final name; the caller then acts on that pair with an *at call, so the full
 * path is not resolved again. validateWorkspacePath and safePath only inspect the path and open
 * nothing. New files are flushed either at once or later through a FlushBatch, whose Flush must
 * run before anything relies on them.
 */
#include "checkpoint/confined.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/path.h"

namespace tw::checkpoint {

const Error errWorkspaceSymlink = Error::Sentinel("workspace path contains symbolic link");

namespace internal {
namespace {
// Guards the function returned by hook(), which is a local static so that it is constructed on
// first use whatever the order of static initialisation.
std::mutex hook_mu;
std::function<void()>& hook() {
  static std::function<void()> h;
  return h;
}
}  // namespace
void SetConfinedActHook(std::function<void()> h) {
  std::lock_guard l(hook_mu);
  hook() = std::move(h);
}
}  // namespace internal

namespace {

void runHook() {
  // The hook is copied under the lock and called after it is released, so a hook that itself calls
  // SetConfinedActHook does not deadlock.
  std::function<void()> h;
  {
    std::lock_guard l(internal::hook_mu);
    h = internal::hook();
  }
  if (h) h();
}

// A write may take fewer bytes than asked, so the written part is cut off the front and the rest
// tried again; an interrupted call is repeated with nothing lost.
Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", "", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// Refuses a FIFO, socket or device that fstat reveals.
Error checkOpenedType(int fd, std::string_view path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrnoError("stat", path, errno);
  // Directories pass as well, so that a handle on one can serve secureChmod; reading one fails
  // later in readFd.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Errorf("open %s: not a regular file or directory", path);
  return Error();
}

Result<fileutil::UniqueFd> plainOpenRead(std::string_view path) {
  // O_NONBLOCK makes opening a FIFO that has no writer return at once instead of hanging;
  // checkOpenedType then refuses it.
  int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return ErrnoError("open", path, errno);
  fileutil::UniqueFd f(fd);
  TW_TRY(checkOpenedType(f.get(), path));
  return f;
}

// Reads up to end of file in 64 KiB pieces without asking for the size first, so a file that grows
// or shrinks meanwhile is still read to its actual end.
Result<std::string> readFd(int fd, std::string_view path) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> workspaceRelative(std::string_view root, std::string_view path) {
  if (root.empty()) return CleanPath(path);
  std::string croot = CleanPath(root);
  std::string cpath = CleanPath(path);
  auto rel = RelPath(croot, cpath);
  // Both paths are cleaned before the comparison, so for root "/w" the path "/w/a/../../x" becomes
  // "../x" and is refused. Testing for ".." alone or a leading "../" still lets through a name
  // such as "..cache".
  if (rel.ok() && !rel->empty() && !IsAbs(*rel) && *rel != ".." && !(rel->rfind("../", 0) == 0)) return *rel;
  return Errorf("checkpoint path %q escapes workspace %q", path, root);
}

// Peels names off the end and reverses them at the return: "a/b/c" collects c, b, a and gives a,
// b, c.
std::vector<std::string> splitLocalPath(std::string_view rel) {
  std::vector<std::string> out;
  std::string p = CleanPath(rel);
  while (!p.empty() && p != "." && p != "/") {
    size_t slash = p.rfind('/');
    std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
    if (!last.empty()) out.push_back(last);
    if (slash == std::string::npos) break;
    p = slash == 0 ? "/" : CleanPath(p.substr(0, slash));
  }
  return {out.rbegin(), out.rend()};
}

Error validateWorkspacePath(std::string_view root, std::string_view path) {
  TW_ASSIGN_OR_RETURN(std::string rel, workspaceRelative(root, path));
  // The root itself is never tested, since the first lstat comes after a component is joined; a
  // root that is a symbolic link is therefore accepted.
  std::string prefix = CleanPath(root);
  for (const auto& comp : splitLocalPath(rel)) {
    prefix = JoinPath(prefix, comp);
    struct stat st;
    if (::lstat(prefix.c_str(), &st) != 0) {
      // Nothing can exist beneath a missing component, so the remaining ones need no check and a
      // path yet to be created is valid.
      if (errno == ENOENT) return Error();
      return ErrnoError("lstat", prefix, errno);
    }
    if (S_ISLNK(st.st_mode)) return Errorf("%w: %s", errWorkspaceSymlink, prefix);
  }
  return Error();
}

Result<std::string> safePath(std::string_view root, std::string_view path) {
  // An absolute path is taken as it stands rather than joined, and must then lie beneath the root
  // to pass validation.
  std::string p = IsAbs(path) || root.empty() ? std::string(path) : JoinPath(root, path);
  p = CleanPath(p);
  if (!root.empty()) TW_TRY(validateWorkspacePath(root, p));
  return p;
}

// Each directory is opened relative to the handle of the one before. For "a/b/c.txt" it opens the
// root, then a, then b, and returns the handle of b with the name "c.txt". The final component is
// not touched here, so each caller must refuse or accept a link there through its own flags.
Result<ConfinedParent> secureOpenParent(std::string_view root, std::string_view path, bool create) {
  TW_ASSIGN_OR_RETURN(std::string rel, workspaceRelative(root, path));
  std::vector<std::string> comps = splitLocalPath(rel);
  if (comps.empty()) return Error::New("workspace root is not a file target");
  runHook();
  // Opened without O_NOFOLLOW: the root may be a link, only what lies beneath it may not.
  int rfd = ::open(std::string(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rfd < 0) return Errorf("open workspace root: %w", ErrnoError("open", root, errno));
  fileutil::UniqueFd cur(rfd);
  for (size_t i = 0; i + 1 < comps.size(); i++) {
    const std::string& c = comps[i];
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(cur.get(), c.c_str(), flags);
    // errno is saved at once because later calls may overwrite it.
    int err = fd < 0 ? errno : 0;
    if (fd < 0 && err == ENOENT && create) {
      // EEXIST means someone else made the entry in between. It is not trusted to be a directory:
      // the second openat uses the same flags and fails on a link or a plain file.
      if (::mkdirat(cur.get(), c.c_str(), 0755) != 0 && errno != EEXIST) {
        int e = errno;
        return Error::WithCauses(Sprintf("create workspace directory %q: %s", c, ErrnoText(e)),
                                 {ErrnoError("mkdir", c, e)});
      }
      fd = ::openat(cur.get(), c.c_str(), flags);
      err = fd < 0 ? errno : 0;
    }
    if (fd < 0) {
      return Error::WithCauses(Sprintf("open workspace directory %q: %s", c, ErrnoText(err)),
                               {ErrnoError("open", c, err)});
    }
    cur = fileutil::UniqueFd(fd);
  }
  return ConfinedParent{std::move(cur), comps.back()};
}

Result<fileutil::UniqueFd> secureOpenWorkspaceFile(std::string_view root, std::string_view path) {
  if (root.empty()) return plainOpenRead(path);
  TW_ASSIGN_OR_RETURN(ConfinedParent parent, secureOpenParent(root, path, false));
  // O_NOFOLLOW covers the final component, which secureOpenParent leaves unopened; a link there
  // makes the open fail.
  int fd = ::openat(parent.dir.get(), parent.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return ErrnoError("open", path, errno);
  fileutil::UniqueFd f(fd);
  TW_TRY(checkOpenedType(f.get(), path));
  return f;
}

Result<std::string> secureReadFile(std::string_view root, std::string_view path) {
  TW_ASSIGN_OR_RETURN(fileutil::UniqueFd f, secureOpenWorkspaceFile(root, path));
  return readFd(f.get(), path);
}

Result<bool> securePathExists(std::string_view root, std::string_view path) {
  if (root.empty()) {
    struct stat st;
    // lstat looks at the entry itself, so a dangling link counts as existing. ENOTDIR means a
    // parent is not a directory, hence the path cannot exist.
    if (::lstat(std::string(path).c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return ErrnoError("open", path, errno);
  }
  TW_ASSIGN_OR_RETURN(ConfinedParent parent, secureOpenParent(root, path, false));
  int fd = ::openat(parent.dir.get(), parent.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return ErrnoError("open", path, errno);
  }
  ::close(fd);
  return true;
}

Error writeNewFile(std::string_view path, std::string_view data, mode_t perm) {
  std::string p(path);
  std::error_code ec;
  std::filesystem::create_directories(Dir(p), ec);
  if (ec) return ErrnoError("mkdir", Dir(p), ec.value());
  // O_EXCL makes an existing file an error, and that return comes before the unlink below, so only
  // a file this call created is removed after a failure. The process umask still narrows perm.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm & 0777);
  if (fd < 0) return ErrnoError("open", path, errno);
  Error err = writeAll(fd, data);
  if (!err && ::fsync(fd) != 0) err = ErrnoError("sync", path, errno);
  // The descriptor is closed even after a failed write or sync, but a close error is reported only
  // if no earlier one is held.
  if (::close(fd) != 0 && !err) err = ErrnoError("close", path, errno);
  if (err) ::unlink(p.c_str());
  return err;
}

namespace {

Error writeNew(std::string_view root, std::string_view path, std::string_view data, mode_t perm, bool flush);

}  // namespace

Error secureWriteNew(std::string_view root, std::string_view path, std::string_view data, mode_t perm) {
  return writeNew(root, path, data, perm, true);
}

Error secureWriteNewUnflushed(std::string_view root, std::string_view path, std::string_view data, mode_t perm) {
  return writeNew(root, path, data, perm, false);
}

Error FlushBatch::Flush() {
  std::vector<std::string> paths = std::move(paths_);
  // A moved-from vector has an unspecified content, so it is cleared to leave the batch empty and
  // reusable.
  paths_.clear();
  std::set<std::string> dirs;
  // The set keeps one entry per parent directory, however many files share it. Directories are
  // appended after the files, so an index of at least files denotes a directory.
  for (const std::string& p : paths) dirs.insert(Dir(p));
  std::vector<std::string> all = std::move(paths);
  all.insert(all.end(), dirs.begin(), dirs.end());
  // Writeback of every file starts first; then a few threads flush them, so
  // that their flushes share the file system's journal commits and the
  // device's cache flushes instead of waiting for one each. Directories are
  // flushed best-effort, as an atomic write does.
  for (size_t i = 0; i + dirs.size() < all.size(); i++) {
    int fd = ::open(all[i].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // A failure here is passed over, because the flush below opens the file again and reports it.
    if (fd < 0) continue;
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
  }
  const size_t files = all.size() - dirs.size();
  std::mutex mu;
  Error first;
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The atomic counter hands each index to exactly one thread, and a failure does not stop the
    // loop, so the remaining entries are still flushed.
    for (size_t i; (i = next.fetch_add(1)) < all.size();) {
      const bool dir = i >= files;
      int fd = ::open(all[i].c_str(),
                      dir ? O_RDONLY | O_DIRECTORY | O_CLOEXEC : O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      Error e;
      if (fd < 0) {
        if (!dir) e = ErrnoError("open", all[i], errno);
      } else {
        if (::fsync(fd) != 0 && !dir) e = ErrnoError("sync", all[i], errno);
        ::close(fd);
      }
      if (e) {
        std::lock_guard l(mu);
        if (!first) first = e;
      }
    }
  };
  // One thread per 16 entries, rounded up, with kFlushThreads as the ceiling: 40 entries give 55 /
  // 16 = 3, the calling thread and two more. Up to 16 entries start no extra thread, and an empty
  // batch returns success.
  const size_t n = std::min<size_t>(kFlushThreads, (all.size() + 15) / 16);
  std::vector<std::thread> threads;
  for (size_t i = 1; i < n; i++) threads.emplace_back(work);
  work();
  // The threads use locals of this call by reference, so all must be joined before it returns;
  // after that first is read without the lock.
  for (auto& t : threads) t.join();
  return first;
}

namespace {

Error writeNew(std::string_view root, std::string_view path, std::string_view data, mode_t perm, bool flush) {
  if (root.empty()) {
    if (flush) return writeNewFile(path, data, perm);
    std::string p(path);
    std::error_code ec;
    std::filesystem::create_directories(Dir(p), ec);
    if (ec) return ErrnoError("mkdir", Dir(p), ec.value());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm & 0777);
    if (fd < 0) return ErrnoError("open", path, errno);
    Error err = writeAll(fd, data);
    if (::close(fd) != 0 && !err) err = ErrnoError("close", path, errno);
    if (err) ::unlink(p.c_str());
    return err;
  }
  TW_ASSIGN_OR_RETURN(ConfinedParent parent, secureOpenParent(root, path, true));
  int fd = ::openat(parent.dir.get(), parent.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    perm & 0777);
  if (fd < 0) return ErrnoError("create", path, errno);
  Error err = writeAll(fd, data);
  if (!err && flush && ::fsync(fd) != 0) err = ErrnoError("sync", path, errno);
  if (::close(fd) != 0 && !err) err = ErrnoError("close", path, errno);
  // Removal goes through the same directory handle as the creation, so it reaches the right
  // directory even if the path has been renamed meanwhile. Directories made on the way stay.
  if (err) ::unlinkat(parent.dir.get(), parent.name.c_str(), 0);
  return err;
}

}  // namespace

Error secureRename(std::string_view root, std::string_view oldpath, std::string_view newpath) {
  if (root.empty()) {
    if (::rename(std::string(oldpath).c_str(), std::string(newpath).c_str()) != 0)
      return ErrnoError2("rename", oldpath, newpath, errno);
    return Error();
  }
  // The source's parent is opened first and never created, so a missing source directory fails
  // before any target directory is made.
  TW_ASSIGN_OR_RETURN(ConfinedParent from, secureOpenParent(root, oldpath, false));
  TW_ASSIGN_OR_RETURN(ConfinedParent to, secureOpenParent(root, newpath, true));
  // An existing target file is replaced, unlike in secureWriteNew, and a link at either final name
  // is handled as the link itself.
  if (::renameat(from.dir.get(), from.name.c_str(), to.dir.get(), to.name.c_str()) != 0)
    return ErrnoError2("rename", oldpath, newpath, errno);
  return Error();
}

Error secureRemove(std::string_view root, std::string_view path) {
  if (root.empty()) {
    if (::remove(std::string(path).c_str()) != 0) return ErrnoError("remove", path, errno);
    return Error();
  }
  TW_ASSIGN_OR_RETURN(ConfinedParent parent, secureOpenParent(root, path, false));
  // Without AT_REMOVEDIR, unlinkat refuses directories.
  if (::unlinkat(parent.dir.get(), parent.name.c_str(), 0) != 0) return ErrnoError("remove", path, errno);
  return Error();
}

Error secureChmod(std::string_view root, std::string_view path, mode_t mode) {
  TW_ASSIGN_OR_RETURN(fileutil::UniqueFd f, secureOpenWorkspaceFile(root, path));
  // The change applies to the opened file, not to its name, so a swap after the open cannot
  // redirect it. The mask keeps the set-id and sticky bits, which file creation here drops.
  if (::fchmod(f.get(), mode & 07777) != 0) return ErrnoError("chmod", path, errno);
  return Error();
}

}  // namespace tw::checkpoint
