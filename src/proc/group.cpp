/*
 * Starts children as leaders of their own session, so that a later SIGKILL to the group also ends
 * what they started.
 */
#include "proc/group.h"

#include <signal.h>

namespace tw::proc {

void SetProcessGroupKill(Cmd& cmd) {
  cmd.new_session = true;
}

void SetCancelKillsTree(Cmd& cmd) {
  SetProcessGroupKill(cmd);
  cmd.cancel = [](const Process& p) {
    KillTree(p);
    // KillTree reports nothing, so this is an empty Error whatever the kill did.
    return Error();
  };
}

void PrepareShellPATHProbe(Cmd& cmd) {
  SetProcessGroupKill(cmd);
}

Result<TrackHandles> StartTracked(Cmd& cmd) {
  SetProcessGroupKill(cmd);
  TW_TRY(cmd.Start());
  return TrackHandles{};
}

void KillTree(const Process& process) {
  if (!process.valid()) return;
  // The result tests true on failure, so the child alone is signalled only when the group signal
  // failed.
  if (process.SignalGroup(SIGKILL)) (void)process.Signal(SIGKILL);
}

void KillTree(const Cmd& cmd) {
  KillTree(cmd.process());
}

void KillTracked(const Process& process) {
  KillTree(process);
}

void LowPriorityStarted(const Cmd& cmd) {
  if (!cmd.started()) return;
  (void)cmd.process().SetNice(10);
}

}  // namespace tw::proc
