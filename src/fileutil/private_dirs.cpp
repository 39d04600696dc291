/*
 * Makes a directory path by recursing into the parent before making the element itself, so levels
 * appear from the top down and the first failure ends the work.
 */
#include "fileutil/private_dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/path.h"
#include "base/result.h"

namespace tw::fileutil {

Error MakePrivateDirs(std::string_view dir) {
  if (dir.empty() || dir == "/" || dir == ".") return Error();
  const std::string path(dir);
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return ErrnoError("mkdir", path, ENOTDIR);
  }
  const std::string parent = Dir(path);
  if (parent != path) TW_TRY(MakePrivateDirs(parent));
  // Another process may make the directory after the stat above, so EEXIST counts as success.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("mkdir", path, errno);
  return Error();
}

}  // namespace tw::fileutil
