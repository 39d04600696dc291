#pragma once

// The git metadata that a confined command must not change although it lies
// inside the command's writable directories: configuration files, hooks and
// the pointers that tell git where a repository lives, which the host's own
// git reads outside the sandbox. Objects, references, logs and the index
// stay writable.
//
// The repositories protected are those that hold a write root and those
// found below one (FindRepositories): a nested clone, a vendored checkout or
// a bare repository gets the protection of the workspace's own.
//
// Everything is found afresh for every command and bounded: 128 linked
// worktrees and 128 submodule git directories per repository, 4096
// directories and 9 levels searched below "modules", 1024 directories and 5
// levels searched below the write roots for repositories (128 at most),
// pointer files of at most 4096 bytes, 256 entries per protected tree in the
// hard-link test.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sandbox/confinement.h"

namespace tw::sandbox {

// "sandbox.git_metadata_linked": a protected file has a second hard link.
extern const Error kErrGitMetadataLinked;

inline constexpr int kGitListLimit = 128;
// Nested repositories lie near the top of a tree (vendor/x, third_party/a/b);
// the walk runs twice per command, so it stops after a few milliseconds.
inline constexpr int kRepositoryScanDepth = 5;
inline constexpr int kRepositoryScanDirs = 1024;

// The repositories at or below the confinement's write roots (its caller
// roots, resolved), breadth first, within the bounds above: for each, the
// path of its ".git" entry, or the directory itself for a bare repository.
// The confinement's `repositories` when set; nothing unless the confinement
// is enforced and may write.
std::vector<std::string> FindRepositories(const Confinement& confinement);
// The walk itself, below the given resolved directories.
std::vector<std::string> findRepositoriesBelow(const std::vector<std::string>& roots);

struct GitProtectedPath {
  std::string path;
  bool tree = false;  // nothing at or below it may be written
  bool pin = false;   // it may not be unlinked or replaced by a symlink; writing inside stays allowed
  // A file when neither is set: the path itself may not be written.

  friend bool operator==(const GitProtectedPath&, const GitProtectedPath&) = default;
};

struct GitMetadata {
  std::vector<GitProtectedPath> paths;   // sorted by path
  std::vector<std::string> common_dirs;  // sorted
};
// The protected paths and common git directories of the repositories
// reachable from the confinement's caller roots, kept to the writable roots.
// Empty unless the confinement is enforced, not read-only and has writable roots.
GitMetadata gitMetadataForConfinement(const Confinement& confinement);

// The linked worktrees and submodule git directories of a common git directory.
struct GitGroups {
  std::vector<GitProtectedPath> paths;
  std::string worktrees_dir;           // set when it is a real directory
  std::string modules_dir;             // set when it is a real directory
  std::vector<std::string> worktrees;  // the listed worktree git directories
  std::vector<std::string> modules;    // the submodule git directories found
  bool worktrees_cut = false;
  bool modules_cut = false;
};
GitGroups gitGroupsOf(std::string_view common_dir, int limit);
// gitGroupsOf, with a cut-off worktrees or modules directory added whole as a tree.
std::vector<GitProtectedPath> gitGroupPaths(std::string_view common_dir, int limit);

// Every protected path: those of gitMetadataForConfinement and of the linked
// worktrees and submodules of each common directory (gitGroupPaths).
std::vector<GitProtectedPath> GitProtectedPaths(const Confinement& confinement);
// GitProtectedPaths with the repositories below the write roots that no
// mount can hold (a linked hooks directory or configuration) included: what
// the checks after a command look at.
std::vector<GitProtectedPath> GitCheckedPaths(const Confinement& confinement);

// The common git directories of the repositories whose metadata the
// confinement protects, sorted. One that appears during a confined command
// (git init in a workspace that was no repository) had nothing protecting
// its configuration and hooks while that command ran; from the next
// command on it is protected like any other.
std::vector<std::string> ProtectedGitDirs(const Confinement& confinement);

// The protected files that do not exist yet. A mount can only hold a path
// that exists, so while a command runs confined these stay creatable: a
// "commondir" or "config.worktree" planted in a git directory would make the
// host's own git read another configuration (hooks, core.fsmonitor).
std::vector<std::string> MissingProtectedGitFiles(const Confinement& confinement);
// Removes those of `missing` that exist now (whatever they became) and
// returns them; each is the path as given.
std::vector<std::string> RemovePlantedGitFiles(const std::vector<std::string>& missing);

// The protected paths as texts (trees end with "/"; pinned paths left out).
std::vector<std::string> GitMetadataPaths(const Confinement& confinement);
// Fails (wrapping kErrGitMetadataLinked) while a protected file has another
// hard link, and where the platform's confinement cannot hold a protected
// path in place.
Error CheckGitMetadata(const Confinement& confinement);

// Internal steps, exposed for tests.
// The pointer text of a small regular file, after the prefix; empty when none.
std::string readGitPointer(const std::string& file, std::string_view prefix);
std::vector<std::string> linkedFilesUnder(const std::string& dir);
bool isLinkedFile(const std::string& path);
// What the platform's confinement needs beyond the hard-link test (Linux:
// no protected path may be a symbolic link, since a mount cannot hold one).
Error platformCheckGitMetadata(const std::vector<GitProtectedPath>& paths);

}  // namespace tw::sandbox
