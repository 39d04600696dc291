// Purge with tombstone: a session is deleted so that a crash at any step
// leaves a state from which the same purge finishes the job.
//
//   session dir  staging  receipt   next run
//   present      absent   any       the whole purge (an existing receipt is this purge's)
//   absent       present  present   tombstone, content removal, clean-up
//   absent       absent   present   tombstone, clean-up
//   absent       absent   absent    tombstone; nothing to remove
//   absent       present  absent    "unowned session purge staging directory"
//   present      present  any       "session purge staging collision"

#include <sys/stat.h>

#include <filesystem>

#include "base/path.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "identitylock/identitylock.h"
#include "session/errors.h"
#include "session/names.h"
#include "session/persistence.h"
#include "session/writer_lock.h"

namespace tw::session {
namespace {

constexpr std::string_view kPurgingDir = ".purging";
constexpr std::string_view kPurgeReceiptMagic = "tarnwick-session-purge-v1";

// Not found, a directory, or an error ("unsafe session maintenance directory"
// for a link or anything else).
Result<bool> realDirectory(const std::string& p) {
  // lstat looks at the link itself; stat would follow it and let a link to a directory pass as
  // one.
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return ErrnoError("lstat", p, errno);
  }
  if (!S_ISDIR(st.st_mode)) return Error::New("unsafe session maintenance directory");
  return true;
}

// A path that does not exist is no error here, which lets a repeated purge pass over what is
// already gone.
Error removeAll(const std::string& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
  if (ec) return ErrnoError("remove", p, ec.value());
  return {};
}

}  // namespace

// Changes nothing on disk. Each directory may be missing but must otherwise be a real one, and a
// receipt, if there is one, must be a regular file that matches the expected text byte for byte.
Error validatePurgeDirectories(std::string_view root, std::string_view session_dir, std::string_view staging_dir,
                               std::string_view receipt_path, std::string_view receipt_text) {
  const std::string r(root);
  for (const std::string& d :
       {r, JoinPath(r, kPurgingDir), std::string(staging_dir), std::string(session_dir), JoinPath(r, kQueryCacheDir)}) {
    TW_TRY(realDirectory(d).error());
  }
  const std::string rp(receipt_path);
  struct stat st{};
  if (::lstat(rp.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return ErrnoError("lstat", rp, errno);
  }
  if (!S_ISREG(st.st_mode)) return Error::New("unsafe session purge receipt");
  std::string content;
  if (FILE* f = std::fopen(rp.c_str(), "rbe")) {
    // Reading stops once the content is longer than the expected text, so a huge file is never
    // loaded whole. For the id "abc" 30 bytes are expected, and a 10,000-byte file is given up
    // with 512 bytes kept, which cannot compare equal.
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && content.size() <= receipt_text.size()) content.append(buf, n);
    std::fclose(f);
  } else {
    return Error::New("session purge receipt mismatch");
  }
  if (content != receipt_text) return Error::New("session purge receipt mismatch");
  return {};
}

Error FilesystemPersistence::PurgeWithTombstone(const Context& ctx, std::string_view id,
                                                const std::function<Error()>& tombstone) {
  return purgeWithTombstone(ctx, id, tombstone, [](std::string_view) {});
}

// Does the work for both entry points, calling the hook with a step's name between steps. The
// tombstone runs before anything is moved or removed, and again on each rerun, so it must bear
// being repeated.
Error FilesystemPersistence::purgeWithTombstone(const Context& ctx, std::string_view id_arg,
                                                const std::function<Error()>& tombstone,
                                                const std::function<void(std::string_view)>& hook) {
  const std::string id(TrimSpace(id_arg));
  TW_ASSIGN_OR_RETURN(std::string dir, sessionDir(id, false));
  TW_TRY(ctx.Err());
  // Held through Held until the function returns, so it covers the rename and the removal, after
  // the writer lock has been given up.
  TW_ASSIGN_OR_RETURN(identitylock::Release ownership,
                      identitylock::TryAcquireMode(directoryOwnershipPath(dir), identitylock::Mode::kExclusive));
  // Releases the lock on every return path. An empty release is skipped, which the early release
  // further down relies on.
  struct Held {
    identitylock::Release release;
    ~Held() {
      if (release) release();
    }
  } held_ownership{ownership};

  const std::string purging = JoinPath(root_, kPurgingDir);
  const std::string staging = JoinPath(purging, fitIDName("", id, ""));
  const std::string receipt = JoinPath(purging, fitIDName("", id, ".receipt"));
  const std::string receipt_text = std::string(kPurgeReceiptMagic) + "\n" + id + "\n";
  // Done before the tombstone, so a bad layout is refused with nothing recorded or moved.
  TW_TRY(validatePurgeDirectories(root_, dir, staging, receipt, receipt_text));

  TW_ASSIGN_OR_RETURN(bool dir_exists, realDirectory(dir));
  auto runTombstone = [&]() -> Error { return tombstone ? tombstone() : Error(); };
  if (dir_exists) {
    TW_ASSIGN_OR_RETURN(bool staged, realDirectory(staging));
    if (staged) return Error::New("session purge staging collision");
    // The lock file lies inside the session directory, so this lock can be taken only while that
    // directory is still in place.
    TW_ASSIGN_OR_RETURN(identitylock::Release writer,
                        identitylock::TryAcquireMode(JoinPath(dir, kWriterLockFile), identitylock::Mode::kExclusive));
    Held held_writer{writer};
    hook("before-tombstone");
    TW_TRY(runTombstone());
    hook("after-tombstone");
    // An existing directory is fine, since purges of other sessions use it too.
    if (::mkdir(purging.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("mkdir", purging, errno);
    // The receipt must exist before the rename, because a staging directory without one is refused
    // on the next run. One left by an earlier run was already matched against the text above.
    Error created = fileutil::AtomicCreateFile(receipt, receipt_text, 0600);
    if (created && !Is(created, kErrExist)) return created;
    held_writer.release();
    // Cleared so that the destructor does not release the lock a second time.
    held_writer.release = nullptr;
    hook("before-rename");
    // From here on a rerun finds no session directory and takes the other branch. A failed sync of
    // the parent directory does not stop the purge.
    if (Error err = fileutil::RenameNoReplace(dir, staging)) return err;
    (void)fileutil::SyncParentDir(dir);
    hook("after-rename");
  } else {
    TW_ASSIGN_OR_RETURN(bool staged, realDirectory(staging));
    if (staged) {
      struct stat st{};
      if (::lstat(receipt.c_str(), &st) != 0) return Error::New("unowned session purge staging directory");
    }
    TW_TRY(runTombstone());
  }
  // The receipt outlives the content: a crash halfway through this removal leaves a staging
  // directory that the next run can still claim.
  TW_TRY(removeAll(staging));
  hook("after-content-removal");
  TW_TRY(removeAll(JoinPath(JoinPath(root_, kQueryCacheDir), id)));
  // Last step. The receipt may be absent when there was nothing to purge.
  if (::unlink(receipt.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove", receipt, errno);
  hook("after-cleanup");
  return {};
}

// A lock held elsewhere is reported as ErrWriterOwned, kept as a cause so that callers can test
// for it; other errors pass through unchanged. On success the caller gets the release function and
// must call it when done.
Result<std::function<void()>> FilesystemPersistence::AcquireMaintenance(std::string_view id) {
  TW_ASSIGN_OR_RETURN(std::string dir, sessionDir(id, true));
  auto release = acquireSessionWriter(dir);
  if (!release.ok()) {
    if (Is(release.error(), identitylock::kErrLockHeld))
      return Error::WithCauses(ErrWriterOwned.Message(), {ErrWriterOwned});
    return release.error();
  }
  return std::function<void()>(*release);
}

}  // namespace tw::session
