/*
 * Answers the volume questions on macOS from statfs and pathconf, through one shared object that
 * is never destroyed.
 */
#include <sys/mount.h>
#include <sys/param.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pathidentity/pathidentity.h"

namespace tw::pathidentity {
namespace {

class DarwinVolume : public Volume {
 public:
  Result<std::string> TypeName(const std::string& dir) override {
    struct statfs fs;
    if (::statfs(dir.c_str(), &fs) != 0) return ErrnoError("statfs", dir, errno);
    return std::string(fs.f_fstypename, strnlen(fs.f_fstypename, sizeof fs.f_fstypename));
  }

  Result<bool> CaseSensitive(const std::string& dir) override {
    // pathconf can return -1 without setting errno when it has no answer. Clearing it first tells
    // that apart from a real error; EINVAL then counts as case-sensitive.
    errno = 0;
    const long v = ::pathconf(dir.c_str(), _PC_CASE_SENSITIVE);
    if (v < 0) return ErrnoError("pathconf", dir, errno != 0 ? errno : EINVAL);
    return v != 0;
  }
};

}  // namespace

Volume& SystemVolume() {
  static DarwinVolume* volume = new DarwinVolume();
  return *volume;
}

}  // namespace tw::pathidentity
