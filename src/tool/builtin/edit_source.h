#pragma once

// The edit source: how every tool that changes a text file reads and writes
// it. A file may only be changed after the model observed its current
// version in this agent session; it may only be overwritten while it is
// still exactly what the tool read (checked before the write intent is
// recorded and again before the bytes are published); a write keeps the
// file's encoding and permission bits, is atomic, and leaves a new
// observation behind. An editor overlay may stand in for the disk.
//
// Paths given here are absolute and already resolved and confined by the
// calling tool. A source read for a write carries the write root of its
// path (writeTarget): the disk file is then read and written beneath that
// root without following any link; without a root (previews) it is read by
// name.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "fileops/fileops.h"
#include "fileutil/dir_handle.h"
#include "textenc/textenc.h"

namespace tw::tool::builtin {

// An editor's unsaved buffers, served on behalf of a connected editor.
// Implementations must be safe to call from several tool calls at once.
class FileOverlay {
 public:
  virtual ~FileOverlay() = default;
  // The buffer of an absolute path as UTF-8; none when the overlay does not
  // serve the path or the request failed.
  virtual std::optional<std::string> ReadTextFile(const Context& ctx, std::string_view path) const = 0;
  struct WriteOutcome {
    bool handled = false;  // false: the overlay does not take this write
    Error err;             // with handled: failed, or the outcome is unknown
  };
  virtual WriteOutcome WriteTextFile(const Context& ctx, std::string_view path, std::string_view text) const = 0;
};

// Optional second interface of an overlay: the identity of its transport
// instance. (Named with a suffix because C++ forbids a member named like
// its class.)
class FileOverlayIdentityProvider {
 public:
  virtual ~FileOverlayIdentityProvider() = default;
  virtual std::string FileOverlayIdentity() const = 0;
};

// "file changed after it was read".
extern const Error errFileChangedAfterRead;
// "file does not exist"; also matches kErrNotExist.
extern const Error errFileNotExist;
// "<op> <path>: file does not exist", matching errFileNotExist and kErrNotExist.
Error notExistError(std::string_view op, std::string_view path);

// Compared field by field; a missing file has the all-zero identity.
struct diskIdentity {
  bool exists = false;
  bool fromOverlay = false;
  std::string digest;  // 32 bytes of SHA-256 (raw bytes on disk, or the overlay text)
  uint32_t perm = 0;
  fileops::Target target;
  std::string version;

  friend bool operator==(const diskIdentity&, const diskIdentity&) = default;
};

struct editSource {
  std::string text;
  textenc::Kind encoding = textenc::Kind::kUTF8;
  bool fromOverlay = false;
  diskIdentity identity;
  // The decoded text does not encode back to the bytes on disk (an odd
  // trailing byte or an unpaired surrogate of a UTF-16 file): an edit would
  // silently drop them, so a disk write is refused.
  bool lossy = false;
  // The real write root the disk file is read and written beneath; empty:
  // read by name (a write then goes beneath "/").
  std::string root;

  Error requireObserved(const Context& ctx, const FileOverlay* overlay, std::string_view path) const;
  Error assertUnchanged(const Context& ctx, const FileOverlay* overlay, std::string_view path) const;
  Error write(const Context& ctx, const FileOverlay* overlay, std::string_view path, std::string_view new_text) const;
  void commitObservation(const Context& ctx, const FileOverlay* overlay, std::string_view path,
                         std::string_view new_text) const;
  Error recordWrite(const Context& ctx, std::string_view path, std::string_view new_text, std::string_view route,
                    const FileOverlay* overlay) const;
  std::string readSnapshot(std::string_view path) const;
  std::pair<fileops::Target, std::string> observation(const FileOverlay* overlay, std::string_view path) const;
  Result<diskIdentity> currentIdentity(const Context& ctx, const FileOverlay* overlay, std::string_view path) const;
};

// Serialises the mutations of one file within the process; call the
// returned function exactly once.
std::function<void()> lockMutationPath(std::string_view path);

// The disk file (or the overlay buffer); a missing file that the overlay
// does not serve fails with notExistError("read", path). With a root, path
// is real and is read beneath the root (see above).
Result<editSource> readEditSource(const Context& ctx, const FileOverlay* overlay, std::string_view path,
                                  std::string_view root = {});

fileops::Target overlayObservationTarget(const FileOverlay* overlay, std::string_view path);

struct rawDiskIdentity {
  std::string bytes;
  diskIdentity identity;
};
// A missing file gives no bytes and the zero identity; a file that changes
// while it is read fails with errFileChangedAfterRead. With a root, as in
// readEditSource.
Result<rawDiskIdentity> readDiskIdentity(std::string_view path, std::string_view root = {});

// The directory that holds path (absolute, real, beneath the real root),
// opened beneath the root without following any link, its missing
// directories made first when `create` (with dir_mode); and the file's name
// in it. A link met on the way fails: the path changed after it was checked.
struct writeParent {
  fileutil::DirHandle dir;
  std::string name;
};
Result<writeParent> openWriteParent(std::string_view root, std::string_view path, bool create, mode_t dir_mode = 0755);

// Links resolved as far as the path exists; "cannot resolve write root"
// when nothing above it resolves.
Result<std::string> resolvedWritePath(std::string_view path);

// 64 lower-case hex digits of SHA-256.
std::string contentDigest(std::string_view text);
std::string digestText(std::string_view text);

}  // namespace tw::tool::builtin
