#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/error.h"
#include "base/path.h"
#include "base/result.h"
#include "sandbox/bwrap.h"
#include "sandbox/git_metadata.h"
#include "sandbox/wrap.h"

namespace tw::sandbox {

namespace {

// The descriptor number under which bwrap reads the seccomp filter.
constexpr std::string_view kSeccompFd = "3";

// The filter in a sealed in-memory file of its own, read from its start:
// bubblewrap reads descriptor 3 to its end, so no two commands share one
// open file (and its offset).
Result<InheritFd> filterFd(std::string_view filter) {
  int fd = ::memfd_create("tarnwick-seccomp", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return ErrnoError("memfd_create", "", errno);
  auto owned = std::make_shared<fileutil::UniqueFd>(fd);
  size_t off = 0;
  while (off < filter.size()) {
    ssize_t n = ::write(fd, filter.data() + off, filter.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ErrnoError("write", "seccomp filter", errno);
    off += static_cast<size_t>(n);
  }
  (void)::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  if (::lseek(fd, 0, SEEK_SET) != 0) return ErrnoError("lseek", "seccomp filter", errno);
  return InheritFd(std::move(owned));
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

Result<WrappedArgs> platformWrap(const Confinement& confinement, const std::vector<std::string>& argv) {
  ConfinementPlan plan = planConfinement(confinement);
  if (!plan.read_only && createMissingProtectedDirs(plan)) plan = planConfinement(confinement);
  WrappedArgs w;
  TW_ASSIGN_OR_RETURN(w.args, bwrapArgs(plan, kSeccompFd));
  w.args.insert(w.args.end(), argv.begin(), argv.end());
  if (plan.network) return w;
  // bubblewrap is started directly (so that --die-with-parent watches this
  // process), the filter handed over as its descriptor 3.
  std::string filter = unixSocketFilter();
  if (filter.empty()) return Error::New("sandbox: no socket filter for this architecture");
  TW_ASSIGN_OR_RETURN(w.inherit_fd, filterFd(filter));
  return w;
}

Error platformCheckGitMetadata(const std::vector<GitProtectedPath>& paths) {
  return checkMountablePaths(paths);
}

}  // namespace tw::sandbox
