#pragma once

// A depth-first walk of a directory tree in name (byte) order that never
// follows symbolic links, for the listing and search tools.

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tw::tool::builtin {

struct walkEntry {
  std::string path;  // the root joined with the relative path
  std::string name;  // base name
  bool is_dir = false;
  bool is_link = false;
  // lstat information; `info_err` is set when it could not be read (or the
  // directory could not be listed).
  struct stat info{};
  Error info_err;
};

enum class walkStep { kContinue, kSkipDir, kStop };

// Calls visit for the root (even when it cannot be examined: then with
// info_err) and then for every entry below it. kSkipDir on a directory
// leaves its subtree out; kStop ends the walk. A directory that cannot be
// listed is reported a second time with is_dir and info_err set, after which
// its subtree is left out. The root is descended only when it is a
// directory and not a link.
// Without want_info, entries whose type the directory listing already gives
// carry no lstat information (info stays zero); only the root and entries of
// unknown type are examined.
void walkTree(std::string_view root, const std::function<walkStep(const walkEntry&)>& visit, bool want_info = true);

}  // namespace tw::tool::builtin
