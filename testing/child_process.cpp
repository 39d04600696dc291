/*
 * Starts, watches and finds processes for tests. SpawnSelf runs this same test binary again with a
 * helper's name, arguments and readiness descriptor in the environment; in the child a GoogleTest
 * listener looks the name up in the registry, runs the function and exits before any test. The
 * ChildProcess it returns owns the child: it waits for the readiness byte, signals the process
 * group, and reaps the child once and keeps the status. RunCommand runs a program to its end,
 * feeding its input and collecting both outputs. The last functions read /proc to find processes
 * and see whether they still live.
 */
#include "testing/child_process.h"

#include <dirent.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/read_file.h"

extern char** environ;

namespace tw::testing {
namespace {

// The three names share the prefix TW_TEST_HELPER, by which SpawnSelf strips inherited copies
// before adding its own.
constexpr char kHelperEnv[] = "TW_TEST_HELPER";
constexpr char kArgsEnv[] = "TW_TEST_HELPER_ARGS";
constexpr char kReadyFdEnv[] = "TW_TEST_HELPER_READY_FD";
// The descriptor number the readiness pipe gets in a helper child.
constexpr int kChildReadyFd = 3;

// The readiness pipe of this process when it runs a helper.
int g_ready_fd = -1;

// Built on first use, because helpers may register from static initializers of other files that
// run before this file's. It is never destroyed, so it also stays valid during exit.
std::map<std::string, HelperFunc>& Helpers() {
  static auto* helpers = new std::map<std::string, HelperFunc>();
  return *helpers;
}

std::mutex& HelpersMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Arguments travel in one environment variable as netstrings
// ("<length>:<bytes>,"), so that any argument, even one that looks like a
// GoogleTest flag or "--help", reaches the helper unchanged.
std::string EncodeArgs(const std::vector<std::string>& args) {
  std::string out;
  // The arguments "a b" and "" become "3:a b,0:,". The length makes commas and colons inside an
  // argument harmless.
  for (const std::string& a : args) out += std::to_string(a.size()) + ":" + a + ",";
  return out;
}

// Returns nothing for malformed text; empty text is a valid list of no arguments.
std::optional<std::vector<std::string>> DecodeArgs(std::string_view in) {
  std::vector<std::string> args;
  while (!in.empty()) {
    size_t colon = in.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    size_t len = 0;
    for (char c : in.substr(0, colon)) {
      if (c < '0' || c > '9') return std::nullopt;
      len = len * 10 + static_cast<size_t>(c - '0');
    }
    in.remove_prefix(colon + 1);
    // The argument and its closing comma must both be there before anything is taken.
    if (in.size() < len + 1 || in[len] != ',') return std::nullopt;
    args.emplace_back(in.substr(0, len));
    in.remove_prefix(len + 1);
  }
  return args;
}

// Runs the helper named by the environment, if any, and ends the process with
// its exit code. Called once GoogleTest has started, before any test runs.
void RunHelperIfRequested() {
  const char* name_env = std::getenv(kHelperEnv);
  if (name_env == nullptr) return;
  std::string name = name_env;
  const char* args_env = std::getenv(kArgsEnv);
  std::optional<std::vector<std::string>> args = DecodeArgs(args_env != nullptr ? args_env : "");
  if (const char* fd_env = std::getenv(kReadyFdEnv)) g_ready_fd = std::atoi(fd_env);
  // Programs the helper starts must not take themselves for helpers.
  unsetenv(kHelperEnv);
  unsetenv(kArgsEnv);
  unsetenv(kReadyFdEnv);
  // The descriptor came through the exec open. Marking it close-on-exec keeps programs the helper
  // starts from holding the pipe, which would hide the helper's end from WaitReady.
  if (g_ready_fd >= 0) fcntl(g_ready_fd, F_SETFD, FD_CLOEXEC);

  HelperFunc fn = nullptr;
  {
    std::lock_guard lock(HelpersMutex());
    auto it = Helpers().find(name);
    if (it != Helpers().end()) fn = it->second;
  }
  if (fn == nullptr || !args) {
    std::fprintf(stderr, "test helper %s: %s\n", name.c_str(),
                 fn == nullptr ? "not registered in this binary" : "malformed arguments");
    std::fflush(stderr);
    // Exit code 127 follows the shell's convention for a command that was not found; _Exit skips
    // exit handlers and static destructors.
    std::_Exit(127);
  }
  int code = fn(*args);
  std::fflush(nullptr);
  // Ends the process here, so control never goes back to GoogleTest and no test runs in the child.
  std::exit(code);
}

class HelperLauncher : public ::testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const ::testing::UnitTest&) override { RunHelperIfRequested(); }
};

// Reached from RegisterHelper and from this file's own initializer, in whichever order they run;
// the local static appends the listener just once. GoogleTest takes ownership of it.
bool InstallLauncher() {
  static const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new HelperLauncher);
    return true;
  }();
  return installed;
}

// Linking this file (any use of SpawnSelf or TW_TEST_HELPER) is enough for a
// child to find its helper.
[[maybe_unused]] const bool kLauncherInstalled = InstallLauncher();

// Sets either the code or the signal: a child that returned 3 gives code 3, one ended by SIGKILL
// gives signal 9.
ExitStatus FromWaitStatus(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

// Spawn attributes shared by every child: its own process group, an empty
// signal mask and default dispositions (a test runner may ignore SIGPIPE).
class SpawnAttr {
 public:
  SpawnAttr() {
    posix_spawnattr_init(&attr_);
    sigset_t set;
    sigemptyset(&set);
    posix_spawnattr_setsigmask(&attr_, &set);
    sigfillset(&set);
    posix_spawnattr_setsigdefault(&attr_, &set);
    // Group 0 makes the child the leader of a new group whose ID is its own pid;
    // ChildProcess::Kill relies on this when it signals -pid_.
    posix_spawnattr_setpgroup(&attr_, 0);
    // Without these flags posix_spawn ignores the group, mask and dispositions set above.
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Owns a list of descriptor operations that the child carries out in the order they were added,
// before it execs.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

// The pointers lead into strs, which must stay alive and unchanged until the spawn is done. The
// null at the end is the terminator exec expects.
std::vector<char*> CStrings(std::vector<std::string>& strs) {
  std::vector<char*> out;
  for (std::string& s : strs) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Setting the descriptor to -1 makes a second call do nothing, and so never closes a number that
// was reused meanwhile.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Never negative, since poll takes a negative timeout as waiting forever.
int64_t MillisLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : left.count();
}

}  // namespace

std::string ExitStatus::Describe() const {
  std::string out = signal != 0 ? "signal " + std::to_string(signal) : "exit " + std::to_string(code);
  if (!success() && !last_output.empty()) out += "; last output:\n" + last_output;
  return out;
}

// Returns true so that it can initialize a static variable. For a name already registered, emplace
// keeps the first function.
bool RegisterHelper(const char* name, HelperFunc fn) {
  InstallLauncher();
  std::lock_guard lock(HelpersMutex());
  Helpers().emplace(name, fn);
  return true;
}

// Does nothing outside a helper child or on a second call. The parent looks only at whether a byte
// arrived, not at its value.
void SignalReady() {
  if (g_ready_fd < 0) return;
  char byte = 'R';
  while (write(g_ready_fd, &byte, 1) < 0 && errno == EINTR) {
  }
  close(g_ready_fd);
  g_ready_fd = -1;
}

ChildProcess::~ChildProcess() {
  Reset();
}

// The source gives up its pid and descriptor, so its destructor does not kill the child or close
// the pipe that now belong here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), ready_fd_(other.ready_fd_), ready_(other.ready_), status_(other.status_) {
  other.pid_ = -1;
  other.ready_fd_ = -1;
  other.status_.reset();
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // A child still owned by this object is killed and reaped before the new one is taken over.
    Reset();
    pid_ = other.pid_;
    ready_fd_ = other.ready_fd_;
    ready_ = other.ready_;
    status_ = other.status_;
    other.pid_ = -1;
    other.ready_fd_ = -1;
    other.status_.reset();
  }
  return *this;
}

// Kills a child that is still running and waits for it, so no zombie stays behind, then returns
// the object to its empty state.
void ChildProcess::Reset() {
  if (pid_ > 0 && !status_) {
    Kill(SIGKILL);
    Wait();
  }
  CloseFd(ready_fd_);
  pid_ = -1;
  ready_ = false;
  status_.reset();
}

// After a timeout the pipe stays open and the call can be repeated. End of file means that the
// child closed its end or died without signalling; the pipe is closed then, and later calls return
// false at once.
bool ChildProcess::WaitReady(std::chrono::milliseconds limit) {
  if (ready_) return true;
  if (ready_fd_ < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pollfd p{ready_fd_, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(MillisLeft(deadline)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char byte;
    ssize_t r = read(ready_fd_, &byte, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r == 1) ready_ = true;
    // Signalled or not, the channel has said all it will.
    CloseFd(ready_fd_);
    return ready_;
  }
}

void ChildProcess::Kill(int sig) {
  // The negative pid addresses the whole group, including processes the child started there. Once
  // the child is reaped nothing is sent, because its pid may have been reused.
  if (pid_ > 0 && !status_) kill(-pid_, sig);
}

ExitStatus ChildProcess::Wait() {
  if (status_) return *status_;
  // An object without a child, as after a failed spawn, reports 127.
  if (pid_ <= 0) return ExitStatus{127, 0};
  int st = 0;
  while (waitpid(pid_, &st, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << ErrnoError("waitpid", std::to_string(pid_), errno).Message();
      status_ = ExitStatus{};
      return *status_;
    }
  }
  // The status is kept because a child can be reaped only once; later calls answer from it.
  status_ = FromWaitStatus(st);
  CloseFd(ready_fd_);
  return *status_;
}

std::optional<ExitStatus> ChildProcess::WaitFor(std::chrono::milliseconds limit) {
  if (status_ || pid_ <= 0) return Wait();
  // A pidfd becomes readable when the process ends, so poll can wait for the exit with a limit and
  // without reaping.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int n;
    do {
      pollfd p{pidfd, POLLIN, 0};
      n = poll(&p, 1, static_cast<int>(MillisLeft(deadline)));
    } while (n < 0 && errno == EINTR);
    close(pidfd);
    // On a timeout the child runs on, still owned by this object and not reaped.
    if (n <= 0) return std::nullopt;
    return Wait();
  }
  // Kernels without pidfd: poll the status.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = FromWaitStatus(st);
      CloseFd(ready_fd_);
      return status_;
    }
    // Any other error goes to Wait, which meets it again and reports it as a test failure.
    if (r < 0 && errno != EINTR) return Wait();
    // The deadline is checked after the status, so even a limit of zero looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// On failure records a test failure and returns an empty ChildProcess, on which WaitReady is false
// and Wait gives 127.
ChildProcess SpawnSelf(std::string_view name, const std::vector<std::string>& args) {
  ChildProcess child;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "spawn helper: " << ErrnoError("pipe", "", errno).Message();
    return child;
  }
  int read_fd = fds[0];
  int write_fd = fds[1];
  if (write_fd == kChildReadyFd) {
    // dup2 onto itself would keep close-on-exec set; move it out of the way.
    write_fd = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    close(fds[1]);
  }

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    // Drops the settings of an enclosing helper, so the child sees only the values added below.
    if (kv.starts_with("TW_TEST_HELPER")) continue;
    env.emplace_back(kv);
  }
  env.push_back(std::string(kHelperEnv) + "=" + std::string(name));
  env.push_back(std::string(kArgsEnv) + "=" + EncodeArgs(args));
  env.push_back(std::string(kReadyFdEnv) + "=" + std::to_string(kChildReadyFd));

  char exe[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length. The path serves
  // only as argv[0]; the spawn itself uses /proc/self/exe.
  ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::vector<std::string> argv = {len > 0 ? std::string(exe, static_cast<size_t>(len)) : "test-helper",
                                   // Runs no test should the helper somehow not take over.
                                   "--gtest_filter=-*"};
  std::vector<char*> c_argv = CStrings(argv);
  std::vector<char*> c_env = CStrings(env);

  FileActions fa;
  posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  // The copy made by dup2 does not inherit close-on-exec, so descriptor 3 survives the exec while
  // both original pipe ends close.
  posix_spawn_file_actions_adddup2(fa.get(), write_fd, kChildReadyFd);
  SpawnAttr attr;
  pid_t pid = -1;
  // /proc/self/exe is resolved by the child before it execs, so it names this
  // very binary even if the file was replaced since.
  int rc = posix_spawn(&pid, "/proc/self/exe", fa.get(), attr.get(), c_argv.data(), c_env.data());
  // The parent must give up its write end, or reading would never reach end of file when the child
  // dies without signalling.
  close(write_fd);
  if (rc != 0) {
    close(read_fd);
    ADD_FAILURE() << "spawn helper " << name << ": " << ErrnoError("posix_spawn", "/proc/self/exe", rc).Message();
    return child;
  }
  child.pid_ = pid;
  child.ready_fd_ = read_fd;
  return child;
}

CommandResult RunCommand(const std::vector<std::string>& argv, std::string_view stdin_data, std::string_view dir) {
  CommandResult result;
  // Failures to start are returned rather than recorded as test failures: status 127, with the
  // reason in err.
  auto fail = [&](std::string_view op, int code) {
    result.status = ExitStatus{127, 0};
    result.err = ErrnoError(op, argv.empty() ? "" : argv[0], code).Message();
    return result;
  };
  if (argv.empty()) return fail("spawn", EINVAL);

  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return fail("pipe", errno);
  if (pipe2(out, O_CLOEXEC) != 0) {
    // Saved first, because the close calls may change errno.
    int code = errno;
    close(in[0]), close(in[1]);
    return fail("pipe", code);
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    int code = errno;
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    return fail("pipe", code);
  }

  FileActions fa;
  posix_spawn_file_actions_adddup2(fa.get(), in[0], 0);
  posix_spawn_file_actions_adddup2(fa.get(), out[1], 1);
  posix_spawn_file_actions_adddup2(fa.get(), err[1], 2);
  std::string dir_str(dir);
  if (!dir_str.empty()) posix_spawn_file_actions_addchdir_np(fa.get(), dir_str.c_str());
  SpawnAttr attr;
  // A copy, because the spawn wants writable strings and argv is const.
  std::vector<std::string> args = argv;
  std::vector<char*> c_argv = CStrings(args);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0].c_str(), fa.get(), attr.get(), c_argv.data(), environ);
  // The child has its own copies of these ends. An open write end here would keep the output pipes
  // from ever reaching end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  int in_fd = in[1], out_fd = out[0], err_fd = err[0];
  if (rc != 0) {
    close(in_fd), close(out_fd), close(err_fd);
    return fail("spawn", rc);
  }

  // Writing to a child that stopped reading raises SIGPIPE; keep it from
  // ending the test process, and consume it afterwards.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  bool pipe_was_blocked = sigismember(&old_set, SIGPIPE) == 1;

  // A full input pipe must not block the loop: the child may itself be stuck writing output that
  // only this loop drains.
  fcntl(in_fd, F_SETFL, O_NONBLOCK);
  // With nothing to send, the child sees end of file on its input at once.
  if (stdin_data.empty()) CloseFd(in_fd);
  char buf[65536];
  // Serves all three pipes together until each is closed. Output ends only when every process
  // holding the write end has closed it, so a background process the command leaves behind can
  // prolong the loop.
  while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, stdin_data.data(), stdin_data.size());
        if (w > 0) stdin_data.remove_prefix(static_cast<size_t>(w));
        // Closed when all input is sent, which gives the child its end of file, or when writing
        // fails for good, as with EPIPE after the child closed its input. A full pipe or an
        // interruption just waits for the next round.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || stdin_data.empty()) CloseFd(in_fd);
        continue;
      }
      int& fd = fds[i].fd == out_fd ? out_fd : err_fd;
      std::string& sink = fds[i].fd == out_fd ? result.out : result.err;
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        CloseFd(fd);
      }
    }
  }
  CloseFd(in_fd);
  CloseFd(out_fd);
  CloseFd(err_fd);
  // If the caller had SIGPIPE blocked already, the mask and any pending signal are left alone.
  if (!pipe_was_blocked) {
    timespec zero{0, 0};
    // The zero timeout takes a pending SIGPIPE without waiting. This has to come before the mask
    // is restored, or the signal would be delivered then.
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  }

  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return fail("waitpid", errno);
  }
  result.status = FromWaitStatus(st);
  return result;
}

namespace {

// The live processes whose command line (arguments joined by blanks, the
// trailing terminator dropped) passes `match`. Read with read(2): a process
// may go while it is read, and is then skipped.
template <class Match>
std::vector<pid_t> ProcessesWhere(Match match) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    // Only the entries of /proc that start with a digit are processes.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    int fd = ::open((std::string("/proc/") + e->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // One read of at most 4096 bytes: text beyond that in a longer command line is not matched.
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    // Kernel threads and zombies have an empty command line and are skipped here.
    if (n <= 0) continue;
    std::string line(buf, static_cast<size_t>(n));
    while (!line.empty() && line.back() == '\0') line.pop_back();
    // The arguments are separated by null bytes in /proc, so "sleep", "60" is matched as "sleep
    // 60".
    for (char& ch : line) ch = ch == '\0' ? ' ' : ch;
    if (match(line)) out.push_back(static_cast<pid_t>(std::stol(e->d_name)));
  }
  ::closedir(d);
  return out;
}

}  // namespace

// Compares the whole joined line, so an argument that contains a blank looks the same as two
// arguments.
std::vector<pid_t> ProcessesWithCommandLine(const std::string& want) {
  return ProcessesWhere([&](const std::string& line) { return line == want; });
}

// The calling process is not left out, so it is listed too if its own command line contains part.
std::vector<pid_t> ProcessesMentioning(const std::string& part) {
  return ProcessesWhere([&](const std::string& line) { return line.find(part) != std::string::npos; });
}

// Narrows the matches to processes with exactly this "NAME=value" entry in /proc/<pid>/environ. A
// process whose environment cannot be read has no entries and is left out.
std::vector<pid_t> ProcessesMentioning(const std::string& part, const std::string& env) {
  std::vector<pid_t> out;
  for (pid_t pid : ProcessesMentioning(part)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
    std::string entry;
    while (std::getline(in, entry, '\0')) {
      if (entry == env) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

std::optional<ProcStat> ReadProcStat(pid_t pid) {
  Result<std::string> stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", 0, 4096);
  if (!stat.ok()) return std::nullopt;
  // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
  const size_t close = stat->rfind(')');
  // In "7 (a b) S 1 ..." the last parenthesis is at 6, the state at 8 and the parent's pid at 10.
  // Text too short to reach the parent is refused.
  if (close == std::string::npos || close + 4 >= stat->size()) return std::nullopt;
  ProcStat s;
  s.state = (*stat)[close + 2];
  s.parent = static_cast<pid_t>(std::atol(stat->c_str() + close + 4));
  return s;
}

// Maps each live pid to its parent's. The entries are read one after another, so processes that
// start or end meanwhile may be missing; zombies and dead ones are left out.
std::map<pid_t, pid_t> LiveProcessParents() {
  std::map<pid_t, pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    std::optional<ProcStat> s = ReadProcStat(pid);
    if (s && s->state != 'Z' && s->state != 'X') out[pid] = s->parent;
  }
  ::closedir(d);
  return out;
}

bool ProcessGone(pid_t pid) {
  // Signal 0 only checks for existence. An error other than ESRCH, such as EPERM for another
  // user's process, means that it still exists.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::optional<ProcStat> s = ReadProcStat(pid);
  // A zombie counts as gone although its pid is still taken until the parent reaps it. A stat that
  // cannot be read counts as gone too, as when the process ended after the check above.
  return !s || s->state == 'Z' || s->state == 'X';
}

}  // namespace tw::testing
