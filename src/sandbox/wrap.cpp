#include "sandbox/wrap.h"

#include <pthread.h>

#include <condition_variable>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/context.h"
#include "base/log.h"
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

// Runs the claimed probe and publishes its answer to everyone waiting; the
// answer is remembered unless the probe did not end within `timeout`.
bool runProbe(const std::string& path, Duration timeout, const std::shared_ptr<runningProbe>& probe) {
  auto [ctx, cancel] = WithTimeout(Background(), timeout);
  proc::Cmd cmd = proc::CommandContext(ctx, path, sandboxProbeArgs());
  cmd.new_session = true;
  cmd.cancel = [](const proc::Process& p) { return p.SignalGroup(SIGKILL); };
  Error err = cmd.Run();
  bool timed_out = static_cast<bool>(ctx.Err());
  cancel();
  const bool usable = !err && !timed_out;
  UsableCache& cache = usableCache();
  std::lock_guard lock(cache.mu);
  cache.running.erase(path);
  if (!timed_out) cache.answers.emplace(path, usable);
  probe->done = true;
  probe->usable = usable;
  cache.ended.notify_all();
  return usable;
}

}  // namespace

bool usableSandboxPath(const std::string& path, Duration timeout) {
  if (path.empty()) return false;
  bool known = false;
  std::shared_ptr<runningProbe> probe = claimProbe(path, true, known);
  if (!probe) return known;
  return runProbe(path, timeout, probe);
}

bool Available() {
  Result<std::string> path = proc::LookPath(sandboxProgram());
  if (!path.ok()) return false;
  return usableSandboxPath(*path, kProbeTimeout);
}

void StartAvailabilityProbe() {
  Result<std::string> path = proc::LookPath(sandboxProgram());
  if (!path.ok()) return;
  bool known = false;
  std::shared_ptr<runningProbe> probe = claimProbe(*path, false, known);
  if (!probe) return;
  // Claimed here, before the thread runs, so that an Available that comes
  // first already waits for this probe. The thread takes no signals: they
  // belong to the threads that handle them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  bool started = false;
  try {
    std::thread([path = *path, probe] { (void)runProbe(path, kProbeTimeout, probe); }).detach();
    started = true;
  } catch (const std::system_error&) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Without a thread the probe runs here: its claim must be answered.
  if (!started) (void)runProbe(*path, kProbeTimeout, probe);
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
