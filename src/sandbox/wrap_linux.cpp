#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/path.h"
#include "base/result.h"
#include "base/strings.h"
#include "sandbox/bwrap.h"
#include "sandbox/git_metadata.h"
#include "sandbox/landlock_abi.h"
#include "sandbox/wrap.h"
#include "sandbox/writable_roots.h"

namespace tw::sandbox {

// The tarnwick-sandbox-exec that this tree built (generated beside it).
extern const std::string_view kBuiltSandboxExec;
// The tarnwick-sandbox-net that this tree built (generated beside it).
extern const std::string_view kBuiltSandboxNet;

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
  // A protected root that is not there yet (a data home nothing has
  // written) would be the command's to make and fill; it is made private
  // and empty, as the program would make it.
  for (const std::string& root : plan.forbid_write) {
    struct stat st;
    if (std::none_of(plan.write_allow.begin(), plan.write_allow.end(),
                     [&](const std::string& w) { return PathWithin(w, root); })) {
      continue;
    }
    if (::lstat(root.c_str(), &st) == 0 || errno != ENOENT) continue;
    if (::lstat(Dir(root).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::mkdir(root.c_str(), 0700) == 0) made = true;
  }
  return made;
}

// The text of one of the kernel's small files, its final newline dropped;
// nothing when it cannot be read.
std::optional<std::string> readKernelFile(const char* path) {
  std::optional<std::string> out = readSmallFile(path, 0);
  if (!out) return std::nullopt;
  if (!out->empty() && out->back() == '\n') out->pop_back();
  return out;
}

std::string fileIdentity(const struct stat& st) {
  return Sprintf("%d:%d size %d mode %d owner %d:%d mtime %d.%d ctime %d.%d",
                 {static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                  static_cast<int64_t>(st.st_mode), static_cast<int64_t>(st.st_uid), static_cast<int64_t>(st.st_gid),
                  static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec),
                  static_cast<int64_t>(st.st_ctim.tv_sec), static_cast<int64_t>(st.st_ctim.tv_nsec)});
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// 0: the host's guard; otherwise the guard for tests, plus one.
std::atomic<int> guard_for_test{0};

}  // namespace

// The helper program `name` beside the running program, else `built`;
// empty when neither is there.
static std::string helperProgram(std::string_view name, std::string_view built) {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = 0;
    std::string beside = JoinPath(Dir(self), std::string(name));
    if (isExecutableFile(beside)) return beside;
  }
  std::string path(built);
  return isExecutableFile(path) ? path : std::string();
}

const std::string& sandboxExecProgram() {
  static const std::string program = helperProgram("tarnwick-sandbox-exec", kBuiltSandboxExec);
  return program;
}

const std::string& sandboxNetProgram() {
  static const std::string program = helperProgram("tarnwick-sandbox-net", kBuiltSandboxNet);
  return program;
}

bool landlockGuardsUnixSockets() {
  static const bool supported = [] {
    // A kernel without either right refuses the ruleset (unknown access
    // bits, or a larger attribute block with the scope field set).
    const landlock::RulesetAttr attr = landlock::kUnixSocketRuleset;
    long fd = ::syscall(landlock::kSysCreateRuleset, &attr, sizeof attr, 0);
    if (fd < 0) return false;
    ::close(static_cast<int>(fd));
    return true;
  }();
  return supported;
}

UnixSocketGuard unixSocketGuard() {
  if (int forced = guard_for_test.load(); forced != 0) return static_cast<UnixSocketGuard>(forced - 1);
  static const UnixSocketGuard guard = [] {
    if (landlockGuardsUnixSockets() && !sandboxExecProgram().empty()) return UnixSocketGuard::kLandlock;
    log::Debug("sandbox: Landlock cannot confine Unix sockets here; confined commands get no Unix sockets at all",
               {{"landlock", landlockGuardsUnixSockets() ? "yes" : "no"}, {"program", sandboxExecProgram()}});
    return UnixSocketGuard::kFilter;
  }();
  return guard;
}

void setUnixSocketGuardForTest(std::optional<UnixSocketGuard> guard) {
  guard_for_test.store(guard ? static_cast<int>(*guard) + 1 : 0);
}

std::string sandboxProbeHostKey(const std::string& program) {
  std::string key = "tarnwick sandbox probe 1";
  auto add = [&](std::string_view name, std::string_view value) {
    key += '\n';
    key += name;
    key += ' ';
    key += value;
  };
  struct stat st;
  if (::stat(program.c_str(), &st) != 0) return "";
  add("program", program + " " + fileIdentity(st));
  add("args", Join(sandboxProbeArgs(), " "));
  // A new boot may bring another kernel or other settings.
  std::optional<std::string> boot = readKernelFile("/proc/sys/kernel/random/boot_id");
  if (!boot) return "";
  add("boot", *boot);
  add("ids", Sprintf("%d %d %d %d", {static_cast<int64_t>(::getuid()), static_cast<int64_t>(::geteuid()),
                                     static_cast<int64_t>(::getgid()), static_cast<int64_t>(::getegid())}));
  // What this process may do: its capabilities, no_new_privs and seccomp
  // filters (a container's filter can refuse the namespaces).
  std::optional<std::string> status = readKernelFile("/proc/self/status");
  if (!status) return "";
  size_t kept = 0;
  for (std::string_view line : Split(*status, "\n")) {
    if (HasPrefix(line, "Cap") || HasPrefix(line, "NoNewPrivs:") || HasPrefix(line, "Seccomp")) {
      add("status", line);
      ++kept;
    }
  }
  if (kept == 0) return "";
  // The namespaces this process runs in: another container, another answer.
  for (const char* ns : {"user", "mnt", "pid", "net", "ipc", "uts", "cgroup"}) {
    struct stat ns_st;
    if (::stat((std::string("/proc/self/ns/") + ns).c_str(), &ns_st) != 0) return "";
    add("ns",
        Sprintf("%s %d:%d", {std::string(ns), static_cast<int64_t>(ns_st.st_dev), static_cast<int64_t>(ns_st.st_ino)}));
  }
  // The switches for unprivileged namespaces (those of the kernel in use
  // exist; a missing one is recorded as missing).
  for (const char* knob :
       {"/proc/sys/user/max_user_namespaces", "/proc/sys/user/max_mnt_namespaces", "/proc/sys/user/max_pid_namespaces",
        "/proc/sys/user/max_net_namespaces", "/proc/sys/user/max_ipc_namespaces",
        "/proc/sys/kernel/unprivileged_userns_clone", "/proc/sys/kernel/apparmor_restrict_unprivileged_userns"}) {
    std::optional<std::string> v = readKernelFile(knob);
    add(knob, v ? *v : std::string("-"));
  }
  return key;
}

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
  const UnixSocketGuard guard = unixSocketGuard();
  WrappedArgs w;
  TW_ASSIGN_OR_RETURN(w.args, bwrapArgs(plan, kSeccompFd, guard));
  w.args.insert(w.args.end(), argv.begin(), argv.end());
  if (forwardedNetwork(plan)) {
    // A missing forwarder is reported by tarnwick-sandbox-net when the
    // command starts, naming it and the setting; the command never gets the
    // host's network in its place.
    const std::string& net = sandboxNetProgram();
    if (net.empty()) return Error::New("sandbox: tarnwick-sandbox-net is not installed beside tarnwick");
    w.args.insert(w.args.begin(), {net, kNetworkForwarder, "--"});
  }
  if (!needsSocketFilter(plan, guard)) return w;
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
