// Authorised folders and files outside the workspace.

#include "control/refs_outside.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileref/fileref.h"
#include "tool/builtin/paths.h"

namespace tw::control {

namespace {

// realpath needs every element of the path to exist. A missing one gives the not-exist error that
// evalSymlinksAllowMissing relies on to climb to the parent.
Result<std::string> evalSymlinks(std::string_view path) {
  std::string p(path);
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return ErrnoError("lstat", p, errno);
  return CleanPath(buf);
}

// Makes the path absolute by text alone and leaves links unresolved. A failure is reported through
// err with an empty string, so callers test err before using the result.
std::string absolute(std::string_view p, Error* err) {
  if (IsAbs(p)) return CleanPath(p);
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) {
    *err = ErrnoError("getwd", "", errno);
    return "";
  }
  return JoinPath(buf, p);
}

// The second list applies to folders only: a regular file named "build" is still listed.
bool skippedListingName(std::string_view name, bool dir) {
  if (name == ".DS_Store" || name == "Thumbs.db") return true;
  if (!dir) return false;
  static constexpr std::string_view kDirs[] = {".git",   ".npm",    "dist",        ".idea",       "build",
                                               ".codex", ".vscode", ".pnpm-store", "__pycache__", "node_modules"};
  return std::find(std::begin(kDirs), std::end(kDirs), name) != std::end(kDirs);
}

std::string displayPath(std::string_view root, std::string_view sub) {
  if (sub.empty() || sub == ".") return std::string(root);
  return JoinPath(root, sub);
}

// Drops one leading "@" and all trailing slashes, so " @a/b// " becomes "a/b". The table is
// searched by exact key, which a trailing slash would miss.
std::string normalizeToken(std::string_view token) {
  std::string_view t = TrimSpace(token);
  if (HasPrefix(t, "@")) t.remove_prefix(1);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

// Follows links, and counts a path that cannot be examined as no folder.
bool isDirPath(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Only swaps the pointer. Roots already in the table are not passed on here; the new object hears
// of later registrations and restores.
void ExternalFolderRefs::setToolRefs(std::shared_ptr<tool::builtin::ExternalFolderToolRefs> tools) {
  std::unique_lock lock(mu_);
  tools_ = std::move(tools);
}

// Returns a shared pointer so the object stays alive after the lock is released. It locks mu_
// itself, so it must not be called with mu_ held.
std::shared_ptr<tool::builtin::ExternalFolderToolRefs> ExternalFolderRefs::tools() const {
  std::shared_lock lock(mu_);
  return tools_;
}

// Each run of other bytes becomes one dash, then dots and dashes are cut from both ends: "My Docs
// (2024)" gives "My-Docs-2024-" and finally "My-Docs-2024". A name with nothing left, such as
// "...", becomes "folder".
std::string safeExternalFolderRefComponent(std::string_view name) {
  std::string_view n = TrimSpace(name);
  if (n.empty() || n == "." || n == "/") return "folder";
  std::string out;
  bool run = false;
  for (char c : n) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (keep) {
      out += c;
      run = false;
    } else if (!run) {
      out += '-';
      run = true;
    }
  }
  size_t b = out.find_first_not_of(".-");
  if (b == std::string::npos) return "folder";
  size_t e = out.find_last_not_of(".-");
  out = out.substr(b, e - b + 1);
  return out.empty() ? "folder" : out;
}

// Depends on the cleaned path alone, so registering a folder again gives the same token and
// rewrites the same row. The 12 hex digits of the hash keep folders with equal base names apart.
std::string externalFolderRefToken(std::string_view root) {
  std::string clean = CleanPath(root);
  std::string hex = Sha256Hex(clean).substr(0, 12);
  return std::string(kExternalFolderPrefix) + hex + "/" + safeExternalFolderRefComponent(Base(clean));
}

// Empty, "/" and "." all mean the folder itself. "/a/../b" becomes "b", while "../x" would climb
// out and gives no value.
std::optional<std::string> cleanExternalFolderSubpath(std::string_view sub) {
  std::string_view s = TrimSpace(sub);
  if (HasPrefix(s, "/")) s.remove_prefix(1);
  if (s.empty() || s == ".") return std::string(".");
  std::string c = CleanPath(s);
  if (c == ".") return c;
  if (!isLocalPath(c)) return std::nullopt;
  return c;
}

// Climbs to the nearest existing ancestor, resolves it and puts the missing names back. If
// /data/link points to /srv, then /data/link/new/file collects "file" and "new" and ends as
// /srv/new/file.
Result<std::string> evalSymlinksAllowMissing(std::string_view path) {
  std::string cur = CleanPath(path);
  std::vector<std::string> rest;
  for (;;) {
    Result<std::string> r = evalSymlinks(cur);
    if (r.ok()) {
      std::string out = *r;
      // The names were collected from the last one upwards, so they are joined in reverse.
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) out = JoinPath(out, *it);
      return CleanPath(out);
    }
    if (!Is(r.error(), kErrNotExist)) return r.error();
    std::string parent = Dir(cur);
    // The parent of the top directory is itself; without this test the loop would not end there.
    if (parent == cur) return r.error();
    rest.push_back(Base(cur));
    cur = parent;
  }
}

// Both paths are resolved before they are compared. Comparing the text alone would accept a link
// that lies inside the root but points out of it.
std::optional<std::string> canonicalExternalFolderPath(std::string_view root, std::string_view target) {
  Result<std::string> r = evalSymlinks(root);
  if (!r.ok()) return std::nullopt;
  Result<std::string> t = evalSymlinksAllowMissing(target);
  if (!t.ok()) return std::nullopt;
  Result<std::string> rel = RelPath(*r, *t);
  // Tests for ".." as a whole element, because a name such as "..notes" is a valid entry inside
  // the root.
  if (!rel.ok() || *rel == ".." || HasPrefix(*rel, "../")) return std::nullopt;
  return CleanPath(*t);
}

// The token is made from the resolved root, so two links to one folder share a token. If resolving
// fails, the unresolved path goes on to stat, which then reports the error.
Result<ExternalFolderRefs::registered> ExternalFolderRefs::RegisterExternalFolderRef(std::string_view path) {
  std::string_view given = TrimSpace(path);
  if (given.empty()) return ErrnoError("register external folder", "", EINVAL);
  Error err;
  std::string abs = absolute(given, &err);
  if (err) return err;
  Result<std::string> resolved = evalSymlinks(abs);
  std::string root = resolved.ok() ? *resolved : abs;
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0) return ErrnoError("stat", root, errno);
  if (!S_ISDIR(st.st_mode)) return Errorf("%s is not a directory", std::string(given));
  std::string token = externalFolderRefToken(root);
  {
    std::unique_lock lock(mu_);
    if (!table_) table_.emplace();
    (*table_)[token] = root;
  }
  // Must stay outside the block above: tools() locks the same mutex, which one thread may not lock
  // twice.
  if (auto t = tools()) t->RegisterReadRoot(token, root);
  return registered{token, root};
}

// A file has no made-up token: its resolved path is both key and value. A link to a regular file
// is therefore registered under the path of its target.
Result<ExternalFolderRefs::registered> ExternalFolderRefs::RegisterExternalFileRef(std::string_view path) {
  Error err;
  std::string abs = absolute(path, &err);
  if (err) return err;
  Result<std::string> resolved = evalSymlinks(abs);
  if (!resolved.ok()) return resolved.error();
  struct stat st{};
  if (::stat(resolved->c_str(), &st) != 0) return ErrnoError("stat", *resolved, errno);
  if (!S_ISREG(st.st_mode)) return Error::New("external reference must be a regular file");
  {
    std::unique_lock lock(mu_);
    if (!table_) table_.emplace();
    (*table_)[*resolved] = *resolved;
  }
  if (auto t = tools()) t->RegisterReadRoot(*resolved, *resolved);
  return registered{*resolved, *resolved};
}

// Tries the whole token as a key first, then looks for a key that the token continues after a
// slash. For a key ending in "/docs", "/docs/a/b.txt" gives the subpath "a/b.txt".
std::optional<externalFolderTarget> ExternalFolderRefs::externalFolderRefTarget(std::string_view token) const {
  std::string t = normalizeToken(token);
  if (!HasPrefix(t, kExternalFolderPrefix)) return std::nullopt;
  std::shared_lock lock(mu_);
  if (!table_) return std::nullopt;
  auto it = table_->find(t);
  if (it != table_->end()) return externalFolderTarget{t, ".", it->second};
  for (const auto& [key, root] : *table_) {
    // The slash test keeps a key ending in "docs" from matching a token that goes on as "docs2".
    // Keys contain a slash themselves, so the token cannot simply be split at the first one.
    if (t.size() > key.size() && HasPrefix(t, key) && t[key.size()] == '/') {
      std::optional<std::string> sub = cleanExternalFolderSubpath(std::string_view(t).substr(key.size() + 1));
      if (!sub) return std::nullopt;
      return externalFolderTarget{key, *sub, root};
    }
  }
  return std::nullopt;
}

// The token must equal the registered path exactly. The path is then split into parent and name,
// so the file is read against its own directory like any other outside reference.
std::optional<ref> ExternalFolderRefs::externalFileRef(std::string_view token) const {
  if (HasPrefix(token, kExternalFolderPrefix)) return std::nullopt;
  std::shared_lock lock(mu_);
  if (!table_) return std::nullopt;
  auto it = table_->find(std::string(token));
  if (it == table_->end()) return std::nullopt;
  ref r;
  r.kind = refFile;
  r.path = Base(it->second);
  r.baseDir = Dir(it->second);
  r.displayPath = it->second;
  r.raw = std::string(token);
  return r;
}

// A folder, too, gets the kind refFile; a subpath of "." stands for the registered folder itself.
std::optional<ref> ExternalFolderRefs::externalFolderRef(std::string_view token) const {
  if (std::optional<ref> f = externalFileRef(token)) return f;
  std::optional<externalFolderTarget> t = externalFolderRefTarget(token);
  if (!t) return std::nullopt;
  ref r;
  r.kind = refFile;
  r.path = t->subpath;
  r.baseDir = t->root;
  r.displayPath = displayPath(t->root, t->subpath);
  r.raw = std::string(token);
  return r;
}

// handled is set as soon as the token belongs to a registered folder, so a caller can tell an
// empty or unreadable folder from a token that is not handled here.
std::vector<ExternalFolderRefEntry> ExternalFolderRefs::ListExternalFolderRefDir(std::string_view token,
                                                                                 bool* handled) const {
  std::vector<ExternalFolderRefEntry> out;
  std::optional<externalFolderTarget> t = externalFolderRefTarget(token);
  if (handled) *handled = t.has_value();
  if (!t) return out;
  // Opened through confinedRoot so that a link in the subpath cannot lead the listing out of the
  // registered folder.
  Result<confinedRoot> h = confinedRoot::Open(t->root);
  if (!h.ok()) return out;
  Result<struct stat> st = h->Stat(t->subpath);
  if (!st.ok() || !S_ISDIR(st->st_mode)) return out;
  Result<fileutil::UniqueFd> fd = h->OpenAt(t->subpath, O_RDONLY | O_DIRECTORY);
  if (!fd.ok()) return out;
  DIR* d = ::fdopendir(fd->Release());
  if (d == nullptr) return out;
  std::vector<ExternalFolderRefEntry> dirs, files;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat est{};
    // The entry's own status is read, so a symbolic link is neither folder nor regular file and is
    // left out below.
    if (::fstatat(dirfd(d), e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool dir = S_ISDIR(est.st_mode);
    if (skippedListingName(name, dir)) continue;
    if (!dir && !S_ISREG(est.st_mode)) continue;
    // The path is relative to the registered root, not to the folder listed: entry "b" under
    // subpath "a" gives "a/b", so its token can be resolved again by externalFolderRefTarget.
    std::string rel = t->subpath == "." ? name : JoinPath(t->subpath, name);
    ExternalFolderRefEntry en{name, t->token + "/" + rel, name, displayPath(t->root, rel), dir};
    (dir ? dirs : files).push_back(std::move(en));
  }
  ::closedir(d);
  auto byName = [](const ExternalFolderRefEntry& a, const ExternalFolderRefEntry& b) {
    return fileref::NaturalLess(a.DisplayName, b.DisplayName);
  };
  std::stable_sort(dirs.begin(), dirs.end(), byName);
  std::stable_sort(files.begin(), files.end(), byName);
  // Folders come before files, each group in its own natural order.
  out = std::move(dirs);
  for (auto& f : files) out.push_back(std::move(f));
  return out;
}

// The limit covers all roots together. Queries under two bytes, or with a slash or backslash, find
// nothing.
std::vector<ExternalFolderRefEntry> ExternalFolderRefs::SearchExternalFolderRefs(std::string_view query,
                                                                                 int limit) const {
  std::vector<ExternalFolderRefEntry> out;
  std::string_view q = TrimSpace(query);
  if (limit <= 0 || q.size() < 2 || q.find_first_of("/\\") != std::string_view::npos) return out;
  // The rows are copied under the lock so that the slow search of the disk runs without it.
  std::vector<std::pair<std::string, std::string>> copies;
  {
    std::shared_lock lock(mu_);
    if (table_) copies.assign(table_->begin(), table_->end());
  }
  // Ordering by path decides which roots are searched first, and so whose results fill the limit.
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  const std::string lq = ToLower(q);
  const size_t cap = static_cast<size_t>(limit);
  for (const auto& [token, root] : copies) {
    if (out.size() >= cap) break;
    // Passes over registered files as well as folders that no longer exist.
    if (!isDirPath(root)) continue;
    const std::string base = Base(root);
    if (ToLower(base).find(lq) != std::string::npos) {
      out.push_back({base, token, base, root, true});
      if (out.size() >= cap) break;
    }
    // Asks only for what is still wanted: with a limit of 10 and 4 found, 6. The checks above keep
    // this number at 1 or more.
    for (const fileref::SearchResult& m : fileref::Search(root, q, static_cast<int>(cap - out.size()))) {
      out.push_back({m.Path, token + "/" + m.Path, JoinPath(base, m.Path), JoinPath(root, m.Path), m.IsDir});
      if (out.size() >= cap) break;
    }
  }
  return out;
}

// Gives the resolved path together with the unresolved one for display. There is no value if a
// link leads outside the root, but a target that does not exist yet is accepted.
std::optional<ExternalFolderRefs::localPath> ExternalFolderRefs::ExternalFolderRefLocalPath(
    std::string_view token) const {
  std::optional<externalFolderTarget> t = externalFolderRefTarget(token);
  if (!t) return std::nullopt;
  std::optional<std::string> c = canonicalExternalFolderPath(t->root, displayPath(t->root, t->subpath));
  if (!c) return std::nullopt;
  return localPath{*c, displayPath(t->root, t->subpath)};
}

// Takes a plain absolute path, not a token, and returns its resolved form for the first root that
// contains it. A registered file acts as a root that contains just itself.
std::optional<std::string> ExternalFolderRefs::AuthorizedExternalFolderLocalPath(std::string_view path) const {
  if (TrimSpace(path).empty() || !IsAbs(path)) return std::nullopt;
  std::vector<std::string> roots;
  {
    std::shared_lock lock(mu_);
    if (table_) {
      for (const auto& [k, v] : *table_) roots.push_back(v);
    }
  }
  for (const std::string& root : roots) {
    if (std::optional<std::string> c = canonicalExternalFolderPath(root, path)) return c;
  }
  return std::nullopt;
}

// Returns a copy; no value means that no table was ever created.
std::optional<std::map<std::string, std::string>> ExternalFolderRefs::snapshotExternalFolderRefs() const {
  std::shared_lock lock(mu_);
  return table_;
}

// Merges instead of replacing: equal keys take the stored path and other rows stay. An empty copy
// returns before a table is created.
void ExternalFolderRefs::restoreExternalFolderRefs(const std::optional<std::map<std::string, std::string>>& copy) {
  if (!copy || copy->empty()) return;
  {
    std::unique_lock lock(mu_);
    if (!table_) table_.emplace();
    for (const auto& [k, v] : *copy) (*table_)[k] = v;
  }
  // Done after the lock is released, since tools() takes it again, and from the caller's copy,
  // which needs no lock.
  if (auto t = tools()) {
    for (const auto& [k, v] : *copy) t->RegisterReadRoot(k, v);
  }
}

}  // namespace tw::control
