#pragma once

// The process side of an extension sidecar: the runtime section of a
// plug-in manifest turned into an executable path, an argument vector and
// an environment; the child started as the leader of a session of its own
// with pipes on its standard input and output; a bounded, secret-masked
// tail of its standard error; one message form for every failed start; and
// a stop of the child and its whole process group within fixed budgets.
// Each sidecar client owns exactly one process record (client.h); nothing
// else starts sidecars.
//
// The runtime contract is exec form: the manifest's command is the
// extension executable itself and its arguments are its argument vector; no
// shell stands between the host and the extension.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "fileutil/unique_fd.h"
#include "pluginpkg/installed.h"
#include "pluginpkg/package.h"
#include "proc/command.h"
#include "secrets/stream.h"

namespace tw::sidecar {

// The kept end of a sidecar's standard error.
inline constexpr size_t kStderrTailBytes = 16384;
// How long a child may take to exit once its input has ended, and how long
// its reaping is waited for once it was killed.
inline constexpr Duration kExitBudget = std::chrono::milliseconds(750);
inline constexpr Duration kKillBudget = std::chrono::seconds(5);

// A byte buffer that keeps only its newest `limit` bytes (all of them when
// limit is 0). Thread-safe; writes never block on a reader.
class tailBuffer {
 public:
  explicit tailBuffer(size_t limit) : limit_(limit) {}
  // Appends all of data, then drops the oldest bytes over the limit.
  // Always reports the full count.
  size_t Write(std::string_view data);
  // The kept bytes with surrounding white space trimmed.
  std::string String() const;

 private:
  const size_t limit_;
  mutable Mutex mu_{"sidecar stderr tail", LockRank::kSidecarStderrTail};
  std::string buf_;  // guarded by mu_
};

// The error of a failed start: "extension sidecar startup <stage> failed
// after <elapsed>: <masked cause>" and, with a standard-error tail,
// "; stderr: <tail>". As<startupFailure> finds it; its cause is Err.
struct startupFailure {
  std::string stage;  // "resolve", "pipes", "spawn" or "handshake"
  Duration elapsed{};
  std::string stderr_text;  // trimmed, credentials masked
  Error err;

  std::string Text() const;
};

// Nothing for no error; the error unchanged when it already is or wraps a
// startupFailure (the first stage recorded wins); else a new one of the
// trimmed stage, the time since start, the masked tail and err.
Error newStartupFailure(std::string_view stage, MonoTime start, std::string_view stderr_text, const Error& err);

// A duration as a start-up failure shows it: exact below 1 ms, else
// rounded to the millisecond, in the compact form (850µs, 1.235s, 2m5.25s).
std::string formatElapsed(Duration d);

// The executable of the runtime: its command expanded against the package
// root and trimmed; refused when empty, not absolute, or a shell.
Result<std::string> resolveRuntimeCommand(const pluginpkg::RuntimeSpec& rt, std::string_view root);

// The child's environment, one "NAME=value" per name: the host's child
// environment (secrets::ProcessEnv, so credential variables stay out), the
// manifest's env in name order over it, and TARNWICK_PLUGIN_ROOT,
// TARNWICK_PLUGIN_NAME and TARNWICK_PLUGIN_VERSION over both.
std::vector<std::string> runtimeEnv(const pluginpkg::RuntimeSpec& rt, const pluginpkg::Package& pkg,
                                    const pluginpkg::InstalledPlugin& installed);

// True when fn returned within budget; fn keeps running in the background
// otherwise.
bool waitFinishedWithinBudget(std::function<void()> fn, Duration budget);

// One started sidecar child. Thread-safe: wait, kill and close may be called
// from any thread, also several times.
class process {
 public:
  ~process();
  process(const process&) = delete;
  process& operator=(const process&) = delete;

  const std::string& PluginID() const { return plugin_id_; }
  pid_t Pid() const { return child_.Pid(); }
  // The write end of the child's standard input and the read end of its
  // standard output, handed over once (to the connection).
  fileutil::UniqueFd TakeStdin();
  fileutil::UniqueFd TakeStdout();

  // Returns once the child has been reaped and its standard error has
  // reached the tail.
  void wait() const;
  // True once wait would not block.
  bool Exited() const;
  // SIGKILL to the child's process group (to the child alone when that
  // fails); nothing once reaped.
  void kill() const;
  // Ends the child's input, waits up to 750 ms for its exit, then kills the
  // group and waits up to 5 s more. A child still not reaped goes on being
  // waited for in the background.
  void close();
  // The standard-error tail so far.
  std::string Stderr() const { return stderr_->String(); }

 private:
  friend Result<std::unique_ptr<process>> startProcess(const pluginpkg::Package& pkg,
                                                       const pluginpkg::InstalledPlugin& installed);
  process() = default;
  void closeStdin();

  std::string plugin_id_;
  proc::Cmd cmd_;
  proc::Process child_;
  fileutil::UniqueFd stdin_;
  fileutil::UniqueFd stdout_;
  // The descriptor number the connection writes the child's input to, kept
  // to end that input while the connection still owns the descriptor.
  int stdin_number_ = -1;
  std::once_flag stdin_closed_;
  std::shared_ptr<tailBuffer> stderr_;
  std::shared_ptr<secrets::Stream> stderr_mask_;
  std::shared_ptr<Notification> wait_done_ = std::make_shared<Notification>();
};

// Starts the sidecar of an installed plug-in. "plugin %q declares no
// runtime" (a plain error) without a runtime section; a startupFailure of
// stage "resolve", "pipes" or "spawn" otherwise.
Result<std::unique_ptr<process>> startProcess(const pluginpkg::Package& pkg,
                                              const pluginpkg::InstalledPlugin& installed);

}  // namespace tw::sidecar
