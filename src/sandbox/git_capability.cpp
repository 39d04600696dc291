// Discovery of a usable git for the sandbox settings view.

#include <array>
#include <unordered_map>

#include "base/context.h"
#include "base/path.h"
#include "base/strings.h"
#include "proc/command.h"
#include "sandbox/shell.h"
#include "secrets/redact.h"

namespace tw::sandbox {

namespace {

constexpr Duration kGitProbeTimeout = std::chrono::seconds(15);

constexpr std::array<const char*, 4> kGitLocations = {"/opt/homebrew/bin/git", "/usr/local/bin/git", "/usr/bin/git",
                                                      "/bin/git"};

}  // namespace

bool ProbeExecutable(const std::string& program, const std::vector<std::string>& args) {
  // Its own time-out: a view that went away does not cut a probe short.
  auto [ctx, cancel] = WithTimeout(Background(), kGitProbeTimeout);
  proc::Cmd cmd = proc::CommandContext(ctx, program, args);
  cmd.env = secrets::ProcessEnv();
  const bool ok = cmd.Run().ok();
  // Cancelled only after Run has returned; any earlier and the context would end the probe itself.
  cancel();
  return ok;
}

// Takes the first usable candidate: the hits on PATH in name order, then the fixed locations in
// array order. A hook the system leaves unset is skipped; with neither preflight nor probe set, a
// candidate that was found counts as usable.
ExecutableCapability DiscoverGitCapability(const ShellSystem& sys) {
  std::unordered_map<std::string, bool> memo;
  bool tried = false;
  auto usable = [&](const std::string& path) {
    // Cleaned and lower-cased, so spellings of one path share an answer: a /usr/bin/git that
    // failed as the PATH hit is not started again when the fixed list reaches it.
    std::string key = ToLowerASCII(CleanPath(path));
    if (auto it = memo.find(key); it != memo.end()) return it->second;
    // Set before the checks, so a candidate the preflight refuses gives "not-usable" and not
    // "not-found".
    tried = true;
    bool ok = true;
    if (sys.git_preflight && !sys.git_preflight(path)) {
      ok = false;
    } else if (sys.git_probe) {
      ok = sys.git_probe(path);
    }
    memo.emplace(std::move(key), ok);
    return ok;
  };
  ExecutableCapability cap;
  cap.id = "git";
  auto found = [&](std::string path, const char* source) {
    cap.available = true;
    cap.path = std::move(path);
    cap.source = source;
    return cap;
  };
  if (sys.look_path) {
    for (const char* name : {"git", "git.exe"}) {
      if (auto hit = sys.look_path(name); hit && usable(*hit)) return found(*hit, "path");
    }
  }
  for (const char* candidate : kGitLocations) {
    if (sys.exists && sys.exists(candidate) && usable(candidate)) return found(candidate, "standard-path");
  }
  cap.reason = tried ? "not-usable" : "not-found";
  return cap;
}

ExecutableCapability ShellSnapshot::Git() const {
  // Concurrent callers wait here for the one discovery; afterwards git_ is only read, so copying
  // it needs no lock.
  std::call_once(git_once_, [this] { git_ = DiscoverGitCapability(sys_); });
  return git_;
}

ExecutableCapability GitCapabilityForConfig(std::string_view prefer, std::string_view path) {
  return ProcessShellInventory().Snapshot(SystemName(), prefer, path)->Git();
}

}  // namespace tw::sandbox
