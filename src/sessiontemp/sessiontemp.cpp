/*
 * Hands out leases on a private temporary directory that the first Acquire makes and later leases
 * share. ManagerState points at the current generation, while a lease keeps its own pointer to the
 * one it came from, so a rotated directory outlives its place in the manager. Retiring and
 * releasing both run under the manager's mutex, and whichever finds a generation both retired and
 * unleased deletes it. Retain must come before Acquire, because a manager without owners counts as
 * closed. Beside this, a scan claimed once per root removes day-old directories whose lock is
 * free.
 */
#include "sessiontemp/sessiontemp.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "base/log.h"
#include "base/path.h"
#include "base/process_threads.h"
#include "base/strings.h"
#include "identitylock/identitylock.h"

namespace tw::sessiontemp {

const Error kErrUnavailable = Error::Sentinel("session temporary directory unavailable");

// Has no mutex of its own: leases and the other fields are touched under the mu of the manager
// that made it, even after that manager has moved on to another generation.
struct Generation {
  std::string dir;
  int leases = 0;
  std::function<void()> release_owner;
};

struct ManagerState {
  std::mutex mu;
  int owners = 0;                   // guarded by mu
  bool sealed = false;              // guarded by mu
  std::shared_ptr<Generation> gen;  // guarded by mu; the current generation
  Clock* clock = nullptr;
  Manager::MkDirFunc mk_dir;
};

// Shared by the copies of a Lease, so once makes a release count a single time across them. dir is
// a copy because deleteGenerationLocked clears the generation's field, and Lease::Dir must still
// answer afterwards without taking mu.
struct LeaseState {
  std::shared_ptr<ManagerState> m;
  std::shared_ptr<Generation> gen;
  std::string dir;
  std::once_flag once;
};

namespace {

inline const ContextKey<Manager> kManagerKey{"sessiontemp.manager"};

Error removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return ErrnoError("remove", path, ec.value());
  return {};
}

// The caller holds mu. Both fields are cleared, so a second call does nothing. Removal goes
// through safeRemoveDir, so a maker given to NewWith must put its directory straight into TempRoot
// with kDirPrefix in the name, or the directory stays and a warning is logged.
void deleteGenerationLocked(Generation& gen) {
  if (gen.release_owner) {
    gen.release_owner();
    gen.release_owner = nullptr;
  }
  if (!gen.dir.empty()) {
    if (Error err = safeRemoveDir(gen.dir, TempRoot())) {
      log::Warn("sessiontemp: remove generation", {{"dir", gen.dir}, {"err", err.Message()}});
    }
  }
  gen.dir.clear();
}

// The caller holds mu. Emptying s.gen is what marks the generation as retired. With two leases out
// it survives this call, and the releases that take the count from 2 to 1 to 0 end in
// Lease::Release deleting it.
void retireLocked(ManagerState& s) {
  std::shared_ptr<Generation> gen = std::move(s.gen);
  s.gen = nullptr;
  if (gen && gen->leases == 0) deleteGenerationLocked(*gen);
}

// Runs under mu, so concurrent Acquire calls wait and then share the one directory. On failure
// nothing is stored in the manager and the next Acquire tries again.
Result<std::shared_ptr<Generation>> createGenerationLocked(ManagerState& s) {
  Result<std::string> made = s.mk_dir(TempRoot());
  if (!made.ok()) return Errorf("%w: %w", kErrUnavailable, made.error());
  std::string dir = *made;
  // The maker can be replaced through NewWith, so the mode is set here whatever it chose.
  if (::chmod(dir.c_str(), 0700) != 0) {
    // The error is built before removeAll, whose own system calls may overwrite errno.
    Error cause = ErrnoError("chmod", dir, errno);
    removeAll(dir);
    return Errorf("%w: chmod: %w", kErrUnavailable, cause);
  }
  // Locked before any lease can see the directory; from then on cleanupStale in another process
  // skips it.
  Result<identitylock::Release> lock =
      identitylock::AcquireMode(Background(), JoinPath(dir, kOwnerLockName), identitylock::Mode::kExclusive);
  if (!lock.ok()) {
    removeAll(dir);
    return Errorf("%w: owner lock: %w", kErrUnavailable, lock.error());
  }
  auto gen = std::make_shared<Generation>();
  gen->dir = dir;
  gen->release_owner = std::move(*lock);
  return gen;
}

// Gives the different spellings of one root a single key: "t" under "/work" becomes "/work/t", and
// links are resolved. A root that does not exist yet cannot be resolved and keeps its cleaned
// absolute path.
std::string canonicalTempRoot(const std::string& root) {
  std::string abs = root;
  if (!IsAbs(abs)) {
    char buf[PATH_MAX];
    abs = ::getcwd(buf, sizeof buf) != nullptr ? JoinPath(buf, root) : CleanPath(root);
  }
  char resolved[PATH_MAX];
  if (::realpath(abs.c_str(), resolved) != nullptr) abs = resolved;
  return CleanPath(abs);
}

struct CleanedRoots {
  std::mutex mu;
  std::set<std::string> roots;  // guarded by mu
};
CleanedRoots& cleanedRoots() {
  // Never destroyed, so it stays usable while other statics are torn down at exit.
  static CleanedRoots* c = new CleanedRoots();
  return *c;
}

}  // namespace

std::string Lease::Dir() const {
  return state_ ? state_->dir : "";
}

void Lease::Release() const {
  if (!state_ || !state_->m || !state_->gen) return;
  std::call_once(state_->once, [&] {
    ManagerState& s = *state_->m;
    std::lock_guard lock(s.mu);
    Generation& gen = *state_->gen;
    if (gen.leases > 0) --gen.leases;
    // A count of zero is not enough to delete: while the generation is still the current one, its
    // directory waits for the next Acquire.
    if (gen.leases == 0 && s.gen != state_->gen) deleteGenerationLocked(gen);
  });
}

void Manager::Retain() const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (!state_->sealed) ++state_->owners;
}

void Manager::Release() const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (state_->owners > 0) --state_->owners;
  // Also true for a manager that was never retained, so a lone Release seals it.
  if (state_->owners == 0) {
    state_->sealed = true;
    retireLocked(*state_);
  }
}

bool Manager::Sealed() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->sealed;
}

int Manager::Owners() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mu);
  return state_->owners;
}

std::string Manager::Dir() const {
  if (!state_) return "";
  std::lock_guard lock(state_->mu);
  return state_->gen ? state_->gen->dir : "";
}

void Manager::Rotate() const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (!state_->sealed) retireLocked(*state_);
}

Result<Lease> Manager::Acquire() const {
  if (!state_) return Errorf("%w: manager is nil", kErrUnavailable);
  std::lock_guard lock(state_->mu);
  // A new manager has zero owners but is not sealed: it refuses here until Retain is called,
  // whereas a sealed one refuses for good.
  if (state_->sealed || state_->owners == 0) return Errorf("%w: manager closed", kErrUnavailable);
  if (!state_->gen) {
    TW_ASSIGN_OR_RETURN(state_->gen, createGenerationLocked(*state_));
  }
  // Counted under the same lock as the lookup, so a Rotate cannot delete the directory before the
  // lease holds it.
  ++state_->gen->leases;
  auto lease = std::make_shared<LeaseState>();
  lease->m = state_;
  lease->gen = state_->gen;
  lease->dir = state_->gen->dir;
  return Lease(std::move(lease));
}

Manager NewWith(Clock& clock, Manager::MkDirFunc mk_dir) {
  auto s = std::make_shared<ManagerState>();
  s->clock = &clock;
  s->mk_dir = std::move(mk_dir);
  return Manager(std::move(s));
}

Manager New() {
  Manager m = NewWith(RealClock(), defaultMkDir);
  // The scan (a listing of the temp root and a stat of each entry of ours)
  // runs beside the caller's start-up: it removes only what is a day old,
  // never a directory this process makes meanwhile.
  const std::string root = TempRoot();
  // Claimed on the caller's thread, so two quick calls to New start one scan between them.
  if (claimStaleScan(root)) {
    // The claim is already spent and no later call would scan this root, so when no thread can be
    // started the scan runs here instead.
    try {
      GoProcessThread([root] { cleanupStale(root, RealClock()); });
    } catch (const std::system_error&) {
      cleanupStale(root, RealClock());
    }
  }
  return m;
}

Context WithManager(const Context& ctx, const Manager& manager) {
  // A manager already carried by ctx stays visible when the new one is missing.
  if (!manager) return ctx;
  return WithValue(ctx, kManagerKey, manager);
}

Manager FromContext(const Context& ctx) {
  if (const Manager* m = ctx.Value(kManagerKey)) return *m;
  return Manager();
}

std::string TempRoot() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

Result<std::string> defaultMkDir(const std::string& root) {
  std::string clean = CleanPath(root);
  // Missing parents are made one by one so that each gets mode 0700.
  std::vector<std::string> missing;
  // Walks up to the first path that exists. With just "/a" present, "/a/b/c" collects "/a/b/c"
  // then "/a/b", and the reversed loop below makes the parent first.
  for (std::string p = clean;; p = Dir(p)) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (Dir(p) == p) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is fine: another process may have made the same parent since the stat.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("mkdir", *it, errno);
  }
  std::string tmpl = JoinPath(clean, std::string(kDirPrefix) + "XXXXXX");
  // mkdtemp writes the random name over the X's in place, so tmpl is the result.
  if (::mkdtemp(tmpl.data()) == nullptr) return ErrnoError("mkdirtemp", clean, errno);
  return tmpl;
}

Error safeRemoveDir(std::string_view path, std::string_view root) {
  std::string p = CleanPath(path);
  std::string r = CleanPath(root);
  char buf[PATH_MAX];
  std::string resolved_root = ::realpath(r.c_str(), buf) != nullptr ? std::string(buf) : r;
  if (!HasPrefix(Base(p), kDirPrefix)) return Errorf("refusing to remove non-session-temp path %q", p);
  std::string parent = Dir(p);
  // Compared as spelled first, then resolved, so a root reached through a link is accepted under
  // either name.
  if (parent != resolved_root) {
    std::string resolved_parent = ::realpath(parent.c_str(), buf) != nullptr ? std::string(buf) : parent;
    if (resolved_parent != resolved_root) return Errorf("refusing to remove path outside temp root: %q", p);
  }
  struct stat st;
  // lstat, so that a link is judged as itself and its target is left alone. An entry already gone
  // counts as removed.
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return ErrnoError("lstat", p, errno);
  }
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(p.c_str()) != 0) return ErrnoError("remove", p, errno);
    return {};
  }
  if (S_ISDIR(st.st_mode)) return removeAll(p);
  return Errorf("refusing to remove non-directory %q", p);
}

bool claimStaleScan(const std::string& root) {
  if (root.empty()) return false;
  std::string canonical = canonicalTempRoot(root);
  CleanedRoots& c = cleanedRoots();
  std::lock_guard lock(c.mu);
  // The claim is never given back, even if the scan that follows cannot list the root.
  return c.roots.insert(canonical).second;
}

bool cleanupStaleOnce(const std::string& root, const Clock& clock) {
  if (!claimStaleScan(root)) return false;
  cleanupStale(root, clock);
  return true;
}

void cleanupStale(const std::string& root, const Clock& clock) {
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) {
    log::Warn("sessiontemp: list temp root for stale cleanup",
              {{"root", root}, {"err", ErrnoError("open", root, errno).Message()}});
    return;
  }
  // Names are collected first, so the listing is closed before entries are removed from the
  // directory.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    if (HasPrefix(e->d_name, kDirPrefix)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  WallTime cutoff = clock.Now() - std::chrono::hours(24);
  for (const std::string& name : names) {
    std::string path = JoinPath(root, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    WallTime mtime = WallTime(std::chrono::duration_cast<WallTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // Strictly older: with now at noon on Tuesday, an entry from noon on Monday stays and one from
    // a second earlier goes on to the checks below. Prefixed regular files match neither branch
    // and stay.
    if (!(mtime < cutoff)) continue;
    if (S_ISLNK(st.st_mode)) {
      if (::unlink(path.c_str()) != 0) {
        log::Warn("sessiontemp: remove stale symlink",
                  {{"path", path}, {"err", ErrnoError("remove", path, errno).Message()}});
      }
    } else if (S_ISDIR(st.st_mode)) {
      Result<identitylock::Release> lock =
          identitylock::TryAcquireMode(JoinPath(path, kOwnerLockName), identitylock::Mode::kExclusive);
      if (!lock.ok()) continue;  // still owned, or not ours to judge
      (*lock)();
      if (Error err = safeRemoveDir(path, root)) {
        log::Warn("sessiontemp: remove stale dir", {{"path", path}, {"err", err.Message()}});
      }
    }
  }
}

}  // namespace tw::sessiontemp
