#include "sandbox/wrap.h"

#include <csignal>
#include <map>
#include <mutex>

#include "base/context.h"
#include "base/log.h"
#include "proc/command.h"

namespace tw::sandbox {

namespace {

constexpr Duration kProbeTimeout = std::chrono::seconds(10);

struct UsableCache {
  std::mutex mu;
  std::map<std::string, bool> answers;  // guarded by mu
};

UsableCache& usableCache() {
  static UsableCache* cache = new UsableCache();
  return *cache;
}

}  // namespace

bool usableSandboxPath(const std::string& path, Duration timeout) {
  if (path.empty()) return false;
  UsableCache& cache = usableCache();
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.answers.find(path);
    if (it != cache.answers.end()) return it->second;
  }
  auto [ctx, cancel] = WithTimeout(Background(), timeout);
  proc::Cmd cmd = proc::CommandContext(ctx, path, sandboxProbeArgs());
  cmd.new_session = true;
  cmd.cancel = [](const proc::Process& p) { return p.SignalGroup(SIGKILL); };
  Error err = cmd.Run();
  bool timed_out = static_cast<bool>(ctx.Err());
  cancel();
  if (timed_out) return false;
  std::lock_guard lock(cache.mu);
  return cache.answers.emplace(path, !err).first->second;
}

bool Available() {
  Result<std::string> path = proc::LookPath(sandboxProgram());
  if (!path.ok()) return false;
  return usableSandboxPath(*path, kProbeTimeout);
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
