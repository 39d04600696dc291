#pragma once

// The shell tool ("bash", or "pwsh" under PowerShell). One call runs one
// command in the workspace, in exactly one of four ways chosen in a fixed
// order: through the driving host's client terminal, in the session's
// persistent shell, as a background job, or as a fresh foreground process.
// Every run is confined by the command sandbox unless the session chose full
// access; when confinement is wanted and unavailable the command is refused,
// never run unconfined. The call answers with the command's combined output,
// an execution record, and the run's error beside them.
//
// The tool value is immutable and copied into each call; what lasts lives in
// the managers it is given (session temporary directories, persistent
// shells, background jobs) and in the login-shell PATH cache.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "sandbox/confinement.h"
#include "sandbox/shell.h"
#include "sessiontemp/sessiontemp.h"
#include "tool/builtin/session_guard.h"
#include "tool/tool.h"

namespace tw::event {
struct ShellExecution;
}  // namespace tw::event

namespace tw::persistentshell {
class Manager;
}  // namespace tw::persistentshell

namespace tw::sandbox {
class WritableRootSet;
}  // namespace tw::sandbox

namespace tw::tool::builtin {

// ---------------------------------------------------------------------------
// Client terminals.

// The driving host's terminal. RunCommand reports `ran` false when the tool
// should run the command itself. A non-zero exit is a TerminalExitError, a
// time-out a TerminalTimeoutError, a cancelled call the context's error.
class TerminalRunner {
 public:
  struct Outcome {
    std::string output;
    bool ran = false;
    Error err;
  };
  virtual ~TerminalRunner() = default;
  virtual Outcome RunCommand(const Context& ctx, std::string_view command, std::string_view dir, Duration timeout,
                             const std::optional<std::map<std::string, std::string>>& env) const = 0;
};

// Text: "exit status %d".
struct TerminalExitError {
  int code = 0;
  Error ToError() const;
};

// Text: "command timed out after %s (terminal killed)", or "command timed
// out (terminal killed)" without a positive time-out.
struct TerminalTimeoutError {
  Duration timeout{};
  Error ToError() const;
};

// Supplies the team-secret variables ("NAME=value") that a command
// references: (context, shell kind name, shell path, command).
using TeamSecretEnvironment = std::function<Result<std::vector<std::string>>(
    const Context& ctx, std::string_view kind, std::string_view path, std::string_view command)>;

// ---------------------------------------------------------------------------
// The tool.

struct BashOptions {
  std::string name;         // blank: "bash"
  sandbox::Confinement sb;  // the runtime's command sandbox settings
  std::shared_ptr<sandbox::WritableRootSet> root_set;
  sandbox::Shell shell;  // an empty path: not chosen
  SessionDataGuard guard;
  std::string work_dir;
  Duration timeout{};                                    // default and ceiling of foreground runs; <= 0: none
  std::shared_ptr<const TerminalRunner> terminal;        // may be null
  sessiontemp::Manager session_temp;                     // fallback when the context carries none
  std::shared_ptr<persistentshell::Manager> persistent;  // fallback when the context carries none
  TeamSecretEnvironment team_secrets;                    // may be empty
};

ToolPtr NewBash(BashOptions options);

// The tool with the given binding when it is the shell tool; any other tool
// unchanged (also for a missing value).
ToolPtr BindSessionTemp(const ToolPtr& tool, const sessiontemp::Manager& manager);
ToolPtr BindPersistentShell(const ToolPtr& tool, std::shared_ptr<persistentshell::Manager> manager);
ToolPtr BindTeamSecretEnvironment(const ToolPtr& tool, TeamSecretEnvironment fn);

// A shell tool without a work directory: the confinement's shell when its path is
// set (else the default shell), the guard, "pwsh" for PowerShell, and the
// time-out when given.
ToolPtr ConfineBash(const SessionDataGuard& guard, const sandbox::Confinement& confinement,
                    std::optional<Duration> timeout = std::nullopt);

// The options of a shell tool made by NewBash; null for any other tool.
const BashOptions* BashOptionsOf(const ToolPtr& tool);

// ---------------------------------------------------------------------------
// Pieces of a call, exposed for tests and the other shell paths.

struct bashParams {
  std::string command;
  std::string description;
  int64_t timeout_ms = 0;
  bool run_in_background = false;
  bool preserve_background_processes = false;
  std::vector<std::string> additional_write_dirs;
  std::string justification;
  std::string sandbox_permissions;
  std::string denial_id;
};
TW_JSON_RECORD(bashParams, TW_JSON_FIELD(command, "command"), TW_JSON_FIELD(description, "description"),
               TW_JSON_FIELD(timeout_ms, "timeout_ms"), TW_JSON_FIELD(run_in_background, "run_in_background"),
               TW_JSON_FIELD(preserve_background_processes, "preserve_background_processes"),
               TW_JSON_FIELD(additional_write_dirs, "additional_write_dirs"),
               TW_JSON_FIELD(justification, "justification"), TW_JSON_FIELD(sandbox_permissions, "sandbox_permissions"),
               TW_JSON_FIELD(denial_id, "denial_id"));

// The kind's name: "bash", "powershell", "zsh", "sh" ("bash" otherwise).
std::string_view shellKindName(sandbox::ShellKind kind);

// The call's sandbox settings under the context's permission preset.
sandbox::Confinement specForCall(const Context& ctx, const BashOptions& o);
// The foreground time-out for the configured one and "timeout_ms".
Duration foregroundTimeoutFor(Duration configured, int64_t timeout_ms);
// A server left behind with "&" by nohup, disown or setsid.
bool hasExplicitBackgroundKeepalive(std::string_view command);
// Any statement run in the background ("&"); none when it does not parse.
bool hasBackgroundStatement(std::string_view command);
bool shouldTrackShellProcess(sandbox::ShellKind kind, const bashParams& params);
bool shouldReapAfterRun(const Context& ctx, sandbox::ShellKind kind, const bashParams& params);
// Newlines to blanks, trimmed, cut to 48 characters followed by "…".
std::string commandPreview(std::string_view command);
// The mutation risk for a state and failure phase.
std::string mutationRiskFor(std::string_view state, std::string_view phase);
// "\n\n" + hint after the output, or the hint alone for blank output.
std::string appendHint(std::string_view output, std::string_view hint);

// The state of one client-terminal run in the record.
void applyTerminalResult(event::ShellExecution& record, const Context& ctx, const Error& err);

// "&&" or "||" outside quotes (Windows PowerShell cannot parse them).
bool hasUnquotedSeq(std::string_view command, std::string_view seq);
// Entries whose name, upper-cased, begins with "TARNWICK_SECRET_" removed.
std::vector<std::string> stripTeamSecretEnvironment(const std::vector<std::string>& env);

// ---------------------------------------------------------------------------
// Write access and sandbox hints.

// Nothing, or the first broken rule of "sandbox_permissions",
// "justification", "denial_id" and "additional_write_dirs".
Error validateBashWriteDirs(const bashParams& params);
// The session-data hint, then (for a sandboxed launch) the sandbox hint.
std::string appendWriteHints(const Context& ctx, std::string_view output, const Error& err, bool sandboxed,
                             const BashOptions& o, const bashParams& params);
// The output with at most one sandbox hint appended.
std::string appendSandboxWriteHint(std::string_view output, const Error& err, std::string_view preset,
                                   std::string_view work_dir, const bashParams& params,
                                   const sandbox::Confinement& confinement);
bool looksLikeSandboxWriteDenial(std::string_view output, const Error& err);
// The protected git metadata paths that the output names.
std::vector<std::string> gitMetadataNamedIn(std::string_view output, std::string_view work_dir,
                                            const sandbox::Confinement& confinement);
// Whether `spelling` occurs in text with no path byte around it (after it
// only unless it ends with "/").
bool containsPathToken(std::string_view text, std::string_view spelling);
// The directories to declare when a git write of a linked worktree was denied.
std::vector<std::string> gitWorktreeWriteDirs(std::string_view work_dir, std::string_view output,
                                              const std::vector<std::string>& roots);
// The worktree's own metadata directory and the common git directory of a
// linked worktree reached from work_dir, or nothing.
std::optional<std::pair<std::string, std::string>> linkedGitMetadataDirs(std::string_view work_dir);
// A regular file (final link not followed) of at most 4096 bytes, trimmed.
Result<std::string> readSmallGitFile(const std::string& path);

}  // namespace tw::tool::builtin
