#pragma once

// Children in their own process groups. Every child that the system may
// have to stop again starts in a new session, so that it leads its own
// process group and one signal stops everything it started.

#include <cstdint>

#include "base/error.h"
#include "base/result.h"
#include "proc/command.h"

namespace tw::proc {

// Platform handles of a tracked start. Linux and macOS have neither a job
// object nor a process-tree tracker: both stay empty.
struct TrackHandles {
  uintptr_t job = 0;
  bool tree = false;
};

// Marks cmd to start in a new session, as the leader of its own process group.
void SetProcessGroupKill(Cmd& cmd);

// SetProcessGroupKill, and makes the end of cmd's context kill the whole
// group (KillTree) and report the cancellation through Wait.
void SetCancelKillsTree(Cmd& cmd);

// Prepares the command that asks the user's login shell for its search path.
void PrepareShellPATHProbe(Cmd& cmd);

// SetProcessGroupKill, then starts cmd. Returns the platform handles (none
// here) or the start error.
Result<TrackHandles> StartTracked(Cmd& cmd);

// Sends SIGKILL to the process group led by cmd's child; when that fails, to
// the child alone. Does nothing for a command that has not started or whose
// child was reaped. Kill errors are not reported.
void KillTree(const Cmd& cmd);
void KillTree(const Process& process);

// Kills a tracked child: here the same as KillTree.
void KillTracked(const Process& process);

// When cmd has started, lowers its scheduling priority to nice value 10.
// The result is ignored.
void LowPriorityStarted(const Cmd& cmd);

}  // namespace tw::proc
