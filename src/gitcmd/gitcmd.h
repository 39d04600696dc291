#pragma once

// gitcmd: the one place where the system starts the git program.
//
// The agent works in repositories it does not trust: their configuration can
// name programs that git runs by itself (filters, merge drivers, hooks, a
// file-system monitor, external diff and text conversion). Every command
// built here therefore
//   - carries fixed -c overrides (no fsmonitor, no hooks, no auto
//     maintenance, explicit bare repositories only, ...);
//   - neutralises every filter and merge driver that the repository's own
//     configuration (local and worktree scopes) defines;
//   - gets --no-ext-diff / --no-textconv for diff, show and log, and
//     --ignore-submodules=dirty for diff and status;
//   - runs with ProcessEnv plus GIT_OPTIONAL_LOCKS=0, GIT_TERMINAL_PROMPT=0
//     and GIT_NO_LAZY_FETCH=1 (never prompts, takes no optional locks);
//   - for an opened Repo, is pinned to that repository through GIT_DIR,
//     GIT_COMMON_DIR and GIT_WORK_TREE.
//
// The package builds commands; callers start them. Building a command for a
// subcommand that may run drivers runs "git config" once to list them; when
// that fails the command carries the error and fails when started, so git
// never runs in a repository whose drivers are not neutralised.
//
// No state; everything may be called from several threads at once.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "proc/command.h"

namespace tw::gitcmd {

// "gitcmd: not inside a git work tree"
extern const Error kErrNotWorkTree;
// "gitcmd: repository-defined git drivers cannot be neutralized"
extern const Error kErrRepositoryDrivers;

// An opened repository. A plain value; valid when git_dir, common_dir and
// work_tree are all set (the zero Repo is not valid).
struct Repo {
  std::string dir;         // the absolute directory that was opened (may lie below the top level)
  std::string git_dir;     // the absolute git directory of this checkout
  std::string common_dir;  // the main repository's git directory (== git_dir for a main checkout)
  std::string work_tree;   // the absolute top level of the work tree

  bool Valid() const { return !git_dir.empty() && !common_dir.empty() && !work_tree.empty(); }
  // The same repository with dir replaced by work_tree.
  Repo Top() const;
  // Success when the repository still passes the consistency check of Open;
  // kErrNotWorkTree itself when not valid; else "<ErrNotWorkTree>: <dir>: <why>".
  Error Verify() const;

  // A git command for args, run in dir and pinned to this repository. For
  // an invalid Repo: hardened arguments without driver overrides, and a
  // Start that fails with kErrNotWorkTree.
  proc::Cmd Command(const Context& ctx, std::vector<std::string> args) const;
  proc::Cmd CommandWithConfig(const Context& ctx, const std::vector<std::string>& settings,
                              std::vector<std::string> args) const;

  // True when any of the object names has missing objects (rev-list
  // --missing=print reports "?" lines). Names whose command fails are passed over.
  bool ObjectsMissing(const Context& ctx, const std::vector<std::string>& names) const;

  // Stages every change of the work tree ("add -A") except nested
  // repositories (registered submodules and untracked clones), which are
  // excluded literally. extra_env is appended to every command's environment.
  Error StageAll(const Context& ctx, const std::vector<std::string>& extra_env) const;

  bool operator==(const Repo&) const = default;
};

TW_JSON_RECORD(Repo, TW_JSON_FIELD(dir, "dir"), TW_JSON_FIELD(git_dir, "gitDir"),
               TW_JSON_FIELD(common_dir, "commonDir"), TW_JSON_FIELD(work_tree, "workTree"));

// The environment of a git child: secrets::ProcessEnv() followed by
// GIT_OPTIONAL_LOCKS=0, GIT_TERMINAL_PROMPT=0, GIT_NO_LAZY_FETCH=1.
std::vector<std::string> Env();

// The hardened argument list for args (without the program name): the fixed
// -c settings, "-c submodule.recurse=false" for checkout, switch, restore,
// reset, merge and read-tree, then args with the subcommand's options
// hardened. No directory, no driver overrides.
std::vector<std::string> Args(std::vector<std::string> args);

// A git command for args in dir ("-C dir" when dir is not empty), with the
// repository's drivers neutralised. Cancelling ctx kills it.
proc::Cmd Command(const Context& ctx, const std::string& dir, std::vector<std::string> args);
// As Command, with extra -c settings (the driver overrides come after them
// and so win).
proc::Cmd CommandWithConfig(const Context& ctx, const std::string& dir, const std::vector<std::string>& settings,
                            std::vector<std::string> args);

// Opens the repository whose work tree contains dir. A directory outside any
// work tree (or a bare repository) fails with kErrNotWorkTree; a failure to
// run git at all is returned as it is.
Result<Repo> Open(const Context& ctx, const std::string& dir);

// Prepares a built command to run outside any repository: a fresh temporary
// working directory ("tarnwick-git-*"), no GIT_DIR, GIT_WORK_TREE,
// GIT_COMMON_DIR or GIT_CEILING_DIRECTORIES from its environment, and
// GIT_CEILING_DIRECTORIES set to the directory's parent. Returns the clean-up
// that removes the directory (a no-op when the error is set).
std::pair<std::function<void()>, Error> Detached(proc::Cmd& cmd);

// The exit status of a failed run: the status of a process that exited, -1
// for one ended by a signal, 0 for an error that is not an exit.
int ExitStatus(const Error& err);

namespace internal {
// The -c overrides that neutralise the drivers of a "config --show-scope
// --name-only -z" listing (scoped: pairs of scope and key) or of one without
// scopes (keys only). Fails under kErrRepositoryDrivers for a driver name
// that cannot be given with -c.
Result<std::vector<std::string>> DeriveOverrides(std::string_view listing, bool scoped);
}  // namespace internal

}  // namespace tw::gitcmd
