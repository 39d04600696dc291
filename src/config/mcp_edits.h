#pragma once

// Edits of MCP server entries in the file that declares them: the user's
// config.toml, the project's tarnwick.toml or its .mcp.json. Installed
// plug-in packages are never written. The functions of a root take the edit
// locks of the files they decide on, load the one file they change, and save
// it; a failure names the file when one is involved.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace tw::config {

// A written (or refused) file and the failure.
struct PluginEditResult {
  std::string path;
  Error err;
};

// The user's configuration path, the root's tarnwick.toml and .mcp.json.
std::vector<std::string> mcpConfigSourcePathsForRoot(std::string_view root);
// The root's tarnwick.toml or else the user file when it declares the name;
// "" when neither does.
std::string pluginTOMLSourcePathForRoot(std::string_view root, std::string_view name);
// The file that holds the entry's declaration; "" for package servers.
std::string MCPConfigPathForEntry(std::string_view root, const PluginEntry& entry);

PluginEditResult UpsertPluginInSourceForRoot(std::string_view root, PluginEntry entry);
// Installs the server into the user's file and switches it on for the root
// (activate) or removes the root's override; the file is put back when the
// activation cannot be recorded.
PluginEditResult InstallUserPluginForRoot(std::string_view root, bool activate, PluginEntry entry);

struct PluginRemoval {
  PluginEntry entry;
  bool removed = false;
  std::string path;
  Error err;
};
PluginRemoval RemovePluginFromEffectiveSourceForRoot(std::string_view root, std::string_view name);
// The caller holds the edit locks.
PluginRemoval removePluginFromSourceForRootLocked(std::string_view path, const PluginEntry& entry);

struct PluginAuthClear {
  PluginEntry entry;
  bool changed = false;
  std::string path;
  Error err;
};
PluginAuthClear ClearPluginAuthenticationInSourceForRoot(std::string_view root, std::string_view name);

// Writes the entry into its declaring file while keeping an approval of a
// project server that names no new value or workspace file.
PluginEditResult UpsertPluginKeepingDecision(std::string_view root, const PluginEntry& entry);

// Imports MCP servers picked from cc-switch into the user's file in one
// locked edit: (given, added, updated), all 0 on a failure.
struct MCPImportCounts {
  int given = 0;
  int added = 0;
  int updated = 0;
};
Result<MCPImportCounts> ImportCCSwitchMCPEntries(const std::vector<PluginEntry>& entries);

}  // namespace tw::config
