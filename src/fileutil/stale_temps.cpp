#include "fileutil/stale_temps.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace tw::fileutil {

namespace {

bool atomicTempName(std::string_view name) {
  constexpr std::string_view kPrefix = ".atomic-", kSuffix = ".tmp";
  if (name.size() <= kPrefix.size() + kSuffix.size()) return false;
  if (name.substr(0, kPrefix.size()) != kPrefix || name.substr(name.size() - kSuffix.size()) != kSuffix) return false;
  for (char c : name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

int RemoveStaleAtomicTemps(std::string_view dir, std::chrono::system_clock::time_point opened) {
  const std::string path(dir);
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return 0;
  const auto cutoff = std::chrono::system_clock::to_time_t(opened - kStaleTempMargin);
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    if (!atomicTempName(e->d_name)) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtime >= cutoff) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace tw::fileutil
