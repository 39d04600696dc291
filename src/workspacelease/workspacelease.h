#pragma once

// Workspace write leases: two agent runtimes, in one process or in two
// processes of one user, never write the same workspace at the same time.
// Readers take nothing; writers hold the whole workspace (HoldWrite) or only
// the files they write (HoldWriteForPaths), through advisory file locks in
// one per-user lease directory:
//   workspace-<sha256 of a directory's key>.lock   one per root or ancestor
//   tree-<stripe>.lock, path-<stripe>.lock          4096 stripes each
//   <lock>.queue                                    turnstile of a lock
// Locks are always taken in one global order: workspace locks by depth
// (shallowest first, then text order), tree slots ascending, path slots
// ascending. Every hold returns a release function that runs at most once;
// releases run last-taken-first. No file lock is taken or released while
// an owner's mutex is held.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"

namespace tw::workspacelease {

using Release = std::function<void()>;
using WaitNotice = std::function<void()>;

// What an owner holds and waits for.
struct State {
  bool acquired = false;  // at least one hold, active or inactive
  bool waiting = false;   // an acquisition waits for a busy lock
  std::string scope;      // while waiting the target's, else the held summary
  std::string label;
  std::string held_scope;                 // "workspace", "file", "files" or empty
  std::string held_label;                 // "", the file's name, or "N files"
  std::vector<std::string> held_keys;     // sorted, distinct
  std::vector<std::string> waiting_keys;  // while waiting

  friend bool operator==(const State&, const State&) = default;
};

// The write leases of one runtime on one workspace. Create with New; share
// by pointer. Thread-safe.
class Owner : public std::enable_shared_from_this<Owner> {
 public:
  // Runs of the agent; the end of the last run gives up every hold.
  void BeginRun();
  void EndRun();
  // The whole workspace, waiting for other writers (on `onWait` once per
  // acquisition) until granted or ctx ends.
  Result<Release> HoldWrite(const Context& ctx);
  // Only the given files (absolute or relative to the current directory);
  // falls back to HoldWrite when a path is outside the workspace, cannot be
  // resolved, or the list is empty.
  Result<Release> HoldWriteForPaths(const Context& ctx, const std::vector<std::string>& paths);
  Result<Release> HoldWriteForPath(const Context& ctx, std::string_view path) {
    return HoldWriteForPaths(ctx, {std::string(path)});
  }
  // Keeps released holds while the background job runs (until `done` is
  // notified, or 30 s without a new hold).
  void RetainUntil(std::shared_ptr<Notification> done);
  State GetState() const;

  const std::string& canonical() const { return canonical_; }
  const std::string& lock_dir() const { return lock_dir_; }

 private:
  friend Result<std::shared_ptr<Owner>> New(std::string_view root, std::string_view lease_dir, WaitNotice on_wait,
                                            Clock& clock);
  friend Result<Release> HoldWriteRoots(const Context& ctx, std::string_view lease_dir,
                                        const std::vector<std::string>& roots);
  struct Hold {
    int64_t refs = 0;
    std::string scope;
    std::vector<std::string> keys;
    std::vector<std::string> slots;
    Release release;
  };
  struct SharedHold {
    uint64_t id = 0;
    int64_t refs = 0;
    Release release;
  };
  struct PathSpec;

  Owner(Clock& clock) : clock_(clock) {}

  Result<Release> AcquireMode(const Context& ctx, const std::string& lock_path, int mode, bool* notified);
  Result<Release> AcquireQueuedModeRaw(const Context& ctx, const std::string& lock_path, int mode, bool* notified);
  Result<Release> AcquireQueuedMode(const Context& ctx, const std::string& lock_path, int mode, bool* notified);
  Result<Release> AcquireSharedDomain(const Context& ctx, const std::string& lock_path, bool* notified);
  Result<Release> TrySharedDomain(const std::string& lock_path);
  Result<Release> SharedDomain(const std::string& lock_path,
                               const std::function<Result<Release>(const std::string&)>& take);
  Release SharedRelease(const std::string& key, uint64_t id);
  Result<Release> AcquireWorkspaceRoots(const Context& ctx, const std::vector<std::string>& dirs, int mode,
                                        bool* notified);
  Result<Release> AcquireWorkspace(const Context& ctx, int mode, bool* notified);
  Result<Release> AcquirePathSystem(const Context& ctx, const std::vector<std::string>& ancestors,
                                    const std::vector<std::string>& tree_slots,
                                    const std::vector<std::string>& path_slots, bool* notified);
  Result<Release> AcquireDomainsAllOrNothing(const Context& ctx,
                                             const std::vector<std::pair<std::string, int>>& domains,
                                             bool shared_domains, bool* notified);
  void MarkWaiting(bool* notified);

  uint64_t AddHoldLocked(Hold hold);
  std::vector<Release> CollectInactiveLocked();
  std::vector<Release> TakeInactiveLocked();
  void ArmGraceLocked();
  void CancelGraceLocked();
  void SignalChangedLocked();
  void EndAcquisitionLocked();
  Release ReleaseHoldFunc(uint64_t id);
  bool HoldsPathSlotsLocked() const;

  Clock& clock_;
  std::string lock_path_;
  std::string lock_dir_;
  std::string canonical_;
  std::string root_path_;
  WaitNotice on_wait_;
  Duration grace_after_ = std::chrono::seconds(30);

  mutable std::mutex mu_;
  int64_t active_runs_ = 0;                     // guarded by mu_
  int64_t background_ = 0;                      // guarded by mu_
  bool acquiring_ = false;                      // guarded by mu_
  bool waiting_ = false;                        // guarded by mu_
  std::string target_scope_, target_label_;     // guarded by mu_
  std::vector<std::string> target_keys_;        // guarded by mu_
  std::shared_ptr<Notification> acquire_done_;  // guarded by mu_
  std::shared_ptr<Notification> changed_;       // guarded by mu_
  std::map<uint64_t, Hold> holds_;              // guarded by mu_
  std::map<std::string, SharedHold> shared_;    // guarded by mu_
  uint64_t next_id_ = 0;                        // guarded by mu_
  uint64_t next_shared_id_ = 0;                 // guarded by mu_
  uint64_t epoch_ = 0;                          // guarded by mu_
  std::shared_ptr<TimerHandle> grace_timer_;    // guarded by mu_
};

// The owner of a workspace root; creates the lease directory (0700). The
// clock drives the release grace.
Result<std::shared_ptr<Owner>> New(std::string_view root, std::string_view lease_dir, WaitNotice on_wait,
                                   Clock& clock = RealClock());

// The canonical key of a workspace: the identity key of the nearest git
// worktree root above the root, or of the root itself outside a worktree.
Result<std::string> CanonicalWorkspace(std::string_view root);

// Whole-workspace holds on several roots at once, all or nothing, never
// holding part of them while waiting. Blank roots are ignored.
Result<Release> HoldWriteRoots(const Context& ctx, std::string_view lease_dir, const std::vector<std::string>& roots);

// Whether the lease that A waits for conflicts with what B holds.
bool LeaseStatesOverlap(std::string_view root_a, std::string_view root_b, const State& a, const State& b);
bool CanonicalContains(std::string_view root, std::string_view path);
bool WorkspaceRootsOverlap(std::string_view a, std::string_view b);

// Lock-file layout, exposed for tests and tools.
std::string WorkspaceLockPath(std::string_view dir, std::string_view path);
std::string StripedLockPath(std::string_view dir, std::string_view kind, std::string_view key);
std::vector<std::string> AncestorDirectories(std::string_view path);
std::vector<std::string> OrderedWorkspaceRoots(const std::vector<std::string>& paths);

}  // namespace tw::workspacelease
