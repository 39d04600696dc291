#pragma once

// Path confinement of the built-in file tools. Writers ask confineWrite
// (roots, session-data guard, managed configuration files); readers ask
// confineRead (host secret files, sensitive credential files, forbidden read
// roots). Paths are compared in real form: absolute, cleaned, links of the
// longest existing prefix resolved. Write confinement compares exactly,
// forbidden reads case-folded.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "tool/builtin/session_guard.h"
#include "tool/tool.h"

namespace tw::sandbox {
class WritableRootSet;
}  // namespace tw::sandbox

namespace tw::tool::builtin {

// The writable roots of one call. `confined` is false only when the call
// has no bound root set and no roots at all: then the roots do not limit
// writes (the guard and managed files still apply). A bound set with no
// effective roots is confined and refuses every write.
struct WriteRoots {
  std::vector<std::string> dirs;
  bool confined = false;
};

Result<std::string> realPath(std::string_view path);
std::vector<std::string> realRoots(const std::vector<std::string>& paths);
bool within(std::string_view root, std::string_view path);
bool withinFold(std::string_view root, std::string_view path);

// Nothing, or the outside-the-roots refusal.
Error confine(const WriteRoots& roots, std::string_view path);
Error confineWrite(const Context& ctx, const WriteRoots& roots, const ManagedConfigPaths& managed,
                   const SessionDataGuard& guard, std::string_view path);
Error confinePreview(const WriteRoots& roots, const ManagedConfigPaths& managed, std::string_view path,
                     const SessionDataGuard& guard);

// Where a checked write lands: the real path, resolved once, and the real
// write root that holds it ("/" when no root of the call does: the call is
// not confined by roots, or the path is an approved managed configuration
// file). The writer opens the path beneath that root without following any
// link, so a link swapped in after the check cannot redirect the write.
struct writeTarget {
  std::string path;
  std::string root;
};
// confineWrite of the path, then its real path (with keep_last, the real
// parent joined with the last element, for tools that act on the entry
// itself) checked again: it must lie in a root, pass the session-data guard,
// and must not be protected Git metadata (confineGitMetadata).
Result<writeTarget> confineWriteTarget(const Context& ctx, const WriteRoots& roots, const ManagedConfigPaths& managed,
                                       const SessionDataGuard& guard, std::string_view path, bool keep_last = false);
// The refusal of a write to real_path where it is Git metadata that the
// sandbox keeps read-only for confined commands (configuration, hooks and
// the repository pointers of the repositories reachable from the roots,
// found afresh for every call); nothing otherwise, and nothing without roots.
// `path` is the name the refusal gives.
Error confineGitMetadata(const WriteRoots& roots, std::string_view path, std::string_view real_path);
// Whether a forbidden read root is a pattern: it holds "*" as a whole path
// element, which matches any one element. Patterns bind the file tools
// only; a sandbox is given plain roots.
bool forbidRootPattern(std::string_view root);
// Whether the forbidden read root (plain or pattern) holds the real path,
// case folded.
bool forbidRootHolds(std::string_view root, std::string_view path);
// The refusal of a write to real_path (absolute; the refusal names `path`)
// that would plant what makes the
// host's git run a command, in any repository at any depth: an entry named
// ".git" itself (a git directory or a pointer file), and below a ".git"
// element any configuration, "config.worktree", "commondir", "hooks" or
// "info" element; in a directory shaped as a bare repository (HEAD,
// objects/, refs/) those same entries, and the write that completes that
// shape beside one of them. Every other file of a repository stays
// writable, and nothing here limits reading. Names compare case folded.
Error confineGitPlant(std::string_view real_path, std::string_view path);
// The refusal confineGitPlant gives, naming path.
Error gitPlantRefusal(std::string_view path);
// Whether reading path is forbidden (forbid_roots already real).
bool confineRead(const std::vector<std::string>& forbid_roots, std::string_view path);
bool ReadPathForbidden(const std::vector<std::string>& forbid_roots, std::string_view path);
bool sensitiveReadPath(std::string_view path);
// confineRead of the file an open descriptor refers to, so that a link
// swapped between the check of a path and its opening is still caught.
// False when the descriptor's path cannot be learnt.
bool confineReadOpened(const std::vector<std::string>& forbid_roots, int fd);

// The other names of a path (relative paths taken in work_dir) that file
// rules judge besides the path as given: its absolute form, its resolved
// form (links of the longest existing prefix resolved), and the resolved
// form relative to work_dir when it lies there; each only when it differs
// from the given text. Empty when nothing can be resolved.
std::vector<std::string> PathAliases(std::string_view work_dir, std::string_view path);

// The bound set's Effective roots; else the configured roots widened by the
// context's per-call roots.
WriteRoots effectiveWriteRoots(const Context& ctx, const sandbox::WritableRootSet* set,
                               const std::vector<std::string>& configured);

Result<WriteAccessDeclaration> declareParentWriteDirs(std::string_view work_dir, const std::vector<std::string>& paths);
Result<WriteAccessDeclaration> declareFilePathWriteAccess(std::string_view work_dir, std::string_view arguments);

// A writing tool that can be given the session's writable-root set.
class WriteRootSetBindable {
 public:
  virtual ~WriteRootSetBindable() = default;
  // A copy of the tool with the set bound.
  virtual ToolPtr WithWriteRootSet(std::shared_ptr<sandbox::WritableRootSet> set) const = 0;
};

// The tool with the set bound when it is one of the writing tools or the
// shell tool; every other tool (and a null set) unchanged.
ToolPtr BindWriteRootSet(const ToolPtr& tool, std::shared_ptr<sandbox::WritableRootSet> set);

// The writing tools without a work directory: write_file, edit_file,
// multi_edit, move_file, delete_range, delete_symbol, notebook_edit.
std::vector<ToolPtr> ConfineWriters(const std::vector<std::string>& roots, const ManagedConfigPaths& managed,
                                    const SessionDataGuard& guard);
// The reading tools without a work directory: read_file, ls, glob, grep,
// code_index.
std::vector<ToolPtr> ConfineReaders(const std::vector<std::string>& forbid_roots);

}  // namespace tw::tool::builtin
