/*
 * Runs real sh child processes through RunForeground and compares state, phase, exit code, error
 * and transcript with fixed expectations. Scripts that start a background sleep print its pid, so
 * the test can parse the output and then check on or kill that process. Classification cases that
 * depend on timing use no process: they expire a context on a fake clock and hand it to
 * ClassifyForegroundResult directly. The Windows messages and shell descriptors are checked as
 * plain functions of their arguments.
 */
#include "shellrun/foreground.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <thread>

#include "gtest/gtest.h"
#include "testing/child_process.h"
#include "testing/wait.h"

namespace tw::shellrun {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// True once pid is gone or a zombie (a reparented orphan waits for init).
bool Dead(pid_t pid) {
  return tw::testing::Eventually([&] { return tw::testing::ProcessGone(pid); });
}

// Leaves the other fields at their defaults, so a test that sets nothing more runs without a
// time-out and with the 5 s wait delay.
ForegroundRequest Sh(std::string script) {
  ForegroundRequest req;
  req.argv = {"sh", "-c", std::move(script)};
  return req;
}

TEST(RunForegroundTest, CompletedAndFailedRuns) {
  ForegroundResult ok = RunForeground(Background(), Sh("echo a; echo b >&2; echo c"));
  EXPECT_EQ(ok.state, "completed");
  EXPECT_EQ(ok.failure_phase, "");
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_TRUE(ok.started);
  // Standard output and standard error share one transcript in the order written, so b stands
  // between a and c.
  EXPECT_EQ(ok.output, "a\nb\nc\n");
  EXPECT_EQ(ok.output_tail, "");
  EXPECT_TRUE(ok.process.valid());

  ForegroundResult failed = RunForeground(Background(), Sh("echo hi; exit 3"));
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.failure_phase, "execution");
  EXPECT_EQ(failed.exit_code, 3);
  EXPECT_TRUE(failed.started);
  EXPECT_EQ(failed.err.Message(), "command exited: exit status 3");
  // The prefix in the message must not hide the typed error: As still has to find the ExitError.
  EXPECT_NE(As<proc::ExitError>(failed.err), nullptr);
  EXPECT_EQ(failed.output, "hi\n");
  EXPECT_EQ(failed.output_tail, "hi\n");
}

TEST(RunForegroundTest, LaunchFailures) {
  ForegroundResult empty = RunForeground(Background(), ForegroundRequest{});
  EXPECT_EQ(empty.state, "failed");
  EXPECT_EQ(empty.failure_phase, "launch");
  EXPECT_EQ(empty.err.Message(), "empty argv");
  EXPECT_FALSE(empty.started);
  EXPECT_FALSE(empty.exit_code);

  ForegroundRequest missing;
  missing.argv = {"tw-no-such-program-here", "x"};
  ForegroundResult r = RunForeground(Background(), missing);
  EXPECT_EQ(r.state, "failed");
  EXPECT_EQ(r.failure_phase, "launch");
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.exit_code);
  EXPECT_TRUE(Is(r.err, proc::kErrNotFound)) << r.err.Message();

  ForegroundRequest bad_dir = Sh("true");
  bad_dir.dir = "/nonexistent/dir";
  ForegroundResult d = RunForeground(Background(), bad_dir);
  EXPECT_EQ(d.state, "failed");
  EXPECT_EQ(d.failure_phase, "launch") << d.err.Message();
}

TEST(RunForegroundTest, TimeoutKillsTheWholeGroup) {
  for (bool tracked : {false, true}) {
    SCOPED_TRACE(tracked);
    // The shell itself would stay in its second sleep for 30 s, well past the 2 s time-out. The
    // first sleep is a separate process that ends early only if more than the shell is killed.
    ForegroundRequest req = Sh("sleep 300 & echo $!; sleep 30");
    req.timeout = seconds(2);
    req.track_process_tree = tracked;
    ForegroundResult r = RunForeground(Background(), req);
    EXPECT_EQ(r.state, "timed_out");
    EXPECT_EQ(r.failure_phase, "timeout");
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.err.Message(), "command timed out (> 2s)");
    EXPECT_TRUE(r.started);
    pid_t bg = static_cast<pid_t>(std::atol(r.output.c_str()));
    ASSERT_GT(bg, 0) << r.output;
    EXPECT_TRUE(Dead(bg));
    EXPECT_EQ(r.tracked != nullptr, tracked);
  }
}

TEST(RunForegroundTest, CancellationReportsTheCause) {
  auto [ctx, cancel] = WithCancelCause(Background());
  const Error cause = Error::New("user pressed stop");
  ForegroundRequest req = Sh("echo ready; sleep 30");
  req.timeout = seconds(60);
  // Cancelling from the listener ties the stop to the printed word instead of a delay, so the
  // shell has surely started by then. The capture makes a copy because C++17 lambdas cannot
  // capture a structured binding by name.
  req.progress = [cancel = cancel, cause](std::string_view s) {
    if (s.find("ready") != std::string_view::npos) cancel(cause);
  };
  ForegroundResult r = RunForeground(ctx, req);
  EXPECT_EQ(r.state, "cancelled");
  EXPECT_EQ(r.failure_phase, "cancellation");
  EXPECT_TRUE(r.err.SameAs(cause)) << r.err.Message();
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.output, "ready\n");
}

TEST(RunForegroundTest, OutputHeldOpenAfterExit) {
  struct Case {
    bool preserve;
    Duration wait_delay;
    const char* state;
  };
  for (const Case& c : {Case{false, Duration::zero(), "failed"}, Case{true, milliseconds(300), "completed"}}) {
    SCOPED_TRACE(c.preserve);
    // The shell exits with 0 at once, but the background sleep inherited its output descriptors
    // and keeps them open, so no end of output arrives.
    ForegroundRequest req = Sh("sleep 60 & echo $!; exit 0");
    req.preserve_background_processes = c.preserve;
    // Zero selects the 5 s default, which the lower bound on the elapsed time confirms; 300 ms
    // keeps the second case short.
    req.wait_delay = c.wait_delay;
    auto start = std::chrono::steady_clock::now();
    ForegroundResult r = RunForeground(Background(), req);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.state, c.state);
    if (!c.preserve) {
      EXPECT_EQ(r.failure_phase, "execution");
      EXPECT_TRUE(Is(r.err, proc::kErrWaitDelay)) << r.err.Message();
      EXPECT_GE(took, seconds(5));  // the default wait delay
    } else {
      EXPECT_FALSE(r.err);
    }
    pid_t bg = static_cast<pid_t>(std::atol(r.output.c_str()));
    ASSERT_GT(bg, 0);
    // The sleep could otherwise linger for up to a minute. The check above matters here: kill with
    // pid 0 would signal the test's own process group.
    kill(bg, SIGKILL);
  }
}

TEST(RunForegroundTest, ProgressAndCustomRunner) {
  std::mutex mu;
  std::string live;
  ForegroundRequest req = Sh("printf 'caf\\303\\251'");
  req.progress = [&](std::string_view s) {
    std::lock_guard lock(mu);
    live.append(s);
  };
  proc::RunOptions seen;
  req.source = "";
  req.shell_name = "sh";
  // Records the options and then delegates to the usual runner, so the run stays real while the
  // values filled in by RunForeground become visible.
  req.run = [&](const Context& c, proc::Cmd& cmd, proc::RunOptions opts) {
    seen = opts;
    return proc::RunCommand(c, cmd, opts);
  };
  ForegroundResult r = RunForeground(Background(), req);
  EXPECT_EQ(r.state, "completed");
  EXPECT_EQ(live, "caf\xC3\xA9");
  EXPECT_EQ(seen.source, "shellrun");
  EXPECT_EQ(seen.shell_kind, "sh");
  // wait_delay was left unset and counts as 5 s; the grace given to the runner is one second
  // longer.
  EXPECT_EQ(seen.wait_grace, seconds(6));
}

TEST(ClassifyForegroundResultTest, ExitZeroAsTheTimeoutFiresIsCompleted) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeoutCause(Background(), seconds(1), kErrShellForegroundTimeout, clock);
  // Moving the fake clock fires the time-out without waiting, so the context has already expired
  // before anything is classified.
  clock.Advance(seconds(1));
  ASSERT_TRUE(Is(ctx.Cause(), kErrShellForegroundTimeout));
  ForegroundRequest req;
  req.timeout = seconds(1);
  // Exit status 0 outranks the expired context, whether the run reported no error or the context's
  // error. The tail set beforehand must be cleared as well.
  for (Error run_err : {Error(), ctx.Err()}) {
    ForegroundResult r;
    r.output_tail = "x";
    internal::ClassifyForegroundResult(ctx, run_err, req, /*exited_zero=*/true, r);
    EXPECT_EQ(r.state, "completed");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output_tail, "");
  }
  // Killed by the time-out: timed out.
  ForegroundResult killed;
  internal::ClassifyForegroundResult(ctx, Error::Typed(proc::ExitError{-1, SIGKILL, {}}, "signal: killed"), req, false,
                                     killed);
  EXPECT_EQ(killed.state, "timed_out");
  EXPECT_EQ(killed.exit_code, -1);
  // The time-out's context error without an exit status: no exit code.
  ForegroundResult unknown;
  internal::ClassifyForegroundResult(ctx, ctx.Err(), req, false, unknown);
  EXPECT_EQ(unknown.state, "timed_out");
  EXPECT_FALSE(unknown.exit_code);
  // The context expired after 1 s, so 1m30s shows that the message takes its duration from the
  // request.
  req.timeout = seconds(90);
  internal::ClassifyForegroundResult(ctx, ctx.Err(), req, false, unknown);
  EXPECT_EQ(unknown.err.Message(), "command timed out (> 1m30s)");
  cancel();
}

TEST(ClassifyForegroundResultTest, WindowsDiagnostic) {
  EXPECT_EQ(WindowsRuntimeDiagnostic("all fine"), "");
  // The runtime's function name alone is not enough: without a denial code beside it no diagnostic
  // is given.
  EXPECT_EQ(WindowsRuntimeDiagnostic("FATAL ERROR in cygheap_user::init"), "");
  std::string want =
      "Windows denied MSYS/Cygwin runtime initialization (access denied). Check compatibility with the current "
      "sandbox and token permissions; repeating commands through the same failing runtime will not repair it. "
      "Sandbox restrictions remain in effect";
  EXPECT_EQ(WindowsRuntimeDiagnostic("0 [main] bash: Fatal error - CreateFileMapping x, Win32 error 5"), want);
  EXPECT_EQ(WindowsRuntimeDiagnostic("cygheap_user::init: NtSetInformationToken 0xC0000022"), want);

  ForegroundRequest req;
  ForegroundResult r;
  r.output = "fatal error: CreateFileMapping failed, win32 error 5";
  internal::ClassifyForegroundResult(Background(), Error::Typed(proc::ExitError{1, 0, {}}, "exit status 1"), req, false,
                                     r);
  EXPECT_EQ(r.err.Message(), want + ": command exited: exit status 1");
}

TEST(DescriptorFromShellTest, Table) {
  struct Case {
    sandbox::ShellKind kind;
    const char* path;
    const char* shell;
    const char* version;
    bool and_and;
  };
  // The directory can matter as well as the file name: bash.exe under Git is git-bash, /bin/bash
  // is plain bash. Backslash paths must be understood even though the system passed in is darwin,
  // and an empty path leaves only the kind to name the shell.
  const Case cases[] = {
      {sandbox::ShellKind::kPowerShell, "/usr/local/bin/pwsh", "pwsh", "7+", true},
      {sandbox::ShellKind::kPowerShell, "C:\\Windows\\powershell.exe", "powershell", "5.1", false},
      {sandbox::ShellKind::kBash, "C:\\Program Files\\Git\\bin\\bash.exe", "git-bash", "", true},
      {sandbox::ShellKind::kBash, "/bin/bash", "bash", "", true},
      {sandbox::ShellKind::kZsh, "/bin/zsh", "zsh", "", true},
      {sandbox::ShellKind::kSh, "", "sh", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    event::ShellExecution e = DescriptorFromShellOn("darwin", c.kind, c.path);
    EXPECT_EQ(e.kind, "shell");
    EXPECT_EQ(e.platform, "darwin");
    EXPECT_EQ(e.shell, c.shell);
    EXPECT_EQ(e.shell_version, c.version);
    EXPECT_EQ(e.supports_and_and, c.and_and);
  }
  // This variant fills in the current system's name, so the expectation holds on Linux only.
  EXPECT_EQ(DescriptorFromShell(sandbox::ShellKind::kBash, "/bin/bash").platform, "linux");
}

}  // namespace
}  // namespace tw::shellrun
