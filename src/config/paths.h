#pragma once

// Where the system keeps its per-user data and how configuration files are
// reached safely: the home, state and cache roots and the fixed paths under
// them, a project's private state directory, and the resolution of
// configuration file paths through symbolic links, with the rule that a
// project's file may not point outside its project. An empty path is the
// answer for every location that is not available; callers then read and
// write nothing there.
//
// The operating system's directories are reached only through three
// replaceable lookups (SetOSDirLookupsForTest). Thread-safe; the edit pin
// table is guarded by its own lock.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tw::config {

// The data home: TARNWICK_HOME (trimmed, ${VAR} expanded, "~" resolved,
// made absolute and cleaned), else <user home>/.tarnwick, else the OS
// configuration directory joined with "tarnwick"; "" when nothing resolves.
std::string tarnwickHomeDir();
inline std::string TarnwickHomeDir() {
  return tarnwickHomeDir();
}
// The user's home directory from the OS lookup; "" when unknown.
std::string userHomeDir();
// The state root: TARNWICK_STATE_HOME, else the data home.
std::string userSupportDir();
// The cache root: TARNWICK_CACHE_HOME, else $TARNWICK_HOME/cache, else the
// OS cache directory joined with "tarnwick".
std::string userCacheDir();
inline std::string CacheDir() {
  return userCacheDir();
}
// <home>/config.toml and <home>/.env (the credential store).
std::string userConfigPath();
inline std::string UserConfigPath() {
  return userConfigPath();
}
std::string UserCredentialsPath();
// The user configuration path for messages ("~/..." under the user's home).
std::string userConfigDisplayPath();

std::string MissingReasoningWarnStateDir();  // <home>/state
std::string ArchiveDir();                    // <state>/archive
std::string SessionDir();                    // <state>/sessions
std::string SessionStoreDir();               // <state>/sessions-v4, the global store root
std::string DesktopSessionStoreDir();        // <state>/desktop-sessions-v5/by-id
std::string DesktopWorkspaceStatePath();     // <state>/desktop/workspace-state-v1.json
std::string DesktopSessionUIStatePath();     // <state>/desktop/session-ui-v1.sqlite
std::string StatsDir();                      // <state>/stats
std::string DeliveryWorktreeDir();           // $TARNWICK_STATE_HOME, $TARNWICK_HOME or <state>, + /worktrees
// <base>/projects/@<sha256 hex of the absolute root>.
std::string ProjectStateDir(std::string_view base, std::string_view root);
// <state>/projects/@<digest>/sessions.
std::string ProjectSessionDir(std::string_view root);
// <OS cache>/tarnwick/workspace-leases and .../repair-mutation-locks: shared
// by processes with different homes, so no variable moves them.
std::string WorkspaceLeaseDir();
std::string RepairMutationLockDir();

// A file-name component of at most n bytes: longer texts keep a valid UTF-8
// prefix, a "-" and 16 hex digits of their 64-bit FNV-1a hash. For n below
// 17 the result is the first n hex digits of the hash.
std::string BoundFilenameComponent(std::string_view text, int n);
// <base>/.claude/<leaf>, .agent, .agents, .tarnwick (ascending precedence).
std::vector<std::string> conventionSubdirsAsc(std::string_view base, std::string_view leaf);
// <root>/tarnwick.toml when it exists, else the user file when it exists,
// else "".
std::string SourcePathForRoot(std::string_view root);

// True when both paths are non-empty and equal once made absolute and cleaned.
bool samePath(std::string_view a, std::string_view b);
// True when the trimmed path names the user's configuration file (lexically).
bool isUserConfigPath(std::string_view path);
inline bool IsUserConfigPath(std::string_view path) {
  return isUserConfigPath(path);
}

// The path made absolute with its symbolic links resolved; a missing tail
// (the file or some of its directories) is kept lexically.
Result<std::string> resolveSymlinksAllowMissing(std::string_view path);
inline Result<std::string> evalSymlinksAllowMissing(std::string_view path) {
  return resolveSymlinksAllowMissing(path);
}
// True when path lies within root (root itself included), lexically.
bool pathWithinRoot(std::string_view root, std::string_view path);
// True when the path does not exist or is a regular file (not a link).
bool plainConfigEntry(std::string_view path);

// Resolves a configuration file path for reading and writing. A path pinned
// by an edit in progress resolves to its pinned file. Otherwise: trimmed,
// made absolute, symbolic links resolved (a missing file is allowed); a
// project file (user_scope false) must resolve inside its own directory:
// "project config path %q resolves outside project root %q: %q". Other
// failures: "config path is empty", "resolve config path %q: %w",
// "resolve %s config path %q: %w", "resolve project root %q: %w".
Result<std::string> resolveConfigAccessPath(std::string_view path, bool user_scope);
Result<std::string> resolveConfigAccessPathUnpinned(std::string_view path, bool user_scope);
// resolveConfigAccessPath in the scope that the path itself names.
Result<std::string> resolveConfigReadPath(std::string_view path);

struct ConfigPathStat {
  std::string read_path;
  bool exists = false;
};
// The resolved read path and whether a file is there (a missing file is no
// error).
Result<ConfigPathStat> statConfigPath(std::string_view path);

// The logical key of a configuration file: trimmed, cleaned, absolute.
// "lock config edits: empty config path", "lock config edits: resolve path: %w".
Result<std::string> configEditPathKey(std::string_view path);
// The physical path pinned for the file by an edit in progress.
std::optional<std::string> pinnedConfigEditPath(std::string_view path);
// Pins logical keys to physical paths (the edit locks do this while they
// hold a file); the release function removes them again.
std::function<void()> setConfigEditPins(const std::vector<std::pair<std::string, std::string>>& pins);

// The three operating-system lookups: the user's home, the per-user
// configuration directory and the per-user cache directory.
struct OSDirLookups {
  std::function<Result<std::string>()> home;
  std::function<Result<std::string>()> config_dir;
  std::function<Result<std::string>()> cache_dir;
};
// Replaces the lookups and returns the previous ones (tests only).
OSDirLookups SetOSDirLookupsForTest(OSDirLookups lookups);
// The platform's own lookups.
OSDirLookups PlatformOSDirLookups();

}  // namespace tw::config
