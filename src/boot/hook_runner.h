#pragma once

// The hook runner of a runtime and of a plain command context. A runtime's
// runner reports through the runtime's events and says once, at assembly,
// when the project's own hooks wait for the person's approval; a command
// runner (no event sink, e.g. a trial subagent of the desktop) writes its
// reports as lines to an error writer. Neither constructor fails: hooks
// that cannot be read are reported by the hook loader.

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "event/sink.h"
#include "hook/settings.h"
#include "sandbox/shell.h"

namespace tw::config {
struct Config;
}  // namespace tw::config
namespace tw::hook {
class Runner;
}  // namespace tw::hook

namespace tw::boot {

// The runtime's runner over the resolved hooks, working in the workspace
// root. When the project declares hooks that are not approved (or changed
// since), one warning notice "This project's hooks are off until you
// approve them." names them. Each report of the runner becomes a warning
// notice. Hooks start through the default spawner, given the shell path only
// when the shell is bash (any other shell: the spawner picks its own).
std::shared_ptr<hook::Runner> newBootHookRunner(std::vector<hook::ResolvedHook> hooks, const std::string& root,
                                                sandbox::ShellKind shell_kind, const std::string& shell_path,
                                                const event::SinkPtr& sink);

// The hooks hook::Load finds for the workspace root.
std::vector<hook::ResolvedHook> loadBootHooks(const std::string& root);

// The runtime's hooks (those of loadBootHooks, or the ones a rebuild takes
// over) in a runner of newBootHookRunner with the configured shell
// (tools.shell).
std::shared_ptr<hook::Runner> bootHooks(const config::Config& cfg, const std::string& root, const event::SinkPtr& sink,
                                        std::vector<hook::ResolvedHook> hooks);

// A runner without an event sink: the shell resolved from the preference and
// path (its warnings to err), the hooks loaded for the workspace root with
// the home overrides and the project-skip flag, each report one line on err
// (null: standard error; reports may come from several threads at once, as
// standard error allows), the workspace root as working directory.
std::shared_ptr<hook::Runner> NewCommandHookRunner(std::string_view shell_prefer, std::string_view shell_path,
                                                   std::ostream* err, std::string_view workspace_root,
                                                   std::string_view home_dir, std::string_view data_home,
                                                   bool skip_project);

}  // namespace tw::boot
