/*
 * Reads a text file or an editor's buffer together with an identity of what was read, and later
 * replaces it provided that identity still holds. Reading picks between disk and overlay, and the
 * choice is kept in the source, so checks, write and new observation follow the same route. A
 * write compares identities, records an intent, compares again, publishes, and then stores the new
 * version as observed. That last step lets a following edit pass the observation check without
 * another read. Disk access goes beneath the write root when the source carries one.
 */
#include "tool/builtin/edit_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>

#include "base/crypto.h"
#include "base/error.h"
#include "base/path.h"
#include "base/strings.h"
#include "tool/bindings.h"
#include "tool/builtin/textedit.h"
#include "tool/errors.h"
#include "tool/read_window.h"

namespace tw::tool::builtin {

// Wrapped with %w or attached as a cause where it is raised, so callers can test for it whatever
// message surrounds it.
const Error errFileChangedAfterRead = Error::Sentinel("file changed after it was read");
const Error errFileNotExist = Error::Sentinel("file does not exist");

namespace {

// Gives null for a null overlay as well as for one that does not implement the second interface,
// so callers need a single test.
const FileOverlayIdentityProvider* identityOf(const FileOverlay* overlay) {
  return dynamic_cast<const FileOverlayIdentityProvider*>(overlay);
}

// Permissions, target and version keep their defaults, so two overlay identities are equal exactly
// when their text has the same digest. One never equals a disk identity, because fromOverlay
// differs.
diskIdentity overlayIdentity(std::string_view text) {
  diskIdentity id;
  id.exists = true;
  id.fromOverlay = true;
  id.digest = Sha256(text);
  return id;
}

bool isUTF16(textenc::Kind k) {
  using K = textenc::Kind;
  return k == K::kUTF16LEBOM || k == K::kUTF16BEBOM || k == K::kUTF16LE || k == K::kUTF16BE;
}

}  // namespace

Error notExistError(std::string_view op, std::string_view path) {
  return Error::WithCauses(std::string(op) + " " + std::string(path) + ": file does not exist",
                           {errFileNotExist, kErrNotExist});
}

std::string contentDigest(std::string_view text) {
  return Sha256Hex(text);
}
std::string digestText(std::string_view text) {
  return Sha256Hex(text);
}

// The file may not exist yet, in which case the target is made from the path alone. The disk
// target is used even if the text later comes from an overlay, so both routes to a path ask for
// the same lock.
std::function<void()> lockMutationPath(std::string_view path) {
  struct stat st;
  const bool ok = ::stat(std::string(path).c_str(), &st) == 0;
  fileops::Target t = fileops::DiskTarget(path, ok ? &st : nullptr);
  t.route = "mutation";
  return fileops::LockMany({t});
}

Result<writeParent> openWriteParent(std::string_view root, std::string_view path, bool create, mode_t dir_mode) {
  Result<std::string> rel = RelPath(root, path);
  // For root /w, the path /w/a/b.go gives a/b.go and passes. The root itself gives "." and is
  // refused, as is anything that climbs out with "..". A name such as "..x" is fine, which is why
  // the prefix tested includes the slash.
  if (!rel.ok() || *rel == "." || *rel == ".." || HasPrefix(*rel, "../") || !IsAbs(path)) {
    return Errorf("write %s: the path does not lie beneath %s", path, root);
  }
  TW_ASSIGN_OR_RETURN(fileutil::DirHandle top, fileutil::DirHandle::Open(root));
  const std::string parent = Dir(*rel);
  Result<fileutil::DirHandle> dir = create ? top.MakeDirs(parent, dir_mode) : top.OpenDir(parent);
  if (!dir.ok()) {
    const int code = ErrnoOf(dir.error());
    // These codes mean that a component is now a link, is not a directory, or leads out of the
    // tree, although the path was resolved earlier. Other errors pass through as they are, so that
    // a missing directory can still be recognised by readDiskIdentity.
    if (code == ELOOP || code == ENOTDIR || code == EXDEV) {
      return Errorf("%s changed after it was checked (a link or file appeared on the way); nothing was written: %w",
                    path, dir.error());
    }
    return dir.error();
  }
  return writeParent{std::move(*dir), Base(*rel)};
}

Result<rawDiskIdentity> readDiskIdentity(std::string_view path, std::string_view root) {
  const std::string p(path);
  // Non-blocking so that a named pipe is refused instead of waiting for a
  // writer; regular files ignore the flag.
  std::optional<writeParent> at;
  fileutil::UniqueFd file;
  if (root.empty()) {
    file = fileutil::UniqueFd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) {
      if (errno == ENOENT) return rawDiskIdentity{};
      return ErrnoError("open", p, errno);
    }
  } else {
    Result<writeParent> parent = openWriteParent(root, path, false);
    if (!parent.ok()) {
      // A missing parent directory counts as a missing file, not as a failure.
      if (Is(parent.error(), kErrNotExist)) return rawDiskIdentity{};
      return parent.error();
    }
    Result<fileutil::UniqueFd> opened = parent->dir.OpenFile(parent->name, O_RDONLY | O_NONBLOCK);
    if (!opened.ok()) {
      if (Is(opened.error(), kErrNotExist)) return rawDiskIdentity{};
      return opened.error();
    }
    file = std::move(*opened);
    // The directory stays open so that the last stat looks up the name in the very directory the
    // file was opened from.
    at = std::move(*parent);
  }
  const int fd = file.get();
  struct stat st1;
  if (::fstat(fd, &st1) != 0) return ErrnoError("stat", p, errno);
  // Opening a directory read-only succeeds, so it is this test that turns away directories, pipes
  // and devices.
  if (!S_ISREG(st1.st_mode)) return Errorf("%s is not a regular file", p);
  const auto s1 = fileops::DiskHandleSnapshot(p, fd, &st1);
  rawDiskIdentity out;
  // The size is just a hint for the allocation. The loop reads until end of file, whatever length
  // was reported.
  out.bytes.reserve(static_cast<size_t>(st1.st_size));
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      return ErrnoError("read", p, errno);
    }
    if (n == 0) break;
    out.bytes.append(buf.data(), static_cast<size_t>(n));
  }
  struct stat st2, st3;
  if (::fstat(fd, &st2) != 0) return ErrnoError("stat", p, errno);
  // The second fstat notices changes to the open file, but a file replaced by rename leaves the
  // descriptor on the old one. Looking the name up again reveals that.
  if (at) {
    Result<struct stat> again = at->dir.Stat(at->name);
    if (!again.ok()) return again.error();
    st3 = *again;
  } else if (::stat(p.c_str(), &st3) != 0) {
    return ErrnoError("stat", p, errno);
  }
  const auto s2 = fileops::DiskHandleSnapshot(p, fd, &st2);
  const auto s3 = fileops::DiskSnapshot(p, &st3);
  // All three snapshots must agree in target and version; otherwise the bytes could be a mixture
  // of two states or belong to a file no longer at this path.
  if (!(s1.first == s2.first && s1.first == s3.first && s1.second == s2.second && s1.second == s3.second)) {
    return Errorf("%w: %s", errFileChangedAfterRead, p);
  }
  out.identity.exists = true;
  out.identity.digest = Sha256(out.bytes);
  // Keeps the permission bits alone: mode 0100644 becomes 0644. As part of the identity, a chmod
  // between read and write also counts as a change.
  out.identity.perm = st1.st_mode & 0777;
  out.identity.target = s1.first;
  out.identity.version = s1.second;
  return out;
}

namespace {

Result<editSource> loadEditSource(const Context& ctx, const FileOverlay* overlay, std::string_view path,
                                  std::string_view root) {
  // The disk is read first even if an overlay is present, because the encoding found there decides
  // whether the buffer may stand in. Errors other than a missing file end the call here.
  TW_ASSIGN_OR_RETURN(rawDiskIdentity raw, readDiskIdentity(path, root));
  const bool may_overlay = overlay != nullptr && HasPrefix(path, "/");
  if (raw.identity.exists) {
    textenc::Decoded d = textenc::DetectAndDecode(raw.bytes);
    // Overlay text is plain UTF-8 and carries no encoding of its own, so a file in any other
    // encoding is taken from disk, even when an editor has it open.
    if (may_overlay && d.kind == textenc::Kind::kUTF8) {
      if (std::optional<std::string> buf = overlay->ReadTextFile(ctx, path)) {
        editSource src;
        src.identity = overlayIdentity(*buf);
        src.text = std::move(*buf);
        src.fromOverlay = true;
        return src;
      }
    }
    editSource src;
    if (isUTF16(d.kind)) {
      Result<std::string> again = textenc::Encode(d.text, d.kind);
      // A UTF-16 file of five bytes has an odd one at the end. Encoding yields an even number of
      // bytes, so the comparison fails and the source is marked lossy. It can still be read and
      // previewed.
      src.lossy = !again.ok() || *again != raw.bytes;
    }
    src.text = std::move(d.text);
    src.encoding = d.kind;
    src.identity = std::move(raw.identity);
    return src;
  }
  // A file not yet on disk can exist as an editor's buffer.
  if (may_overlay) {
    if (std::optional<std::string> buf = overlay->ReadTextFile(ctx, path)) {
      editSource src;
      src.identity = overlayIdentity(*buf);
      src.text = std::move(*buf);
      src.fromOverlay = true;
      return src;
    }
  }
  return notExistError("read", path);
}

}  // namespace

Result<editSource> readEditSource(const Context& ctx, const FileOverlay* overlay, std::string_view path,
                                  std::string_view root) {
  Result<editSource> read = loadEditSource(ctx, overlay, path, root);
  // Kept so that the later identity check and the write go beneath the same root as this read.
  if (read.ok()) read->root = std::string(root);
  return read;
}

fileops::Target overlayObservationTarget(const FileOverlay* overlay, std::string_view path) {
  if (const auto* id = identityOf(overlay)) return fileops::OverlayTargetWithIdentity(path, id->FileOverlayIdentity());
  return fileops::OverlayTargetWithIdentity(path, "");
}

// The key and version under which this source should have been observed. commitObservation must
// store the same form, or the next edit of the file would be refused.
std::pair<fileops::Target, std::string> editSource::observation(const FileOverlay* overlay,
                                                                std::string_view path) const {
  if (fromOverlay) return {overlayObservationTarget(overlay, path), fileops::OverlayVersion(text)};
  return {identity.target, identity.version};
}

Error editSource::requireObserved(const Context& ctx, const FileOverlay* overlay, std::string_view path) const {
  std::shared_ptr<fileops::Store> store = fileops::StoreFromContext(ctx);
  // Without a store in the context, observations are not tracked and the check passes.
  if (!store) return {};
  auto [target, version] = observation(overlay, path);
  const fileops::Observation seen = store->Get(target);
  // A present entry with another version means the file moved on since it was read; any other kind
  // means there is no usable observation. The two get separate codes, though both ask for a new
  // read.
  if (seen.kind == fileops::ObservationKind::kPresent) {
    if (seen.version == version) return {};
    return operationError("FS_STALE_VERSION", path, "the file changed after it was read; read it again, then retry",
                          errFileChangedAfterRead, seen.version, version);
  }
  return operationError("FS_NOT_OBSERVED", path, "read any current window of this file, then retry",
                        Error::New("file has not been observed in this agent session"));
}

Result<diskIdentity> editSource::currentIdentity(const Context& ctx, const FileOverlay* overlay,
                                                 std::string_view path) const {
  // If the overlay no longer serves the path, the disk identity is returned instead. It differs in
  // fromOverlay, so assertUnchanged reports a change and the write does not silently switch to the
  // disk.
  if (fromOverlay && overlay != nullptr) {
    if (std::optional<std::string> buf = overlay->ReadTextFile(ctx, path)) return overlayIdentity(*buf);
  }
  TW_ASSIGN_OR_RETURN(rawDiskIdentity raw, readDiskIdentity(path, root));
  return std::move(raw.identity);
}

std::string editSource::readSnapshot(std::string_view path) const {
  const std::string hex = HexEncode(identity.digest);
  if (fromOverlay) return SourceSnapshot("overlay", path, "overlay:" + hex);
  return SourceSnapshot("disk", path, "raw-sha256:" + hex);
}

Error editSource::assertUnchanged(const Context& ctx, const FileOverlay* overlay, std::string_view path) const {
  TW_ASSIGN_OR_RETURN(diskIdentity now, currentIdentity(ctx, overlay, path));
  // Compares the whole identity, not just the digest: going from mode 0644 to 0600 with the same
  // bytes is refused too.
  if (now == identity) return {};
  return operationError("FS_STALE_VERSION", path, "read the current file again, then retry",
                        Errorf("%w: %s", errFileChangedAfterRead, path), readSnapshot(path));
}

Error editSource::recordWrite(const Context& ctx, std::string_view path, std::string_view new_text,
                              std::string_view route, const FileOverlay* overlay) const {
  // Without a hook there is nobody to tell, so host name and path are not looked up and cannot
  // make the write fail.
  if (!HasWriteIntentHook(ctx)) return {};
  char host[HOST_NAME_MAX + 1] = {};
  // One byte is held back and the buffer starts zeroed, so the name is terminated even if
  // gethostname cuts it short.
  if (::gethostname(host, sizeof host - 1) != 0) return ErrnoError("gethostname", "", errno);
  TW_ASSIGN_OR_RETURN(std::string resolved, resolvedWritePath(path));
  FileWriteIntent intent;
  intent.version = 1;
  intent.path = std::string(path);
  intent.host = host;
  if (const auto* id = identityOf(overlay)) intent.transport_id = id->FileOverlayIdentity();
  intent.route = std::string(route);
  intent.resolved_path = std::move(resolved);
  // Both digests are taken over decoded text, not the bytes on disk, so they compare with each
  // other but not with the raw digest in identity.
  intent.before = contentDigest(text);
  intent.after = contentDigest(new_text);
  // Stored as the number of the enum value, so renumbering textenc::Kind would change what
  // recorded intents mean.
  intent.encoding = std::to_string(static_cast<int>(encoding));
  intent.existed = identity.exists;
  return RecordWriteIntent(ctx, intent);
}

Error editSource::write(const Context& ctx, const FileOverlay* overlay, std::string_view path,
                        std::string_view new_text) const {
  TW_TRY(assertUnchanged(ctx, overlay, path));
  if (fromOverlay && overlay != nullptr) {
    TW_TRY(recordWrite(ctx, path, new_text, "overlay", overlay));
    // Recording the intent runs a hook and takes time, during which the buffer may change, so the
    // first check is no longer enough.
    TW_TRY(assertUnchanged(ctx, overlay, path));
    FileOverlay::WriteOutcome out = overlay->WriteTextFile(ctx, path, new_text);
    // The buffer may or may not hold the new text now, so the old observation is dropped and the
    // error says the outcome is unknown. There is no fallback to the disk, whose content may
    // differ from the buffer that was edited.
    if (!out.handled || out.err) {
      if (auto store = fileops::StoreFromContext(ctx)) store->Forget(overlayObservationTarget(overlay, path));
      if (!out.handled) return Error::New("write outcome unknown: original overlay did not confirm the write");
      return Errorf("write outcome unknown: %w", out.err);
    }
  } else {
    // Refused before recordWrite, so no intent is left for a write that will not happen.
    if (lossy) {
      return Errorf(
          "%s holds bytes that are not valid UTF-16 (an odd trailing byte or an unpaired surrogate); rewriting it "
          "would lose them, so it was left unchanged — repair the file's encoding first",
          path);
    }
    TW_TRY(recordWrite(ctx, path, new_text, "disk", overlay));
    TW_TRY(assertUnchanged(ctx, overlay, path));
    TW_TRY(writeFileEncoded(root.empty() ? "/" : root, path, new_text, encoding));
  }
  // Reached after a successful write alone; recording the new version earlier would vouch for text
  // that might never have been stored.
  commitObservation(ctx, overlay, path, new_text);
  return {};
}

void editSource::commitObservation(const Context& ctx, const FileOverlay* overlay, std::string_view path,
                                   std::string_view new_text) const {
  std::shared_ptr<fileops::Store> store = fileops::StoreFromContext(ctx);
  if (!store) return;
  if (fromOverlay) {
    store->ObservePresent(overlayObservationTarget(overlay, path), fileops::OverlayVersion(new_text));
    return;
  }
  // The write has changed the file's state, so a fresh stat supplies the new version. If the file
  // cannot be examined, its observation is dropped rather than left at the old version.
  struct stat st;
  if (::stat(std::string(path).c_str(), &st) != 0) {
    store->Forget(fileops::DiskTarget(path, nullptr));
    return;
  }
  const auto s = fileops::DiskSnapshot(path, &st);
  store->ObservePresent(s.first, s.second);
}

// Climbs until a parent resolves, then adds the unresolved names back on the way out. If /w/link
// points to /data and new does not exist, /w/link/new/a.txt becomes /data/new/a.txt.
Result<std::string> resolvedWritePath(std::string_view path) {
  char buf[PATH_MAX];
  const std::string p(path);
  if (::realpath(p.c_str(), buf) != nullptr) return std::string(buf);
  const std::string dir = Dir(p);
  // A directory that is its own parent is the top, so this ends the recursion.
  if (dir == p) return Error::New("cannot resolve write root");
  TW_ASSIGN_OR_RETURN(std::string parent, resolvedWritePath(dir));
  return JoinPath(parent, Base(p));
}

}  // namespace tw::tool::builtin
