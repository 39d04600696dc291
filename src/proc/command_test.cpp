/*
 * Tests for starting, feeding, waiting for and killing child processes, both through pipes and on
 * a pseudo-terminal. Each test runs small real programs such as sh, cat and sleep, then judges the
 * run by its output, its error and what remains in /proc or the process table. The helpers count
 * open descriptors, look for unreaped children and wait for a pid to vanish, so leaks show as a
 * difference between before and after. An Error converts to true when something failed, so
 * EXPECT_FALSE around Start, Run or Wait means success. The last part runs a helper process that
 * is killed on purpose, to see whether its children end with it.
 */
#include "proc/command.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>

#include <fstream>

#include "gtest/gtest.h"
#include "proc/group.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"
#include "testing/wait.h"

namespace tw::proc {
namespace {

// Counts the entries of /proc/self/fd, leaving out the dot entries. The number covers the whole
// process, so before and after counts compare only while no other thread opens or closes
// descriptors.
int CountOpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

// WNOWAIT leaves a found child waitable, so the probe never reaps what it reports. With WNOHANG
// and no exited child, waitid returns 0 and si_pid stays 0; with no children at all it fails,
// which also gives false.
bool HasZombieChild() {
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// Waits (bounded) until no process has the given id any more.
bool Gone(pid_t pid) {
  // Signal 0 only probes for existence. A zombie still answers it, so this turns true only once
  // the process has been reaped, not merely killed.
  return tw::testing::Eventually([&] { return kill(pid, 0) != 0 && errno == ESRCH; });
}

TEST(CommandTest, OutputAndExitStatus) {
  struct Case {
    std::string script;
    // Compared only for the successful row; the other rows check the error instead, so "partial"
    // appears in no expectation.
    std::string out;
    // A child ended by a signal has no exit status and is expected to show -1 here, with the
    // signal number in the next field.
    int code;  // 0: success
    int signal;
    std::string text;
    std::string err_text;
  } cases[] = {
      {"echo hello", "hello\n", 0, 0, "", ""},
      {"echo partial; echo oops >&2; exit 3", "", 3, 0, "exit status 3", "oops\n"},
      {"kill -KILL $$", "", -1, SIGKILL, "signal: killed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Cmd cmd = Command("sh", {"-c", c.script});
    auto out = cmd.Output();
    if (c.code == 0 && c.signal == 0) {
      ASSERT_TRUE(out.ok()) << out.error().Message();
      EXPECT_EQ(*out, c.out);
      EXPECT_EQ(cmd.ExitCode(), 0);
      continue;
    }
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Message(), c.text);
    const ExitError* exit = As<ExitError>(out.error());
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->exit_code, c.code);
    EXPECT_EQ(exit->signal, c.signal);
    EXPECT_EQ(exit->stderr_text, c.err_text);
    EXPECT_EQ(cmd.ExitCode(), c.code);
  }
}

TEST(CommandTest, CombinedOutputEnvAndDir) {
  // The greeting goes to stdout and pwd to stderr, so the single expected string matches only if
  // both streams land in one buffer in the order written.
  Cmd cmd = Command("sh", {"-c", "echo \"$GREETING\"; pwd >&2"});
  cmd.env = std::vector<std::string>{"GREETING=hi there", "PATH=/usr/bin:/bin"};
  cmd.dir = "/";
  auto out = cmd.CombinedOutput();
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out, "hi there\n/\n");
}

TEST(CommandTest, StdinDataLargeAndUnread) {
  // 3 << 20 is 3145728 bytes, far more than a pipe holds by default. Since cat writes while it
  // reads, input must be fed and output drained at the same time, or both sides would block.
  std::string data(3 << 20, 'x');
  // Every seventh byte becomes a letter, for example 'a' at 0, 'h' at 7 and 'o' at 14, so
  // misplaced data differs from the original even when the length is right.
  for (size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>('a' + i % 26);
  Cmd cat = Command("cat", {});
  cat.stdin_from = InputSpec::Data(data);
  auto out = cat.Output();
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out, data);

  // A child that never reads its input: no SIGPIPE, no error.
  Cmd t = Command("true", {});
  t.stdin_from = InputSpec::Data(data);
  EXPECT_FALSE(t.Run());
}

TEST(CommandTest, PipesAndFunc) {
  Cmd cmd = Command("sh", {"-c", "read line; echo got:$line; echo e >&2"});
  // Both pipes are requested before Start, and the test then does the writing and reading itself.
  auto in = cmd.StdinPipe();
  auto out = cmd.StdoutPipe();
  ASSERT_TRUE(in.ok() && out.ok());
  std::string err;
  cmd.stderr_to = OutputSpec::Func([&](std::string_view s) { err.append(s); });
  ASSERT_FALSE(cmd.Start());
  ASSERT_EQ(write(in->get(), "abc\n", 4), 4);
  in->Reset();
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = read(out->get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  // Wait comes after stdout was read to its end. The text gathered by the stderr callback is
  // compared only after Wait has returned.
  EXPECT_FALSE(cmd.Wait());
  EXPECT_EQ(got, "got:abc\n");
  EXPECT_EQ(err, "e\n");
}

TEST(CommandTest, StartFailures) {
  Cmd missing = Command("tw-no-such-program-here", {});
  Error err = missing.Start();
  EXPECT_TRUE(Is(err, kErrNotFound)) << err.Message();
  EXPECT_EQ(err.Message(), "exec: \"tw-no-such-program-here\": executable file not found in $PATH");

  Cmd bad_dir = Command("true", {});
  bad_dir.dir = "/nonexistent/dir";
  EXPECT_TRUE(bad_dir.Start());

  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before Start, so the start itself must refuse with the context's error and leave the
  // command not started.
  cancel();
  Cmd late = CommandContext(ctx, "true", {});
  EXPECT_TRUE(Is(late.Start(), kErrCanceled));
  EXPECT_FALSE(late.started());

  Cmd preset = Command("true", {});
  preset.err = Error::New("refused");
  EXPECT_EQ(preset.Start().Message(), "refused");

  Cmd twice = Command("true", {});
  ASSERT_FALSE(twice.Run());
  // Run has already waited for the child, so a second Wait must give an error.
  EXPECT_TRUE(twice.Wait());
}

TEST(CommandTest, ContextCancelKillsChild) {
  auto [ctx, cancel] = WithCancel(Background());
  Cmd cmd = CommandContext(ctx, "sleep", {"100"});
  ASSERT_FALSE(cmd.Start());
  cancel();
  Error err = cmd.Wait();
  // Without a cancel hook the child is killed, and Wait reports how it died, not the context's
  // error. The next test shows the other outcome.
  EXPECT_EQ(err.Message(), "signal: killed");
}

TEST(CommandTest, CancelHookOnSuccessfulExitReportsContext) {
  auto [ctx, cancel] = WithCancel(Background());
  // A shell runs its trap only after the foreground command finishes, so the loop sleeps in steps
  // of 10 ms to react quickly to SIGTERM.
  Cmd cmd = CommandContext(ctx, "sh", {"-c", "trap 'exit 0' TERM; echo ready; while :; do sleep 0.01; done"});
  cmd.cancel = [](const Process& p) { return p.Signal(SIGTERM); };
  auto out = cmd.StdoutPipe();
  ASSERT_TRUE(out.ok());
  ASSERT_FALSE(cmd.Start());
  char buf[6];
  // Reading the six bytes of "ready\n" proves the trap is set. If cancel came earlier, SIGTERM
  // could end the shell by its default action instead of a clean exit 0.
  ASSERT_EQ(read(out->get(), buf, sizeof buf), 6);
  cancel();
  // The shell exits with 0, yet Wait still has to report the cancellation.
  EXPECT_TRUE(Is(cmd.Wait(), kErrCanceled));
}

TEST(CommandTest, NeverSignalsAfterReap) {
  Cmd cmd = Command("true", {});
  ASSERT_FALSE(cmd.Run());
  EXPECT_TRUE(cmd.process().Reaped());
  // Once a child is reaped the kernel may give its pid to an unrelated process, so signalling must
  // be refused here and not passed on to kill.
  EXPECT_TRUE(Is(cmd.process().Signal(SIGKILL), kErrProcessDone));
  EXPECT_TRUE(Is(cmd.process().SignalGroup(SIGKILL), kErrProcessDone));
  KillTree(cmd);  // no effect, no crash
}

TEST(CommandTest, LowPriority) {
  Cmd cmd = Command("sleep", {"100"});
  SetProcessGroupKill(cmd);
  ASSERT_FALSE(cmd.Start());
  LowPriorityStarted(cmd);
  errno = 0;
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(cmd.process().Pid())), 10);
  KillTree(cmd);
  EXPECT_EQ(cmd.Wait().Message(), "signal: killed");
}

TEST(CommandTest, DroppedCommandIsKilledAndReaped) {
  // Kept outside the block because the Cmd, and its process handle with it, is destroyed at the
  // closing brace.
  pid_t pid;
  {
    Cmd cmd = Command("sleep", {"100"});
    ASSERT_FALSE(cmd.Start());
    pid = cmd.process().Pid();
  }
  EXPECT_TRUE(Gone(pid));
}

TEST(CommandTest, ChildSeesOnlyStandardDescriptors) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);  // deliberately without close-on-exec
  Cmd cmd = Command("sh", {"-c", "ls /proc/self/fd"});
  // The pipe is closed before the first assertion on the result, so a failure cannot leave
  // inheritable descriptors open for later tests.
  auto out = cmd.Output();
  close(p[0]);
  close(p[1]);
  ASSERT_TRUE(out.ok());
  // 0, 1, 2 and the descriptor ls opens for the directory.
  EXPECT_EQ(*out, "0\n1\n2\n3\n");
}

TEST(CommandTest, ThousandRunsLeakNothing) {
  int before = CountOpenFds();
  for (int i = 0; i < 1000; ++i) {
    Cmd cmd = Command("true", {});
    // Captured output and supplied input give every run something to set up and tear down on both
    // sides.
    cmd.stdout_to = OutputSpec::Capture();
    cmd.stdin_from = InputSpec::Data("x");
    ASSERT_FALSE(cmd.Run());
  }
  EXPECT_EQ(CountOpenFds(), before);
  EXPECT_FALSE(HasZombieChild());
}

// Starts of commands that end with this process, asked for from many
// threads at once, failed ones among them: the starting threads take them
// in turn on the stacks they keep, and each child still gets its own
// arguments, environment, descriptors and a clean signal state, each failure
// its own error, and every caller its own answer.
TEST(CommandTest, ConcurrentStartsEndingWithTheProcessKeepTheirOwnSetup) {
  constexpr int kThreads = 8;
  constexpr int kStarts = 16;
  {
    // The group watcher's socket, opened by the first such start, stays.
    Cmd first = Command("true", {});
    first.new_session = true;
    first.parent_death_signal = SIGKILL;
    ASSERT_FALSE(first.Run());
  }
  int before = CountOpenFds();
  // Sized up front, and each thread writes only its own slot, so no lock is needed. The main
  // thread reads the slots after all joins.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kStarts && failures[t].empty(); ++i) {
        std::string mark = std::to_string(t) + "-" + std::to_string(i);
        // Rounds 3, 7, 11 and 15 start a missing program, so each thread mixes 4 failing starts
        // with 12 good ones.
        if (i % 4 == 3) {
          Cmd missing = Command("/nonexistent/tw-start-" + mark, {});
          missing.parent_death_signal = SIGKILL;
          Error err = missing.Start();
          // The mark is part of the path, so an error that belongs to another thread's start does
          // not match.
          if (err.Message().find("fork/exec /nonexistent/tw-start-" + mark) == std::string::npos) {
            failures[t] = "start " + mark + " of a missing program: " + err.Message();
          }
          continue;
        }
        // The mark arrives twice, as $0 through the arguments and as TW_MARK through the
        // environment. For thread 2, round 4, the first line must read "2-4 env-2-4".
        Cmd cmd = Command("/bin/sh", {"-c",
                                      "echo \"$0 $TW_MARK\"; ls /proc/self/fd; "
                                      "exec grep -E '^Sig(Blk|Ign)' /proc/self/status",
                                      mark});
        cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TW_MARK=env-" + mark};
        cmd.new_session = i % 2 == 0;
        cmd.parent_death_signal = SIGKILL;
        auto out = cmd.CombinedOutput();
        // Descriptor 3 is the directory ls has open. The all-zero masks mean the child starts with
        // no signal blocked or ignored.
        std::string want =
            mark + " env-" + mark + "\n0\n1\n2\n3\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
        if (!out.ok()) {
          failures[t] = "run " + mark + ": " + out.error().Message();
        } else if (*out != want) {
          failures[t] = "run " + mark + " printed:\n" + *out;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(CountOpenFds(), before);
  EXPECT_FALSE(HasZombieChild());
}

}  // namespace
}  // namespace tw::proc

namespace tw::proc {
namespace {

TEST(CommandTest, WaitDelayEndsWaitForOutputHeldOpen) {
  struct Case {
    const char* script;
    bool want_wait_delay;  // otherwise an exit status of 3
  };
  // The background sleep inherits the shell's stdout and holds it open after the shell has exited.
  // With exit 0 the expired delay is the error; with exit 3 the exit status takes precedence over
  // it.
  for (const Case& c : {Case{"sleep 30 & echo $!; exit 0", true}, Case{"sleep 30 & echo $!; exit 3", false}}) {
    SCOPED_TRACE(c.script);
    Cmd cmd = Command("sh", {"-c", c.script});
    std::string out;
    cmd.stdout_to = OutputSpec::Func([&](std::string_view s) { out.append(s); });
    cmd.wait_delay = std::chrono::milliseconds(200);
    Error err = cmd.Run();
    if (c.want_wait_delay) {
      EXPECT_TRUE(Is(err, kErrWaitDelay)) << err.Message();
      EXPECT_EQ(err.Message(), "exec: WaitDelay expired before I/O complete");
    } else {
      ASSERT_NE(As<ExitError>(err), nullptr) << err.Message();
      EXPECT_EQ(As<ExitError>(err)->exit_code, 3);
    }
    pid_t daemon = static_cast<pid_t>(std::stol(out));
    // A pid of 0 or below would make kill address whole process groups, so the parsed number is
    // checked first.
    ASSERT_GT(daemon, 0);
    kill(daemon, SIGKILL);
  }

  // Output that closes in time is no error.
  Cmd quick = Command("sh", {"-c", "echo hi"});
  quick.wait_delay = std::chrono::seconds(5);
  auto out = quick.Output();
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out, "hi\n");
}

// Collects what a terminal prints. An interrupted read is retried; end of file or any other error
// ends the collection and returns what came so far.
std::string ReadUntilEIO(int fd) {
  std::string all;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      all.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return all;  // EIO once the terminal has no other holder
    }
  }
}

TEST(PtyTest, ChildLeadsSessionOnTerminal) {
  int fds_before = CountOpenFds();
  PtyOptions opts;
  // The read splits the stat line of the shell into pid, name, state, parent, process group and
  // session, so $sid is the sixth field.
  opts.argv = {
      "sh", "-c",
      "stty size; tty; read -r p c s pp pg sid rest < /proc/$$/stat; echo \"pid=$$ sid=$sid\"; pwd; echo \"X=$X\""};
  opts.dir = "/usr";
  opts.env = std::vector<std::string>{"X=1", "PATH=/usr/bin:/bin"};
  auto started = StartPty(opts);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  std::string out = ReadUntilEIO(started->master.get());
  EXPECT_FALSE(started->process.Wait());
  pid_t pid = started->process.Pid();
  // No size was set in the options, so this is the default of 24 rows and 80 columns. The terminal
  // turns "\n" into "\r\n", hence the line ends here and below.
  EXPECT_NE(out.find("24 80\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("/dev/pts/"), std::string::npos) << out;
  // Session id equal to pid means the child is the leader of its own session.
  EXPECT_NE(out.find("pid=" + std::to_string(pid) + " sid=" + std::to_string(pid)), std::string::npos) << out;
  EXPECT_NE(out.find("/usr\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("X=1\r\n"), std::string::npos) << out;
  // The master is still open at this point and has to be closed before the descriptors are
  // counted.
  started->master.Reset();
  EXPECT_EQ(CountOpenFds(), fds_before);
  EXPECT_FALSE(HasZombieChild());
}

TEST(PtyTest, StartFailures) {
  EXPECT_EQ(StartPty(PtyOptions{}).error().Message(), "empty argv");
  PtyOptions missing;
  missing.argv = {"tw-no-such-program"};
  EXPECT_TRUE(Is(StartPty(missing).error(), kErrNotFound));

  // An executable file that execve refuses: the child's error comes back.
  char path[] = "/tmp/tw-pty-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Eight bytes: 0x7f, "ELF" and "junk". The literal is split because the E after \x7f would
  // otherwise be read as another hex digit.
  ASSERT_EQ(write(fd,
                  "\x7f"
                  "ELFjunk",
                  8),
            8);
  // Linux refuses to execute a file that is open for writing, so it must be closed first or the
  // start would fail for a different reason.
  close(fd);
  // mkstemp creates the file without execute permission; with it set, the refusal comes from the
  // file's content.
  chmod(path, 0755);
  int fds_before = CountOpenFds();
  PtyOptions bad;
  bad.argv = {path};
  auto r = StartPty(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("fork/exec"), std::string::npos) << r.error().Message();
  EXPECT_EQ(CountOpenFds(), fds_before);
  EXPECT_FALSE(HasZombieChild());
  unlink(path);
}

}  // namespace
}  // namespace tw::proc

namespace tw::proc {
namespace {

TEST(CommandTest, KillGroupOnExitReachesWhatTheChildLeftBehind) {
  for (bool kill_group : {true, false}) {
    Cmd cmd = Command("/bin/sh", {"-c", "sleep 30 & echo $!"});
    cmd.new_session = true;
    cmd.kill_group_on_exit = kill_group;
    cmd.wait_delay = std::chrono::milliseconds(200);
    Result<std::string> out = cmd.Output();
    // Without the group kill the sleeper holds the output open past the delay.
    ASSERT_TRUE(out.ok() || Is(out.error(), kErrWaitDelay)) << out.error().Message();
    // Read from the command, not from the result, because in the round without the group kill the
    // result may be an error and hold no text.
    pid_t pid = static_cast<pid_t>(std::stoi(cmd.Stdout()));
    ASSERT_GT(pid, 0);
    if (kill_group) {
      EXPECT_TRUE(Gone(pid));
    } else {
      // The sleeper must have survived here, which shows that it was the option that ended it in
      // the other round.
      EXPECT_EQ(::kill(pid, 0), 0);
      ::kill(pid, SIGKILL);
    }
  }
}

// Descriptor 3 holds what the caller handed over, and nothing else of this
// process reaches the child, on both ways of starting it (with and without
// a parent-death signal) and on a terminal.
TEST(CommandTest, InheritedDescriptorIsTheChildsThird) {
  // The descriptor is close-on-exec in this process, yet the child has to find it open as
  // descriptor 3.
  int fd = ::memfd_create("tw-test", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  fileutil::UniqueFd owned(fd);
  ASSERT_EQ(::write(fd, "filter", 6), 6);
  const std::string script = "cat <&3; echo; ls /proc/self/fd | sort -n | tr '\\n' ' '";
  // The first command with a parent-death signal opens the one socket to
  // the group watcher, which stays open.
  Cmd warm = Command("/bin/true", {});
  warm.new_session = true;
  warm.parent_death_signal = SIGKILL;
  ASSERT_FALSE(warm.Run());
  for (int death_signal : {0, SIGKILL}) {
    SCOPED_TRACE(death_signal);
    // Parent and child share one file offset. The write above and each cat leave it at the end, so
    // without rewinding the next child would read nothing.
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    int fds_before = CountOpenFds();
    Cmd cmd = Command("/bin/sh", {"-c", script});
    cmd.inherit_fd = fd;
    cmd.parent_death_signal = death_signal;
    cmd.new_session = true;
    Result<std::string> out = cmd.Output();
    ASSERT_TRUE(out.ok()) << out.error().Message();
    // ls's own directory descriptor is the 4 in the list.
    EXPECT_EQ(*out, "filter\n0 1 2 3 4 ") << *out;
    EXPECT_EQ(CountOpenFds(), fds_before);
  }
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  PtyOptions opts;
  opts.argv = {"/bin/sh", "-c", script};
  opts.inherit_fd = fd;
  opts.parent_death_signal = SIGKILL;
  auto started = StartPty(opts);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  std::string out = ReadUntilEIO(started->master.get());
  EXPECT_FALSE(started->process.Wait());
  EXPECT_NE(out.find("filter\r\n0 1 2 3 4 "), std::string::npos) << out;

  // A failed exec on the path with the parent-death signal is reported.
  Cmd missing = Command("/nonexistent/tw-program", {});
  missing.parent_death_signal = SIGKILL;
  Error err = missing.Run();
  EXPECT_NE(err.Message().find("fork/exec /nonexistent/tw-program"), std::string::npos) << err.Message();
  EXPECT_FALSE(HasZombieChild());
}

// Starts, each from a thread that ends at once, a command and a terminal
// shell with the parent-death signal, then waits to be killed.
TW_TEST_HELPER(StartAndBeKilled) {
  static Cmd cmd;
  static std::optional<PtyProcess> pty;
  // The thread is joined before anything else happens. Linux ties a parent-death signal to the
  // thread that created the child, so a child forked directly by this thread would die here.
  std::thread([&] {
    // $0 is the path given as the second argument, and the background sleeper's pid is written
    // there. The exec keeps the shell's pid, so Pid() names the final sleep.
    cmd = Command("/bin/sh", {"-c", "sleep 97613 & echo $! > \"$0\"; exec sleep 97611", args.at(1)});
    cmd.new_session = true;
    cmd.parent_death_signal = SIGKILL;
    // Exit codes 2, 3 and 4 tell which of the three kinds of start failed.
    if (cmd.Start()) _exit(2);
  }).join();
  std::thread([&] {
    PtyOptions opts;
    opts.argv = {"/bin/sh", "-c", "exec sleep 97612"};
    opts.parent_death_signal = SIGKILL;
    auto started = StartPty(opts);
    if (!started.ok()) _exit(3);
    pty = std::move(*started);
  }).join();
  // Starts asked for at once, which may run on several starting threads.
  static Cmd batch[4];
  {
    std::vector<std::thread> starts;
    for (Cmd& c : batch) {
      starts.emplace_back([&c] {
        c = Command("/bin/sh", {"-c", "exec sleep 97614"});
        c.new_session = true;
        c.parent_death_signal = SIGKILL;
        if (c.Start()) _exit(4);
      });
    }
    for (std::thread& t : starts) t.join();
  }
  {
    // The block closes and so flushes the file before readiness is signalled; the test reads the
    // pids right after that signal.
    std::ofstream out(args.at(0));
    out << cmd.process().Pid() << " " << pty->process.Pid();
    for (Cmd& c : batch) out << " " << c.process().Pid();
    out << "\n";
  }
  tw::testing::SignalReady();
  for (;;) pause();
}

// A child with the parent-death signal outlives the thread that started it
// and ends when this process is killed, and so does what it started.
TEST(CommandTest, ParentDeathSignalComesWhenTheProcessEnds) {
  tw::testing::TempDir dir;
  tw::testing::ChildProcess helper = tw::testing::SpawnSelf("StartAndBeKilled", {dir.Join("pids"), dir.Join("left")});
  ASSERT_TRUE(helper.WaitReady());
  // Zero marks a pid that could not be read, and the checks below stop the test before such a
  // value reaches kill.
  pid_t cmd_pid = 0, pty_pid = 0;
  pid_t batch[4] = {};
  {
    std::ifstream in(dir.Join("pids"));
    in >> cmd_pid >> pty_pid;
    for (pid_t& p : batch) in >> p;
  }
  ASSERT_GT(cmd_pid, 0);
  ASSERT_GT(pty_pid, 0);
  for (pid_t p : batch) ASSERT_GT(p, 0);
  // Both outlived the threads that started them.
  EXPECT_EQ(::kill(cmd_pid, 0), 0);
  EXPECT_EQ(::kill(pty_pid, 0), 0);
  // SIGKILL gives the helper no chance to run destructors or handlers, so its children must be
  // ended by something other than its own cleanup.
  ASSERT_EQ(::kill(helper.pid(), SIGKILL), 0);
  EXPECT_EQ(helper.Wait().signal, SIGKILL);
  EXPECT_TRUE(Gone(cmd_pid));
  EXPECT_TRUE(Gone(pty_pid));
  for (pid_t p : batch) EXPECT_TRUE(Gone(p)) << p;
  // What the command started in its group ended with it.
  pid_t left_pid = 0;
  std::ifstream(dir.Join("left")) >> left_pid;
  ASSERT_GT(left_pid, 0);
  EXPECT_TRUE(Gone(left_pid));
  ::kill(left_pid, SIGKILL);
  ::kill(cmd_pid, SIGKILL);
  ::kill(pty_pid, SIGKILL);
  // Clears up whatever survived a failed expectation, so no long sleeper outlives the test.
  for (pid_t p : batch) ::kill(p, SIGKILL);
}

}  // namespace
}  // namespace tw::proc
