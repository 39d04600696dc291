#pragma once

// Child processes for tests.
//
// Cross-process tests (a lock held by another process, a crash in the middle
// of a write) run a helper function in a child copy of the test binary:
//
//   TW_TEST_HELPER(HoldLock) {            // int(const std::vector<std::string>& args)
//     auto lock = Lock(args.at(0));
//     tw::testing::SignalReady();         // the parent's WaitReady() returns true
//     pause();                            // hold it until killed
//     return 0;
//   }
//
//   TEST(LockTest, HeldByOtherProcess) {
//     tw::testing::ChildProcess child = tw::testing::SpawnSelf("HoldLock", {path});
//     ASSERT_TRUE(child.WaitReady());
//     EXPECT_TRUE(IsLocked(path));
//     child.Kill(SIGKILL);
//     EXPECT_EQ(child.Wait().signal, SIGKILL);
//   }
//
// The child re-executes /proc/self/exe with TW_TEST_HELPER=<name>; the helper
// runs after static initialisation, once GoogleTest has parsed its flags and
// before any test starts, and its return value is the child's exit code (the
// process ends right after it, running no test). Inside a helper report
// problems through the exit code, not with EXPECT_*.
//
// RunCommand runs real programs (git, sh) and collects their output.
//
// Children run in their own process group with stdin from /dev/null (helpers)
// or a pipe (RunCommand), and are always reaped; every descriptor these
// helpers open is close-on-exec.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::testing {

// How a child ended.
struct ExitStatus {
  int code = -1;   // the exit code, or -1 when killed by a signal
  int signal = 0;  // the terminating signal, or 0 when it exited

  // What the program wrote last (its standard error's last words among
  // them: an abort's message, a sanitizer's report), without terminal
  // control sequences; filled where the harness keeps it.
  std::string last_output;

  bool exited() const { return signal == 0 && code >= 0; }
  bool success() const { return signal == 0 && code == 0; }
  // "exit 3" or "signal 9", for test messages; a failure's last output
  // follows when there is one.
  std::string Describe() const;
};

using HelperFunc = int (*)(const std::vector<std::string>& args);

// Registers `fn` under `name` (done by TW_TEST_HELPER at static
// initialisation). A name registered twice keeps the first.
bool RegisterHelper(const char* name, HelperFunc fn);

// The live processes whose command line (arguments joined by blanks) is
// exactly `want`; a process that ends while it is read is skipped.
std::vector<pid_t> ProcessesWithCommandLine(const std::string& want);

// The live processes whose command line holds `part`.
std::vector<pid_t> ProcessesMentioning(const std::string& part);

// Those of them whose environment holds the entry `env` ("HOME=/x"): the
// processes of one test where another may run the same program at once.
std::vector<pid_t> ProcessesMentioning(const std::string& part, const std::string& env);

// What /proc says of a process: its state letter ('R', 'S', 'T', 'Z', ...)
// and its parent. Nullopt once it is gone, also when it ends while its file
// is read (read with read(2), so that race gives no exception).
struct ProcStat {
  char state = '?';
  pid_t parent = 0;
};
std::optional<ProcStat> ReadProcStat(pid_t pid);

// The parent of each live process, zombies left out.
std::map<pid_t, pid_t> LiveProcessParents();

// Whether `pid` runs no more: no such process, or a zombie (or a dying one)
// waiting for whoever adopted it to reap it.
bool ProcessGone(pid_t pid);

// Defines and registers a helper: TW_TEST_HELPER(Name) { ... return code; }
#define TW_TEST_HELPER(Name)                                            \
  static int TwTestHelper_##Name(const std::vector<std::string>& args); \
  [[maybe_unused]] static const bool tw_test_helper_registered_##Name = \
      ::tw::testing::RegisterHelper(#Name, &TwTestHelper_##Name);       \
  static int TwTestHelper_##Name([[maybe_unused]] const std::vector<std::string>& args)

// In a helper: tells the parent that the helper is ready (WaitReady returns
// true). Later calls do nothing; outside a helper it does nothing.
void SignalReady();

// A running (or finished) child. Movable, not copyable. Destroying one that
// still runs kills its process group with SIGKILL and reaps it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The process id (also its process group id); -1 when spawning failed.
  pid_t pid() const { return pid_; }

  // Waits up to `limit` of real time for the helper's SignalReady. False on
  // time-out, or when the child ended (or closed the channel) without it.
  bool WaitReady(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Sends `sig` to the child's process group. Does nothing once reaped.
  void Kill(int sig);

  // Blocks until the child ends and reaps it; later calls return the same status.
  ExitStatus Wait();
  // Like Wait, but gives up after `limit` of real time (nullopt; the child
  // keeps running).
  std::optional<ExitStatus> WaitFor(std::chrono::milliseconds limit);

 private:
  friend ChildProcess SpawnSelf(std::string_view, const std::vector<std::string>&);
  void Reset();

  pid_t pid_ = -1;
  int ready_fd_ = -1;  // read end of the readiness pipe
  bool ready_ = false;
  std::optional<ExitStatus> status_;
};

// Starts a child copy of the test binary that runs the helper `name` with
// `args`. A failure to start is reported as a test failure and gives a child
// with pid() == -1 (WaitReady false, Wait "exit 127").
ChildProcess SpawnSelf(std::string_view name, const std::vector<std::string>& args = {});

struct CommandResult {
  ExitStatus status;
  std::string out;  // standard output
  std::string err;  // standard error

  int exit_code() const { return status.code; }
};

// Runs argv[0] (looked up in PATH) with `stdin_data` on its standard input,
// in directory `dir` (empty: the current one), with this process's
// environment, and waits for it. A program that cannot be started gives exit
// code 127 and the reason in `err`, as a shell would.
CommandResult RunCommand(const std::vector<std::string>& argv, std::string_view stdin_data = {},
                         std::string_view dir = {});

}  // namespace tw::testing
