/*
 * Reads a file to its end in blocks of at most 64 KiB, and closes the descriptor on each way out
 * after a successful open.
 */
#include "base/read_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/error.h"

namespace tw {

Result<std::string> ReadWholeFile(const std::string& path, int extra_open_flags, size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_open_flags);
  if (fd < 0) return ErrnoError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return ErrnoError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Exactly max_bytes still passes; the check follows the append, so out can briefly exceed the
    // limit.
    if (out.size() > max_bytes) {
      ::close(fd);
      return Errorf("%s is larger than %d bytes", path, static_cast<long long>(max_bytes));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace tw
