// Archiving facts (forgetting moves a file into ".archive") and bringing
// archived facts back. Every move goes through a handle confined to the
// store directory, so no link can move a file out of it or into it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/path.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "memory/internal.h"

namespace tw::memory::internal {
namespace {

// "YYYYMMDD-HHMMSS.mmm" of a time in UTC.
std::string archiveStamp(const Time& t) {
  const Time u = t.In(Zone::UTC());
  const CivilDate d = u.Date();
  // Seconds into the UTC day. The remainder keeps the sign of its left operand, so a time before
  // 1970 gives a negative value that the next line lifts: -1 becomes 86399, which prints as
  // 235959.
  int64_t secs = u.UnixSeconds() % 86400;
  if (secs < 0) secs += 86400;
  char buf[32];
  // For 36000 seconds and 500,000,000 nanoseconds this prints "100000.500" after the date. Fixed
  // widths make the names sort by time for four-digit years.
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d.%03d", d.year, d.month, d.day,
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60),
                u.Nanosecond() / 1'000'000);
  return buf;
}

// False means either "no such name" or "could not tell", so the caller has to look at err after a
// false. A link counts as an existing name even when its target is gone, because it is not
// followed.
bool existsAt(int dirfd, const std::string& name, Error* err) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno != ENOENT) *err = ErrnoError("stat", name, errno);
  return false;
}

// The free name in ".archive" for a slug at a time: "<stem>.md", else "<stem>-N.md".
Result<std::string> archivePath(const fileutil::DirHandle& archive, std::string_view slug, const Time& now) {
  const std::string stem = archiveStamp(now) + "-" + std::string(slug);
  Error err;
  std::string candidate = stem + ".md";
  // The suffix starts with the second try: "<stem>.md", then "<stem>-1.md", then "<stem>-2.md".
  // The name is only probed here, not reserved; the no-replace rename in renameMemoryFile is what
  // keeps an existing file from being overwritten.
  for (int n = 1;; ++n) {
    if (!existsAt(archive.fd(), candidate, &err)) {
      if (err) return err;
      return candidate;
    }
    candidate = Sprintf("%s-%d.md", stem, n);
  }
}

// An empty path with no error means there was nothing to move, because the store or the file is
// missing. Callers rely on telling that apart from a failure.
Result<std::string> archiveInDir(std::string_view dir, std::string_view slug) {
  Result<fileutil::DirHandle> h = fileutil::DirHandle::Open(dir);
  if (!h.ok()) {
    if (Is(h.error(), kErrNotExist)) return std::string();
    return h.error();
  }
  const std::string file = std::string(slug) + ".md";
  // Looked up before MakeDirs, so asking for an unknown slug does not create ".archive".
  Result<struct stat> st = h->Stat(file);
  if (!st.ok()) {
    if (Is(st.error(), kErrNotExist)) return std::string();
    return st.error();
  }
  TW_ASSIGN_OR_RETURN(fileutil::DirHandle archive, h->MakeDirs(kArchiveDir, kDirMode));
  TW_ASSIGN_OR_RETURN(std::string name, archivePath(archive, slug, NowUTC()));
  const std::string rel = JoinPath(kArchiveDir, name);
  Error err = renameMemoryFile(*h, file, rel);
  if (err) {
    // The file can disappear between the Stat above and the rename; that ends like a file that was
    // never there.
    if (Is(err, kErrNotExist)) return std::string();
    return err;
  }
  return safeJoin(dir, rel);
}

Result<std::string> archiveMemoryInDir(std::string_view dir, std::string_view slug) {
  // The index is read before the file moves, so an unreadable index stops the operation while the
  // fact is still in place.
  TW_ASSIGN_OR_RETURN(IndexTable t, indexLinesExceptIn(dir, slug));
  TW_ASSIGN_OR_RETURN(std::string path, archiveInDir(dir, slug));
  // The index is rewritten also when no file moved but it still had a line for the slug, which
  // clears an entry whose file is already gone.
  if (!path.empty() || t.had_slug) TW_TRY(flushIndexIn(dir, t.lines));
  return path;
}

// Two stores may hold different facts under one name. Comparing the id keeps archiveLocked from
// moving the namesake when it was asked for an id.
bool memoryIDInDir(std::string_view dir, std::string_view slug, std::string_view id) {
  if (dir.empty()) return false;
  std::optional<Memory> m = loadMemory(JoinPath(dir, std::string(slug) + ".md"));
  return m && m->id == id;
}

// Archives the slug in each configured store and returns the path of the last one that moved. An
// error in a later store does not bring back what an earlier one already archived.
Result<std::string> archiveByName(const Store& s, std::string_view slug) {
  if (slug.empty()) return Error::New("memory needs a name");
  std::string last;
  for (const std::string& d : dirs(s)) {
    if (d.empty()) continue;
    TW_ASSIGN_OR_RETURN(std::string p, archiveMemoryInDir(d, slug));
    if (!p.empty()) last = p;
  }
  return last;
}

struct ArchivedMatch {
  std::string dir;
  std::string file;  // the name inside ".archive"
  Memory memory;
};

// Expects a path already passed through cleanMemoryPath and compares it with the cleaned path of
// each archived entry, so the caller's text is never opened as a path. Stores that cannot be
// opened or listed are skipped.
std::optional<ArchivedMatch> findArchivedByPath(const Store& s, std::string_view clean_path) {
  for (const std::string& d : dirs(s)) {
    if (isBlank(d)) continue;
    Result<fileutil::DirHandle> root = fileutil::DirHandle::Open(d);
    if (!root.ok()) continue;
    // A linked ".archive" is refused here: no link is followed beneath the root.
    Result<fileutil::DirHandle> archive = root->OpenDir(kArchiveDir);
    if (!archive.ok()) continue;
    Result<std::vector<std::string>> names = archive->ListNames();
    if (!names.ok()) continue;
    const std::string archive_path = JoinPath(d, kArchiveDir);
    for (const std::string& n : *names) {
      if (!HasSuffix(n, ".md")) continue;
      struct stat st;
      if (::fstatat(archive->fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
      Result<std::string> joined = safeJoin(archive_path, n);
      if (!joined.ok() || cleanMemoryPath(*joined) != clean_path) continue;
      // The path matched, but a link or other special file is not an archived fact, so the search
      // ends instead of trying the next store.
      if (!S_ISREG(st.st_mode)) return std::nullopt;
      std::optional<Memory> m = loadMemoryAt(*archive, n);
      if (!m) return std::nullopt;
      // RestoreArchived builds the new file name from this name, so the text in the file is
      // reduced to a slug first.
      m->name = Slug(m->name);
      return ArchivedMatch{d, n, std::move(*m)};
    }
  }
  return std::nullopt;
}

}  // namespace

// Tries the move, and only after a permission error adds the owner's write bits to the file and
// both parent directories and tries once more. Both parents are reopened on each try, and an
// existing target is not replaced.
Error renameMemoryFile(const fileutil::DirHandle& dir, std::string_view from, std::string_view to) {
  auto attempt = [&]() -> Error {
    TW_ASSIGN_OR_RETURN(fileutil::DirHandle from_dir, dir.OpenDir(Dir(from)));
    TW_ASSIGN_OR_RETURN(fileutil::DirHandle to_dir, dir.OpenDir(Dir(to)));
    return fileutil::RenameNoReplaceAt(from_dir, Base(from), to_dir, Base(to));
  };
  Error err = attempt();
  if (!err || Is(err, kErrNotExist)) return err;
  if (!Is(err, kErrPermission)) return err;
  repairOwnerWrite(dir, from, false);
  repairOwnerWrite(dir, Dir(from), true);
  repairOwnerWrite(dir, Dir(to), true);
  // A second refusal is reported: the file did not move.
  return attempt();
}

void repairOwnerWrite(const fileutil::DirHandle& dir, std::string_view rel, bool is_dir) {
  // Read-only access is enough for fchmod, and O_NONBLOCK keeps the open from hanging if the name
  // is a FIFO.
  Result<fileutil::UniqueFd> fd = dir.OpenFile(rel, O_RDONLY | O_NONBLOCK | (is_dir ? O_DIRECTORY : 0));
  if (!fd.ok()) return;
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return;
  // Adds owner bits and keeps the other permissions: a file with 0444 becomes 0644, a directory
  // with 0555 becomes 0755.
  const mode_t want = (st.st_mode & 0777) | (is_dir ? 0700 : 0600);
  (void)::fchmod(fd->get(), want);
}

// The caller must hold the store's lock or own the store alone, as a batch does with its staging
// copy. An exact id, a scope-qualified name and a plain name each reach a different set of
// directories.
Result<std::string> archiveLocked(const Store& s, std::string_view ref_text) {
  if (s.dir.empty() && s.global_dir.empty()) return kErrStoreUnavailable;
  const std::string raw(TrimSpace(ref_text));
  const Reference ref = parseMemoryReference(raw);
  std::optional<Found> found = findActive(s, raw);
  if (found) {
    // By id, a store is touched only if its file of that name carries this very id.
    if (raw == found->memory.id) {
      std::string last;
      for (const std::string& d : dirs(s)) {
        if (!memoryIDInDir(d, found->memory.name, found->memory.id)) continue;
        TW_ASSIGN_OR_RETURN(std::string p, archiveMemoryInDir(d, found->memory.name));
        if (!p.empty()) last = p;
      }
      return last;
    }
    if (ref.qualified) return archiveMemoryInDir(Dir(found->path), found->memory.name);
    return archiveByName(s, found->memory.name);
  }
  // No active fact was found, yet the slug is still tried, so a leftover index line is removed. If
  // nothing moves, the result is an empty path.
  if (ref.qualified) {
    if (ref.slug.empty()) return Error::New("memory needs a name");
    return archiveMemoryInDir(s.DirFor(ref.scope), ref.slug);
  }
  return archiveByName(s, ref.slug);
}

// Looks through the archive and the id's own revision directory in all stores and returns 0 if the
// id appears in neither. Files that cannot be loaded are passed over.
int maxKnownRevision(const Store& s, std::string_view id) {
  int best = 0;
  // The id becomes a directory name below, so it must be a single path component. For an id such
  // as "a/b" only the archive is searched.
  const bool single = !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
                      id.find('\\') == std::string_view::npos;
  for (const std::string& d : dirs(s)) {
    if (isBlank(d)) continue;
    Result<fileutil::DirHandle> root = fileutil::DirHandle::Open(d);
    if (!root.ok()) continue;
    std::vector<std::string> subdirs{std::string(kArchiveDir)};
    if (single) subdirs.push_back(JoinPath(kRevisionsDir, id));
    for (const std::string& sub : subdirs) {
      Result<fileutil::DirHandle> h = root->OpenDir(sub);
      if (!h.ok()) continue;
      Result<std::vector<std::string>> names = h->ListNames();
      if (!names.ok()) continue;
      for (const std::string& n : *names) {
        if (!HasSuffix(n, ".md")) continue;
        std::optional<Memory> m = loadMemoryAt(*h, n);
        if (m && m->id == id) best = std::max(best, m->revision);
      }
    }
  }
  return best;
}

}  // namespace tw::memory::internal

namespace tw::memory {

using namespace internal;

Result<std::string> Store::Archive(std::string_view ref) const {
  if (dir.empty() && global_dir.empty()) return kErrStoreUnavailable;
  TW_ASSIGN_OR_RETURN(ChangeLock lock, lockStore(*this));
  // Runs under the lock and before the lookup, so an interrupted batch is settled before any file
  // is chosen.
  TW_TRY(recoverIsolatedBatchLocked(*this));
  return archiveLocked(*this, ref);
}

Error Store::Delete(std::string_view ref) const {
  Result<std::string> r = Archive(ref);
  return r.ok() ? Error() : r.error();
}

Result<std::string> Store::ArchiveAt(std::string_view id, int revision) const {
  if (dir.empty() && global_dir.empty()) return kErrStoreUnavailable;
  TW_ASSIGN_OR_RETURN(ChangeLock lock, lockStore(*this));
  TW_TRY(recoverIsolatedBatchLocked(*this));
  std::optional<Found> found = findActive(*this, id);
  // findActive also accepts names, hence the explicit id comparison. The check and the move share
  // one lock, so another writer that takes it cannot slip in between.
  if (!found || found->memory.id != id || found->memory.revision != revision) return kErrRevisionConflict;
  return archiveLocked(*this, id);
}

// Publishes the active copy first and deletes the archived one last, so a failure in between
// leaves two copies rather than none. Once the active file exists, partial receives the result if
// a later step fails.
Result<SaveResult> Store::RestoreArchived(std::string_view archive_path, SaveResult* partial) const {
  if (dir.empty() && global_dir.empty()) return kErrStoreUnavailable;
  TW_ASSIGN_OR_RETURN(ChangeLock lock, lockStore(*this));
  TW_TRY(recoverIsolatedBatchLocked(*this));
  const std::string wanted = cleanMemoryPath(TrimSpace(archive_path));
  std::optional<ArchivedMatch> match = findArchivedByPath(*this, wanted);
  if (!match) return Error::New("archived memory not found");
  Memory m = match->memory;
  if (std::optional<Found> active = findActive(*this, m.id); active && active->memory.id == m.id) {
    return Errorf("memory id %q is already active as %q", m.id, active->memory.name);
  }
  if (std::optional<Found> active = findActive(*this, m.name)) {
    return Errorf("memory name %q is already active as id %q", m.name, active->memory.id);
  }
  const std::string archive_file = JoinPath(match->dir, kArchiveDir, match->file);
  // Keeps the archived state as a revision before the restored copy gets a new number.
  TW_TRY(snapshotMemoryRevisionInDir(match->dir, archive_file, m));

  const Time now = NowUTC();
  m.scope = scopeForDir(*this, match->dir);
  // The number goes above each one known for the id, so none is used twice: archived at 2 with 5
  // known gives 6.
  m.revision = std::max(maxKnownRevision(*this, m.id) + 1, m.revision + 1);
  if (m.created_at.IsZero()) m.created_at = now;
  m.updated_at = now;

  const std::string file = m.name + ".md";
  TW_ASSIGN_OR_RETURN(std::string target, safeJoin(match->dir, file));
  TW_ASSIGN_OR_RETURN(fileutil::DirHandle root, fileutil::DirHandle::Open(match->dir));
  // Creation refuses an existing file, which also covers one that findActive did not report.
  if (Error err = fileutil::AtomicCreateFileAt(root, file, render(m.name, m), kFileMode)) {
    if (Is(err, kErrExist)) return Errorf("memory name %q is already active", m.name);
    return err;
  }
  SaveResult result{target, m, std::nullopt};
  if (Error err = reindexIn(match->dir, m.name, m)) {
    if (partial != nullptr) *partial = result;
    return err;
  }
  Result<fileutil::DirHandle> archive = root.OpenDir(kArchiveDir);
  if (!archive.ok()) {
    if (partial != nullptr) *partial = result;
    return archive.error();
  }
  if (::unlinkat(archive->fd(), match->file.c_str(), 0) != 0 && errno != ENOENT) {
    if (partial != nullptr) *partial = result;
    return ErrnoError("remove", archive_file, errno);
  }
  return result;
}

}  // namespace tw::memory
