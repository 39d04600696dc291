// Export bundles, imports and deletes of session directories.
//
// A bundle is a copy of a session directory that carries its own content
// store ".content-v1" with every object its log or inbox refers to. Bundles
// are outside input: the walk refuses links and non-regular files, every
// object is read back verified and stored again, and the staged log is
// replayed before the one rename that publishes the result.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "attachment/collect_refs.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "fileutil/unique_fd.h"
#include "identitylock/identitylock.h"
#include "session/errors.h"
#include "session/export.h"
#include "session/frames.h"
#include "session/names.h"
#include "session/offset_index.h"
#include "session/persistence.h"
#include "session/recovery_cache.h"
#include "session/store.h"
#include "session/writer_lock.h"
#include "sessioninbox/inbox.h"

namespace tw::session {
namespace {

constexpr std::string_view kBundleContentRoot = ".content-v1";
constexpr std::string_view kTrashDir = ".trash";
// Flushes of a staged tree that run at once.
constexpr size_t kSyncWorkers = 8;

struct Held {
  std::function<void()> release;
  ~Held() {
    if (release) release();
  }
};

struct StagingDir {
  std::string path;
  bool keep = false;
  ~StagingDir() {
    if (keep || path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

Result<bool> lexists(const std::string& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return ErrnoError("lstat", p, errno);
}

bool excludedExportPath(const std::string& rel) {
  // The writer's staging file of appends (kept between appends) is evidence
  // for the live writer alone, never part of a copy.
  const bool staged_append = rel.rfind(".append-", 0) == 0 && rel.size() > 15 && rel.ends_with(".staged");
  return rel == kWriterLockFile || rel == "events.offset-index.json" || rel == "inbox/transaction.lock" ||
         rel == kBundleContentRoot || staged_append;
}

// Reads from a descriptor, stopping when the context ends.
class contextReader : public sessioncontent::Reader {
 public:
  contextReader(const Context& ctx, int fd) : ctx_(ctx), fd_(fd) {}
  Result<size_t> Read(char* buf, size_t n) override {
    TW_TRY(ctx_.Err());
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return ErrnoError("read", "", errno);
    }
  }

 private:
  const Context& ctx_;
  int fd_;
};

// Creates dst exclusively with perm and copies src into it, flushing it when asked.
Error copyFileData(const Context& ctx, const std::string& src, const std::string& dst, mode_t perm, bool flush) {
  std::error_code ec;
  std::filesystem::create_directories(Dir(dst), ec);
  if (ec) return ErrnoError("mkdir", Dir(dst), ec.value());
  fileutil::UniqueFd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return ErrnoError("open", src, errno);
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return ErrnoError("stat", src, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("session: export refuses non-regular file %s", src);
  fileutil::UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
  if (!out) return ErrnoError("open", dst, errno);
  if (::fchmod(out.get(), perm) != 0) return ErrnoError("chmod", dst, errno);
  Error copy_err;
  contextReader reader(ctx, in.get());
  std::string buf(1 << 20, '\0');
  for (;;) {
    auto n = reader.Read(buf.data(), buf.size());
    if (!n.ok()) {
      copy_err = n.error();
      break;
    }
    if (*n == 0) break;
    size_t done = 0;
    while (done < *n) {
      ssize_t w = ::write(out.get(), buf.data() + done, *n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        copy_err = ErrnoError("write", dst, errno);
        break;
      }
      done += static_cast<size_t>(w);
    }
    if (copy_err) break;
  }
  Error sync_err = flush && !copy_err && ::fsync(out.get()) != 0 ? ErrnoError("fsync", dst, errno) : Error();
  Error close_err = ::close(out.Release()) != 0 ? ErrnoError("close", dst, errno) : Error();
  return Join({copy_err, sync_err, close_err});
}

Error walkExport(const Context& ctx, const std::string& src, const std::string& dst, const std::string& rel) {
  const std::string dir = rel.empty() ? src : JoinPath(src, rel);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return Errorf("session: export refuses symlink %s", rel);
    return ErrnoError("open", dir, errno);
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return ErrnoError("opendir", dir, errno);
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    TW_TRY(ctx.Err());
    const std::string child_rel = rel.empty() ? name : rel + "/" + name;
    if (excludedExportPath(child_rel)) continue;
    const std::string from = JoinPath(src, child_rel);
    struct stat st{};
    if (::lstat(from.c_str(), &st) != 0) {
      // A temporary file of an atomic write that was renamed meanwhile.
      if (errno == ENOENT) continue;
      return ErrnoError("lstat", from, errno);
    }
    if (S_ISLNK(st.st_mode)) return Errorf("session: export refuses symlink %s", child_rel);
    const std::string to = JoinPath(dst, child_rel);
    if (S_ISDIR(st.st_mode)) {
      if (::mkdir(to.c_str(), st.st_mode & 0777) != 0) return ErrnoError("mkdir", to, errno);
      TW_TRY(walkExport(ctx, src, dst, child_rel));
    } else if (S_ISREG(st.st_mode)) {
      TW_TRY(copyFileData(ctx, from, to, st.st_mode & 0777, false));
    } else {
      return Errorf("session: export refuses non-regular file %s", child_rel);
    }
  }
  return {};
}

std::string refKey(const sessioncontent::Ref& r) {
  return r.digest + ":" + std::to_string(r.bytes) + ":" + r.index_digest;
}

// Flushes every file and directory of a staged tree so that one rename can
// publish it whole. The content store's integrity indexes are left out: they
// are rebuilt from their objects when missing or torn. Several flushes run at
// once, which lets the file system commit them together.
Error syncStagedTree(const Context& ctx, const std::string& root) {
  struct entry {
    std::string path;
    bool dir = false;
  };
  std::vector<entry> entries;
  const std::string skipped = JoinPath(JoinPath(root, kBundleContentRoot), "indexes");
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    TW_TRY(ctx.Err());
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    entries.push_back({dir, true});
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return ErrnoError("opendir", dir, errno);
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = JoinPath(dir, name);
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) {
          const int code = errno;
          ::closedir(d);
          return ErrnoError("lstat", path, code);
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR && path != skipped) {
        pending.push_back(std::move(path));
      } else if (type == DT_REG) {
        entries.push_back({std::move(path), false});
      }
    }
    ::closedir(d);
  }
  std::atomic<size_t> next{0};
  std::mutex mu;
  Error first;
  auto work = [&] {
    for (size_t i = next++; i < entries.size() && !ctx.Done(); i = next++) {
      const entry& e = entries[i];
      fileutil::UniqueFd fd(::open(e.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (e.dir ? O_DIRECTORY : 0)));
      Error err;
      if (!fd) {
        err = ErrnoError("open", e.path, errno);
      } else if (::fsync(fd.get()) != 0) {
        err = ErrnoError("fsync", e.path, errno);
      }
      if (err) {
        std::lock_guard lock(mu);
        if (!first) first = err;
        next = entries.size();
        return;
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    for (size_t i = 1; i < std::min(kSyncWorkers, entries.size()); ++i) threads.emplace_back(work);
    work();
  }
  TW_TRY(ctx.Err());
  return first;
}

}  // namespace

Error copySessionFile(const Context& ctx, const std::string& src, const std::string& dst, mode_t perm) {
  return copyFileData(ctx, src, dst, perm, true);
}

namespace {

// Whether a JSON document may hold a content reference: every reference has
// a "digest" member, whose name is written out or escaped.
bool mayHoldContentRefs(std::string_view payload) {
  return payload.find("digest") != std::string_view::npos || payload.find("\\u") != std::string_view::npos;
}

// Reads a descriptor, keeping a copy of what it returned when asked to.
class keepingReader : public sessioncontent::Reader {
 public:
  keepingReader(const Context& ctx, int fd, std::string* kept) : in_(ctx, fd), kept_(kept) {}
  Result<size_t> Read(char* buf, size_t n) override {
    TW_ASSIGN_OR_RETURN(size_t got, in_.Read(buf, n));
    if (kept_) kept_->append(buf, got);
    return got;
  }

 private:
  contextReader in_;
  std::string* kept_;
};

}  // namespace

Error copyExportContentClosure(const Context& ctx, const std::string& src_dir, const std::string& bundle_dir,
                               const Manifest& m) {
  if (m.codec != kFramedCodec) return {};
  const std::string log = JoinPath(bundle_dir, kLogFile);
  fileutil::UniqueFd fd(::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return ErrnoError("open", log, errno);
  const sessioncontent::Store source = contentStoreForSessionDir(src_dir);
  // Referenced payloads are read once, while they are copied; the others
  // (attachments named inside payloads or by the inbox) are only copied.
  std::map<std::string, sessioncontent::Ref> payloads;
  std::map<std::string, sessioncontent::Ref> closure;
  auto add = [&](const sessioncontent::Ref& r) { closure.emplace(refKey(r), r); };
  FdSource reader(fd.get());
  TW_TRY(scanV4CommitFileRefs(ctx, reader, 0, 1, &source, nullptr, [&](int64_t, const Commit& c) {
    for (const Event& e : c.events) {
      if (e.payload_ref && e.payload.str().empty()) {
        payloads.emplace(refKey(*e.payload_ref), *e.payload_ref);
        continue;
      }
      if (e.payload_ref) add(*e.payload_ref);
      const std::string_view payload = e.payload.str();
      if (!mayHoldContentRefs(payload)) continue;
      for (const sessioncontent::Ref& r : attachment::CollectJSONRefs(payload)) add(r);
    }
    return true;
  }));
  TW_ASSIGN_OR_RETURN(std::vector<sessioncontent::Ref> inbox_refs,
                      sessioninbox::FrozenContentRefs(JoinPath(bundle_dir, "inbox")));
  for (const auto& r : inbox_refs) add(r);

  // The bundle is published whole by its owner, who flushes it first.
  const sessioncontent::Store target = sessioncontent::Store::Unflushed(JoinPath(bundle_dir, kBundleContentRoot));
  // Copies one object; the Put computes the digests of the bytes it stores,
  // which must be the reference's.
  auto copy = [&](const sessioncontent::Ref& ref, std::string* kept) -> Error {
    TW_TRY(ctx.Err());
    auto opened = source.OpenUnverified(ctx, ref);
    if (!opened.ok()) return Errorf("%w: missing exported content %s", ErrDamagedStore, ref.digest);
    keepingReader in(ctx, opened->get(), kept);
    auto stored = target.Put(ctx, &in, sessioncontent::Metadata{ref.media_type, ref.name});
    Error close_err = ::close(opened->Release()) != 0 ? ErrnoError("close", ref.digest, errno) : Error();
    if (!stored.ok() || close_err) return Join({stored.ok() ? Error() : stored.error(), close_err});
    if (stored->digest != ref.digest || stored->bytes != ref.bytes || stored->index_digest != ref.index_digest) {
      return Errorf("%w: exported content identity changed", ErrDamagedStore);
    }
    return Error();
  };
  std::set<std::string> copied;
  for (const auto& [key, ref] : payloads) {
    std::string bytes;
    TW_TRY(copy(ref, &bytes));
    copied.insert(key);
    if (!mayHoldContentRefs(bytes)) continue;
    for (const sessioncontent::Ref& r : attachment::CollectJSONRefs(bytes)) add(r);
  }
  for (const auto& [key, ref] : closure) {
    if (copied.count(key) > 0) continue;
    TW_TRY(copy(ref, nullptr));
  }
  return {};
}

namespace {

// Copies the session directory `src` into the new, empty private directory
// `staging`: its files, the content its log and inbox refer to (into the
// staging's own store) and the manifest naming that store; then reads the
// staged log back whole. Flushes nothing: the caller flushes the tree before
// it publishes it. The staged manifest is returned.
Result<Manifest> stageSessionCopy(const Context& ctx, const std::string& src, const std::string& staging) {
  TW_TRY(walkExport(ctx, src, staging, ""));
  auto m = readStoredManifest(JoinPath(staging, kManifestFile));
  if (!m.ok()) return Errorf("validate export manifest: %w", m.error());
  if (Error err = copyExportContentClosure(ctx, src, staging, *m)) {
    return Errorf("export referenced content: %w", err);
  }
  m->content_root = std::string(kBundleContentRoot);
  TW_TRY(writeManifestFile(JoinPath(staging, kManifestFile), *m));
  // The staged log is read back whole; the payloads it refers to were
  // stored above under their verified digests, so they are not read again.
  if (Error err = scanDurableCommitRefs(staging, [](int64_t, const Commit&) { return true; })) {
    return Errorf("validate export events: %w", err);
  }
  if (m->session_id.empty()) return Errorf("%w: export has empty session id", ErrDamagedStore);
  return std::move(*m);
}

// Makes the private directory `path` (0700); on success the staging owns it.
Error makeStaging(StagingDir& staging, const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return ErrnoError("mkdir", path, errno);
  staging.path = path;
  return {};
}

}  // namespace

Error exportDirectory(const Context& ctx, std::string_view src_arg, std::string_view dst_arg) {
  const std::string src = CleanPath(src_arg);
  const std::string dst = CleanPath(TrimSpace(dst_arg));
  if (dst == "." || dst == src || (dst + "/").rfind(src + "/", 0) == 0) {
    return Errorf("session: invalid export destination %q", std::string(dst_arg));
  }
  TW_ASSIGN_OR_RETURN(bool exists, lexists(dst));
  if (exists) return Errorf("%w: export destination", ErrSessionExists);
  TW_ASSIGN_OR_RETURN(std::function<void()> unfreeze, sessioninbox::FreezeSnapshot(ctx, JoinPath(src, "inbox")));
  Held inbox{unfreeze};

  const std::string parent = Dir(dst);
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return ErrnoError("mkdir", parent, ec.value());
  StagingDir staging;
  TW_TRY(makeStaging(staging, JoinPath(parent, ".session-export-" + randomID())));
  TW_TRY(stageSessionCopy(ctx, src, staging.path).error());
  TW_TRY(syncStagedTree(ctx, staging.path));
  TW_TRY(fileutil::RenameNoReplace(staging.path, dst));
  staging.keep = true;
  (void)fileutil::SyncParentDir(dst);
  return {};
}

Error Session::Export(const Context& ctx, const std::string& destination) {
  TW_TRY(ctx.Err());
  DurableResult flushed = Flush(ctx);
  TW_TRY(flushed.error);
  std::shared_ptr<PersistenceBinding> b = binding();
  if (!b) return ErrReadOnlyHandle;
  const std::string src = dir();
  if (src.empty()) return ErrFileClosed();
  return freezeFileCheckpoints(
      [&] { return b->freezePhysical([&] { return exportDirectory(ctx, src, destination); }); });
}

Error FilesystemPersistence::exportColdMode(const Context& ctx, std::string_view id, std::string_view destination,
                                            bool try_only) {
  TW_TRY(validateSessionID(id));
  TW_ASSIGN_OR_RETURN(std::string dir, sessionDir(id, true));
  auto lock = [&](const std::string& path) -> Result<identitylock::Release> {
    TW_TRY(ctx.Err());
    if (try_only) return identitylock::TryAcquireMode(path, identitylock::Mode::kShared);
    return identitylock::AcquireMode(ctx, path, identitylock::Mode::kShared);
  };
  TW_ASSIGN_OR_RETURN(identitylock::Release ownership, lock(directoryOwnershipPath(dir)));
  Held held_ownership{ownership};
  TW_TRY(readStoredManifest(JoinPath(dir, kManifestFile)).error());
  auto writer = lock(JoinPath(dir, kWriterLockFile));
  if (!writer.ok()) return Errorf("session: freeze cold export: %w", writer.error());
  Held held_writer{*writer};
  return exportDirectory(ctx, dir, destination);
}

Result<std::string> FilesystemPersistence::importDirectory(const Context& ctx, std::string_view src_arg,
                                                           const ImportSettings& settings) {
  TW_TRY(ctx.Err());
  const std::string src = CleanPath(TrimSpace(src_arg));
  if (src == ".") return Error::New("session: import source is required");
  struct stat st{};
  if (::lstat(src.c_str(), &st) != 0) return ErrnoError("lstat", src, errno);
  if (!S_ISDIR(st.st_mode)) return Error::New("session: import source must be a real directory");
  auto m = readStoredManifest(JoinPath(src, kManifestFile));
  if (!m.ok()) return Errorf("validate import manifest: %w", m.error());
  TW_TRY(validateSessionID(m->session_id));
  if (m->content_root != kBundleContentRoot) return Error::New("session: import is not a self-contained export");
  if (auto sid = readStorageIdentity(src, *m); !sid.ok() && !Is(sid.error(), kErrNotExist)) {
    return Errorf("validate import storage identity: %w", sid.error());
  }
  std::string id(TrimSpace(settings.session_id));
  if (id.empty()) id = m->session_id;
  TW_TRY(validateSessionID(id));
  std::error_code ec;
  std::filesystem::create_directories(root_, ec);
  if (ec) return ErrnoError("mkdir", root_, ec.value());
  const std::string target = JoinPath(root_, id);
  TW_ASSIGN_OR_RETURN(bool exists, lexists(target));
  if (exists) return Errorf("%w: %s", ErrSessionExists, id);

  // The bundle's own files are copied once, straight into the staging
  // directory that the one rename below publishes.
  TW_ASSIGN_OR_RETURN(std::function<void()> unfreeze, sessioninbox::FreezeSnapshot(ctx, JoinPath(src, "inbox")));
  Held inbox{unfreeze};
  const std::string staged = JoinPath(root_, fitIDName(".", id, ".import-" + randomID()));
  if ((staged + "/").rfind(src + "/", 0) == 0) return Errorf("session: invalid export destination %q", staged);
  StagingDir staging;
  TW_TRY(makeStaging(staging, staged));
  TW_ASSIGN_OR_RETURN(Manifest staged_manifest, stageSessionCopy(ctx, src, staged));
  if (id != staged_manifest.session_id) {
    staged_manifest.session_id = id;
    TW_TRY(writeManifestFile(JoinPath(staged, kManifestFile), staged_manifest));
  }
  // The copy above checked the staged log and every object it refers to;
  // only the manifest changed since.
  TW_TRY(ensureStorageIdentity(staged, staged_manifest).error());
  CreateOptions opts;
  opts.session_id = id;
  opts.cwd = settings.cwd;
  opts.parent_session_id = settings.parent_session_id;
  opts.origin = settings.origin;
  TW_ASSIGN_OR_RETURN(std::optional<SessionHeader> header, headerForCreate(opts));
  if (header) {
    header->created_at = staged_manifest.created_at;
    TW_TRY(writeSessionHeader(staged, *header));
  }
  TW_TRY(syncStagedTree(ctx, staged));
  if (Error err = fileutil::RenameNoReplace(staged, target)) return Errorf("publish imported session: %w", err);
  staging.keep = true;
  (void)fileutil::SyncParentDir(target);
  return id;
}

Error FilesystemPersistence::Delete(const Context& ctx, std::string_view id) {
  return deleteWithArtifacts(ctx, id, nullptr);
}

Error FilesystemPersistence::deleteWithArtifacts(const Context& ctx, std::string_view id_arg,
                                                 const std::function<Error()>& artifacts) {
  const std::string id(TrimSpace(id_arg));
  TW_TRY(validateSessionID(id));
  TW_ASSIGN_OR_RETURN(std::string dir, sessionDir(id, true));
  TW_ASSIGN_OR_RETURN(identitylock::Release ownership,
                      identitylock::AcquireMode(ctx, directoryOwnershipPath(dir), identitylock::Mode::kExclusive));
  Held held_ownership{ownership};
  auto m = readStoredManifest(JoinPath(dir, kManifestFile));
  if (!m.ok()) {
    if (Is(m.error(), kErrNotExist)) return Errorf("%w: %s", ErrSessionNotFound, id);
    return m.error();
  }
  {
    auto writer = identitylock::AcquireMode(ctx, JoinPath(dir, kWriterLockFile), identitylock::Mode::kExclusive);
    if (!writer.ok()) return Errorf("session: delete ownership: %w", writer.error());
    Held held_writer{*writer};
    if (artifacts) TW_TRY(artifacts());
  }
  const std::string trash = JoinPath(root_, kTrashDir);
  if (::mkdir(trash.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("mkdir", trash, errno);
  TW_ASSIGN_OR_RETURN(bool trash_dir, lexists(trash));
  struct stat st{};
  if (!trash_dir || ::lstat(trash.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error::New("unsafe session maintenance directory");
  }
  const std::string moved = JoinPath(trash, fitIDName("", id, "-" + randomID()));
  if (Error err = fileutil::RenameNoReplace(dir, moved)) return err;
  std::error_code ec;
  std::filesystem::remove_all(JoinPath(JoinPath(root_, kQueryCacheDir), id), ec);
  std::filesystem::remove_all(moved, ec);
  if (ec) return ErrnoError("remove", moved, ec.value());
  return {};
}

}  // namespace tw::session
