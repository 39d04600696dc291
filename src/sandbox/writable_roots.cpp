/*
 * Turns requested paths into write grants and answers which directories are writable at a given
 * moment. A request is expanded, resolved and validated by NormalizeWriteDirs, and EnsureWriteDir
 * checks an approved directory again and creates it if it is absent. A WritableRootSet holds the
 * grants as a baseline and a session list under one shared mutex, while roots for a single call
 * travel in a Context. Covers, Missing and EffectiveSandboxRoots take a collapsed snapshot and
 * drop roots that no longer resolve to themselves, so these queries consult the file system
 * afresh.
 */
#include "sandbox/writable_roots.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "base/error.h"
#include "base/path.h"
#include "base/strings.h"

namespace tw::sandbox {

namespace {

struct PerCallRoots {
  // Absolute, cleaned and never empty, because WithPerCallWriteRoots stores the struct just when
  // something is left after filtering.
  std::vector<std::string> roots;
};
inline const ContextKey<PerCallRoots> kPerCallRootsKey{"sandbox.per_call_write_roots"};

std::string trimClean(std::string_view p) {
  return CleanPath(TrimSpace(p));
}

Result<std::string> workingDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return ErrnoError("getwd", "", errno);
  return std::string(buf);
}

// Lowercases both sides, so "/s/SESSIONS/x" counts as inside "/s/sessions". On a file system that
// ignores case, both spellings reach the same directory.
bool protectedPathWithin(std::string_view root, std::string_view path) {
  return PathWithin(ToLower(root), ToLower(path));
}

// Wraps a failure with the text the user asked for, since the expanded path may look quite
// different from it.
Result<std::string> resolveGuarded(std::string_view request, std::string_view path) {
  Result<std::string> r = ResolveAbsPath(path);
  if (!r.ok()) return Errorf("resolve write directory %q: %w", request, r.error());
  return r;
}

}  // namespace

Result<std::string> AbsPath(std::string_view path) {
  if (IsAbs(path)) return CleanPath(path);
  TW_ASSIGN_OR_RETURN(std::string wd, workingDir());
  return JoinPath(wd, path);
}

Result<std::string> EvalSymlinks(std::string_view path) {
  // realpath needs a terminated string, which a string_view does not promise, hence the copy.
  std::string p(path);
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return ErrnoError("lstat", p, errno);
  return std::string(buf);
}

Result<std::string> ResolveAbsPath(std::string_view path) {
  TW_ASSIGN_OR_RETURN(std::string abs, AbsPath(path));
  // Walks upwards until realpath succeeds, collecting the stripped names in tail. With /t/link
  // pointing to /t/real, "/t/link/missing/x" fails twice, tail grows to "missing/x", then /t/link
  // resolves and the result is "/t/real/missing/x".
  std::string current = abs;
  std::string tail;
  for (;;) {
    Result<std::string> resolved = EvalSymlinks(current);
    if (resolved.ok()) return tail.empty() ? *resolved : JoinPath(*resolved, tail);
    std::string parent = Dir(current);
    // Dir of the top directory is itself, so this ends the loop when not even that resolves. The
    // unresolved absolute path is then a success, not an error.
    if (parent == current) return abs;
    tail = tail.empty() ? Base(current) : JoinPath(Base(current), tail);
    current = parent;
  }
}

// Resolution can fail just for a relative path whose working directory can't be read, so the
// cleaned fallback is relative. Callers that need an absolute result have to check for it, as
// RevokeSession does.
std::string canonicalDir(std::string_view path) {
  std::string_view t = TrimSpace(path);
  if (t.empty()) return "";
  Result<std::string> r = ResolveAbsPath(t);
  return r.ok() ? *r : CleanPath(t);
}

std::vector<std::string> canonicalDirs(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    std::string c = canonicalDir(p);
    if (!c.empty()) out.push_back(std::move(c));
  }
  return out;
}

// Takes the entries at their word: a symbolic link stays in the list under its own name.
// stableWriteRoots later filters out such an entry if it doesn't resolve to itself.
std::vector<std::string> verifiedDirs(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    std::string_view t = TrimSpace(p);
    if (t.empty()) continue;
    std::string c = CleanPath(t);
    if (IsAbs(c)) out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::string> uniqueCleanDirs(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& p : paths) {
    std::string_view t = TrimSpace(p);
    if (t.empty()) continue;
    std::string c = CleanPath(t);
    // insert reports false for a path already seen, so the first occurrence fixes the position in
    // the result.
    if (c == "." || !seen.insert(c).second) continue;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::string> CollapseWriteRoots(const std::vector<std::string>& paths) {
  std::vector<std::string> dirs = uniqueCleanDirs(paths);
  if (dirs.size() < 2) return dirs;
  std::vector<std::string> out;
  for (size_t i = 0; i < dirs.size(); ++i) {
    bool nested = false;
    for (size_t j = 0; j < dirs.size() && !nested; ++j) {
      // Compares with the full list and not with out, so an outer root removes an inner one even
      // when it comes later: {"/a/b", "/a"} gives {"/a"}. The work is quadratic in the number of
      // roots.
      nested = i != j && dirs[i] != dirs[j] && PathWithin(dirs[j], dirs[i]);
    }
    if (!nested) out.push_back(dirs[i]);
  }
  return out;
}

bool PathWithin(std::string_view root, std::string_view path) {
  Result<std::string> rel = RelPath(root, path);
  if (!rel.ok()) return false;
  // "/a" to "/ab" is "../ab" and so outside, though the strings share a prefix. Testing for "../"
  // with its slash keeps a child whose name merely begins with two dots, such as "/a/..b", inside.
  // Paths that can't be related, such as an absolute and a relative one, count as outside.
  return *rel != ".." && !HasPrefix(*rel, "../");
}

std::vector<std::string> stableWriteRoots(const std::vector<std::string>& paths) {
  std::vector<std::string> stable;
  for (const std::string& p : verifiedDirs(paths)) {
    Result<std::string> r = ResolveAbsPath(p);
    // A root that is, or lies below, a symbolic link resolves to another path and is dropped. This
    // also catches a directory that was replaced by a link after it was granted.
    if (r.ok() && *r == p) stable.push_back(p);
  }
  return CollapseWriteRoots(stable);
}

namespace {
// Both paths are resolved before they are compared, so a path that reaches the home directory
// through a link is still shortened. With home /home/u, "/home/u/src" becomes tilde plus "/src".
// An unknown home leaves the full path.
std::string displayForm(std::string_view path, std::string_view home, std::string_view tilde) {
  std::string p = canonicalDir(path);
  if (p.empty()) return "";
  std::string h = canonicalDir(home);
  if (!h.empty() && PathWithin(h, p)) {
    Result<std::string> rel = RelPath(h, p);
    if (rel.ok()) return *rel == "." ? std::string(tilde) : std::string(tilde) + "/" + *rel;
  }
  return p;
}
}  // namespace

std::string DisplayWritePath(std::string_view path, std::string_view home) {
  return displayForm(path, home, "~");
}

std::string FormatConfigWritePath(std::string_view path, std::string_view home) {
  return displayForm(path, home, "${HOME}");
}

bool IsFilesystemRoot(std::string_view path) {
  return trimClean(path) == "/";
}

bool IsHomeDir(std::string_view path, std::string_view home) {
  std::string p = canonicalDir(path);
  std::string h = canonicalDir(home);
  if (p.empty() || h.empty()) return false;
  // Ignoring case errs towards reporting home, which feeds the includes_home flag.
  return p == h || ToLower(p) == ToLower(h);
}

bool isProtectedStateFile(std::string_view name) {
  std::string lower = ToLower(name);
  return HasPrefix(lower, "desktop-") || lower == "settings.json" || lower == "crash-pending.json" ||
         lower == "metrics-pending.json";
}

bool IsProtectedWritePath(std::string_view path, std::string_view state_root) {
  std::string p = canonicalDir(path);
  std::string s = canonicalDir(state_root);
  // Without a state root nothing is protected, and ValidateWriteDir is left with the filesystem
  // root check alone.
  if (p.empty() || s.empty()) return false;
  if (CleanPath(p) == CleanPath(s)) return true;
  if (protectedPathWithin(JoinPath(s, "sessions"), p)) return true;
  Result<std::string> rel = RelPath(ToLower(s), ToLower(p));
  // Covers direct children of the state root alone: "settings.json" matches, while
  // "sub/settings.json" contains a slash and does not.
  if (rel.ok() && *rel != "." && !Contains(*rel, "/") && isProtectedStateFile(*rel)) return true;
  return protectedPathWithin(JoinPath(s, "projects"), p);
}

std::vector<std::string> ProtectedWriteRoots(std::string_view state_root) {
  std::string c = canonicalDir(state_root);
  if (c.empty()) return {};
  return {c};
}

Result<std::string> expandWritePath(std::string_view requested, std::string_view home) {
  std::string text(requested);
  std::string_view h = TrimSpace(home);
  // "${HOME}" is replaced wherever it occurs, but "~" counts just as the whole text or before a
  // slash. "~bob/src" therefore stays as it is and is later treated as a relative path. A blank
  // home is an error only if the request refers to it.
  if (Contains(text, "${HOME}")) {
    if (h.empty()) return Errorf("write directory %q uses ${HOME} but the home directory is unknown", requested);
    text = ReplaceAll(text, "${HOME}", home);
  }
  if (text == "~" || HasPrefix(text, "~/")) {
    if (h.empty()) return Errorf("write directory %q uses ~ but the home directory is unknown", requested);
    text = text == "~" ? std::string(home) : JoinPath(home, text.substr(2));
  }
  return text;
}

Result<NormalizedWriteDir> NormalizeWriteDir(std::string_view requested, std::string_view base, std::string_view home) {
  std::string_view req = TrimSpace(requested);
  if (req.empty()) return Error::New("write directory is empty");
  // Runs before expansion, so a wildcard character in the home path itself doesn't cause a
  // refusal. A directory that really has such a character in its name is refused too.
  if (req.find_first_of("*?[") != std::string_view::npos) {
    return Errorf("write directory %q must be a concrete directory, not a glob", req);
  }
  TW_ASSIGN_OR_RETURN(std::string expanded, expandWritePath(req, home));
  // Relative requests are joined to base, or to the process's working directory when base is
  // blank.
  if (!HasPrefix(expanded, "/")) {
    std::string b(TrimSpace(base));
    if (b.empty()) {
      Result<std::string> wd = workingDir();
      if (!wd.ok()) return Errorf("resolve write directory %q: %w", req, wd.error());
      b = *wd;
    }
    expanded = JoinPath(b, expanded);
  }
  TW_ASSIGN_OR_RETURN(std::string resolved, resolveGuarded(req, expanded));
  return NormalizedWriteDir{resolved, DisplayWritePath(resolved, home)};
}

// An empty Error means the directory may be granted. The filesystem root is tested first, so it
// gets its own message whatever the state root is.
Error ValidateWriteDir(std::string_view dir, std::string_view state_root) {
  if (IsFilesystemRoot(dir)) return Errorf("write directory %q is a filesystem root and cannot be granted", dir);
  if (IsProtectedWritePath(dir, state_root)) {
    return Errorf("write directory %q is a Tarnwick session or runtime-state path and cannot be granted", dir);
  }
  return {};
}

Result<NormalizedWriteDirs> NormalizeWriteDirs(const std::vector<std::string>& requested, std::string_view base,
                                               std::string_view home, std::string_view state_root) {
  std::vector<std::string> accepted;
  std::set<std::string> seen;
  bool includes_home = false;
  for (const std::string& req : requested) {
    // One bad entry fails the whole request, so a caller never receives a partial list.
    TW_ASSIGN_OR_RETURN(NormalizedWriteDir n, NormalizeWriteDir(req, base, home));
    TW_TRY(ValidateWriteDir(n.dir, state_root));
    if (!seen.insert(n.dir).second) continue;
    // Checked before collapsing, because a wider root can swallow home: "~" together with "/home"
    // leaves just "/home", yet includes_home is still true.
    if (IsHomeDir(n.dir, home)) includes_home = true;
    accepted.push_back(n.dir);
  }
  NormalizedWriteDirs out;
  out.dirs = CollapseWriteRoots(accepted);
  // Built from the collapsed list, so display[i] describes dirs[i].
  for (const std::string& d : out.dirs) out.display.push_back(DisplayWritePath(d, home));
  out.includes_home = includes_home;
  return out;
}

Result<std::string> EnsureWriteDir(std::string_view dir, std::string_view state_root) {
  std::string d = trimClean(dir);
  // The input is tested as well as the cleaned form, so blank text and "." both end up as "empty".
  if (TrimSpace(dir).empty() || d == ".") return Error::New("write directory is empty");
  if (!HasPrefix(d, "/")) return Errorf("write directory %q is not absolute", d);
  TW_TRY(ValidateWriteDir(d, state_root));
  Result<std::string> resolved = ResolveAbsPath(d);
  if (!resolved.ok()) return Errorf("resolve approved write directory %q: %w", d, resolved.error());
  // Must come before creation: with a link in the path, create_directories would make the
  // directory at the link's target, a place nobody approved.
  if (*resolved != d) return Errorf("approved write directory %q changed identity to %q", d, *resolved);
  TW_TRY(ValidateWriteDir(*resolved, state_root));
  struct stat st;
  if (::stat(resolved->c_str(), &st) != 0) {
    // Saved at once, since later calls may overwrite errno.
    int code = errno;
    // Only a missing path leads to creation. Other failures, such as denied access to a parent,
    // are reported.
    if (code != ENOENT) return Errorf("stat write directory %q: %w", d, ErrnoError("stat", *resolved, code));
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
    if (ec) return Errorf("create write directory %q: %w", d, ErrnoError("mkdir", d, ec.value()));
    // create_directories honours the umask; the approved directory gets rwxr-xr-x.
    ::chmod(d.c_str(), 0755);
  } else if (!S_ISDIR(st.st_mode)) {
    return Errorf("write path %q is not a directory", d);
  }
  // The tree may have changed since the first check, so identity, protection and file type are
  // tested again on what exists now.
  Result<std::string> again = ResolveAbsPath(d);
  if (!again.ok()) return Errorf("re-resolve write directory %q: %w", d, again.error());
  if (*again != d) return Errorf("approved write directory %q changed identity to %q", d, *again);
  TW_TRY(ValidateWriteDir(*again, state_root));
  if (::stat(again->c_str(), &st) != 0) {
    return Errorf("stat created write directory %q: %w", d, ErrnoError("stat", *again, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Errorf("created write path %q is not a directory", d);
  return *again;
}

// ---------------------------------------------------------------------------

WritableRootSet::WritableRootSet(const std::vector<std::string>& roots)
    : baseline_(CollapseWriteRoots(canonicalDirs(roots))) {}

// Session grants are left alone. The paths are resolved while the exclusive lock is held, so
// readers wait for these file system lookups.
void WritableRootSet::ReplaceBaseline(const std::vector<std::string>& roots) {
  std::unique_lock lock(mu_);
  baseline_ = CollapseWriteRoots(canonicalDirs(roots));
}

namespace {
// The first list is taken by value, so passing baseline_ or session_ copies it and leaves the
// member unchanged.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
}  // namespace

void WritableRootSet::GrantVerifiedBaseline(const std::vector<std::string>& roots) {
  if (roots.empty()) return;
  std::unique_lock lock(mu_);
  baseline_ = CollapseWriteRoots(concat(baseline_, verifiedDirs(roots)));
}

void WritableRootSet::GrantSession(const std::vector<std::string>& roots) {
  if (roots.empty()) return;
  std::unique_lock lock(mu_);
  // Collapsing forgets narrower grants: with "/w/a" held, granting "/w" leaves just "/w". Revoking
  // "/w/a" afterwards finds nothing, and revoking "/w" withdraws both.
  session_ = CollapseWriteRoots(concat(session_, canonicalDirs(roots)));
}

void WritableRootSet::GrantVerifiedSession(const std::vector<std::string>& roots) {
  if (roots.empty()) return;
  std::unique_lock lock(mu_);
  session_ = CollapseWriteRoots(concat(session_, verifiedDirs(roots)));
}

void WritableRootSet::ClearSession() {
  std::unique_lock lock(mu_);
  session_.clear();
}

std::vector<std::string> WritableRootSet::SessionRoots() const {
  std::shared_lock lock(mu_);
  return session_;
}

bool WritableRootSet::RevokeSession(std::string_view path) {
  // Resolved before locking, so readers are not held up by the file system.
  std::string c = canonicalDir(path);
  if (c.empty() || c == "." || !IsAbs(c)) return false;
  std::unique_lock lock(mu_);
  size_t before = session_.size();
  // Needs an exact match. A path inside a granted directory does not revoke that grant.
  std::erase_if(session_, [&](const std::string& s) { return CleanPath(s) == CleanPath(c); });
  return session_.size() != before;
}

std::vector<std::string> WritableRootSet::Snapshot() const {
  std::shared_lock lock(mu_);
  return CollapseWriteRoots(concat(baseline_, session_));
}

std::shared_ptr<WritableRootSet> NewWritableRootSet(const std::vector<std::string>& roots) {
  return std::make_shared<WritableRootSet>(roots);
}

std::vector<std::string> Snapshot(const WritableRootSet* set) {
  return set ? set->Snapshot() : std::vector<std::string>{};
}

std::vector<std::string> Effective(const WritableRootSet* set, const Context& ctx) {
  std::vector<std::string> roots = Snapshot(set);
  // Per-call roots are merged into the copy alone, so they widen this one result and not the set.
  if (auto per_call = PerCallWriteRoots(ctx)) roots = concat(std::move(roots), *per_call);
  return CollapseWriteRoots(roots);
}

std::vector<std::string> EffectiveSandboxRoots(const WritableRootSet* set, const Context& ctx) {
  return stableWriteRoots(Effective(set, ctx));
}

bool Covers(const WritableRootSet* set, std::string_view path) {
  // The path is resolved too, so a link inside a root that points elsewhere is judged by its
  // target.
  std::string c = canonicalDir(path);
  if (c.empty()) return false;
  for (const std::string& root : stableWriteRoots(Snapshot(set))) {
    if (PathWithin(root, c)) return true;
  }
  return false;
}

std::vector<std::string> Missing(const WritableRootSet* set, const std::vector<std::string>& dirs) {
  if (dirs.empty()) return {};
  std::vector<std::string> stable = stableWriteRoots(Snapshot(set));
  std::vector<std::string> out;
  for (const std::string& d : CollapseWriteRoots(canonicalDirs(dirs))) {
    bool covered = false;
    for (const std::string& root : stable) covered = covered || PathWithin(root, d);
    if (!covered) out.push_back(d);
  }
  return out;
}

std::vector<std::string> intersectVerifiedWriteRoots(const std::vector<std::string>& a,
                                                     const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return {};
  std::vector<std::string> out;
  for (const std::string& x : a) {
    for (const std::string& y : b) {
      // The narrower path of each nested pair survives, and unrelated pairs add nothing. {"/t/a",
      // "/t/b"} with {"/t/a/sub", "/t/c"} gives {"/t/a/sub"}.
      if (PathWithin(x, y)) {
        out.push_back(y);
      } else if (PathWithin(y, x)) {
        out.push_back(x);
      }
    }
  }
  return CollapseWriteRoots(out);
}

std::shared_ptr<WritableRootSet> CloneRestrictedFrom(const WritableRootSet* set, const std::vector<std::string>& dirs) {
  std::vector<std::string> snap = Snapshot(set);
  // make_shared can't reach the private default constructor, but this friend function can.
  std::shared_ptr<WritableRootSet> clone(new WritableRootSet());
  // An empty dirs means no restriction, whereas a list that matches nothing, or holds just blanks,
  // yields a clone without roots. Session grants in the snapshot become part of the clone's
  // baseline, and later changes to the source don't reach it.
  std::vector<std::string> base = dirs.empty() ? snap : intersectVerifiedWriteRoots(snap, canonicalDirs(dirs));
  clone->baseline_ = CollapseWriteRoots(verifiedDirs(base));
  return clone;
}

std::shared_ptr<WritableRootSet> CloneRestricted(const WritableRootSet* set, const std::vector<std::string>& dirs) {
  return CloneRestrictedFrom(set, dirs);
}

Context WithPerCallWriteRoots(const Context& ctx, const std::vector<std::string>& roots) {
  std::vector<std::string> collapsed = CollapseWriteRoots(verifiedDirs(roots));
  // With nothing usable the context comes back unchanged, so per-call roots it already carries
  // stay visible. Otherwise the new list is stored without merging the earlier one.
  if (collapsed.empty()) return ctx;
  return WithValue(ctx, kPerCallRootsKey, PerCallRoots{std::move(collapsed)});
}

std::optional<std::vector<std::string>> PerCallWriteRoots(const Context& ctx) {
  if (const PerCallRoots* v = ctx.Value(kPerCallRootsKey)) return v->roots;
  return std::nullopt;
}

}  // namespace tw::sandbox
