#include "session/names.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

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
  struct stat st;
  // The common case: the directory is there already.
  if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  // Only the missing levels below the deepest existing one are made.
  std::vector<size_t> missing;
  for (size_t end = p.size(); end > 0;) {
    if (::stat(p.substr(0, end).c_str(), &st) == 0) break;
    missing.push_back(end);
    const size_t slash = p.rfind('/', end - 1);
    if (slash == std::string::npos || slash == 0) break;
    end = slash;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string cur = p.substr(0, *it);
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("mkdir", cur, errno);
  }
  if (::stat(p.c_str(), &st) != 0) return ErrnoError("mkdir", p, errno);
  if (!S_ISDIR(st.st_mode)) return ErrnoError("mkdir", p, ENOTDIR);
  return {};
}

}  // namespace tw::session
