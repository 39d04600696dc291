#pragma once

// The bubblewrap rendering of a ConfinementPlan: the same decisions as the
// Seatbelt profile, expressed as mounts over a read-only view of the host.
//
//   bwrap --unshare-user --unshare-pid --unshare-ipc --cap-drop ALL --die-with-parent
//         --ro-bind / / --dev /dev --proc /proc
//         (--bind / / when "/" itself is a write root)
//         [--remount-ro /dev]             read-only confinements
//         <mounts, shallow first>
//         [--unshare-net --seccomp FD]    without network
//         [--seccomp FD]                  with network, where Landlock cannot guard sockets
//         -- [tarnwick-sandbox-exec <writable roots> --] <command>
//
// Each mount point gets the mode that the profile's last-match-wins rules
// give it: --bind for writable roots, re-allowed directories and pinned
// paths (a mount point cannot be unlinked or replaced), --ro-bind for
// protected roots and git files and trees, --tmpfs + --remount-ro (or a
// read-only /dev/null over a file) for forbidden read roots. What a mount
// cannot express is closed conservatively: existing "worktrees" and
// "modules" directories are read-only with each listed entry re-opened
// writable (its config, commondir and hooks still read-only), and a pinned
// or protected path that is a symbolic link refuses the launch.
//
// The command sees only its own processes (a process namespace with its own
// /proc) and its own System V IPC objects, so it can neither read the command
// lines of host processes nor signal them, nor attach to host shared memory.
// bwrap's init is the namespace's first process: when the command exits (or
// bwrap goes, --die-with-parent), everything the command left running in
// the namespace is killed with it.
//
// Without network the command gets its own empty network namespace, and a
// seccomp filter refuses socket(AF_UNIX, ...), because sockets named by path
// are outside the network namespace's reach, and io_uring_setup, through
// which sockets can be opened without that system call.
//
// With network the command gets a network namespace of its own whose one
// interface (tap0) is carried out by slirp4netns, a user-mode forwarder that
// opens ordinary sockets of the host for the command's connections (IPv4
// and IPv6) and whose mapping of the gateway to the host's loopback is
// switched off: the command reaches the network (package registries,
// downloads) but no service that listens on the host's loopback (127.0.0.1,
// ::1), whose addresses in its namespace are its own, and no service that
// listens on every address through an address of the host's interfaces,
// which are routed nowhere in the namespace. tarnwick-sandbox-net runs in
// front of bubblewrap:
//
//   tarnwick-sandbox-net slirp4netns -- bwrap ... --unshare-net ... -- <command>
//
// It holds the command back until the forwarder's interface is up with its
// addresses and routes, points the command's resolv.conf at the forwarder's
// DNS address where the host's resolver is on the host (127.0.0.53), and
// refuses to run the command (status 126, the cause and the setting named)
// when the forwarder cannot start or /dev/net/tun is closed to the user.
// With [sandbox] host_loopback = true the command keeps the host's own
// network instead, its loopback included.
//
// Either way the command gets no Unix socket of the host: a session bus, an agent, a container daemon or a
// terminal multiplexer would run whatever the command asks outside the
// sandbox. bubblewrap starts tarnwick-sandbox-exec, which restricts itself
// with Landlock (after the mounts, which Landlock forbids) so that a socket
// named by a path connects only beneath the writable roots and no abstract
// socket made outside the sandbox connects at all; sockets the command makes
// in its workspace work. Where the kernel lacks those Landlock rights, or the
// program is missing, the seccomp filter of the network-less case refuses
// socket(AF_UNIX, ...) and io_uring_setup instead: the host's sockets stay
// out of reach, and so do the command's own (socketpair still works).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sandbox/profile.h"

namespace tw::sandbox {

// How a command with the network on is kept from the host's Unix sockets.
enum class UnixSocketGuard {
  kLandlock,  // tarnwick-sandbox-exec: path sockets beneath the writable roots, no abstract ones
  kFilter,    // the seccomp filter: no socket(AF_UNIX, ...) and no io_uring at all
};

// The guard of this host: Landlock when the kernel has both rights and
// tarnwick-sandbox-exec is found, else the filter. Decided once per process.
UnixSocketGuard unixSocketGuard();
// Makes unixSocketGuard answer `guard` (tests of the fallback); nullopt
// gives the host's answer back.
void setUnixSocketGuardForTest(std::optional<UnixSocketGuard> guard);
// tarnwick-sandbox-exec beside the running program, else the one this tree
// built; empty when neither is there.
const std::string& sandboxExecProgram();
// Whether the kernel's Landlock can confine Unix sockets (both rights).
bool landlockGuardsUnixSockets();

// The bwrap arguments (program name first, up to and including the "--"
// that the command's own vector follows) for the plan. `seccomp_fd` is the
// descriptor number that will hold the filter when the plan has no network
// or the guard is the filter. Fails when a protected path is a symbolic link,
// and when the guard is Landlock but tarnwick-sandbox-exec is not found.
Result<std::vector<std::string>> bwrapArgs(const ConfinementPlan& plan, std::string_view seccomp_fd,
                                           UnixSocketGuard guard = UnixSocketGuard::kLandlock);
// Whether the plan's network is the forwarder's: a network namespace of the
// command's own (--unshare-net) whose outside traffic slirp4netns carries,
// started by tarnwick-sandbox-net in front of bubblewrap (the network on,
// host_loopback off).
bool forwardedNetwork(const ConfinementPlan& plan);
// tarnwick-sandbox-net beside the running program, else the one this tree
// built; empty when neither is there.
const std::string& sandboxNetProgram();
// The forwarder tarnwick-sandbox-net starts, looked up on the search path.
inline constexpr const char* kNetworkForwarder = "slirp4netns";

// Whether bwrapArgs hands a seccomp filter over for the plan and guard.
bool needsSocketFilter(const ConfinementPlan& plan, UnixSocketGuard guard);

// "sandbox: <path> is a symbolic link ..." when one of the paths that a
// mount has to hold in place is a symbolic link.
Error checkMountablePaths(const std::vector<GitProtectedPath>& paths);

// The classic BPF program (struct sock_filter array, native byte order)
// that makes socket(AF_UNIX, ...) and io_uring_setup fail with EACCES and lets everything else
// through; foreign system-call ABIs are refused whole. Empty where the
// architecture is not supported.
std::string unixSocketFilter();

}  // namespace tw::sandbox
