#include "proc/orphans.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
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

// The process ids, as text, of this process's children: each thread lists
// its own in /proc/self/task/<tid>/children (a child belongs to the thread
// that started it, an adopted orphan to the thread the kernel chose). False
// when the kernel keeps no such lists; the caller then reads every process.
bool childrenOfThreads(std::vector<std::string>& out) {
  if (::access("/proc/thread-self/children", R_OK) != 0) return false;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  while (dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + e->d_name + "/children";
    // A thread that has ended meanwhile has no list and no children.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string list;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      list.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    for (size_t at = 0; at < list.size();) {
      const size_t end = std::min(list.find(' ', at), list.size());
      if (end > at) out.emplace_back(list, at, end - at);
      at = end + 1;
    }
  }
  ::closedir(tasks);
  return true;
}

// The children of this process that it did not start itself: the orphans
// it adopted. The caller holds the registry's `spawning` exclusively.
std::vector<adoptedProcess> adoptedProcesses() {
  std::vector<adoptedProcess> out;
  const pid_t self = ::getpid();
  auto consider = [&](const char* name) {
    char* end = nullptr;
    long pid = std::strtol(name, &end, 10);
    if (pid <= 0 || *end != '\0') return;
    pid_t ppid = 0;
    char state = 0;
    if (!readStat(name, ppid, state) || ppid != self) return;
    if (internal::IsListedChild(static_cast<pid_t>(pid))) return;
    out.push_back({static_cast<pid_t>(pid), state == 'Z' || state == 'X'});
  };
  // The children's lists name a few processes; the fallback reads the state
  // of every process of the system (hundreds on a workstation).
  if (std::vector<std::string> children; childrenOfThreads(children)) {
    for (const std::string& c : children) consider(c.c_str());
    return out;
  }
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) consider(e->d_name);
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
