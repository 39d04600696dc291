#include "sandbox/wrap.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/path.h"
#include "fileutil/atomic_write.h"
#include "fileutil/dir_handle.h"
#include "fileutil/unique_fd.h"
#include "proc/command.h"

namespace tw::sandbox {

namespace {

constexpr Duration kProbeTimeout = std::chrono::seconds(10);

// A probe that is running; its caller publishes the outcome.
struct runningProbe {
  bool done = false;    // guarded by UsableCache::mu
  bool usable = false;  // guarded by UsableCache::mu
};

// The probes' answers per program path, and the probes that are running:
// whoever asks about a path whose probe runs waits for that probe's answer
// instead of starting another.
struct UsableCache {
  std::mutex mu;
  std::condition_variable ended;                                 // signalled when a running probe ends
  std::map<std::string, bool> answers;                           // guarded by mu
  std::map<std::string, std::shared_ptr<runningProbe>> running;  // guarded by mu
};

UsableCache& usableCache() {
  static UsableCache* cache = new UsableCache();
  return *cache;
}

// The probe of the path for the caller to run, or null with `known` set to
// the answer of the path: remembered, or that of the probe already running
// (waited for when `wait`, else left false).
std::shared_ptr<runningProbe> claimProbe(const std::string& path, bool wait, bool& known) {
  UsableCache& cache = usableCache();
  std::unique_lock lock(cache.mu);
  known = false;
  if (auto it = cache.answers.find(path); it != cache.answers.end()) {
    known = it->second;
    return nullptr;
  }
  if (auto it = cache.running.find(path); it != cache.running.end()) {
    if (wait) {
      std::shared_ptr<runningProbe> theirs = it->second;
      cache.ended.wait(lock, [&] { return theirs->done; });
      known = theirs->usable;
    }
    return nullptr;
  }
  auto mine = std::make_shared<runningProbe>();
  cache.running.emplace(path, mine);
  return mine;
}

// Publishes the answer of a claimed probe to everyone waiting; it is kept
// for the process unless the probe timed out.
void publishProbe(const std::string& path, const std::shared_ptr<runningProbe>& probe, bool usable, bool keep) {
  UsableCache& cache = usableCache();
  std::lock_guard lock(cache.mu);
  cache.running.erase(path);
  if (keep) cache.answers.emplace(path, usable);
  probe->done = true;
  probe->usable = usable;
  cache.ended.notify_all();
}

struct probeOutcome {
  bool usable = false;
  bool timed_out = false;  // not answered within the timeout: not kept
};

// Runs the probe of the path (ended early when `parent` is cancelled).
probeOutcome runProbe(const Context& parent, const std::string& path, Duration timeout) {
  auto [ctx, cancel] = WithTimeout(parent, timeout);
  proc::Cmd cmd = proc::CommandContext(ctx, path, sandboxProbeArgs());
  cmd.new_session = true;
  cmd.cancel = [](const proc::Process& p) { return p.SignalGroup(SIGKILL); };
  Error err = cmd.Run();
  probeOutcome out;
  out.timed_out = static_cast<bool>(ctx.Err());
  cancel();
  out.usable = !err && !out.timed_out;
  return out;
}

// The file of a remembered yes: it holds the host key it stands for.
constexpr std::string_view kRememberedFile = "sandbox-probe";

bool rememberedYes(std::string_view dir, const std::string& key) {
  if (dir.empty() || key.empty()) return false;
  const std::optional<std::string> text = readSmallFile(JoinPath(dir, kRememberedFile), O_NOFOLLOW);
  return text && *text == key;
}

// Remembers a yes under the host key, if that key still holds after the
// probe (a setting changed meanwhile could belong to either answer).
void rememberYes(std::string_view dir, const std::string& key, const std::string& path) {
  if (dir.empty() || key.empty() || sandboxProbeHostKey(path) != key) return;
  if (Error err = fileutil::ReplaceDisposableFile(JoinPath(dir, kRememberedFile), key, 0600)) {
    log::Debug("sandbox: remember probe answer", {{"err", err.Message()}});
  }
}

// The probe of StartAvailabilityProbe: a yes is remembered before it is
// published, so that whoever has the answer finds it remembered.
void runRemembering(const Context& ctx, const std::string& path, const std::shared_ptr<runningProbe>& probe,
                    std::string_view dir, const std::string& key) {
  const probeOutcome out = runProbe(ctx, path, kProbeTimeout);
  if (out.usable) rememberYes(dir, key, path);
  publishProbe(path, probe, out.usable, !out.timed_out);
}

// The probes running on threads of their own. The process does not end
// under them: at exit (before the program's statics, which a probe uses, are
// destroyed) their commands are killed and their ends awaited.
struct backgroundProbes {
  std::mutex mu;
  std::condition_variable ended;                      // signalled when a probe's thread is done
  std::map<uint64_t, std::function<void()>> cancels;  // of the running probes, guarded by mu
  uint64_t next = 0;                                  // guarded by mu
  bool exiting = false;                               // guarded by mu
};

backgroundProbes& background() {
  static backgroundProbes* b = new backgroundProbes();
  return *b;
}

constexpr Duration kExitWait = std::chrono::seconds(5);

void endBackgroundProbes() {
  backgroundProbes& b = background();
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(b.mu);
    b.exiting = true;
    for (auto& [id, cancel] : b.cancels) cancels.push_back(cancel);
  }
  for (auto& cancel : cancels) cancel();
  std::unique_lock lock(b.mu);
  b.ended.wait_for(lock, kExitWait, [&] { return b.cancels.empty(); });
}

}  // namespace

std::optional<std::string> readSmallFile(const std::string& path, int open_flags) {
  fileutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | open_flags));
  if (!fd.valid()) return std::nullopt;
  Result<std::string> text = fileutil::ReadOpenedFileLimited(fd.get(), path, 1 << 16);
  if (!text.ok()) return std::nullopt;
  return std::move(*text);
}

void ForgetAvailability() {
  UsableCache& cache = usableCache();
  std::lock_guard lock(cache.mu);
  cache.answers.clear();
}

bool usableSandboxPath(const std::string& path, Duration timeout) {
  if (path.empty()) return false;
  bool known = false;
  std::shared_ptr<runningProbe> probe = claimProbe(path, true, known);
  if (!probe) return known;
  const probeOutcome out = runProbe(Background(), path, timeout);
  publishProbe(path, probe, out.usable, !out.timed_out);
  return out.usable;
}

bool Available() {
  Result<std::string> path = proc::LookPath(sandboxProgram());
  if (!path.ok()) return false;
  return usableSandboxPath(*path, kProbeTimeout);
}

void StartAvailabilityProbe(std::string_view remember_dir) {
  Result<std::string> path = proc::LookPath(sandboxProgram());
  if (!path.ok()) return;
  bool known = false;
  std::shared_ptr<runningProbe> probe = claimProbe(*path, false, known);
  if (!probe) return;
  const std::string key = remember_dir.empty() ? std::string() : sandboxProbeHostKey(*path);
  if (rememberedYes(remember_dir, key)) {
    publishProbe(*path, probe, true, true);
    return;
  }
  // Claimed here, before the thread runs, so that an Available that comes
  // first already waits for this probe. The thread takes no signals: they
  // belong to the threads that handle them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  bool started = false;
  {
    backgroundProbes& b = background();
    std::lock_guard lock(b.mu);
    static const bool registered = std::atexit(endBackgroundProbes) == 0;
    if (registered && !b.exiting) {
      auto [ctx, cancel] = WithCancel(Background());
      const uint64_t id = b.next++;
      try {
        std::thread([ctx = ctx, path = *path, probe, dir = std::string(remember_dir), key, id] {
          runRemembering(ctx, path, probe, dir, key);
          backgroundProbes& mine = background();
          std::lock_guard done(mine.mu);
          mine.cancels.erase(id);
          mine.ended.notify_all();
        }).detach();
        b.cancels.emplace(id, std::move(cancel));
        started = true;
      } catch (const std::system_error&) {
        cancel();
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Without a thread the probe runs here: its claim must be answered.
  if (!started) runRemembering(Background(), *path, probe, remember_dir, key);
}

Confinement withSessionTemp(Confinement confinement, std::string_view dir) {
  if (!dir.empty()) confinement.session_temp = std::string(dir);
  return confinement;
}

WrappedArgs CommandArgs(const std::vector<std::string>& argv, const Confinement& confinement) {
  if (!confinement.Enforce() || !Available()) return {argv, false};
  Result<WrappedArgs> wrapped = platformWrap(confinement, argv);
  if (!wrapped.ok()) {
    log::Warn("sandbox: cannot confine command", {{"err", wrapped.error().Message()}});
    return {argv, false};
  }
  wrapped->sandboxed = true;
  return std::move(*wrapped);
}

WrappedArgs Command(const Shell& shell, std::string_view command, const Confinement& confinement) {
  return CommandArgs(shell.Argv(command), confinement);
}

PreparedLaunch PrepareArgs(const std::vector<std::string>& argv, std::string_view session_temp,
                           const Confinement& confinement) {
  WrappedArgs w = CommandArgs(argv, withSessionTemp(confinement, session_temp));
  return PreparedLaunch{std::move(w.args), w.sandboxed, std::string(session_temp), SessionTempEnv(session_temp),
                        std::move(w.inherit_fd)};
}

PreparedLaunch PrepareShellArgs(const std::vector<std::string>& startup, std::string_view session_temp,
                                const Confinement& confinement) {
  return PrepareArgs(startup, session_temp, confinement);
}

}  // namespace tw::sandbox
