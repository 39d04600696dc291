#pragma once

// Installed plug-in packages in a workspace's configuration: their MCP
// servers become plug-in entries (source "plugin_package") with the
// package's paths filled in, their skill and agent directories join the
// skill paths, and their command directories join the command roots.
// A name that a configuration file already uses wins over a package's.

#include <string>
#include <string_view>
#include <vector>

#include "command/root.h"
#include "config/config.h"

namespace tw::config {

// The command directories of a workspace in ascending precedence: the
// installed packages', the user home's conventions, <home>/commands,
// <state>/commands, the workspace's conventions.
std::vector<command::Root> CommandRootsForRoot(std::string_view root);
std::vector<std::string> CommandDirsForRoot(std::string_view root);

// Plain text replacement of every ${CLAUDE_PLUGIN_ROOT} and then
// $CLAUDE_PLUGIN_ROOT (and for the workspace forms ${CLAUDE_PROJECT_DIR}
// and $CLAUDE_PROJECT_DIR).
std::string expandPluginPathVar(std::string_view text, std::string_view token, std::string_view value);
std::string pluginPackageValue(std::string_view package_root, std::string_view text);
std::string pluginPackageWorkspaceValue(std::string_view package_root, std::string_view workspace,
                                        std::string_view text);
// A command relative to the package (also a bare program name) is joined
// to the package root; an absolute one stays.
std::string pluginPackageCommand(std::string_view package_root, std::string_view command);
// Equal apart from the package identity variables.
bool pluginPackageEntriesEqual(const PluginEntry& a, const PluginEntry& b);
bool stringSliceContainsPath(const std::vector<std::string>& list, std::string_view path);

}  // namespace tw::config
