#pragma once

// The approval of extension runtimes that a confined command could have
// changed: a sidecar whose executable or manifest lies in the workspace or
// in a directory the shell's confined commands may write starts only once
// the user approved exactly that program for the workspace (`tarnwick
// trust`): its command, its arguments and the content of both files. A
// changed file needs approval again.

#include <string>
#include <string_view>
#include <vector>

#include "config/project_scope.h"
#include "pluginpkg/installed.h"
#include "sandbox/confinement.h"
#include "sidecar/manager.h"

namespace tw::config {
struct Config;
}  // namespace tw::config

namespace tw::boot {

// The approval kind of an extension runtime.
inline constexpr std::string_view kExtensionRuntimeProgramKind = "extension_runtime";

// The executable and the manifest of a package's runtime (the executable
// empty when its command does not resolve).
struct extensionRuntimeFiles {
  std::string executable;
  std::string manifest;
};
extensionRuntimeFiles ExtensionRuntimeFiles(const pluginpkg::InstalledPackage& pkg);

// Why the package's sidecar needs the user's approval, "" when it may start
// without one: a file of it (as named or with links resolved) lies in the
// workspace, or in a directory `sandbox` lets confined commands write and
// not beneath one it protects from them.
std::string ExtensionRuntimeApprovalReason(const sandbox::Confinement& sandbox, std::string_view workspace,
                                           const extensionRuntimeFiles& files);

// The approval record: kind kExtensionRuntimeProgramKind, the plug-in's
// name, the command and arguments declared, and both files' contents.
config::ProjectProgram ExtensionRuntimeProgram(std::string_view workspace, const pluginpkg::InstalledPackage& pkg,
                                               const extensionRuntimeFiles& files, std::string_view reason);

// The start gate of a build's sidecars: a package that needs approval and
// lacks it in the program store of `approvals_dir` is skipped with the text
// "extension runtime "<name>" (<executable>) starts only once you approve it
// for this workspace: <reason>. Review and approve it with `tarnwick trust`
// in <workspace>".
sidecar::StartGate ExtensionRuntimeGate(std::string workspace, sandbox::Confinement sandbox, std::string approvals_dir);

// The installed extension runtimes that wait for that approval in the
// workspace (what `tarnwick trust` lists).
std::vector<config::ProjectProgram> PendingExtensionRuntimePrograms(const config::Config& cfg,
                                                                    std::string_view workspace,
                                                                    std::string_view approvals_dir);

}  // namespace tw::boot
