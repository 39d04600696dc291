#pragma once

// Wrapping a command for confinement. When a confinement asks for enforcement and
// the platform's confinement works on this host, the command's vector is
// prefixed with the confining program: `sandbox-exec -p <profile>` on
// macOS, bubblewrap on Linux (see bwrap.h). When confinement is wanted but
// unavailable the vector comes back unwrapped and `sandboxed` false: callers
// then refuse the command with UnavailableMessage() and never run it
// unconfined.
//
// Whether the confining program works is probed once per program path and
// process (a probe that times out is not remembered); a start-up that may
// need the answer later starts the probe early with StartAvailabilityProbe,
// and whoever asks meanwhile waits for that probe's answer. Thread-safe.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "fileutil/unique_fd.h"
#include "sandbox/confinement.h"
#include "sandbox/shell.h"

namespace tw::sandbox {

// A descriptor that the wrapped command must get as its descriptor 3
// (proc::Cmd::inherit_fd): on Linux the seccomp filter bubblewrap reads.
// Each wrap has its own, read once by the one command started with it.
using InheritFd = std::shared_ptr<const fileutil::UniqueFd>;

// The descriptor number of an InheritFd, -1 for none.
inline int InheritFdNumber(const InheritFd& fd) {
  return fd ? fd->get() : -1;
}

// The result of PrepareArgs.
struct PreparedLaunch {
  std::vector<std::string> args;  // the vector to start, the confining program first when wrapped
  bool sandboxed = false;
  std::string session_temp;      // as passed in, possibly empty
  std::vector<std::string> env;  // SessionTempEnv of it
  InheritFd inherit_fd;          // descriptor 3 of the command; null for none
};

struct WrappedArgs {
  std::vector<std::string> args;
  bool sandboxed = false;
  InheritFd inherit_fd;  // descriptor 3 of the command; null for none
};

// The confining program is on the search path and passes its probe. Waits
// for a probe of the same program that is running (at most its 10 s).
bool Available();
// Starts the probe behind Available on a thread of its own, unless the
// program is not on the search path or its answer is known or coming.
// Returns at once; the first Available waits for that probe's answer.
//
// With `remember_dir` (a cache directory) a yes is also remembered there
// for later processes, and a remembered yes answers instead of the probe
// while everything it depended on that this process can see is as it was:
// the program's file, the kernel's boot, this process's credentials,
// capabilities, seccomp state and namespaces, and the kernel's switches for
// unprivileged namespaces (sandboxProbeHostKey). A no is never remembered.
// Whatever the answer, a confined command still runs only inside the
// confining program, which refuses to start it if it cannot confine it.
void StartAvailabilityProbe(std::string_view remember_dir = {});
// Forgets the answers this process holds (a running probe still answers):
// the next question is probed again, or answered by a remembered yes.
void ForgetAvailability();
// Why an enforced command will not run, and what the user can do.
std::string UnavailableMessage();

// The shell's own vector for the command, wrapped when the confinement is enforced
// and confinement is available.
WrappedArgs Command(const Shell& shell, std::string_view command, const Confinement& confinement);
// The given vector, wrapped likewise; unchanged when not wrapped.
WrappedArgs CommandArgs(const std::vector<std::string>& argv, const Confinement& confinement);
// CommandArgs with the session temporary directory made writable (when not
// empty) and its environment.
PreparedLaunch PrepareArgs(const std::vector<std::string>& argv, std::string_view session_temp,
                           const Confinement& confinement);
// The start-up vector of a persistent shell, prepared the same way.
PreparedLaunch PrepareShellArgs(const std::vector<std::string>& startup, std::string_view session_temp,
                                const Confinement& confinement);

// The confinement with its session temporary directory set when dir is not empty.
Confinement withSessionTemp(Confinement confinement, std::string_view dir);

// The probe behind Available, for one program path: cached per path unless
// it did not answer within `timeout` (10 s for Available). A caller that
// finds a probe of the path running takes that probe's answer (false when
// it timed out) instead of starting its own.
bool usableSandboxPath(const std::string& path, Duration timeout);

// The whole text of a small file (at most 64 KiB), opened with O_RDONLY,
// O_CLOEXEC and `open_flags`; nothing when it cannot be read or is larger.
std::optional<std::string> readSmallFile(const std::string& path, int open_flags);

// Platform layer (wrap_linux.cpp, wrap_darwin.cpp).
// The confining program's name, looked up on the search path.
std::string_view sandboxProgram();
// The probe's arguments after the program name.
std::vector<std::string> sandboxProbeArgs();
// What the probe's answer for `program` depends on, as one text (two texts
// are equal only while all of it is); empty when some of it cannot be read
// or the platform remembers no answer.
std::string sandboxProbeHostKey(const std::string& program);
// The wrapped vector (and its descriptor 3, if any) for an enforced confinement; fails
// when the confinement cannot be confined here (the caller then treats the command as
// not sandboxed). `sandboxed` of the result is set by the caller.
Result<WrappedArgs> platformWrap(const Confinement& confinement, const std::vector<std::string>& argv);

}  // namespace tw::sandbox
