#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "sandbox/bwrap.h"
#include "sandbox/git_metadata.h"
#include "sandbox/wrap.h"

namespace tw::sandbox {

namespace {

// The descriptor number under which bwrap reads the seccomp filter.
constexpr std::string_view kSeccompFd = "3";

// A sealed in-memory file holding the filter, made once per process and
// kept open for its life. The launcher opens it again by its /proc path,
// since children inherit no descriptor but the standard streams; the seals
// keep anyone, a confined command included, from changing it.
Result<std::string> seccompFilterPath() {
  static const Result<std::string> path = []() -> Result<std::string> {
    std::string filter = unixSocketFilter();
    if (filter.empty()) return Error::New("sandbox: no socket filter for this architecture");
    int fd = ::memfd_create("tarnwick-seccomp", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return ErrnoError("memfd_create", "", errno);
    if (::write(fd, filter.data(), filter.size()) != static_cast<ssize_t>(filter.size())) {
      int code = errno;
      ::close(fd);
      return ErrnoError("write", "seccomp filter", code);
    }
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
      int code = errno;
      ::close(fd);
      return ErrnoError("fcntl", "seccomp filter", code);
    }
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
  }();
  return path;
}

}  // namespace

std::string_view sandboxProgram() {
  return "bwrap";
}

std::vector<std::string> sandboxProbeArgs() {
  return {"--unshare-user", "--cap-drop",    "ALL", "--ro-bind",    "/", "/", "--dev",
          "/dev",           "--unshare-net", "--",  "/usr/bin/true"};
}

std::string UnavailableMessage() {
  return "shell sandbox requested but unavailable on this host; refusing to run unconfined. Ensure `bwrap` "
         "(bubblewrap) is installed and unprivileged user namespaces are enabled, or explicitly select Full access "
         "for an unconfined session.";
}

Result<std::vector<std::string>> platformWrap(const Spec& spec, const std::vector<std::string>& argv) {
  ConfinementPlan plan = planConfinement(spec);
  TW_ASSIGN_OR_RETURN(std::vector<std::string> args, bwrapArgs(plan, kSeccompFd));
  args.insert(args.end(), argv.begin(), argv.end());
  if (plan.network) return args;
  TW_ASSIGN_OR_RETURN(std::string filter, seccompFilterPath());
  // The shell opens the filter as descriptor 3 and becomes bwrap ("$0").
  std::vector<std::string> launch = {"/bin/sh", "-c",
                                     "exec \"$0\" \"$@\" " + std::string(kSeccompFd) + "<'" + filter + "'"};
  launch.insert(launch.end(), args.begin(), args.end());
  return launch;
}

Error platformCheckGitMetadata(const std::vector<GitProtectedPath>& paths) {
  return checkMountablePaths(paths);
}

}  // namespace tw::sandbox
