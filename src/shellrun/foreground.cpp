/*
 * Runs a shell command to completion and turns the outcome into a state, failure phase, exit code
 * and error. RunForeground builds the process description, collects output through a shared
 * collector, and fills in output and started before ClassifyForegroundResult reads them. The
 * time-out travels as the cause of the run context, so the context must stay unreleased until
 * classification is done. The remaining functions describe the shell in use and recognize one kind
 * of Windows runtime failure in the output.
 */
#include "shellrun/foreground.h"

#include <csignal>

#include "base/humanize.h"
#include "base/strings.h"
#include "shellrun/output.h"

namespace tw::shellrun {

// Set as the context's cause, so classification can tell this request's own time-out from a
// cancellation by the caller.
const Error kErrShellForegroundTimeout = Error::Sentinel("shell foreground timeout");

namespace {

constexpr Duration kDefaultWaitDelay = std::chrono::seconds(5);

// Death by signal is reported as -1. An error that is not an ExitError gives nullopt, meaning no
// exit code is known.
std::optional<int> ExitCodeFromErr(const Error& err) {
  if (!err) return 0;
  if (const proc::ExitError* exit = As<proc::ExitError>(err)) return exit->signal != 0 ? -1 : exit->exit_code;
  return std::nullopt;
}

bool IsCanceledWait(const Context& ctx, const Error& err) {
  return Is(err, kErrCanceled) || Is(ctx.Err(), kErrCanceled) || As<proc::CanceledWaitError>(err) != nullptr;
}

// Accepts both separators, so "C:\X\PWSH.EXE" gives "pwsh" on any platform.
std::string BaseNameLower(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  std::string base = ToLowerASCII(cut == std::string_view::npos ? path : path.substr(cut + 1));
  if (HasSuffix(base, ".exe")) base.resize(base.size() - 4);
  return base;
}

// Looks for a directory named exactly git, in any case, plus "bash" anywhere in the path.
// "C:\Git\bin\bash.exe" matches; "/usr/bin/bash" does not.
bool IsGitBashPath(std::string_view path) {
  std::string p = ToLowerASCII(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  return Contains(p, "/git/") && Contains(p, "bash");
}

}  // namespace

namespace internal {

// Sorts run_err into one final state; the order of the tests matters. Errors that do not count are
// cleared first. Time-out comes before cancellation, and both before ExitError, because a child
// killed for either reason can also carry an ExitError and would otherwise be reported as an
// ordinary failure.
void ClassifyForegroundResult(const Context& run_ctx, Error run_err, const ForegroundRequest& req, bool exited_zero,
                              ForegroundResult& result) {
  // Background processes that were meant to survive can keep the output open past the wait delay.
  // That is expected here unless the context has ended.
  if (req.preserve_background_processes && !run_ctx.Err() && Is(run_err, proc::kErrWaitDelay)) run_err = Error();
  // A child that exited 0 on its own finished its work, even when the
  // time-out or a cancellation fired while it was being reaped.
  if (run_err && exited_zero && As<proc::ExitError>(run_err) == nullptr && !Is(run_err, proc::kErrWaitDelay) &&
      (Is(run_err, kErrCanceled) || Is(run_err, kErrDeadlineExceeded) || Is(run_err, kErrShellForegroundTimeout) ||
       As<proc::CanceledWaitError>(run_err) != nullptr)) {
    run_err = Error();
  }
  if (run_err && Is(run_ctx.Cause(), kErrShellForegroundTimeout)) {
    result.state = kStateTimedOut;
    result.failure_phase = kPhaseTimeout;
    result.exit_code = ExitCodeFromErr(run_err);
    result.err = Errorf("command timed out (> %s)", FormatDuration(req.timeout));
    return;
  }
  if (run_err && IsCanceledWait(run_ctx, run_err)) {
    result.state = kStateCancelled;
    result.failure_phase = kPhaseCancellation;
    result.exit_code = ExitCodeFromErr(run_err);
    // The context's cause says why the run was cancelled, so it is preferred over the plain wait
    // error.
    Error cause = run_ctx.Cause();
    result.err = cause ? cause : run_err;
    return;
  }
  if (run_err && As<proc::ExitError>(run_err) != nullptr) {
    result.exit_code = ExitCodeFromErr(run_err);
    result.started = true;
    result.state = kStateFailed;
    result.failure_phase = kPhaseExecution;
    Error err = Errorf("command exited: %w", run_err);
    std::string diagnostic = WindowsRuntimeDiagnostic(result.output);
    if (!diagnostic.empty()) err = Errorf("%s: %w", diagnostic, err);
    result.err = err;
    return;
  }
  if (run_err) {
    result.state = kStateFailed;
    // Without an exit status, started decides whether the command failed to launch or failed while
    // running.
    result.failure_phase = result.started ? kPhaseExecution : kPhaseLaunch;
    result.err = run_err;
    return;
  }
  result.exit_code = 0;
  result.state = kStateCompleted;
  result.failure_phase.clear();
  // The tail is kept for failed, timed-out and cancelled runs and dropped on success; the full
  // output stays.
  result.output_tail.clear();
}

}  // namespace internal

// Blocks until the run function returns. An empty argv is reported as a launch failure before
// argv[0] is read.
ForegroundResult RunForeground(const Context& ctx, ForegroundRequest req) {
  ForegroundResult result;
  if (req.argv.empty()) {
    result.state = kStateFailed;
    result.failure_phase = kPhaseLaunch;
    result.err = Error::New("empty argv");
    return result;
  }
  Context run_ctx = ctx;
  std::function<void()> release_timeout = [] {};
  // A zero or negative timeout sets no limit, and release_timeout stays a no-op.
  if (req.timeout > Duration::zero()) {
    auto [c, cancel] = WithTimeoutCause(ctx, req.timeout, kErrShellForegroundTimeout);
    run_ctx = c;
    release_timeout = cancel;
  }
  Duration wait_delay = req.wait_delay > Duration::zero() ? req.wait_delay : kDefaultWaitDelay;

  proc::Cmd cmd =
      proc::CommandContext(run_ctx, req.argv[0], std::vector<std::string>(req.argv.begin() + 1, req.argv.end()));
  cmd.dir = req.dir;
  cmd.env = req.env;
  cmd.wait_delay = wait_delay;
  cmd.kill_group_on_exit = req.kill_group_on_exit;
  cmd.inherit_fd = req.inherit_fd;
  // A command ends with this process, also when it is killed; confined ones
  // already do (bubblewrap's --die-with-parent).
  cmd.parent_death_signal = SIGKILL;
  // Shared with the output callback, which a tracked run that outlived its
  // grace period may still call after this function returned.
  auto collector = std::make_shared<OutputCollector>();
  std::shared_ptr<ProgressWriter> progress;
  if (req.progress) progress = NewProgressWriter(req.progress);
  // Standard error goes to the same callback, so both streams end up in one collector.
  cmd.stdout_to = proc::OutputSpec::Func([collector, progress](std::string_view chunk) {
    collector->Write(chunk);
    if (progress) progress->Write(chunk);
  });
  cmd.stderr_to = proc::OutputSpec::SameAsStdout();

  proc::RunOptions opts;
  opts.use_tracking = req.track_process_tree;
  // One second longer than the command's own wait delay, so that delay can expire first: 6 seconds
  // with the default of 5.
  opts.wait_grace = wait_delay + std::chrono::seconds(1);
  opts.source = req.source.empty() ? "shellrun" : req.source;
  opts.shell_kind = req.shell_name;
  opts.shell_path = req.shell_path;
  opts.command_preview = req.command_preview;
  // req.run, when set, replaces proc::RunCommand and receives the same context, command and
  // options.
  auto [tracked, run_err] = req.run ? req.run(run_ctx, cmd, opts) : proc::RunCommand(run_ctx, cmd, opts);

  if (progress) progress->Flush();
  result.output = collector->String();
  result.output_tail = collector->TailString();
  // An ExitError also proves that the child ran, even if cmd itself was not marked as started.
  result.started = cmd.started() || As<proc::ExitError>(run_err) != nullptr;
  // The exit code is read only once the process is reaped. Classification uses this to ignore a
  // time-out that fired after the work was done.
  bool exited_zero = cmd.started() && cmd.process().Reaped() && cmd.ExitCode() == 0;
  internal::ClassifyForegroundResult(run_ctx, run_err, req, exited_zero, result);
  // Comes after classification, which reads the error and cause of run_ctx.
  release_timeout();
  result.tracked = tracked;
  result.process = cmd.process();
  return result;
}

// The platform name is a parameter, so a descriptor can be built for a system other than the host.
event::ShellExecution DescriptorFromShellOn(std::string_view goos, sandbox::ShellKind kind, std::string_view path) {
  event::ShellExecution exec;
  exec.kind = "shell";
  exec.platform = std::string(goos);
  sandbox::Shell shell{kind, std::string(path)};
  exec.supports_and_and = shell.SupportsChaining();
  std::string base = BaseNameLower(path);
  switch (kind) {
    case sandbox::ShellKind::kPowerShell:
      // Either the file name or support for chaining marks the newer PowerShell, so a renamed
      // binary can still be labelled 7+.
      if (base == "pwsh" || shell.SupportsChaining()) {
        exec.shell = "pwsh";
        exec.shell_version = "7+";
      } else {
        exec.shell = "powershell";
        exec.shell_version = "5.1";
      }
      break;
    case sandbox::ShellKind::kZsh:
      exec.shell = "zsh";
      break;
    case sandbox::ShellKind::kSh:
      exec.shell = "sh";
      break;
    default:
      exec.shell = IsGitBashPath(path) ? "git-bash" : "bash";
      break;
  }
  return exec;
}

event::ShellExecution DescriptorFromShell(sandbox::ShellKind kind, std::string_view path) {
  return DescriptorFromShellOn(sandbox::SystemName(), kind, path);
}

// Returns an empty string when nothing matches, which the caller takes as no diagnostic. A general
// marker is required first, then a full set of details: "createfilemapping" alone is not enough
// without "win32 error 5".
std::string WindowsRuntimeDiagnostic(std::string_view output) {
  std::string lower = ToLowerASCII(output);
  if (!Contains(lower, "fatal error") && !Contains(lower, "cygheap_user::init")) return "";
  if ((Contains(lower, "createfilemapping") && Contains(lower, "win32 error 5")) ||
      (Contains(lower, "cygheap_user::init") && Contains(lower, "ntsetinformationtoken") &&
       Contains(lower, "0xc0000022"))) {
    return "Windows denied MSYS/Cygwin runtime initialization (access denied). Check compatibility with the current "
           "sandbox and token permissions; repeating commands through the same failing runtime will not repair it. "
           "Sandbox restrictions remain in effect";
  }
  return "";
}

}  // namespace tw::shellrun
