#pragma once

// Where the configuration lives and how configuration paths are resolved
// before they are read: the data home, the state directory, the user's
// configuration file and credential store, and the access check that keeps
// a project's configuration inside its project.

#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::config {

// The data home: TARNWICK_HOME when set (trimmed, ${VAR} expanded, "~"
// resolved, made absolute and cleaned), else $HOME/.tarnwick, else the
// user configuration directory joined with "tarnwick"; "" when nothing
// resolves.
std::string tarnwickHomeDir();
// The state directory: TARNWICK_STATE_HOME (treated like TARNWICK_HOME),
// else the data home.
std::string userSupportDir();
// <data home>/config.toml, or "" without a data home.
std::string userConfigPath();
// <data home>/.env (the credential store), or "" without a data home.
std::string UserCredentialsPath();

// True when both paths are non-empty and equal once made absolute and cleaned.
bool samePath(std::string_view a, std::string_view b);
// True when the trimmed path names the user's configuration file.
bool isUserConfigPath(std::string_view path);

// The path made absolute with its symbolic links resolved; a missing tail
// (the file or some of its directories) is kept lexically.
Result<std::string> resolveSymlinksAllowMissing(std::string_view path);

// Resolves a configuration file path for reading: trimmed, made absolute,
// symbolic links resolved (a missing file is allowed). A project file (any
// file that is not the user's) must resolve inside its own directory:
// "project config path %q resolves outside project root %q: %q". Other
// failures: "config path is empty", "resolve config path %q: %w",
// "resolve %s config path %q: %w", "resolve project root %q: %w".
Result<std::string> resolveConfigAccessPath(std::string_view path, bool user_scope);
// resolveConfigAccessPath in the scope that the path itself names.
Result<std::string> resolveConfigReadPath(std::string_view path);

struct ConfigPathStat {
  std::string read_path;
  bool exists = false;
};
// The resolved read path and whether a file is there (a missing file is no
// error).
Result<ConfigPathStat> statConfigPath(std::string_view path);

}  // namespace tw::config
