/*
 * Serialises edits of configuration files, within the process by a mutex and between processes by
 * lock files in a per-user directory. A path is first resolved to an edit target; the lock file is
 * then taken and the resolved path pinned until the release function runs. The Lock functions
 * return with the process mutex held, so their release must be called, on the same thread, before
 * another edit can start. LockUserConfigEdits returns a release even if the file lock fails and
 * records the error for currentUserConfigEditLockError, while LockConfigFilesEdits returns the
 * error and holds nothing.
 */
#include "config/edit_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/paths.h"
#include "fileutil/private_dirs.h"
#include "identitylock/identitylock.h"

namespace tw::config {
namespace {

std::mutex& EditMutex() {
  static std::mutex mu;
  return mu;
}

// Guards the recorded failure and the registry override. It is separate from the edit mutex, which
// stays locked for a whole edit: the holder can still read the failure without blocking on itself.
std::mutex& StateMutex() {
  static std::mutex mu;
  return mu;
}
Error& UserLockFailure() {
  static Error err;
  return err;
}
// Atomic, so reading the timeout needs no lock. The default is five seconds.
std::atomic<int64_t>& TimeoutNanos() {
  static std::atomic<int64_t> ns{std::chrono::nanoseconds(std::chrono::seconds(5)).count()};
  return ns;
}

// logical_key identifies the path as the caller named it, and resolved_path is the file behind it.
// lock_path derives from the resolved path, so two names for one file share a lock.
struct EditTarget {
  std::string logical_key;
  std::string resolved_path;
  std::string lock_path;
};

Result<EditTarget> resolveConfigEditTarget(std::string_view path) {
  EditTarget t;
  TW_ASSIGN_OR_RETURN(t.logical_key, configEditPathKey(path));
  const bool user = isUserConfigPath(path) || samePath(path, UserCredentialsPath());
  Result<std::string> resolved = resolveConfigAccessPathUnpinned(path, user);
  if (!resolved.ok()) return Errorf("lock config edits: %w", resolved.error());
  t.resolved_path = *resolved;
  TW_ASSIGN_OR_RETURN(t.lock_path, configFileEditLockPathResolved(t.resolved_path));
  return t;
}

// Makes a release callable any number of times with one effect. Copies of the returned function
// share the flag and the callable through shared pointers; a flag per copy would let a second copy
// unlock again.
ReleaseFunc Once(std::function<void()> f) {
  auto flag = std::make_shared<std::once_flag>();
  auto fn = std::make_shared<std::function<void()>>(std::move(f));
  return [flag, fn] { std::call_once(*flag, [&] { (*fn)(); }); };
}

}  // namespace

Duration ConfigEditLockTimeout() {
  return Duration(TimeoutNanos().load());
}

void SetConfigEditLockTimeoutForTest(Duration timeout) {
  TimeoutNanos().store(timeout.count());
}

std::string& RegistryOverride() {
  static std::string dir;
  return dir;
}

void SetConfigEditLockRegistryDirForTest(std::string dir) {
  std::lock_guard lock(StateMutex());
  RegistryOverride() = std::move(dir);
}

// Takes the state mutex itself, so callers must not hold it. The override is copied out under the
// lock.
Result<std::string> configEditLockRegistryDir() {
  {
    std::lock_guard lock(StateMutex());
    if (!RegistryOverride().empty()) return RegistryOverride();
  }
  std::string identity = std::to_string(::getuid());
  identity = std::string(TrimSpace(identity));
  if (identity.empty()) {
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) {
      return Errorf("lock config edits: resolve OS user: %w", ErrnoError("getpwuid", "", errno ? errno : ENOENT));
    }
    identity = std::string(TrimSpace(found->pw_name ? found->pw_name : ""));
    if (identity.empty()) identity = std::string(TrimSpace(found->pw_dir ? found->pw_dir : ""));
    if (identity.empty()) return Error::New("lock config edits: OS user identity unavailable");
  }
  // The path ignores environment variables, so all processes of one user agree on it. Eight bytes
  // of the digest give a suffix of 16 hex digits.
  return JoinPath("/tmp", "tarnwick-config-locks-" + HexEncode(Sha256(identity).substr(0, 8)));
}

// Lower-casing makes paths that differ only in case share a lock, which suits file systems that
// ignore case and elsewhere costs only some waiting. Hashing turns the path into a file name
// without slashes.
Result<std::string> configFileEditLockPathResolved(std::string_view resolved) {
  TW_ASSIGN_OR_RETURN(std::string dir, configEditLockRegistryDir());
  return JoinPath(dir, Sha256Hex(ToLower(CleanPath(resolved))) + ".lock");
}

Result<ReleaseFunc> acquireConfigEditLockPath(const Context& ctx, std::string_view lock_path_in) {
  const std::string lock_path(lock_path_in);
  const std::string dir = Dir(lock_path);
  if (Error err = fileutil::MakePrivateDirs(dir)) return Errorf("lock config edits: create lock directory: %w", err);
  // lstat looks at the name itself; stat would follow a link and report its target.
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    return Errorf("lock config edits: inspect lock directory: %w", ErrnoError("lstat", dir, errno));
  }
  // The registry's name in the shared temporary directory is predictable:
  // a directory that another user made (or a link) could block our edits
  // or steer where lock files are created.
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return Error::New("lock config edits: unsafe lock directory");
  }
  // An existing directory may have other permissions, so they are brought to 0700 here.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return Errorf("lock config edits: secure lock directory: %w", ErrnoError("chmod", dir, errno));
  }
  // The lock file itself must not be a link either.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("lock config edits: %w", ErrnoError("open", lock_path, errno));
  ::close(fd);
  Result<identitylock::Release> release = identitylock::AcquireMode(ctx, lock_path, identitylock::Mode::kExclusive);
  if (!release.ok()) return Errorf("lock config edits: %w", release.error());
  return Once(std::move(*release));
}

// Takes the file lock alone: neither the edit mutex nor the pins are touched.
Result<ReleaseFunc> acquireConfigFileEditLockWithTimeout(std::string_view path, Duration timeout) {
  TW_ASSIGN_OR_RETURN(EditTarget target, resolveConfigEditTarget(path));
  auto [ctx, cancel] = WithTimeout(Background(), timeout);
  Result<ReleaseFunc> release = acquireConfigEditLockPath(ctx, target.lock_path);
  cancel();
  return release;
}

Error currentUserConfigEditLockError() {
  std::lock_guard lock(StateMutex());
  return UserLockFailure();
}

// Blocks without a time limit on the process mutex; the timeout covers only the file lock. Callers
// have to check currentUserConfigEditLockError, since the returned release does not show a
// failure.
ReleaseFunc LockUserConfigEdits() {
  EditMutex().lock();
  ReleaseFunc file_release;
  ReleaseFunc pins_release;
  Result<EditTarget> target = resolveConfigEditTarget(userConfigPath());
  Error failure = target.ok() ? Error() : target.error();
  if (target.ok()) {
    auto [ctx, cancel] = WithTimeout(Background(), ConfigEditLockTimeout());
    Result<ReleaseFunc> r = acquireConfigEditLockPath(ctx, target->lock_path);
    cancel();
    if (r.ok()) {
      file_release = *r;
      pins_release = setConfigEditPins({{target->logical_key, target->resolved_path}});
    } else {
      failure = r.error();
    }
  }
  if (failure) {
    std::lock_guard lock(StateMutex());
    UserLockFailure() = failure;
  }
  // The mutex goes last. Clearing the failure after unlocking could wipe out one that the next
  // holder has just recorded.
  return Once([file_release, pins_release] {
    if (pins_release) pins_release();
    if (file_release) file_release();
    {
      std::lock_guard lock(StateMutex());
      UserLockFailure() = Error();
    }
    EditMutex().unlock();
  });
}

Result<ReleaseFunc> LockConfigFilesEdits(const std::vector<std::string>& paths) {
  EditMutex().lock();
  std::vector<EditTarget> targets;
  for (const std::string& path : paths) {
    if (TrimSpace(path).empty()) continue;
    Result<EditTarget> t = resolveConfigEditTarget(path);
    if (!t.ok()) {
      EditMutex().unlock();
      return t.error();
    }
    const bool seen = std::any_of(targets.begin(), targets.end(),
                                  [&](const EditTarget& e) { return e.logical_key == t->logical_key; });
    if (!seen) targets.push_back(std::move(*t));
  }
  if (targets.empty()) {
    EditMutex().unlock();
    return Error::New("lock config edits: no config paths");
  }
  std::vector<std::string> lock_paths;
  // Different logical keys can lead to the same lock file, and taking that lock twice would make
  // the call wait for itself.
  for (const EditTarget& t : targets) {
    if (std::find(lock_paths.begin(), lock_paths.end(), t.lock_path) == lock_paths.end()) {
      lock_paths.push_back(t.lock_path);
    }
  }
  // A common order keeps two processes that lock the same files in different argument order from
  // each holding what the other waits for.
  std::sort(lock_paths.begin(), lock_paths.end());

  // One deadline covers all the locks, so the total wait does not grow with the number of files.
  auto [ctx, cancel] = WithTimeout(Background(), ConfigEditLockTimeout());
  std::vector<ReleaseFunc> taken;
  auto release_taken = [&taken] {
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) (*it)();
  };
  for (const std::string& lock_path : lock_paths) {
    Error err = fileutil::MakePrivateDirs(Dir(lock_path));
    if (err) {
      err = Errorf("lock config edits: create lock directory: %w", err);
    } else if (Result<ReleaseFunc> r = acquireConfigEditLockPath(ctx, lock_path); r.ok()) {
      taken.push_back(*r);
      continue;
    } else {
      err = Errorf("lock config edits: %w", r.error());
    }
    cancel();
    release_taken();
    EditMutex().unlock();
    return err;
  }
  std::vector<std::pair<std::string, std::string>> pins;
  for (const EditTarget& t : targets) pins.emplace_back(t.logical_key, t.resolved_path);
  ReleaseFunc unpin = setConfigEditPins(pins);
  cancel();
  // The locks are captured by value because the local vector is gone by the time this runs. Pins
  // are removed while the files are still locked.
  return Once([unpin, taken] {
    unpin();
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) (*it)();
    EditMutex().unlock();
  });
}

// A blank path is skipped by the call below and ends in its "no config paths" error.
Result<ReleaseFunc> LockConfigFileEdits(std::string_view path) {
  return LockConfigFilesEdits({std::string(path)});
}

}  // namespace tw::config
