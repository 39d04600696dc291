#pragma once

// The agent runtime services that assembly builds from the configuration:
// the language-server spec table with its project approval checks, and the
// environment section of the session context.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "config/project_scope.h"
#include "lsp/manager.h"
#include "sandbox/confinement.h"
#include "sessiontemp/sessiontemp.h"

namespace tw::config {
struct Config;
struct LSPConfig;
}  // namespace tw::config

namespace tw::boot {

// DefaultSpecs overlaid with the configured servers, entry by entry: a
// configured language starts from its default entry (or an empty one); a
// non-empty command replaces Command and clears Fallbacks; non-empty args,
// env and extensions replace theirs; a non-empty language_id and
// install_hint replace theirs; an empty LanguageID becomes the language
// name. Languages not configured keep their defaults.
lsp::SpecTable LSPSpecs(const config::LSPConfig& lsp);

// LSPSpecs with Verify set, for each language, to the check of the approved
// project program of kind "lsp" and that name when it names files (so a
// server file changed since its approval is not started).
lsp::SpecTable verifiedLSPSpecs(const config::Config& cfg);

// The sandbox of the shell's commands in a workspace: the configured mode,
// the writable roots given, the forbidden read roots given, the workspace's
// network setting, and the state root and the data home protected from
// writes. Language servers run inside the same one.
sandbox::Confinement CommandSandbox(const config::Config& cfg, const std::vector<std::string>& write_roots,
                                    std::vector<std::string> forbid_read_roots);

// The directories a command confined by `sandbox` may write, as given and
// with links resolved.
std::vector<std::string> commandWritableDirs(const sandbox::Confinement& sandbox);

// The approval kind of a language server that starts only once the user
// approved it for the workspace (`tarnwick trust`).
inline constexpr std::string_view kLSPProgramKind = "lsp_program";

// Why the program found for a language server needs the user's approval
// before it starts, "" when it may start confined without one: it lies in
// the workspace or a directory confined commands may write (they could
// have put it there), or it cannot run inside the sandbox (off, or not
// usable on this host), which `confinable` tells.
std::string LanguageServerApprovalReason(const sandbox::Confinement& sandbox, std::string_view workspace,
                                         std::string_view program, bool confinable);
// The approval record of such a server: its language, the program (its
// content checked), the arguments and the environment it is given.
config::ProjectProgram LanguageServerProgram(std::string_view workspace, std::string_view language,
                                             std::string_view program, const lsp::ServerSpec& spec,
                                             std::string_view reason);
// How the language servers of the workspace start: inside `sandbox` as the
// shell's commands run under the workspace-write preset (its write roots
// and a lease of the session's temporary directory `temps` writable, the
// temporary variables pointing there) when it is enforced and usable, and
// after the approval recorded in the program store of `approvals_dir` when
// LanguageServerApprovalReason names one. Without it the start fails with
// the reason and `tarnwick trust` as the way to approve.
lsp::LaunchFunc LanguageServerLauncher(std::string workspace, sandbox::Confinement sandbox, sessiontemp::Manager temps,
                                       std::string approvals_dir);
// The installed language servers of the configuration that wait for that
// approval in the workspace (what `tarnwick trust` lists).
std::vector<config::ProjectProgram> PendingLanguageServerPrograms(const config::Config& cfg, std::string_view workspace,
                                                                  std::string_view approvals_dir);

// The paragraph an offline environment (environment.offline) adds to the
// environment section, two line feeds first.
inline constexpr std::string_view kOfflineParagraph =
    "\n\nThis environment has no outbound network access: web requests and package installs will fail with proxy "
    "or connection errors. Do not retry them or look for a working proxy \xE2\x80\x94 answer from local sources such "
    "as the repository contents, git history, and code search.";

// The environment section of the session context: unless
// environment.enabled is false, the "## Environment" block with the
// platform, the shell label and the probed tools (the probes' overrides and
// the listed tools are environment.tools, which a project sets only once
// approved; no program inside the workspace root runs; the snapshot lives
// under the cache directory); then, offline, kOfflineParagraph (alone when
// probing is off). "" when off and online.
std::string EnvironmentSection(const Context& ctx, const config::Config& cfg, std::string_view workspace_root);

// EnvironmentSection being made on a thread of the process (one an
// earlier task left idle: a thread's start waits while another thread
// loads a library), so the probes run while the rest of the runtime is
// assembled. Get (once) or the destruction waits for them (each probe is
// bounded by its time limit).
class PendingEnvironmentSection {
 public:
  struct State;
  explicit PendingEnvironmentSection(std::shared_ptr<State> state) : state_(std::move(state)) {}
  PendingEnvironmentSection(PendingEnvironmentSection&&) = default;
  PendingEnvironmentSection& operator=(PendingEnvironmentSection&&) = delete;
  ~PendingEnvironmentSection();
  std::string get();

 private:
  std::shared_ptr<State> state_;
};
PendingEnvironmentSection StartEnvironmentSection(const Context& ctx, std::shared_ptr<const config::Config> cfg,
                                                  std::string workspace_root);

}  // namespace tw::boot
