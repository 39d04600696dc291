#pragma once

// Edits of MCP server entries in the file that declares them: the user's
// config.toml, the project's tarnwick.toml or its .mcp.json. Installed
// plug-in packages are never written. The functions of a root take the edit
// locks of the files they decide on, load the one file they change, and save
// it (in the user's file only its [[plugins]] tables change); a failure names
// the file when one is involved.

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

// ---- MCP servers switched on for this program in cc-switch's database
// (ccswitch_import.cpp). The database is only read, through the sqlite3
// program on the PATH started with -readonly, argv only, the child-process
// environment and standard output captured.

// One row of sqlite3's JSON output.
struct ccSwitchMCPRow {
  std::string ID;
  std::string Name;
  std::string ServerConfig;
};

// A server offered for import, with why it is (not) recommended.
struct MCPImportCandidate {
  PluginEntry Entry;
  bool Recommended = false;
  std::vector<std::string> Reasons;
};

// The entries of ~/.cc-switch/cc-switch.db; none when TARNWICK_HOME moves
// the data home.
Result<std::vector<PluginEntry>> LoadCCSwitchMCP();
// The entries of <dir>/cc-switch.db.
Result<std::vector<PluginEntry>> loadCCSwitchMCPFromRoot(std::string_view dir);
Result<std::vector<PluginEntry>> loadCCSwitchMCPDB(std::string_view path);
// sqlite3's JSON output (an array of rows) decoded; the parse error as
// "cc-switch import: parse sqlite output: ...".
Result<std::vector<ccSwitchMCPRow>> parseCCSwitchRows(std::string_view json_text);
// The rows as entries; the first bad row fails the whole conversion.
Result<std::vector<PluginEntry>> ccSwitchRowsToPlugins(const std::vector<ccSwitchMCPRow>& rows);
MCPImportCandidate classifyMCPImportCandidate(const PluginEntry& entry);
bool isCommonDocMCP(std::string_view lower_name);
Result<std::vector<MCPImportCandidate>> LoadCCSwitchMCPCandidates();
// Imports every switched-on server into the user's file (as
// ImportCCSwitchMCPEntries).
Result<MCPImportCounts> ImportCCSwitchMCP();

}  // namespace tw::config
