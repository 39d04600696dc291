/*
 * Runs one shell command for the agent and reports its output together with a record of how the
 * run went. BashTool holds fixed options and passes each call to runBashCall, which checks the
 * arguments, prepares a confined launch and then picks one route: a client terminal, the
 * persistent shell, a background job or a fresh foreground process. The routes share one
 * callState, whose record they fill in. For confined runs that may write, git state is captured
 * before the command and compared afterwards, so preparation has to come before any route that
 * uses the sandbox.
 */
#include "tool/builtin/bash.h"

#include <algorithm>
#include <chrono>

#include "base/humanize.h"
#include "base/path.h"
#include "base/strings.h"
#include "event/event.h"
#include "persistentshell/manager.h"
#include "proc/group.h"
#include "sandbox/git_metadata.h"
#include "sandbox/wrap.h"
#include "sandbox/writable_roots.h"
#include "secrets/redact.h"
#include "shellparse/shellparse.h"
#include "shellparse/syntax.h"
#include "shellrun/foreground.h"
#include "shellrun/output.h"
#include "tool/bindings.h"
#include "tool/builtin/bash_internal.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/shell_env.h"
#include "tool/builtin/writer.h"

namespace tw::tool::builtin {

namespace {

constexpr std::string_view kPosixDescription =
    "Execute a command in the shell and return combined stdout/stderr. Use it for builds, tests, git and package "
    "managers. To write outside the workspace, pass additional_write_dirs with the smallest concrete directories (no "
    "globs; absolute, workspace-relative, ~, or ${HOME}) and a justification. The host will not infer write paths "
    "from the command text. Prefer the dedicated tools over shell commands for files: grep to search, read_file to "
    "read, ls and glob to list, edit_file to edit, move_file to move. For symbols and architecture questions use the "
    "language-server and read tools.";

constexpr std::string_view kPowerShellDescription =
    "Execute one PowerShell command in an isolated process and return combined stdout/stderr. The host prefers "
    "PowerShell 7 and can fall back to Windows PowerShell 5.1, so use syntax accepted by both:\n"
    "  - chain with ';' and use 'if ($?) { ... }' for conditional steps instead of && and ||;\n"
    "  - write $null, $env:VAR and '2>$null' instead of /dev/null, $VAR and 2>/dev/null;\n"
    "  - use Get-ChildItem for ls, Remove-Item -Recurse -Force for rm -rf, Copy-Item for cp and Select-String for "
    "grep;\n"
    "  - read and change file text only with read_file, edit_file and write_file: Windows PowerShell 5.1 misreads "
    "UTF-8 without a byte-order mark;\n"
    "  - use Select-Object -First/-Last for head/tail, Get-Command for which and New-Item for touch;\n"
    "  - services/watchers: set run_in_background=true and manage the returned job id with job_output/job_kill.\n"
    "  - pass multi-line text to a native program through a single-quoted here-string (@' ... '@).\n"
    "Use it for builds, tests, git and package managers. Prefer the dedicated tools over shell commands for files: "
    "grep to search, read_file to read, ls and glob to list, edit_file to edit, move_file to move. For symbols and "
    "architecture questions use the language-server and read tools.";

// A fragment shared by both schemas. It has no comma at either end, so the text around it must
// supply the separators or the joined JSON will not parse.
constexpr std::string_view kTailProperties =
    R"json("additional_write_dirs":{"type":"array","description":"Directories this command must write outside the workspace. Directories only, no globs. Accepts absolute paths, workspace-relative paths, ~, and ${HOME}. Request the smallest set needed; the host will not infer paths from the command text.","items":{"type":"string"}},"sandbox_permissions":{"type":"string","description":"Optional per-call permission escalation. Use workspace-write for an authorized write while the session is read-only. danger-full-access is accepted only after a host-recorded denial and explicit authorization.","enum":["workspace-write","danger-full-access"]},"justification":{"type":"string","description":"Required when additional_write_dirs or sandbox_permissions is set. Explain why the access is needed."},"denial_id":{"type":"string","description":"Host-issued denial identifier required when retrying with danger-full-access."})json";

constexpr std::string_view kTimeoutProperty =
    R"json("timeout_ms":{"type":"integer","description":"Optional foreground timeout in milliseconds, capped by the configured shell timeout","minimum":1})json";

// Builds the schema by joining text, not through a JSON writer. The property names are the ones
// that bashParams is read from, so a rename has to be made in both places.
std::string posixSchema() {
  return std::string(
             R"json({"type":"object","properties":{"command":{"type":"string","description":"Shell command to execute"},)json") +
         std::string(kTimeoutProperty) +
         R"json(,"run_in_background":{"type":"boolean","description":"Run detached: returns a job id immediately and keeps running across turns (no foreground timeout). Read it with job_output or stop it with job_kill."},"preserve_background_processes":{"type":"boolean","description":"After the shell command exits normally, keep any process-group members it intentionally left behind. Use only for deliberate daemonization, browser/GUI/session launchers such as playwright-cli open, or nohup/disown/setsid; cancellation and timeouts still kill the process group."},)json" +
         std::string(kTailProperties) + R"json(},"required":["command"]})json";
}

// Differs from the POSIX schema in two ways besides wording: a description is required, and
// preserve_background_processes is not offered.
std::string powerShellSchema() {
  return std::string(
             R"json({"type":"object","properties":{"command":{"type":"string","description":"PowerShell command to execute"},"description":{"type":"string","description":"Clear 5-10 word active-voice description shown in the UI"},)json") +
         std::string(kTimeoutProperty) +
         R"json(,"run_in_background":{"type":"boolean","description":"Run without a foreground timeout and return a pwsh job id immediately. Read it with job_output or stop it with job_kill."},)json" +
         std::string(kTailProperties) + R"json(},"required":["command","description"]})json";
}

constexpr std::string_view kPersistentReset =
    "The persistent shell was reset; the next bash call starts from the workspace with a fresh working directory and "
    "environment.";

constexpr std::string_view kPowerShellChaining =
    "this shell is Windows PowerShell, which does not parse '&&' or '||'. Sequence with ';' (both run regardless of "
    "the first's result), use 'if ($?) { ... }' for conditional chaining, or issue the commands as separate calls";

// The static name of a simple command: the first fully static word after
// assignments, past "command" and "env"; none when a word is not static.
std::optional<std::string> staticShellCallName(const shellparse::File& file, const shellparse::Node& call) {
  // For "FOO=1 env nohup server" the loop passes over the assignment and env, and returns "nohup".
  // A word that depends on expansion ends the search, because what would run cannot be told from
  // the text. A call made up of assignments alone has no name.
  for (uint32_t word : file.List(call.list)) {
    std::optional<std::string> text = shellparse::StaticWord(file, word);
    if (!text) return std::nullopt;
    if (shellparse::IsAssignment(*text)) continue;
    std::string base(shellparse::WordBase(*text));
    if (base == "command" || base == "env") continue;
    return base;
  }
  return std::nullopt;
}

// The options are set at construction and not changed afterwards. Rebinding makes a new tool from
// a changed copy, so a call running on the old tool keeps the settings it started with.
class BashTool final : public Tool, public DetailedExecutor, public WriteAccessDeclarer, public WriteRootSetBindable {
 public:
  explicit BashTool(BashOptions o) : o_(std::move(o)) {}

  const BashOptions& options() const { return o_; }

  std::string Name() const override {
    std::string_view n = TrimSpace(o_.name);
    return n.empty() ? "bash" : std::string(n);
  }
  std::string Description() const override {
    // Resolves the shell in the same way as Schema and runBashCall, so that the description, the
    // accepted arguments and the shell that runs agree with one another.
    return std::string(resolvedShell(o_).kind == sandbox::ShellKind::kPowerShell ? kPowerShellDescription
                                                                                 : kPosixDescription);
  }
  std::string Schema() const override {
    return resolvedShell(o_).kind == sandbox::ShellKind::kPowerShell ? powerShellSchema() : posixSchema();
  }
  bool ReadOnly() const override { return false; }

  // This narrower form drops the output when there is an error. A caller that needs the text of a
  // failed command must use ExecuteDetailed, which returns both.
  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    DetailedResult r = ExecuteDetailed(ctx, arguments);
    if (r.err) return r.err;
    return std::move(r.output);
  }

  DetailedResult ExecuteDetailed(const Context& ctx, std::string_view arguments) const override {
    return runBashCall(ctx, o_, Name(), arguments);
  }

  // The arguments are ignored: the descriptor depends on the shell alone, so it can be made before
  // a command is parsed or run.
  std::shared_ptr<const event::ShellExecution> ExecutionDescriptor(std::string_view) const override {
    sandbox::Shell sh = resolvedShell(o_);
    return std::make_shared<event::ShellExecution>(shellrun::DescriptorFromShell(sh.kind, sh.path));
  }

  // Uses the same parsing and the same directory check as runBashCall, so a request refused here
  // for its form would also be refused there. Nothing is run or granted; the trimmed fields are
  // only reported to the caller.
  Result<WriteAccessDeclaration> DeclareWriteAccess(std::string_view arguments) const override {
    bashParams p;
    if (Error err = json::UnmarshalInto(arguments, p)) return Errorf("invalid args: %w", err);
    TW_TRY(validateBashWriteDirs(p));
    WriteAccessDeclaration d;
    d.directories = p.additional_write_dirs;
    d.justification = std::string(TrimSpace(p.justification));
    d.requested_preset = std::string(TrimSpace(p.sandbox_permissions));
    d.denial_id = std::string(TrimSpace(p.denial_id));
    return d;
  }

  // Unlike the Bind functions below, this one stores a null set as given, which sends specForCall
  // back to its path without a root set.
  ToolPtr WithWriteRootSet(std::shared_ptr<sandbox::WritableRootSet> set) const override {
    BashOptions o = o_;
    o.root_set = std::move(set);
    return std::make_shared<BashTool>(std::move(o));
  }

 private:
  BashOptions o_;
};

// Copies the options of a bash tool, lets the callback change the copy and wraps it in a new tool.
// A tool of another type comes back untouched, so callers need not check what they hold. The
// callback runs at most once, which is why the callers may move their values out inside it.
template <class F>
ToolPtr rebind(const ToolPtr& tool, F&& change) {
  const auto* bash = dynamic_cast<const BashTool*>(tool.get());
  if (bash == nullptr) return tool;
  BashOptions o = bash->options();
  change(o);
  return std::make_shared<BashTool>(std::move(o));
}

}  // namespace

// Uses the steady clock, so a change of the system time during a command cannot distort the
// duration.
int64_t elapsedMs(MonoTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// ---------------------------------------------------------------------------
// Errors of client terminals.

Error TerminalExitError::ToError() const {
  // The error keeps its type besides its text, so applyTerminalResult can get the exit code back
  // with As instead of parsing the message.
  return Error::Typed(*this, Sprintf("exit status %d", code));
}

Error TerminalTimeoutError::ToError() const {
  // A timeout of zero or less gives no usable length, so the message leaves the duration out.
  if (timeout <= Duration::zero()) return Error::Typed(*this, "command timed out (terminal killed)");
  return Error::Typed(*this, "command timed out after " + FormatDuration(timeout) + " (terminal killed)");
}

// ---------------------------------------------------------------------------
// Construction and binding.

ToolPtr NewBash(BashOptions options) {
  return std::make_shared<BashTool>(std::move(options));
}

// The pointer leads into the tool itself, so it is valid only while the tool is alive. Null means
// the tool is not a BashTool.
const BashOptions* BashOptionsOf(const ToolPtr& tool) {
  const auto* bash = dynamic_cast<const BashTool*>(tool.get());
  return bash ? &bash->options() : nullptr;
}

ToolPtr BindSessionTemp(const ToolPtr& tool, const sessiontemp::Manager& manager) {
  if (!manager) return tool;
  return rebind(tool, [&](BashOptions& o) { o.session_temp = manager; });
}

ToolPtr BindPersistentShell(const ToolPtr& tool, std::shared_ptr<persistentshell::Manager> manager) {
  if (!manager) return tool;
  return rebind(tool, [&](BashOptions& o) { o.persistent = std::move(manager); });
}

ToolPtr BindTeamSecretEnvironment(const ToolPtr& tool, TeamSecretEnvironment fn) {
  if (!fn) return tool;
  return rebind(tool, [&](BashOptions& o) { o.team_secrets = std::move(fn); });
}

ToolPtr ConfineBash(const SessionDataGuard& guard, const sandbox::Confinement& confinement,
                    std::optional<Duration> timeout) {
  BashOptions o;
  o.sb = confinement;
  // Fixes the shell once at construction. Later calls to resolvedShell find this path first and
  // need not search again, as long as a path was found.
  o.shell = confinement.shell.path.empty() ? sandbox::ResolveShell("", "", nullptr) : confinement.shell;
  o.guard = guard;
  if (o.shell.kind == sandbox::ShellKind::kPowerShell) o.name = "pwsh";
  // Without a given timeout the default of BashOptions stays in force; a given zero is passed on
  // and means no configured limit.
  if (timeout) o.timeout = *timeout;
  return NewBash(std::move(o));
}

// ---------------------------------------------------------------------------
// Pieces of a call.

sandbox::Shell resolvedShell(const BashOptions& o) {
  // The tool's own shell comes first, then the confinement's, then a search. An empty path is what
  // marks a shell as not set.
  if (!o.shell.path.empty()) return o.shell;
  if (!o.sb.shell.path.empty()) return o.sb.shell;
  return sandbox::ResolveShell("", "", nullptr);
}

std::string_view shellKindName(sandbox::ShellKind kind) {
  return sandbox::String(kind);
}

// Lays the permission preset of this call over a copy of the configured confinement, so one call's
// permissions do not leak into the next. An empty or unknown preset changes neither the mode nor
// the write roots.
sandbox::Confinement specForCall(const Context& ctx, const BashOptions& o) {
  sandbox::Confinement s = o.sb;
  const std::string preset = sandbox::PermissionPresetFrom(ctx);
  if (preset == "read-only") {
    s.mode = "enforce";
    s.read_only = true;
    // Configured roots must go as well as the flag being set, so that the copy no longer lists any
    // place as writable.
    s.write_roots.clear();
    s.minimal_writes = true;
  } else if (preset == "workspace-write") {
    s.mode = "enforce";
    s.read_only = false;
    s.minimal_writes = true;
    // Falls back to the working directory when no root is configured, so that a workspace-write
    // call has somewhere to write.
    if (s.write_roots.empty() && !TrimSpace(o.work_dir).empty()) s.write_roots = {o.work_dir};
    // A root set decides the whole list, replacing the fallback above. Without one, the
    // directories granted to this call are added to the configured roots and the result is
    // collapsed.
    if (o.root_set) {
      s.write_roots = sandbox::EffectiveSandboxRoots(o.root_set.get(), ctx);
    } else if (std::optional<std::vector<std::string>> extra = sandbox::PerCallWriteRoots(ctx)) {
      std::vector<std::string> all = s.write_roots;
      all.insert(all.end(), extra->begin(), extra->end());
      s.write_roots = sandbox::CollapseWriteRoots(all);
    }
  } else if (preset == "danger-full-access") {
    s.mode = "off";
    s.read_only = false;
  }
  // Fills in the protected state directories whichever preset applies, but leaves a list that was
  // configured explicitly as it is.
  if (s.protected_write_roots.empty() && !o.guard.stateRoot().empty()) {
    s.protected_write_roots = sandbox::ProtectedWriteRoots(o.guard.stateRoot());
  }
  return s;
}

// Combines the configured limit with the one asked for; zero means no limit. With 120 s
// configured, a request for 5000 ms gives 5 s and one for 600000 ms gives 120 s. With nothing
// configured, 5000 ms gives 5 s. A request of zero counts as none, so the configured limit is
// used.
Duration foregroundTimeoutFor(Duration configured, int64_t timeout_ms) {
  Duration t = configured < Duration::zero() ? Duration::zero() : configured;
  if (timeout_ms <= 0) return t;
  Duration asked = std::chrono::milliseconds(timeout_ms);
  if (t > Duration::zero() && t < asked) return t;
  return asked;
}

// Tells whether the command text itself asks for a process to outlive the shell. Both signs are
// needed: "nohup server &" qualifies, while "nohup make" and "server &" do not. They may stand in
// different statements. A command that does not parse counts as not asking, so its leftovers are
// cleaned up.
bool hasExplicitBackgroundKeepalive(std::string_view command) {
  Result<shellparse::File> file = shellparse::ParseBash(command);
  if (!file.ok()) return false;
  bool background = false, keepalive = false;
  shellparse::WalkFile(*file, [&](uint32_t, const shellparse::Node& node) {
    if (background && keepalive) return false;
    if (node.kind == shellparse::NodeKind::kStmt && (node.flags & shellparse::kStmtBackground) != 0) {
      background = true;
    }
    if (node.kind == shellparse::NodeKind::kCall) {
      std::optional<std::string> name = staticShellCallName(*file, node);
      if (name && (*name == "nohup" || *name == "disown" || *name == "setsid")) keepalive = true;
    }
    return true;
  });
  return background && keepalive;
}

// Looser than the check above: a single "&" statement is enough, with no keepalive command. Text
// that does not parse gives false.
bool hasBackgroundStatement(std::string_view command) {
  Result<shellparse::File> file = shellparse::ParseBash(command);
  if (!file.ok()) return false;
  bool background = false;
  shellparse::WalkFile(*file, [&](uint32_t, const shellparse::Node& node) {
    if (background) return false;
    if (node.kind == shellparse::NodeKind::kStmt && (node.flags & shellparse::kStmtBackground) != 0) {
      background = true;
    }
    return !background;
  });
  return background;
}

// The order matters: an explicit wish to preserve processes wins for either shell, and PowerShell
// text is decided by its kind because the parser used further down reads bash syntax.
bool shouldTrackShellProcess(sandbox::ShellKind kind, const bashParams& params) {
  if (params.preserve_background_processes) return false;
  if (kind == sandbox::ShellKind::kPowerShell) return true;
  return !hasExplicitBackgroundKeepalive(params.command);
}

bool shouldReapAfterRun(const Context& ctx, sandbox::ShellKind kind, const bashParams& params) {
  // Cancellation outranks the wish to keep processes. This is the one difference from
  // shouldTrackShellProcess, and the reason why the answer can change between the start and the
  // end of a run.
  if (ctx.Done()) return true;
  if (params.preserve_background_processes) return false;
  if (kind == sandbox::ShellKind::kPowerShell) return true;
  return !hasExplicitBackgroundKeepalive(params.command);
}

std::string commandPreview(std::string_view command) {
  std::string text(TrimSpace(ReplaceAll(command, "\n", " ")));
  if (RuneCount(text) <= 48) return text;
  size_t at = 0;
  // Adds up the sizes of the first 48 runes, so the cut falls between runes and not inside a
  // multi-byte one. The ellipsis is extra, which makes a shortened preview 49 runes long.
  for (int i = 0; i < 48; ++i) at += DecodeRune(std::string_view(text).substr(at)).size;
  return text.substr(0, at) + "…";
}

std::string mutationRiskFor(std::string_view state, std::string_view phase) {
  // A failure in the launch or preflight phase means that the command never ran. A failure in
  // another phase may have left half of its changes behind, so the phase is needed besides the
  // state.
  if (state == "failed") return (phase == "launch" || phase == "preflight") ? "not_started" : "may_be_partial";
  if (state == "not_run") return "not_started";
  if (state == "cancelled" || state == "timed_out") return "may_be_partial";
  if (state == "completed") return "may_have_completed";
  return "unknown";
}

std::string appendHint(std::string_view output, std::string_view hint) {
  if (hint.empty()) return std::string(output);
  // Blank output is replaced by the hint, so the text does not begin with empty lines.
  if (TrimSpace(output).empty()) return std::string(hint);
  return std::string(output) + "\n\n" + std::string(hint);
}

// Fills the record from the outcome of a client terminal, which reports an error but no states or
// phases. A nonzero exit, a timeout and a cancellation all get "may_be_partial", since the command
// had already started.
void applyTerminalResult(event::ShellExecution& record, const Context&, const Error& err) {
  if (!err) {
    record.state = "completed";
    record.failure_phase.clear();
    record.exit_code = 0;
    record.mutation_risk = "may_have_completed";
    return;
  }
  record.mutation_risk = "may_be_partial";
  if (Is(err, kErrCanceled)) {
    record.state = "cancelled";
    record.failure_phase = "cancellation";
  } else if (As<TerminalTimeoutError>(err) != nullptr || Is(err, kErrDeadlineExceeded)) {
    record.state = "timed_out";
    record.failure_phase = "timeout";
  } else {
    record.state = "failed";
    record.failure_phase = "execution";
    // The exit code is set only when the error carries one; another kind of failure leaves the
    // field as it was.
    if (const TerminalExitError* exit = As<TerminalExitError>(err)) record.exit_code = exit->code;
  }
}

// Looks for a sequence outside single and double quotes. "a && b" contains an unquoted "&&", while
// "echo 'a && b'" does not. Within one kind of quote the other kind is plain text, so an
// apostrophe inside double quotes opens nothing.
bool hasUnquotedSeq(std::string_view command, std::string_view seq) {
  char quote = 0;
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (command.substr(i, seq.size()) == seq) return true;
  }
  return false;
}

std::vector<std::string> stripTeamSecretEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const std::string& entry : env) {
    size_t eq = entry.find('=');
    // The name is upper-cased before the prefix test, so a variable spelled in lower or mixed case
    // is removed too. An entry without "=" is treated as a name.
    std::string name = ToUpperASCII(eq == std::string::npos ? entry : entry.substr(0, eq));
    if (HasPrefix(name, "TARNWICK_SECRET_")) continue;
    out.push_back(entry);
  }
  return out;
}

std::string appendWriteHints(const Context& ctx, std::string_view output, const Error& err, bool sandboxed,
                             const BashOptions& o, const bashParams& params) {
  std::string text = appendHint(output, o.guard.CommandHint(o.work_dir, params.command));
  // The guard's hint applies to any run, but advice about sandbox write access makes sense only if
  // the launch was in fact confined.
  if (!sandboxed) return text;
  return appendSandboxWriteHint(text, err, sandbox::PermissionPresetFrom(ctx), o.work_dir, params, specForCall(ctx, o));
}

// ---------------------------------------------------------------------------
// One call.

namespace {

// What the steps of one call share. The context and options are references, so this must not
// outlive runBashCall. The record is shared by pointer because a result or a background job can
// hold on to it longer.
struct callState {
  const Context& ctx;
  const BashOptions& o;
  std::string name;
  sandbox::Shell shell;
  MonoTime start;
  std::shared_ptr<event::ShellExecution> record;
  bashParams params;
};

// Stamps the duration just before the result is built. It attaches the shared record itself and
// not a copy, so later changes to the record would show in the result.
DetailedResult finish(callState& c, std::string text, Error err) {
  c.record->duration_ms = elapsedMs(c.start);
  DetailedResult r;
  r.output = std::move(text);
  r.execution = c.record;
  r.err = std::move(err);
  return r;
}

// For refusals made before any process was started. The phase says which step refused, and the
// risk can be given as "not_started" with certainty.
DetailedResult failBefore(callState& c, std::string_view phase, Error err) {
  c.record->state = "not_run";
  c.record->failure_phase = std::string(phase);
  c.record->mutation_risk = "not_started";
  return finish(c, "", std::move(err));
}

// The record of a run copied into the call's record.
void copyRun(event::ShellExecution& into, const event::ShellExecution& run) {
  into.state = run.state;
  into.failure_phase = run.failure_phase;
  into.exit_code = run.exit_code;
  into.output_tail = run.output_tail;
  // An empty risk means the run gave no verdict, so the value already in the call's record is
  // kept. Duration and verification are not copied at all.
  if (!run.mutation_risk.empty()) into.mutation_risk = run.mutation_risk;
}

// What preparation hands to the chosen route. The git fields hold the state from before the
// command and stay empty unless confined_writes is set.
struct preparedCall {
  sandbox::PreparedLaunch launch;
  sessiontemp::Lease lease;
  // A confined launch that may write: its confinement and the git
  // directories it protected before the command ran.
  std::optional<sandbox::Confinement> confined_writes;
  std::vector<std::string> git_dirs_before;
  std::vector<std::string> git_files_missing;  // protected git files no mount could hold
  sandbox::GitConfigState git_configs;
};

Result<preparedCall> prepareLaunch(callState& c) {
  sessiontemp::Manager temps = sessiontemp::FromContext(c.ctx);
  // A manager bound in the context takes precedence over the one in the tool's options. With
  // neither, the call runs without a lease.
  if (!temps) temps = c.o.session_temp;
  preparedCall p;
  if (temps) {
    Result<sessiontemp::Lease> lease = temps.Acquire();
    if (!lease.ok()) return Errorf("session temporary directory: %w", lease.error());
    p.lease = *lease;
  }
  const std::string dir = p.lease.Dir();
  // The temporary directory is added after the preset has been applied, because the read-only
  // preset clears the write roots.
  sandbox::Confinement confinement = sandbox::withSessionTemp(specForCall(c.ctx, c.o), dir);
  // One walk for the repositories below the workspace serves the plan and
  // every check of this call.
  confinement.repositories = sandbox::FindRepositories(confinement);
  sandbox::WrappedArgs wrapped = sandbox::Command(c.shell, c.params.command, confinement);
  p.launch.args = std::move(wrapped.args);
  p.launch.sandboxed = wrapped.sandboxed;
  p.launch.inherit_fd = std::move(wrapped.inherit_fd);
  p.launch.session_temp = dir;
  p.launch.env = sandbox::SessionTempEnv(dir);
  // Refuses to run when confinement is demanded but could not be set up, instead of running the
  // command unconfined. The lease is released by hand here because the guard in runBashCall is
  // created only after preparation succeeds.
  if (confinement.Enforce() && !p.launch.sandboxed) {
    p.lease.Release();
    return Error::New(sandbox::UnavailableMessage());
  }
  if (p.launch.sandboxed) {
    if (Error err = sandbox::CheckGitMetadata(confinement)) {
      p.lease.Release();
      return err;
    }
    // A read-only confinement is left out of the git bookkeeping. confined_writes then stays
    // unset, which makes noticeCreatedRepositories return at once.
    if (!confinement.read_only) {
      // These three snapshots must be taken before the command runs; taken later, they would
      // already contain its changes and the comparison would find nothing.
      p.git_dirs_before = sandbox::ProtectedGitDirs(confinement);
      p.git_files_missing = sandbox::MissingProtectedGitFiles(confinement);
      p.git_configs = sandbox::GitConfigFiles(confinement);
      // Moved last, because the three calls above still read the confinement.
      p.confined_writes = std::move(confinement);
    }
  }
  return p;
}

}  // namespace

// Compares the git configuration with its state from before, takes out settings that run programs
// and returns one sentence naming them, or empty text if there were none. It works under its own
// limit of 30 seconds. Each item gives the keys, the repository and the file, and says whether the
// file was removed or the change failed.
std::string revertGitHelpers(const sandbox::GitConfigState& before, const sandbox::Confinement& confinement) {
  // Taken out even when the call was cancelled: the next git outside the
  // sandbox would run what was planted.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
  std::vector<std::string> items;
  for (const sandbox::RevertedGitConfig& r : sandbox::RevertGitHelpers(ctx, before, confinement)) {
    std::string item = Join(r.keys, ", ") + " in the repository " + r.repository + " (" + r.file + ")";
    if (r.removed) item += ", by removing that file";
    if (r.failed) item += ", which could not be done: remove them yourself before running git there";
    items.push_back(std::move(item));
  }
  cancel();
  if (items.empty()) return "";
  return "A confined shell command set git configuration that runs a program, which git would run outside the "
         "sandbox; it was taken out: " +
         Join(items, "; ") + ".";
}

namespace {

// A repository that a confined command created (git init where there was
// none) got its configuration and hooks from that command, before the
// sandbox protected them; the person running the session is told, since a
// planted hook or core.fsmonitor would run with their git outside it.
// Configuration that runs a program is taken out of every repository the
// command could write, and the person told so.
void noticeCreatedRepositories(const Context& ctx, const preparedCall& p) {
  // Unset for unconfined and read-only launches, which have no earlier state to compare with.
  if (!p.confined_writes) return;
  // The repositories as they are now: the command may have made some.
  sandbox::Confinement after = *p.confined_writes;
  // Drops the list found before the command, so that the new search does not start from a copy
  // that lacks new repositories.
  after.repositories.reset();
  after.repositories = sandbox::FindRepositories(after);
  // A protected git file that was missing could not be held read-only, so
  // one the command created is taken away again and the person told.
  for (const std::string& path : sandbox::RemovePlantedGitFiles(p.git_files_missing)) {
    const std::string text = Sprintf(
        "A confined shell command created %s, which would change where git reads its configuration outside the "
        "sandbox; it was removed.",
        {path});
    // The file has already been removed by now; without a notice function only the message is
    // lost.
    if (NoticeFunc notice = NoticeFrom(ctx)) notice("sandbox_git_metadata_removed", text);
  }
  // Runs whether or not a file was removed above. Empty text means that nothing was reverted, so
  // there is nothing to report.
  if (std::string text = revertGitHelpers(p.git_configs, after); !text.empty()) {
    if (NoticeFunc notice = NoticeFrom(ctx)) notice("sandbox_git_config_reverted", text);
  }
  for (const std::string& dir : sandbox::ProtectedGitDirs(after)) {
    // The binary search needs git_dirs_before in sorted order, so ProtectedGitDirs has to return
    // it that way. Directories known before the command are passed over, which leaves the new ones
    // to report.
    if (std::binary_search(p.git_dirs_before.begin(), p.git_dirs_before.end(), dir)) continue;
    const std::string text = Sprintf(
        "A confined shell command created the git repository %s and wrote its configuration and hooks itself; "
        "check %s and %s before running git there outside the sandbox. Later confined commands cannot change them.",
        {dir, JoinPath(dir, "config"), JoinPath(dir, "hooks")});
    if (NoticeFunc notice = NoticeFrom(ctx)) notice("sandbox_git_repository_created", text);
  }
}

// Decides whether the command may run in the long-lived shell and sets manager only on true. The
// pointer is raw, so the context or the options must keep the manager alive for the rest of the
// call.
bool shouldUsePersistent(callState& c, persistentshell::Manager*& manager) {
  if (c.shell.kind == sandbox::ShellKind::kPowerShell) return false;
  const bashParams& p = c.params;
  // These requests need a process of their own: they either outlast the call or ask for
  // permissions that differ from those the shared shell was started with.
  if (p.run_in_background || p.preserve_background_processes || !p.additional_write_dirs.empty() ||
      !TrimSpace(p.sandbox_permissions).empty()) {
    return false;
  }
  if (hasBackgroundStatement(p.command)) return false;
  std::shared_ptr<persistentshell::Manager> m = persistentshell::FromContext(c.ctx);
  if (!m) m = c.o.persistent;
  // A sealed manager is treated like a missing one, and the call goes on to a fresh process.
  if (!m || m->Sealed()) return false;
  manager = m.get();
  return true;
}

// With handled false, the call's record has not been touched and the caller must still run the
// command by another route.
struct persistentOutcome {
  bool handled = false;
  std::string text;
  Error err;
};

persistentOutcome runPersistent(callState& c, persistentshell::Manager& manager, const std::vector<std::string>& env,
                                const preparedCall& prepared) {
  // Built anew because the prepared launch wraps this single command, while the shell here needs
  // arguments for an interactive process. The repository list is reused to save a second walk.
  sandbox::Confinement confinement = specForCall(c.ctx, c.o);
  if (prepared.confined_writes) confinement.repositories = prepared.confined_writes->repositories;
  sandbox::PreparedLaunch launch =
      sandbox::PrepareShellArgs(persistentshell::InteractiveArgv(c.shell), prepared.launch.session_temp, confinement);
  if (confinement.Enforce() && !launch.sandboxed) {
    event::ShellExecution run = shellrun::DescriptorFromShell(c.shell.kind, c.shell.path);
    run.state = "not_run";
    run.failure_phase = "launch";
    run.mutation_risk = "not_started";
    copyRun(*c.record, run);
    Error err = Error::New(sandbox::UnavailableMessage());
    return {true, appendWriteHints(c.ctx, "", err, prepared.launch.sandboxed, c.o, c.params), err};
  }
  std::unique_ptr<shellrun::ProgressWriter> progress = shellrun::NewProgressWriter(ProgressFrom(c.ctx));
  persistentshell::Request req;
  req.argv = launch.args;
  req.inherit_fd = sandbox::InheritFdNumber(launch.inherit_fd);
  req.dir = c.o.work_dir;
  req.env = applyEnvOverrides(env, launch.env);
  req.command = c.params.command;
  req.timeout = foregroundTimeoutFor(c.o.timeout, c.params.timeout_ms);
  req.shell = c.shell;
  req.progress = progress.get();
  persistentshell::Result res = manager.Run(c.ctx, req);
  // Flushed before the result is used, so that text still held back is reported before the call
  // ends.
  progress->Flush();
  // Declines the call when the command never started, an error came back, no reset took place and
  // it was not a startup error. Because nothing ran, the caller can use a fresh process without
  // running the command twice. In the other cases the outcome is final, errors included.
  if (!res.started && res.err && !res.reset && As<persistentshell::StartupError>(res.err) == nullptr) return {};
  event::ShellExecution run = shellrun::DescriptorFromShell(c.shell.kind, c.shell.path);
  run.state = res.state;
  run.failure_phase = res.failure_phase;
  if (res.exit_code_known) run.exit_code = res.exit_code;
  // A tail is kept for runs that did not complete. Longer output keeps its last kShortTailLimit
  // bytes, where the error message usually stands.
  if (res.state != "completed" && !res.output.empty()) {
    run.output_tail = res.output.size() > static_cast<size_t>(shellrun::kShortTailLimit)
                          ? res.output.substr(res.output.size() - shellrun::kShortTailLimit)
                          : res.output;
  }
  run.mutation_risk = mutationRiskFor(run.state, run.failure_phase);
  copyRun(*c.record, run);
  std::string text = res.output;
  // Tells the model that the state it may rely on, such as a changed directory or an exported
  // variable, is gone.
  if (res.reset) text = appendHint(text, kPersistentReset);
  return {true, appendWriteHints(c.ctx, text, res.err, prepared.launch.sandboxed, c.o, c.params), res.err};
}

DetailedResult runForegroundDetailed(callState& c, const preparedCall& prepared, std::vector<std::string> env) {
  // Decided before the start, since the runner needs the answer while the shell exits. It is asked
  // again after the run, because the context may have been cancelled meanwhile.
  const bool reap = shouldReapAfterRun(c.ctx, c.shell.kind, c.params);
  shellrun::ForegroundRequest req;
  req.argv = prepared.launch.args;
  req.inherit_fd = sandbox::InheritFdNumber(prepared.launch.inherit_fd);
  req.dir = c.o.work_dir;
  req.env = std::move(env);
  req.timeout = foregroundTimeoutFor(c.o.timeout, c.params.timeout_ms);
  req.wait_delay = std::chrono::seconds(5);
  req.command_preview = commandPreview(c.params.command);
  req.shell_name = std::string(shellKindName(c.shell.kind));
  req.shell_path = c.shell.path;
  req.source = c.name + "_tool";
  req.track_process_tree = shouldTrackShellProcess(c.shell.kind, c.params);
  req.preserve_background_processes = c.params.preserve_background_processes;
  // What the command leaves in its process group is reaped as soon as the
  // shell exits, while its group id is still reserved.
  req.kill_group_on_exit = reap;
  if (ProgressFunc progress = ProgressFrom(c.ctx)) req.progress = progress;
  shellrun::ForegroundResult run = shellrun::RunForeground(c.ctx, std::move(req));
  if (run.state == "timed_out" || run.state == "cancelled" || c.ctx.Done() ||
      shouldReapAfterRun(c.ctx, c.shell.kind, c.params)) {
    // Uses the tracker when the run has one; otherwise the process tree is killed starting from
    // the process itself.
    if (run.tracked) {
      run.tracked->Kill();
    } else {
      proc::KillTree(run.process);
    }
  }
  c.record->state = run.state;
  c.record->failure_phase = run.failure_phase;
  if (run.exit_code) {
    c.record->exit_code = *run.exit_code;
  } else {
    // Clears any earlier value, so a run without an exit code is not mistaken for one that
    // returned a number.
    c.record->exit_code.reset();
  }
  c.record->output_tail = run.output_tail;
  c.record->mutation_risk = mutationRiskFor(run.state, run.failure_phase);
  std::string text = appendWriteHints(c.ctx, run.output, run.err, prepared.launch.sandboxed, c.o, c.params);
  return finish(c, std::move(text), run.err);
}

}  // namespace

// Carries one call from raw arguments to result. The order matters: cheap checks of the arguments
// come before the lease, secrets are fetched once a launch exists, and each route is tried only
// after the ones above have declined. Once the record exists, a refusal is reported through
// failBefore, so it carries a phase.
DetailedResult runBashCall(const Context& ctx, const BashOptions& o, const std::string& name,
                           std::string_view arguments) {
  // This refusal comes before the shell is resolved, so its result has no execution record;
  // callers must allow for that.
  if (Error refusal = placeholderRefusal(arguments)) {
    DetailedResult r;
    r.err = std::move(refusal);
    return r;
  }
  callState c{ctx, o, name, resolvedShell(o), std::chrono::steady_clock::now(), nullptr, {}};
  c.record = std::make_shared<event::ShellExecution>(shellrun::DescriptorFromShell(c.shell.kind, c.shell.path));
  c.record->state = "running";
  c.record->mutation_risk = "unknown";
  c.record->verification = "not_verification";

  if (Error err = json::UnmarshalInto(arguments, c.params))
    return failBefore(c, "preflight", Errorf("invalid args: %w", err));
  if (c.params.command.empty()) return failBefore(c, "preflight", Error::New("command is required"));
  // Zero passes this check and later counts as no timeout requested.
  if (c.params.timeout_ms < 0) return failBefore(c, "preflight", Error::New("timeout_ms must be positive"));
  if (Error err = validateBashWriteDirs(c.params)) return failBefore(c, "preflight", err);
  // The shell policy refuses nothing on this platform.
  if (c.shell.kind == sandbox::ShellKind::kPowerShell && !c.shell.SupportsChaining() &&
      (hasUnquotedSeq(c.params.command, "&&") || hasUnquotedSeq(c.params.command, "||"))) {
    return failBefore(c, "preflight", Error::New(std::string(kPowerShellChaining)));
  }

  Result<preparedCall> prepared = prepareLaunch(c);
  if (!prepared.ok()) return failBefore(c, "dependency", prepared.error());
  // Released on every way out, unless a background job took it over.
  struct leaseGuard {
    sessiontemp::Lease lease;
    ~leaseGuard() { lease.Release(); }
  } guard{prepared->lease};

  std::vector<std::string> team_env;
  if (o.team_secrets) {
    // The provider sees the shell and the command text before it answers. If it fails, the call
    // stops here instead of running the command without the values.
    Result<std::vector<std::string>> got =
        o.team_secrets(ctx, shellKindName(c.shell.kind), c.shell.path, c.params.command);
    if (!got.ok()) return failBefore(c, "preflight", got.error());
    team_env = std::move(*got);
  }

  // The client's terminal is used only for plain foreground calls: no secrets to hand over, no
  // confinement configured and no filtering of the environment asked for. Those are applied to
  // processes started from here, which a terminal run would bypass.
  if (team_env.empty() && o.terminal && c.shell.kind != sandbox::ShellKind::kPowerShell &&
      !c.params.run_in_background && !o.sb.Enforce() && !secrets::FilterSubprocessEnv()) {
    TerminalRunner::Outcome out = o.terminal->RunCommand(ctx, c.params.command, o.work_dir, o.timeout,
                                                         sandbox::SessionTempEnvMap(prepared->launch.session_temp));
    // If the terminal did not run the command, control goes on to the local routes below.
    if (out.ran) {
      std::string text = appendHint(out.output, o.guard.CommandHint(o.work_dir, c.params.command));
      applyTerminalResult(*c.record, ctx, out.err);
      return finish(c, std::move(text), out.err);
    }
  }

  std::vector<std::string> env = applyEnvOverrides(bashCommandEnv(ctx), prepared->launch.env);
  // Removes inherited secret variables first and adds this call's values afterwards. The other way
  // round, the new values could be stripped along with the old ones.
  if (o.team_secrets) env = stripTeamSecretEnvironment(env);
  env = applyEnvOverrides(std::move(env), team_env);

  persistentshell::Manager* manager = nullptr;
  // Calls with secrets stay out of the persistent shell, which lives on after the call and would
  // carry them into later commands.
  if (team_env.empty() && shouldUsePersistent(c, manager)) {
    // Added to a copy, so env stays unchanged for the routes below. Setting the pagers to cat
    // keeps a command such as git log from waiting for a key press.
    std::vector<std::string> persist_env = applyEnvOverrides(
        env, {"TERM=dumb", "NO_COLOR=1", "PAGER=cat", "GIT_PAGER=cat", "BASH_SILENCE_DEPRECATION_WARNING=1"});
    persistentOutcome out = runPersistent(c, *manager, persist_env, *prepared);
    if (out.handled) {
      noticeCreatedRepositories(ctx, *prepared);
      return finish(c, std::move(out.text), std::move(out.err));
    }
  }

  if (c.params.run_in_background) {
    backgroundStart start{ctx,         o,       c.name,  c.shell, c.params, prepared->launch, std::move(env),
                          guard.lease, c.start, c.record};
    // The job outlives this call, so the git state from before the command goes with it. The
    // comparison is not made here because the command may still be running.
    start.git_files_missing = prepared->git_files_missing;
    start.git_configs = prepared->git_configs;
    DetailedResult r = startBackground(start);
    // When the job has taken the lease, the guard gets an empty one in its place; otherwise
    // returning would release the directory while the job is using it.
    if (start.lease_taken) guard.lease = sessiontemp::Lease();
    return r;
  }
  DetailedResult r = runForegroundDetailed(c, *prepared, std::move(env));
  // Runs after the processes have been dealt with, whether the command succeeded or not, since a
  // failed command can also have changed a repository.
  noticeCreatedRepositories(ctx, *prepared);
  return r;
}

TW_JSON_DEFINE(bashParams);

}  // namespace tw::tool::builtin
