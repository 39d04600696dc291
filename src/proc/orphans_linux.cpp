#include "proc/orphans.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "proc/children.h"

namespace tw::proc {

namespace {

// How often exited orphans are reaped while the reaper runs.
constexpr std::chrono::seconds kReapInterval{2};
// Rounds of EndAll: each round ends the processes adopted in the round before.
constexpr int kEndRounds = 64;

struct adoptedProcess {
  pid_t pid = 0;
  bool exited = false;
};

// The parent and state of a process from /proc/<pid>/stat; false when it is gone.
bool readStat(const char* pid, pid_t& ppid, char& state) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // "pid (comm) S ppid ...": the command name may hold anything, up to the last ')'.
  char* close_paren = std::strrchr(buf, ')');
  if (close_paren == nullptr || close_paren[1] != ' ' || close_paren[2] == '\0') return false;
  state = close_paren[2];
  char* end = nullptr;
  long parent = std::strtol(close_paren + 3, &end, 10);
  if (end == close_paren + 3) return false;
  ppid = static_cast<pid_t>(parent);
  return true;
}

// The children of this process that it did not start itself: the orphans
// it adopted. The caller holds the registry's `spawning` exclusively.
std::vector<adoptedProcess> adoptedProcesses() {
  std::vector<adoptedProcess> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    pid_t ppid = 0;
    char state = 0;
    if (!readStat(e->d_name, ppid, state) || ppid != self) continue;
    if (internal::IsListedChild(static_cast<pid_t>(pid))) continue;
    out.push_back({static_cast<pid_t>(pid), state == 'Z' || state == 'X'});
  }
  ::closedir(dir);
  return out;
}

void reapBlocking(pid_t pid) {
  while (::waitpid(pid, nullptr, __WALL) < 0 && errno == EINTR) {
  }
}

}  // namespace

struct OrphanReaper::State {
  bool active = false;
  int previous = 0;  // the subreaper setting found at construction
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;  // guarded by mu
  std::thread thread;
};

OrphanReaper::OrphanReaper() : state_(std::make_unique<State>()) {
  State& s = *state_;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &s.previous) != 0) s.previous = 0;
  s.active = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  if (!s.active) return;
  // The thread takes no signal meant for the process: its mask is all
  // blocked from the start.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  s.thread = std::thread([this] {
    State& st = *state_;
    std::unique_lock lock(st.mu);
    while (!st.cv.wait_for(lock, kReapInterval, [&] { return st.stop; })) {
      lock.unlock();
      ReapExited();
      lock.lock();
    }
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

OrphanReaper::~OrphanReaper() {
  State& s = *state_;
  if (!s.active) return;
  {
    std::lock_guard lock(s.mu);
    s.stop = true;
  }
  s.cv.notify_all();
  s.thread.join();
  EndAll();
  (void)::prctl(PR_SET_CHILD_SUBREAPER, s.previous);
}

bool OrphanReaper::Active() const {
  return state_->active;
}

int OrphanReaper::ReapExited() {
  if (!state_->active) return 0;
  std::unique_lock spawning(internal::Children().spawning);
  int reaped = 0;
  for (const adoptedProcess& p : adoptedProcesses()) {
    if (p.exited && ::waitpid(p.pid, nullptr, WNOHANG | __WALL) == p.pid) ++reaped;
  }
  return reaped;
}

int OrphanReaper::EndAll() {
  if (!state_->active) return 0;
  int ended = 0;
  for (int round = 0; round < kEndRounds; ++round) {
    std::vector<adoptedProcess> found;
    {
      std::unique_lock spawning(internal::Children().spawning);
      found = adoptedProcesses();
      // Not reaped yet, so none of these process ids can have been reused.
      for (const adoptedProcess& p : found) {
        if (!p.exited) (void)::kill(p.pid, SIGKILL);
      }
    }
    if (found.empty()) break;
    // Only this reaper waits for processes that are not listed children.
    // Once one is reaped, what it started has been adopted in its place.
    for (const adoptedProcess& p : found) reapBlocking(p.pid);
    ended += static_cast<int>(found.size());
  }
  return ended;
}

}  // namespace tw::proc
