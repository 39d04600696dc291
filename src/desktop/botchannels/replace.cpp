/*
 * Replaces a file in one step, so that a reader finds either the old content or the new, never a
 * part. All data goes to a temporary file in the target's directory, which keeps the final rename
 * within one file system.
 */
#include "desktop/botchannels/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/crypto.h"
#include "base/path.h"

namespace tw::desktop::botchannels {

Error replaceFile(std::string_view target, std::string_view prefix, std::string_view data) {
  const std::string dir = Dir(target);
  std::string tmp;
  int fd = -1;
  // O_EXCL refuses an existing name; that case alone draws a new random suffix, up to eight times.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = JoinPath(dir, std::string(prefix) + RandomHex(8));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return ErrnoError("create", tmp, errno);
  }
  if (fd < 0) return ErrnoError("create", tmp, EEXIST);
  // Runs on every return from here on. After a successful rename the name is gone and the unlink
  // finds nothing.
  struct removeTemp {
    const std::string& path;
    ~removeTemp() { ::unlink(path.c_str()); }
  } remove_temp{tmp};
  Error err;
  // The umask can narrow the mode given to open, so it is set again.
  if (::fchmod(fd, 0600) != 0) err = ErrnoError("chmod", tmp, errno);
  std::string_view rest = data;
  while (!err && !rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    // A write may be interrupted or take just part of the data; the loop goes on with the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = ErrnoError("write", tmp, errno);
    if (n > 0) rest.remove_prefix(static_cast<size_t>(n));
  }
  // Flushed before the rename, or a crash could leave the target's name on incomplete content.
  if (!err && ::fsync(fd) != 0) err = ErrnoError("sync", tmp, errno);
  // Closed even after a failure, so the descriptor does not leak; an earlier error takes
  // precedence over this one.
  const int close_errno = ::close(fd) != 0 ? errno : 0;
  if (err) return err;
  if (close_errno != 0) return ErrnoError("close", tmp, close_errno);
  const std::string path(target);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return ErrnoError("rename", path, errno);
  // The rename is durable once the directory is flushed; a failed flush
  // leaves the new content in place.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return Error();
}

}  // namespace tw::desktop::botchannels
