#pragma once

// The children that Cmd and StartPty started and have not reaped yet, kept
// so that the orphan reaper (orphans.h) can tell them from the processes
// this one adopted. Internal to the package.

#include <sys/types.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_set>

namespace tw::proc::internal {

struct ChildRegistry {
  // A start holds it shared from before the spawn until the new child is
  // listed; whoever looks for the processes that are not listed holds it
  // exclusively, so a child never shows up unlisted.
  std::shared_mutex spawning;
  std::mutex mu;
  std::unordered_set<pid_t> pids;  // guarded by mu
};

ChildRegistry& Children();
// Lists a started child; the caller holds `spawning` shared.
void ListChild(pid_t pid);
// Unlists a child once it has been reaped.
void UnlistChild(pid_t pid);
// Whether pid is a listed child.
bool IsListedChild(pid_t pid);

}  // namespace tw::proc::internal
