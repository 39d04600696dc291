/*
 * Coordinates writers to a workspace through lock files in a common lease directory. An Owner
 * holds either the whole workspace or a set of files in it, and shared locks on the directories
 * above make outer and nested workspaces exclude each other. HoldWrite and HoldWriteForPaths first
 * reuse a hold that covers the request; otherwise one task at a time waits out the owner's
 * conflicting holds, takes the locks with mu_ dropped, checks that the paths are unchanged and
 * records the hold. Methods ending in Locked need mu_ held, and the releases some of them return
 * must run after it is dropped.
 */
#include "workspacelease/workspacelease.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/path.h"
#include "base/process_threads.h"
#include "base/strings.h"
#include "filelock/filelock.h"
#include "pathidentity/pathidentity.h"

namespace tw::workspacelease {

namespace {

constexpr int kExclusive = 0;
constexpr int kShared = 1;
// 4096 stripes fit the three hexadecimal digits in a striped lock's name, 000 to fff.
constexpr unsigned kStripes = 4096;

filelock::Mode ModeOf(int mode) {
  return mode == kShared ? filelock::Mode::kShared : filelock::Mode::kExclusive;
}

// The identity key of a path with the final element followed; empty when it
// cannot be resolved.
std::string IdentityKey(std::string_view path) {
  auto id = pathidentity::Resolve(path, "", true);
  return id.ok() ? id->key : "";
}

// Unlike IdentityKey, this does not follow the final element, so a lock file that is a symbolic
// link is keyed as the link itself. Failure is returned instead of becoming an empty key.
Result<std::string> LockIdentityKey(std::string_view path) {
  TW_ASSIGN_OR_RETURN(pathidentity::Identity id, pathidentity::Resolve(path, "", false));
  return id.key;
}

// Skips empty functions. Must be called without mu_, because a release made by SharedRelease locks
// mu_ itself.
void RunReleases(const std::vector<Release>& releases) {
  for (auto it = releases.rbegin(); it != releases.rend(); ++it) {
    if (*it) (*it)();
  }
}

// One function releasing all, last first, once.
Release Combine(std::vector<Release> releases) {
  // The flag is shared between copies of the returned function, so calling two copies still
  // releases once.
  auto once = std::make_shared<std::once_flag>();
  return [releases = std::move(releases), once] { std::call_once(*once, [&] { RunReleases(releases); }); };
}

Result<std::string> WorkingDirectory() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return ErrnoError("getwd", "", errno);
  return std::string(buf);
}

// The nearest directory at or above path that holds a ".git" entry, or the
// path itself.
std::string NearestGitWorktreeRoot(const std::string& path) {
  struct stat st;
  std::string dir = path;
  // For a file the search starts at its directory.
  if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) dir = Dir(path);
  for (;;) {
    // lstat accepts any kind of entry: in a linked worktree .git is a file, not a directory.
    if (::lstat(JoinPath(dir, ".git").c_str(), &st) == 0) return dir;
    std::string parent = Dir(dir);
    // The parent of the top directory is itself, which ends the climb. The result is then the path
    // passed in, not the top: without any .git, /a/b stays /a/b.
    if (parent == dir) return path;
    dir = parent;
  }
}

// A root (or file) before locking.
struct FileSnapshot {
  // dev and ino mean something only while exists is true.
  std::string key;
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

Error StatSnapshot(const std::string& path, FileSnapshot* snap) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // A missing path is a valid snapshot with exists false, so a file that is yet to be created
    // can be locked too.
    if (errno == ENOENT) return Error();
    return ErrnoError("stat", path, errno);
  }
  snap->exists = true;
  snap->dev = st.st_dev;
  snap->ino = st.st_ino;
  return Error();
}

bool SameFile(const FileSnapshot& a, const FileSnapshot& b) {
  // Two missing files count as the same; a missing and an existing one do not.
  if (a.exists != b.exists) return false;
  return !a.exists || (a.dev == b.dev && a.ino == b.ino);
}

Result<FileSnapshot> SnapshotRoot(const std::string& root) {
  FileSnapshot snap;
  // The key belongs to the enclosing Git worktree, while the device and inode taken below are
  // those of root itself.
  TW_ASSIGN_OR_RETURN(snap.key, CanonicalWorkspace(root));
  TW_TRY(StatSnapshot(root, &snap));
  return snap;
}

// Runs once the locks are held. The lock names were derived from the earlier identity, so if the
// root now leads elsewhere they protect the wrong directory. A directory removed and made again
// under the same name keeps its key but is noticed when its device or inode differs.
Error RevalidateRoot(const std::string& root, const FileSnapshot& before) {
  FileSnapshot now;
  auto key = CanonicalWorkspace(root);
  if (!key.ok()) return Errorf("revalidate workspace root: %w", key.error());
  now.key = *key;
  if (Error err = StatSnapshot(root, &now)) return Errorf("revalidate workspace root: %w", err);
  if (now.key != before.key || !SameFile(before, now)) {
    return Error::New("workspace root identity changed while waiting");
  }
  return Error();
}

// key decides which locks are taken; display is only the last path element, for the label shown to
// others.
struct FileKey {
  std::string key;
  std::string display;
};

Result<FileKey> CanonicalFileKey(std::string_view path) {
  std::string_view trimmed = TrimSpace(path);
  if (trimmed.empty()) return Error::New("path is empty");
  // The base stays empty for an absolute path, so the working directory is asked for only when it
  // matters.
  std::string base;
  if (trimmed.front() != '/') {
    TW_ASSIGN_OR_RETURN(base, WorkingDirectory());
  }
  TW_ASSIGN_OR_RETURN(pathidentity::Identity id, pathidentity::Resolve(trimmed, base, true));
  return FileKey{id.key, Base(id.access_path)};
}

std::string LastElement(std::string_view key) {
  return Base(key);
}

// A single attempt that does not wait. The lock's own error is passed on unwrapped, and callers
// test it for kErrLockHeld to tell a busy lock from a real failure.
Result<Release> TryLock(const std::string& path, int mode) {
  auto key = LockIdentityKey(path);
  if (!key.ok()) return Errorf("resolve workspace lock identity: %w", key.error());
  return filelock::TryAcquireModeWithKey(path, *key, ModeOf(mode));
}

// The chain of directory keys from the root down to the file (and the file).
std::vector<std::string> PathChain(std::string_view root, std::string_view file_key) {
  // Without symbolic links, root /w and file /w/a/b.txt give /w, /w/a, /w/a/b.txt. A file outside
  // the root, or the root itself, gives just the root.
  std::string r = IdentityKey(root);
  std::string p = IdentityKey(file_key);
  std::vector<std::string> chain = {r};
  if (!CanonicalContains(r, p)) return chain;
  auto rel = RelPath(r, p);
  if (!rel.ok() || *rel == ".") return chain;
  for (const std::string& elem : Split(*rel, "/")) {
    if (elem.empty() || elem == ".") continue;
    // Each step is resolved on top of the previous key, so the entries are identity keys like
    // those the whole-workspace holders hash for their tree slot.
    chain.push_back(IdentityKey(JoinPath(chain.back(), elem)));
  }
  return chain;
}

}  // namespace

// ---------------------------------------------------------------------------
// Layout

std::string WorkspaceLockPath(std::string_view dir, std::string_view path) {
  // Hashing the identity key gives different spellings of one directory the same lock file, and
  // keeps slashes and long paths out of the name.
  return JoinPath(dir, "workspace-" + Sha256Hex(IdentityKey(path)) + ".lock");
}

std::string StripedLockPath(std::string_view dir, std::string_view kind, std::string_view key) {
  std::string digest = Sha256(key);
  // Takes the first two digest bytes as a 16-bit number, of which the modulo keeps the low 12
  // bits: bytes ab cd give 0xabcd, then bcd, so kind "tree" yields tree-bcd.lock. Two keys may
  // land on one stripe; their holders then wait for each other needlessly, but a real conflict is
  // not missed.
  unsigned v = (static_cast<unsigned char>(digest[0]) << 8) | static_cast<unsigned char>(digest[1]);
  char name[64];
  std::snprintf(name, sizeof name, "%.*s-%03x.lock", static_cast<int>(kind.size()), kind.data(), v % kStripes);
  return JoinPath(dir, name);
}

std::vector<std::string> AncestorDirectories(std::string_view path) {
  std::vector<std::string> out;
  std::string key = IdentityKey(path);
  if (key.empty()) return out;
  out.push_back(key);
  for (;;) {
    // Climbs one directory at a time until the parent is the directory itself. For /a/b the list
    // is built as /a/b, /a, / and then reversed, so it runs from the top down and includes the
    // path itself.
    std::string parent = IdentityKey(Dir(out.back()));
    if (parent.empty() || parent == out.back()) break;
    out.push_back(parent);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::string> OrderedWorkspaceRoots(const std::vector<std::string>& paths) {
  // Sorting by depth and then by key gives callers one common order, outer directories first.
  // Locks taken one after another in that order cannot form a cycle among themselves.
  std::vector<std::pair<size_t, std::string>> keyed;
  std::set<std::string> seen;
  for (const std::string& p : paths) {
    std::string key = IdentityKey(p);
    if (key.empty() || !seen.insert(key).second) continue;
    // Keys are absolute, cleaned paths: a key's number of ancestor
    // directories (itself and the root included) is its number of elements
    // plus one, without resolving each of them again.
    size_t depth = 1;
    // Splitting /a/b gives an empty element, a and b, so its depth is 1 + 2 = 3; the top directory
    // has depth 1.
    for (const std::string& elem : Split(key, "/")) depth += elem.empty() ? 0 : 1;
    keyed.emplace_back(depth, key);
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> out;
  for (auto& [depth, key] : keyed) out.push_back(std::move(key));
  return out;
}

// Maps a directory to the key of its enclosing Git worktree, so /repo/src and /repo/docs share one
// lease when /repo/.git exists. Outside a worktree the directory stands for itself.
Result<std::string> CanonicalWorkspace(std::string_view root) {
  std::string_view trimmed = TrimSpace(root);
  if (trimmed.empty()) return Error::New("workspace root is empty");
  std::string base;
  if (trimmed.front() != '/') {
    auto cwd = WorkingDirectory();
    if (!cwd.ok()) return Errorf("resolve workspace root base: %w", cwd.error());
    base = *cwd;
  }
  auto id = pathidentity::Resolve(trimmed, base, true);
  if (!id.ok()) return Errorf("resolve workspace root: %w", id.error());
  std::string top = NearestGitWorktreeRoot(id->physical_path);
  // The worktree root needs a key of its own, since the one resolved above belongs to the starting
  // directory.
  auto top_id = pathidentity::Resolve(top, "", true);
  if (!top_id.ok()) return Errorf("resolve workspace lease root: %w", top_id.error());
  return top_id->key;
}

// Compares whole path elements: from /a/b, the path /a/bc is ../bc and so outside. Testing for
// "../" with its slash keeps a child named ..x inside. A path that cannot be resolved is contained
// in nothing.
bool CanonicalContains(std::string_view root, std::string_view path) {
  std::string r = IdentityKey(root);
  std::string p = IdentityKey(path);
  if (r.empty() || p.empty()) return false;
  if (r == p) return true;
  auto rel = RelPath(r, p);
  return rel.ok() && *rel != ".." && !HasPrefix(*rel, "../");
}

bool WorkspaceRootsOverlap(std::string_view a, std::string_view b) {
  return CanonicalContains(a, b) || CanonicalContains(b, a);
}

// The two states play different parts: a is the one that wants a lease, b the one that holds it,
// so swapping them can change the answer. A whole-workspace side is compared by containment; two
// sets of files overlap only on an equal key.
bool LeaseStatesOverlap(std::string_view root_a, std::string_view root_b, const State& a, const State& b) {
  if (a.scope == "workspace") {
    if (b.held_scope == "workspace") return WorkspaceRootsOverlap(root_a, root_b);
    return std::any_of(b.held_keys.begin(), b.held_keys.end(),
                       [&](const std::string& k) { return CanonicalContains(root_a, k); });
  }
  if (b.held_scope == "workspace") {
    return std::any_of(a.waiting_keys.begin(), a.waiting_keys.end(),
                       [&](const std::string& k) { return CanonicalContains(root_b, k); });
  }
  for (const std::string& k : a.waiting_keys) {
    if (!k.empty() && std::find(b.held_keys.begin(), b.held_keys.end(), k) != b.held_keys.end()) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Owner

Result<std::shared_ptr<Owner>> New(std::string_view root, std::string_view lease_dir, WaitNotice on_wait,
                                   Clock& clock) {
  TW_ASSIGN_OR_RETURN(std::string canonical, CanonicalWorkspace(root));
  std::string dir(TrimSpace(lease_dir));
  if (dir.empty()) return Error::New("workspace lease directory is unavailable");
  // Each missing level is created with 0700.
  std::string so_far = IsAbs(dir) ? "" : ".";
  // An absolute /x/y creates /x and then /x/y; a relative x/y creates ./x and then ./x/y.
  for (const std::string& elem : Split(CleanPath(dir), "/")) {
    if (elem.empty()) continue;
    so_far += "/" + elem;
    // EEXIST is fine: the level was there before, or another process has just made it. That the
    // end result is a directory is checked by the stat below.
    if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST) {
      return Errorf("create workspace lease directory: %w", ErrnoError("mkdir", so_far, errno));
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Errorf("create workspace lease directory: %w", ErrnoError("mkdir", dir, errno ? errno : ENOTDIR));
  }
  std::shared_ptr<Owner> owner(new Owner(clock));
  owner->lock_path_ = WorkspaceLockPath(dir, canonical);
  owner->lock_dir_ = dir;
  owner->canonical_ = canonical;
  owner->root_path_ = std::string(root);
  owner->on_wait_ = std::move(on_wait);
  owner->changed_ = std::make_shared<Notification>();
  return owner;
}

// A waiter copies changed_ under mu_ and waits on the copy after unlocking. Putting a new one in
// place gives later waiters a notification that has not fired yet.
void Owner::SignalChangedLocked() {
  changed_->Notify();
  changed_ = std::make_shared<Notification>();
}

// Stopping may come too late for a callback already running; that callback then finds grace_timer_
// empty under mu_ and does nothing.
void Owner::CancelGraceLocked() {
  if (grace_timer_) grace_timer_->Stop();
  grace_timer_ = nullptr;
}

void Owner::ArmGraceLocked() {
  // An armed timer is left alone, so repeated calls do not push the deadline back.
  if (grace_after_ <= Duration::zero() || grace_timer_) return;
  uint64_t epoch = epoch_;
  // The timer holds only a weak pointer, so it does not keep an abandoned owner alive.
  std::weak_ptr<Owner> weak = weak_from_this();
  grace_timer_ = clock_.AfterFunc(grace_after_, [weak, epoch] {
    std::shared_ptr<Owner> self = weak.lock();
    if (!self) return;
    std::vector<Release> releases;
    {
      std::lock_guard lock(self->mu_);
      // The epoch catches what the pointer test cannot: the timer was cancelled, a hold added and
      // a new timer armed while this callback waited for mu_.
      if (!self->grace_timer_ || self->epoch_ != epoch) return;
      releases = self->TakeInactiveLocked();
    }
    RunReleases(releases);
  });
}

// Removes the holds without references and hands their releases to the caller, which runs them
// once mu_ is dropped.
std::vector<Release> Owner::TakeInactiveLocked() {
  CancelGraceLocked();
  std::vector<Release> out;
  for (auto it = holds_.begin(); it != holds_.end();) {
    if (it->second.refs == 0) {
      out.push_back(std::move(it->second.release));
      it = holds_.erase(it);
    } else {
      ++it;
    }
  }
  if (!out.empty()) SignalChangedLocked();
  return out;
}

// While background work is counted, unused holds stay in place and only the grace timer is armed;
// the result is then empty. Without background work they are handed back at once.
std::vector<Release> Owner::CollectInactiveLocked() {
  bool any = std::any_of(holds_.begin(), holds_.end(), [](const auto& h) { return h.second.refs == 0; });
  if (!any) return {};
  if (background_ <= 0) return TakeInactiveLocked();
  ArmGraceLocked();
  return {};
}

uint64_t Owner::AddHoldLocked(Hold hold) {
  uint64_t id = ++next_id_;
  holds_.emplace(id, std::move(hold));
  // A new epoch makes timer callbacks from before this hold ineffective.
  ++epoch_;
  CancelGraceLocked();
  SignalChangedLocked();
  return id;
}

// Runs after success and failure alike. Tasks waiting on acquire_done_ then look at the holds
// again, and either share the new one or become the next to acquire.
void Owner::EndAcquisitionLocked() {
  acquiring_ = false;
  waiting_ = false;
  target_scope_.clear();
  target_label_.clear();
  target_keys_.clear();
  if (acquire_done_) acquire_done_->Notify();
  acquire_done_ = nullptr;
  SignalChangedLocked();
}

bool Owner::HoldsPathSlotsLocked() const {
  return std::any_of(holds_.begin(), holds_.end(), [](const auto& h) { return !h.second.slots.empty(); });
}

// Does not lock mu_ itself, so it can be called with the mutex held or free; only the returned
// function locks. That function keeps the owner alive until it is destroyed.
Release Owner::ReleaseHoldFunc(uint64_t id) {
  auto once = std::make_shared<std::once_flag>();
  std::shared_ptr<Owner> self = shared_from_this();
  return [self, id, once] {
    std::call_once(*once, [&] {
      std::vector<Release> releases;
      {
        std::lock_guard lock(self->mu_);
        auto it = self->holds_.find(id);
        // The hold may be gone already, since EndRun clears references without asking. A late
        // release then has nothing to count down.
        if (it != self->holds_.end() && it->second.refs > 0) --it->second.refs;
        releases = self->CollectInactiveLocked();
        self->SignalChangedLocked();
      }
      RunReleases(releases);
    });
  };
}

void Owner::BeginRun() {
  std::lock_guard lock(mu_);
  ++active_runs_;
  CancelGraceLocked();
}

void Owner::EndRun() {
  std::vector<Release> releases;
  {
    std::lock_guard lock(mu_);
    if (active_runs_ > 0) --active_runs_;
    // Runs may overlap; only the end of the last one drops the holds.
    if (active_runs_ != 0) return;
    // Holds whose release was not called during the run lose their references here, so they do not
    // outlive it unless background work retains them.
    for (auto& [id, h] : holds_) h.refs = 0;
    releases = CollectInactiveLocked();
  }
  RunReleases(releases);
}

void Owner::RetainUntil(std::shared_ptr<Notification> done) {
  if (!done) return;
  {
    std::lock_guard lock(mu_);
    // With nothing held there is nothing to keep, so no thread is started.
    if (holds_.empty()) return;
    ++background_;
  }
  // The thread owns a reference to the owner while it waits. When the last background task is
  // done, holds without references are released at once instead of after the grace period.
  GoProcessThread([self = shared_from_this(), done] {
    done->Wait();
    std::vector<Release> releases;
    {
      std::lock_guard lock(self->mu_);
      if (self->background_ > 0) --self->background_;
      releases = self->CollectInactiveLocked();
    }
    RunReleases(releases);
  });
}

State Owner::GetState() const {
  std::lock_guard lock(mu_);
  State s;
  // A set, so a file that appears in two holds is counted once in "2 files".
  std::set<std::string> keys;
  bool workspace = false;
  for (const auto& [id, h] : holds_) {
    if (h.scope == "workspace") workspace = true;
    keys.insert(h.keys.begin(), h.keys.end());
  }
  // A whole-workspace hold outranks file holds in the summary and carries no label.
  if (workspace) {
    s.held_scope = "workspace";
  } else if (keys.size() == 1) {
    s.held_scope = "file";
    s.held_label = LastElement(*keys.begin());
  } else if (keys.size() > 1) {
    s.held_scope = "files";
    s.held_label = Sprintf("%d files", static_cast<long long>(keys.size()));
  }
  s.held_keys.assign(keys.begin(), keys.end());
  s.acquired = !holds_.empty();
  s.waiting = waiting_;
  // While waiting, scope and label describe what is wanted, and the held_ fields still tell what
  // is held already.
  s.scope = waiting_ ? target_scope_ : s.held_scope;
  s.label = waiting_ ? target_label_ : s.held_label;
  if (waiting_) s.waiting_keys = target_keys_;
  return s;
}

// ---------------------------------------------------------------------------
// Acquisition steps

void Owner::MarkWaiting(bool* notified) {
  // notified belongs to one acquisition, so the callback runs at most once even if several locks
  // have to be waited for. It is called after mu_ is dropped, which lets it use methods such as
  // GetState.
  bool call = false;
  {
    std::lock_guard lock(mu_);
    bool was = waiting_;
    waiting_ = true;
    SignalChangedLocked();
    if (!was && !*notified) {
      *notified = true;
      call = true;
    }
  }
  if (call && on_wait_) on_wait_();
}

Result<Release> Owner::AcquireMode(const Context& ctx, const std::string& lock_path, int mode, bool* notified) {
  auto key = LockIdentityKey(lock_path);
  if (!key.ok()) return Errorf("resolve workspace lock identity: %w", key.error());
  // Tries without waiting first, so the owner is marked as waiting only if the lock is really
  // busy. Other errors end the attempt here.
  auto got = filelock::TryAcquireModeWithKey(lock_path, *key, ModeOf(mode));
  if (got.ok()) return got;
  if (!Is(got.error(), filelock::kErrLockHeld)) return Errorf("acquire workspace write lease: %w", got.error());
  MarkWaiting(notified);
  auto waited = filelock::AcquireModeWithKey(ctx, lock_path, *key, ModeOf(mode));
  if (!waited.ok()) return Errorf("acquire workspace write lease: %w", waited.error());
  return waited;
}

Result<Release> Owner::AcquireQueuedModeRaw(const Context& ctx, const std::string& lock_path, int mode,
                                            bool* notified) {
  // Whoever waits for the main lock does so while holding the exclusive .queue lock, so later
  // arrivals line up behind it instead of slipping in with further shared locks.
  TW_ASSIGN_OR_RETURN(Release queue, AcquireMode(ctx, lock_path + ".queue", kExclusive, notified));
  auto main = AcquireMode(ctx, lock_path, mode, notified);
  // The queue is left whether or not the main lock was won; otherwise the ones behind would stay
  // stuck.
  queue();
  return main;
}

Result<Release> Owner::AcquireQueuedMode(const Context& ctx, const std::string& lock_path, int mode, bool* notified) {
  // Shared locks go through the owner's counted table, so tasks of one owner reuse a single lock;
  // exclusive ones are taken directly.
  if (mode == kShared) return AcquireSharedDomain(ctx, lock_path, notified);
  return AcquireQueuedModeRaw(ctx, lock_path, mode, notified);
}

Release Owner::SharedRelease(const std::string& key, uint64_t id) {
  auto once = std::make_shared<std::once_flag>();
  std::shared_ptr<Owner> self = shared_from_this();
  return [self, key, id, once] {
    std::call_once(*once, [&] {
      Release os_release;
      {
        std::lock_guard lock(self->mu_);
        auto it = self->shared_.find(key);
        // The id tells this entry from a later one under the same key, whose count must not be
        // touched.
        if (it == self->shared_.end() || it->second.id != id) return;
        // Only the last user gives back the file lock, and that happens below, after mu_ is
        // dropped.
        if (--it->second.refs > 0) return;
        os_release = std::move(it->second.release);
        self->shared_.erase(it);
      }
      if (os_release) os_release();
    });
  };
}

// Keeps at most one counted entry per lock file in this owner. take may wait for long, so it runs
// without mu_; that is why the table is looked up a second time afterwards.
Result<Release> Owner::SharedDomain(const std::string& lock_path,
                                    const std::function<Result<Release>(const std::string&)>& take) {
  std::string key = IdentityKey(lock_path);
  {
    std::lock_guard lock(mu_);
    if (auto it = shared_.find(key); it != shared_.end()) {
      ++it->second.refs;
      return SharedRelease(key, it->second.id);
    }
  }
  TW_ASSIGN_OR_RETURN(Release os_release, take(key.empty() ? lock_path : key));
  Release spare;
  Release out;
  {
    std::lock_guard lock(mu_);
    if (auto it = shared_.find(key); it != shared_.end()) {
      // Taken meanwhile by another task of this owner: share that one.
      ++it->second.refs;
      // The second lock is surplus, and is released only after mu_ is dropped.
      spare = std::move(os_release);
      out = SharedRelease(key, it->second.id);
    } else {
      uint64_t id = ++next_shared_id_;
      shared_[key] = SharedHold{id, 1, std::move(os_release)};
      out = SharedRelease(key, id);
    }
  }
  if (spare) spare();
  return out;
}

Result<Release> Owner::AcquireSharedDomain(const Context& ctx, const std::string& lock_path, bool* notified) {
  return SharedDomain(lock_path,
                      [&](const std::string& path) { return AcquireQueuedModeRaw(ctx, path, kShared, notified); });
}

Result<Release> Owner::TrySharedDomain(const std::string& lock_path) {
  return SharedDomain(lock_path, [](const std::string& path) { return TryLock(path, kShared); });
}

Result<Release> Owner::AcquireWorkspaceRoots(const Context& ctx, const std::vector<std::string>& dirs, int mode,
                                             bool* notified) {
  std::vector<Release> taken;
  for (const std::string& dir : OrderedWorkspaceRoots(dirs)) {
    // Only the owner's own root gets the requested mode. For workspace /a/b in exclusive mode, /
    // and /a are shared, so sibling workspaces do not block each other.
    int m = dir == canonical_ ? mode : kShared;
    auto got = AcquireQueuedMode(ctx, WorkspaceLockPath(lock_dir_, dir), m, notified);
    if (!got.ok()) {
      // A failure gives back the outer locks already taken.
      RunReleases(taken);
      return got.error();
    }
    taken.push_back(std::move(*got));
  }
  return Combine(std::move(taken));
}

Result<Release> Owner::AcquireWorkspace(const Context& ctx, int mode, bool* notified) {
  TW_ASSIGN_OR_RETURN(Release roots, AcquireWorkspaceRoots(ctx, AncestorDirectories(canonical_), mode, notified));
  if (mode != kExclusive) return roots;
  // File writers of an outer workspace do not lock this workspace's own lock file, but they share
  // the tree slot of each directory on the way to their file. Writing /w/sub/x from /w shares the
  // slot of /w/sub, and this exclusive lock keeps such writers out of a workspace at /w/sub.
  auto tree = AcquireQueuedMode(ctx, StripedLockPath(lock_dir_, "tree", canonical_), kExclusive, notified);
  if (!tree.ok()) {
    roots();
    return tree.error();
  }
  return Combine({roots, *tree});
}

Result<Release> Owner::AcquireDomainsAllOrNothing(const Context& ctx,
                                                  const std::vector<std::pair<std::string, int>>& domains,
                                                  bool shared_domains, bool* notified) {
  for (;;) {
    std::vector<Release> taken;
    // The list size stands for "no lock was busy", since it is not a valid index.
    size_t busy = domains.size();
    Error fail;
    for (size_t i = 0; i < domains.size(); ++i) {
      const auto& [path, mode] = domains[i];
      // Counted shared locks are tried only if the caller asks for them; otherwise each lock is
      // taken directly from the file.
      auto got = shared_domains && mode == kShared ? TrySharedDomain(path) : TryLock(path, mode);
      if (!got.ok()) {
        if (Is(got.error(), filelock::kErrLockHeld)) {
          busy = i;
        } else {
          fail = got.error();
        }
        break;
      }
      taken.push_back(std::move(*got));
    }
    if (busy == domains.size() && !fail) return Combine(std::move(taken));
    // Everything taken is given up before any waiting, in reverse order.
    RunReleases(taken);
    if (fail) return fail;
    // Holding nothing, queue behind the busy lock, then try everything again.
    // Path slots have no queue file.
    const auto& [busy_path, busy_mode] = domains[busy];
    // The lock won here is dropped again at once. It only shows that the lock came free; the next
    // round may lose it to someone else and then waits again.
    auto waited = HasPrefix(Base(busy_path), "path-") ? AcquireMode(ctx, busy_path, busy_mode, notified)
                                                      : AcquireQueuedMode(ctx, busy_path, busy_mode, notified);
    if (!waited.ok()) return waited.error();
    (*waited)();
  }
}

Result<Release> Owner::AcquirePathSystem(const Context& ctx, const std::vector<std::string>& ancestors,
                                         const std::vector<std::string>& tree_slots,
                                         const std::vector<std::string>& path_slots, bool* notified) {
  // All or nothing: an acquisition that waits while it keeps shared tree
  // slots can close a cycle with a nested workspace's whole holder (which
  // queues for that slot) and an owner that holds the path stripe it wants.
  // So a busy lock makes it give up what it took, wait for that lock alone
  // (behind its queue file), and try again.
  std::vector<std::pair<std::string, int>> domains;
  // The ancestors include the workspace itself, so file writers share its lock with each other but
  // exclude a holder of the whole workspace.
  for (const std::string& dir : OrderedWorkspaceRoots(ancestors)) {
    domains.emplace_back(WorkspaceLockPath(lock_dir_, dir), kShared);
  }
  for (const std::string& slot : tree_slots) domains.emplace_back(slot, kShared);
  // Files on different stripes can be written at the same time; only the path slots are exclusive.
  for (const std::string& slot : path_slots) domains.emplace_back(slot, kExclusive);
  return AcquireDomainsAllOrNothing(ctx, domains, true, notified);
}

Result<Release> Owner::HoldWrite(const Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Looked at again after every wait, because the acquisition that just ended may have produced
    // the hold needed here.
    for (auto& [id, h] : holds_) {
      if (h.scope == "workspace") {
        ++h.refs;
        CancelGraceLocked();
        return ReleaseHoldFunc(id);
      }
    }
    if (!acquiring_) break;
    // Copied under mu_, since EndAcquisitionLocked clears the member.
    auto done = acquire_done_;
    lock.unlock();
    if (Error err = done->Wait(ctx)) return err;
    lock.lock();
  }
  acquiring_ = true;
  acquire_done_ = std::make_shared<Notification>();
  // The target is recorded before any waiting, so GetState can show it as soon as waiting_ is set.
  target_scope_ = "workspace";
  target_label_.clear();
  target_keys_ = {canonical_};
  SignalChangedLocked();

  Error err;
  // The owner's own shared locks would block its exclusive ones.
  while (std::any_of(holds_.begin(), holds_.end(), [](const auto& h) { return h.second.scope != "workspace"; })) {
    // Holds kept only for background work have no references left; the timer lets them expire so
    // that this wait can end sooner.
    if (background_ > 0) ArmGraceLocked();
    auto changed = changed_;
    lock.unlock();
    err = changed->Wait(ctx);
    lock.lock();
    if (err) break;
  }
  Release acquired;
  if (!err) {
    // The acquiring steps and the wait callback lock mu_ themselves, so it must be free here.
    // acquiring_ keeps other tasks out meanwhile.
    lock.unlock();
    err = [&]() -> Error {
      // Taken before the locks and compared after them, so a root swapped during the wait makes
      // the call fail with its locks released.
      TW_ASSIGN_OR_RETURN(FileSnapshot snap, SnapshotRoot(root_path_));
      bool notified = false;
      TW_ASSIGN_OR_RETURN(acquired, AcquireWorkspace(ctx, kExclusive, &notified));
      if (Error e = RevalidateRoot(root_path_, snap)) {
        acquired();
        acquired = nullptr;
        return e;
      }
      return Error();
    }();
    lock.lock();
  }
  uint64_t id = 0;
  if (!err) id = AddHoldLocked(Hold{1, "workspace", {canonical_}, {}, acquired});
  EndAcquisitionLocked();
  // AddHoldLocked has cancelled the grace timer; this arms it again, or collects, if other holds
  // are still without references.
  std::vector<Release> releases = CollectInactiveLocked();
  lock.unlock();
  RunReleases(releases);
  if (err) return err;
  return ReleaseHoldFunc(id);
}

// One requested file. key is its resolved identity and slot its stripe's lock file; access is the
// absolute path before links are resolved, through which the file is examined again after the
// wait.
struct Owner::PathSpec {
  std::string key;
  std::string display;
  std::string slot;
  std::string access;
  FileSnapshot before;
};

Result<Release> Owner::HoldWriteForPaths(const Context& ctx, const std::vector<std::string>& paths) {
  // The requested files; anything unusable costs a whole-workspace hold.
  std::vector<PathSpec> wants;
  bool rejected = false;
  {
    std::set<std::string> seen;
    for (const std::string& p : paths) {
      auto fk = CanonicalFileKey(p);
      // An unresolvable path, or one outside the workspace, cannot be covered by file locks.
      if (!fk.ok() || fk->key.empty() || !CanonicalContains(canonical_, fk->key)) {
        rejected = true;
        break;
      }
      if (!seen.insert(fk->key).second) continue;
      PathSpec want;
      want.key = fk->key;
      want.display = fk->display;
      std::string_view trimmed = TrimSpace(p);
      if (trimmed.front() == '/') {
        want.access = CleanPath(trimmed);
      } else {
        auto cwd = WorkingDirectory();
        if (!cwd.ok()) {
          rejected = true;
          break;
        }
        want.access = JoinPath(*cwd, trimmed);
      }
      want.before.key = want.key;
      // A missing file passes this test; only other stat errors reject the request.
      if (StatSnapshot(want.access, &want.before)) {
        rejected = true;
        break;
      }
      want.slot = StripedLockPath(lock_dir_, "path", want.key);
      wants.push_back(std::move(want));
    }
  }
  // An empty list of paths also takes the whole workspace.
  if (rejected || wants.empty()) return HoldWrite(ctx);
  // Sorting by slot puts files of one stripe side by side, so comparing with the last slot below
  // is enough to list each slot once. Taking the same exclusive lock twice would make the owner
  // wait for itself.
  std::sort(wants.begin(), wants.end(),
            [](const PathSpec& a, const PathSpec& b) { return std::tie(a.slot, a.key) < std::tie(b.slot, b.key); });

  std::vector<std::string> keys;
  std::vector<std::string> slots;
  std::set<std::string> tree;
  for (const PathSpec& want : wants) {
    keys.push_back(want.key);
    if (slots.empty() || slots.back() != want.slot) slots.push_back(want.slot);
    // Collects the tree slots from the workspace root down to the file itself; files in a common
    // directory add its slot once.
    for (const std::string& dir : PathChain(canonical_, want.key)) tree.insert(StripedLockPath(lock_dir_, "tree", dir));
  }
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  std::vector<std::string> tree_slots(tree.begin(), tree.end());
  std::vector<std::string> ancestors = AncestorDirectories(canonical_);
  std::string scope = wants.size() == 1 ? "file" : "files";
  std::string label = wants.size() == 1 ? wants[0].display : Sprintf("%d files", static_cast<long long>(wants.size()));

  std::unique_lock lock(mu_);
  for (;;) {
    for (auto& [id, h] : holds_) {
      // One hold has to cover the whole request: a hold on a and b serves a request for a, but
      // separate holds on a and on b do not serve a request for both.
      bool covers = h.scope == "workspace" ||
                    (h.keys.size() >= keys.size() && std::all_of(keys.begin(), keys.end(), [&](const std::string& k) {
                       return std::find(h.keys.begin(), h.keys.end(), k) != h.keys.end();
                     }));
      if (covers) {
        ++h.refs;
        CancelGraceLocked();
        return ReleaseHoldFunc(id);
      }
    }
    if (!acquiring_) break;
    auto done = acquire_done_;
    lock.unlock();
    if (Error err = done->Wait(ctx)) return err;
    lock.lock();
  }
  acquiring_ = true;
  acquire_done_ = std::make_shared<Notification>();
  target_scope_ = scope;
  target_label_ = label;
  target_keys_ = keys;
  SignalChangedLocked();

  Error err;
  // Path slots of one owner are taken in ascending order across its holds.
  for (;;) {
    // Each hold's slots are sorted, so the last one is its highest. While path-010 is held, a
    // request for path-020 goes ahead, but one for path-005 or path-010 itself waits until that
    // hold is gone. Otherwise two owners could each hold the slot the other wants.
    std::string highest;
    for (const auto& [id, h] : holds_) {
      if (!h.slots.empty() && h.slots.back() > highest) highest = h.slots.back();
    }
    if (highest.empty() || slots.front() > highest) break;
    if (background_ > 0) ArmGraceLocked();
    auto changed = changed_;
    lock.unlock();
    err = changed->Wait(ctx);
    lock.lock();
    if (err) break;
  }
  Release acquired;
  if (!err) {
    lock.unlock();
    bool notified = false;
    auto got = AcquirePathSystem(ctx, ancestors, tree_slots, slots, &notified);
    if (!got.ok()) {
      err = got.error();
    } else {
      acquired = *got;
      // The files are examined again now that they are locked. A link pointed elsewhere changes
      // the key, a replaced file can change the inode, and a file created or deleted during the
      // wait changes exists; each of these fails the call and gives the locks back.
      for (const PathSpec& want : wants) {
        FileSnapshot now;
        auto fk = CanonicalFileKey(want.access);
        if (!fk.ok()) {
          err = Errorf("revalidate workspace path: %w", fk.error());
        } else if (Error e = StatSnapshot(want.access, &now)) {
          err = Errorf("revalidate workspace path: %w", e);
        } else if (fk->key != want.key || !SameFile(want.before, now)) {
          err = Error::New("workspace path identity changed while waiting");
        }
        if (err) break;
      }
      if (err) {
        acquired();
        acquired = nullptr;
      }
    }
    lock.lock();
  }
  uint64_t id = 0;
  if (!err) id = AddHoldLocked(Hold{1, scope, keys, slots, acquired});
  EndAcquisitionLocked();
  std::vector<Release> releases = CollectInactiveLocked();
  lock.unlock();
  RunReleases(releases);
  if (err) return err;
  return ReleaseHoldFunc(id);
}

// ---------------------------------------------------------------------------
// Several roots

Result<Release> HoldWriteRoots(const Context& ctx, std::string_view lease_dir, const std::vector<std::string>& roots) {
  std::vector<std::pair<std::string, FileSnapshot>> snapshots;
  for (const std::string& root : roots) {
    // Blank roots are skipped rather than refused.
    if (TrimSpace(root).empty()) continue;
    TW_ASSIGN_OR_RETURN(FileSnapshot snap, SnapshotRoot(root));
    snapshots.emplace_back(root, snap);
  }
  std::shared_ptr<Owner> kept;
  std::set<std::string> targets;
  std::vector<std::string> dirs;
  std::set<std::string> tree_slots;
  for (const auto& [root, snap] : snapshots) {
    // The owners only work out the canonical root and create the lease directory. The first is
    // kept to run the acquisition, and no hold is recorded in any of them.
    TW_ASSIGN_OR_RETURN(std::shared_ptr<Owner> owner, New(root, lease_dir, nullptr));
    targets.insert(owner->canonical());
    for (std::string& d : AncestorDirectories(owner->canonical())) dirs.push_back(std::move(d));
    tree_slots.insert(StripedLockPath(owner->lock_dir(), "tree", owner->canonical()));
    if (!kept) kept = owner;
  }
  // Without a usable root the caller still gets a release it can call, which does nothing.
  if (!kept) return Release([] {});
  std::vector<std::pair<std::string, int>> domains;
  for (const std::string& dir : OrderedWorkspaceRoots(dirs)) {
    // A directory that is itself a target is exclusive even when it lies above another target: for
    // roots /a and /a/b both are exclusive and / is shared. Duplicates are gone by then, so no
    // lock is asked for twice.
    domains.emplace_back(WorkspaceLockPath(kept->lock_dir(), dir), targets.count(dir) > 0 ? kExclusive : kShared);
  }
  for (const std::string& slot : tree_slots) domains.emplace_back(slot, kExclusive);
  // Finds lock files that cannot be resolved before any lock is taken.
  for (const auto& [path, mode] : domains) TW_TRY(LockIdentityKey(path));

  bool notified = false;
  // With false the shared locks are not counted in kept's table, so the combined release does not
  // depend on that owner.
  TW_ASSIGN_OR_RETURN(Release release, kept->AcquireDomainsAllOrNothing(ctx, domains, false, &notified));
  for (const auto& [root, snap] : snapshots) {
    // One changed root gives up the locks of all the roots.
    if (Error err = RevalidateRoot(root, snap)) {
      release();
      return err;
    }
  }
  // If the context ended just as the last lock was won, the locks are given back instead of going
  // to a caller that has stopped waiting.
  if (Error err = ctx.Err()) {
    release();
    return err;
  }
  return release;
}

}  // namespace tw::workspacelease
