// File-system type names on Linux: statfs gives a magic number instead of a
// name, so the network file systems are mapped to the names the other
// platform reports ("nfs", "cifs", "smbfs"); AFS, Coda, 9P and Ceph count as
// remote too, and FUSE only when the mount's subtype is a network one.

#include <sys/statfs.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/path.h"
#include "projectiondb/projectiondb.h"

namespace tw::projectiondb {
namespace {

constexpr uint64_t kNfs = 0x6969;
constexpr uint64_t kSmb = 0x517B;
constexpr uint64_t kSmb2 = 0xFE534D42;
constexpr uint64_t kCifs = 0xFF534D42;
constexpr uint64_t kAfs = 0x5346414F;
constexpr uint64_t kKafs = 0x6B414653;
constexpr uint64_t kCoda = 0x73757245;
constexpr uint64_t kV9fs = 0x01021997;
constexpr uint64_t kCeph = 0x00C36400;
constexpr uint64_t kFuse = 0x65735546;

bool networkFuseSubtype(std::string_view subtype) {
  for (const char* net : {"sshfs", "rclone", "s3fs", "gcsfuse", "goofys", "smbnetfs", "curlftpfs", "davfs2", "webdav",
                          "glusterfs", "cephfs", "nfs"}) {
    if (subtype == net) return true;
  }
  return false;
}

// Undoes the octal escapes ("\040") of /proc/self/mountinfo fields.
std::string unescapeMountField(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The FUSE subtype of the mount that holds dir ("sshfs" of "fuse.sshfs").
std::string fuseSubtype(const std::string& dir) {
  char resolved[PATH_MAX];
  if (realpath(dir.c_str(), resolved) == nullptr) return {};
  std::string path = resolved;
  std::ifstream in("/proc/self/mountinfo");
  std::string line, best_point, best_type;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point, opts, tok;
    fields >> id >> parent >> devno >> root >> point >> opts;
    while (fields >> tok && tok != "-") {
    }
    std::string fstype;
    fields >> fstype;
    point = unescapeMountField(point);
    bool covers =
        path == point || point == "/" ||
        (path.size() > point.size() && path.compare(0, point.size(), point) == 0 && path[point.size()] == '/');
    if (covers && point.size() >= best_point.size()) {
      best_point = point;
      best_type = fstype;
    }
  }
  for (const char* prefix : {"fuse.", "fuseblk."}) {
    std::string_view p(prefix);
    if (best_type.compare(0, p.size(), p) == 0) return best_type.substr(p.size());
  }
  return {};
}

}  // namespace

namespace internal {
std::string remoteTypeName(uint64_t fs_type, std::string_view fuse_subtype) {
  switch (fs_type) {
    case kNfs:
      return "nfs";
    case kSmb:
    case kSmb2:
      return "smbfs";
    case kCifs:
      return "cifs";
    case kAfs:
    case kKafs:
      return "afs";
    case kCoda:
      return "coda";
    case kV9fs:
      return "9p";
    case kCeph:
      return "ceph";
    case kFuse:
      return networkFuseSubtype(fuse_subtype) ? "fuse." + std::string(fuse_subtype) : "fuse";
    default:
      return {};
  }
}
}  // namespace internal

bool filesystemRemote(std::string_view dir) {
  struct statfs st{};
  std::string d(dir);
  if (::statfs(d.c_str(), &st) != 0) return false;
  uint64_t type = static_cast<uint64_t>(static_cast<unsigned long>(st.f_type)) & 0xFFFFFFFFu;
  std::string subtype = type == kFuse ? fuseSubtype(d) : std::string();
  return internal::remoteTypeNameIsRemote(internal::remoteTypeName(type, subtype));
}

}  // namespace tw::projectiondb
