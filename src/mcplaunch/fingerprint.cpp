#include "mcplaunch/fingerprint.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"

namespace tw::mcplaunch {

std::string WorkspaceFingerprint(std::string_view root) {
  std::string_view trimmed = TrimSpace(root);
  if (trimmed.empty()) return "";
  std::string path(trimmed);
  if (!IsAbs(path)) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) path = JoinPath(cwd, path);
  }
  path = CleanPath(path);
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (real) path = CleanPath(real.get());
  return Sha256Hex(path);
}

}  // namespace tw::mcplaunch
