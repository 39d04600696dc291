#pragma once

// The built-in tools of a runtime's registry, bound to its workspace.

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "event/sink.h"
#include "sandbox/shell.h"
#include "tool/builtin/bash.h"
#include "tool/builtin/workspace.h"

namespace tw::config {
struct Config;
struct ProviderEntry;
}  // namespace tw::config

namespace tw::tool {
class Registry;
}  // namespace tw::tool

namespace tw::persistentshell {
class Manager;
}  // namespace tw::persistentshell

namespace tw::boot {

// Adds the built-in tools to the registry. With a work directory: the tools
// of the workspace tool set for the enabled names (empty: all of them), in
// their order. Without one: the process-wide built-in tools (those enabled,
// in the enabled list's order, a shell name looked up as "bash"; an unknown
// name gets "warning: unknown built-in tool %q" on err), then every added
// writer, reader, grep, web_fetch and shell replaced by its confined form;
// confinement never adds a tool the enabled list left out.
void AddBuiltinTools(tool::Registry& registry, const tool::builtin::Workspace& ws,
                     const std::vector<std::string>& enabled, std::ostream& err);

// Registers the provider adapters and the process-wide built-in tools (as
// BuildRuntime does first), for a caller that builds a provider or tools
// without a runtime. Not thread-safe against readers of those lists.
void RegisterProvidersAndBuiltins();

// The tools of a read-only review in a workspace: of the allowed names,
// those with a process-wide built-in tool, added without a work directory
// (confined: the readers refuse the forbidden read roots, grep also the read
// deny rules, the shell runs in a read-only sandbox of the workspace's
// write roots). Names without a built-in tool are skipped; no name, no tool.
std::shared_ptr<tool::Registry> ReviewToolRegistry(const config::Config& cfg, const std::string& root,
                                                   const std::vector<std::string>& allowed, std::ostream& err);

// Gives the registered shell tools ("bash", then "pwsh") of the built-in
// shell type the team seat's secret environment; tools of those names of
// another type are left alone, and nothing happens without a seat's
// function (a run without a team).
void bindTeamSecretEnvironment(tool::Registry& registry, const tool::builtin::TeamSecretEnvironment& seat_env);

// Replaces a registered "bash" of the built-in shell type by a copy that
// runs its commands in the session's persistent shell where the tool may
// (see the shell tool); nothing without a manager.
void bindPersistentShell(tool::Registry& registry, std::shared_ptr<persistentshell::Manager> manager);

// The web search step of assembly. Nothing when environment.offline is set
// or the enabled list is not empty and leaves "web_search" out; otherwise
// the search connection is resolved for the selected entry, and an assigned
// model that cannot serve gets the "web_search_model_unavailable" notice on
// `sink` (may be null). A serving connection registers `web_search`, whose
// searches report their usage ("web-search") and a notice when the provider
// gave no usable sources on `sink`.
void AddWebSearch(tool::Registry& registry, const config::Config& cfg, const config::ProviderEntry* selected,
                  const event::SinkPtr& sink);

// The shell's name as the system prompt states it: the kind's name, or the
// resolved path when a shell path is configured, followed by
// " (tool subprocess; user login shell: <name>)" when the login shell (the
// base name of SHELL) is another program; a login shell holding a line
// break is left out.
std::string ResolvedShellLabel(sandbox::ShellKind kind, std::string_view shell_path, std::string_view configured_path,
                               std::string_view login_shell);

}  // namespace tw::boot
