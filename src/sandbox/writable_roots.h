#pragma once

// The directories a runtime's tools may write, and the path rules shared by
// everyone who accepts a write directory from a user or a model.
//
// Paths that decide write access are compared in one canonical form:
// absolute, cleaned, with the symbolic links of the deepest existing ancestor
// resolved. Lists of roots are kept collapsed: no duplicates, no entry inside
// another, first-seen order.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace tw::sandbox {

// ---------------------------------------------------------------------------
// Path forms.

// The path made absolute against the working directory and cleaned.
Result<std::string> AbsPath(std::string_view path);
// All symbolic links of an existing path resolved (realpath).
Result<std::string> EvalSymlinks(std::string_view path);

// Absolute, cleaned, with the links of the deepest existing ancestor
// resolved and the missing components appended unchanged.
Result<std::string> ResolveAbsPath(std::string_view path);
// Trimmed; empty stays empty; ResolveAbsPath, or the cleaned text when that fails.
std::string canonicalDir(std::string_view path);
std::vector<std::string> canonicalDirs(const std::vector<std::string>& paths);
// Trimmed and cleaned; only absolute entries (no resolution).
std::vector<std::string> verifiedDirs(const std::vector<std::string>& paths);
// Trimmed and cleaned; empty, "." and repeated entries dropped.
std::vector<std::string> uniqueCleanDirs(const std::vector<std::string>& paths);
// uniqueCleanDirs without entries that lie inside another entry.
std::vector<std::string> CollapseWriteRoots(const std::vector<std::string>& paths);
// Lexically: path is root or lies below it. Never touches the file system.
bool PathWithin(std::string_view root, std::string_view path);
// verifiedDirs that resolve to themselves, collapsed.
std::vector<std::string> stableWriteRoots(const std::vector<std::string>& paths);

// "~", "~/rel" or the canonical form.
std::string DisplayWritePath(std::string_view path, std::string_view home);
// "${HOME}", "${HOME}/rel" or the canonical form.
std::string FormatConfigWritePath(std::string_view path, std::string_view home);
bool IsFilesystemRoot(std::string_view path);
bool IsHomeDir(std::string_view path, std::string_view home);
// The state root, its "sessions" and "projects" trees, and its state files.
bool IsProtectedWritePath(std::string_view path, std::string_view state_root);
bool isProtectedStateFile(std::string_view name);
// {canonicalDir(state_root)}, or nothing for an empty root.
std::vector<std::string> ProtectedWriteRoots(std::string_view state_root);

// ---------------------------------------------------------------------------
// Write directories requested by users and models.

struct NormalizedWriteDir {
  std::string dir;      // resolved absolute directory
  std::string display;  // DisplayWritePath of it
};
Result<NormalizedWriteDir> NormalizeWriteDir(std::string_view requested, std::string_view base, std::string_view home);
Result<std::string> expandWritePath(std::string_view requested, std::string_view home);

struct NormalizedWriteDirs {
  std::vector<std::string> dirs;
  std::vector<std::string> display;
  bool includes_home = false;
};
Result<NormalizedWriteDirs> NormalizeWriteDirs(const std::vector<std::string>& requested, std::string_view base,
                                               std::string_view home, std::string_view state_root);
// An error when the directory may never be granted.
Error ValidateWriteDir(std::string_view dir, std::string_view state_root);
// Verifies, creates (mode 0755) and verifies again an approved absolute
// directory; refuses one that resolves anywhere else than it was approved as.
// May leave a created directory behind when a later check fails.
Result<std::string> EnsureWriteDir(std::string_view dir, std::string_view state_root);

// ---------------------------------------------------------------------------
// The set.

// A runtime's baseline and session-granted writable directories. Shared by
// pointer; every function below also accepts a null set (behaving as empty).
// Thread-safe.
class WritableRootSet {
 public:
  explicit WritableRootSet(const std::vector<std::string>& roots);

  void ReplaceBaseline(const std::vector<std::string>& roots);
  void GrantVerifiedBaseline(const std::vector<std::string>& roots);
  void GrantSession(const std::vector<std::string>& roots);
  void GrantVerifiedSession(const std::vector<std::string>& roots);
  void ClearSession();
  std::vector<std::string> SessionRoots() const;
  // True when a session grant equal to the canonical path was removed.
  bool RevokeSession(std::string_view path);
  // Baseline followed by session grants, collapsed.
  std::vector<std::string> Snapshot() const;

 private:
  friend std::shared_ptr<WritableRootSet> CloneRestrictedFrom(const WritableRootSet*, const std::vector<std::string>&);
  WritableRootSet() = default;
  mutable std::shared_mutex mu_;
  std::vector<std::string> baseline_;  // guarded by mu_
  std::vector<std::string> session_;   // guarded by mu_
};

std::shared_ptr<WritableRootSet> NewWritableRootSet(const std::vector<std::string>& roots);
// Null-tolerant forms.
std::vector<std::string> Snapshot(const WritableRootSet* set);
// Snapshot followed by the context's per-call roots, collapsed.
std::vector<std::string> Effective(const WritableRootSet* set, const Context& ctx);
// stableWriteRoots of Effective.
std::vector<std::string> EffectiveSandboxRoots(const WritableRootSet* set, const Context& ctx);
// Whether a stable root of the snapshot contains the canonical path.
bool Covers(const WritableRootSet* set, std::string_view path);
// The requested directories (canonical, collapsed) that no stable root contains.
std::vector<std::string> Missing(const WritableRootSet* set, const std::vector<std::string>& dirs);
// A new set whose baseline is the snapshot, or its intersection with dirs.
std::shared_ptr<WritableRootSet> CloneRestricted(const WritableRootSet* set, const std::vector<std::string>& dirs);
std::vector<std::string> intersectVerifiedWriteRoots(const std::vector<std::string>& a,
                                                     const std::vector<std::string>& b);

// Per-call write roots carried in a context.
Context WithPerCallWriteRoots(const Context& ctx, const std::vector<std::string>& roots);
std::optional<std::vector<std::string>> PerCallWriteRoots(const Context& ctx);

}  // namespace tw::sandbox
