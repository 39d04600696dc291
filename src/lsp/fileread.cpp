/*
 * Reads a whole file into a string and takes a file's size and modification time, with errno
 * turned into errors that name the operation and the path.
 */
#include "lsp/fileread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"

namespace tw::lsp {

Result<std::string> readWholeFile(std::string_view path) {
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", p, errno);
  std::string out;
  struct stat st{};
  // Opening a directory read-only succeeds, so it is refused here, before the first read.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return ErrnoError("read", p, EISDIR);
  }
  // The size is only a hint for the reserve: the loop reads to end of file, so a file that grew
  // meanwhile is still read on.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // close may overwrite errno, so the cause is saved first.
    const int e = errno;
    ::close(fd);
    return ErrnoError("read", p, e);
  }
  ::close(fd);
  return out;
}

Result<fileStamp> statFile(std::string_view path) {
  const std::string p(path);
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return ErrnoError("stat", p, errno);
  fileStamp s;
  s.size = static_cast<int64_t>(st.st_size);
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return s;
}

}  // namespace tw::lsp
