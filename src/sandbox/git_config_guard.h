#pragma once

// Git configuration that a confined command wrote where no mount could hold
// it: in a repository it created (git init where there was none, a new
// nested clone) or beyond the repositories protected at its start. A key by
// which git runs a program of the configuration's choosing (core.fsmonitor,
// core.hooksPath, an alias with "!", a filter, a credential helper, an
// include, ...) would run that program with the user's own git, outside the
// sandbox, the next time they work there. When the command ends, every
// configuration file of the repositories found (FindRepositories, and those
// holding a write root) that lies inside the writable roots and is not as it
// was at the start is read through git, and such keys are removed.
//
// Git itself lists and edits the files (`git config --file`), so that the
// keys are read exactly as git reads them; no program of the configuration
// runs then. Thread-safe; blocking (one git process per listing and edit).

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "sandbox/confinement.h"

namespace tw::sandbox {

// Whether git runs a program named by this configuration key (as `git
// config --list` writes it: section and variable in lower case) with this
// value.
bool GitKeyRunsProgram(std::string_view key, std::string_view value);

// One entry of a `git config --list -z` listing.
struct GitConfigEntry {
  std::string key;
  std::string value;
  bool has_value = false;  // "[core] bare" with no "=" has none
};
// The entries of a `git config --list -z` listing, in order.
std::vector<GitConfigEntry> ParseGitConfigListing(std::string_view listing);

// The configuration files of the repositories of the confinement, each with
// a text that changes whenever the file does (device, inode, size, times);
// files outside the writable roots are left out.
using GitConfigState = std::map<std::string, std::string>;
GitConfigState GitConfigFiles(const Confinement& confinement);

struct RevertedGitConfig {
  std::string repository;         // the git directory (or work tree) the file belongs to
  std::string file;               // the configuration file
  std::vector<std::string> keys;  // the keys removed, as git lists them
  bool removed = false;           // the file itself was taken away (a link, or keys git could not remove)
  bool failed = false;            // it had to go but could not: the keys are still there
};
// Removes the program-running keys from every configuration file of the
// confinement's repositories that is not in `before` as it is now, and
// returns what was removed. Files whose keys git cannot list are left as
// they are (git cannot read them either).
std::vector<RevertedGitConfig> RevertGitHelpers(const Context& ctx, const GitConfigState& before,
                                                const Confinement& confinement);

}  // namespace tw::sandbox
