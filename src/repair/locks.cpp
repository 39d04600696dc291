/*
 * Serialises repair work between processes with one lock file per target. Paths are resolved to
 * identity keys, the keys are hashed into lock file names, and the sorted locks are taken together
 * or not at all until a deadline passes. Because a target can change during the wait, it is
 * inspected before and, if asked, again once the locks are held. The caller gets one Release for
 * the whole set. Further helpers move a node aside without replacing another and read a regular
 * file without following a link; hooks for tests sit behind one mutex.
 */
#include "repair/locks.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/paths.h"
#include "filelock/filelock.h"
#include "fileutil/atomic_write.h"
#include "pathidentity/pathidentity.h"

namespace tw::repair {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr int kCleanupAttempts = 16;

struct Hooks {
  std::mutex mu;
  std::function<void()> wait;
  std::function<Error(std::string_view, std::string_view)> rename;
  const Clock* clock = nullptr;
};
Hooks& hooks() {
  static Hooks* h = new Hooks;
  return *h;
}

void runWaitHook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(hooks().mu);
    // The copy is called after the mutex is released, so a hook may itself set hooks without
    // deadlock.
    hook = hooks().wait;
  }
  if (hook) hook();
}

bool isRegular(const std::optional<struct stat>& info) {
  return info && S_ISREG(info->st_mode);
}

// Copies of the returned function share one flag, so the locks are given back once however often
// it is called, also from several threads.
Release onceRelease(std::vector<Release> releases) {
  auto state = std::make_shared<std::pair<std::once_flag, std::vector<Release>>>();
  state->second = std::move(releases);
  return [state] { std::call_once(state->first, [&] { releaseRepairMutationLocks(state->second); }); };
}

}  // namespace

Result<repairEntry> inspectRepairMutationEntry(std::string_view path) {
  struct stat st{};
  const std::string p(path);
  if (::lstat(p.c_str(), &st) != 0) return ErrnoError("lstat", p, errno);
  repairEntry entry;
  entry.info = st;
  if (S_ISLNK(st.st_mode)) {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return ErrnoError("readlink", p, errno);
    buf.resize(static_cast<size_t>(n));
    entry.link = std::move(buf);
  }
  return entry;
}

// Tells whether a path now leads elsewhere. Missing nodes and regular files are interchangeable,
// since an atomic write replaces a file by a new one: inode 10 to inode 11, both regular, gives
// false. With another kind on either side the device and inode must stay the same, so a directory
// replaced by a new one gives true, as does a link where nothing was.
bool repairEntryRedirected(const std::optional<struct stat>& old_info, bool old_exists,
                           const std::optional<struct stat>& new_info, bool new_exists) {
  const bool old_plain = !old_exists || isRegular(old_info);
  const bool new_plain = !new_exists || isRegular(new_info);
  if (old_plain && new_plain) return false;
  if (old_exists != new_exists) return true;
  if (old_info && new_info && old_info->st_dev == new_info->st_dev && old_info->st_ino == new_info->st_ino) {
    return false;
  }
  return true;
}

std::vector<std::string> sortedRepairKeys(const std::set<std::string>& keys) {
  return {keys.begin(), keys.end()};  // std::set orders bytewise
}

// Blank paths are skipped, and two spellings with the same key yield one target. A missing node is
// still a target, recorded with exists false; other inspection errors end the call.
Result<repairMutationTargetSet> repairMutationTargets(const std::vector<std::string>& paths) {
  repairMutationTargetSet out;
  std::set<std::string> seen;
  for (const std::string& raw : paths) {
    std::string_view trimmed = TrimSpace(raw);
    if (trimmed.empty()) continue;
    Result<pathidentity::Identity> id = pathidentity::Resolve(trimmed, "", false);
    if (!id.ok()) return Errorf("lock repair mutations: resolve target: %w", id.error());
    if (!seen.insert(id->key).second) continue;
    repairMutationTarget target;
    target.path = id->access_path;
    target.key = id->key;
    Result<repairEntry> entry = inspectRepairMutationEntry(target.path);
    if (!entry.ok()) {
      if (!Is(entry.error(), kErrNotExist)) return Errorf("lock repair mutations: inspect target: %w", entry.error());
    } else {
      target.info = entry->info;
      target.exists = true;
      target.link = entry->link;
    }
    out.targets.push_back(std::move(target));
  }
  out.keys = sortedRepairKeys(seen);
  return out;
}

Result<std::vector<repairMutationLockDomain>> repairMutationLockDomains(std::string_view lock_dir,
                                                                        const std::vector<std::string>& keys) {
  std::vector<repairMutationLockDomain> domains;
  domains.reserve(keys.size());
  for (const std::string& key : keys) {
    // The hash gives a name of fixed length without slashes, 64 digits plus .lock, whatever the
    // key holds.
    std::string path = JoinPath(lock_dir, Sha256Hex(key) + ".lock");
    Result<pathidentity::Identity> id = pathidentity::Resolve(path, "", false);
    if (!id.ok()) return Errorf("lock repair mutations: resolve lock identity: %w", id.error());
    domains.push_back({std::move(path), id->key});
  }
  // Hashing does not keep the order of the keys, so the domains are sorted again. Callers that
  // share locks then try them in the same order.
  std::sort(domains.begin(), domains.end(),
            [](const repairMutationLockDomain& a, const repairMutationLockDomain& b) { return a.key < b.key; });
  return domains;
}

void releaseRepairMutationLocks(const std::vector<Release>& releases) {
  for (auto it = releases.rbegin(); it != releases.rend(); ++it) {
    if (*it) (*it)();
  }
}

// Takes the whole set or nothing. With A, B and C wanted and C held elsewhere, B and A are
// released before the sleep, so a waiting caller blocks nobody with a partial set. A held lock is
// retried; a different failure ends the call at once.
Result<std::vector<Release>> acquireRepairMutationLocks(Duration timeout,
                                                        const std::vector<repairMutationLockDomain>& domains) {
  // Zero or negative means the default, not a single try.
  if (timeout <= Duration::zero()) timeout = kRepairLockTimeout;
  const MonoTime deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<Release> taken;
    Error failure;
    for (const repairMutationLockDomain& d : domains) {
      Result<filelock::Release> r = filelock::TryAcquireModeWithKey(d.path, d.key, filelock::Mode::kExclusive);
      if (!r.ok()) {
        failure = r.error();
        break;
      }
      taken.push_back(*r);
    }
    if (!failure) return taken;
    releaseRepairMutationLocks(taken);
    if (!Is(failure, filelock::kErrLockHeld)) return Errorf("lock repair mutations: %w", failure);
    runWaitHook();
    const MonoTime now = std::chrono::steady_clock::now();
    if (now >= deadline) return Errorf("lock repair mutations: %w", kErrDeadlineExceeded);
    // With 5 ms left the sleep is 5 ms, not 20, and the check after it ends the call without
    // another try.
    std::this_thread::sleep_for(std::min<Duration>(kPollInterval, deadline - now));
    if (std::chrono::steady_clock::now() >= deadline) return Errorf("lock repair mutations: %w", kErrDeadlineExceeded);
  }
}

Error revalidateRepairMutationTargets(const std::vector<repairMutationTarget>& targets) {
  for (const repairMutationTarget& t : targets) {
    Result<pathidentity::Identity> id = pathidentity::Resolve(t.path, "", false);
    if (!id.ok()) return Errorf("lock repair mutations: revalidate target: %w", id.error());
    Result<repairEntry> entry = inspectRepairMutationEntry(t.path);
    std::optional<struct stat> info;
    bool exists = false;
    std::string link;
    if (!entry.ok()) {
      if (!Is(entry.error(), kErrNotExist))
        return Errorf("lock repair mutations: revalidate target: %w", entry.error());
    } else {
      info = entry->info;
      exists = true;
      link = entry->link;
    }
    // The link text is compared too, because a new link may get the inode number of the one it
    // replaced.
    if (id->key != t.key || link != t.link || repairEntryRedirected(t.info, t.exists, info, exists)) {
      return Error::New("lock repair mutations: target identity changed while waiting");
    }
  }
  return {};
}

// Returns with the locks held, or with an error and none held. Targets are recorded before the
// wait and compared after it; without revalidate the caller has to detect changes itself, as
// lockRepairTransaction does for the pending journal.
Result<Release> lockRepairMutationsTimeoutMode(Duration timeout, bool revalidate,
                                               const std::vector<std::string>& paths) {
  const std::string lock_dir = config::RepairMutationLockDir();
  if (lock_dir.empty()) return Error::New("lock repair mutations: OS user cache directory is unavailable");
  {
    // mkdir -p with 0700 for every directory it makes.
    std::string dir;
    for (const std::string& part : Split(lock_dir, "/")) {
      // An absolute path splits into an empty first part, which becomes the root; later empty
      // parts come from doubled slashes and are skipped.
      if (part.empty()) {
        if (dir.empty()) dir = "/";
        continue;
      }
      dir = dir.empty() ? part : JoinPath(dir, part);
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return Errorf("lock repair mutations: create lock directory: %w", ErrnoError("mkdir", dir, errno));
      }
    }
    struct stat st{};
    // mkdir gives EEXIST for a plain file as well, so the result has to be checked to be a
    // directory.
    if (::stat(lock_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Errorf("lock repair mutations: create lock directory: %w", ErrnoError("mkdir", lock_dir, ENOTDIR));
    }
  }
  TW_ASSIGN_OR_RETURN(repairMutationTargetSet set, repairMutationTargets(paths));
  if (set.targets.empty()) return Release([] {});
  TW_ASSIGN_OR_RETURN(std::vector<repairMutationLockDomain> domains, repairMutationLockDomains(lock_dir, set.keys));
  TW_ASSIGN_OR_RETURN(std::vector<Release> releases, acquireRepairMutationLocks(timeout, domains));
  Release release = onceRelease(std::move(releases));
  if (revalidate) {
    if (Error err = revalidateRepairMutationTargets(set.targets)) {
      release();
      return err;
    }
  }
  return release;
}

Result<Release> lockRepairMutationsTimeout(Duration timeout, const std::vector<std::string>& paths) {
  return lockRepairMutationsTimeoutMode(timeout, true, paths);
}

Result<Release> lockRepairMutations(const std::vector<std::string>& paths) {
  return lockRepairMutationsTimeoutMode(kRepairLockTimeout, true, paths);
}

Error renameRepairNodeNoReplace(std::string_view source, std::string_view destination) {
  std::function<Error(std::string_view, std::string_view)> hook;
  {
    std::lock_guard lock(hooks().mu);
    hook = hooks().rename;
  }
  if (hook) return hook(source, destination);
  return fileutil::RenameNoReplace(source, destination);
}

// Returns the new name, or an empty string if nothing was at path. The rename itself finds out
// whether a name is free, so no earlier check can be outdated. For /d/f at 5 ns the first name is
// /d/f.tarnwick-cleanup-5-0; the attempt number keeps later names distinct even if the clock
// stands still.
Result<std::string> moveRepairNodeToUniqueCleanup(std::string_view path) {
  const Clock* clock;
  {
    std::lock_guard lock(hooks().mu);
    clock = hooks().clock;
  }
  for (int attempt = 0; attempt < kCleanupAttempts; ++attempt) {
    const WallTime now = clock ? clock->Now() : RealClock().Now();
    const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    std::string candidate = Sprintf("%s.tarnwick-cleanup-%d-%d", std::string(path), ns, attempt);
    Error err = renameRepairNodeNoReplace(path, candidate);
    if (!err) return candidate;
    // The cleanup name lies in the source's own directory, so a missing
    // entry can only be the source.
    if (Is(err, kErrNotExist)) return std::string();
    if (Is(err, kErrExist)) continue;
    return err;
  }
  return Error::New("remove repair node: cannot allocate cleanup path");
}

// The caller owns the descriptor and must close it.
Result<int> openRepairRegularRead(std::string_view path) {
  const std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return ErrnoError("open", p, errno);
  return fd;
}

Result<std::string> readRepairRegularFile(std::string_view path) {
  TW_ASSIGN_OR_RETURN(int fd, openRepairRegularRead(path));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  // Asked of the open descriptor, so the answer holds for the file being read even if the path is
  // replaced meanwhile.
  if (::fstat(fd, &st) != 0) return ErrnoError("fstat", path, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("%s is not a regular file", Base(path));
  std::string out;
  // The size is a hint for the buffer; the loop reads to the end of the file even if it has grown
  // since.
  out.reserve(static_cast<size_t>(st.st_size));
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

namespace internal {
void SetLockWaitHookForTest(std::function<void()> hook) {
  std::lock_guard lock(hooks().mu);
  hooks().wait = std::move(hook);
}
void SetRenameNoReplaceForTest(std::function<Error(std::string_view, std::string_view)> rename) {
  std::lock_guard lock(hooks().mu);
  hooks().rename = std::move(rename);
}
// The pointer is kept, so the clock must outlive its use; null brings back the real clock.
void SetCleanupClockForTest(const Clock* clock) {
  std::lock_guard lock(hooks().mu);
  hooks().clock = clock;
}
}  // namespace internal

}  // namespace tw::repair
