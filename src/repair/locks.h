#pragma once

// Repair mutation locks: every change that repair and update work make to a
// file or directory they own (the user's configuration file, its
// last-known-good copy, the snapshot directory, an application bundle and
// its backup) first locks each path it will touch. The locks are files in
// one per-user directory (config::RepairMutationLockDir), named by the
// SHA-256 of the locked path's identity key, so both programs and every
// thread of one process exclude each other, and two spellings of one place
// share one lock. A request takes all its locks or none, in ascending order
// of the lock files' identity keys, and never waits while holding one.
//
// Beside the locks: the few file-system moves repair work uses instead of
// deleting or overwriting (a rename that never replaces, a move aside under
// a unique cleanup name) and a read that accepts only a regular file.

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace tw::repair {

// Releases every lock of one request, last taken first; only the first call
// acts. Safe to call from any thread.
using Release = std::function<void()>;

// The default wait for the locks.
inline constexpr Duration kRepairLockTimeout = std::chrono::seconds(5);

// One locked path: its absolute access path, its identity key (last element
// not followed) and what was found there before waiting.
struct repairMutationTarget {
  std::string path;
  std::string key;
  std::optional<struct stat> info;
  bool exists = false;
  std::string link;
};

// One lock file and the identity key of its own path (the in-process key).
struct repairMutationLockDomain {
  std::string path;
  std::string key;
};

// Locks the paths (blank ones skipped, duplicates by identity once) with a
// 5-second wait and revalidation. Errors begin "lock repair mutations: ".
Result<Release> lockRepairMutations(const std::vector<std::string>& paths);
Result<Release> lockRepairMutationsTimeout(Duration timeout, const std::vector<std::string>& paths);
// The general form. A timeout <= 0 means 5 seconds. With revalidate on,
// after the wait every target must still have its key, its link text and
// (for directories and links) its node, else "lock repair mutations: target
// identity changed while waiting"; no lock is held after any failure.
Result<Release> lockRepairMutationsTimeoutMode(Duration timeout, bool revalidate,
                                               const std::vector<std::string>& paths);

// The steps of a request, for callers and tests.
struct repairMutationTargetSet {
  std::vector<repairMutationTarget> targets;
  std::vector<std::string> keys;  // distinct, ascending
};
Result<repairMutationTargetSet> repairMutationTargets(const std::vector<std::string>& paths);
std::vector<std::string> sortedRepairKeys(const std::set<std::string>& keys);
Result<std::vector<repairMutationLockDomain>> repairMutationLockDomains(std::string_view lock_dir,
                                                                        const std::vector<std::string>& keys);
Result<std::vector<Release>> acquireRepairMutationLocks(Duration timeout,
                                                        const std::vector<repairMutationLockDomain>& domains);
Error revalidateRepairMutationTargets(const std::vector<repairMutationTarget>& targets);
void releaseRepairMutationLocks(const std::vector<Release>& releases);

// The status of path without following a final link (nullopt with a
// "does not exist" error when missing), and the link text for a symbolic
// link. A failed link read fails the inspection.
struct repairEntry {
  std::optional<struct stat> info;
  std::string link;
};
Result<repairEntry> inspectRepairMutationEntry(std::string_view path);

// Whether a node counts as another one: a regular file replaced, created or
// removed does not; a directory or link swapped, created or removed does.
bool repairEntryRedirected(const std::optional<struct stat>& old_info, bool old_exists,
                           const std::optional<struct stat>& new_info, bool new_exists);

// Renames source to destination atomically, failing with the file-exists
// error (Is(err, kErrExist)) when the destination exists. No fallback: where
// the system has no such rename the move fails.
Error renameRepairNodeNoReplace(std::string_view source, std::string_view destination);

// Moves the node at path (a file, link or whole tree) aside to
// "<path>.tarnwick-cleanup-<unix ns>-<attempt>" in the same directory and
// returns that name; "" without error when nothing was there. After 16
// taken names: "remove repair node: cannot allocate cleanup path".
Result<std::string> moveRepairNodeToUniqueCleanup(std::string_view path);

// Opens path read-only without following a final symbolic link.
Result<int> openRepairRegularRead(std::string_view path);
// The bytes of a regular file; anything else fails ("<name> is not a
// regular file", a link already at open).
Result<std::string> readRepairRegularFile(std::string_view path);

namespace internal {
// Runs each time an attempt finds a lock held, before the wait (tests).
void SetLockWaitHookForTest(std::function<void()> hook);
// Replaces the no-replace rename (tests); nullptr restores it.
void SetRenameNoReplaceForTest(std::function<Error(std::string_view, std::string_view)> rename);
// Replaces the clock used for cleanup names (tests); nullptr restores it.
void SetCleanupClockForTest(const Clock* clock);
}  // namespace internal

}  // namespace tw::repair
