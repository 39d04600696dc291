#pragma once

// Cmd: one child process, described before it starts and waited for after.
//
//   proc::Cmd cmd = proc::CommandContext(ctx, "git", {"status", "--short"});
//   cmd.env = secrets::ProcessEnv();
//   TW_ASSIGN_OR_RETURN(std::string out, cmd.Output());
//
// A Cmd is configured through its public fields, then started once (Start,
// Run, Output or CombinedOutput). The running child is a Process: a shared
// handle that stays valid after the Cmd is gone, so that a background task can
// keep waiting for or killing a child whose caller has moved on.
//
// Guarantees that every caller relies on:
// - The child never inherits a descriptor of this process other than its
//   three standard streams and, when asked for, descriptor 3 (every other
//   descriptor is closed in the child).
// - The child starts with default signal dispositions and an empty signal
//   mask, even when this process ignores SIGPIPE.
// - A child is signalled only while it has not been reaped: its process id
//   (and the process group of that id) cannot have been reused by then. The
//   exited child stays a zombie until Wait has drained its output, so the
//   group id stays reserved for group kills until the very end.
// - Every started child is reaped: by Wait, or, when a started Cmd is
//   destroyed without a Wait, by a background task after killing it.
// - Every child is started from one thread that lives as long as this
//   process, so that a parent-death signal (ours, or one the child sets for
//   itself, such as bubblewrap's --die-with-parent) comes when this process
//   ends, never when the thread that asked for the start ends.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "fileutil/unique_fd.h"

namespace tw::proc {

// Start of a command whose program was not found on the search path:
// "exec: \"name\": executable file not found in $PATH".
extern const Error kErrNotFound;
// Signalling a child that has already been reaped: "process already finished".
extern const Error kErrProcessDone;
// Wait of a child that exited successfully while its output was still held
// open when its wait delay ran out: "exec: WaitDelay expired before I/O complete".
extern const Error kErrWaitDelay;

// The payload of the error of a child that did not exit with status 0; find
// it with As<ExitError>(err). Its text is "exit status N" or "signal: killed"
// (the lower-cased signal description).
struct ExitError {
  int exit_code = -1;       // the exit status; -1 when a signal ended the child
  int signal = 0;           // the signal that ended the child; 0 when it exited
  std::string stderr_text;  // captured standard error, filled by Cmd::Output only
};

namespace internal {
struct ChildState;
}  // namespace internal

struct PtyProcess;
struct PtyOptions;

// A started child. Cheap to copy; all copies refer to the same child. Safe to
// use from any thread. An empty Process (not started) ignores every signal.
class Process {
 public:
  Process() = default;

  bool valid() const { return state_ != nullptr; }
  // The child's process id; 0 for an empty Process.
  pid_t Pid() const;
  // True once the child has been reaped.
  bool Reaped() const;

  // Sends sig to the child. kErrProcessDone once it has been reaped; an
  // OS error when kill(2) fails.
  Error Signal(int sig) const;
  // Sends sig to the process group whose id is the child's process id (the
  // child leads it when it was started in a new session). Same rules as Signal.
  Error SignalGroup(int sig) const;
  // Sets the child's nice value; kErrProcessDone once reaped.
  Error SetNice(int nice) const;
  // Waits for the child exactly as Cmd::Wait does. A child is waited for
  // once: by Cmd::Wait or here; a second wait fails.
  Error Wait() const;

 private:
  friend class Cmd;
  friend Result<PtyProcess> StartPty(const PtyOptions& opts);
  explicit Process(std::shared_ptr<internal::ChildState> s) : state_(std::move(s)) {}
  std::shared_ptr<internal::ChildState> state_;
};

// Where the child's standard input comes from.
class InputSpec {
 public:
  // /dev/null (the default).
  static InputSpec Null() { return InputSpec(Kind::kNull); }
  // This process's own standard input.
  static InputSpec Inherit() { return InputSpec(Kind::kInherit); }
  // The given bytes, written by Wait and then closed. A child that stops
  // reading early is not an error.
  static InputSpec Data(std::string data);
  // A descriptor the caller keeps owning; the child gets a duplicate.
  static InputSpec Fd(int fd);

 private:
  friend class Cmd;
  friend struct internal::ChildState;
  enum class Kind { kNull, kInherit, kData, kFd, kPipe };
  explicit InputSpec(Kind k) : kind_(k) {}
  Kind kind_;
  std::string data_;
  int fd_ = -1;
};

// Where the child's standard output or standard error goes.
class OutputSpec {
 public:
  // /dev/null (the default).
  static OutputSpec Null() { return OutputSpec(Kind::kNull); }
  // This process's own stream of the same number.
  static OutputSpec Inherit() { return OutputSpec(Kind::kInherit); }
  // Kept in memory; read with Cmd::Stdout / Cmd::Stderr.
  static OutputSpec Capture() { return OutputSpec(Kind::kCapture); }
  // A descriptor the caller keeps owning; the child gets a duplicate.
  static OutputSpec Fd(int fd);
  // Each piece of output is passed to fn, on the thread that runs Wait.
  static OutputSpec Func(std::function<void(std::string_view)> fn);
  // Standard error only: the same destination as standard output (into the
  // same buffer when standard output is captured), as for CombinedOutput.
  static OutputSpec SameAsStdout() { return OutputSpec(Kind::kSameAsStdout); }

 private:
  friend class Cmd;
  friend struct internal::ChildState;
  enum class Kind { kNull, kInherit, kCapture, kFd, kFunc, kSameAsStdout, kPipe };
  explicit OutputSpec(Kind k) : kind_(k) {}
  Kind kind_;
  int fd_ = -1;
  std::function<void(std::string_view)> fn_;
};

// A command, and once started the handle to its child. Movable, not
// copyable. Configure the public fields before Start; they are read there.
class Cmd {
 public:
  Cmd() = default;
  Cmd(Cmd&&) noexcept;
  Cmd& operator=(Cmd&&) noexcept;
  Cmd(const Cmd&) = delete;
  Cmd& operator=(const Cmd&) = delete;
  // A started child that nobody waited for is killed (its group too when it
  // leads one) and reaped in the background.
  ~Cmd();

  // The program file to execute (a path; see Command for the search).
  std::string path;
  // The argument vector, the program name as given first.
  std::vector<std::string> args;
  // The environment ("NAME=value" entries); absent means this process's own.
  std::optional<std::vector<std::string>> env;
  // The working directory; empty means this process's.
  std::string dir;
  InputSpec stdin_from = InputSpec::Null();
  OutputSpec stdout_to = OutputSpec::Null();
  OutputSpec stderr_to = OutputSpec::Null();
  // Start the child in a new session, as the leader of its own process group.
  bool new_session = false;
  // How long Wait keeps reading the output streams once the child has
  // exited (also after a kill). When the time runs out the streams are
  // closed and, when the child had exited with status 0, Wait returns
  // kErrWaitDelay. Zero or less waits for the streams without limit.
  // Typical cause: a process the child left running holds its output open.
  Duration wait_delay{};
  // A descriptor the child gets as its descriptor 3 (the caller keeps
  // owning it; it must stay open until Start returns); -1 for none.
  int inherit_fd = -1;
  // The signal the child receives when this process ends, however it ends
  // (SIGKILL for a command that must not outlive it); 0 for none. With
  // new_session, what the child left running in its process group is
  // killed then too (a small watcher process does it); what moved to a
  // session of its own is not reached.
  int parent_death_signal = 0;
  // With new_session: once the child has exited, and before it is reaped,
  // kill what is left of its process group (processes it started in the
  // background), so they neither outlive the command nor hold its output.
  bool kill_group_on_exit = false;
  // Run (on its own thread) when the context of CommandContext ends while
  // the child runs. Without one the child alone is killed with SIGKILL. An
  // empty result means the child was interrupted, and Wait then reports the
  // context's error when the child's own exit was successful;
  // kErrProcessDone means nothing was done; another error is reported by
  // Wait the same way, as "error sending signal to Cmd: <error>".
  std::function<Error(const Process&)> cancel;
  // When set, Start fails with it and runs nothing.
  Error err;

  // A pipe to the child's standard input / from its output. The returned
  // end belongs to the caller; call before Start. The caller must read its
  // output pipes to the end before Wait can finish.
  Result<fileutil::UniqueFd> StdinPipe();
  Result<fileutil::UniqueFd> StdoutPipe();
  Result<fileutil::UniqueFd> StderrPipe();

  // Starts the child. Fails with `err`, with the context's error when the
  // context has already ended, or with the OS error of the spawn.
  Error Start();
  // Waits for the child to exit and for its captured output and input data
  // to be transferred, then reaps it. Returns an ExitError error for an
  // unsuccessful exit. Only one Wait per Cmd.
  Error Wait();
  // Start, then Wait.
  Error Run();
  // Runs the command with standard output captured and returns it. Standard
  // error, unless directed elsewhere, is captured into the ExitError.
  Result<std::string> Output();
  // Runs the command with standard output and error captured together.
  Result<std::string> CombinedOutput();

  bool started() const { return state_ != nullptr; }
  // The child; empty before Start.
  Process process() const { return Process(state_); }
  // The context of CommandContext, or null.
  const Context* context() const { return ctx_ ? &*ctx_ : nullptr; }
  // Captured output so far (complete once Wait has returned).
  std::string Stdout() const;
  std::string Stderr() const;
  // The exit status once reaped; -1 before that and after a signal.
  int ExitCode() const;
  // The command line for messages: the path and arguments joined by blanks.
  std::string String() const;

 private:
  friend Cmd CommandContext(const Context& ctx, std::string name, std::vector<std::string> args);
  Result<fileutil::UniqueFd> MakePipe(int which);
  // Kills and reaps in the background a started child that was never waited.
  void Abandon();

  std::optional<Context> ctx_;
  // The child's ends of the pipes made by StdinPipe/StdoutPipe/StderrPipe,
  // by stream number; handed to the child and closed here at Start.
  fileutil::UniqueFd pipe_child_[3];
  std::shared_ptr<internal::ChildState> state_;
};

// A command for program `name` with arguments `args` (without the program
// name). A name without "/" is searched in the directories of this process's
// PATH (relative directories are skipped); when none holds an executable
// file of that name, the Cmd carries kErrNotFound and its Start fails.
Cmd Command(std::string name, std::vector<std::string> args);
// As Command, bound to ctx: when ctx ends while the child runs, the cancel
// hook runs. Start fails at once when ctx has already ended.
Cmd CommandContext(const Context& ctx, std::string name, std::vector<std::string> args);
// As Command. Exists for platforms that open console windows for children.
Cmd VisibleCommand(std::string name, std::vector<std::string> args);

// A child started on a new pseudo-terminal (StartPty).
struct PtyProcess {
  // The terminal's master side: reads give what the child prints, writes
  // are what it reads. Once the child and everything else holding the
  // terminal are gone, reads fail with EIO: that is the end of the stream.
  fileutil::UniqueFd master;
  // The child. It leads a new session (its process id is its process
  // group's) with the terminal as its controlling terminal. The caller
  // must Wait for it (typically on a thread of its own) so it is reaped.
  Process process;
};

struct PtyOptions {
  // The program (searched on PATH when it holds no "/") and its arguments.
  std::vector<std::string> argv;
  // The working directory; empty means this process's.
  std::string dir;
  // The environment ("NAME=value" entries); absent means this process's own.
  std::optional<std::vector<std::string>> env;
  unsigned short rows = 24;
  unsigned short cols = 80;
  // As the fields of Cmd of the same names (the child always leads its
  // own session here).
  int inherit_fd = -1;
  int parent_death_signal = 0;
};

// Starts opts.argv on a new pseudo-terminal of the given size, the
// terminal's slave side as the child's standard streams. Fails with
// "empty argv", kErrNotFound, or the OS error of opening the terminal or of
// the start ("fork/exec <path>: ..."); nothing is left running then.
Result<PtyProcess> StartPty(const PtyOptions& opts);

// The executable file for `name` on this process's PATH (or name itself
// when it contains "/"), or kErrNotFound.
Result<std::string> LookPath(std::string_view name);

}  // namespace tw::proc
