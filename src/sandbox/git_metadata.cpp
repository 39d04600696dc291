/*
 * Works out which Git paths a confined command must leave alone and checks that they can be held.
 * gitMetadataOf searches upward from each caller root and downward below the roots, turns each
 * repository into a RepoMetadata, then reduces the collected paths to a sorted, duplicate-free
 * list inside the writable roots. gitGroupsOf extends that list with linked worktrees and
 * submodules, and the public functions filter, print or check the result. Nothing is cached
 * between calls, except that a repository list set in the Confinement replaces the downward walk.
 * MissingProtectedGitFiles has to run before a command and RemovePlantedGitFiles after it, on the
 * list the first returned.
 */
#include "sandbox/git_metadata.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/path.h"
#include "base/strings.h"
#include "sandbox/writable_roots.h"
#include "sandbox/write_plan.h"

namespace tw::sandbox {

const Error kErrGitMetadataLinked = Error::Sentinel("sandbox.git_metadata_linked");

namespace {

// In bytes and inclusive: a pointer file of 4096 bytes is read, one of 4097 counts as having no
// pointer.
constexpr size_t kPointerLimit = 4096;
// Counts subdirectories over a whole ModuleWalk, not per directory listed.
constexpr int kVisitLimit = 4096;
// Levels start at 0 for "modules" itself, so 0 to 8 gives nine levels of listings.
constexpr int kMaxModuleLevel = 8;
// Counts the examined entries of one tree, the top directory included.
constexpr int kLinkedScanLimit = 256;

// Does not follow a final symbolic link. On failure errno is left for the caller, which
// repositoryMetadata and others rely on.
bool lstatOf(const std::string& path, struct stat& st) {
  return ::lstat(path.c_str(), &st) == 0;
}

bool isRealDir(const std::string& path) {
  struct stat st;
  return lstatOf(path, st) && S_ISDIR(st.st_mode);
}

// Entry names of a directory in byte order; nothing when it cannot be read.
std::optional<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir returns names in no fixed order; sorting makes scans that stop at a limit cover the
  // same entries each time.
  std::sort(names.begin(), names.end());
  return names;
}

// The names of the real subdirectories (not links) of a directory, in byte
// order; nothing when it cannot be read. The entry types of the listing
// spare a status call per entry where the file system reports them.
std::optional<std::vector<std::string>> listSubdirs(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems report no type, so only then is a status call made. A symbolic link to a
    // directory does not count in either case.
    if (e->d_type == DT_UNKNOWN) is_dir = isRealDir(JoinPath(dir, name));
    if (is_dir) names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The three builders below fill path, tree and pin in that order; a path with neither flag is a
// plain protected file.
GitProtectedPath pinned(std::string p) {
  return {std::move(p), false, true};
}
GitProtectedPath file(std::string p) {
  return {std::move(p), false, false};
}
GitProtectedPath tree(std::string p) {
  return {std::move(p), true, false};
}

// The files are listed whether or not they exist: MissingProtectedGitFiles depends on absent ones
// being in the list.
void gitDirMetadata(const std::string& dir, std::vector<GitProtectedPath>& out) {
  out.push_back(pinned(dir));
  for (const char* name : {"config", "config.worktree", "commondir"}) out.push_back(file(JoinPath(dir, name)));
  out.push_back(tree(JoinPath(dir, "hooks")));
}

// common_dir stays empty when the ".git" entry leads to no git directory; gitMetadataOf then
// records no common directory for it.
struct RepoMetadata {
  std::vector<GitProtectedPath> paths;
  std::string common_dir;
};

RepoMetadata entryMetadata(const std::string& work, const std::string& entry, const struct stat& st) {
  RepoMetadata out;
  std::string pointer;
  if (S_ISREG(st.st_mode)) {
    out.paths.push_back(file(entry));
    pointer = readGitPointer(entry, "gitdir: ");
    // The entry stays protected even with an unusable pointer, so a command cannot write a working
    // one into it.
    if (pointer.empty()) return out;
    // A relative gitdir is taken from the directory that holds the ".git" file, not from the
    // process's working directory.
    if (!IsAbs(pointer)) pointer = JoinPath(work, pointer);
  } else {
    out.paths.push_back(pinned(entry));
    struct stat target;
    // stat follows the link here, unlike the lstat behind st. A dangling link, or one to something
    // other than a directory, leaves just the pinned entry.
    if (::stat(entry.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return out;
    pointer = entry;
  }
  ResolvedLinks git_dir = resolveWithLinks(pointer);
  // Replacing a link on the way would send git to another directory although the real one is
  // protected, so the links are pinned too.
  for (const std::string& link : git_dir.links) out.paths.push_back(pinned(link));
  // Without a usable "commondir" the git directory is its own common directory, as in an ordinary
  // clone.
  std::string common = git_dir.path;
  std::string common_pointer = readGitPointer(JoinPath(git_dir.path, "commondir"), "");
  if (!common_pointer.empty()) {
    if (!IsAbs(common_pointer)) common_pointer = JoinPath(git_dir.path, common_pointer);
    ResolvedLinks k = resolveWithLinks(common_pointer);
    for (const std::string& link : k.links) out.paths.push_back(pinned(link));
    common = k.path;
  }
  gitDirMetadata(git_dir.path, out.paths);
  // Equal paths mean there is no separate common directory, and a second call would just add
  // duplicates.
  if (common != git_dir.path) gitDirMetadata(common, out.paths);
  // Both are looked up in the common directory, where gitGroupsOf later lists their contents.
  out.paths.push_back(pinned(JoinPath(common, "worktrees")));
  out.paths.push_back(pinned(JoinPath(common, "modules")));
  out.common_dir = common;
  return out;
}

// The metadata of a repository that FindRepositories reported.
std::optional<RepoMetadata> foundRepositoryMetadata(const std::string& found) {
  struct stat st;
  if (!lstatOf(found, st)) return std::nullopt;
  // A ".git" entry can be a file, a link or a directory and needs its pointers followed; any other
  // name is a bare repository, which is its own common directory.
  if (Base(found) == ".git") return entryMetadata(Dir(found), found, st);
  if (!S_ISDIR(st.st_mode)) return std::nullopt;
  RepoMetadata out;
  gitDirMetadata(found, out.paths);
  out.paths.push_back(pinned(JoinPath(found, "worktrees")));
  out.paths.push_back(pinned(JoinPath(found, "modules")));
  out.common_dir = found;
  return out;
}

// The entries of a directory with their types, "." and ".." left out; false
// when it cannot be read. getdents64 on the directory itself: the walk below
// the write roots reads a thousand directories per command, and opendir's
// extra status and descriptor-flag calls would be a third of its time.
bool readEntries(const std::string& dir, std::vector<std::pair<std::string, unsigned char>>& out) {
  // O_NOFOLLOW makes the open fail if the directory has been replaced by a symbolic link since it
  // was listed, so the walk does not leave the tree through it.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // The kernel's records are read in place as dirent64, which needs this alignment.
  alignas(8) char buf[16384];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
      std::string_view name = e->d_name;
      if (name != "." && name != "..") out.emplace_back(std::string(name), e->d_type);
      // Records vary in length with the name, so the step comes from the record itself.
      at += e->d_reclen;
    }
  }
  ::close(fd);
  return true;
}

// What git itself takes for a git directory: HEAD, objects and refs.
bool looksLikeGitDir(const std::string& dir, const std::vector<std::pair<std::string, unsigned char>>& entries) {
  int marks = 0;
  for (const auto& [name, type] : entries) {
    if (name != "HEAD" && name != "objects" && name != "refs") continue;
    unsigned char t = type;
    if (t == DT_UNKNOWN) {
      struct stat st;
      if (!lstatOf(JoinPath(dir, name), st)) continue;
      t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    // A symbolic link counts for none of the three names. Names are unique within a directory, so
    // three marks mean that each was present with the right type.
    if (name == "HEAD" ? t == DT_REG : t == DT_DIR) ++marks;
  }
  return marks == 3;
}

// Climbs from dir to the nearest directory with a ".git" entry. Symbolic links are resolved first,
// so the climb follows the real parents; "/" ends it without being examined.
std::optional<RepoMetadata> repositoryMetadata(std::string_view dir) {
  Result<std::string> start = EvalSymlinks(TrimSpace(dir));
  if (!start.ok() || !IsAbs(*start)) return std::nullopt;
  std::string current = *start;
  for (;;) {
    if (current == "/") return std::nullopt;
    std::string entry = JoinPath(current, ".git");
    struct stat st;
    if (lstatOf(entry, st)) return entryMetadata(current, entry, st);
    // Only a plain absence allows going one level up. After another error, such as a denied
    // search, an outer repository could be mistaken for the one that holds dir.
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    current = Dir(current);
  }
}

// A root counts as within itself.
bool withinAny(const std::vector<std::string>& roots, const std::string& path) {
  for (const std::string& r : roots) {
    if (PathWithin(r, path)) return true;
  }
  return false;
}

// The ancestors of path that lie inside a root, outermost first.
std::vector<std::string> writableAncestors(const std::string& path, const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  // Starts at the parent, so path itself is left out. With root /w, the path /w/a/.git/config
  // gives /w, /w/a and /w/a/.git.
  std::string current = Dir(path);
  while (withinAny(roots, current)) {
    out.push_back(current);
    std::string parent = Dir(current);
    // "/" is its own parent; when it is a root, this is what ends the loop.
    if (parent == current) break;
    current = parent;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Depth-first search for submodule git directories under "modules". The counters and cut are
// shared by the whole recursion, so one object serves one search.
struct ModuleWalk {
  int limit = 0;
  std::vector<std::string> found;
  int visited = 0;
  bool cut = false;

  void visit(const std::string& dir, int level) {
    // The depth bound ends a branch without setting cut; cut stands for the visit and result
    // limits.
    if (cut || level > kMaxModuleLevel) return;
    std::optional<std::vector<std::string>> names = listSubdirs(dir);
    if (!names) return;
    for (const std::string& name : *names) {
      std::string entry = JoinPath(dir, name);
      if (++visited > kVisitLimit) {
        cut = true;
        return;
      }
      struct stat head;
      // A regular HEAD marks a git directory, and below it only its own "modules" is searched. A
      // directory without one may be part of a submodule name with slashes, such as libs/foo, so
      // the search goes straight on inside it.
      if (lstatOf(JoinPath(entry, "HEAD"), head) && S_ISREG(head.st_mode)) {
        // Tested only when a further git directory turns up, so exactly limit of them is a
        // complete result.
        if (static_cast<int>(found.size()) >= limit) {
          cut = true;
          return;
        }
        found.push_back(entry);
        visit(JoinPath(entry, "modules"), level + 1);
      } else {
        visit(entry, level + 1);
      }
      if (cut) return;
    }
  }
};

// Appends the hard-linked files of p to found and tells whether there were any. Trees are scanned,
// single files are tested directly.
bool gitMetadataLinked(const GitProtectedPath& p, std::vector<std::string>& found) {
  size_t before = found.size();
  if (p.tree) {
    for (std::string& f : linkedFilesUnder(p.path)) found.push_back(std::move(f));
  } else if (isLinkedFile(p.path)) {
    found.push_back(p.path);
  }
  return found.size() != before;
}

}  // namespace

std::string readGitPointer(const std::string& path, std::string_view prefix) {
  struct stat st;
  // The type is tested before opening, because opening a FIFO could block. stat follows links, so
  // a linked pointer file is read through.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kPointerLimit) {
    return "";
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file may have grown between stat and the read.
  if (text.size() > kPointerLimit) return "";
  while (!text.empty() && std::string_view(" \t\r\n").find(text.back()) != std::string_view::npos) text.pop_back();
  // Trailing white space is already gone here, so a file with just "gitdir: " has become
  // "gitdir:", fails the prefix test and yields an empty pointer.
  std::string_view rest = text;
  if (!prefix.empty()) {
    if (!HasPrefix(rest, prefix)) return "";
    rest.remove_prefix(prefix.size());
  }
  return std::string(TrimSpace(rest));
}

namespace {

// With mountable_only, repositories from the downward search that contain a symbolic link among
// their protected paths are left out.
GitMetadata gitMetadataOf(const Confinement& confinement, bool mountable_only) {
  GitMetadata out;
  if (!confinement.Enforce() || confinement.read_only) return out;
  WritePlan plan = writePlanForConfinement(confinement);
  if (plan.writable.empty()) return out;
  std::vector<GitProtectedPath> collected;
  std::set<std::string> commons;
  // A common directory outside the writable roots is not recorded: the command cannot write there,
  // so its worktrees and submodules need no listing.
  auto take = [&](std::optional<RepoMetadata> repo) {
    if (!repo) return;
    collected.insert(collected.end(), repo->paths.begin(), repo->paths.end());
    if (!repo->common_dir.empty() && withinAny(plan.writable, repo->common_dir)) commons.insert(repo->common_dir);
  };
  // The repositories holding the roots skip the link test below. A linked hooks directory in one
  // of them stays in the list and reaches platformCheckGitMetadata.
  for (const std::string& root : plan.caller) take(repositoryMetadata(root));
  const std::vector<std::string> found =
      confinement.repositories ? *confinement.repositories : findRepositoriesBelow(plan.caller);
  for (const std::string& repo : found) {
    std::optional<RepoMetadata> meta = foundRepositoryMetadata(repo);
    // A repository below the workspace whose metadata a mount cannot hold
    // (a linked hooks directory) is left to the check after each command,
    // instead of refusing every command here.
    if (meta && mountable_only && std::any_of(meta->paths.begin(), meta->paths.end(), [](const GitProtectedPath& p) {
          struct stat st;
          return ::lstat(p.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        })) {
      continue;
    }
    take(std::move(meta));
  }
  // The first entry for a path decides its flags. Ancestors go in before the path itself and are
  // pinned, since renaming one would move the protected path away and free its name. A repository
  // found by both searches adds nothing the second time.
  std::set<std::string> added;
  for (const GitProtectedPath& p : collected) {
    for (std::string& a : writableAncestors(p.path, plan.writable)) {
      if (added.insert(a).second) out.paths.push_back(pinned(std::move(a)));
    }
    if (withinAny(plan.writable, p.path) && added.insert(p.path).second) out.paths.push_back(p);
  }
  std::sort(out.paths.begin(), out.paths.end(),
            [](const GitProtectedPath& a, const GitProtectedPath& b) { return a.path < b.path; });
  out.common_dirs.assign(commons.begin(), commons.end());
  return out;
}

// The groups are appended after the sorted paths, so the result as a whole is not sorted.
std::vector<GitProtectedPath> withGroups(GitMetadata meta) {
  std::vector<GitProtectedPath> all = std::move(meta.paths);
  for (const std::string& k : meta.common_dirs) {
    std::vector<GitProtectedPath> group = gitGroupPaths(k, kGitListLimit);
    all.insert(all.end(), group.begin(), group.end());
  }
  return all;
}

}  // namespace

GitMetadata gitMetadataForConfinement(const Confinement& confinement) {
  return gitMetadataOf(confinement, true);
}

std::vector<GitProtectedPath> GitCheckedPaths(const Confinement& confinement) {
  return withGroups(gitMetadataOf(confinement, false));
}

std::vector<std::string> findRepositoriesBelow(const std::vector<std::string>& roots) {
  std::vector<std::string> found;
  std::set<std::string> seen;
  int read = 0;
  // Breadth first, so that the bounds leave out the deepest directories.
  std::vector<std::pair<std::string, int>> level;
  for (const std::string& r : roots) {
    // Overlapping roots are each walked from their own depth 0: with /w and /w/a, seen keeps /w/a
    // from being queued again below /w.
    if (isRealDir(r) && seen.insert(r).second) level.emplace_back(r, 0);
  }
  while (!level.empty()) {
    std::vector<std::pair<std::string, int>> next;
    for (const auto& [dir, depth] : level) {
      // Tested before each directory, and a directory adds at most one repository, so found cannot
      // exceed kGitListLimit.
      if (read >= kRepositoryScanDirs || static_cast<int>(found.size()) >= kGitListLimit) return found;
      ++read;
      std::vector<std::pair<std::string, unsigned char>> entries;
      if (!readEntries(dir, entries)) continue;
      // Byte order makes both the result and the set of directories lost to the bounds repeatable.
      std::sort(entries.begin(), entries.end());
      if (looksLikeGitDir(dir, entries)) {
        // A bare repository; what lies inside is git's own.
        found.push_back(dir);
        continue;
      }
      // dir is clean and absolute, and a name has no slash: no JoinPath.
      const std::string prefix = dir == "/" ? dir : dir + "/";
      for (const auto& [name, type] : entries) {
        // Taken whatever its type, since worktrees and submodules use a file here, and not
        // descended into.
        if (name == ".git") {
          found.push_back(prefix + name);
          continue;
        }
        // Directories at the last depth are still read for a ".git" entry; only their
        // subdirectories are dropped.
        if (depth >= kRepositoryScanDepth) continue;
        std::string sub = prefix + name;
        bool is_dir = type == DT_DIR;
        if (type == DT_UNKNOWN) is_dir = isRealDir(sub);
        if (is_dir && seen.insert(sub).second) next.emplace_back(std::move(sub), depth + 1);
      }
    }
    level = std::move(next);
  }
  return found;
}

std::vector<std::string> FindRepositories(const Confinement& confinement) {
  if (confinement.repositories) return *confinement.repositories;
  if (!confinement.Enforce() || confinement.read_only) return {};
  return findRepositoriesBelow(writePlanForConfinement(confinement).caller);
}

GitGroups gitGroupsOf(std::string_view common_dir, int limit) {
  GitGroups g;
  std::string k(common_dir);
  std::string worktrees = JoinPath(k, "worktrees");
  if (isRealDir(worktrees)) {
    g.worktrees_dir = worktrees;
    int count = 0;
    for (const std::string& name : listSubdirs(worktrees).value_or(std::vector<std::string>{})) {
      std::string wt = JoinPath(worktrees, name);
      // The entry after the last allowed one sets the flag: with limit 128, 128 worktrees are
      // complete and a 129th cuts the list.
      if (++count > limit) {
        g.worktrees_cut = true;
        break;
      }
      g.worktrees.push_back(wt);
      g.paths.push_back(pinned(wt));
      for (const char* f : {"config", "config.worktree", "commondir"}) g.paths.push_back(file(JoinPath(wt, f)));
    }
  }
  std::string modules = JoinPath(k, "modules");
  if (isRealDir(modules)) {
    g.modules_dir = modules;
    ModuleWalk walk;
    walk.limit = limit;
    walk.visit(modules, 0);
    std::set<std::string> pinned_here;
    for (const std::string& git_dir : walk.found) {
      // Pins the git directory and its parents up to, but without, "modules". For modules/a and
      // then modules/a/modules/b, the second round pins b and a/modules and stops at a, whose own
      // parents were pinned with it.
      for (std::string p = git_dir; p != modules && PathWithin(modules, p); p = Dir(p)) {
        if (!pinned_here.insert(p).second) break;
        g.paths.push_back(pinned(p));
      }
      for (const char* f : {"config", "config.worktree", "commondir"}) g.paths.push_back(file(JoinPath(git_dir, f)));
      g.paths.push_back(tree(JoinPath(git_dir, "hooks")));
    }
    // Moved only now, because the loop above reads walk.found.
    g.modules = std::move(walk.found);
    g.modules_cut = walk.cut;
  }
  return g;
}

// When a list was cut, the whole directory becomes a tree, which also covers the entries that were
// not listed.
std::vector<GitProtectedPath> gitGroupPaths(std::string_view common_dir, int limit) {
  GitGroups g = gitGroupsOf(common_dir, limit);
  if (g.worktrees_cut) g.paths.push_back(tree(g.worktrees_dir));
  if (g.modules_cut) g.paths.push_back(tree(g.modules_dir));
  return g.paths;
}

std::vector<std::string> ProtectedGitDirs(const Confinement& confinement) {
  return gitMetadataForConfinement(confinement).common_dirs;
}

std::vector<GitProtectedPath> GitProtectedPaths(const Confinement& confinement) {
  return withGroups(gitMetadataForConfinement(confinement));
}

std::vector<std::string> MissingProtectedGitFiles(const Confinement& confinement) {
  std::vector<std::string> out;
  for (const GitProtectedPath& p : GitProtectedPaths(confinement)) {
    struct stat st;
    // Only ENOENT counts as missing. After another error it is unknown whether the file exists,
    // and RemovePlantedGitFiles would later delete it.
    if (p.tree || p.pin || ::lstat(p.path.c_str(), &st) == 0 || errno != ENOENT) continue;
    out.push_back(p.path);
  }
  return out;
}

// Deletes whatever stands at the given paths, directories with their contents, so pass only paths
// that were absent before the command.
std::vector<std::string> RemovePlantedGitFiles(const std::vector<std::string>& missing) {
  std::vector<std::string> removed;
  for (const std::string& path : missing) {
    struct stat st;
    // lstat also sees a dangling link, and remove_all deletes a link rather than its target.
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!ec) removed.push_back(path);
  }
  return removed;
}

std::vector<std::string> GitMetadataPaths(const Confinement& confinement) {
  std::vector<std::string> out;
  for (const GitProtectedPath& p : GitProtectedPaths(confinement)) {
    if (p.pin) continue;
    out.push_back(p.tree ? p.path + "/" : p.path);
  }
  return out;
}

Error CheckGitMetadata(const Confinement& confinement) {
  GitMetadata meta = gitMetadataForConfinement(confinement);
  std::vector<GitProtectedPath> all = meta.paths;
  for (const std::string& k : meta.common_dirs) {
    GitGroups g = gitGroupsOf(k, kGitListLimit);
    all.insert(all.end(), g.paths.begin(), g.paths.end());
  }
  std::vector<std::string> found;
  for (const GitProtectedPath& p : all) {
    // Pinned paths may be written inside, so a hard link is no concern for them.
    if (!p.pin) gitMetadataLinked(p, found);
  }
  if (!found.empty()) {
    return Errorf(
        "%w: %s has another hard link, so a write through that link would change host-protected Git metadata; the "
        "user has to remove the extra link outside the sandbox (find the workspace -samefile <path>) before commands "
        "run confined here",
        kErrGitMetadataLinked, Join(found, ", "));
  }
  // Reached only when no extra hard link was found, so that error takes precedence.
  return platformCheckGitMetadata(all);
}

std::vector<std::string> linkedFilesUnder(const std::string& dir) {
  std::vector<std::string> found;
  int examined = 0;
  // Depth first, a directory before its contents, names in order.
  std::vector<std::string> stack = {dir};
  while (!stack.empty() && examined < kLinkedScanLimit) {
    std::string path = std::move(stack.back());
    stack.pop_back();
    struct stat st;
    if (!lstatOf(path, st)) continue;
    ++examined;
    if (S_ISDIR(st.st_mode)) {
      std::optional<std::vector<std::string>> names = listDir(path);
      if (!names) continue;
      // Pushed in reverse so that the stack hands the names back in order.
      for (auto it = names->rbegin(); it != names->rend(); ++it) stack.push_back(JoinPath(path, *it));
    } else if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
      found.push_back(path);
    }
  }
  return found;
}

// Limited to regular files because a directory's link count commonly exceeds 1 through its
// subdirectories.
bool isLinkedFile(const std::string& path) {
  struct stat st;
  return lstatOf(path, st) && S_ISREG(st.st_mode) && st.st_nlink > 1;
}

}  // namespace tw::sandbox
