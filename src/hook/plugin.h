#pragma once

// Hooks of installed plug-in packages. Load (settings.h) appends them after
// the project's and before the data home's. A plug-in hook gets the
// execution fields settings-file hooks never have (argument list, shell,
// asynchronous running, payload format), its paths resolved against the
// package root, the root placeholders replaced, and environment variables
// telling it where it runs. Nothing is kept between calls.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hook/command.h"
#include "hook/settings.h"

namespace tw::pluginpkg {
struct Hook;
struct Package;
}  // namespace tw::pluginpkg

namespace tw::hook {

// Appends the resolved hooks of every enabled installed package of the data
// home, in the installed list's order; inside a package the events in
// ascending byte order (unknown events skipped), hooks in manifest order.
void appendPluginHooks(std::vector<ResolvedHook>& list, std::string_view data_home, std::string_view workspace_root);

// The execution fields (command, argv, execution_mode, shell) of a package
// hook on a platform ("linux", "darwin", "windows"); the other fields empty.
HookConfig pluginHookExecutionConfigForPlatform(std::string_view root, std::string_view platform,
                                                const pluginpkg::Hook& hook);
// The same for the running platform.
HookConfig pluginHookExecutionConfig(std::string_view root, const pluginpkg::Hook& hook);
HookConfig completePluginHookExecutionConfig(std::string_view root, std::string_view platform, std::string_view mode,
                                             const pluginpkg::Hook& hook);

// One hook of a package that cannot run on this platform: its event and why.
struct PackageRuntimeIssue {
  std::string event;
  Error error;
};
// Every hook of the package whose command cannot be turned into a process
// here (an unknown mode or shell, a program not found), in event-name order
// then manifest order; hooks that only print a context file are not
// checked. Nothing is started.
std::vector<PackageRuntimeIssue> CheckPackageRuntime(const pluginpkg::Package& pkg, const RuntimeOptions& options);

// Replaces every root placeholder ("${CLAUDE_PLUGIN_ROOT}",
// "$CLAUDE_PLUGIN_ROOT", "%CLAUDE_PLUGIN_ROOT%" and the TARNWICK_PLUGIN_ROOT
// forms) with the root; the bare "$NAME" forms only when no letter, digit or
// underscore follows.
std::string expandPluginRoot(std::string_view text, std::string_view root);
// The length of the placeholder at the start of the text; 0 for none.
size_t pluginRootTokenLen(std::string_view text);
// The entries whose name is not blank after trimming, unchanged.
std::map<std::string, std::string> cloneEnv(const std::map<std::string, std::string>& env);

}  // namespace tw::hook
