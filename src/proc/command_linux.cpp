#include "proc/command.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "base/process_threads.h"
#include "proc/children.h"

extern char** environ;

namespace tw::proc {

const Error kErrNotFound = Error::Sentinel("executable file not found in $PATH");
const Error kErrProcessDone = Error::Sentinel("process already finished");
const Error kErrWaitDelay = Error::Sentinel("exec: WaitDelay expired before I/O complete");

namespace internal {

ChildRegistry& Children() {
  static ChildRegistry* registry = new ChildRegistry();
  return *registry;
}

void ListChild(pid_t pid) {
  ChildRegistry& r = Children();
  std::lock_guard lock(r.mu);
  r.pids.insert(pid);
}

void UnlistChild(pid_t pid) {
  ChildRegistry& r = Children();
  std::lock_guard lock(r.mu);
  r.pids.erase(pid);
}

bool IsListedChild(pid_t pid) {
  ChildRegistry& r = Children();
  std::lock_guard lock(r.mu);
  return r.pids.count(pid) != 0;
}

// The descriptor on which a child lists the process group it leads, and the
// unlisting once it has been reaped: for commands that must end with this
// process (GroupWatch below).
int WatchFd();
void UnwatchGroup(pid_t group);

// Everything about a started child that must outlive its Cmd.
struct ChildState {
  mutable std::mutex mu;
  pid_t pid = 0;
  bool reaped = false;  // guarded by mu: once true, pid is never signalled again
  int status = 0;       // guarded by mu: the wait status once reaped
  std::string out_buf;  // guarded by mu: captured standard output
  std::string err_buf;  // guarded by mu: captured standard error

  // Set at Start, used only by the one thread in Wait.
  fileutil::UniqueFd pidfd;
  fileutil::UniqueFd stdin_w;
  std::string stdin_data;
  fileutil::UniqueFd out_r;
  fileutil::UniqueFd err_r;
  std::function<void(std::string_view)> out_fn;  // empty: capture into out_buf
  std::function<void(std::string_view)> err_fn;  // empty: capture into err_buf

  std::atomic<bool> wait_started{false};

  // Set at Start, used only by the thread in Wait.
  Duration wait_delay{};            // how long output is read after the exit; <= 0: no limit
  bool io_expired = false;          // the wait delay closed streams that were still open
  bool kill_group_on_exit = false;  // the child leads its group; kill the group once it exits
  bool watched = false;             // it listed its group on WatchFd

  // Kills what is left of the child's process group while the exited child
  // is still a zombie, so that its process group id cannot have been reused.
  void KillGroupAfterExit() {
    if (!kill_group_on_exit) return;
    std::lock_guard lock(mu);
    if (!reaped) (void)::kill(-pid, SIGKILL);
  }

  // The context watch. stop_watch is set at Start and called once by Wait.
  std::function<bool()> stop_watch;
  bool hook_done = false;  // guarded by mu
  Error hook_result;       // guarded by mu
  std::condition_variable hook_cv;

  Error SignalLocked(pid_t target, int sig) {
    if (reaped) return kErrProcessDone;
    if (::kill(target, sig) != 0) return ErrnoError("kill", "", errno);
    return Error();
  }

  void Deliver(bool is_err, std::string_view data) {
    const auto& fn = is_err ? err_fn : out_fn;
    if (fn) {
      fn(data);
      return;
    }
    std::lock_guard lock(mu);
    (is_err ? err_buf : out_buf).append(data);
  }

  // Moves input and output until every stream is closed and the child has
  // exited, without reaping it.
  void Pump() {
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    bool blocked = false;
    if (stdin_w) {
      // A child that stops reading must not kill this process with SIGPIPE.
      blocked = pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set) == 0;
    }
    size_t stdin_off = 0;
    bool exited = !pidfd.valid();
    // Armed when the exit is seen: from then on the output is read for at
    // most wait_delay.
    std::optional<std::chrono::steady_clock::time_point> io_deadline;
    char buf[65536];
    for (;;) {
      pollfd fds[4];
      int n = 0;
      int i_in = -1, i_out = -1, i_err = -1, i_pid = -1;
      if (stdin_w) {
        if (stdin_off >= stdin_data.size()) {
          stdin_w.Reset();
        } else {
          i_in = n;
          fds[n++] = {stdin_w.get(), POLLOUT, 0};
        }
      }
      if (out_r) {
        i_out = n;
        fds[n++] = {out_r.get(), POLLIN, 0};
      }
      if (err_r) {
        i_err = n;
        fds[n++] = {err_r.get(), POLLIN, 0};
      }
      if (!exited) {
        i_pid = n;
        fds[n++] = {pidfd.get(), POLLIN, 0};
      }
      if (n == 0) break;
      int timeout_ms = -1;
      if (io_deadline) {
        auto left = *io_deadline - std::chrono::steady_clock::now();
        if (left <= Duration::zero()) {
          io_expired = true;
          break;  // the streams are closed below
        }
        timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      int r = ::poll(fds, n, timeout_ms);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;  // cannot happen with valid descriptors; fall back to a blocking wait
      }
      if (i_in >= 0 && fds[i_in].revents) {
        ssize_t w = ::write(stdin_w.get(), stdin_data.data() + stdin_off, stdin_data.size() - stdin_off);
        if (w > 0) {
          stdin_off += static_cast<size_t>(w);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          stdin_w.Reset();  // EPIPE: the child no longer reads; not an error
        }
      }
      for (int idx : {i_out, i_err}) {
        if (idx < 0 || !fds[idx].revents) continue;
        bool is_err = idx == i_err;
        fileutil::UniqueFd& fd = is_err ? err_r : out_r;
        ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got > 0) {
          Deliver(is_err, std::string_view(buf, static_cast<size_t>(got)));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          fd.Reset();
        }
      }
      if (i_pid >= 0 && fds[i_pid].revents) {
        exited = true;
        KillGroupAfterExit();
        if (wait_delay > Duration::zero()) io_deadline = std::chrono::steady_clock::now() + wait_delay;
      }
    }
    stdin_w.Reset();
    out_r.Reset();
    err_r.Reset();
    if (blocked) {
      sigset_t pending;
      if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
        timespec zero{0, 0};
        (void)sigtimedwait(&pipe_set, nullptr, &zero);
      }
      pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    }
  }

  // Waits for the exit, reaps, ends the context watch; the Wait result.
  Error Wait() {
    Pump();
    if (!pidfd.valid()) {
      // Without a pidfd, wait for the exit without reaping, so that kills
      // stay safe until the reap below.
      siginfo_t info;
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
    }
    KillGroupAfterExit();
    Error wait_err;
    int st = 0;
    {
      std::lock_guard lock(mu);
      pid_t r;
      do {
        r = ::waitpid(pid, &st, 0);
      } while (r < 0 && errno == EINTR);
      if (r < 0) wait_err = ErrnoError("wait", "", errno);
      status = st;
      reaped = true;
    }
    UnlistChild(pid);
    if (watched) UnwatchGroup(pid);
    pidfd.Reset();
    Error hook = StopWatch();
    if (wait_err) return wait_err;
    Error exit_err;
    if (WIFEXITED(st) && WEXITSTATUS(st) != 0) {
      exit_err = Error::Typed(ExitError{WEXITSTATUS(st), 0, {}}, Sprintf("exit status %d", WEXITSTATUS(st)));
    } else if (WIFSIGNALED(st)) {
      int sig = WTERMSIG(st);
      std::string name = strsignal(sig) ? strsignal(sig) : Sprintf("signal %d", sig);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      exit_err = Error::Typed(ExitError{-1, sig, {}}, "signal: " + name);
    }
    if (exit_err) return exit_err;
    if (hook) return hook;
    if (io_expired) return kErrWaitDelay;
    return Error();
  }

  // Unregisters the context watch; when it already fired, waits for the
  // hook to finish and returns what it reported.
  Error StopWatch() {
    if (!stop_watch) return Error();
    auto stop = std::move(stop_watch);
    stop_watch = nullptr;
    if (stop()) return Error();
    std::unique_lock lock(mu);
    hook_cv.wait(lock, [&] { return hook_done; });
    return hook_result;
  }
};

}  // namespace internal

namespace {

// Keeps descriptors that go to the child away from 0, 1 and 2, so that the
// dup2 actions of the spawn cannot overwrite one another.
Error AboveStdio(fileutil::UniqueFd& fd) {
  if (fd.get() > 2) return Error();
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return ErrnoError("fcntl", "", errno);
  fd = fileutil::UniqueFd(moved);
  return Error();
}

Result<std::pair<fileutil::UniqueFd, fileutil::UniqueFd>> NewPipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return ErrnoError("pipe", "", errno);
  std::pair<fileutil::UniqueFd, fileutil::UniqueFd> ends{fileutil::UniqueFd(p[0]), fileutil::UniqueFd(p[1])};
  TW_TRY(AboveStdio(ends.first));
  TW_TRY(AboveStdio(ends.second));
  return ends;
}

Error SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return ErrnoError("fcntl", "", errno);
  return Error();
}

Result<fileutil::UniqueFd> OpenDevNull(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", "/dev/null", errno);
  fileutil::UniqueFd owned(fd);
  TW_TRY(AboveStdio(owned));
  return owned;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 && ::access(path.c_str(), X_OK) == 0;
}

// RAII for the spawn attribute objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

// The kernel sends a parent-death signal when the thread that started the
// child ends, not when the process does; a tool's thread ends long before a
// background job or a persistent shell it started. So every child is
// started on one of a few starting threads, which live as long as the
// process and have every signal blocked (children get their own mask).
// A start holds its thread until the child's exec (the clone shares the
// parent's memory until then), which on a busy machine takes milliseconds;
// so starts asked for at once (a batch of extension sidecars) run on up to
// kMaxThreads threads side by side instead of queueing behind one. A
// further thread is started only when a start finds every one busy.
class Starter {
 public:
  static Starter& Get() {
    static Starter* starter = new Starter();
    return *starter;
  }
  // Runs fn on a starting thread and waits for it.
  void Run(const std::function<void()>& fn) {
    Task task{&fn};
    std::unique_lock lock(mu_);
    tasks_.push_back(&task);
    // Each queued task is owed a thread of its own: an idle one, woken
    // alone, or else a new one while there are fewer than kMaxThreads.
    // Waking every idle thread and every waiting caller, as one shared
    // condition would, costs each of them a trip through the scheduler,
    // which on a loaded machine is what a start waits for.
    if (idle_ > 0) work_cv_.notify_one();
    if (tasks_.size() > static_cast<size_t>(idle_) && threads_ < kMaxThreads) {
      ++threads_;
      lock.unlock();
      if (!startThread()) {
        // The task waits for a thread that is there (the first always is).
        lock.lock();
        --threads_;
      } else {
        lock.lock();
      }
    }
    task.done_cv.wait(lock, [&] { return task.done; });
  }

 private:
  static constexpr int kMaxThreads = 4;

  // Lives on the stack of the caller of Run, which returns only once done
  // is set and this task's thread has let go of mu_.
  struct Task {
    const std::function<void()>* fn;
    bool done = false;                // guarded by mu_
    std::condition_variable done_cv;  // its caller waits on it, alone
  };
  Starter() {
    threads_ = 1;
    if (!startThread()) std::abort();
  }
  // Starts a thread running Loop with every signal blocked (it passes the
  // mask on to what it starts). Fails only when the system has no thread
  // to give.
  bool startThread() {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool started = true;
    try {
      std::thread([this] { Loop(); }).detach();
    } catch (const std::system_error&) {
      started = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
  }
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      work_cv_.wait(lock, [&] { return !tasks_.empty(); });
      --idle_;
      Task* task = tasks_.front();
      tasks_.pop_front();
      lock.unlock();
      (*task->fn)();
      lock.lock();
      task->done = true;
      // Under mu_, so that the caller cannot see done, return and destroy
      // the task before this call is over.
      task->done_cv.notify_one();
    }
  }
  std::mutex mu_;
  std::condition_variable work_cv_;  // idle starting threads wait on it for a task
  std::deque<Task*> tasks_;          // guarded by mu_
  int idle_ = 0;                     // guarded by mu_: starting threads waiting for a task
  int threads_ = 0;                  // guarded by mu_: starting threads alive or being started
};

// The groups of the commands that must end with this process. The kernel's
// parent-death signal reaches only the child itself (the shell), not what
// it started; so one small watcher process, forked once and holding nothing
// but its end of a socket pair, learns the process group of each such
// command while it runs and, when the socket reports that this process has
// ended (however it ended), kills every group still listed. Processes that
// left their command's group (setsid) are not reached. A child lists its
// own group before its exec, so that nothing it starts can precede the
// listing; this process unlists it once it has been reaped.
class GroupWatch {
 public:
  static GroupWatch& Get() {
    static GroupWatch* watch = new GroupWatch();
    return *watch;
  }
  // The descriptor on which a child about to exec lists its own group
  // (ListSelf), starting the watcher first; -1 without one. It stays open
  // for the life of this process. Never call on the starting thread (the
  // watcher is forked there).
  int WriteFd() {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      Start();
    }
    return write_end_ ? write_end_.get() : -1;
  }
  // In a child before its exec (only a system call): lists the group it
  // leads.
  __attribute__((no_sanitize("address", "undefined"))) static void ListSelf(int fd) {
    if (fd < 0) return;
    int32_t msg = static_cast<int32_t>(::syscall(SYS_getpid));
    ::syscall(SYS_sendto, fd, &msg, sizeof msg, MSG_NOSIGNAL, nullptr, 0);
  }
  // Unlists a group once its leader has been reaped (its id may be reused
  // then).
  void Remove(pid_t group) {
    std::lock_guard lock(mu_);
    if (!write_end_) return;
    int32_t msg = -group;
    ssize_t n;
    do {
      n = ::send(write_end_.get(), &msg, sizeof msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // A watcher that is gone makes the sends fail, harmlessly; the
    // descriptor stays, since children may be handed its number.
  }

 private:
  static constexpr int kMaxGroups = 4096;

  // The caller holds mu_.
  void Start() {
    // A socket pair rather than a pipe: a watcher killed by someone must not
    // end this process with SIGPIPE (send with MSG_NOSIGNAL).
    int p[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, p) != 0) return;
    fileutil::UniqueFd r(p[0]), w(p[1]);
    pid_t pid = -1;
    Starter::Get().Run([&] {
      std::shared_lock spawning(internal::Children().spawning);
      pid = ::fork();
      if (pid == 0) Watch(r.get());
      // Listed for good: the orphan reaper leaves it alone, and nobody reaps
      // it while this process lives.
      if (pid > 0) internal::ListChild(pid);
    });
    if (pid < 0) return;
    write_end_ = std::move(w);
  }

  // The watcher: after fork only system calls and its own stack.
  [[noreturn]] static void Watch(int fd) {
    if (fd != 0) {
      ::dup2(fd, 0);
    }
    ::syscall(SYS_close_range, 1u, ~0u, 0u);
    if (::chdir("/") != 0) {
    }
    // Terminal signals meant for this program's group are not its end.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) ::signal(sig, SIG_IGN);
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);
    static pid_t groups[kMaxGroups];
    int count = 0;
    int32_t buf[256];
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(int32_t)); ++i) {
        int32_t v = buf[i];
        if (v > 0) {
          if (count < kMaxGroups) groups[count++] = v;
        } else {
          for (int k = 0; k < count; ++k) {
            if (groups[k] == -v) {
              groups[k] = groups[--count];
              break;
            }
          }
        }
      }
    }
    for (int k = 0; k < count; ++k) ::kill(-groups[k], SIGKILL);
    ::_exit(0);
  }

  std::mutex mu_;
  bool started_ = false;          // guarded by mu_
  fileutil::UniqueFd write_end_;  // guarded by mu_
};

}  // namespace

namespace internal {
int WatchFd() {
  return GroupWatch::Get().WriteFd();
}
void UnwatchGroup(pid_t group) {
  GroupWatch::Get().Remove(group);
}
}  // namespace internal

namespace {

// What the child of cloneSpawn does before its exec, prepared by the parent:
// between the clone and the exec the child shares the parent's memory and
// may only make system calls.
struct ClonePlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdio[3] = {-1, -1, -1};  // the source of each standard stream; -1 keeps ours
  bool err_to_out = false;
  int inherit_fd = -1;  // becomes descriptor 3
  const char* dir = nullptr;
  bool new_session = false;
  bool controlling_terminal = false;  // stdio[0], a terminal, becomes the new session's
  int death_signal = 0;
  int watch_fd = -1;  // the group watcher's, to list the child's group on; -1 for none
  pid_t parent = 0;
  int err = 0;      // written by the child when it cannot exec
  int err_fd = -1;  // forked starts only: where the child writes err
};

// The kernel's signal action record (rt_sigaction), for resetting actions
// without the C library's or a sanitizer's wrappers.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  uint64_t mask;
};

[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void cloneFail(ClonePlan* p) {
  p->err = errno;
  if (p->err_fd >= 0) ::syscall(SYS_write, p->err_fd, &p->err, sizeof p->err);
  for (;;) ::syscall(SYS_exit_group, 127);
}

__attribute__((no_sanitize("address", "undefined"))) int cloneChild(void* arg) {
  ClonePlan* p = static_cast<ClonePlan*>(arg);
  KernelSigaction dfl{};
  for (int sig = 1; sig < 65; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(uint64_t));
  }
#define fail() cloneFail(p)
  if (p->new_session && ::syscall(SYS_setsid) < 0) fail();
  if (p->controlling_terminal && ::syscall(SYS_ioctl, p->stdio[0], TIOCSCTTY, 0) < 0) fail();
  if (p->death_signal != 0) {
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, p->death_signal, 0, 0, 0) < 0) fail();
    // The parent may have ended before the signal was armed.
    if (::syscall(SYS_getppid) != p->parent) ::syscall(SYS_exit_group, 127);
  }
  GroupWatch::ListSelf(p->watch_fd);
  for (int n = 0; n < 3; ++n) {
    int src = (n == 2 && p->err_to_out) ? 1 : p->stdio[n];
    if (src < 0) continue;
    if (src == n) {
      if (::syscall(SYS_fcntl, n, F_SETFD, 0) < 0) fail();
    } else if (::syscall(SYS_dup3, src, n, 0) < 0) {
      fail();
    }
  }
  if (p->inherit_fd >= 0) {
    if (p->inherit_fd == 3) {
      if (::syscall(SYS_fcntl, 3, F_SETFD, 0) < 0) fail();
    } else if (::syscall(SYS_dup3, p->inherit_fd, 3, 0) < 0) {
      fail();
    }
  }
  if (p->dir != nullptr && ::syscall(SYS_chdir, p->dir) < 0) fail();
  unsigned first_closed = p->inherit_fd >= 0 ? 4u : 3u;
  if (p->err_fd >= static_cast<int>(first_closed)) {
    // The error pipe stays open until the exec closes it.
    unsigned keep = static_cast<unsigned>(p->err_fd);
    if (keep > first_closed) ::syscall(SYS_close_range, first_closed, keep - 1, 0u);
    ::syscall(SYS_close_range, keep + 1, ~0u, 0u);
  } else {
    ::syscall(SYS_close_range, first_closed, ~0u, 0u);
  }
  uint64_t empty = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, sizeof empty);
  ::syscall(SYS_execve, p->path, p->argv, p->envp);
  fail();
#undef fail
}

#if defined(__SANITIZE_THREAD__)
// The thread sanitizer takes the child of a clone for a forked child and
// resets its own per-thread state there, which a CLONE_VM child shares with
// the parent: the starting thread then loses its synchronisation history
// (false races) and the next thread start dies as one "after multi-threaded
// fork". Under it the child is forked instead, which runs the same steps
// before its exec and reports a failed exec through a close-on-exec pipe.
Result<pid_t> cloneSpawn(ClonePlan& plan) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) < 0) return ErrnoError("fork/exec", plan.path, errno);
  // Above descriptor 3, so that no standard stream or inherited
  // descriptor the child sets up overwrites it.
  int write_end = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
  int dup_errno = errno;
  ::close(ends[1]);
  if (write_end < 0) {
    ::close(ends[0]);
    return ErrnoError("fork/exec", plan.path, dup_errno);
  }
  plan.parent = ::getpid();
  plan.err_fd = write_end;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    cloneChild(&plan);
  }
  int fork_errno = errno;
  ::close(write_end);
  if (pid < 0) {
    ::close(ends[0]);
    return ErrnoError("fork/exec", plan.path, fork_errno);
  }
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(ends[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(ends[0]);
  if (n == static_cast<ssize_t>(sizeof child_err) && child_err != 0) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return ErrnoError("fork/exec", plan.path, child_err);
  }
  return pid;
}
#else
// Starts the plan's program in a child that shares this process's memory
// until its exec, as posix_spawn does, with what posix_spawn cannot do (a
// parent-death signal). Returns the child's pid, or the error number. Runs
// on a starting thread only.
Result<pid_t> cloneSpawn(ClonePlan& plan) {
  constexpr size_t kStack = 64 * 1024;
  // Each starting thread keeps the stack its children run on until their
  // exec: mapping and unmapping one per start cost a page fault on every
  // page the child touched and a TLB flush on every processor that runs
  // one of this process's threads. Reusing it is safe because of
  // CLONE_VFORK: this thread is suspended until the child has called execve
  // (or has ended), after which the child runs on its own new memory and
  // nothing uses the stack any more; and a starting thread runs one start at
  // a time. Without CLONE_VFORK a child could still run on it at the next
  // start. Starting threads never end, so the stack is never unmapped.
  static thread_local void* stack = nullptr;
  if (stack == nullptr) {
    void* mapped = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapped == MAP_FAILED) return ErrnoError("fork/exec", plan.path, errno);
    stack = mapped;
  }
  plan.parent = ::getpid();
  pid_t pid = ::clone(cloneChild, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  int clone_errno = errno;
  if (pid < 0) return ErrnoError("fork/exec", plan.path, clone_errno);
  if (plan.err != 0) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return ErrnoError("fork/exec", plan.path, plan.err);
  }
  return pid;
}
#endif
}  // namespace

// ---------------------------------------------------------------------------
// Process

pid_t Process::Pid() const {
  return state_ ? state_->pid : 0;
}

bool Process::Reaped() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->reaped;
}

Error Process::Signal(int sig) const {
  if (!state_) return kErrProcessDone;
  std::lock_guard lock(state_->mu);
  return state_->SignalLocked(state_->pid, sig);
}

Error Process::SignalGroup(int sig) const {
  if (!state_) return kErrProcessDone;
  std::lock_guard lock(state_->mu);
  return state_->SignalLocked(-state_->pid, sig);
}

Error Process::SetNice(int nice) const {
  if (!state_) return kErrProcessDone;
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return kErrProcessDone;
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(state_->pid), nice) != 0) {
    return ErrnoError("setpriority", "", errno);
  }
  return Error();
}

Error Process::Wait() const {
  if (!state_) return Error::New("exec: not started");
  if (state_->wait_started.exchange(true)) return Error::New("exec: Wait was already called");
  return state_->Wait();
}

// ---------------------------------------------------------------------------
// Specs

InputSpec InputSpec::Data(std::string data) {
  InputSpec s(Kind::kData);
  s.data_ = std::move(data);
  return s;
}

InputSpec InputSpec::Fd(int fd) {
  InputSpec s(Kind::kFd);
  s.fd_ = fd;
  return s;
}

OutputSpec OutputSpec::Fd(int fd) {
  OutputSpec s(Kind::kFd);
  s.fd_ = fd;
  return s;
}

OutputSpec OutputSpec::Func(std::function<void(std::string_view)> fn) {
  OutputSpec s(Kind::kFunc);
  s.fn_ = std::move(fn);
  return s;
}

// ---------------------------------------------------------------------------
// Cmd

Cmd::Cmd(Cmd&&) noexcept = default;

Cmd& Cmd::operator=(Cmd&& other) noexcept {
  if (this != &other) {
    Abandon();
    path = std::move(other.path);
    args = std::move(other.args);
    env = std::move(other.env);
    dir = std::move(other.dir);
    stdin_from = std::move(other.stdin_from);
    stdout_to = std::move(other.stdout_to);
    stderr_to = std::move(other.stderr_to);
    new_session = other.new_session;
    inherit_fd = other.inherit_fd;
    parent_death_signal = other.parent_death_signal;
    wait_delay = other.wait_delay;
    kill_group_on_exit = other.kill_group_on_exit;
    cancel = std::move(other.cancel);
    err = std::move(other.err);
    ctx_ = std::move(other.ctx_);
    for (int i = 0; i < 3; ++i) pipe_child_[i] = std::move(other.pipe_child_[i]);
    state_ = std::move(other.state_);
  }
  return *this;
}

Cmd::~Cmd() {
  Abandon();
}

void Cmd::Abandon() {
  if (!state_ || state_->wait_started.exchange(true)) return;
  Process p(state_);
  if (!new_session || p.SignalGroup(SIGKILL)) (void)p.Signal(SIGKILL);
  GoProcessThread([s = state_] { (void)s->Wait(); });
}

Result<fileutil::UniqueFd> Cmd::MakePipe(int which) {
  static const char* const kNames[] = {"Stdin", "Stdout", "Stderr"};
  if (state_) return Errorf("exec: %sPipe after process started", kNames[which]);
  if (pipe_child_[which]) return Errorf("exec: %s already set", kNames[which]);
  TW_ASSIGN_OR_RETURN(auto ends, NewPipe());
  if (which == 0) {
    stdin_from = InputSpec(InputSpec::Kind::kPipe);
    pipe_child_[0] = std::move(ends.first);
    return std::move(ends.second);
  }
  (which == 1 ? stdout_to : stderr_to) = OutputSpec(OutputSpec::Kind::kPipe);
  pipe_child_[which] = std::move(ends.second);
  return std::move(ends.first);
}

Result<fileutil::UniqueFd> Cmd::StdinPipe() {
  return MakePipe(0);
}
Result<fileutil::UniqueFd> Cmd::StdoutPipe() {
  return MakePipe(1);
}
Result<fileutil::UniqueFd> Cmd::StderrPipe() {
  return MakePipe(2);
}

Error Cmd::Start() {
  if (err) return err;
  if (state_) return Error::New("exec: already started");
  if (path.empty()) return Error::New("exec: no command");
  if (ctx_) {
    if (Error e = ctx_->Err()) return e;
  }
  auto st = std::make_shared<internal::ChildState>();
  st->wait_delay = wait_delay;
  st->kill_group_on_exit = kill_group_on_exit && new_session;

  // The child's descriptor for each standard stream; -1 keeps ours.
  fileutil::UniqueFd child_fd[3];
  int borrowed[3] = {-1, -1, -1};
  bool err_to_out = false;

  switch (stdin_from.kind_) {
    case InputSpec::Kind::kNull: {
      TW_ASSIGN_OR_RETURN(child_fd[0], OpenDevNull(O_RDONLY));
      break;
    }
    case InputSpec::Kind::kInherit:
      break;
    case InputSpec::Kind::kData: {
      TW_ASSIGN_OR_RETURN(auto ends, NewPipe());
      child_fd[0] = std::move(ends.first);
      st->stdin_w = std::move(ends.second);
      TW_TRY(SetNonBlocking(st->stdin_w.get()));
      st->stdin_data = stdin_from.data_;
      break;
    }
    case InputSpec::Kind::kFd:
      borrowed[0] = stdin_from.fd_;
      break;
    case InputSpec::Kind::kPipe:
      child_fd[0] = std::move(pipe_child_[0]);
      break;
  }
  for (int n : {1, 2}) {
    const OutputSpec& output = n == 1 ? stdout_to : stderr_to;
    switch (output.kind_) {
      case OutputSpec::Kind::kNull: {
        TW_ASSIGN_OR_RETURN(child_fd[n], OpenDevNull(O_WRONLY));
        break;
      }
      case OutputSpec::Kind::kInherit:
        break;
      case OutputSpec::Kind::kSameAsStdout:
        if (n == 2) {
          err_to_out = true;
          break;
        }
        [[fallthrough]];
      case OutputSpec::Kind::kCapture:
      case OutputSpec::Kind::kFunc: {
        TW_ASSIGN_OR_RETURN(auto ends, NewPipe());
        child_fd[n] = std::move(ends.second);
        TW_TRY(SetNonBlocking(ends.first.get()));
        (n == 1 ? st->out_r : st->err_r) = std::move(ends.first);
        if (output.kind_ == OutputSpec::Kind::kFunc) (n == 1 ? st->out_fn : st->err_fn) = output.fn_;
        break;
      }
      case OutputSpec::Kind::kFd:
        borrowed[n] = output.fd_;
        break;
      case OutputSpec::Kind::kPipe:
        child_fd[n] = std::move(pipe_child_[n]);
        break;
    }
  }

  SpawnSetup setup;
  if (posix_spawn_file_actions_init(&setup.actions) != 0) return Error::New("exec: spawn setup failed");
  setup.actions_ok = true;
  if (posix_spawnattr_init(&setup.attr) != 0) return Error::New("exec: spawn setup failed");
  setup.attr_ok = true;
  // Descriptor 3 of the child is made after the standard streams, from a
  // source that none of them can overwrite.
  fileutil::UniqueFd inherit;
  if (inherit_fd >= 0) {
    int moved = ::fcntl(inherit_fd, F_DUPFD_CLOEXEC, 4);
    if (moved < 0) return ErrnoError("fcntl", "", errno);
    inherit = fileutil::UniqueFd(moved);
  }
  for (int n = 0; n < 3; ++n) {
    int src = child_fd[n] ? child_fd[n].get() : borrowed[n];
    if (n == 2 && err_to_out) src = 1;  // after fd 1 is in place
    if (src >= 0) posix_spawn_file_actions_adddup2(&setup.actions, src, n);
  }
  if (inherit) posix_spawn_file_actions_adddup2(&setup.actions, inherit.get(), 3);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, dir.c_str());
  // Nothing but the three standard streams (and descriptor 3 when asked
  // for) reaches the child, even a descriptor that some library opened
  // without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, inherit ? 4 : 3);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&setup.attr, flags);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setsigdefault(&setup.attr, &all);

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  if (argv.empty()) argv.push_back(path.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** envp_ptr = environ;
  if (env) {
    envp.reserve(env->size() + 1);
    for (auto& e : *env) envp.push_back(e.data());
    envp.push_back(nullptr);
    envp_ptr = envp.data();
  }

  pid_t pid = 0;
  Error spawn_err;
  if (parent_death_signal != 0) {
    ClonePlan plan;
    plan.path = path.c_str();
    plan.argv = argv.data();
    plan.envp = envp_ptr;
    for (int n = 0; n < 3; ++n) plan.stdio[n] = child_fd[n] ? child_fd[n].get() : borrowed[n];
    plan.err_to_out = err_to_out;
    plan.inherit_fd = inherit ? inherit.get() : -1;
    plan.dir = dir.empty() ? nullptr : dir.c_str();
    plan.new_session = new_session;
    plan.death_signal = parent_death_signal;
    if (new_session) plan.watch_fd = internal::WatchFd();
    Starter::Get().Run([&] {
      std::shared_lock spawning(internal::Children().spawning);
      Result<pid_t> started = cloneSpawn(plan);
      if (!started.ok()) {
        spawn_err = started.error();
        return;
      }
      pid = *started;
      internal::ListChild(pid);
    });
  } else {
    Starter::Get().Run([&] {
      std::shared_lock spawning(internal::Children().spawning);
      int rc = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), envp_ptr);
      if (rc == 0) {
        internal::ListChild(pid);
      } else {
        spawn_err = ErrnoError("fork/exec", path, rc);
      }
    });
  }
  for (auto& fd : child_fd) fd.Reset();
  inherit.Reset();
  if (spawn_err) return spawn_err;
  st->pid = pid;
  st->watched = parent_death_signal != 0 && new_session && internal::WatchFd() >= 0;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    st->pidfd = fileutil::UniqueFd(pidfd);
  }
  state_ = st;

  if (ctx_) {
    auto hook = cancel;
    Context ctx = *ctx_;
    std::weak_ptr<internal::ChildState> weak = st;
    // The watch holds the state only weakly: the state holds the watch's
    // stop function, and Wait (always called, see ~Cmd) ends the watch.
    st->stop_watch = ctx.AfterFunc([weak, hook, ctx] {
      auto s = weak.lock();
      if (!s) return;
      Process p(s);
      Error herr = hook ? hook(p) : p.Signal(SIGKILL);
      Error result;
      if (!herr) {
        result = ctx.Err();
      } else if (!Is(herr, kErrProcessDone)) {
        result = Errorf("error sending signal to Cmd: %w", herr);
      }
      std::lock_guard lock(s->mu);
      s->hook_result = result;
      s->hook_done = true;
      s->hook_cv.notify_all();
    });
  }
  return Error();
}

Error Cmd::Wait() {
  return Process(state_).Wait();
}

Error Cmd::Run() {
  TW_TRY(Start());
  return Wait();
}

Result<std::string> Cmd::Output() {
  if (stdout_to.kind_ != OutputSpec::Kind::kNull) return Error::New("exec: Stdout already set");
  stdout_to = OutputSpec::Capture();
  bool capture_err = stderr_to.kind_ == OutputSpec::Kind::kNull;
  if (capture_err) stderr_to = OutputSpec::Capture();
  Error e = Run();
  if (e) {
    const ExitError* exit = e.Payload<ExitError>();
    if (exit && capture_err) {
      ExitError copy = *exit;
      copy.stderr_text = Stderr();
      return Error::Typed(std::move(copy), e.Message());
    }
    return e;
  }
  return Stdout();
}

Result<std::string> Cmd::CombinedOutput() {
  if (stdout_to.kind_ != OutputSpec::Kind::kNull) return Error::New("exec: Stdout already set");
  if (stderr_to.kind_ != OutputSpec::Kind::kNull) return Error::New("exec: Stderr already set");
  stdout_to = OutputSpec::Capture();
  stderr_to = OutputSpec::SameAsStdout();
  TW_TRY(Run());
  return Stdout();
}

std::string Cmd::Stdout() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  return state_->out_buf;
}

std::string Cmd::Stderr() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  return state_->err_buf;
}

int Cmd::ExitCode() const {
  if (!state_) return -1;
  std::lock_guard lock(state_->mu);
  if (!state_->reaped || !WIFEXITED(state_->status)) return -1;
  return WEXITSTATUS(state_->status);
}

std::string Cmd::String() const {
  std::string out = path;
  for (size_t i = 1; i < args.size(); ++i) {
    out += ' ';
    out += args[i];
  }
  return out;
}

// ---------------------------------------------------------------------------
// Construction

Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (IsExecutableFile(p)) return p;
    return Errorf("exec: %q: %w", name, kErrNotFound);
  }
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env ? path_env : "";
  while (!name.empty()) {
    size_t colon = dirs.find(':');
    std::string_view d = dirs.substr(0, colon);
    // Relative entries (and the empty one, meaning ".") would run a
    // program from whatever directory this process happens to be in.
    if (!d.empty() && d.front() == '/') {
      std::string candidate(d);
      candidate += '/';
      candidate += name;
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Errorf("exec: %q: %w", name, kErrNotFound);
}

Cmd Command(std::string name, std::vector<std::string> args) {
  Cmd cmd;
  // A name with a "/" is taken as it is; Start reports when it cannot run.
  auto found = name.find('/') == std::string::npos ? LookPath(name) : Result<std::string>(name);
  if (found.ok()) {
    cmd.path = *found;
  } else {
    cmd.path = name;
    cmd.err = found.error();
  }
  cmd.args.reserve(args.size() + 1);
  cmd.args.push_back(std::move(name));
  for (auto& a : args) cmd.args.push_back(std::move(a));
  return cmd;
}

Cmd CommandContext(const Context& ctx, std::string name, std::vector<std::string> args) {
  Cmd cmd = Command(std::move(name), std::move(args));
  cmd.ctx_ = ctx;
  return cmd;
}

Cmd VisibleCommand(std::string name, std::vector<std::string> args) {
  return Command(std::move(name), std::move(args));
}

// ---------------------------------------------------------------------------
// Pseudo-terminals

Result<PtyProcess> StartPty(const PtyOptions& opts) {
  if (opts.argv.empty()) return Error::New("empty argv");
  TW_ASSIGN_OR_RETURN(std::string path, LookPath(opts.argv[0]));

  // Everything the child needs is prepared here: between the clone and the
  // exec it shares this process's memory and makes only system calls.
  std::vector<std::string> args = opts.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy;
  std::vector<char*> envp;
  char** envp_ptr = environ;
  if (opts.env) {
    env_copy = *opts.env;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    envp_ptr = envp.data();
  }
  const char* dir = opts.dir.empty() ? nullptr : opts.dir.c_str();

  int master_fd = -1, slave_fd = -1;
  winsize ws{};
  ws.ws_row = opts.rows;
  ws.ws_col = opts.cols;
  if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, &ws) != 0) return ErrnoError("openpty", "", errno);
  fileutil::UniqueFd master(master_fd), slave(slave_fd);
  // Another thread may fork meanwhile; posix_spawn children close every
  // extra descriptor anyway, this covers the others.
  ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);
  ::fcntl(slave.get(), F_SETFD, FD_CLOEXEC);
  TW_TRY(AboveStdio(slave));
  fileutil::UniqueFd inherit;
  if (opts.inherit_fd >= 0) {
    int moved = ::fcntl(opts.inherit_fd, F_DUPFD_CLOEXEC, 4);
    if (moved < 0) return ErrnoError("fcntl", "", errno);
    inherit = fileutil::UniqueFd(moved);
  }
  const int death_signal = opts.parent_death_signal;
  const int watch_fd = death_signal != 0 ? internal::WatchFd() : -1;

  // Started as a command is (cloneSpawn), not forked: a fork copies the
  // page tables of the whole process, a run's tens of megabytes, and makes
  // every page it writes afterwards fault until the child's exec.
  ClonePlan plan;
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = envp_ptr;
  for (int& fd : plan.stdio) fd = slave.get();
  plan.inherit_fd = inherit ? inherit.get() : -1;
  plan.dir = dir;
  plan.new_session = true;
  plan.controlling_terminal = true;
  plan.death_signal = death_signal;
  plan.watch_fd = watch_fd;
  pid_t pid = -1;
  Error spawn_err;
  Starter::Get().Run([&] {
    std::shared_lock spawning(internal::Children().spawning);
    Result<pid_t> started = cloneSpawn(plan);
    if (!started.ok()) {
      spawn_err = started.error();
      return;
    }
    pid = *started;
    internal::ListChild(pid);
  });
  inherit.Reset();
  slave.Reset();
  if (spawn_err) return spawn_err;

  auto state = std::make_shared<internal::ChildState>();
  state->pid = pid;
  state->watched = watch_fd >= 0;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    state->pidfd = fileutil::UniqueFd(pidfd);
  }
  return PtyProcess{std::move(master), Process(std::move(state))};
}

}  // namespace tw::proc
