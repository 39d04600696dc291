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

Spec withSessionTemp(Spec spec, std::string_view dir) {
  if (!dir.empty()) spec.session_temp = std::string(dir);
  return spec;
}

WrappedArgs CommandArgs(const std::vector<std::string>& argv, const Spec& spec) {
  if (!spec.Enforce() || !Available()) return {argv, false};
  Result<std::vector<std::string>> wrapped = platformWrap(spec, argv);
  if (!wrapped.ok()) {
    log::Warn("sandbox: cannot confine command", {{"err", wrapped.error().Message()}});
    return {argv, false};
  }
  return {std::move(*wrapped), true};
}

WrappedArgs Command(const Shell& shell, std::string_view command, const Spec& spec) {
  return CommandArgs(shell.Argv(command), spec);
}

PreparedLaunch PrepareArgs(const std::vector<std::string>& argv, std::string_view session_temp, const Spec& spec) {
  WrappedArgs w = CommandArgs(argv, withSessionTemp(spec, session_temp));
  return PreparedLaunch{std::move(w.args), w.sandboxed, std::string(session_temp), SessionTempEnv(session_temp)};
}

PreparedLaunch PrepareShellArgs(const std::vector<std::string>& startup, std::string_view session_temp,
                                const Spec& spec) {
  return PrepareArgs(startup, session_temp, spec);
}

}  // namespace tw::sandbox
