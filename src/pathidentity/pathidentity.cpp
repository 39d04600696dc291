/*
 * Decides whether two path texts mean the same file, including paths that do not exist yet.
 * Resolve makes the path absolute, resolves its links and derives a comparison key suited to the
 * volume. Matcher caches that result with the file's stat data; its Same compares device and inode
 * first and falls back to the keys. Failures are sorted into kinds and tagged with the stage at
 * which they arose.
 */
#include "pathidentity/pathidentity.h"

#include <sys/stat.h>
#include <utf8proc.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/path.h"
#include "base/strings.h"

namespace tw::pathidentity {
namespace {

Error MakeError(std::string_view kind, std::string_view stage, std::string_view path, Error cause) {
  std::string msg = Sprintf("resolve path identity (%s, %s): %v", stage, kind, cause);
  return Error::Typed(IdentityError{std::string(kind), std::string(stage), std::string(path), cause}, std::move(msg),
                      {cause});
}

// The first match decides: permission, then link loop, then not found; other causes stay unknown.
// A loop is recognised by ELOOP or by the message text.
Error Classify(std::string_view stage, std::string_view path, const Error& cause) {
  std::string_view kind = kKindUnknown;
  const int code = ErrnoOf(cause);
  if (Is(cause, kErrPermission)) {
    kind = kKindPermission;
  } else if (code == ELOOP || ToLower(cause.Message()).find("too many links") != std::string::npos) {
    kind = kKindLinkLoop;
  } else if (Is(cause, kErrNotExist)) {
    kind = kKindUnavailable;
  }
  return MakeError(kind, stage, path, cause);
}

// Works on the text alone, without the file system. "x" with base "/p" gives "/p/x"; with the
// relative base "p" it is an error, so the process's current directory has no influence.
Result<std::string> AbsoluteAccessPath(std::string_view path_in, std::string_view base_in) {
  std::string_view path = TrimSpace(path_in);
  if (path.empty()) return MakeError(kKindInvalid, kStageInput, "", Error::New("path is empty"));
  std::string clean = CleanPath(path);
  if (IsAbs(clean)) return clean;
  std::string_view base = TrimSpace(base_in);
  if (IsAbs(base)) return JoinPath(CleanPath(base), clean);
  return MakeError(kKindInvalid, kStageInput, clean, Error::New("relative path requires an absolute base directory"));
}

// realpath needs every element to exist, which is why the caller first walks up to an existing
// ancestor.
Result<std::string> Realpath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return ErrnoError("realpath", path, errno);
  return std::string(buf);
}

// Resolves the links of the closest existing ancestor of path and appends the
// missing elements back.
Result<std::string> ResolveThroughExistingAncestor(std::string_view path_in) {
  std::string path = CleanPath(path_in);
  std::vector<std::string> missing;
  while (true) {
    struct stat st;
    // lstat rather than stat, so a dangling link counts as existing. realpath then fails on it,
    // instead of the link passing for a missing plain name.
    if (::lstat(path.c_str(), &st) == 0) break;
    // Saved at once, before another call can overwrite errno.
    const int code = errno;
    Error err = ErrnoError("lstat", path, code);
    if (code != ENOENT) return Classify(kStagePhysical, path, err);
    std::string parent = Dir(path);
    // The root is its own parent; without this test the loop would not end.
    if (parent == path) return MakeError(kKindUnavailable, kStagePhysical, path_in, err);
    missing.push_back(Base(path));
    path = std::move(parent);
  }
  auto resolved = Realpath(path);
  if (!resolved.ok()) return Classify(kStagePhysical, path, resolved.error());
  std::string out = *resolved;
  // Names were gathered from the end upwards, so they go back in reverse. For /a/b/c with only /a
  // present, missing is {c, b} and the result is the resolved /a plus b, then c.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = JoinPath(out, *it);
  return CleanPath(out);
}

Result<std::string> ResolvePhysicalPath(const std::string& access, bool follow_final) {
  // Only the parent is resolved, so a final link keeps its own name rather than its target's. "/"
  // has no last element to set apart and takes the other way.
  if (!follow_final && access != "/") {
    TW_ASSIGN_OR_RETURN(std::string dir, ResolveThroughExistingAncestor(Dir(access)));
    return CleanPath(JoinPath(dir, Base(access)));
  }
  return ResolveThroughExistingAncestor(access);
}

// Splits composed characters, so that "é" as one code point and as "e" plus accent give the same
// key. The library allocates the result with malloc, hence the free.
std::string Decompose(const std::string& s) {
  utf8proc_uint8_t* out = utf8proc_NFD(reinterpret_cast<const utf8proc_uint8_t*>(s.c_str()));
  if (out == nullptr) return s;  // not valid UTF-8: leave it as it is
  std::string result(reinterpret_cast<char*>(out));
  std::free(out);
  return result;
}

Result<std::string> PlatformIdentityKey(const std::string& physical, Volume& volume) {
  std::string dir = physical;
  // The volume is asked about a directory, but physical may be a file or not exist yet, so this
  // climbs to the nearest existing directory.
  while (true) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) break;
    } else if (errno != ENOENT) {
      return ErrnoError("stat", dir, errno);
    }
    std::string parent = Dir(dir);
    if (parent == dir) return ErrnoError("stat", dir, ENOENT);
    dir = std::move(parent);
  }
  std::string key = physical;
  // If the type cannot be determined, the key is simply left undecomposed.
  if (auto type = volume.TypeName(dir); type.ok() && (*type == "apfs" || *type == "hfs")) key = Decompose(key);
  auto sensitive = volume.CaseSensitive(dir);
  if (!sensitive.ok()) {
    const int code = ErrnoOf(sensitive.error());
    // These codes are taken to mean that the volume cannot answer; the key then keeps its letter
    // case. Other errors are returned.
    if (code != EINVAL && code != ENOTSUP && code != EOPNOTSUPP) return sensitive.error();
  } else if (!*sensitive) {
    // Only the key is folded; physical_path keeps its letter case.
    key = ToLower(key);
  }
  return key;
}

}  // namespace

Result<Identity> Resolve(std::string_view path, std::string_view base, bool follow_final, Volume& volume) {
  Identity id;
  TW_ASSIGN_OR_RETURN(id.access_path, AbsoluteAccessPath(path, base));
  TW_ASSIGN_OR_RETURN(id.physical_path, ResolvePhysicalPath(id.access_path, follow_final));
  auto key = PlatformIdentityKey(id.physical_path, volume);
  // The earlier steps return errors that are already classified; this one still lacks its kind and
  // stage.
  if (!key.ok()) return Classify(kStageCompare, id.physical_path, key.error());
  id.key = CleanPath(*key);
  return id;
}

Result<Identity> Resolve(std::string_view path, std::string_view base, bool follow_final) {
  return Resolve(path, base, follow_final, SystemVolume());
}

Result<std::string> ResolvePhysical(std::string_view path, std::string_view base, bool follow_final) {
  TW_ASSIGN_OR_RETURN(std::string access, AbsoluteAccessPath(path, base));
  return ResolvePhysicalPath(access, follow_final);
}

Result<bool> Same(std::string_view a, std::string_view b, std::string_view base, bool follow_final) {
  Matcher m{std::string(base), follow_final};
  return m.Same(a, b);
}

// If err is set, the other fields carry no result. Otherwise identity is filled, and info is
// usable only when stat_err is empty.
struct Matcher::Matched {
  Identity identity;
  Error err;
  struct stat info{};
  Error stat_err;
};

Matcher::Matcher(std::string base, bool follow_final, Volume* volume)
    : base_(std::move(base)), follow_final_(follow_final), volume_(volume ? volume : &SystemVolume()) {}

const Matcher::Matched& Matcher::Lookup(std::string_view path) {
  // Keyed by the text as given. Failures are cached too, so a Matcher does not notice later
  // changes to a path it has looked up.
  if (auto it = cache_.find(path); it != cache_.end()) return *it->second;
  auto m = std::make_shared<Matched>();
  auto id = Resolve(path, base_, follow_final_, *volume_);
  if (!id.ok()) {
    m->err = id.error();
  } else {
    m->identity = std::move(*id);
    const char* p = m->identity.access_path.c_str();
    // Must follow the final link exactly when Resolve did, or the inode would belong to a
    // different file than the key.
    const int rc = follow_final_ ? ::stat(p, &m->info) : ::lstat(p, &m->info);
    if (rc != 0) m->stat_err = ErrnoError(follow_final_ ? "stat" : "lstat", m->identity.access_path, errno);
  }
  // The entry lives behind a shared pointer, so the first reference in Same stays valid while the
  // second Lookup adds to the cache.
  return *cache_.emplace(std::string(path), std::move(m)).first->second;
}

Result<bool> Matcher::Same(std::string_view a, std::string_view b) {
  const Matched& ma = Lookup(a);
  const Matched& mb = Lookup(b);
  if (ma.err) return ma.err;
  if (mb.err) return mb.err;
  // Equal device and inode settle it even when the keys differ, as with two hard links to one
  // file.
  if (!ma.stat_err && !mb.stat_err && ma.info.st_dev == mb.info.st_dev && ma.info.st_ino == mb.info.st_ino) {
    return true;
  }
  // A missing file is no failure here: its key can still be compared. Other stat errors leave the
  // answer open and are returned.
  for (const Error* e : {&ma.stat_err, &mb.stat_err}) {
    if (*e && !Is(*e, kErrNotExist)) return Classify(kStageVerify, "", *e);
  }
  return ma.identity.key == mb.identity.key;
}

}  // namespace tw::pathidentity
