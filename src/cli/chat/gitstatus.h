#pragma once

// The footer's git status: the repository's name, "@", the branch (or the
// short commit of a detached HEAD) and change markers, collected by running
// git in the session's workspace off the update loop.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "gitcmd/gitcmd.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {

// The figures shown; all empty or zero shows nothing.
struct gitStatus {
  std::string Repo;    // the base name of the work tree
  std::string Branch;  // the branch; the short commit when detached; "HEAD" when neither was found
  bool Detached = false;
  int Added = 0;
  int Removed = 0;
  int Untracked = 0;

  bool operator==(const gitStatus&) const = default;

  // The status compacted to `w` cells (no limit when w <= 0), the repository
  // name in `repoColor` when the terminal shows 256 colours or more; empty
  // when there is no repository or branch.
  std::string RenderWithin(int w, const termtext::Color& repoColor) const;
  // The repository and branch texts shortened to fit `w` cells with the markers.
  std::pair<std::string, std::string> compactIdentity(int w) const;
  // Two spaces and the change markers, or "" without changes.
  std::string dirtyPlain() const;
  // The styled repository text, "@", the branch and the markers.
  std::string render(std::string_view repo, std::string_view branch) const;
};

// The result of one collection, applied by the update loop as it comes.
struct gitStatusMsg {
  gitStatus status;
};

// Runs git with the arguments in the repository and returns its standard output.
using gitRunner =
    std::function<Result<std::string>(const Context&, const std::vector<std::string>&, const gitcmd::Repo&)>;

// The hardened git runner: bound to ctx, in a process group of its own that
// is killed as a whole when ctx ends, and reaped.
Result<std::string> runGit(const Context& ctx, const std::vector<std::string>& args, const gitcmd::Repo& repo);
Result<gitStatus> loadGitStatus(const Context& ctx, const gitcmd::Repo& repo);
Result<gitStatus> loadGitStatusWithRunner(const Context& ctx, const gitRunner& run, const gitcmd::Repo& repo);
// Added and removed lines of "diff --numstat" output ("-" counts nothing).
std::pair<int, int> parseGitNumstat(std::string_view out);
// The "?? " lines of porcelain status output.
int countUntracked(std::string_view out);
// Opens the workspace's repository and collects its figures within one
// 700 ms limit; the empty record when anything fails.
gitStatus collectGitStatus(const std::string& workspaceRoot);

}  // namespace tw::cli::chat
