#include "fileutil/atomic_write.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "base/path.h"
#include "base/result.h"
#include "fileutil/dir_handle.h"
#include "fileutil/slash_path.h"
#include "fileutil/stale_temps.h"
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

// A name relative to a directory descriptor (AT_FDCWD for a plain path),
// and how messages show it.
struct At {
  int dirfd = AT_FDCWD;
  std::string name;
  std::string display;
};

At PlainPath(std::string_view path) {
  return At{AT_FDCWD, std::string(path), std::string(path)};
}

int SysRename(const At& from, const At& to) {
  const auto& hook = internal::Hooks().rename;
  if (hook) return hook(from.display.c_str(), to.display.c_str());
  return ::renameat(from.dirfd, from.name.c_str(), to.dirfd, to.name.c_str());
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

// The directory a write works in: opened by the write itself (owned) or
// borrowed from the caller's handle.
struct WorkDir {
  UniqueFd owned;
  int fd = -1;
  std::string display;

  At Name(std::string_view name) const { return At{fd, std::string(name), JoinPath(display, name)}; }
};

// The directory of path, with its missing parents created first (0755 when
// perm grants group or other bits, else 0700), opened by name.
Result<WorkDir> OpenParentOf(std::string_view path, mode_t perm) {
  const std::string dir = Dir(path);
  const mode_t dir_mode = (perm & 0077) != 0 ? 0755 : 0700;
  if (Error err = MkdirAll(dir, dir_mode)) return Errorf("create dir for %s: %w", path, err);
  WorkDir w;
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Errorf("create tmp for %s: %w", path, ErrnoError("open", dir, errno));
  w.owned = UniqueFd(fd);
  w.fd = fd;
  w.display = dir;
  return w;
}

WorkDir Borrow(const DirHandle& dir) {
  WorkDir w;
  w.fd = dir.fd();
  w.display = dir.path();
  return w;
}

// Creates ".atomic-<decimal>.tmp" in dir, exclusively, mode 0600.
Result<std::pair<UniqueFd, std::string>> CreateTemp(const WorkDir& dir) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = ".atomic-" + std::to_string(RandomNumber() % 4294967296ULL) + ".tmp";
    int fd = ::openat(dir.fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(UniqueFd(fd), std::move(name));
    if (errno != EEXIST) return ErrnoError("open", JoinPath(dir.display, ".atomic-*.tmp"), errno);
  }
  return ErrnoError("open", JoinPath(dir.display, ".atomic-*.tmp"), EEXIST);
}

// Writes everything produce hands over into fd, gathered into blocks so
// that small pieces cost no system call each; `display` names the file in
// messages, `path` the target.
Error WriteProduced(int fd, const FileProducer& produce, std::string_view path, const std::string& display) {
  static constexpr size_t kBlock = 64 * 1024;
  std::string block;
  auto write_out = [&](std::string_view bytes) -> Error {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = SysWrite(fd, bytes.data() + off, bytes.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errorf("write tmp for %s: %w", path, ErrnoError("write", display, errno));
      }
      if (n == 0) return Errorf("write tmp for %s: %w", path, ErrnoError("write", display, EIO));
      off += static_cast<size_t>(n);
    }
    return Error();
  };
  // The block grows as pieces come, never past kBlock.
  auto gather = [&](std::string_view piece) {
    if (block.size() + piece.size() > block.capacity()) {
      block.reserve(std::min(kBlock, std::max(block.capacity() * 2, block.size() + piece.size())));
    }
    block.append(piece);
  };
  const WriteSink sink = [&](std::string_view piece) -> Error {
    if (block.size() + piece.size() <= kBlock) {
      gather(piece);
      return Error();
    }
    TW_TRY(write_out(block));
    block.clear();
    if (piece.size() >= kBlock) return write_out(piece);
    gather(piece);
    return Error();
  };
  TW_TRY(produce(sink));
  return write_out(block);
}

// Writes what produce hands over into a fresh temporary file in dir and
// returns its name there; `path` names the target in messages. On failure
// nothing is left behind.
Result<At> WriteTempIn(const WorkDir& dir, std::string_view path, const FileProducer& produce, mode_t perm,
                       bool flush = true) {
  auto created = CreateTemp(dir);
  if (!created.ok()) return Errorf("create tmp for %s: %w", path, created.error());
  UniqueFd fd = std::move(created->first);
  const At tmp = dir.Name(created->second);

  auto fail = [&](Error err) -> Result<At> {
    fd.Reset();
    ::unlinkat(tmp.dirfd, tmp.name.c_str(), 0);
    return err;
  };

  if (Error err = WriteProduced(fd.get(), produce, path, tmp.display)) return fail(std::move(err));
  if (flush && SysFsync(fd.get()) != 0) {
    return fail(Errorf("fsync tmp for %s: %w", path, ErrnoError("sync", tmp.display, errno)));
  }
  if (::fchmod(fd.get(), perm & 07777) != 0) {
    return fail(Errorf("chmod tmp for %s: %w", path, ErrnoError("chmod", tmp.display, errno)));
  }
  if (int err = fd.Close(); err != 0) {
    ::unlinkat(tmp.dirfd, tmp.name.c_str(), 0);
    return Errorf("close tmp for %s: %w", path, ErrnoError("close", tmp.display, err));
  }
  return tmp;
}

// The producer of a file's bytes that are all at hand.
FileProducer BytesOf(std::string_view data) {
  return [data](const WriteSink& sink) { return sink(data); };
}

// The producer that hands over the bytes of the open file fd from its start.
FileProducer ContentOf(int fd, std::string display) {
  return [fd, display = std::move(display)](const WriteSink& sink) -> Error {
    char buf[64 * 1024];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd, buf, sizeof buf, at);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("read", display, errno);
      }
      if (n == 0) return Error();
      TW_TRY(sink(std::string_view(buf, static_cast<size_t>(n))));
      at += n;
    }
  };
}

void Unlink(const At& at) {
  ::unlinkat(at.dirfd, at.name.c_str(), 0);
}

// How messages show the temporary of a write in dir before it has a name.
std::string UnnamedDisplay(const WorkDir& dir) {
  return JoinPath(dir.display, ".atomic-*.tmp");
}

// The file system cannot make unnamed files (or link them by descriptor):
// the write falls back to a named temporary file.
bool UnnamedUnsupported(int code) {
  return code == EOPNOTSUPP || code == ENOTSUP || code == EISDIR || code == EINVAL || code == ENOENT ||
         code == ENOSYS || code == EPERM || code == EACCES;
}

// Writes what produce hands over into a new file of dir that has no name
// yet (O_TMPFILE), so that a kill at any point of the write leaves nothing
// behind. An empty descriptor (and no error, nothing produced) where the
// file system cannot do it.
Result<UniqueFd> WriteUnnamedIn(const WorkDir& dir, std::string_view path, const FileProducer& produce, mode_t perm,
                                bool flush) {
  int raw;
  do {
    raw = ::openat(dir.fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (UnnamedUnsupported(errno)) return UniqueFd();
    return Errorf("create tmp for %s: %w", path, ErrnoError("open", UnnamedDisplay(dir), errno));
  }
  UniqueFd fd(raw);
  TW_TRY(WriteProduced(fd.get(), produce, path, UnnamedDisplay(dir)));
  if (flush && SysFsync(fd.get()) != 0) {
    return Errorf("fsync tmp for %s: %w", path, ErrnoError("sync", UnnamedDisplay(dir), errno));
  }
  if (::fchmod(fd.get(), perm & 07777) != 0) {
    return Errorf("chmod tmp for %s: %w", path, ErrnoError("chmod", UnnamedDisplay(dir), errno));
  }
  return fd;
}

// Gives the unnamed file of fd the name `name` in dir (never replacing):
// 0, or the errno of the link.
int LinkUnnamed(int fd, const WorkDir& dir, const std::string& name) {
  // By its /proc path: linking by descriptor alone (AT_EMPTY_PATH) needs a
  // privilege.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  int rc;
  do {
    rc = ::linkat(AT_FDCWD, proc.c_str(), dir.fd, name.c_str(), AT_SYMLINK_FOLLOW);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// The unnamed file of fd under a fresh temporary name of dir, for the
// rename that publishes it: only a kill between this link and that rename
// leaves a temporary behind. An empty name (and no error) when the link
// cannot be made by descriptor here.
Result<At> NameUnnamed(int fd, const WorkDir& dir, std::string_view path) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const std::string name = ".atomic-" + std::to_string(RandomNumber() % 4294967296ULL) + ".tmp";
    const int code = LinkUnnamed(fd, dir, name);
    if (code == 0) return dir.Name(name);
    if (code == EEXIST) continue;
    if (UnnamedUnsupported(code)) return At{};
    return Errorf("create tmp for %s: %w", path, ErrnoError("link", UnnamedDisplay(dir), code));
  }
  return Errorf("create tmp for %s: %w", path, ErrnoError("link", UnnamedDisplay(dir), EEXIST));
}

// Copies source onto target (not atomic, not flushed) and removes the source.
Error CopyOnto(const At& source, const At& target) {
  UniqueFd in(::openat(source.dirfd, source.name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return ErrnoError("open", source.display, errno);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return ErrnoError("stat", source.display, errno);
  const mode_t perm = st.st_mode & 0777;
  std::string data;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", source.display, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  in.Reset();
  UniqueFd out(::openat(target.dirfd, target.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm));
  if (!out) return ErrnoError("open", target.display, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = SysWrite(out.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", target.display, errno);
    }
    off += static_cast<size_t>(n);
  }
  (void)::fchmod(out.get(), perm);
  if (int err = out.Close(); err != 0) return ErrnoError("close", target.display, err);
  Unlink(source);
  return Error();
}

// Renames source over target, retrying transient failures while the source
// exists; across volumes copies when allowed.
Error RenameWithRetry(const At& source, const At& target, bool copy_fallback) {
  int retries = 0;
  while (true) {
    if (SysRename(source, target) == 0) return Error();
    const int code = errno;
    Error rename_err = ErrnoError2("rename", source.display, target.display, code);
    if (code == EXDEV) {
      if (!copy_fallback) return rename_err;
      if (!CopyOnto(source, target)) return Error();
      return rename_err;
    }
    struct stat st;
    if (retries >= kRenameMaxRetries || ::fstatat(source.dirfd, source.name.c_str(), &st, 0) != 0) return rename_err;
    ++retries;
    SysSleep(kRenameRetryStep * retries);
  }
}

// Flushes an open directory; file systems that cannot count as success.
Error SyncDir(int fd, std::string_view path, std::string_view dir) {
  if (SysFsync(fd) != 0) {
    const int code = errno;
    if (code == EINVAL || code == ENOTSUP || code == EOPNOTSUPP || code == ENOSYS) return Error();
    return Errorf("fsync parent dir for %s: %w", path, ErrnoError("sync", dir, code));
  }
  return Error();
}

// Lenient: copy across volumes, no directory flush. Strict: no copy, the
// directory flushed. Disposable: nothing flushed at all, no copy. Ordered:
// the content flushed, no copy, the directory not flushed.
enum class Publish { kLenient, kStrict, kDisposable, kOrdered };

// Writes and renames the temporary file over name in dir; `path` names the
// target in messages.
Error PublishByRename(const WorkDir& dir, std::string_view name, std::string_view path, const FileProducer& produce,
                      mode_t perm, Publish mode) {
  const bool flush = mode != Publish::kDisposable;
  At tmp;
  {
    TW_ASSIGN_OR_RETURN(UniqueFd unnamed, WriteUnnamedIn(dir, path, produce, perm, flush));
    if (unnamed) {
      TW_ASSIGN_OR_RETURN(tmp, NameUnnamed(unnamed.get(), dir, path));
      // Where the written file cannot be named, its bytes are copied into a
      // named one: the producer runs once.
      if (tmp.name.empty()) {
        TW_ASSIGN_OR_RETURN(tmp, WriteTempIn(dir, path, ContentOf(unnamed.get(), UnnamedDisplay(dir)), perm, flush));
      }
    }
  }
  if (tmp.name.empty()) {
    TW_ASSIGN_OR_RETURN(tmp, WriteTempIn(dir, path, produce, perm, flush));
  }
  At target = dir.Name(name);
  target.display = std::string(path);
  if (Error err = RenameWithRetry(tmp, target, mode == Publish::kLenient)) {
    Unlink(tmp);
    return err;
  }
  if (mode == Publish::kStrict) (void)SyncDir(dir.fd, path, dir.display);
  return Error();
}

// Links the unnamed file (written by WriteUnnamedIn, or empty where the
// file system cannot make one) to name in dir, never replacing; where the
// link cannot be made by descriptor data goes to a named temporary linked
// in its place.
Error LinkWritten(const WorkDir& dir, std::string_view name, std::string_view path, std::string_view data, mode_t perm,
                  UniqueFd unnamed) {
  const std::string target(name);
  if (unnamed) {
    // The unnamed file is linked straight to its name: no temporary name at all.
    const int code = LinkUnnamed(unnamed.get(), dir, target);
    if (code == 0) return Error();
    if (!UnnamedUnsupported(code)) {
      return Errorf("publish new file %s: %w", path, ErrnoError2("link", UnnamedDisplay(dir), path, code));
    }
    unnamed.Reset();
  }
  TW_ASSIGN_OR_RETURN(At tmp, WriteTempIn(dir, path, BytesOf(data), perm));
  int rc;
  do {
    rc = ::linkat(tmp.dirfd, tmp.name.c_str(), dir.fd, target.c_str(), 0);
  } while (rc != 0 && errno == EINTR);
  const int code = rc != 0 ? errno : 0;
  Unlink(tmp);
  if (rc != 0) return Errorf("publish new file %s: %w", path, ErrnoError2("link", tmp.display, path, code));
  return Error();
}

// Writes the temporary file and links it to name in dir, never replacing.
Error PublishByLink(const WorkDir& dir, std::string_view name, std::string_view path, std::string_view data,
                    mode_t perm) {
  TW_ASSIGN_OR_RETURN(UniqueFd unnamed, WriteUnnamedIn(dir, path, BytesOf(data), perm, true));
  return LinkWritten(dir, name, path, data, perm, std::move(unnamed));
}

Error WriteAndRename(std::string_view path, const FileProducer& produce, mode_t perm, Publish mode) {
  TW_ASSIGN_OR_RETURN(WorkDir dir, OpenParentOf(path, perm));
  return PublishByRename(dir, Base(path), path, produce, perm, mode);
}

// The display path of name in dir; an error unless name is one element.
Result<std::string> NameIn(const DirHandle& dir, std::string_view name) {
  const std::string display = JoinPath(dir.path(), name);
  if (!dir.valid()) return ErrnoError("open", display, EBADF);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return Errorf("write %s: not a name inside %s", display, dir.path());
  }
  return display;
}

}  // namespace

Error AtomicWriteFile(std::string_view path, std::string_view data, mode_t perm) {
  return WriteAndRename(path, BytesOf(data), perm, Publish::kLenient);
}

Error AtomicWriteFileStrict(std::string_view path, std::string_view data, mode_t perm) {
  return WriteAndRename(path, BytesOf(data), perm, Publish::kStrict);
}

Error ReplaceDisposableFile(std::string_view path, std::string_view data, mode_t perm) {
  return WriteAndRename(path, BytesOf(data), perm, Publish::kDisposable);
}

Error ReplaceDisposableFileFrom(std::string_view path, const FileProducer& produce, mode_t perm) {
  return WriteAndRename(path, produce, perm, Publish::kDisposable);
}

Error AtomicReplaceFileOrdered(std::string_view path, std::string_view data, mode_t perm) {
  return WriteAndRename(path, BytesOf(data), perm, Publish::kOrdered);
}

Error AtomicOverwriteFileStrict(std::string_view path, std::string_view data, mode_t perm) {
  std::string target(path);
  char resolved[PATH_MAX];
  if (::realpath(target.c_str(), resolved) != nullptr) target = resolved;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) perm = st.st_mode & 0777;
  return WriteAndRename(target, BytesOf(data), perm, Publish::kStrict);
}

Error AtomicCreateFile(std::string_view path, std::string_view data, mode_t perm) {
  TW_ASSIGN_OR_RETURN(WorkDir dir, OpenParentOf(path, perm));
  return PublishByLink(dir, Base(path), path, data, perm);
}

Error AtomicWriteFileAt(const DirHandle& dir, std::string_view name, std::string_view data, mode_t perm) {
  TW_ASSIGN_OR_RETURN(const std::string path, NameIn(dir, name));
  TW_TRY(PublishByRename(Borrow(dir), name, path, BytesOf(data), perm, Publish::kStrict));
  (void)RemoveStaleAtomicTempsAt(dir.fd(), std::chrono::system_clock::now());
  return Error();
}

Error AtomicCreateFileAt(const DirHandle& dir, std::string_view name, std::string_view data, mode_t perm) {
  TW_ASSIGN_OR_RETURN(const std::string path, NameIn(dir, name));
  TW_TRY(PublishByLink(Borrow(dir), name, path, data, perm));
  (void)RemoveStaleAtomicTempsAt(dir.fd(), std::chrono::system_clock::now());
  return Error();
}

Result<PreparedNewFile> PrepareNewFileAt(const DirHandle& dir, std::string_view name, std::string_view data,
                                         mode_t perm) {
  TW_ASSIGN_OR_RETURN(const std::string path, NameIn(dir, name));
  PreparedNewFile out;
  TW_ASSIGN_OR_RETURN(out.unnamed, WriteUnnamedIn(Borrow(dir), path, BytesOf(data), perm, true));
  return out;
}

Error CreatePreparedFileAt(const DirHandle& dir, std::string_view name, std::string_view data, mode_t perm,
                           PreparedNewFile prepared) {
  TW_ASSIGN_OR_RETURN(const std::string path, NameIn(dir, name));
  TW_TRY(LinkWritten(Borrow(dir), name, path, data, perm, std::move(prepared.unnamed)));
  (void)RemoveStaleAtomicTempsAt(dir.fd(), std::chrono::system_clock::now());
  return Error();
}

Error RenameNoReplace(std::string_view oldpath, std::string_view newpath) {
  const std::string from(oldpath);
  const std::string to(newpath);
  if (internal::RenameNoReplaceCall(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) != 0) {
    return ErrnoError2("rename", from, to, errno);
  }
  return Error();
}

Error RenameNoReplaceAt(const DirHandle& from_dir, std::string_view from, const DirHandle& to_dir,
                        std::string_view to) {
  TW_ASSIGN_OR_RETURN(const std::string from_path, NameIn(from_dir, from));
  TW_ASSIGN_OR_RETURN(const std::string to_path, NameIn(to_dir, to));
  if (internal::RenameNoReplaceCall(from_dir.fd(), std::string(from).c_str(), to_dir.fd(), std::string(to).c_str()) !=
      0) {
    return ErrnoError2("rename", from_path, to_path, errno);
  }
  return Error();
}

Error ExchangePaths(std::string_view a, std::string_view b) {
  const std::string first(a);
  const std::string second(b);
  if (internal::RenameExchangeCall(first.c_str(), second.c_str()) != 0) {
    return ErrnoError2("exchange", first, second, errno);
  }
  return Error();
}

Error ReplaceFile(std::string_view source, std::string_view target) {
  return RenameWithRetry(PlainPath(source), PlainPath(target), true);
}

Error ClaimRename(std::string_view source, std::string_view target) {
  return RenameWithRetry(PlainPath(source), PlainPath(target), false);
}

Error SyncParentDir(std::string_view path) {
  const std::string dir = Dir(path);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Errorf("open parent dir for fsync %s: %w", path, ErrnoError("open", dir, errno));
  return SyncDir(fd.get(), path, dir);
}

}  // namespace tw::fileutil
