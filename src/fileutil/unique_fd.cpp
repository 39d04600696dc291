#include "fileutil/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace tw::fileutil {

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  // Never retry close on EINTR: on Linux the descriptor is already released.
  int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

}  // namespace tw::fileutil
