/*
 * Turns the extra directories given for a run into physical, existing directories, each listed
 * once. Entries are made absolute against the workspace root, resolved through the file system and
 * then passed to the same duplicate filter that other path lists can use. The filter compares
 * identity keys rather than text.
 */
#include "boot/additional_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>

#include "base/error.h"
#include "base/path.h"
#include "base/strings.h"
#include "pathidentity/pathidentity.h"

namespace tw::boot {

namespace {

// When the identity cannot be resolved, the cleaned text serves as the key, so such a path is
// still compared, only by spelling.
std::string comparisonKey(const std::string& path) {
  Result<pathidentity::Identity> id = pathidentity::Resolve(path, "/", true);
  return id.ok() ? id->key : CleanPath(path);
}

Result<std::string> absoluteBase(std::string_view root) {
  std::string base(TrimSpace(root));
  // A blank root means the current directory.
  if (base.empty()) base = ".";
  if (base.front() == '/') return base;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    return Errorf("resolve workspace root: %w", ErrnoError("getwd", "", errno));
  }
  return JoinPath(cwd, base);
}

}  // namespace

std::vector<std::string> AppendUniquePaths(const std::vector<std::string>& base,
                                           const std::vector<std::string>& extra) {
  std::vector<std::string> out = base;
  std::set<std::string> seen;
  // Base entries only fill the set; they are neither cleaned nor thinned out. Base /a, /a with
  // extras /a/ and /b gives /a, /a, /b.
  for (const std::string& p : base) seen.insert(comparisonKey(p));
  for (const std::string& p : extra) {
    std::string clean = CleanPath(p);
    if (seen.insert(comparisonKey(clean)).second) out.push_back(std::move(clean));
  }
  return out;
}

Result<std::vector<std::string>> NormalizeAdditionalDirs(std::string_view workspace_root,
                                                         const std::vector<std::string>& dirs) {
  // Returning early avoids asking for the current directory when there is nothing to resolve.
  if (dirs.empty()) return std::vector<std::string>{};
  TW_ASSIGN_OR_RETURN(std::string base, absoluteBase(workspace_root));
  std::vector<std::string> resolved;
  for (const std::string& given : dirs) {
    std::string entry(TrimSpace(given));
    if (entry.empty()) continue;
    std::string abs = CleanPath(entry.front() == '/' ? entry : JoinPath(base, entry));
    char real[PATH_MAX];
    // realpath fails on a path that does not exist, so a missing directory is reported here.
    if (::realpath(abs.c_str(), real) == nullptr) {
      return Errorf("resolve additional directory %q: %w", given, ErrnoError("lstat", abs, errno));
    }
    struct stat st;
    if (::stat(real, &st) != 0) {
      return Errorf("inspect additional directory %q: %w", given, ErrnoError("stat", real, errno));
    }
    if (!S_ISDIR(st.st_mode)) return Errorf("additional path %q is not a directory", given);
    resolved.push_back(CleanPath(real));
  }
  return AppendUniquePaths({}, resolved);
}

}  // namespace tw::boot
