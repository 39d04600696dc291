/*
 * Decides where the built-in file tools may write and what they may read, and builds those tools
 * with the limits attached. A write takes its roots from effectiveWriteRoots, passes confineWrite
 * under the name given, is resolved by confineWriteTarget to one real path, and that path is
 * checked again for roots, session guard and Git metadata before it is handed back. Write checks
 * return an Error that is empty when the write may go ahead, while the read checks return true
 * when reading is forbidden. confineRead needs forbidden roots that are already real, which
 * ReadPathForbidden and ConfineReaders arrange through realRoots. Answers depend on the file
 * system and environment at the time of the call.
 */
#include "tool/builtin/confine.h"

#include <sys/stat.h>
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
    // A root that cannot be resolved is dropped, so the result can be shorter than the input.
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

bool forbidRootPattern(std::string_view root) {
  return Contains(root, "/*/") || HasSuffix(root, "/*");
}

bool forbidRootHolds(std::string_view root, std::string_view path) {
  if (!forbidRootPattern(root)) return withinFold(root, path);
  const std::vector<std::string> want = Split(ToLower(CleanPath(root)), "/");
  const std::vector<std::string> have = Split(ToLower(CleanPath(path)), "/");
  if (have.size() < want.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "*" ? have[i].empty() : want[i] != have[i]) return false;
  }
  return true;
}

Error gitPlantRefusal(std::string_view path) {
  // confineGitMetadata refuses with the same code, so the two cases differ only in their text.
  return Refusal{"sandbox.git_metadata_protected",
                 Sprintf("%s is Git configuration, hooks or a repository pointer, from which the host's own git reads "
                         "commands to run; the file tools never write it, in any repository at any depth. Edit the "
                         "project's own files instead, and ask the user to change Git configuration themselves.",
                         path)}
      .ToError();
}

namespace {

// Both messages quote the path as the caller gave it, not its resolved form.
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
    // Roots holding the same path are ancestors of one another, so the longer text is the deeper
    // root: for /w/sub/f, /w/sub wins over /w in whichever order they are listed.
    if (within(root, real) && root.size() >= best.size()) best = root;
  }
  return best;
}

}  // namespace

Error confine(const WriteRoots& roots, std::string_view path) {
  // Without confinement the path is not even resolved, so a resolution failure is not reported
  // from here.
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
  // Managed files are exempt from the roots and depend on approve instead. The guard comes first
  // so that approve is not called for a path the guard rejects.
  if (managed.Match(path)) {
    TW_TRY(guard.Check(path));
    return managed.approve(ctx, path);
  }
  TW_TRY(confine(roots, path));
  return guard.Check(path);
}

Error confinePreview(const WriteRoots& roots, const ManagedConfigPaths& /*managed*/, std::string_view path,
                     const SessionDataGuard& guard) {
  // Managed files get no exception here: a preview never calls approve and holds them to the roots
  // like other paths.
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
  // With keep_last only the parent is resolved. If /w/l links to /etc/f, the target is the entry
  // /w/l; without it, the target is /etc/f.
  t.path = keep_last ? JoinPath(*real, Base(path)) : *real;
  t.root = writeRootOf(roots, t.path);
  // No root is normal for an unconfined call or a managed file, and "/" then stands in. Otherwise
  // the write is refused, which matters with keep_last: a link /out/l pointing into root /w passes
  // the first check by its target, but the entry to be changed lies in /out.
  if (t.root.empty()) {
    if (roots.confined && !managed.Match(path)) return outsideRoots(roots, path);
    t.root = "/";
  }
  // The first guard check saw the name as given; this one sees the resolved text, which may
  // differ.
  TW_TRY(guard.Check(t.path));
  TW_TRY(confineGitMetadata(roots, path, t.path));
  return t;
}

namespace {

// The entries of a git directory from which git reads configuration or
// commands to run: its configuration, a worktree's own configuration, the
// pointer to another git directory whose configuration counts, hooks, and
// info/ (attributes that pick configured drivers, and the rest).
bool gitProgramEntry(std::string_view folded_name) {
  // The name must already be lower-cased by the caller.
  return folded_name == "config" || folded_name == "config.worktree" || folded_name == "commondir" ||
         folded_name == "hooks" || folded_name == "info";
}

bool isDir(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool exists(const std::string& p) {
  struct stat st{};
  // lstat does not follow links, so a dangling link also counts as existing.
  return ::lstat(p.c_str(), &st) == 0;
}

// Whether an entry of dir with this (folded) name exists in a form git
// takes for a repository's: HEAD any file, objects and refs directories, the
// configuration entries in any form. `adding` is the entry the write makes.
bool gitEntry(const std::string& dir, std::string_view name, std::string_view adding) {
  // The entry about to be written counts as present without a look at the disk. An empty `adding`
  // equals no name and so asks about the disk as it stands.
  if (name == adding) return true;
  // Names arrive folded, but HEAD is looked up in its upper-case spelling.
  const std::string p = JoinPath(dir, name == "head" ? "HEAD" : std::string(name));
  return name == "objects" || name == "refs" ? isDir(p) : exists(p);
}

}  // namespace

Error confineGitPlant(std::string_view real_path, std::string_view path) {
  const std::string clean = CleanPath(real_path);
  const std::vector<std::string> parts = Split(ToLower(clean), "/");
  // A ".git" element: the entry itself (a git directory, or a file that
  // points git at one) and every configuration entry at any depth below it.
  for (size_t i = 0; i < parts.size(); ++i) {
    // Whole elements are compared, so ".gitignore" is not caught. In /w/sub/.git/modules/x/config,
    // ".git" is element 3 and "config" element 6, so the write is refused.
    if (parts[i] != ".git") continue;
    if (i + 1 == parts.size()) return gitPlantRefusal(path);
    for (size_t j = i + 1; j < parts.size(); ++j) {
      if (gitProgramEntry(parts[j])) return gitPlantRefusal(path);
    }
  }
  // A directory shaped as a bare repository (HEAD, objects/, refs/) is one
  // to git: its configuration entries are refused, and so is the write that
  // completes that shape beside a configuration entry. The write adds the
  // entry parts[i] to the directory made of the elements before it.
  const std::vector<std::string> given = Split(clean, "/");
  // `dir` grows from the unfolded elements because it is used for disk lookups; folding keeps the
  // slashes, so `given` and `parts` share their indexes.
  std::string dir = "/";
  // Element 0 is the empty text before the first slash. The step extends dir with given[i] before
  // raising i, so dir stays the parent of parts[i], also after a `continue`: for /srv/r/hooks/x, i
  // = 3 is "hooks" and dir is /srv/r.
  for (size_t i = 1; i < parts.size(); dir = JoinPath(dir, given[i]), ++i) {
    const std::string& entry = parts[i];
    const bool program = gitProgramEntry(entry);
    if (!program && entry != "head" && entry != "objects" && entry != "refs") continue;
    auto shaped = [&](std::string_view adding) {
      return gitEntry(dir, "head", adding) && gitEntry(dir, "objects", adding) && gitEntry(dir, "refs", adding);
    };
    if (program) {
      // Only a directory already shaped as a repository matters, so /w/app/config/x passes as long
      // as /w/app lacks any of HEAD, objects/ or refs/.
      if (shaped("")) return gitPlantRefusal(path);
      continue;
    }
    // Only a file named HEAD is the repository's HEAD.
    const std::string_view adding = entry == "head" && i + 1 != parts.size() ? std::string_view() : entry;
    // Only the write that completes the shape goes on. A path such as /srv/r/refs/x counts as
    // adding refs. If HEAD and objects/ exist, it completes the shape and is refused when, say,
    // hooks is there too; if objects/ is still missing, it is let through.
    if (adding.empty() || shaped("") || !shaped(adding)) continue;
    for (std::string_view name : {"config", "config.worktree", "commondir", "hooks", "info"}) {
      if (gitEntry(dir, name, "")) return gitPlantRefusal(path);
    }
  }
  return {};
}

Error confineGitMetadata(const WriteRoots& roots, std::string_view path, std::string_view real_path) {
  // Without roots there is no protected list to derive, and only the check by name and shape
  // applies.
  if (roots.dirs.empty()) return confineGitPlant(real_path, path);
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
  // The list names particular paths; this check judges whatever it did not match.
  return confineGitPlant(real_path, path);
}

bool confineRead(const std::vector<std::string>& forbid_roots, std::string_view path) {
  // Applies to the path as given and regardless of the forbidden roots.
  if (secrets::HostSecretPath(path)) return true;
  const bool protect = secrets::ProtectSensitiveFiles();
  // With no rule left to apply, the cost of resolving the path is saved.
  if (forbid_roots.empty() && !protect) return false;
  Result<std::string> real = realPath(path);
  if (!real.ok()) return false;
  if (protect && sensitiveReadPath(*real)) return true;
  for (const std::string& root : forbid_roots) {
    if (forbidRootHolds(root, *real)) return true;
  }
  return false;
}

bool confineReadOpened(const std::vector<std::string>& forbid_roots, int fd) {
  char buf[4096];
  // On Linux this link names the file the descriptor actually refers to, whatever path was used to
  // open it.
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink cuts long results silently and adds no terminator, so a full buffer may hold a
  // truncated path and is not used. Pipes and sockets yield text without a leading slash.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return false;
  return confineRead(forbid_roots, std::string_view(buf, static_cast<size_t>(n)));
}

bool ReadPathForbidden(const std::vector<std::string>& forbid_roots, std::string_view path) {
  // For callers whose roots are not yet real; they are resolved anew on each call.
  return confineRead(realRoots(forbid_roots), path);
}

bool sensitiveReadPath(std::string_view path) {
  const std::string clean = CleanPath(path);
  const std::string name = ToLower(Base(clean));
  if (name == ".env" || name == ".netrc" || name == ".git-credentials") return true;
  for (std::string_view ext : {".pem", ".key", ".p12", ".pfx"}) {
    // The name is already folded, so "Server.PEM" matches.
    if (HasSuffix(name, ext)) return true;
  }
  const char* home = std::getenv("HOME");
  // Without an absolute HOME there is no .ssh directory to compare with, and that rule is skipped.
  if (home != nullptr && *home != '\0' && IsAbs(home)) {
    if (withinFold(JoinPath(CleanPath(home), ".ssh"), clean)) return true;
  }
  return false;
}

std::vector<std::string> PathAliases(std::string_view work_dir, std::string_view path) {
  std::vector<std::string> out;
  const std::string given(TrimSpace(path));
  // A relative name needs an absolute work_dir to become absolute.
  if (given.empty() || (!IsAbs(given) && !IsAbs(work_dir))) return out;
  auto add = [&](std::string name) {
    if (!name.empty() && name != given && std::find(out.begin(), out.end(), name) == out.end()) {
      out.push_back(std::move(name));
    }
  };
  // With work_dir /w, a real directory, and /w/l linking to /w/d, the name "l/f" yields "/w/l/f",
  // "/w/d/f" and "d/f", in that order.
  const std::string abs = IsAbs(given) ? CleanPath(given) : JoinPath(work_dir, given);
  add(abs);
  Result<std::string> real = realPath(abs);
  if (!real.ok()) return out;
  add(*real);
  if (!work_dir.empty()) {
    Result<std::string> root = realPath(work_dir);
    // The work directory itself is left out, since its relative form would be just ".".
    if (root.ok() && within(*root, *real) && *root != *real) {
      Result<std::string> rel = RelPath(*root, *real);
      if (rel.ok()) add(*rel);
    }
  }
  return out;
}

WriteRoots effectiveWriteRoots(const Context& ctx, const sandbox::WritableRootSet* set,
                               const std::vector<std::string>& configured) {
  // A bound set replaces the configured roots and confines even when it yields none.
  if (set != nullptr) return {sandbox::Effective(set, ctx), true};
  std::optional<std::vector<std::string>> per_call = sandbox::PerCallWriteRoots(ctx);
  // With no per-call roots, an empty configuration leaves the call unconfined.
  if (!per_call || per_call->empty()) return {configured, !configured.empty()};
  std::vector<std::string> all = configured;
  all.insert(all.end(), per_call->begin(), per_call->end());
  // Per-call roots always confine: nothing configured plus a per-call /x limits writes to /x.
  return {sandbox::CollapseWriteRoots(all), true};
}

Result<WriteAccessDeclaration> declareParentWriteDirs(std::string_view work_dir,
                                                      const std::vector<std::string>& paths) {
  WriteAccessDeclaration decl;
  for (const std::string& p : paths) {
    const std::string_view trimmed = TrimSpace(p);
    // One blank path fails the whole declaration, not just its own entry.
    if (trimmed.empty()) return Error::New("path is required");
    // For work_dir /w, "src/a.cc" declares /w/src. Two files in one directory declare it twice.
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
  // Reached when the quick lookup yields no path. If decoding succeeds but leaves the path empty,
  // declareParentWriteDirs refuses it.
  pathArgs args;
  if (Error err = json::UnmarshalInto(arguments, args)) return Errorf("invalid args: %w", err);
  return declareParentWriteDirs(work_dir, {args.path});
}

ToolPtr BindWriteRootSet(const ToolPtr& tool, std::shared_ptr<sandbox::WritableRootSet> set) {
  if (!tool || !set) return tool;
  // A new writing tool needs both its name here and the WriteRootSetBindable interface; with
  // either one lacking it is returned unbound.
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
  // Roots are resolved once, when the tools are built, and all seven tools receive the same
  // options.
  opts.roots = realRoots(roots);
  opts.guard = guard;
  opts.managed = managed;
  return {NewWriteFile(opts),   NewEditFile(opts),     NewMultiEdit(opts),   NewMoveFile(opts),
          NewDeleteRange(opts), NewDeleteSymbol(opts), NewNotebookEdit(opts)};
}

std::vector<ToolPtr> ConfineReaders(const std::vector<std::string>& forbid_roots) {
  ReaderOptions opts;
  // confineRead expects real roots, so they are resolved here once and shared by both option
  // types.
  opts.forbid_roots = realRoots(forbid_roots);
  SearchOptions search;
  search.forbid_roots = opts.forbid_roots;
  return {NewReadFile(opts), NewViewImage(opts), NewLs(search), NewGlob(search), NewGrep(search), NewCodeIndex(search)};
}

}  // namespace tw::tool::builtin
