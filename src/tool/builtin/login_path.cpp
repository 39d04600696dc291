#include "tool/builtin/login_path.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "fileutil/unique_fd.h"
#include "proc/command.h"
#include "proc/context_wake.h"
#include "proc/group.h"
#include "secrets/redact.h"
#include "tool/builtin/shell_env.h"

namespace tw::tool::builtin {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::string_view kStdioMarker = "__TARNWICK_PATH__=";
constexpr std::string_view kStoreHeader = "tarnwick login PATH v1";

const std::vector<std::vector<std::string>>& attemptArgs() {
  static const auto* kAttempts = new std::vector<std::vector<std::string>>{{"-l", "-i", "-c"}, {"-l", "-c"}, {"-c"}};
  return *kAttempts;
}

// One run of the shell. It is never signalled and never destroyed while it
// may still run (a destroyed Cmd kills its child): an attempt whose caller
// gave up stays in the table until it has ended and been reaped.
struct attempt {
  proc::Cmd cmd;
  fileutil::UniqueFd out;    // the in-memory file holding the shell's output
  fileutil::UniqueFd pidfd;  // readable once the child has exited; may be invalid
  SteadyTime deadline;
  size_t index = 0;
};

struct shellState {
  std::optional<std::string> path;  // the answer, once known
  bool store_checked = false;
  std::string stamps;  // the start-up files' stamps, once computed
  std::shared_ptr<attempt> running;
  size_t next_index = 0;
};

struct learner {
  std::mutex mu;
  std::string store_dir;                              // guarded by mu
  std::map<std::string, shellState, std::less<>> by;  // guarded by mu
  // Attempts left by ForgetLoginPATHs; reaped once they end.
  std::vector<std::shared_ptr<attempt>> orphans;  // guarded by mu
  int started = 0;                                // guarded by mu
};

learner& theLearner() {
  static auto* l = new learner();
  return *l;
}

std::string stampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return path + "=-;";
  return path + "=" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "/" +
         std::to_string(st.st_size) + "/" + std::to_string(st.st_ino) + ";";
}

// The stamps of the shell and of every start-up file a common login shell
// reads; a file that does not exist stamps as absent, so creating one
// changes the key too.
std::string startupStamps(const std::string& shell) {
  const char* home_env = std::getenv("HOME");
  const std::string home = home_env ? home_env : "";
  const char* zdot_env = std::getenv("ZDOTDIR");
  const std::string zdot = zdot_env && *zdot_env ? zdot_env : home;
  std::vector<std::string> files = {shell,
                                    "/etc/profile",
                                    "/etc/profile.d",
                                    "/etc/bash.bashrc",
                                    "/etc/bashrc",
                                    "/etc/zshenv",
                                    "/etc/zprofile",
                                    "/etc/zshrc",
                                    "/etc/zlogin",
                                    "/etc/zsh/zshenv",
                                    "/etc/zsh/zprofile",
                                    "/etc/zsh/zshrc",
                                    "/etc/zsh/zlogin"};
  if (!home.empty()) {
    for (const char* name : {".profile", ".bash_profile", ".bash_login", ".bashrc", ".config/fish/config.fish"}) {
      files.push_back(JoinPath(home, name));
    }
  }
  if (!zdot.empty()) {
    for (const char* name : {".zshenv", ".zprofile", ".zshrc", ".zlogin"}) files.push_back(JoinPath(zdot, name));
  }
  std::string out = "HOME=" + home + ";";
  for (const std::string& f : files) out += stampOf(f);
  return out;
}

std::string storePath(const std::string& dir) {
  return dir.empty() ? std::string() : JoinPath(dir, kLoginPATHStoreFile);
}

// The store's records: shell -> (stamps, path).
std::map<std::string, std::pair<std::string, std::string>> readStore(const std::string& dir) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  if (dir.empty()) return out;
  Result<std::string> raw = ReadWholeFile(storePath(dir), 0, 1 << 20);
  if (!raw.ok()) return out;
  std::vector<std::string> lines = Split(*raw, "\n");
  if (lines.empty() || lines[0] != kStoreHeader) return out;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> fields = Split(lines[i], "\t");
    if (fields.size() != 3) continue;
    out[fields[0]] = {fields[1], fields[2]};
  }
  return out;
}

bool storable(std::string_view s) {
  return s.find('\n') == std::string_view::npos && s.find('\t') == std::string_view::npos;
}

void writeStore(const std::string& dir, const std::string& shell, const std::string& stamps, const std::string& path) {
  if (dir.empty() || !storable(shell) || !storable(stamps) || !storable(path)) return;
  auto records = readStore(dir);
  records[shell] = {stamps, path};
  std::string data(kStoreHeader);
  data += "\n";
  for (const auto& [s, rec] : records) data += s + "\t" + rec.first + "\t" + rec.second + "\n";
  if (Error err = fileutil::ReplaceDisposableFile(storePath(dir), data, 0600)) {
    log::Debug("shell: keep login PATH", {{"err", err.Message()}});
  }
}

// The PATH of the last marker line of either marker.
std::string parseEitherMarker(std::string_view output) {
  std::string text = ReplaceAll(output, "\r\n", "\n");
  std::vector<std::string> lines = Split(text, "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    for (std::string_view marker : {kShellPATHMarker, kStdioMarker}) {
      if (HasPrefix(*it, marker)) return std::string(TrimSpace(std::string_view(*it).substr(marker.size())));
    }
  }
  return "";
}

std::shared_ptr<attempt> startAttempt(const std::string& shell, size_t index) {
  auto a = std::make_shared<attempt>();
  a->index = index;
  int mfd = ::memfd_create("tw-login-path", MFD_CLOEXEC);
  if (mfd < 0) return nullptr;
  a->out = fileutil::UniqueFd(mfd);
  std::vector<std::string> args = attemptArgs()[index];
  args.emplace_back(kShellPATHScript);
  a->cmd = proc::Command(shell, args);
  a->cmd.env = secrets::ProcessEnv();
  proc::PrepareShellPATHProbe(a->cmd);
  a->cmd.stdin_from = proc::InputSpec::Null();
  a->cmd.stdout_to = proc::OutputSpec::Fd(a->out.get());
  a->cmd.stderr_to = proc::OutputSpec::Fd(a->out.get());
  a->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLoginPATHAttemptSeconds);
  if (Error err = a->cmd.Start()) {
    log::Debug("shell: start login shell", {{"err", err.Message()}});
    return nullptr;
  }
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, a->cmd.process().Pid(), 0));
  if (pfd >= 0) a->pidfd = fileutil::UniqueFd(pfd);
  return a;
}

// Whether the attempt's child has exited (it is not reaped by this).
bool hasExited(const attempt& a) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(a.cmd.process().Pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return a.cmd.process().Reaped();
  }
  return info.si_pid != 0;
}

// Waits until the attempt's child has exited, its deadline has passed or ctx
// has ended; true when it has exited.
bool waitExited(const Context& ctx, const attempt& a) {
  proc::ContextWakeFd wake(ctx);
  for (;;) {
    if (hasExited(a)) return true;
    if (ctx.Done()) return false;
    const auto left = a.deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
    pollfd fds[2];
    int n = 0;
    // Without a pidfd the exit is looked at every 20 ms.
    if (a.pidfd.valid()) {
      fds[n++] = {a.pidfd.get(), POLLIN, 0};
    } else {
      ms = std::min(ms, 20);
    }
    if (wake.fd() >= 0) fds[n++] = {wake.fd(), POLLIN, 0};
    (void)::poll(fds, static_cast<nfds_t>(n), ms);
  }
}

// Reaps an exited attempt and gives what it printed.
std::string finish(attempt& a) {
  (void)a.cmd.Wait();
  std::string out;
  char buf[4096];
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(a.out.get(), buf, sizeof buf, off);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
    if (out.size() > (1u << 20)) break;
  }
  return out;
}

void reapOrphans(learner& l) {
  std::erase_if(l.orphans, [](const std::shared_ptr<attempt>& a) {
    if (!hasExited(*a)) return false;
    (void)a->cmd.Wait();
    return true;
  });
}

// Fills the answer from the store when it knows the shell's current stamps.
void checkStore(learner& l, const std::string& shell, shellState& s) {
  if (s.store_checked || l.store_dir.empty()) return;
  s.store_checked = true;
  s.stamps = startupStamps(shell);
  auto records = readStore(l.store_dir);
  auto it = records.find(shell);
  if (it != records.end() && it->second.first == s.stamps) s.path = it->second.second;
}

void learned(learner& l, const std::string& shell, shellState& s, std::string path) {
  s.path = path;
  if (l.store_dir.empty()) return;
  if (s.stamps.empty()) s.stamps = startupStamps(shell);
  writeStore(l.store_dir, shell, s.stamps, path);
}

void advance(learner& l, const std::string& shell, shellState& s, bool start);

// Takes in the attempt's answer as soon as its shell ends, so that it is kept
// (and stored) though no caller asks again: a short run asks only while it
// starts, and its shell ends after that. The thread only waits for the
// shell's end; it takes no signals, and when the shell outlives this process
// the process's end ends the thread too, as nothing waits for it.
void watchAttempt(const std::string& shell, const std::shared_ptr<attempt>& a) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    std::thread([shell, a] {
      learner& l = theLearner();
      if (a->pidfd.valid()) {
        pollfd fd{a->pidfd.get(), POLLIN, 0};
        while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
        }
      } else {
        for (;;) {
          {
            std::lock_guard lock(l.mu);
            if (hasExited(*a)) break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
      std::lock_guard lock(l.mu);
      reapOrphans(l);
      auto it = l.by.find(shell);
      // Taken in by a caller already, or forgotten (and reaped above).
      if (it == l.by.end() || it->second.running != a) return;
      advance(l, shell, it->second, true);
    }).detach();
  } catch (const std::system_error&) {
    // Without the thread, the next caller takes the answer in.
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Takes in the running attempt's answer when it has ended; starts the next
// attempt when it yielded none. Called with l.mu held.
void advance(learner& l, const std::string& shell, shellState& s, bool start) {
  if (s.running && hasExited(*s.running)) {
    std::shared_ptr<attempt> a = std::move(s.running);
    std::string path = parseEitherMarker(finish(*a));
    if (!path.empty() || a->index + 1 >= attemptArgs().size()) {
      learned(l, shell, s, path);
      return;
    }
    s.next_index = a->index + 1;
  }
  if (!start || s.path || s.running) return;
  if (s.next_index >= attemptArgs().size()) {
    learned(l, shell, s, "");
    return;
  }
  s.running = startAttempt(shell, s.next_index);
  ++l.started;
  // A shell that cannot be started counts as an attempt that yielded nothing.
  if (!s.running) {
    ++s.next_index;
    return;
  }
  watchAttempt(shell, s.running);
}

}  // namespace

void SetLoginPATHStore(std::string_view store_dir) {
  learner& l = theLearner();
  std::lock_guard lock(l.mu);
  l.store_dir = std::string(store_dir);
}

void StartLearningLoginPATH(std::string_view store_dir, std::string shell) {
  learner& l = theLearner();
  if (shell.empty()) shell = loginShell();
  std::lock_guard lock(l.mu);
  if (!store_dir.empty()) l.store_dir = std::string(store_dir);
  reapOrphans(l);
  if (shell.empty()) return;
  shellState& s = l.by[shell];
  checkStore(l, shell, s);
  while (!s.path && !s.running && s.next_index < attemptArgs().size()) advance(l, shell, s, true);
}

std::optional<std::string> KnownLoginPATH(const std::string& shell) {
  if (shell.empty()) return std::string();
  learner& l = theLearner();
  std::lock_guard lock(l.mu);
  reapOrphans(l);
  shellState& s = l.by[shell];
  checkStore(l, shell, s);
  advance(l, shell, s, false);
  return s.path;
}

ShellPATHProbe LearnLoginPATH(const Context& ctx, const std::string& shell) {
  if (shell.empty()) return {};
  learner& l = theLearner();
  for (;;) {
    std::shared_ptr<attempt> running;
    {
      std::lock_guard lock(l.mu);
      reapOrphans(l);
      shellState& s = l.by[shell];
      checkStore(l, shell, s);
      if (s.path) return {*s.path, true};
      if (ctx.Done()) return {"", false};
      advance(l, shell, s, true);
      if (s.path) return {*s.path, true};
      running = s.running;
      if (!running) continue;
      // An attempt past its budget is left alone: its answer comes to a
      // later caller.
      if (std::chrono::steady_clock::now() >= running->deadline) return {"", false};
    }
    if (!waitExited(ctx, *running)) {
      if (ctx.Done()) return {"", false};
      if (std::chrono::steady_clock::now() >= running->deadline && !hasExited(*running)) return {"", false};
    }
  }
}

void ForgetLoginPATHs() {
  learner& l = theLearner();
  std::lock_guard lock(l.mu);
  for (auto& [shell, s] : l.by) {
    if (s.running) l.orphans.push_back(std::move(s.running));
  }
  l.by.clear();
  l.store_dir.clear();
  reapOrphans(l);
}

int LoginPATHAttemptsStarted() {
  learner& l = theLearner();
  std::lock_guard lock(l.mu);
  return l.started;
}

}  // namespace tw::tool::builtin
