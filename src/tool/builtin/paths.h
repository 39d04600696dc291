#pragma once

// How the paths the model gives to the built-in tools are resolved. Writing
// tools resolve against the work directory only (resolveIn). Reading tools
// first try the PathResolver, where the session registers each file or
// folder outside the workspace that the user referenced with "@" under its
// token, and fall back to the work directory (resolveReadablePath). A path
// resolved through a registered root is "external": the model sees its
// token, never its absolute location (DisplayFor, ErrorText).
//
// Resolution is lexical; confining a path to the writable roots is the
// business of the confinement checks.

#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tw::tool::builtin {

// One resolved tool path. For a workspace path the four texts are the
// resolved path and external is false.
struct ResolvedPath {
  std::string path;          // where to operate on disk
  std::string display_path;  // how the path is named to the model
  std::string root;          // external: the registered directory or file
  std::string display_root;  // external: the registered token
  bool external = false;

  // The form of a path below the root to show to the model: the token
  // joined with the relative path for an external result, else path itself.
  std::string DisplayFor(std::string_view path) const;
  // err's text with every occurrence of the root replaced by the token (for
  // an external result); empty for no error.
  std::string ErrorText(const Error& err) const;

  friend bool operator==(const ResolvedPath&, const ResolvedPath&) = default;
};

// How the session controller registers the files and folders outside the
// workspace that the user referenced (and restores them after a resume).
class ExternalFolderToolRefs {
 public:
  virtual ~ExternalFolderToolRefs() = default;
  virtual void RegisterReadRoot(std::string_view token, std::string_view directory) = 0;
};

// Read roots registered by the session. Safe for concurrent use: lookups
// share the lock, registrations take it alone. Roots are never removed.
class PathResolver : public ExternalFolderToolRefs {
 public:
  // Records token -> directory (or file). The token is trimmed, loses one
  // leading "@" and every trailing "/"; the directory is trimmed and
  // cleaned; either empty ignores the call. A repeated token replaces the
  // earlier directory.
  void RegisterReadRoot(std::string_view token, std::string_view directory) override;
  // The token itself, or a token followed by "/" and a local subpath; the
  // subpath is cleaned and must stay below the root.
  std::optional<ResolvedPath> Resolve(std::string_view token) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> roots_;  // guarded by mu_
};

// A workspace path: the work directory for "" and "."; an absolute path as
// it is; else the work directory joined with the path and cleaned (".." may
// leave the work directory). No "~" expansion. An empty work directory
// returns the path unchanged. A path that does not exist but names, in the
// escaped form of escapeNonUTF8, a file that does is that file.
std::string resolveIn(std::string_view work_dir, std::string_view path);

// A name as the file tools show it: valid UTF-8 as it is, and each byte of
// a sequence that is not UTF-8 as "\xNN" (two lowercase hex digits), so a
// file whose name is not UTF-8 can be named back (resolveIn reads the form).
std::string escapeNonUTF8(std::string_view s);
// The bytes a shown name stands for: every "\xNN" of a byte 80..ff read as
// that byte (no other byte is ever written this way); none when s holds no
// such escape or the result would be valid UTF-8.
std::optional<std::string> unescapeNonUTF8(std::string_view s);

// A reading tool's path: through the resolver when it resolves there (a
// null resolver resolves nothing), else resolveIn with the path as given.
ResolvedPath resolveReadablePath(std::string_view work_dir, std::string_view path, const PathResolver* resolver);

// Directory names that directory walks never enter.
const std::set<std::string, std::less<>>& skipWalkDirs();
// The absolute paths of Music, Pictures, Movies and Library directly under
// the home directory at start-up; empty when the home is unknown.
const std::set<std::string, std::less<>>& sensitiveHomeDirs();

}  // namespace tw::tool::builtin
