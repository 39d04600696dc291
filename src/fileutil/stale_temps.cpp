/*
 * Sweeps a directory for abandoned temporary files, testing each entry by name, then type, then
 * age before unlinking it. The path version opens the directory and leaves the work to the
 * descriptor version. Errors are not reported: a failed unlink just goes uncounted.
 */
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
  // Demands at least one character between prefix and suffix: ".atomic-.tmp" has 8 + 4 = 12 and is
  // refused.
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  const int removed = RemoveStaleAtomicTempsAt(fd, opened);
  ::close(fd);
  return removed;
}

int RemoveStaleAtomicTempsAt(int dirfd, std::chrono::system_clock::time_point opened) {
  // closedir also closes the descriptor it was given, so the stream gets a duplicate and the
  // caller's stays open.
  const int own = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return 0;
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    ::close(own);
    return 0;
  }
  const auto cutoff = std::chrono::system_clock::to_time_t(opened - kStaleTempMargin);
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    if (!atomicTempName(e->d_name)) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // With `opened` at 12:00:00 the cutoff is 11:59:00, and a file changed exactly then is kept.
    if (st.st_mtime >= cutoff) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace tw::fileutil
