#pragma once

// Persistent shells: one long-lived interactive shell per session
// controller, so that consecutive shell-tool calls share the working
// directory, variables and functions. POSIX shells run on a pseudo-terminal
// and commands are typed between marker lines (protocol.h); PowerShell runs
// a bootstrap script that takes commands as frames over a local socket
// (powershell.h).
//
// A Manager is counted by its owners: Retain while in use, Release when
// done; the release that brings the count to zero seals it for good. Run
// serialises commands: at most one runs in a manager's shell at a time.
// A shell that died, timed out or was cancelled is dropped, and the next Run
// starts a fresh one (Result::reset tells the caller so).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "sandbox/shell.h"
#include "shellrun/output.h"

namespace tw::persistentshell {

// Wrapped by every refusal of a missing, sealed or unowned manager:
// "persistent shell unavailable: manager closed".
extern const Error kErrUnavailable;

struct Request {
  std::vector<std::string> argv;  // starts the interactive shell (InteractiveArgv, maybe wrapped)
  std::string dir;
  std::vector<std::string> env;  // the shell's whole environment
  int inherit_fd = -1;           // the shell's descriptor 3 (the sandbox's), kept open by the caller
  std::string command;
  Duration timeout{};  // <= 0: none
  sandbox::Shell shell;
  shellrun::ProgressWriter* progress = nullptr;  // live output; must outlive Run
};

struct Result {
  std::string output;
  int64_t exit_code = 0;
  bool exit_code_known = false;
  bool timed_out = false;
  bool canceled = false;
  bool shell_died = false;
  bool started = false;
  bool reset = false;         // the shell was dropped: the next run starts afresh
  std::string state;          // "completed", "failed", "cancelled", "timed_out"
  std::string failure_phase;  // "", "launch", "preflight", "execution", "cancellation", "timeout"
  Error err;
};

// The payload of a failed start (find it with As<StartupError>): what the
// shell printed and the cause. Text: "persistent shell startup failed;
// requested command was not run: <cause>".
struct StartupError {
  std::string output;
  Error err;
};
Error MakeStartupError(std::string output, Error cause);

class Session;

class Manager {
 public:
  explicit Manager(Clock& clock = RealClock());
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Adds an owner unless sealed.
  void Retain();
  // Removes an owner; the last one seals the manager and closes its shell.
  void Release();
  bool Sealed() const;
  // Closes the live shell and forgets a cached start-up failure (not sealing).
  void Rotate();
  void Close() { Rotate(); }
  // "started", "startupFailed", "completionMissing", "timedOut", "reset".
  std::map<std::string, uint64_t> Diagnostics() const;

  // Runs one command; every problem is reported inside the result.
  Result Run(const Context& ctx, const Request& req);

 private:
  struct SessionOrError;
  std::shared_ptr<Session> SessionFor(const Request& req, Error* err);
  void Drop(const std::shared_ptr<Session>& s);

  Clock& clock_;
  std::atomic<uint64_t> started_{0}, startup_failed_{0}, completion_missing_{0}, timed_out_{0}, reset_{0};
  std::mutex run_mu_;  // serialises Run
  mutable std::mutex mu_;
  int64_t owners_ = 0;               // guarded by mu_
  bool sealed_ = false;              // guarded by mu_
  std::shared_ptr<Session> live_;    // guarded by mu_
  Error startup_failure_;            // guarded by mu_
  std::string startup_fingerprint_;  // guarded by mu_
  MonoTime startup_failed_at_{};     // guarded by mu_
};

// A new manager, or `m` when given.
std::shared_ptr<Manager> New();
std::shared_ptr<Manager> OrNew(std::shared_ptr<Manager> m);
// Carries a manager in a context (a missing one leaves ctx unchanged).
Context WithManager(const Context& ctx, std::shared_ptr<Manager> m);
std::shared_ptr<Manager> FromContext(const Context& ctx);
// Run on a manager that may be missing: "persistent shell unavailable:
// manager is nil" with phase "launch" then.
Result RunOn(Manager* m, const Context& ctx, const Request& req);

// The argument vector that starts an interactive shell of this kind.
std::vector<std::string> InteractiveArgv(const sandbox::Shell& shell);
std::vector<std::string> InteractiveArgvForOS(sandbox::ShellKind kind, std::string_view path, std::string_view goos);

// SHA-256 (hex) over argv, dir, env and kind: what makes a shell reusable.
std::string Fingerprint(const Request& req);

}  // namespace tw::persistentshell
