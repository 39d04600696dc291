#pragma once

// Folders and files outside the workspace that the user has authorised:
// each folder gets a stable token ("__tarnwick_external_folder/" + 12 hex
// digits of the SHA-256 of its root + "/" + a readable name) written as an
// @-reference like a workspace path, and paths are resolved, listed and
// searched only inside the authorised targets. Thread-safe: the table is
// guarded by externalFolderRefsMu, and nothing slow runs under it.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "control/refs.h"

namespace tw::tool::builtin {
class ExternalFolderToolRefs;
}  // namespace tw::tool::builtin

namespace tw::control {

inline constexpr std::string_view kExternalFolderPrefix = "__tarnwick_external_folder/";

struct ExternalFolderRefEntry {
  std::string Name;
  std::string Path;
  std::string DisplayName;
  std::string DisplayPath;
  bool IsDir = false;
  bool operator==(const ExternalFolderRefEntry&) const = default;
};

struct externalFolderTarget {
  std::string token;
  std::string subpath;
  std::string root;
};

// The readable name part of a folder token.
std::string safeExternalFolderRefComponent(std::string_view name);
// The token of a cleaned root.
std::string externalFolderRefToken(std::string_view root);
// The sub-path below a folder token, cleaned; nullopt when it climbs out.
std::optional<std::string> cleanExternalFolderSubpath(std::string_view sub);
// The target through its closest existing ancestor when it does not exist.
Result<std::string> evalSymlinksAllowMissing(std::string_view path);
// The resolved target when it lies inside the resolved root.
std::optional<std::string> canonicalExternalFolderPath(std::string_view root, std::string_view target);

class ExternalFolderRefs {
 public:
  // The session's file tools, told of each new root (may be null).
  void setToolRefs(std::shared_ptr<tool::builtin::ExternalFolderToolRefs> tools);

  struct registered {
    std::string token;
    std::string root;
  };
  Result<registered> RegisterExternalFolderRef(std::string_view path);
  Result<registered> RegisterExternalFileRef(std::string_view path);

  std::optional<ref> externalFolderRef(std::string_view token) const;
  std::optional<ref> externalFileRef(std::string_view token) const;
  std::optional<externalFolderTarget> externalFolderRefTarget(std::string_view token) const;
  // The entries of an authorised folder or one inside it; `handled` is set
  // whenever the token names one, also when the listing fails.
  std::vector<ExternalFolderRefEntry> ListExternalFolderRefDir(std::string_view token, bool* handled) const;
  std::vector<ExternalFolderRefEntry> SearchExternalFolderRefs(std::string_view query, int limit) const;
  struct localPath {
    std::string path;
    std::string display;
  };
  std::optional<localPath> ExternalFolderRefLocalPath(std::string_view token) const;
  std::optional<std::string> AuthorizedExternalFolderLocalPath(std::string_view path) const;

  std::optional<std::map<std::string, std::string>> snapshotExternalFolderRefs() const;
  void restoreExternalFolderRefs(const std::optional<std::map<std::string, std::string>>& copy);

 private:
  mutable RWMutex mu_{"controller externalFolderRefsMu", LockRank::kControllerExternalFolderRefs};
  std::optional<std::map<std::string, std::string>> table_;       // guarded by mu_
  std::shared_ptr<tool::builtin::ExternalFolderToolRefs> tools_;  // guarded by mu_
  std::shared_ptr<tool::builtin::ExternalFolderToolRefs> tools() const;
};

}  // namespace tw::control
