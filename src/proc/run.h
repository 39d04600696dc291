#pragma once

// RunCommand: run a child to completion under a context, with a careful wait
// for children that ignore cancellation.
//
// With tracking, a cancelled run kills the child's process group, waits a
// short grace period for it to exit, and when it does not (typically because
// a process that left the group still holds the child's output pipe),
// returns the cancellation cause at once while a background task keeps
// killing for a bounded retry window and logs what it saw:
//   "proc: command wait still blocked after cancellation"  (grace expired)
//   "proc: command cleanup retry window ended"              (window over)

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "proc/command.h"
#include "proc/group.h"

namespace tw::proc {

// What is known about one tracked run.
struct RunDiagnostics {
  std::string source;  // what started the command ("bash_tool", "pwsh_tool", ...)
  std::string shell_kind;
  std::string shell_path;
  std::string command_preview;  // a shortened command line
  int root_pid = 0;             // the child's process id; 0 before start
  bool tracked = false;         // set once started
  bool job_object_created = false;
  bool tree_tracker_started = false;
  int kill_calls = 0;  // kills requested
  int tree_kill_attempts = 0;
  int retry_kill_calls = 0;  // kills made by the retry loop
  bool cancel_wait_grace_expired = false;
  int64_t cancel_retry_window_millis = 0;

  bool operator==(const RunDiagnostics&) const = default;
};

struct RunOptions {
  bool use_tracking = false;
  Duration wait_grace{};      // <= 0: 1 s
  Duration retry_interval{};  // <= 0: 500 ms
  Duration retry_window{};    // <= 0: 5 s
  std::string source{};
  std::string shell_kind{};
  std::string shell_path{};
  std::string command_preview{};
  // The clock of the grace period and the retry loop; null means the real
  // one. It must outlive the run's background tasks (to the retry window's end).
  Clock* clock = nullptr;
};

// The error of a run cancelled during the grace period, found with
// As<CanceledWaitError>(err). Its text is the cause's text, else the wait
// error's, else "command wait canceled"; Is() sees through to both errors.
struct CanceledWaitError {
  Error cause;     // the context's cancellation cause
  Error wait_err;  // what waiting for the child returned
};
Error MakeCanceledWaitError(Error cause, Error wait_err);

// One child started by RunCommand with tracking. Shared with the background
// tasks of the run, so it outlives RunCommand when the grace expired.
class TrackedCommand {
 public:
  explicit TrackedCommand(RunDiagnostics diag) : diag_(std::move(diag)) {}

  // Requests a kill: counts it and kills the child's group (outside the lock).
  void Kill();
  // Ends tree tracking (nothing to end on this platform).
  void StopTracking();
  // A copy of the diagnostics.
  RunDiagnostics Diagnostics() const;

 private:
  friend std::pair<std::shared_ptr<TrackedCommand>, Error> RunCommand(const Context&, Cmd&, RunOptions);
  friend class TrackedRun;

  Process process_;  // the child once started
  mutable std::mutex mu_;
  uintptr_t job_ = 0;    // guarded by mu_; always 0 here
  bool tree_ = false;    // guarded by mu_; always false here
  bool killed_ = false;  // guarded by mu_
  RunDiagnostics diag_;  // guarded by mu_
};

// The diagnostics of a possibly absent tracked command (a zero record).
RunDiagnostics DiagnosticsOf(const std::shared_ptr<TrackedCommand>& tracked);

// Runs cmd to completion under ctx. Without tracking: SetCancelKillsTree and
// Run; no TrackedCommand. With tracking: see the file comment; the tracked
// command comes back also with a start error.
std::pair<std::shared_ptr<TrackedCommand>, Error> RunCommand(const Context& ctx, Cmd& cmd, RunOptions opts);

}  // namespace tw::proc
