#include "session/names.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/crypto.h"

namespace tw::session {

std::string fitIDName(std::string_view prefix, std::string_view id, std::string_view suffix) {
  if (prefix.size() + id.size() + suffix.size() <= kMaxFileNameBytes) {
    return std::string(prefix) + std::string(id) + std::string(suffix);
  }
  return std::string(prefix) + "sha256-" + Sha256Hex(id) + std::string(suffix);
}

Error makeDirs(std::string_view path) {
  const std::string p(path);
  for (size_t pos = 1; pos <= p.size(); ++pos) {
    if (pos != p.size() && p[pos] != '/') continue;
    const std::string cur = p.substr(0, pos);
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("mkdir", cur, errno);
  }
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return ErrnoError("mkdir", p, errno);
  if (!S_ISDIR(st.st_mode)) return ErrnoError("mkdir", p, ENOTDIR);
  return {};
}

}  // namespace tw::session
