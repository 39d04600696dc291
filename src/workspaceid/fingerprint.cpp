/*
 * Normalises a path step by step, keeping the last usable form when a step fails, and hashes the
 * result.
 */
#include "workspaceid/fingerprint.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"

namespace tw::workspaceid {

std::string PathFingerprint(std::string_view path_in) {
  std::string_view trimmed = TrimSpace(path_in);
  if (trimmed.empty()) return std::string();
  std::string path(trimmed);
  if (!IsAbs(path)) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) path = JoinPath(cwd, path);
  }
  char resolved[PATH_MAX];
  // realpath fails for a path that does not exist; the absolute form is then hashed after cleaning
  // alone.
  if (::realpath(path.c_str(), resolved) != nullptr) path = resolved;
  return Sha256Hex(CleanPath(path));
}

}  // namespace tw::workspaceid
