#include "tool/builtin/confine.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/json.h"
#include "base/json_skip.h"
#include "base/path.h"
#include "base/strings.h"
#include "sandbox/git_metadata.h"
#include "sandbox/writable_roots.h"
#include "secrets/host_paths.h"
#include "tool/builtin/edit_tools.h"
#include "tool/builtin/file_tools.h"
#include "tool/builtin/image_tools.h"
#include "tool/builtin/paths.h"
#include "tool/builtin/search_tools.h"
#include "tool/errors.h"

namespace tw::tool::builtin {
namespace {

struct pathArgs {
  std::string path;
};
TW_JSON_FIELDS(pathArgs, TW_JSON_FIELD(path, "path"));

bool withinRel(std::string_view root, std::string_view path) {
  Result<std::string> rel = RelPath(root, path);
  if (!rel.ok()) return false;
  if (*rel == ".") return true;
  return !(*rel == ".." || HasPrefix(*rel, "../"));
}

}  // namespace

Result<std::string> realPath(std::string_view path) {
  return sandbox::ResolveAbsPath(path);
}

std::vector<std::string> realRoots(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    Result<std::string> r = realPath(p);
    if (r.ok()) out.push_back(*r);
  }
  return out;
}

bool within(std::string_view root, std::string_view path) {
  return withinRel(root, path);
}

bool withinFold(std::string_view root, std::string_view path) {
  return withinRel(ToLower(root), ToLower(path));
}

namespace {

Error outsideRoots(const WriteRoots& roots, std::string_view path) {
  if (roots.dirs.empty()) {
    // A bound root set whose roots are all gone (for example a restricted
    // set with an empty intersection) grants nothing; it never means "no
    // confinement".
    return Errorf(
        "path %q is outside the writable roots (no writable root is granted to this session); ask the user to "
        "grant a writable directory, or widen [sandbox] workspace_root / allow_write in tarnwick.toml",
        path);
  }
  return Errorf(
      "path %q is outside the writable roots (writes are confined to %s); write inside the workspace or a "
      "configured allow_write root, or widen [sandbox] workspace_root / allow_write in tarnwick.toml",
      path, Join(roots.dirs, ", "));
}

// The deepest root that holds the real path; empty when none does.
std::string writeRootOf(const WriteRoots& roots, std::string_view real) {
  std::string best;
  for (const std::string& root : roots.dirs) {
    if (within(root, real) && root.size() >= best.size()) best = root;
  }
  return best;
}

}  // namespace

Error confine(const WriteRoots& roots, std::string_view path) {
  if (!roots.confined) return {};
  Result<std::string> real = realPath(path);
  if (!real.ok()) return Errorf("resolve %s: %w", path, real.error());
  for (const std::string& root : roots.dirs) {
    if (within(root, *real)) return {};
  }
  return outsideRoots(roots, path);
}

Error confineWrite(const Context& ctx, const WriteRoots& roots, const ManagedConfigPaths& managed,
                   const SessionDataGuard& guard, std::string_view path) {
  if (managed.Match(path)) {
    TW_TRY(guard.Check(path));
    return managed.approve(ctx, path);
  }
  TW_TRY(confine(roots, path));
  return guard.Check(path);
}

Error confinePreview(const WriteRoots& roots, const ManagedConfigPaths& /*managed*/, std::string_view path,
                     const SessionDataGuard& guard) {
  TW_TRY(confine(roots, path));
  return guard.Check(path);
}

Result<writeTarget> confineWriteTarget(const Context& ctx, const WriteRoots& roots, const ManagedConfigPaths& managed,
                                       const SessionDataGuard& guard, std::string_view path, bool keep_last) {
  TW_TRY(confineWrite(ctx, roots, managed, guard, path));
  // Resolved once: this exact text is checked below and then opened without
  // following links, so what was checked is what gets written.
  Result<std::string> real = keep_last ? realPath(Dir(path)) : realPath(path);
  if (!real.ok()) return Errorf("resolve %s: %w", path, real.error());
  writeTarget t;
  t.path = keep_last ? JoinPath(*real, Base(path)) : *real;
  t.root = writeRootOf(roots, t.path);
  if (t.root.empty()) {
    if (roots.confined && !managed.Match(path)) return outsideRoots(roots, path);
    t.root = "/";
  }
  TW_TRY(guard.Check(t.path));
  TW_TRY(confineGitMetadata(roots, path, t.path));
  return t;
}

Error confineGitMetadata(const WriteRoots& roots, std::string_view path, std::string_view real_path) {
  if (roots.dirs.empty()) return {};
  sandbox::Confinement c;
  c.mode = "enforce";
  c.write_roots = roots.dirs;
  c.minimal_writes = true;
  for (const sandbox::GitProtectedPath& p : sandbox::GitProtectedPaths(c)) {
    // A file or a pinned path may not be written or replaced itself; nothing
    // at or below a tree may be written.
    if (p.tree ? within(p.path, real_path) : p.path == real_path) {
      return Refusal{"sandbox.git_metadata_protected",
                     Sprintf("%s is Git configuration or hooks that the host's own git reads, so the sandbox keeps it "
                             "read-only; additional_write_dirs cannot grant it, and everything else under .git stays "
                             "writable.",
                             path)}
          .ToError();
    }
  }
  return {};
}

bool confineRead(const std::vector<std::string>& forbid_roots, std::string_view path) {
  if (secrets::HostSecretPath(path)) return true;
  const bool protect = secrets::ProtectSensitiveFiles();
  if (forbid_roots.empty() && !protect) return false;
  Result<std::string> real = realPath(path);
  if (!real.ok()) return false;
  if (protect && sensitiveReadPath(*real)) return true;
  for (const std::string& root : forbid_roots) {
    if (withinFold(root, *real)) return true;
  }
  return false;
}

bool confineReadOpened(const std::vector<std::string>& forbid_roots, int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return false;
  return confineRead(forbid_roots, std::string_view(buf, static_cast<size_t>(n)));
}

bool ReadPathForbidden(const std::vector<std::string>& forbid_roots, std::string_view path) {
  return confineRead(realRoots(forbid_roots), path);
}

bool sensitiveReadPath(std::string_view path) {
  const std::string clean = CleanPath(path);
  const std::string name = ToLower(Base(clean));
  if (name == ".env" || name == ".netrc" || name == ".git-credentials") return true;
  for (std::string_view ext : {".pem", ".key", ".p12", ".pfx"}) {
    if (HasSuffix(name, ext)) return true;
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0' && IsAbs(home)) {
    if (withinFold(JoinPath(CleanPath(home), ".ssh"), clean)) return true;
  }
  return false;
}

WriteRoots effectiveWriteRoots(const Context& ctx, const sandbox::WritableRootSet* set,
                               const std::vector<std::string>& configured) {
  if (set != nullptr) return {sandbox::Effective(set, ctx), true};
  std::optional<std::vector<std::string>> per_call = sandbox::PerCallWriteRoots(ctx);
  if (!per_call || per_call->empty()) return {configured, !configured.empty()};
  std::vector<std::string> all = configured;
  all.insert(all.end(), per_call->begin(), per_call->end());
  return {sandbox::CollapseWriteRoots(all), true};
}

Result<WriteAccessDeclaration> declareParentWriteDirs(std::string_view work_dir,
                                                      const std::vector<std::string>& paths) {
  WriteAccessDeclaration decl;
  for (const std::string& p : paths) {
    const std::string_view trimmed = TrimSpace(p);
    if (trimmed.empty()) return Error::New("path is required");
    const std::string parent = Dir(resolveIn(work_dir, trimmed));
    if (parent.empty() || parent == ".") continue;
    decl.directories.push_back(parent);
  }
  return decl;
}

Result<WriteAccessDeclaration> declareFilePathWriteAccess(std::string_view work_dir, std::string_view arguments) {
  // Only the path is decoded (a write's content can be megabytes); any other
  // form is read whole and refused as before.
  if (std::optional<std::string> path = json::StringMember(arguments, "path")) {
    return declareParentWriteDirs(work_dir, {std::move(*path)});
  }
  pathArgs args;
  if (Error err = json::UnmarshalInto(arguments, args)) return Errorf("invalid args: %w", err);
  return declareParentWriteDirs(work_dir, {args.path});
}

ToolPtr BindWriteRootSet(const ToolPtr& tool, std::shared_ptr<sandbox::WritableRootSet> set) {
  if (!tool || !set) return tool;
  static const std::vector<std::string_view> kNames = {"bash",          "pwsh",       "move_file",
                                                       "edit_file",     "write_file", "delete_symbol",
                                                       "notebook_edit", "multi_edit", "delete_range"};
  const std::string name = tool->Name();
  if (std::find(kNames.begin(), kNames.end(), name) == kNames.end()) return tool;
  const auto* bindable = Ability<WriteRootSetBindable>(tool);
  if (bindable == nullptr) return tool;
  return bindable->WithWriteRootSet(std::move(set));
}

std::vector<ToolPtr> ConfineWriters(const std::vector<std::string>& roots, const ManagedConfigPaths& managed,
                                    const SessionDataGuard& guard) {
  WriterOptions opts;
  opts.roots = realRoots(roots);
  opts.guard = guard;
  opts.managed = managed;
  return {NewWriteFile(opts),   NewEditFile(opts),     NewMultiEdit(opts),   NewMoveFile(opts),
          NewDeleteRange(opts), NewDeleteSymbol(opts), NewNotebookEdit(opts)};
}

std::vector<ToolPtr> ConfineReaders(const std::vector<std::string>& forbid_roots) {
  ReaderOptions opts;
  opts.forbid_roots = realRoots(forbid_roots);
  SearchOptions search;
  search.forbid_roots = opts.forbid_roots;
  return {NewReadFile(opts), NewViewImage(opts), NewLs(search), NewGlob(search), NewGrep(search), NewCodeIndex(search)};
}

}  // namespace tw::tool::builtin
