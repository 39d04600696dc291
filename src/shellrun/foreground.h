#pragma once

// RunForeground: runs one prepared argument vector to its end in a process
// group of its own, with a time-out, bounded UTF-8 output, live progress,
// and a classified outcome. Used by the bash tool's foreground runs and the
// controller's direct shell command.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "event/records.h"
#include "proc/command.h"
#include "proc/run.h"
#include "sandbox/shell.h"

namespace tw::shellrun {

// The cause of a run's time-out: "shell foreground timeout".
extern const Error kErrShellForegroundTimeout;

// Outcome vocabulary shared with the persistent shells.
inline constexpr std::string_view kStateCompleted = "completed";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateTimedOut = "timed_out";
inline constexpr std::string_view kStateCancelled = "cancelled";
inline constexpr std::string_view kPhaseLaunch = "launch";
inline constexpr std::string_view kPhasePreflight = "preflight";
inline constexpr std::string_view kPhaseExecution = "execution";
inline constexpr std::string_view kPhaseTimeout = "timeout";
inline constexpr std::string_view kPhaseCancellation = "cancellation";

using RunFunc = std::function<std::pair<std::shared_ptr<proc::TrackedCommand>, Error>(const Context&, proc::Cmd&,
                                                                                      proc::RunOptions)>;

struct ForegroundRequest {
  std::vector<std::string> argv;                // program first
  std::string dir;                              // empty: the current directory
  std::optional<std::vector<std::string>> env;  // absent: this process's environment
  Duration timeout{};                           // <= 0: none
  Duration wait_delay{};                        // <= 0: 5 s
  std::string command_preview;                  // diagnostics of the process runner
  std::string shell_name;
  std::string shell_path;
  std::string source;                          // empty: "shellrun"
  bool track_process_tree = false;             // kill with a grace period and retries
  bool preserve_background_processes = false;  // output held open after exit 0 is fine
  bool kill_group_on_exit = false;             // kill what the command left in its group when it exits
  int inherit_fd = -1;                         // the command's descriptor 3 (the sandbox's), kept open by the caller
  std::function<void(std::string_view)> progress;  // live output in whole characters, or none
  RunFunc run;                                     // none: proc::RunCommand
};

struct ForegroundResult {
  std::string output;       // the bounded transcript
  std::string output_tail;  // the last 16 KiB; empty when completed
  std::optional<int> exit_code;
  bool started = false;
  std::string state;          // "completed", "failed", "timed_out", "cancelled"
  std::string failure_phase;  // empty, "launch", "execution", "timeout", "cancellation"
  Error err;
  std::shared_ptr<proc::TrackedCommand> tracked;
  proc::Process process;  // for cleaning up what the command left behind
};

// Runs the request; every problem is reported inside the result.
ForegroundResult RunForeground(const Context& ctx, ForegroundRequest req);

// A run record describing the shell: kind "shell", the system's name, the
// "&&" answer, the shell's name and version when known.
event::ShellExecution DescriptorFromShell(sandbox::ShellKind kind, std::string_view path);
// The same on another system (for tests of the other platform's names).
event::ShellExecution DescriptorFromShellOn(std::string_view goos, sandbox::ShellKind kind, std::string_view path);

// A diagnostic for output that shows a Windows MSYS/Cygwin runtime refused
// by the system, or empty.
std::string WindowsRuntimeDiagnostic(std::string_view output);

namespace internal {
// The classification of a finished run into state, phase, exit code and
// error. `exited_zero`: the child was reaped with exit status 0.
void ClassifyForegroundResult(const Context& run_ctx, Error run_err, const ForegroundRequest& req, bool exited_zero,
                              ForegroundResult& result);
}  // namespace internal

}  // namespace tw::shellrun
