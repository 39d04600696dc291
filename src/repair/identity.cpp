/*
 * Turns the state of a file, link or directory tree into an id that changes when its content, type
 * or mode does, so that a later step can tell whether it still sees what was confirmed. A single
 * node is read into a descriptor and a tree into a sorted list of entries, and the descriptor or
 * list is then hashed. Plan ids also include the identity of a target path, which may differ from
 * the path being read. Bundle digests leave the target out and refuse trees they cannot read in
 * full, while plan ids record unreadable parts as a state of their own.
 */
#include "repair/identity.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "base/path.h"
#include "pathidentity/pathidentity.h"

namespace tw::repair {

TW_JSON_DEFINE(repairPlanFileStateDescriptor);
TW_JSON_DEFINE(repairPlanTreeEntry);
TW_JSON_DEFINE(repairPlanTreeState);

namespace {

// 262,144 bytes, or 256 KiB, per read.
constexpr size_t kHashBlock = 1 << 18;

// Describes a link itself, not what it points to. err is written on failure only.
std::optional<struct stat> lstatOf(const std::string& path, int* err = nullptr) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (err) *err = errno;
    return std::nullopt;
  }
  return st;
}

std::optional<std::string> readLinkText(const std::string& path) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  // readlink adds no terminator and returns the length; without the cut, the zero padding would
  // become part of the id.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Hashes the file open at fd; false when a read fails.
bool hashFd(int fd, std::string& hex) {
  // One buffer per thread, allocated on first use, so that a walk over many files does not
  // allocate for each and threads do not share it.
  static thread_local std::unique_ptr<char[]> buf(new char[kHashBlock]);
  Sha256Hasher hasher;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kHashBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    hasher.Update(std::string_view(buf.get(), static_cast<size_t>(n)));
  }
  // hex is set only after the whole file was read, so a failed read leaves no digest of a part.
  hex = HexEncode(hasher.Finish());
  return true;
}

// The walk of one directory level; `rel` is "" for the root.
void walkTree(const std::string& root, const std::string& abs, const std::string& rel,
              std::vector<repairPlanTreeEntry>& out) {
  DIR* dir = ::opendir(abs.c_str());
  if (dir == nullptr) {
    // A directory that cannot be opened becomes an entry, not an error, so the walk goes on and
    // its caller decides what that means.
    out.push_back({JoinPath(root, rel), "unreadable", 0, ""});
    return;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart. It is
  // cleared before the loop and read before closedir can change it.
  errno = 0;
  while (struct dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  const bool list_failed = errno != 0;
  ::closedir(dir);
  if (list_failed) out.push_back({JoinPath(root, rel), "unreadable", 0, ""});
  // readdir gives names in no fixed order, so they are sorted to make the walk repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string child_abs = abs + "/" + name;
    const std::string child_rel = rel.empty() ? name : rel + "/" + name;
    std::optional<struct stat> st = lstatOf(child_abs);
    if (!st) {
      out.push_back({child_rel, "unreadable", 0, ""});
      continue;
    }
    repairPlanTreeEntry e{child_rel, "", repairModeWord(*st), ""};
    // Links are recorded by their text and not followed, so a link back to a parent cannot send
    // the walk round in circles.
    if (S_ISLNK(st->st_mode)) {
      std::optional<std::string> link = readLinkText(child_abs);
      e.kind = link ? "symlink" : "symlink-unreadable";
      if (link) e.content = *link;
      out.push_back(std::move(e));
    } else if (S_ISDIR(st->st_mode)) {
      e.kind = "directory";
      out.push_back(std::move(e));
      walkTree(root, child_abs, child_rel, out);
    } else if (!S_ISREG(st->st_mode)) {
      e.kind = "other";
      out.push_back(std::move(e));
    } else {
      // O_NOFOLLOW makes the open fail if the file was swapped for a link after the lstat; the
      // entry is then marked unreadable.
      int fd = ::open(child_abs.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      std::string hex;
      if (fd >= 0 && hashFd(fd, hex)) {
        e.kind = "file";
        e.content = std::move(hex);
      } else {
        e.kind = "file-unreadable";
      }
      if (fd >= 0) ::close(fd);
      out.push_back(std::move(e));
    }
  }
}

// Refuses trees that cannot be a bundle; the entries when they can.
Result<std::vector<repairPlanTreeEntry>> bundleEntries(std::string_view root) {
  const std::string r(root);
  int err = 0;
  std::optional<struct stat> st = lstatOf(r, &err);
  if (!st) return ErrnoError("lstat", r, err);
  const uint32_t mode = repairModeWord(*st);
  // Needs the directory bit and no other type bit. A link to a directory is refused too, because
  // lstat reports the link, and the error then shows "L---------".
  if (!(mode & kModeDir) || (mode & (kModeType & ~kModeDir))) {
    return Errorf("expected directory, got %s", repairModeTypeString(mode));
  }
  return repairPlanTreeEntries(root);
}

// An unreadable entry carries no content, so hashing it would give a digest that says nothing
// about the missing part. Such entries and special files end in an error instead.
Result<std::string> digestOf(const std::vector<repairPlanTreeEntry>& entries) {
  for (const repairPlanTreeEntry& e : entries) {
    if (e.kind == "other") return Errorf("unsupported bundle entry %q", e.rel);
    if (e.kind == "unreadable" || e.kind == "file-unreadable" || e.kind == "symlink-unreadable") {
      return Errorf("cannot read bundle entry %q", e.rel);
    }
  }
  return repairPlanStateID(entries);
}

}  // namespace

// Combines the nine permission bits with this program's own type flags, so the word does not
// depend on the platform's type encoding. A regular file has no type flag: mode 0644 stays 0644,
// while a directory with 0755 becomes kModeDir | 0755.
uint32_t repairModeWord(const struct stat& st) {
  uint32_t m = static_cast<uint32_t>(st.st_mode) & 0777u;
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      break;
    case S_IFDIR:
      m |= kModeDir;
      break;
    case S_IFLNK:
      m |= kModeSymlink;
      break;
    case S_IFBLK:
      m |= kModeDevice;
      break;
    case S_IFCHR:
      // A character device carries both flags, so a test for kModeDevice alone finds both device
      // kinds.
      m |= kModeDevice | kModeCharDevice;
      break;
    case S_IFIFO:
      m |= kModeNamedPipe;
      break;
    case S_IFSOCK:
      m |= kModeSocket;
      break;
    default:
      m |= kModeIrregular;
      break;
  }
  if (st.st_mode & S_ISUID) m |= kModeSetuid;
  if (st.st_mode & S_ISGID) m |= kModeSetgid;
  if (st.st_mode & S_ISVTX) m |= kModeSticky;
  return m;
}

// Shows the type letters only; the nine dashes are fixed and say nothing of the permissions. A
// character device gives "Dc---------", a regular file ten dashes.
std::string repairModeTypeString(uint32_t mode) {
  std::string out;
  if (mode & kModeDir) out += 'd';
  if (mode & kModeSymlink) out += 'L';
  if (mode & kModeDevice) out += 'D';
  if (mode & kModeNamedPipe) out += 'p';
  if (mode & kModeSocket) out += 'S';
  if (mode & kModeCharDevice) out += 'c';
  if (mode & kModeIrregular) out += '?';
  if (out.empty()) out = "-";
  return out + "---------";
}

std::string canonicalRepairPath(std::string_view path) {
  Result<pathidentity::Identity> id = pathidentity::Resolve(path, "", false);
  return id.ok() ? id->key : "";
}

std::string repairPlanTargetIdentity(std::string_view path) {
  std::string key = canonicalRepairPath(path);
  // A path that does not resolve keeps an empty identity, not the hash of an empty string.
  return key.empty() ? "" : Sha256Hex(key);
}

std::string repairPlanReadStateIDFor(std::string_view target, uint32_t mode, std::string_view kind,
                                     std::string_view link, bool read, std::string_view bytes) {
  repairPlanFileStateDescriptor d{std::string(target), std::string(kind), mode, std::string(link), ""};
  // An empty file that was read has the hash of no bytes as content, while an unread one has empty
  // content and a changed kind, so the two get different ids. A link to a directory or to nothing
  // ends up as "symlink-unreadable", since no bytes come through it.
  if (read) {
    d.content = Sha256Hex(bytes);
  } else if (kind == "file") {
    d.kind = "file-unreadable";
  } else if (kind == "symlink") {
    d.kind = "symlink-unreadable";
  }
  return repairPlanStateID(d);
}

// path is what gets read, target is what the id is bound to. Config repair relies on this to
// compare a file at its quarantine path with the id it had at its original one.
repairPlanFileSnapshot repairPlanFileSnapshotFor(std::string_view path, std::string_view target) {
  const std::string target_id = repairPlanTargetIdentity(target);
  const std::string p(path);
  int err = 0;
  std::optional<struct stat> st = lstatOf(p, &err);
  if (!st) {
    // Absence has an id of its own, so a file that appears later counts as a change. Errors other
    // than a missing path give "unreadable", which keeps them apart from absence.
    repairPlanFileStateDescriptor d{target_id, err == ENOENT || err == ENOTDIR ? "missing" : "unreadable", 0, "", ""};
    return {repairPlanStateID(d), "", false};
  }
  const uint32_t mode = repairModeWord(*st);
  std::string kind;
  std::string link;
  if (S_ISLNK(st->st_mode)) {
    kind = "symlink";
    link = readLinkText(p).value_or("");
  } else if (S_ISREG(st->st_mode)) {
    kind = "file";
  } else if (S_ISDIR(st->st_mode)) {
    kind = "directory";
  } else {
    kind = "other";
  }
  repairPlanFileSnapshot snap;
  // The bytes through a final link (a directory reads as nothing).
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and fstat on the open
    // descriptor then lets only regular files through to the read.
    struct stat fst{};
    if (::fstat(fd, &fst) == 0 && S_ISREG(fst.st_mode)) {
      std::string bytes;
      char buf[65536];
      bool ok = true;
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
          if (errno == EINTR) continue;
          ok = false;
          break;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
      }
      // After a read error the partial bytes are dropped and read stays false.
      if (ok) {
        snap.bytes = std::move(bytes);
        snap.read = true;
      }
    }
    ::close(fd);
  }
  snap.id = repairPlanReadStateIDFor(target_id, mode, kind, link, snap.read, snap.bytes);
  return snap;
}

std::string repairPlanReleaseNodeStateFor(std::string_view path, std::string_view target) {
  std::optional<struct stat> st = lstatOf(std::string(path));
  // Only a real directory is walked as a tree; a link to one goes through the file snapshot.
  if (st && S_ISDIR(st->st_mode)) return repairPlanTreeStateIDFor(path, target);
  return repairPlanFileSnapshotFor(path, target).id;
}

std::string repairPlanReleaseNodeState(std::string_view path) {
  return repairPlanReleaseNodeStateFor(path, path);
}

Error verifyRepairPlanReleaseNodeStateFor(std::string_view path, std::string_view target, std::string_view expected) {
  std::string got = repairPlanReleaseNodeStateFor(path, target);
  if (got == expected) return {};
  return Errorf("repair plan preview changed since confirmation; re-preview and re-confirm (expected %s, got %s)",
                std::string(expected), got);
}

std::vector<repairPlanTreeEntry> repairPlanTreeEntries(std::string_view root_view) {
  const std::string root(root_view);
  std::vector<repairPlanTreeEntry> out;
  std::optional<struct stat> st = lstatOf(root);
  if (!st) {
    // A missing root gives a single entry, so the result is not empty.
    out.push_back({root, "unreadable", 0, ""});
    return out;
  }
  repairPlanTreeEntry e{"", "", repairModeWord(*st), ""};
  if (S_ISDIR(st->st_mode)) {
    e.kind = "directory";
    out.push_back(std::move(e));
    walkTree(root, root, "", out);
  } else if (S_ISLNK(st->st_mode)) {
    std::optional<std::string> link = readLinkText(root);
    e.kind = link ? "symlink" : "symlink-unreadable";
    if (link) e.content = *link;
    out.push_back(std::move(e));
  } else if (!S_ISREG(st->st_mode)) {
    e.kind = "other";
    out.push_back(std::move(e));
  } else {
    Result<std::string> hex = hashFile(root);
    e.kind = hex.ok() ? "file" : "file-unreadable";
    if (hex.ok()) e.content = *hex;
    out.push_back(std::move(e));
  }
  // The walk's order differs from plain path order. With a directory "a" holding "b" beside a file
  // "a.txt", it yields a, a/b, a.txt; since '.' sorts before '/', the sorted list is a, a.txt,
  // a/b.
  std::stable_sort(out.begin(), out.end(), [](const repairPlanTreeEntry& a, const repairPlanTreeEntry& b) {
    if (a.rel != b.rel) return a.rel < b.rel;
    return a.kind < b.kind;
  });
  return out;
}

std::string repairPlanTreeStateIDFor(std::string_view root, std::string_view target) {
  return repairPlanStateID(repairPlanTreeState{repairPlanTargetIdentity(target), repairPlanTreeEntries(root)});
}

Result<std::string> repairPlanTreeDigest(std::string_view root, const repairPlanTreeFilter& filter) {
  TW_ASSIGN_OR_RETURN(std::vector<repairPlanTreeEntry> entries, bundleEntries(root));
  // The filter runs before the check for unreadable entries, so an entry it removes can no longer
  // cause a refusal.
  if (filter) entries = filter(std::move(entries));
  return digestOf(entries);
}

Result<std::string> repairPlanTreeContentStateID(std::string_view root) {
  return repairPlanTreeDigest(root);
}

Result<std::string> repairPlanTreePayloadStateID(std::string_view root) {
  return repairPlanTreeDigest(root, repairPlanTreePayloadEntries);
}

// "Contents/._Info.plist" counts as a sidecar only if "Contents/Info.plist" is in rels as well. A
// lone "._x" without its partner does not, nor does the bare name "._".
bool appleDoubleSidecarRel(std::string_view rel, const std::set<std::string, std::less<>>& rels) {
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  const size_t slash = rel.rfind('/');
  std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  if (name.size() <= 2 || name.substr(0, 2) != "._") return false;
  std::string candidate = slash == std::string_view::npos
                              ? std::string(name.substr(2))
                              : std::string(rel.substr(0, slash)) + "/" + std::string(name.substr(2));
  return rels.count(candidate) > 0;
}

std::vector<repairPlanTreeEntry> repairPlanTreePayloadEntries(std::vector<repairPlanTreeEntry> entries) {
  std::set<std::string, std::less<>> rels;
  // All names are collected before filtering, because a sidecar such as "._a" sorts ahead of its
  // partner "a".
  for (const repairPlanTreeEntry& e : entries) rels.insert(e.rel);
  std::vector<repairPlanTreeEntry> kept;
  kept.reserve(entries.size());
  for (repairPlanTreeEntry& e : entries) {
    if (e.kind == "file" && appleDoubleSidecarRel(e.rel, rels)) continue;
    // Clearing the mode makes the payload digest ignore permission changes; the kind still tells
    // files, links and directories apart.
    e.mode = 0;
    kept.push_back(std::move(e));
  }
  return kept;
}

Result<bool> repairPlanTreeHandoffAppMatches(std::string_view root, std::string_view expected) {
  // One walk serves both digests.
  TW_ASSIGN_OR_RETURN(std::vector<repairPlanTreeEntry> entries, bundleEntries(root));
  // The filter gets a copy, because the full digest below needs the entries with their modes and
  // sidecars. A match on either digest is accepted, and the second is computed only if the first
  // differs.
  TW_ASSIGN_OR_RETURN(std::string payload, digestOf(repairPlanTreePayloadEntries(entries)));
  if (payload == expected) return true;
  TW_ASSIGN_OR_RETURN(std::string full, digestOf(entries));
  return full == expected;
}

Result<std::string> hashFile(std::string_view path) {
  const std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", p, errno);
  std::string hex;
  const bool ok = hashFd(fd, hex);
  // Saved before close, which may overwrite errno.
  const int read_errno = errno;
  ::close(fd);
  if (!ok) return ErrnoError("read", p, read_errno);
  return hex;
}

}  // namespace tw::repair
