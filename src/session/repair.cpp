// Rebuilding a session directory's manifest from its log, and setting a
// header that cannot be read aside. The log is the authority: what the
// manifest records (the format, the session, the writer generation, the
// creation time) can be read back from its commits.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileutil/dir_handle.h"
#include "fileutil/unique_fd.h"
#include "session/errors.h"
#include "session/frames.h"
#include "session/manifest.h"
#include "session/repair.h"
#include "session/writer_lock.h"

namespace tw::session {
namespace {

constexpr size_t kMaxManifestBytes = 64 << 10;

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Moves a damaged file aside as "<name>.damaged-<unix ns>" (never deleted).
Error setAside(const std::string& path) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string aside = path + ".damaged-" + std::to_string(ns);
  if (::rename(path.c_str(), aside.c_str()) != 0) return ErrnoError("rename", path, errno);
  return {};
}

enum class fileState { kMissing, kSound, kDamaged, kUnreadable };

// Whether the file's bytes are a document of this format: they decode, as
// the version this build writes. A document that decodes but names another
// session is sound here (a misplaced file, refused where it is read).
template <class Doc>
fileState stateOf(const fileutil::DirHandle& dir, std::string_view name, int version, std::optional<Doc>* out) {
  Result<std::string> raw = dir.ReadFileLimited(name, kMaxManifestBytes);
  if (!raw.ok()) return Is(raw.error(), kErrNotExist) ? fileState::kMissing : fileState::kUnreadable;
  Doc doc;
  if (json::UnmarshalInto(*raw, doc) || doc.schema_version != version) return fileState::kDamaged;
  if (out) *out = std::move(doc);
  return fileState::kSound;
}

struct logFacts {
  bool v4 = false;  // the log starts as a session log of this format
  uint64_t commits = 0;
  uint64_t writer_generation = 0;
  Time first_created;
};

// What the verified commits of the log say. A log that ends early or is
// damaged further on still tells what its first commits carry.
Result<logFacts> readLogFacts(const std::string& dir) {
  logFacts f;
  const std::string path = JoinPath(dir, kLogFile);
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return f;
    return ErrnoError("open", path, errno);
  }
  fileutil::UniqueFd fd(raw);
  FdSource src(fd.get());
  Error scan = scanV4CommitFileRefs(Context(), src, 0, 1, nullptr, nullptr, [&](int64_t, const Commit& c) {
    if (f.commits == 0) f.first_created = c.created_at;
    f.commits++;
    f.writer_generation = std::max(f.writer_generation, c.writer_generation);
    return true;
  });
  if (scan && Is(scan, ErrUnsupportedStorageVersion)) return f;
  f.v4 = true;
  return f;
}

}  // namespace

Result<bool> repairSessionFiles(std::string_view dir_arg, std::string_view id_arg) {
  const std::string dir(dir_arg);
  const std::string id(id_arg);
  const std::string manifest_path = JoinPath(dir, kManifestFile);
  const std::string header_path = JoinPath(dir, kHeaderFile);
  TW_ASSIGN_OR_RETURN(fileutil::DirHandle handle, fileutil::DirHandle::Open(dir));
  std::optional<Manifest> old_manifest;
  const fileState manifest = stateOf<Manifest>(handle, kManifestFile, kManifestSchemaVersion, &old_manifest);
  std::optional<SessionHeader> header;
  const fileState header_state = stateOf<SessionHeader>(handle, kHeaderFile, kHeaderSchemaVersion, &header);
  const bool manifest_ok = manifest == fileState::kSound && old_manifest->Supported();
  const bool manifest_missing = manifest == fileState::kMissing;
  const bool header_ok = header_state != fileState::kDamaged;
  if ((manifest_ok || manifest == fileState::kUnreadable) && header_ok) return false;
  if (manifest == fileState::kUnreadable) return false;
  if (manifest_missing && !exists(JoinPath(dir, kLogFile))) return false;

  TW_ASSIGN_OR_RETURN(logFacts facts, readLogFacts(dir));
  // A log of a format this build does not read, or no log and no manifest:
  // nothing here says what the directory was.
  if (!facts.v4 || (manifest_missing && facts.commits == 0)) return false;

  bool changed = false;
  if (!header_ok) {
    TW_TRY(setAside(header_path));
    changed = true;
  }
  if (!manifest_ok) {
    Manifest m;
    m.schema_version = kManifestSchemaVersion;
    m.codec = kFramedCodec;
    m.storage_revision = kStorageRevision;
    m.content_root = kDefaultContentRoot;
    m.session_id = id;
    m.writer_generation = facts.writer_generation;
    // What can still be read of a manifest of another version is kept where
    // it is plausible: the kind and the creation time.
    if (old_manifest) {
      if (old_manifest->kind == kSessionKindHeadlessRun) m.kind = old_manifest->kind;
      if (old_manifest->created_at.value) m.created_at = old_manifest->created_at;
    }
    if (!m.created_at.value) {
      if (header && header->created_at.value) {
        m.created_at = header->created_at;
      } else if (facts.commits > 0) {
        m.created_at = facts.first_created;
      } else {
        m.created_at.value = std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::now());
      }
    }
    if (!manifest_missing) TW_TRY(setAside(manifest_path));
    TW_TRY(writeManifestFile(manifest_path, m));
    changed = true;
  }
  return changed;
}

Result<bool> tryRepairSessionFiles(std::string_view dir, std::string_view id) {
  Result<WriterRelease> lease = acquireSessionWriter(dir);
  // A writer holds the session: its open has repaired what it could.
  if (!lease.ok()) return false;
  Result<bool> out = repairSessionFiles(dir, id);
  (*lease)();
  return out;
}

}  // namespace tw::session
