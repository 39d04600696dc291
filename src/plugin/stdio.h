#pragma once

// The stdio server endpoint: one MCP server as a child process whose
// standard output and input carry the session's messages, one per line.
// Before the child starts its executable is resolved on a PATH enriched with
// the login shell's, its environment gets private cache, state and
// temporary directories, and a confined server is wrapped in the command
// sandbox. The last 16384 bytes of its standard error are kept, masked for
// secrets, for start-up diagnostics. Closing ends the child and its whole
// process group within bounded waits.
//
// The environment and PATH operations are shared with whatever else must
// resolve a server's command exactly as a start would.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "plugin/spec.h"
#include "sandbox/wrap.h"

namespace tw {
class Context;
}  // namespace tw

namespace tw::mcpwire {
class Conn;
}  // namespace tw::mcpwire

namespace tw::plugin {

// The bytes kept of a stdio server's standard error.
inline constexpr int kStdioStderrTail = 16384;

// The last `limit` bytes written to it (all of them when limit <= 0).
// Thread-safe.
class tailBuffer {
 public:
  explicit tailBuffer(int limit) : limit_(limit) {}
  // Appends; never fails.
  void Write(std::string_view data);
  // The content as UTF-8 (a character cut at the front dropped, another
  // charset converted), white space around it removed.
  std::string String() const;
  bool cut() const;

 private:
  mutable std::mutex mu_;
  const int limit_;
  std::string buf_;   // guarded by mu_
  bool cut_ = false;  // guarded by mu_
};

// ---------------------------------------------------------------------------
// Environment lists ("NAME=value", names exact) and PATH.

// A copy of the list with every entry of the map set (setEnvValue).
std::vector<std::string> mergeEnv(std::vector<std::string> list, const std::map<std::string, std::string>& env);
// The list with the login shell's PATH in front of its own PATH entries
// (waiting for the login shell when its PATH is not known yet).
std::vector<std::string> enrichStdioShellPATH(const Context& ctx, std::vector<std::string> list);
// The same with what is known now: never waits for the login shell.
std::vector<std::string> enrichStdioShellPATHKnown(std::vector<std::string> list);
// The login shell's PATH as far as it is known now ("" when not yet).
std::string knownShellPATH();
// A bare name looked up on the list's PATH (absolute entries only).
std::optional<std::string> lookPathInEnv(std::string_view name, const std::vector<std::string>& list);
// `Dir`, else `WorkspaceRoot` when launches need approval, else "".
std::string stdioWorkingDir(const Spec& spec);

struct resolvedExecutable {
  std::string path;
  std::vector<std::string> env;  // with the enriched PATH
};
// The executable a start would run and the environment with the enriched
// PATH. A command with a path, or a bare name found on the PATH known now,
// resolves at once; only a bare name found nowhere yet waits for the login
// shell's PATH (cachedShellPATH). Errors: "stdio plugin %q: command %q not found on PATH; ..." and
// "stdio plugin %q: resolve command %q: %w".
Result<resolvedExecutable> resolveStdioExecutable(const Context& ctx, std::vector<std::string> list, const Spec& spec);

struct privateState {
  std::vector<std::string> env;
  sandbox::Confinement sandbox;  // the spec's, with the state directory as a write root
};
// With a StateDir: its cache, state and tmp directories made (0700) and
// XDG_CACHE_HOME, XDG_STATE_HOME, npm_config_cache, UV_CACHE_DIR,
// BUN_INSTALL_CACHE_DIR, TMP, TEMP and TMPDIR pointed into it.
Result<privateState> prepareMCPPrivateStateForOS(std::vector<std::string> list, std::string_view os, const Spec& spec);

// The sandbox's wrapping operation (sandbox::CommandArgs unless replaced).
using commandArgsFunc =
    std::function<sandbox::WrappedArgs(const std::vector<std::string>&, const sandbox::Confinement&)>;
// The vector wrapped for confinement; "stdio plugin %q: confined process
// requires an available sandbox backend" when the sandbox enforces but could
// not wrap (never runs the server unconfined then).
Result<sandbox::WrappedArgs> wrapConfinedCommand(std::string_view name, const std::vector<std::string>& argv,
                                                 const commandArgsFunc& command_args,
                                                 const sandbox::Confinement& confinement);

// Runs fn on a thread of its own and reports whether it finished within the
// budget; otherwise the thread is left to finish by itself.
bool waitFinishedWithinBudget(std::function<void()> fn, Duration budget);

// The login shell's PATH: the shared learner's (tool/builtin/login_path.h,
// which keeps its answers and never signals a shell), or a replaced lookup's,
// asked at most once per process (a lookup cut short by its caller's context
// is asked again by the next caller); concurrent callers wait for the one
// lookup or for their own context.
std::string cachedShellPATH(const Context& ctx);
// The learner's answer: the login shell with "-l -i -c", "-l -c" and "-c" in
// turn, each waited for at most 2 seconds, printing its PATH after a marker
// line ("__TARNWICK_PATH__=" counts).
std::string defaultStdioShellPATH(const Context& ctx);
// For tests: replaces the lookup and empties the cache (an empty function
// restores the learner). A replaced lookup is asked synchronously, also for
// what is "known now".
void setStdioShellPATHLookupForTesting(std::function<std::string(const Context&)> lookup);

// ---------------------------------------------------------------------------
// The endpoint.

class stdioTransport : public std::enable_shared_from_this<stdioTransport> {
 public:
  ~stdioTransport();
  stdioTransport(const stdioTransport&) = delete;
  stdioTransport& operator=(const stdioTransport&) = delete;

  // The child's message stream (its standard output and input).
  const std::shared_ptr<mcpwire::Conn>& conn() const { return conn_; }
  pid_t pid() const;
  // The first call waits for the child's exit and the end of its standard
  // error; later calls wait until the first has finished.
  void wait();
  // The first call closes the message stream (the child reads end of
  // input), gives the child 750 ms to exit, then kills its process group and
  // waits up to 5 s more; later calls wait until the first has finished.
  void close();
  // Kills the child's process group at once (a server that stopped
  // answering); close still reaps it.
  void kill();
  // The standard-error tail, credentials redacted; empty when nothing came.
  std::string startupStderr() const;

 private:
  friend Result<std::shared_ptr<stdioTransport>> newStdioTransport(const Context& ctx, const Spec& spec);
  struct state;
  stdioTransport();
  std::shared_ptr<state> st_;
  std::shared_ptr<mcpwire::Conn> conn_;
};

// Starts the child. When ctx ends the child (not its group) is killed.
// Errors: "stdio plugin %q: command is required", the code-graph cap, the
// resolution and confinement errors above, and the unchanged errors of
// directory creation, pipes and the start.
Result<std::shared_ptr<stdioTransport>> newStdioTransport(const Context& ctx, const Spec& spec);

// For tests: the sandbox wrapping the endpoint uses (an empty function
// restores sandbox::CommandArgs).
void setStdioCommandArgsForTesting(commandArgsFunc fn);

}  // namespace tw::plugin
