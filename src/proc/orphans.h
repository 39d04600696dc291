#pragma once

// Processes that outlive the command that started them. A command can move
// what it starts out of its process group (setsid, nohup ... & disown), so
// that no group kill reaches it; when its parent exits it is adopted by the
// system's init and keeps running after this program has ended. While an
// OrphanReaper lives, this process is the child subreaper of everything it
// starts: such orphans are adopted by it instead, those that exit are
// reaped, and EndAll (at the latest when the reaper goes) kills and reaps
// every one of them together with whatever they started.
//
// The children that Cmd and StartPty started are never touched: their own
// Wait reaps them, and their own owners decide when they end.

#include <memory>

namespace tw::proc {

class OrphanReaper {
 public:
  // Makes this process a child subreaper and starts reaping adopted
  // processes that exit. Without the platform's support it does nothing.
  OrphanReaper();
  // EndAll, then restores the subreaper setting found at construction.
  ~OrphanReaper();
  OrphanReaper(const OrphanReaper&) = delete;
  OrphanReaper& operator=(const OrphanReaper&) = delete;

  // This process is a child subreaper.
  bool Active() const;
  // Reaps the adopted processes that have exited; returns how many.
  int ReapExited();
  // Kills every adopted process with SIGKILL and reaps it, then those that
  // were adopted as a result, until none is left; returns how many ended.
  int EndAll();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tw::proc
