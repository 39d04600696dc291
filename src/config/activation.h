#pragma once

// The activation identity of an MCP server entry: whether the user's
// decision about it applies everywhere ("global") or to one workspace, and
// the origin that tells two servers of one name apart.

#include <string>
#include <string_view>

#include "config/config.h"

namespace tw::config {

inline constexpr std::string_view kScopeGlobal = "global";
inline constexpr std::string_view kScopeWorkspace = "workspace";

struct ActivationIdentityResult {
  std::string scope;      // "global" or "workspace"
  std::string workspace;  // the workspace fingerprint for "workspace"
  std::string source;     // the entry's trimmed Source
  std::string owner;      // "plugin_package" for servers of plug-in packages
};

// Entries of the project's tarnwick.toml, its .mcp.json, or without a
// recorded origin are workspace servers of `root` (an empty root gives an
// empty workspace); plug-in package servers and the user's are global.
ActivationIdentityResult ActivationIdentity(std::string_view root, const PluginEntry& entry);

}  // namespace tw::config
