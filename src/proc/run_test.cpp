/*
 * Runs real child processes through RunCommand and checks the error that comes back, the
 * diagnostics counters and, by reading /proc, whether anything in the child's process group is
 * still alive. Two of the tests repeat their body with tracking off and on, because the two paths
 * report a cancelled run differently. The grace and retry test replaces the clock, so its timers
 * fire when the test advances time. Each step there waits until the timers are armed, advances the
 * clock and then polls for the effect, since the kills happen on other threads.
 */
#include "proc/run.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "base/log.h"
#include "gtest/gtest.h"
#include "testing/temp_home.h"
#include "testing/wait.h"

namespace tw::proc {
namespace {

// The processes of group pgid that are not zombies (orphaned members are
// reaped by init whenever it gets to them).
int LiveMembers(pid_t pgid) {
  int n = 0;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    // A process can exit between readdir and the open; its stat file then gives no line and it
    // counts as gone.
    if (!std::getline(in, line)) continue;
    // The command name stands in parentheses and may itself hold spaces or a ")", so the last one
    // marks where the fixed fields begin.
    size_t paren = line.rfind(')');
    if (paren == std::string::npos) continue;
    // Skips ") " so that parsing starts at the state: "12 (sh) S 1 12 ..." reads as state S,
    // parent 1, group 12.
    std::istringstream rest(line.substr(paren + 2));
    char state;
    long ppid, pgrp;
    if (rest >> state >> ppid >> pgrp && pgrp == pgid && state != 'Z' && state != 'X') ++n;
  }
  closedir(d);
  return n;
}

// Polls, because SIGKILL takes effect some time after the call that sent it has returned.
bool GroupGone(pid_t pgid) {
  return tw::testing::Eventually([&] { return LiveMembers(pgid) == 0; });
}

// The shell creates the file before it writes the number, so an empty file is read again until a
// positive pid appears. Returns 0 if none does in time.
pid_t ReadPid(const std::string& path) {
  pid_t pid = 0;
  tw::testing::Eventually([&] {
    std::ifstream in(path);
    return in >> pid && pid > 0;
  });
  return pid > 0 ? pid : 0;
}

TEST(RunCommandTest, ExitsNormally) {
  for (bool tracking : {false, true}) {
    SCOPED_TRACE(tracking);
    Cmd ok = CommandContext(Background(), "true", {});
    auto [t1, e1] = RunCommand(Background(), ok, RunOptions{.use_tracking = tracking, .source = "bash_tool"});
    EXPECT_FALSE(e1);
    EXPECT_EQ(t1 != nullptr, tracking);

    Cmd fail = CommandContext(Background(), "sh", {"-c", "exit 4"});
    auto [t2, e2] = RunCommand(Background(), fail, RunOptions{.use_tracking = tracking});
    ASSERT_NE(As<ExitError>(e2), nullptr);
    // Without a cancellation the wait error is passed on as it is, so the exit code can be read
    // directly.
    EXPECT_EQ(As<ExitError>(e2)->exit_code, 4);
    if (tracking) {
      RunDiagnostics d = t2->Diagnostics();
      EXPECT_TRUE(d.tracked);
      EXPECT_GT(d.root_pid, 0);
      EXPECT_EQ(d.kill_calls, 0);
      EXPECT_FALSE(d.cancel_wait_grace_expired);
    }
  }
  EXPECT_EQ(DiagnosticsOf(nullptr), RunDiagnostics{});
}

TEST(RunCommandTest, StartErrorComesWithTrackedCommand) {
  Cmd cmd = CommandContext(Background(), "tw-no-such-program-here", {});
  auto [tracked, err] = RunCommand(Background(), cmd, RunOptions{.use_tracking = true, .source = "bash_tool"});
  EXPECT_TRUE(Is(err, kErrNotFound));
  ASSERT_NE(tracked, nullptr);
  EXPECT_EQ(tracked->Diagnostics().source, "bash_tool");
  // The source was filled in before the start attempt, while tracked is set after a successful
  // start.
  EXPECT_FALSE(tracked->Diagnostics().tracked);
}

TEST(RunCommandTest, CancelKillsWholeGroup) {
  for (bool tracking : {false, true}) {
    SCOPED_TRACE(tracking);
    auto [ctx, cancel] = WithCancel(Background());
    // The first sleep stays in the shell's group as a second member, so killing the shell alone
    // would leave it running and fail GroupGone.
    Cmd cmd = CommandContext(ctx, "sh", {"-c", "sleep 100 & echo ready; sleep 100"});
    auto ready = cmd.StdoutPipe();
    ASSERT_TRUE(ready.ok());
    std::thread canceller([&, &cancel = cancel] {
      char buf[6];
      // "ready" and its newline make 6 bytes; cancelling after them ensures the shell is already
      // running its script.
      if (read(ready->get(), buf, sizeof buf) == 6) cancel();
    });
    auto [tracked, err] = RunCommand(ctx, cmd, RunOptions{.use_tracking = tracking});
    canceller.join();
    pid_t pgid = cmd.process().Pid();
    EXPECT_TRUE(GroupGone(pgid));
    if (!tracking) {
      // The untracked path returns what cmd.Run reports, which names the signal and not the
      // cancellation.
      EXPECT_EQ(err.Message(), "signal: killed");
      continue;
    }
    const CanceledWaitError* cw = As<CanceledWaitError>(err);
    ASSERT_NE(cw, nullptr) << err.Message();
    EXPECT_EQ(err.Message(), "context canceled");
    EXPECT_TRUE(Is(err, kErrCanceled));
    ASSERT_NE(As<ExitError>(err), nullptr);
    EXPECT_EQ(As<ExitError>(err)->signal, SIGKILL);
    RunDiagnostics d = tracked->Diagnostics();
    // The cancel hook and the wait can both call Kill. If the hook's kill ends the child first,
    // the wait returns without adding its own, so one is the least to expect.
    EXPECT_GE(d.kill_calls, 1);
    EXPECT_FALSE(d.cancel_wait_grace_expired);
  }
}

TEST(RunCommandTest, CanceledWaitErrorText) {
  Error cause = Error::New("stop now");
  Error wait_err = Error::New("signal: killed");
  struct Case {
    Error cause, wait_err;
    std::string text;
  } cases[] = {
      {cause, wait_err, "stop now"},
      {Error(), wait_err, "signal: killed"},
      {Error(), Error(), "command wait canceled"},
  };
  for (const auto& c : cases) {
    Error e = MakeCanceledWaitError(c.cause, c.wait_err);
    EXPECT_EQ(e.Message(), c.text);
    // An empty error is left out of the causes, so Is finds each error just in the cases that were
    // given it.
    EXPECT_EQ(Is(e, cause), static_cast<bool>(c.cause));
    EXPECT_EQ(Is(e, wait_err), static_cast<bool>(c.wait_err));
  }
}

// A process that leaves the group keeps the output pipe open, so the wait
// cannot finish after the kill: the grace expires and the retry loop runs.
TEST(RunCommandTest, SurvivorAfterKillGetsRetryWindow) {
  testing::TempDir dir;
  log::ScopedCapture capture;
  std::string pidfile = dir.Join("escaped.pid");
  // Outlives every background task of the run.
  static FakeClock* clock = new FakeClock();

  auto [ctx, cancel] = WithCancelCause(Background());
  // setsid moves the inner shell into a new session and group, out of reach of the group kill. It
  // writes its pid to the file passed as $0, and exec keeps that pid for the sleep, which inherits
  // the output pipe.
  Cmd cmd =
      CommandContext(ctx, "sh", {"-c", "setsid sh -c 'echo $$ > \"$0\"; exec sleep 100' \"$0\" & sleep 100", pidfile});
  cmd.stdout_to = OutputSpec::Capture();
  std::shared_ptr<TrackedCommand> tracked;
  Error err;
  std::thread runner([&, &ctx = ctx] {
    auto r = RunCommand(ctx, cmd, RunOptions{.use_tracking = true, .source = "bash_tool", .clock = clock});
    tracked = r.first;
    err = r.second;
  });
  // Cancelling before the pid is written could kill the inner shell while it is still in the old
  // group, and nothing would hold the pipe.
  pid_t escaped = ReadPid(pidfile);
  ASSERT_GT(escaped, 0);
  Error cause = Error::New("turn cancelled");
  cancel(cause);

  // The grace timer (defaults: 1 s) starts after the first kill.
  ASSERT_TRUE(clock->AwaitTimers(1));
  // 999 ms must leave the grace timer pending; the next millisecond reaches exactly 1000 and fires
  // it.
  clock->Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(clock->PendingTimers(), 1u);
  clock->Advance(std::chrono::milliseconds(1));
  runner.join();
  EXPECT_TRUE(Is(err, cause)) << err.Message();
  // Once the grace has expired the bare cause is returned, since there is no wait error yet to
  // pair it with.
  EXPECT_EQ(As<CanceledWaitError>(err), nullptr);
  RunDiagnostics d = tracked->Diagnostics();
  EXPECT_TRUE(d.cancel_wait_grace_expired);
  EXPECT_EQ(d.cancel_retry_window_millis, 5000);
  auto entries = capture.sink().Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::kWarn);
  EXPECT_EQ(entries[0].message, "proc: command wait still blocked after cancellation");
  EXPECT_EQ(entries[0].AttrText("source"), "bash_tool");
  EXPECT_EQ(entries[0].AttrText("retry_window_ms"), "5000");
  EXPECT_EQ(entries[0].AttrText("root_pid"), std::to_string(d.root_pid));
  // Killed by the command's cancel hook and by the wait itself; the hook runs
  // on a thread of its own and may come after the grace ended.
  tw::testing::Eventually([&] { return tracked->Diagnostics().kill_calls >= 2; });
  int first_kills = tracked->Diagnostics().kill_calls;
  EXPECT_EQ(first_kills, 2);

  // Retry loop: a window timer and a 500 ms ticker.
  for (int i = 1; i <= 3; ++i) {
    // Each tick arms the next one after its kill, so advancing before both timers are pending
    // would lose a tick.
    ASSERT_TRUE(clock->AwaitTimers(2));
    clock->Advance(std::chrono::milliseconds(500));
    tw::testing::Eventually([&] { return tracked->Diagnostics().retry_kill_calls >= i; });
    EXPECT_EQ(tracked->Diagnostics().retry_kill_calls, i);
  }
  ASSERT_TRUE(clock->AwaitTimers(2));
  // Three ticks used 1.5 s, so this reaches 5.5 s and passes both the next tick and the 5 s
  // window. The loop may see the tick first and kill once more, hence the check for at least 3
  // below.
  clock->Advance(std::chrono::seconds(4));
  tw::testing::Eventually([&] { return clock->PendingTimers() == 0; });
  EXPECT_EQ(clock->PendingTimers(), 0u);
  tw::testing::Eventually([&] { return capture.sink().Entries().size() >= 2; });
  entries = capture.sink().Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].message, "proc: command cleanup retry window ended");
  d = tracked->Diagnostics();
  EXPECT_EQ(entries[1].AttrText("retry_kill_calls"), std::to_string(d.retry_kill_calls));
  EXPECT_GE(d.retry_kill_calls, 3);
  // A retry goes through Kill as well, so it raises both counters.
  EXPECT_EQ(d.kill_calls, first_kills + d.retry_kill_calls);

  // The group kills do not reach this process; ending it closes the pipe, so the adopted waiter
  // thread can finish.
  kill(escaped, SIGKILL);
}

}  // namespace
}  // namespace tw::proc
