/*
 * Turns an installed plug-in's runtime section into a running child process and later stops it.
 * startProcess resolves the command, builds the environment, opens the pipes, routes standard
 * error through a masking stream into a bounded tail, then spawns. Failures along that path go
 * through newStartupFailure, so they share one message form. A background reaper then waits for
 * the child and fires wait_done_, the one signal that wait, Exited, kill, close and the destructor
 * consult.
 */
#include "sidecar/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <map>

#include "base/error.h"
#include "base/humanize.h"
#include "base/process_threads.h"
#include "base/strings.h"
#include "proc/group.h"
#include "secrets/redact.h"

namespace tw::sidecar {

namespace {

constexpr std::array<std::string_view, 12> kRefusedShellNames = {
    "sh", "bash", "zsh", "fish", "dash", "ksh", "cmd", "cmd.exe", "powershell", "powershell.exe", "pwsh", "pwsh.exe",
};

constexpr std::string_view kRootVariable = "${TARNWICK_PLUGIN_ROOT}";

// Compares only the last path component, lower-cased, so "/bin/Bash" becomes "bash" and is refused
// while "/opt/bash/run" becomes "run" and passes.
bool refusedShell(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string base = ToLowerASCII(slash == std::string_view::npos ? path : path.substr(slash + 1));
  for (std::string_view s : kRefusedShellNames) {
    if (base == s) return true;
  }
  return false;
}

}  // namespace

size_t tailBuffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  buf_.append(data);
  // Trimming after the append keeps the end of a chunk larger than the limit: with limit 4, "abc"
  // then "def" leaves "cdef".
  if (limit_ > 0 && buf_.size() > limit_) buf_ = buf_.substr(buf_.size() - limit_);
  return data.size();
}

std::string tailBuffer::String() const {
  std::lock_guard lock(mu_);
  // Only the returned copy is trimmed; the buffer keeps its white space, since a later write may
  // continue the line. The copy is made while the lock is held.
  return std::string(TrimSpace(buf_));
}

std::string startupFailure::Text() const {
  std::string stage_text(TrimSpace(stage));
  if (stage_text.empty()) stage_text = "unknown";
  // The cause is masked here, at rendering; stderr_text is expected to arrive masked, as
  // newStartupFailure leaves it.
  std::string text = "extension sidecar startup " + stage_text + " failed after " + formatElapsed(elapsed) + ": " +
                     secrets::RedactError(err);
  std::string_view tail = TrimSpace(stderr_text);
  if (!tail.empty()) text += "; stderr: " + std::string(tail);
  return text;
}

Error newStartupFailure(std::string_view stage, MonoTime start, std::string_view stderr_text, const Error& err) {
  if (!err) return Error();
  if (As<startupFailure>(err) != nullptr) return err;
  startupFailure f;
  f.stage = std::string(TrimSpace(stage));
  f.elapsed =
      std::max(Duration::zero(), std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start));
  f.stderr_text = secrets::RedactCredentials(TrimSpace(stderr_text));
  f.err = err;
  // Rendered before the call below because that call moves f, and argument evaluation order is not
  // fixed.
  std::string text = f.Text();
  return Error::Typed(std::move(f), std::move(text), {err});
}

std::string formatElapsed(Duration d) {
  constexpr int64_t kMilli = 1'000'000;
  int64_t ns = d.count();
  if (ns >= kMilli || ns <= -kMilli) {
    // Adding half a millisecond before the truncating division rounds to nearest: 1,234,567,890 ns
    // gives 1235 ms, while 850,000 ns never gets here. Negative values are negated first, so they
    // round by the same magnitude.
    ns = ns >= 0 ? (ns + kMilli / 2) / kMilli * kMilli : -((-ns + kMilli / 2) / kMilli * kMilli);
  }
  return FormatDuration(Duration(ns));
}

Result<std::string> resolveRuntimeCommand(const pluginpkg::RuntimeSpec& rt, std::string_view root) {
  std::string expanded(TrimSpace(pluginpkg::ExpandRuntimeCommand(rt.command, root)));
  if (expanded.empty()) return Error::New("runtime command is empty after expansion");
  if (expanded[0] != '/') {
    return Errorf(
        "runtime command %q is not an absolute path after expansion (use %s to address the installed package)",
        rt.command, kRootVariable);
  }
  // Checks the expanded path, so a shell addressed through the package root is refused too.
  if (refusedShell(expanded)) {
    return Errorf(
        "runtime command %q is a shell; the runtime contract is exec form (the command is the extension executable, "
        "args are its argv)",
        rt.command);
  }
  return expanded;
}

std::vector<std::string> runtimeEnv(const pluginpkg::RuntimeSpec& rt, const pluginpkg::Package& pkg,
                                    const pluginpkg::InstalledPlugin& installed) {
  // Order sets precedence here: later entries override earlier ones in the merge below, so the
  // TARNWICK_ values must be pushed last or a manifest could replace them.
  std::vector<std::string> env = secrets::ProcessEnv();
  std::string version(TrimSpace(installed.version));
  if (version.empty()) version = std::string(TrimSpace(pkg.manifest.version));
  // std::map: the manifest's entries in name order.
  for (const auto& [name, value] : rt.env) env.push_back(name + "=" + value);
  env.push_back("TARNWICK_PLUGIN_ROOT=" + pkg.root);
  env.push_back("TARNWICK_PLUGIN_NAME=" + installed.name);
  env.push_back("TARNWICK_PLUGIN_VERSION=" + version);
  // One entry per name, the last one listed winning, in the place of the
  // first.
  std::vector<std::string> out;
  out.reserve(env.size());
  std::map<std::string, size_t, std::less<>> at;
  for (std::string& entry : env) {
    const size_t eq = entry.find('=');
    // Without an '=', find returns npos and the whole entry serves as the name.
    std::string name = entry.substr(0, eq);
    auto it = at.find(name);
    if (it != at.end()) {
      // For example, A=1, B=2, A=3 comes out as A=3, B=2.
      out[it->second] = std::move(entry);
    } else {
      at.emplace(std::move(name), out.size());
      out.push_back(std::move(entry));
    }
  }
  return out;
}

bool waitFinishedWithinBudget(std::function<void()> fn, Duration budget) {
  // Shared with the thread, because fn may finish after this function has timed out and returned.
  // Whatever fn refers to must live that long as well.
  auto done = std::make_shared<Notification>();
  GoProcessThread([fn = std::move(fn), done] {
    fn();
    done->Notify();
  });
  return done->WaitFor(budget);
}

process::~process() {
  // A child that is still running when its record goes is stopped; the
  // waiter task reaps it.
  if (child_.valid() && !wait_done_->HasBeenNotified()) proc::KillTree(child_);
}

fileutil::UniqueFd process::TakeStdin() {
  return std::move(stdin_);
}

fileutil::UniqueFd process::TakeStdout() {
  return std::move(stdout_);
}

void process::wait() const {
  // Without a started child no reaper exists to notify, so waiting would never end.
  if (child_.valid()) wait_done_->Wait();
}

bool process::Exited() const {
  return !child_.valid() || wait_done_->HasBeenNotified();
}

void process::kill() const {
  if (child_.valid() && !wait_done_->HasBeenNotified()) proc::KillTree(child_);
}

void process::closeStdin() {
  // Runs once however often close is called, so the descriptor number is not touched again by
  // later calls.
  std::call_once(stdin_closed_, [this] {
    if (stdin_.valid()) {
      stdin_.Reset();
      return;
    }
    if (stdin_number_ < 0) return;
    // The connection owns the descriptor and closes it when it goes; the
    // pipe is ended now by putting /dev/null in its place, so the number
    // stays the connection's and is never reused under it.
    fileutil::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    // dup3 closes the pipe end and installs the replacement in one step. Close-on-exec is passed
    // again because a duplicate does not inherit it.
    if (null.valid()) (void)::dup3(null.get(), stdin_number_, O_CLOEXEC);
  });
}

void process::close() {
  closeStdin();
  if (!child_.valid()) return;
  auto done = wait_done_;
  // A child that exits on end of input is never signalled; otherwise the two budgets add up to at
  // most about 5.75 s.
  if (done->WaitFor(kExitBudget)) return;
  kill();
  (void)done->WaitFor(kKillBudget);
}

Result<std::unique_ptr<process>> startProcess(const pluginpkg::Package& pkg,
                                              const pluginpkg::InstalledPlugin& installed) {
  const MonoTime start = std::chrono::steady_clock::now();
  if (!pkg.manifest.runtime) return Errorf("plugin %q declares no runtime", installed.name);
  const pluginpkg::RuntimeSpec& rt = *pkg.manifest.runtime;
  Result<std::string> path = resolveRuntimeCommand(rt, pkg.root);
  if (!path.ok()) return newStartupFailure("resolve", start, "", path.error());

  std::unique_ptr<process> p(new process());
  p->plugin_id_ = installed.name;
  p->cmd_.path = *path;
  // The path is also argv[0]; the manifest's arguments follow it.
  p->cmd_.args.push_back(*path);
  p->cmd_.args.insert(p->cmd_.args.end(), rt.args.begin(), rt.args.end());
  p->cmd_.env = runtimeEnv(rt, pkg, installed);

  Result<fileutil::UniqueFd> in = p->cmd_.StdinPipe();
  if (!in.ok()) return newStartupFailure("pipes", start, "", in.error());
  Result<fileutil::UniqueFd> out = p->cmd_.StdoutPipe();
  if (!out.ok()) return newStartupFailure("pipes", start, "", out.error());
  p->stdin_ = std::move(*in);
  p->stdout_ = std::move(*out);

  p->stderr_ = std::make_shared<tailBuffer>(kStderrTailBytes);
  std::shared_ptr<tailBuffer> tail = p->stderr_;
  // The callbacks capture the shared tail and mask rather than the process record, since the
  // reaper can outlive that record.
  p->stderr_mask_ = std::make_shared<secrets::Stream>([tail](std::string_view masked) {
    tail->Write(masked);
    return Error();
  });
  std::shared_ptr<secrets::Stream> mask = p->stderr_mask_;
  p->cmd_.stderr_to = proc::OutputSpec::Func([mask](std::string_view piece) { (void)mask->Write(piece); });
  proc::SetProcessGroupKill(p->cmd_);
  // What the sidecar leaves running in its group ends with it, and nothing
  // of it outlives the host.
  p->cmd_.kill_group_on_exit = true;
  p->cmd_.parent_death_signal = SIGKILL;
  // A process that moved out of the group and holds standard error open
  // keeps the reaping no longer than this.
  p->cmd_.wait_delay = kKillBudget;

  // On failure p is dropped with no valid child, so its destructor has nothing to kill.
  if (Error err = p->cmd_.Start()) return newStartupFailure("spawn", start, tail->String(), err);
  p->child_ = p->cmd_.process();
  // Must be read before TakeStdin empties stdin_; closeStdin needs the number afterwards.
  p->stdin_number_ = p->stdin_.get();
  // The reaper runs from the start: it also reads standard error, so a
  // sidecar that writes much there never stalls on it.
  GoProcessThread([child = p->child_, mask, done = p->wait_done_] {
    (void)child.Wait();
    (void)mask->Flush();
    // Notify comes after the flush, so whoever wakes from wait finds the complete tail.
    done->Notify();
  });
  return p;
}

}  // namespace tw::sidecar
