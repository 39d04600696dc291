#include <sys/stat.h>

#include <cstdio>

#include "base/error.h"
#include "base/path.h"
#include "sandbox/bwrap.h"
#include "sandbox/git_metadata.h"
#include "sandbox/wrap.h"

namespace tw::sandbox {

namespace {

// The descriptor number under which bwrap reads the seccomp filter.
constexpr std::string_view kSeccompFd = "3";

// A shell script that feeds the filter to bwrap ("$0") as descriptor 3
// through a pipe, keeping the launcher's standard input as it was. Children
// inherit no descriptor but the standard streams, so the filter travels in
// the script itself, every byte written as an octal escape of printf.
std::string seccompLauncher(std::string_view filter) {
  std::string escaped;
  for (unsigned char c : filter) {
    char buf[5];
    std::snprintf(buf, sizeof buf, "\\%03o", c);
    escaped += buf;
  }
  return "exec 4<&0; printf '" + escaped + "' | { exec " + std::string(kSeccompFd) +
         "<&0 0<&4 4<&-; exec \"$0\" \"$@\"; }";
}

// A mount can only hold a path that exists. A missing hooks directory, or
// a missing worktrees or modules directory of a repository, would let a
// confined command create one that the host's git later reads (hooks run
// unconfined), so they are created empty first, as git itself does; they
// lie inside the writable roots. Returns whether any was made.
bool createMissingProtectedDirs(const ConfinementPlan& plan) {
  bool made = false;
  auto make = [&](const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return;
    if (::lstat(Dir(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (::mkdir(path.c_str(), 0755) == 0) made = true;
  };
  for (const GitProtectedPath& g : plan.git_paths) {
    if (g.tree) make(g.path);
  }
  for (const std::string& k : plan.common_dirs) {
    make(JoinPath(k, "worktrees"));
    make(JoinPath(k, "modules"));
  }
  return made;
}

}  // namespace

std::string_view sandboxProgram() {
  return "bwrap";
}

std::vector<std::string> sandboxProbeArgs() {
  // The namespaces and mounts of every confined command (bwrapArgs), so that
  // a host where one of them is refused reports the sandbox as unavailable.
  return {"--unshare-user", "--unshare-pid", "--unshare-ipc", "--cap-drop",    "ALL", "--ro-bind",    "/", "/", "--dev",
          "/dev",           "--proc",        "/proc",         "--unshare-net", "--",  "/usr/bin/true"};
}

std::string UnavailableMessage() {
  return "shell sandbox requested but unavailable on this host; refusing to run unconfined. Ensure `bwrap` "
         "(bubblewrap) is installed and unprivileged user namespaces are enabled, or explicitly select Full access "
         "for an unconfined session.";
}

Result<std::vector<std::string>> platformWrap(const Confinement& confinement, const std::vector<std::string>& argv) {
  ConfinementPlan plan = planConfinement(confinement);
  if (!plan.read_only && createMissingProtectedDirs(plan)) plan = planConfinement(confinement);
  TW_ASSIGN_OR_RETURN(std::vector<std::string> args, bwrapArgs(plan, kSeccompFd));
  args.insert(args.end(), argv.begin(), argv.end());
  if (plan.network) return args;
  std::string filter = unixSocketFilter();
  if (filter.empty()) return Error::New("sandbox: no socket filter for this architecture");
  std::vector<std::string> launch = {"/bin/sh", "-c", seccompLauncher(filter)};
  launch.insert(launch.end(), args.begin(), args.end());
  return launch;
}

Error platformCheckGitMetadata(const std::vector<GitProtectedPath>& paths) {
  return checkMountablePaths(paths);
}

}  // namespace tw::sandbox
