#pragma once

// Installed plug-in packages as the configuration sees them: the rows of the
// plug-in state file in the data home and the parsed manifests of enabled
// packages. The loading itself is replaceable (SetLoadInstalledForTest) so
// that callers can be tested with packages built in memory.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::pluginpkg {

// One row of the plug-in state file.
struct InstalledPlugin {
  std::string name;
  std::string root;
  std::string version;
  bool enabled = false;
  std::string display_name;
};

// One MCP server of a manifest.
struct MCPServer {
  std::string type;
  std::string command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> env;
  std::string url;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<bool> auto_start;
  std::string display_name;
  std::string description;
  bool imported = false;
};

struct Manifest {
  std::vector<std::string> skills;    // relative to the package root
  std::vector<std::string> agents;    // relative to the package root
  std::vector<std::string> commands;  // relative to the package root
  std::map<std::string, MCPServer> mcp_servers;
};

struct Package {
  std::string root;  // absolute package directory
  std::string manifest_kind;
  Manifest manifest;
  std::string compatibility;

  // The manifest's entries joined to the root, sorted.
  std::vector<std::string> SkillRoots() const;
  std::vector<std::string> AgentRoots() const;
  std::vector<std::string> CommandRoots() const;
};

struct InstalledPackage {
  InstalledPlugin installed;
  Package package;
  std::vector<std::string> warnings;
};

struct LoadResult {
  std::vector<InstalledPackage> packages;
  std::vector<std::string> warnings;
};

// The enabled packages of the home directory whose package still parses,
// in the state file's order, with the loader's warnings. Until the package
// manager lands, the built-in loader reports no packages.
LoadResult LoadInstalled(std::string_view home);

using LoadInstalledFunc = std::function<LoadResult(std::string_view home)>;
// Replaces the loader and returns the previous one (tests only); an empty
// function restores the built-in loader.
LoadInstalledFunc SetLoadInstalledForTest(LoadInstalledFunc fn);

}  // namespace tw::pluginpkg
