/*
 * Resolves, prepares, starts and ends one server process, and learns the login shell's PATH that
 * the resolution may need. A start merges the environment, finds the executable, adds the private
 * directories, wraps the command if it is confined, and then spawns it with pipes. Standard error
 * flows through the secret mask into the tail buffer, read by a waiter thread that also reaps the
 * child and then raises a notification. Closing, waiting and killing all go by that notification,
 * so it must come after everything else the waiter does.
 */
#include "plugin/stdio.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <thread>

#include "base/context.h"
#include "base/path.h"
#include "base/process_threads.h"
#include "base/strings.h"
#include "base/sync.h"
#include "fileutil/unique_fd.h"
#include "mcpwire/conn.h"
#include "plugin/overrides.h"
#include "proc/command.h"
#include "proc/group.h"
#include "sandbox/shell.h"
#include "secrets/redact.h"
#include "secrets/stream.h"
#include "textenc/textenc.h"
#include "tool/builtin/shell_env.h"

namespace tw::plugin {

namespace builtin = tool::builtin;

// ---------------------------------------------------------------------------
// Tail buffer.

void tailBuffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  buf_.append(data);
  if (limit_ > 0 && buf_.size() > static_cast<size_t>(limit_)) {
    // Cuts from the front after appending: with a limit of 16384, 16000 bytes held and 1000 new
    // ones make 17000, so the oldest 616 go. A single write above the limit keeps only its own
    // end.
    buf_.erase(0, buf_.size() - static_cast<size_t>(limit_));
    cut_ = true;
  }
}

// Decodes on reading, not on writing, because a character may be split between two writes. The cut
// flag tells the decoder that the first bytes may be the rest of a broken character.
std::string tailBuffer::String() const {
  std::lock_guard lock(mu_);
  textenc::Cut c;
  c.start = cut_;
  return std::string(TrimSpace(textenc::DecodeOutput(buf_, c)));
}

bool tailBuffer::cut() const {
  std::lock_guard lock(mu_);
  return cut_;
}

// ---------------------------------------------------------------------------
// Environment and PATH.

std::vector<std::string> mergeEnv(std::vector<std::string> list, const std::map<std::string, std::string>& env) {
  // Entries of the map replace those of the same name in the list, so a spec's environment wins
  // over the process's.
  for (const auto& [name, value] : env) list = builtin::setEnvValue(list, name, value);
  return list;
}

namespace {

// One lookup's answer, used only while a replacement is set. Either done holds with a value, or
// inflight marks the one caller now asking, or the next caller starts the lookup.
struct shellPATHCache {
  std::mutex mu;
  bool done = false;                       // guarded by mu
  std::string value;                       // guarded by mu
  std::shared_ptr<Notification> inflight;  // guarded by mu
  // A test's replacement; empty: the shared login-PATH learner, which keeps
  // its own answers.
  std::function<std::string(const Context&)> lookup;  // guarded by mu
};

shellPATHCache& pathCache() {
  // Never destroyed, so a thread still running while the process exits can use the mutex.
  static auto* c = new shellPATHCache();
  return *c;
}

// A backslash counts too, so a command such as "a\b" is taken as a path and not searched on PATH.
bool hasPathSeparator(std::string_view s) {
  return s.find('/') != std::string_view::npos || s.find('\\') != std::string_view::npos;
}

std::mutex command_args_mu;
commandArgsFunc command_args_override;  // guarded by command_args_mu

sandbox::WrappedArgs commandArgs(const std::vector<std::string>& argv, const sandbox::Confinement& c) {
  commandArgsFunc fn;
  {
    std::lock_guard lock(command_args_mu);
    // Copied under the lock and called outside it, so a slow replacement does not hold up others
    // and may itself set a new one.
    fn = command_args_override;
  }
  return fn ? fn(argv, c) : sandbox::CommandArgs(argv, c);
}

// Creates each level in turn and expects an absolute path, since every part is put behind a slash.
// Directories that exist already keep their mode.
Error mkdirAll0700(const std::string& dir) {
  std::string path;
  for (const std::string& part : Split(dir, "/")) {
    path += "/";
    path += part;
    if (part.empty()) continue;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("mkdir", path, errno);
  }
  // EEXIST also comes back when the last part is a plain file, so the result is checked; a link to
  // a directory passes.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return ErrnoError("mkdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return ErrnoError("mkdir", dir, ENOTDIR);
  return Error();
}

}  // namespace

std::string defaultStdioShellPATH(const Context& ctx) {
  return builtin::LearnLoginPATH(ctx, builtin::loginShell()).path;
}

void setStdioShellPATHLookupForTesting(std::function<std::string(const Context&)> lookup) {
  shellPATHCache& c = pathCache();
  std::lock_guard lock(c.mu);
  c.lookup = std::move(lookup);
  c.done = false;
  c.value.clear();
}

// The first caller runs the lookup and the others wait for its signal, then go round the loop
// again: they find the stored value, or one of them becomes the next to ask.
std::string cachedShellPATH(const Context& ctx) {
  shellPATHCache& c = pathCache();
  for (;;) {
    std::unique_lock lock(c.mu);
    if (!c.lookup) {
      lock.unlock();
      return defaultStdioShellPATH(ctx);
    }
    if (c.done) return c.value;
    if (!c.inflight) {
      auto signal = std::make_shared<Notification>();
      c.inflight = signal;
      // The lookup runs without the lock; otherwise later callers would block on the mutex, where
      // the end of their own context could not release them.
      auto lookup = c.lookup;
      lock.unlock();
      std::string value = lookup(ctx);
      lock.lock();
      c.inflight.reset();
      // An empty answer under an ended context says nothing about the shell, so it is not stored.
      // An empty answer under a live context is stored as final.
      if (!value.empty() || !ctx.Done()) {
        c.value = value;
        c.done = true;
      }
      lock.unlock();
      // Comes after inflight is cleared and the value stored, so a woken caller never finds the
      // finished lookup still marked as running.
      signal->Notify();
      return value;
    }
    std::shared_ptr<Notification> signal = c.inflight;
    lock.unlock();
    if (signal->Wait(ctx)) return "";
  }
}

std::string knownShellPATH() {
  {
    shellPATHCache& c = pathCache();
    std::unique_lock lock(c.mu);
    if (c.lookup) {
      // cachedShellPATH takes the same mutex, which is not recursive, so it must be released
      // first.
      lock.unlock();
      return cachedShellPATH(Background());
    }
  }
  return builtin::KnownLoginPATH(builtin::loginShell()).value_or("");
}

namespace {

// Leaves the list untouched when the login PATH is blank or adds nothing.
std::vector<std::string> withShellPATH(std::vector<std::string> list, std::string_view login) {
  const std::string current = builtin::envValue(list, "PATH").first;
  const std::string shell(TrimSpace(login));
  if (shell.empty()) return list;
  std::string merged = builtin::mergePathLists(shell, current);
  if (merged == current) return list;
  return builtin::setEnvValue(list, "PATH", merged);
}

}  // namespace

std::vector<std::string> enrichStdioShellPATH(const Context& ctx, std::vector<std::string> list) {
  return withShellPATH(std::move(list), cachedShellPATH(ctx));
}

std::vector<std::string> enrichStdioShellPATHKnown(std::vector<std::string> list) {
  return withShellPATH(std::move(list), knownShellPATH());
}

std::optional<std::string> lookPathInEnv(std::string_view name, const std::vector<std::string>& list) {
  const std::string path = builtin::envValue(list, "PATH").first;
  if (path.empty()) return std::nullopt;
  for (const std::string& dir : Split(path, ":")) {
    // Relative and empty entries would make the result depend on the current directory. With PATH
    // "bin::/usr/bin" only /usr/bin is searched.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = JoinPath(dir, name);
    if (builtin::isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

// Both the resolution of a relative command and the child's start use this answer, so the two
// agree on the directory.
std::string stdioWorkingDir(const Spec& spec) {
  if (!spec.Dir.empty()) return spec.Dir;
  if (spec.RequireLaunchApproval) return spec.WorkspaceRoot;
  return "";
}

Result<resolvedExecutable> resolveStdioExecutable(const Context& ctx, std::vector<std::string> list, const Spec& spec) {
  const std::string& command = spec.Command;
  // A command that resolves with what is known now starts at once; only one
  // that does not waits for the login shell's PATH.
  std::vector<std::string> known = enrichStdioShellPATHKnown(list);
  if (!hasPathSeparator(command)) {
    std::optional<std::string> found = lookPathInEnv(command, known);
    if (found) return resolvedExecutable{*found, std::move(known)};
    // The list is still the caller's own, since the known PATH went into a copy; the login PATH is
    // therefore merged once.
    list = enrichStdioShellPATH(ctx, std::move(list));
    found = lookPathInEnv(command, list);
    if (!found) {
      return Errorf(
          "stdio plugin %q: command %q not found on PATH; GUI launches and non-interactive sessions may not "
          "inherit your shell PATH. Use an absolute command path or set PATH in the MCP server env. PATH=%q",
          {spec.Name, command, builtin::envValue(list, "PATH").first});
    }
    return resolvedExecutable{*found, std::move(list)};
  }
  // A command with a separator is not checked for existence here; a missing file shows up only
  // when the child starts.
  list = std::move(known);
  if (HasPrefix(command, "/")) return resolvedExecutable{command, std::move(list)};
  std::string path = command;
  // With the working directory "/w", the command "./bin/srv" becomes "/w/bin/srv". Without a
  // working directory the process's current one is used below.
  if (std::string dir = stdioWorkingDir(spec); !dir.empty()) path = JoinPath(dir, path);
  if (!IsAbs(path)) {
    std::string cwd(4096, '\0');
    if (!::getcwd(cwd.data(), cwd.size())) {
      return Errorf("stdio plugin %q: resolve command %q: %w", {spec.Name, command, ErrnoError("getwd", "", errno)});
    }
    // Drops the unused zero bytes, which would otherwise stay in the joined path.
    cwd.resize(std::strlen(cwd.c_str()));
    path = JoinPath(cwd, path);
  }
  return resolvedExecutable{CleanPath(path), std::move(list)};
}

Result<privateState> prepareMCPPrivateStateForOS(std::vector<std::string> list, std::string_view os, const Spec& spec) {
  const std::string dir(TrimSpace(spec.StateDir));
  if (dir.empty()) return privateState{std::move(list), spec.Sandbox};
  TW_TRY(mkdirAll0700(dir));
  const bool windows = os == "windows";
  const std::string cache = JoinPath(dir, "cache");
  const std::string state = JoinPath(dir, "state");
  const std::string tmp = JoinPath(dir, "tmp");
  TW_TRY(mkdirAll0700(cache));
  TW_TRY(mkdirAll0700(state));
  if (!windows) TW_TRY(mkdirAll0700(tmp));
  // These values are set after the spec's environment was merged, so they replace variables of the
  // same name given there. The npm, uv and bun directories are only named, not created here.
  const std::pair<const char*, std::string> vars[] = {
      {"XDG_CACHE_HOME", cache},
      {"XDG_STATE_HOME", state},
      {"npm_config_cache", JoinPath(cache, "npm")},
      {"UV_CACHE_DIR", JoinPath(cache, "uv")},
      {"BUN_INSTALL_CACHE_DIR", JoinPath(cache, "bun")},
  };
  for (const auto& [name, value] : vars) list = builtin::setEnvValue(list, name, value);
  if (!windows) {
    for (const char* name : {"TMP", "TEMP", "TMPDIR"}) list = builtin::setEnvValue(list, name, tmp);
  }
  privateState out{std::move(list), spec.Sandbox};
  // Goes into a copy of the spec's confinement, so that a confined server may write where its
  // environment now points.
  out.sandbox.write_roots.push_back(dir);
  return out;
}

Result<sandbox::WrappedArgs> wrapConfinedCommand(std::string_view name, const std::vector<std::string>& argv,
                                                 const commandArgsFunc& command_args,
                                                 const sandbox::Confinement& confinement) {
  sandbox::WrappedArgs wrapped = command_args(argv, confinement);
  if (confinement.Enforce() && !wrapped.sandboxed) {
    return Errorf("stdio plugin %q: confined process requires an available sandbox backend", {name});
  }
  return wrapped;
}

bool waitFinishedWithinBudget(std::function<void()> fn, Duration budget) {
  // Shared with the thread because that thread may outlive this call; fn must likewise own
  // whatever it uses, as it can still run after false is returned.
  auto done = std::make_shared<Notification>();
  GoProcessThread([fn = std::move(fn), done] {
    fn();
    done->Notify();
  });
  return done->WaitFor(budget);
}

void setStdioCommandArgsForTesting(commandArgsFunc fn) {
  std::lock_guard lock(command_args_mu);
  command_args_override = std::move(fn);
}

// ---------------------------------------------------------------------------
// The endpoint.

struct stdioTransport::state {
  std::string name;
  proc::Cmd cmd;
  proc::Process process;
  std::shared_ptr<tailBuffer> tail = std::make_shared<tailBuffer>(kStdioStderrTail);
  std::shared_ptr<secrets::Stream> mask;
  // Empty unless the spec took a code-graph slot.
  std::function<void()> release_slot;
  // Raised by the waiter thread once the child has exited, its standard
  // error has ended and the mask has been flushed.
  std::shared_ptr<Notification> exited = std::make_shared<Notification>();
  std::thread waiter;
  std::once_flag close_once;
};

stdioTransport::stdioTransport() : st_(std::make_shared<state>()) {}

stdioTransport::~stdioTransport() {
  close();
  if (st_->waiter.joinable()) {
    if (st_->exited->HasBeenNotified()) {
      // Does not block for long, since raising the notification is the waiter's last step.
      st_->waiter.join();
    } else {
      // A child that survived its group kill; its waiter ends with it, and
      // the process joins it.
      AdoptProcessThread(std::move(st_->waiter));
    }
  }
}

pid_t stdioTransport::pid() const {
  return st_->process.Pid();
}

void stdioTransport::wait() {
  // Without a started child there is no waiter to raise the notification, and the wait would never
  // end.
  if (st_->process.valid()) st_->exited->Wait();
}

void stdioTransport::close() {
  std::call_once(st_->close_once, [this] {
    // Comes first because end of input is the server's request to leave by itself; the kill
    // follows only after 750 ms without an exit.
    if (conn_) conn_->Close();
    if (st_->process.valid()) {
      if (!st_->exited->WaitFor(std::chrono::milliseconds(750))) {
        proc::KillTree(st_->process);
        (void)st_->exited->WaitFor(std::chrono::seconds(5));
      }
    }
    // Given back after the bounded waits, so a slot normally stays taken while its child lives,
    // and also when the start failed before there was a child.
    if (st_->release_slot) st_->release_slot();
  });
}

void stdioTransport::kill() {
  // Stays outside close_once, so it can act while another thread waits in close. A child already
  // reaped is skipped, as its process id may have been given to another process.
  if (st_->process.valid() && !st_->exited->HasBeenNotified()) proc::KillTree(st_->process);
}

std::string stdioTransport::startupStderr() const {
  std::string text = st_->tail->String();
  // This pass sees the whole text at once, in addition to the mask that was applied as the pieces
  // arrived.
  return text.empty() ? text : secrets::RedactCredentials(text);
}

Result<std::shared_ptr<stdioTransport>> newStdioTransport(const Context& ctx, const Spec& spec) {
  if (TrimSpace(spec.Command).empty()) return Errorf("stdio plugin %q: command is required", {spec.Name});
  // Uses new because the constructor is private, out of reach of make_shared. It is created before
  // anything can fail so that its destructor cleans up on each early return.
  std::shared_ptr<stdioTransport> t(new stdioTransport());
  stdioTransport::state& st = *t->st_;
  st.name = spec.Name;
  if (isCodeGraphSpecName(spec.Name)) {
    TW_ASSIGN_OR_RETURN(st.release_slot, acquireCodeGraphSlot());
  }
  // From here on a failure gives the slot back: the transport's close does.
  std::vector<std::string> env = mergeEnv(secrets::ProcessEnv(), spec.Env);
  // The environment is merged before this, so a PATH set in the spec takes part in the search.
  TW_ASSIGN_OR_RETURN(resolvedExecutable exe, resolveStdioExecutable(ctx, std::move(env), spec));
  TW_ASSIGN_OR_RETURN(privateState priv, prepareMCPPrivateStateForOS(std::move(exe.env), sandbox::SystemName(), spec));

  std::vector<std::string> argv{exe.path};
  // LaunchArgs, when present, replace Args as a whole, even with an empty list.
  const std::vector<std::string>& args = spec.LaunchArgs ? *spec.LaunchArgs : spec.Args;
  argv.insert(argv.end(), args.begin(), args.end());
  // Declared outside the block so that it lives past Start, which relies on the descriptor number
  // taken from it below.
  sandbox::InheritFd inherit;
  if (ResolvedProcessMode(spec) == kProcessModeConfined) {
    priv.sandbox.minimal_writes = true;
    TW_ASSIGN_OR_RETURN(sandbox::WrappedArgs wrapped, wrapConfinedCommand(spec.Name, argv, commandArgs, priv.sandbox));
    argv = std::move(wrapped.args);
    inherit = std::move(wrapped.inherit_fd);
  }

  // For a confined server this is the front of the wrapped vector, not necessarily the server's
  // own executable.
  std::string program = argv.front();
  st.cmd = proc::CommandContext(ctx, program, std::vector<std::string>(argv.begin() + 1, argv.end()));
  st.cmd.env = std::move(priv.env);
  st.cmd.dir = stdioWorkingDir(spec);
  st.cmd.inherit_fd = sandbox::InheritFdNumber(inherit);
  st.cmd.parent_death_signal = SIGKILL;
  // Once the child has exited, a process it left holding standard error
  // keeps the waiter no longer than this.
  st.cmd.wait_delay = std::chrono::seconds(5);
  // Nothing the server started in its group outlives it.
  st.cmd.kill_group_on_exit = true;

  std::shared_ptr<tailBuffer> tail = st.tail;
  StderrWriter extra = spec.Stderr;
  // Captures the tail and the extra writer, not the state: the state owns the mask, and a
  // reference back would keep both alive for ever.
  st.mask = std::make_shared<secrets::Stream>([tail, extra](std::string_view masked) {
    tail->Write(masked);
    if (extra) extra(masked);
    return Error();
  });
  std::shared_ptr<secrets::Stream> mask = st.mask;
  st.cmd.stderr_to = proc::OutputSpec::Func([mask](std::string_view piece) { (void)mask->Write(piece); });
  TW_ASSIGN_OR_RETURN(fileutil::UniqueFd to_child, st.cmd.StdinPipe());
  TW_ASSIGN_OR_RETURN(fileutil::UniqueFd from_child, st.cmd.StdoutPipe());
  proc::SetProcessGroupKill(st.cmd);
  // On failure the process is not set, so the close run by the destructor skips the waits and only
  // gives back the slot.
  TW_TRY(st.cmd.Start());
  st.process = st.cmd.process();
  if (spec.LowPriority) proc::LowPriorityStarted(st.cmd);
  mcpwire::StdioConnOptions conn_opts;
  conn_opts.server = spec.Name;
  // Zero or a negative value leaves the connection's default limit in place.
  if (spec.MaxMessageBytes > 0) conn_opts.max_message = spec.MaxMessageBytes;
  t->conn_ = mcpwire::NewStdioConn(std::move(from_child), std::move(to_child), std::move(conn_opts));

  // The child's standard error is read, and the child reaped, by Wait on a
  // thread of its own, so that a server that writes much to it never stalls.
  st.waiter = std::thread([process = st.process, mask, exited = st.exited] {
    (void)process.Wait();
    (void)mask->Flush();
    // Raised after the flush, so whoever has waited for the exit finds in the tail also the text
    // the mask was still holding back.
    exited->Notify();
  });
  return t;
}

}  // namespace tw::plugin
