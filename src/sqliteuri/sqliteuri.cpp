/*
 * Turns a database path into a file URI: blank input is refused, and the rest is made absolute
 * against the working directory, percent-escaped and followed by the encoded parameters.
 */
#include "sqliteuri/sqliteuri.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/path.h"
#include "base/strings.h"

namespace tw::sqliteuri {
namespace {

Result<std::string> absPath(std::string_view path) {
  if (IsAbs(path)) return CleanPath(path);
  std::string cwd(4096, '\0');
  // getcwd reports ERANGE when the buffer is too small, so it doubles until the path fits; other
  // errors are returned.
  while (getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return ErrnoError("getwd", "", errno);
    cwd.resize(cwd.size() * 2);
  }
  // Without this cut the buffer's zero padding would stay inside the joined path.
  cwd.resize(cwd.find('\0'));
  return JoinPath(cwd, path);
}

bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

}  // namespace

Result<std::string> Disk(std::string_view path, const url::Values& params) {
  if (blank(path)) return Error::New("sqlite disk path is empty");
  TW_ASSIGN_OR_RETURN(std::string abs, absPath(path));
  url::URL u;
  u.path = abs;
  std::string out = "file://" + u.EscapedPath();
  if (!params.empty()) out += "?" + params.Encode();
  return out;
}

}  // namespace tw::sqliteuri
