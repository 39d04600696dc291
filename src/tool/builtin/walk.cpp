/*
 * Walks a directory tree depth first and hands each entry to a callback whose answer steers the
 * walk. walkTree examines and reports the root, then walkDir lists one directory, reports its
 * entries and calls itself for subdirectories. A false return from walkDir passes a stop up
 * through all levels.
 */
#include "tool/builtin/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/path.h"

namespace tw::tool::builtin {
namespace {

// Returns false when the walk is to stop.
bool walkDir(const std::string& dir, const std::function<walkStep(const walkEntry&)>& visit, bool want_info) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    walkEntry e;
    e.path = dir;
    e.name = Base(dir);
    e.is_dir = true;
    e.info_err = ErrnoError("open", dir, errno);
    // Only kStop matters here: after any other answer the walk goes on with the next sibling of
    // the unreadable directory.
    return visit(e) != walkStep::kStop;
  }
  std::vector<std::pair<std::string, unsigned char>> names;
  while (dirent* de = ::readdir(d)) {
    const std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n, de->d_type);
  }
  // This descriptor belongs to d and ends with closedir, so the fstatat calls must come before it.
  // Closing before the visits means that recursion holds no open directory per level.
  const int dfd = ::dirfd(d);
  // Sorting is per directory, not by full path: a directory "a" yields "a/b" before its sibling
  // "a-b".
  std::sort(names.begin(), names.end());
  std::vector<walkEntry> entries;
  entries.reserve(names.size());
  for (auto& [n, type] : names) {
    walkEntry e;
    e.path = dir == "/" ? "/" + n : dir + "/" + n;
    if (!want_info && type != DT_UNKNOWN) {
      e.is_dir = type == DT_DIR;
      e.is_link = type == DT_LNK;
    } else if (::fstatat(dfd, n.c_str(), &e.info, AT_SYMLINK_NOFOLLOW) != 0) {
      e.info_err = ErrnoError("lstat", e.path, errno);
    } else {
      e.is_dir = S_ISDIR(e.info.st_mode);
      e.is_link = S_ISLNK(e.info.st_mode);
    }
    e.name = std::move(n);
    entries.push_back(std::move(e));
  }
  ::closedir(d);
  for (const walkEntry& e : entries) {
    const walkStep step = visit(e);
    if (step == walkStep::kStop) return false;
    // A link has is_dir false, even one to a directory, so it is reported but not entered.
    if (step == walkStep::kSkipDir || !e.is_dir || e.info_err) continue;
    if (!walkDir(e.path, visit, want_info)) return false;
  }
  return true;
}

}  // namespace

void walkTree(std::string_view root, const std::function<walkStep(const walkEntry&)>& visit, bool want_info) {
  walkEntry e;
  e.path = std::string(root);
  e.name = Base(root);
  if (::lstat(e.path.c_str(), &e.info) != 0) {
    e.info_err = ErrnoError("lstat", e.path, errno);
    visit(e);
    return;
  }
  e.is_dir = S_ISDIR(e.info.st_mode);
  e.is_link = S_ISLNK(e.info.st_mode);
  const walkStep step = visit(e);
  if (step != walkStep::kContinue || !e.is_dir) return;
  walkDir(e.path, visit, want_info);
}

}  // namespace tw::tool::builtin
