/*
 * Answers the volume questions on Linux by mapping the statfs magic number to a name and a case
 * rule. For ext4 and f2fs, where case folding is set per directory, it also reads the directory's
 * attribute flags. A failing statfs is reported as an error, while a failure to read the flags
 * falls back to exact case.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "pathidentity/pathidentity.h"

#ifndef FS_CASEFOLD_FL
// Lets the file build with kernel headers that do not define the flag.
#define FS_CASEFOLD_FL 0x40000000
#endif

namespace tw::pathidentity {
namespace {

constexpr long kExfatMagic = 0x2011BAB0;
constexpr long kVfatMagic = MSDOS_SUPER_MAGIC;
constexpr long kNtfsMagic = 0x5346544E;

std::string NameOf(long type) {
  switch (type) {
    case EXT4_SUPER_MAGIC:
      return "ext4";
    case TMPFS_MAGIC:
      return "tmpfs";
    case XFS_SUPER_MAGIC:
      return "xfs";
    case BTRFS_SUPER_MAGIC:
      return "btrfs";
    case OVERLAYFS_SUPER_MAGIC:
      return "overlay";
    case NFS_SUPER_MAGIC:
      return "nfs";
    case F2FS_SUPER_MAGIC:
      return "f2fs";
    case kVfatMagic:
      return "vfat";
    case kExfatMagic:
      return "exfat";
    case kNtfsMagic:
      return "ntfs";
    default: {
      char buf[32];
      // An unlisted type still gets a stable name: 0x1234 becomes "0x1234".
      std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(type));
      return buf;
    }
  }
}

// Linux volumes compare names exactly, except FAT-family volumes and
// directories with the case-folding attribute (ext4, f2fs).
class LinuxVolume : public Volume {
 public:
  Result<std::string> TypeName(const std::string& dir) override {
    struct statfs fs;
    if (::statfs(dir.c_str(), &fs) != 0) return ErrnoError("statfs", dir, errno);
    return NameOf(static_cast<long>(fs.f_type));
  }

  Result<bool> CaseSensitive(const std::string& dir) override {
    struct statfs fs;
    if (::statfs(dir.c_str(), &fs) != 0) return ErrnoError("statfs", dir, errno);
    const long type = static_cast<long>(fs.f_type);
    if (type == kVfatMagic || type == kExfatMagic) return false;
    // Other types return before the directory is opened, saving two system calls.
    if (type != EXT4_SUPER_MAGIC && type != F2FS_SUPER_MAGIC) return true;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return true;  // unreadable: the volume's default, which is exact case
    int flags = 0;
    const int rc = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
    ::close(fd);
    // Without readable flags nothing shows that folding is on, so names count as exact.
    if (rc != 0) return true;
    return (flags & FS_CASEFOLD_FL) == 0;
  }
};

}  // namespace

Volume& SystemVolume() {
  // Never deleted, so the reference stays valid even while other static objects are destroyed at
  // exit.
  static LinuxVolume* volume = new LinuxVolume();
  return *volume;
}

}  // namespace tw::pathidentity
