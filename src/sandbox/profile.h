#pragma once

// The confinement of one command, computed once from its Confinement, and its two
// renderings: the Seatbelt profile text that macOS `sandbox-exec` receives
// after "-p", and the bubblewrap argument list used on Linux (bwrap.h).
//
// The profile language lets a later matching rule win over an earlier one,
// so the order of the rules is part of the format. Building a plan reads the
// file system (symbolic links, git repositories); nothing is cached.

#include <string>
#include <string_view>
#include <vector>

#include "sandbox/confinement.h"
#include "sandbox/git_metadata.h"

namespace tw::sandbox {

struct ConfinementPlan {
  bool read_only = false;
  bool network = false;
  bool host_loopback = false;                // with network: the host's own network (see Confinement)
  std::vector<std::string> write_allow;      // writeAllowDirsForConfinement
  std::vector<std::string> forbid_read;      // forbidReadDirs of the forbidden read roots
  std::vector<std::string> forbid_write;     // forbidWriteDirs: the protected roots
  std::vector<std::string> protected_allow;  // explicitProtectedAllowDirs
  // Protected git paths: those of the repositories, then their worktree and
  // submodule entries (limit 128).
  std::vector<GitProtectedPath> git_paths;
  std::vector<std::string> common_dirs;  // sorted
  std::vector<GitGroups> groups;         // one per common directory
};
ConfinementPlan planConfinement(const Confinement& confinement);

// Double-quoted, backslashes doubled and quotes escaped; nothing else.
std::string sbplString(std::string_view s);
// A path for a regular expression: the fourteen special characters
// \ . + * ? ( ) | [ ] { } ^ $ each get a backslash.
std::string sbplRegexQuote(std::string_view path);
// Absolute, symlink-resolved where they exist, first occurrence kept.
std::vector<std::string> forbidReadDirs(const std::vector<std::string>& dirs);
std::vector<std::string> forbidWriteDirs(const Confinement& confinement);
// The writable directories re-allowed inside protected roots.
std::vector<std::string> explicitProtectedAllowDirs(const std::vector<std::string>& protected_roots,
                                                    const std::vector<std::string>& write_allow);
// Appends the git rules for the protected paths and the groups of the
// common directories.
void writeGitMetadataRules(std::string& text, const std::vector<GitProtectedPath>& paths,
                           const std::vector<std::string>& common_dirs, const std::vector<GitGroups>& groups);

std::string seatbeltProfile(const ConfinementPlan& plan);
std::string seatbeltProfile(const Confinement& confinement);

}  // namespace tw::sandbox
