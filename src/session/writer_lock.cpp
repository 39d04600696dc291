/*
 * Takes and gives back the two locks of a session's writer and records in a process-wide map what
 * this process holds. acquireSessionWriter checks the map, takes the ownership lock, then has
 * acquireWriterLock take the inner lock and count the hold. The registry's mutex covers each try
 * of the inner lock together with its bookkeeping, so threads here see both change as one step.
 * The caller must run the returned release to give the locks back.
 */
#include "session/writer_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/path.h"
#include "base/strings.h"
#include "identitylock/identitylock.h"
#include "session/manifest.h"
#include "session/names.h"

namespace tw::session {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, int, std::less<>> holds;  // guarded by mu; entries only while >= 1
};

Registry& registry() {
  // Never destroyed, so a release that runs during static destruction still finds it.
  static Registry* r = new Registry();
  return *r;
}

// Wraps a release so that its body runs at most once.
WriterRelease Once(std::function<void()> body) {
  // Shared through a pointer because copies of the returned function must agree on whether the
  // body has run.
  auto flag = std::make_shared<std::once_flag>();
  return [flag, body = std::move(body)] { std::call_once(*flag, body); };
}

}  // namespace

// For "/s/x" this is "/s/.x.ownership.lock". Lying beside the directory, the lock file is not
// removed along with it.
std::string directoryOwnershipPath(std::string_view session_dir) {
  const std::string clean = CleanPath(session_dir);
  return JoinPath(Dir(clean), fitIDName(".", Base(clean), ".ownership.lock"));
}

// A relative path is resolved at the time of the call, so its key changes when the process changes
// its working directory.
std::string writerOwnershipKey(std::string_view session_dir) {
  const std::string trimmed(TrimSpace(session_dir));
  if (IsAbs(trimmed)) return CleanPath(trimmed);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return CleanPath(trimmed);
  return CleanPath(JoinPath(buf, trimmed));
}

// Locks the registry's mutex itself, so the caller must not hold it.
bool writerHeldLocally(std::string_view key) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.holds.find(key);
  return it != r.holds.end() && it->second > 0;
}

bool WriterHeldByCurrentRuntime(std::string_view session_dir) {
  if (TrimSpace(session_dir).empty()) return false;
  return writerHeldLocally(writerOwnershipKey(session_dir));
}

bool ProbeWriterHeld(std::string_view session_dir) {
  const std::string dir(TrimSpace(session_dir));
  if (dir.empty()) return false;
  if (writerHeldLocally(writerOwnershipKey(dir))) return true;
  struct stat st;
  const std::string lock_path = JoinPath(dir, kWriterLockFile);
  if (::stat(JoinPath(dir, kManifestFile).c_str(), &st) != 0 || ::stat(lock_path.c_str(), &st) != 0) return false;
  Registry& r = registry();
  // Locked anew, since writerHeldLocally has let it go. acquireWriterLock tries under the same
  // mutex and so cannot take this brief hold for a writer.
  std::lock_guard lock(r.mu);
  auto held = identitylock::TryAcquireMode(lock_path, identitylock::Mode::kExclusive);
  if (!held.ok()) return true;
  (*held)();
  return false;
}

// The key must be the directory's writerOwnershipKey, or later lookups miss this hold.
Result<WriterRelease> acquireWriterLock(std::string_view session_dir, std::string_view key) {
  Registry& r = registry();
  const std::string lock_path = JoinPath(session_dir, kWriterLockFile);
  const std::string k(key);
  for (int attempt = 0; attempt <= 5; ++attempt) {
    // Locked for each attempt and dropped before the sleep: a release in another thread needs this
    // mutex to free the lock being waited for.
    std::unique_lock lock(r.mu);
    auto held = identitylock::TryAcquireMode(lock_path, identitylock::Mode::kExclusive);
    if (held.ok()) {
      r.holds[k]++;
      identitylock::Release release = *held;
      return Once([release, k] {
        Registry& reg = registry();
        std::lock_guard l(reg.mu);
        release();
        auto it = reg.holds.find(k);
        if (it != reg.holds.end() && --it->second <= 0) reg.holds.erase(it);
      });
    }
    lock.unlock();
    // Only a held lock is worth waiting for; other errors return at once. Six tries have five
    // sleeps between them, about 50 ms.
    if (!Is(held.error(), identitylock::kErrLockHeld) || attempt == 5) return held.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return identitylock::kErrLockHeld;
}

Result<WriterRelease> acquireSessionWriter(std::string_view session_dir) {
  const std::string key = writerOwnershipKey(session_dir);
  if (writerHeldLocally(key)) return identitylock::kErrLockHeld;
  TW_ASSIGN_OR_RETURN(identitylock::Release ownership, identitylock::TryAcquireMode(directoryOwnershipPath(session_dir),
                                                                                    identitylock::Mode::kExclusive));
  auto writer = acquireWriterLock(session_dir, key);
  if (!writer.ok()) {
    ownership();
    return writer.error();
  }
  WriterRelease w = *writer;
  // Released in reverse order, so whoever gets the ownership lock next does not meet this writer's
  // inner lock.
  return Once([w, ownership] {
    w();
    ownership();
  });
}

}  // namespace tw::session
