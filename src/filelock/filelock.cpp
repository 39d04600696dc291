/*
 * Takes a lock in two steps, first a counted readers-writer lock from a process-wide map, then
 * flock on a freshly opened descriptor, and returns a closure that undoes both. The blocking forms
 * go through AcquireWithKey, which waits on a condition variable for the first layer and polls for
 * the second; the try form makes one attempt at each. A failure in the second layer gives back the
 * first before returning. The registry mutex guards the map and the reference counts, each entry's
 * mutex guards its lock state, and the two are never held together.
 */
#include "filelock/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "base/path.h"
#include "base/strings.h"

namespace tw::filelock {

// Callers recognise it by identity through SameAs, so the try path returns this object without
// wrapping it.
const Error kErrLockHeld = Error::Sentinel("file lock held");

namespace {

// The in-process layer of one key.
struct LocalLock {
  std::mutex mu;
  std::condition_variable cond;  // broadcast on every state change and when a waiter's context ends
  bool exclusive = false;        // guarded by mu
  long readers = 0;              // guarded by mu
  long waiting_writers = 0;      // guarded by mu
  long refs = 0;                 // guarded by the registry mutex
};

// An entry lives in the map only while it has references, so the map does not grow with the number
// of keys ever used.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<LocalLock>, std::less<>> locks;  // guarded by mu
};

// The registry is allocated once and never destroyed, so a release that runs during static
// destruction still finds it.
Registry& TheRegistry() {
  static Registry* r = new Registry();
  return *r;
}

// The reference is counted under the registry mutex before the caller looks at the lock state. A
// waiter therefore keeps the entry in the map, and later callers with the same key meet the same
// lock instead of a new one.
std::shared_ptr<LocalLock> AddLocalRef(const std::string& key) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> l(r.mu);
  auto& slot = r.locks[key];
  if (!slot) slot = std::make_shared<LocalLock>();
  ++slot->refs;
  return slot;
}

void DropLocalRef(const std::string& key, const std::shared_ptr<LocalLock>& entry) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> l(r.mu);
  if (--entry->refs <= 0) {
    entry->refs = 0;
    auto it = r.locks.find(key);
    // The pointer comparison makes sure that only this entry is erased, not another one stored
    // under the same key.
    if (it != r.locks.end() && it->second == entry) r.locks.erase(it);
  }
}

bool IsShared(Mode mode) {
  return mode == Mode::kShared;
}

// Releases the in-process layer: the caller holds it in `mode`.
void ReleaseLocal(const std::string& key, const std::shared_ptr<LocalLock>& entry, Mode mode) {
  {
    std::lock_guard<std::mutex> l(entry->mu);
    if (IsShared(mode)) {
      if (entry->readers > 0) --entry->readers;
    } else {
      entry->exclusive = false;
    }
    // Readers and writers wait on one condition variable with different conditions, so all are
    // woken and each tests its own; waking a single one could pick a waiter that still cannot go
    // on.
    entry->cond.notify_all();
  }
  DropLocalRef(key, entry);
}

// A function that runs `fn` on its first call only.
Release Once(std::function<void()> fn) {
  // Copies of a std::function copy its captures, so the flag is shared through a pointer; the
  // atomic exchange lets one caller through even when copies are called from several threads.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, fn = std::move(fn)] {
    if (!done->exchange(true)) fn();
  };
}

// Waits for the in-process layer. On success the caller owns one reference and the lock state,
// both given back by ReleaseLocal; on failure neither is kept.
Result<std::shared_ptr<LocalLock>> AcquireLocal(const Context& ctx, const std::string& key, Mode mode) {
  std::shared_ptr<LocalLock> entry = AddLocalRef(key);
  // Wakes the waiter below as soon as the context ends.
  std::function<bool()> stop = ctx.AfterFunc([entry] {
    // Taking the mutex closes the gap between the waiter's ctx.Done() check and its wait; a
    // notification sent in that gap would be lost and the waiter could sleep on.
    std::lock_guard<std::mutex> l(entry->mu);
    entry->cond.notify_all();
  });
  const bool shared = IsShared(mode);
  std::unique_lock<std::mutex> l(entry->mu);
  // Counted before the first test, so new readers hold back from now on. Example: with readers = 1
  // a writer raises waiting_writers to 1 and a second reader must wait; when the first reader
  // leaves, the writer gets in and the count returns to 0.
  if (!shared) ++entry->waiting_writers;
  // The context is tested before the lock, so one that has already ended fails even when the lock
  // is free.
  while (!ctx.Done()) {
    if (shared ? (!entry->exclusive && entry->waiting_writers == 0) : (!entry->exclusive && entry->readers == 0)) {
      if (shared) {
        ++entry->readers;
      } else {
        --entry->waiting_writers;
        entry->exclusive = true;
      }
      l.unlock();
      stop();
      return entry;
    }
    entry->cond.wait(l);
  }
  if (!shared) {
    --entry->waiting_writers;
    // Readers queued behind this writer may go on.
    entry->cond.notify_all();
  }
  l.unlock();
  stop();
  DropLocalRef(key, entry);
  return Errorf("acquire file lock: %w", ctx.Err());
}

// A failed attempt by a writer never enters waiting_writers, so trying does not hold back readers.
std::shared_ptr<LocalLock> TryAcquireLocal(const std::string& key, Mode mode) {
  std::shared_ptr<LocalLock> entry = AddLocalRef(key);
  bool taken = false;
  {
    std::lock_guard<std::mutex> l(entry->mu);
    if (IsShared(mode)) {
      if (!entry->exclusive && entry->waiting_writers == 0) {
        ++entry->readers;
        taken = true;
      }
    } else if (!entry->exclusive && entry->readers == 0) {
      entry->exclusive = true;
      taken = true;
    }
  }
  if (taken) return entry;
  DropLocalRef(key, entry);
  return nullptr;
}

// One non-blocking attempt at the file lock. Returns the release of the file
// layer, kErrLockHeld, or the open/flock error.
Result<Release> TryLockFileMode(const std::string& path, Mode mode) {
  // flock belongs to the open file description, so each holder opens its own. O_CLOEXEC keeps a
  // program started by exec from inheriting the descriptor and with it the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open", path, errno);
  int rc;
  do {
    rc = ::flock(fd, (IsShared(mode) ? LOCK_SH : LOCK_EX) | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first because close may overwrite errno.
    const int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) return kErrLockHeld;
    return ErrnoError("flock", path, code);
  }
  return Release([fd] {
    ::flock(fd, LOCK_UN);
    ::close(fd);
  });
}

// Different spellings must give one string, since it also serves as the default in-process key: in
// /d, "./x/../w.lock" becomes /d/w.lock.
Result<std::string> CanonicalLockPath(std::string_view path_in) {
  std::string_view path = TrimSpace(path_in);
  if (path.empty()) return Error::New("file lock path is empty");
  if (IsAbs(path)) return CleanPath(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    return Errorf("resolve file lock path: %w", ErrnoError("getwd", "", errno));
  }
  return JoinPath(cwd, path);
}

Release Combine(Release file, const std::string& key, std::shared_ptr<LocalLock> entry, Mode mode) {
  return Once([file = std::move(file), key, entry = std::move(entry), mode] {
    // The file goes first, so a thread woken by the local release does not meet this holder's
    // flock.
    file();
    ReleaseLocal(key, entry, mode);
  });
}

}  // namespace

namespace internal {

Result<Release> AcquireWithKey(const Context& ctx, std::string_view path_in, std::string_view key_in, Duration timeout,
                               Mode mode, Clock& clock) {
  TW_ASSIGN_OR_RETURN(std::string path, CanonicalLockPath(path_in));
  // An empty key selects the path here, which is why the public forms that take a key refuse an
  // empty one beforehand.
  const std::string key = key_in.empty() ? path : std::string(key_in);
  TW_ASSIGN_OR_RETURN(std::shared_ptr<LocalLock> entry, AcquireLocal(ctx, key, mode));

  Context wait_ctx = ctx;
  // Without a timeout this stays a no-op, so the exits below can call it unconditionally.
  std::function<void()> cancel_wait = [] {};
  if (timeout > Duration::zero()) {
    // The external timeout alone bounds the file wait, not the caller's context.
    std::tie(wait_ctx, cancel_wait) = WithTimeout(Background(), timeout, clock);
  }
  // The in-process layer stays held while polling, so other threads that conflict on this key
  // sleep on the condition variable and do not poll as well.
  while (true) {
    Result<Release> file = TryLockFileMode(path, mode);
    if (file.ok()) {
      cancel_wait();
      return Combine(std::move(*file), key, std::move(entry), mode);
    }
    // Only contention is worth retrying; an open or flock error ends the wait at once.
    if (!file.error().SameAs(kErrLockHeld)) {
      cancel_wait();
      ReleaseLocal(key, entry, mode);
      return Errorf("acquire file lock: %w", file.error());
    }
    if (SleepFor(wait_ctx, kPollInterval, clock)) {
      Error err = wait_ctx.Err();
      cancel_wait();
      ReleaseLocal(key, entry, mode);
      return Errorf("acquire file lock: %w", err);
    }
  }
}

size_t LocalEntryCount() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> l(r.mu);
  return r.locks.size();
}

}  // namespace internal

Result<Release> Acquire(const Context& ctx, std::string_view path) {
  return internal::AcquireWithKey(ctx, path, {}, Duration::zero(), Mode::kExclusive, RealClock());
}

Result<Release> AcquireModeWithKey(const Context& ctx, std::string_view path, std::string_view key, Mode mode) {
  if (key.empty()) return Error::New("file lock local key is empty");
  return internal::AcquireWithKey(ctx, path, key, Duration::zero(), mode, RealClock());
}

Result<Release> AcquireWithExternalTimeout(const Context& ctx, std::string_view path, Duration timeout) {
  if (timeout <= Duration::zero()) return Error::New("external file lock timeout must be positive");
  return internal::AcquireWithKey(ctx, path, {}, timeout, Mode::kExclusive, RealClock());
}

Result<Release> AcquireWithExternalTimeoutAndKey(const Context& ctx, std::string_view path, std::string_view key,
                                                 Duration timeout) {
  if (timeout <= Duration::zero()) return Error::New("external file lock timeout must be positive");
  if (key.empty()) return Error::New("file lock local key is empty");
  return internal::AcquireWithKey(ctx, path, key, timeout, Mode::kExclusive, RealClock());
}

Result<Release> TryAcquireModeWithKey(std::string_view path_in, std::string_view key, Mode mode) {
  if (key.empty()) return Error::New("file lock local key is empty");
  TW_ASSIGN_OR_RETURN(std::string path, CanonicalLockPath(path_in));
  const std::string k(key);
  std::shared_ptr<LocalLock> entry = TryAcquireLocal(k, mode);
  // Both layers report contention with the same sentinel, so the caller cannot tell a thread of
  // this process from another process.
  if (!entry) return kErrLockHeld;
  Result<Release> file = TryLockFileMode(path, mode);
  if (!file.ok()) {
    ReleaseLocal(k, entry, mode);
    if (file.error().SameAs(kErrLockHeld)) return kErrLockHeld;
    return Errorf("try acquire file lock: %w", file.error());
  }
  return Combine(std::move(*file), k, std::move(entry), mode);
}

}  // namespace tw::filelock
