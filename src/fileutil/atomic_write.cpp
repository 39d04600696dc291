#include "fileutil/atomic_write.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "base/path.h"
#include "base/result.h"
#include "fileutil/slash_path.h"
#include "fileutil/unique_fd.h"

namespace tw::fileutil {
namespace internal {

AtomicWriteHooks& Hooks() {
  static AtomicWriteHooks* hooks = [] {
    auto* h = new AtomicWriteHooks();
    return h;
  }();
  return *hooks;
}

void ResetHooks() {
  Hooks() = AtomicWriteHooks();
}

}  // namespace internal

namespace {

ssize_t SysWrite(int fd, const void* buf, size_t n) {
  const auto& hook = internal::Hooks().write;
  return hook ? hook(fd, buf, n) : ::write(fd, buf, n);
}

int SysFsync(int fd) {
  const auto& hook = internal::Hooks().fsync;
  return hook ? hook(fd) : ::fsync(fd);
}

int SysRename(const char* from, const char* to) {
  const auto& hook = internal::Hooks().rename;
  return hook ? hook(from, to) : ::rename(from, to);
}

void SysSleep(std::chrono::milliseconds d) {
  const auto& hook = internal::Hooks().sleep;
  if (hook) {
    hook(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// Creates dir and every missing parent, like `mkdir -p`, each requested with
// `mode` (the umask applies).
Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return ErrnoError("mkdir", dir, ENOTDIR);
  }
  std::string parent = Dir(dir);
  if (parent != dir && parent != "." && parent != "/") {
    TW_TRY(MkdirAll(parent, mode));
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Another writer may have created it meanwhile.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return ErrnoError("mkdir", dir, err);
  }
  return Error();
}

uint64_t RandomNumber() {
  uint64_t v = 0;
  if (::getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) return v;
  static thread_local std::mt19937_64 fallback{std::random_device{}()};
  return fallback();
}

// Creates ".atomic-<decimal>.tmp" in dir, exclusively, mode 0600.
Result<std::pair<UniqueFd, std::string>> CreateTemp(const std::string& dir) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = JoinPath(dir, ".atomic-" + std::to_string(RandomNumber() % 4294967296ULL) + ".tmp");
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(UniqueFd(fd), std::move(name));
    if (errno != EEXIST) return ErrnoError("open", JoinPath(dir, ".atomic-*.tmp"), errno);
  }
  return ErrnoError("open", JoinPath(dir, ".atomic-*.tmp"), EEXIST);
}

// Writes data into a fresh temporary file beside path and returns its name.
// On failure nothing is left behind.
Result<std::string> WriteAtomicTemp(std::string_view path, std::string_view data, mode_t perm, bool flush = true) {
  const std::string dir = Dir(path);
  const mode_t dir_mode = (perm & 0077) != 0 ? 0755 : 0700;
  if (Error err = MkdirAll(dir, dir_mode)) return Errorf("create dir for %s: %w", path, err);

  auto created = CreateTemp(dir);
  if (!created.ok()) return Errorf("create tmp for %s: %w", path, created.error());
  UniqueFd fd = std::move(created->first);
  const std::string tmp = std::move(created->second);

  auto fail = [&](Error err) -> Result<std::string> {
    fd.Reset();
    ::unlink(tmp.c_str());
    return err;
  };

  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = SysWrite(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Errorf("write tmp for %s: %w", path, ErrnoError("write", tmp, errno)));
    }
    if (n == 0) return fail(Errorf("write tmp for %s: %w", path, ErrnoError("write", tmp, EIO)));
    off += static_cast<size_t>(n);
  }
  if (flush && SysFsync(fd.get()) != 0) {
    return fail(Errorf("fsync tmp for %s: %w", path, ErrnoError("sync", tmp, errno)));
  }
  if (::fchmod(fd.get(), perm & 07777) != 0) {
    return fail(Errorf("chmod tmp for %s: %w", path, ErrnoError("chmod", tmp, errno)));
  }
  if (int err = fd.Close(); err != 0) {
    ::unlink(tmp.c_str());
    return Errorf("close tmp for %s: %w", path, ErrnoError("close", tmp, err));
  }
  return tmp;
}

// Copies source onto target (not atomic, not flushed) and removes the source.
Error CopyOnto(const std::string& source, const std::string& target) {
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) return ErrnoError("stat", source, errno);
  const mode_t perm = st.st_mode & 0777;
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return ErrnoError("open", source, errno);
  std::string data;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", source, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  in.Reset();
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm));
  if (!out) return ErrnoError("open", target, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = SysWrite(out.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", target, errno);
    }
    off += static_cast<size_t>(n);
  }
  if (int err = out.Close(); err != 0) return ErrnoError("close", target, err);
  (void)::chmod(target.c_str(), perm);
  (void)::unlink(source.c_str());
  return Error();
}

// Renames source over target, retrying transient failures while the source
// exists; across volumes copies when allowed.
Error RenameWithRetry(const std::string& source, const std::string& target, bool copy_fallback) {
  int retries = 0;
  while (true) {
    if (SysRename(source.c_str(), target.c_str()) == 0) return Error();
    const int code = errno;
    Error rename_err = ErrnoError2("rename", source, target, code);
    if (code == EXDEV) {
      if (!copy_fallback) return rename_err;
      if (!CopyOnto(source, target)) return Error();
      return rename_err;
    }
    struct stat st;
    if (retries >= kRenameMaxRetries || ::stat(source.c_str(), &st) != 0) return rename_err;
    ++retries;
    SysSleep(kRenameRetryStep * retries);
  }
}

enum class Publish { kLenient, kStrict };

Error WriteAndRename(std::string_view path, std::string_view data, mode_t perm, Publish mode) {
  TW_ASSIGN_OR_RETURN(std::string tmp, WriteAtomicTemp(path, data, perm));
  const std::string target(path);
  if (Error err = RenameWithRetry(tmp, target, mode == Publish::kLenient)) {
    ::unlink(tmp.c_str());
    return err;
  }
  if (mode == Publish::kStrict) (void)SyncParentDir(path);
  return Error();
}

}  // namespace

Error AtomicWriteFile(std::string_view path, std::string_view data, mode_t perm) {
  return WriteAndRename(path, data, perm, Publish::kLenient);
}

Error AtomicWriteFileStrict(std::string_view path, std::string_view data, mode_t perm) {
  return WriteAndRename(path, data, perm, Publish::kStrict);
}

Error ReplaceDisposableFile(std::string_view path, std::string_view data, mode_t perm) {
  TW_ASSIGN_OR_RETURN(std::string tmp, WriteAtomicTemp(path, data, perm, false));
  if (Error err = RenameWithRetry(tmp, std::string(path), false)) {
    ::unlink(tmp.c_str());
    return err;
  }
  return Error();
}

Error AtomicOverwriteFileStrict(std::string_view path, std::string_view data, mode_t perm) {
  std::string target(path);
  char resolved[PATH_MAX];
  if (::realpath(target.c_str(), resolved) != nullptr) target = resolved;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) perm = st.st_mode & 0777;
  return WriteAndRename(target, data, perm, Publish::kStrict);
}

Error AtomicCreateFile(std::string_view path, std::string_view data, mode_t perm) {
  TW_ASSIGN_OR_RETURN(std::string tmp, WriteAtomicTemp(path, data, perm));
  const std::string target(path);
  int rc;
  do {
    rc = ::link(tmp.c_str(), target.c_str());
  } while (rc != 0 && errno == EINTR);
  const int code = rc != 0 ? errno : 0;
  ::unlink(tmp.c_str());
  if (rc != 0) return Errorf("publish new file %s: %w", path, ErrnoError2("link", tmp, target, code));
  return Error();
}

Error ReplaceFile(std::string_view source, std::string_view target) {
  return RenameWithRetry(std::string(source), std::string(target), true);
}

Error ClaimRename(std::string_view source, std::string_view target) {
  return RenameWithRetry(std::string(source), std::string(target), false);
}

Error SyncParentDir(std::string_view path) {
  const std::string dir = Dir(path);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Errorf("open parent dir for fsync %s: %w", path, ErrnoError("open", dir, errno));
  if (SysFsync(fd.get()) != 0) {
    const int code = errno;
    if (code == EINVAL || code == ENOTSUP || code == EOPNOTSUPP || code == ENOSYS) return Error();
    return Errorf("fsync parent dir for %s: %w", path, ErrnoError("sync", dir, code));
  }
  return Error();
}

}  // namespace tw::fileutil
