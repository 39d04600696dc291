/*
 * Turns a ConfinementPlan into the bwrap arguments that stand before the command. Paths named by
 * the plan are gathered in a map, given one mode each by ruleMode, overridden where reading is
 * forbidden, and emitted parents first, leaving out mounts that would change nothing. Network,
 * seccomp and socket guard arguments follow. Paths are looked up with lstat on the way, so the
 * result fits the host as it stood at that moment.
 */
#include "sandbox/bwrap.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "base/path.h"
#include "base/strings.h"
#include "sandbox/writable_roots.h"

namespace tw::sandbox {

namespace {

// ruleMode yields the first two; kHidden is set afterwards in bwrapArgs for forbidden read roots.
enum class MountMode { kReadOnly, kWritable, kHidden };

struct Mount {
  std::string path;
  MountMode mode = MountMode::kReadOnly;
  // A pinned path gets a mount even when its mode equals the inherited one, because being a mount
  // point is what holds it in place.
  bool pin = false;
  // Decides how a hidden path is covered: an empty tmpfs for a directory, /dev/null for anything
  // else.
  bool dir = true;
};

// PathWithin for clean absolute paths, without allocating.
bool within(std::string_view root, std::string_view path) {
  if (!HasPrefix(path, root)) return false;
  // The prefix must end at a component: "/a/b" is within "/a", but "/ab" is not, since the
  // character after the prefix is 'b'. "/" needs its own case because its slash is already part of
  // the prefix.
  return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

size_t depthOf(std::string_view path) {
  return static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

// The write mode that the profile's rules, last match winning, give to path.
MountMode ruleMode(const ConfinementPlan& plan, const std::string& path) {
  MountMode mode = MountMode::kReadOnly;
  if (!plan.read_only) {
    for (const std::string& w : plan.write_allow) {
      if (within(w, path)) mode = MountMode::kWritable;
    }
  }
  for (const std::string& f : plan.forbid_write) {
    if (within(f, path)) mode = MountMode::kReadOnly;
  }
  for (const std::string& a : plan.protected_allow) {
    if (within(a, path)) mode = MountMode::kWritable;
  }
  for (const GitProtectedPath& g : plan.git_paths) {
    // A pin holds a path in place without changing its mode, so a pinned .git in a writable
    // workspace stays writable.
    if (g.pin) continue;
    if (g.tree ? within(g.path, path) : g.path == path) mode = MountMode::kReadOnly;
  }
  // Existing worktrees and modules directories are read-only but for the
  // entries that were listed.
  for (const GitGroups& group : plan.groups) {
    // With "/w/.git/worktrees/a" listed, the worktrees directory and an unlisted "b" turn
    // read-only, while "a" and what lies below it keep the mode of the earlier rules.
    auto closes = [&](const std::string& dir, const std::vector<std::string>& listed) {
      if (dir.empty() || !within(dir, path)) return false;
      return std::none_of(listed.begin(), listed.end(), [&](const std::string& l) { return within(l, path); });
    };
    if (closes(group.worktrees_dir, group.worktrees) || closes(group.modules_dir, group.modules)) {
      mode = MountMode::kReadOnly;
    }
  }
  return mode;
}

}  // namespace

Error checkMountablePaths(const std::vector<GitProtectedPath>& paths) {
  for (const GitProtectedPath& p : paths) {
    // lstat looks at the link itself, where stat would follow it. A path that does not exist
    // passes.
    struct stat st;
    if (::lstat(p.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Errorf(
          "sandbox: %s is a symbolic link, which the sandbox cannot hold in place; replace it with the directory or "
          "file it points to before commands run confined here",
          p.path);
    }
  }
  return {};
}

Result<std::vector<std::string>> bwrapArgs(const ConfinementPlan& plan, std::string_view seccomp_fd,
                                           UnixSocketGuard guard) {
  TW_TRY(checkMountablePaths(plan.git_paths));

  std::map<std::string, Mount> mounts;
  // One path named by several rules shares one entry, and a pin from any of them sticks. "/" and
  // "/dev" are left out because the fixed arguments below already mount them.
  auto add = [&](const std::string& path, bool pin) {
    struct stat st;
    if (path.empty() || path == "/" || path == "/dev" || path == "/dev/null") return;
    if (::lstat(path.c_str(), &st) != 0) return;  // nothing there to mount over
    Mount& m = mounts[path];
    m.path = path;
    m.pin = m.pin || pin;
    m.dir = S_ISDIR(st.st_mode);
  };
  if (!plan.read_only) {
    for (const std::string& w : plan.write_allow) add(w, false);
  }
  for (const std::string& f : plan.forbid_write) add(f, false);
  for (const std::string& a : plan.protected_allow) add(a, false);
  for (const GitProtectedPath& g : plan.git_paths) add(g.path, g.pin);
  for (const GitGroups& group : plan.groups) {
    add(group.worktrees_dir, false);
    add(group.modules_dir, false);
  }
  // Modes are set once the paths are gathered, and before the loop below, so that hiding overrides
  // whatever the rules gave.
  for (auto& [path, m] : mounts) m.mode = ruleMode(plan, path);
  for (const std::string& r : plan.forbid_read) {
    add(r, false);
    auto it = mounts.find(r);
    if (it != mounts.end()) it->second.mode = MountMode::kHidden;
  }

  std::vector<Mount> ordered;
  for (auto& [path, m] : mounts) {
    // Nothing is mounted inside a hidden root: it would show what it hides.
    bool hidden_above = std::any_of(plan.forbid_read.begin(), plan.forbid_read.end(), [&](const std::string& r) {
      return r != path && within(r, path) && mounts.count(r) != 0;
    });
    if (!hidden_above) ordered.push_back(m);
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const Mount& a, const Mount& b) {
    // bwrap mounts in argument order, and a parent mounted after its child would cover it. Equal
    // depths sort by path, which keeps the output stable.
    size_t da = depthOf(a.path), db = depthOf(b.path);
    return da != db ? da < db : a.path < b.path;
  });

  // The root itself is writable only when a write root is "/".
  const MountMode root_mode = ruleMode(plan, "/");
  std::vector<std::string> args = {"bwrap",
                                   "--unshare-user",
                                   "--unshare-pid",
                                   "--unshare-ipc",
                                   "--cap-drop",
                                   "ALL",
                                   "--die-with-parent",
                                   root_mode == MountMode::kWritable ? "--bind" : "--ro-bind",
                                   "/",
                                   "/",
                                   "--dev",
                                   "/dev",
                                   "--proc",
                                   "/proc"};
  if (plan.read_only) {
    // The fresh /dev is writable, /dev/shm included, so a read-only command could otherwise leave
    // files there.
    args.insert(args.end(), {"--remount-ro", "/dev"});
  }
  std::vector<const Mount*> emitted;
  for (const Mount& m : ordered) {
    // The mode a path has without a mount of its own: that of the deepest
    // emitted mount above it (the root is read-only).
    MountMode inherited = root_mode;
    size_t best = 0;
    for (const Mount* e : emitted) {
      // Parents come first in the order, so the longest emitted path containing this one is its
      // nearest mount.
      if (within(e->path, m.path) && e->path.size() >= best) {
        best = e->path.size();
        inherited = e->mode;
      }
    }
    if (!m.pin && m.mode == inherited) continue;
    switch (m.mode) {
      case MountMode::kWritable:
        args.insert(args.end(), {"--bind", m.path, m.path});
        break;
      case MountMode::kReadOnly:
        args.insert(args.end(), {"--ro-bind", m.path, m.path});
        break;
      case MountMode::kHidden:
        if (m.dir) {
          // The tmpfs hides the content; the remount makes writes fail instead of vanishing into
          // it.
          args.insert(args.end(), {"--tmpfs", m.path, "--remount-ro", m.path});
        } else {
          args.insert(args.end(), {"--ro-bind", "/dev/null", m.path});
        }
        break;
    }
    // The pointer stays valid because ordered is not changed after the sort.
    emitted.push_back(&m);
  }
  if (!plan.network) {
    args.insert(args.end(), {"--unshare-net", "--seccomp", std::string(seccomp_fd)});
  } else {
    // The forwarder's namespace (forwardedNetwork).
    if (forwardedNetwork(plan)) args.push_back("--unshare-net");
    if (guard == UnixSocketGuard::kFilter) args.insert(args.end(), {"--seccomp", std::string(seccomp_fd)});
  }
  args.push_back("--");
  if (plan.network && guard == UnixSocketGuard::kLandlock) {
    const std::string& exec = sandboxExecProgram();
    // Fails instead of going on without the guard that the caller counted on.
    if (exec.empty()) return Error::New("sandbox: tarnwick-sandbox-exec is not installed beside tarnwick");
    args.push_back(exec);
    // Sockets the command makes where it may write; a read-only command
    // makes none, so it connects to none named by a path.
    if (!plan.read_only) {
      for (const std::string& w : plan.write_allow) args.push_back(w);
    }
    args.push_back("--");
  }
  return args;
}

bool forwardedNetwork(const ConfinementPlan& plan) {
  return plan.network && !plan.host_loopback;
}

bool needsSocketFilter(const ConfinementPlan& plan, UnixSocketGuard guard) {
  // Must agree with the branches of bwrapArgs that emit --seccomp, or bwrap would be told of a
  // descriptor that nobody filled.
  return !plan.network || guard == UnixSocketGuard::kFilter;
}

}  // namespace tw::sandbox
