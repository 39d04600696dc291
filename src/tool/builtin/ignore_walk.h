#pragma once

// The ignore rules of the native search walk: hidden entries, the fixed
// walk-skip directories, forbidden read roots, and everything git would
// ignore in the repository (global excludes, .git/info/exclude and every
// .gitignore from the repository root down). One walker per walk, used by
// the walking thread only.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "gitignore/gitignore.h"

namespace tw::tool::builtin {

struct ignoreFrame {
  std::string dir;
  std::vector<std::string> patterns;  // re-anchored to the repository root
  const gitignore::Matcher* gi = nullptr;
};

class walkIgnorer {
 public:
  walkIgnorer(std::string_view root, std::vector<std::string> forbid_roots);
  walkIgnorer(const walkIgnorer&) = delete;
  walkIgnorer& operator=(const walkIgnorer&) = delete;

  // Whether the entry (and, for a directory, its subtree) is left out. Call
  // for every entry in depth-first name order, the root included.
  bool skip(std::string_view path, std::string_view name, bool is_dir);
  // Call for every directory that skip let through, before listing it.
  void enter(std::string_view dir);
  // Whether the git rules in force ignore the path.
  bool ignored(std::string_view path, bool is_dir) const;

  bool disabled() const { return disabled_; }
  const std::string& repoRoot() const { return repo_root_; }

 private:
  void push(const std::string& dir, const std::vector<std::string>& inherited, std::vector<std::string> own);

  std::string root_;
  std::string repo_root_;
  bool disabled_ = false;
  std::vector<ignoreFrame> frames_;
  std::map<std::string, gitignore::Matcher, std::less<>> compiled_;
  std::vector<std::string> forbid_roots_;
};

// Pattern rewriting for a .gitignore in the repository directory `base`
// (slash-separated, relative to the repository root; empty or "." for the
// root itself).
std::string reanchorPattern(std::string_view line, std::string_view base);
std::vector<std::string> reanchorLines(const std::vector<std::string>& lines, std::string_view base);
// The lines of a file in any text encoding; none when it cannot be read.
std::vector<std::string> readIgnoreLines(std::string_view path);
std::string findRepoRoot(std::string_view path);
// The global excludes file from git's configuration or its default place;
// empty when there is none.
std::string globalExcludesFile();
std::string scanGitConfigExcludes(std::string_view path);
std::string expandHome(std::string_view path);

}  // namespace tw::tool::builtin
