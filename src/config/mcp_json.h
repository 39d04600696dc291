#pragma once

// A workspace's `.mcp.json`: MCP servers declared beside the project's
// configuration file. Loading reads its servers into plug-in entries; the
// edits change one server in place and keep every other member of the file
// byte for byte (unknown members, number spellings, the member order of
// untouched servers); only the layout follows the writer's two-space
// indentation. Edited files are written as UTF-8 with mode 0600 through a
// temporary file and a rename. Callers of the edits hold the configuration
// edit lock of the file; loads take no lock.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "config/config.h"

namespace tw::config {

// The servers of a file, names ascending, with source "project_mcp_json".
// A missing file gives none. Failures read "mcp config <path>: ...".
Result<std::vector<PluginEntry>> loadMCPJSON(std::string_view path);
Result<std::optional<PluginEntry>> LoadMCPJSONPlugin(std::string_view path, std::string_view name);
// Inserts or replaces the server; true when it was new.
Result<bool> UpsertMCPJSONPlugin(std::string_view path, const PluginEntry& entry);
// Removes the server; true when it was there.
Result<bool> RemoveMCPJSONPlugin(std::string_view path, std::string_view name);
// Drops credential headers, variables and URL parts of one server; whether
// anything changed and the server's entry as it now stands.
Result<std::pair<bool, PluginEntry>> clearMCPJSONAuthentication(std::string_view path, std::string_view name);

// The first failure of an MCP server entry: "plugin: name is required",
// "plugin %q: startup_timeout_seconds must be >= 0", ..., "plugin %q:
// unknown type %q (want stdio|http)".
Error validatePlugin(const PluginEntry& entry);

// Display: query values of credential keys and the user information of a
// URL become "<redacted>"; a text that is no URL but holds credential
// material becomes "<redacted>".
std::string RedactMCPURL(std::string_view text);
bool looksSensitiveMCPKey(std::string_view key);
bool looksSensitiveMCPQueryKey(std::string_view key);
bool looksSensitiveMCPValue(std::string_view value);

// Raw members of a JSON object (member name -> exact JSON text), for the
// edits.
using RawObject = std::map<std::string, std::string>;
struct RawMCPJSON {
  RawObject top;
  RawObject servers;
  // The member that holds the servers, spelled as in the file: loading
  // matches "mcpServers" without regard to letter case.
  std::string servers_key = "mcpServers";
};
// Refuses a file with two spellings of "mcpServers": a rewrite in key order
// could change which one loading reads.
Result<RawMCPJSON> readMCPJSONRaw(std::string_view path);
// Members are matched as loading matches them, without regard to letter
// case; a member set or removed replaces every spelling of it.
void applyPluginEntryToMCPJSONServer(RawObject& server, const PluginEntry& entry);
// Kept members (other servers, unknown members) are written with their own
// bytes; only the layout follows the writer's indentation.
Error writeMCPJSONServers(std::string_view path, RawMCPJSON file);

}  // namespace tw::config
