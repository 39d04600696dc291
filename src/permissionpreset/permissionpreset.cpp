#include "permissionpreset/permissionpreset.h"

#include "base/strings.h"

namespace tw::permissionpreset {

Preset Normalize(std::string_view name) {
  std::string n = ToLower(TrimSpace(name));
  if (n == kWorkspaceWrite || n == kDangerFullAccess) return n;
  return std::string(kReadOnly);
}

Preset NormalizeDefault(std::string_view name) {
  if (TrimSpace(name).empty()) return std::string(kWorkspaceWrite);
  return Normalize(name);
}

bool Valid(std::string_view name) {
  std::string n = ToLower(TrimSpace(name));
  return n == kReadOnly || n == kWorkspaceWrite || n == kDangerFullAccess;
}

}  // namespace tw::permissionpreset
