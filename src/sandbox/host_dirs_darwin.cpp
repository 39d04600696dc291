/*
 * Lists fixed temporary directories, then TMPDIR with /tmp as fallback, then cache and tool
 * directories under HOME, which are left out when HOME is unset or empty.
 */
#include <cstdlib>

#include "base/path.h"
#include "sandbox/write_plan.h"

namespace tw::sandbox {

std::vector<std::string> hostWriteDirs() {
  std::vector<std::string> dirs = {"/tmp", "/private/tmp", "/private/var/folders"};
  const char* tmpdir = std::getenv("TMPDIR");
  dirs.push_back(tmpdir && *tmpdir ? tmpdir : "/tmp");
  const char* home = std::getenv("HOME");
  if (home && *home) {
    for (const char* rel : {"Library/Caches", ".cache", ".npm", ".cargo", "go"}) dirs.push_back(JoinPath(home, rel));
  }
  return dirs;
}

}  // namespace tw::sandbox
