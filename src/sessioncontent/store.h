#pragma once

// The content store of the session stores: large blobs kept once under the
// SHA-256 of their bytes, in a directory tree shared by every session of a
// store root and by every process that uses it.
//
// Layout under the root (d = the object's 64-character digest):
//   objects/d[0:2]/d[2:4]/d                the bytes, mode 0600, never changed (0400
//                                          while they may not be on disk yet, see
//                                          PutCacheBytes)
//   indexes/d[0:2]/d[2:4]/d.json           the integrity index (block digests);
//                                          derived from the object, stored without a
//                                          flush and rebuilt by a read when missing or torn
//   <either path>.publish.lock             serialises publication of that path
//   .tmp/content-*.tmp, .tmp/index-*.tmp   staging files of a Put
//
// Every read verifies what it returns against the Ref first (whole object,
// or for a range only the 1 MiB blocks under it), so a truncated, replaced or
// damaged object is reported, never returned. Objects are published by hard
// link (never replacing a name); when a later Put brings the verified bytes of
// an object whose stored copy is damaged, the damaged file is moved aside to
// "<d>.damaged-<unix ns>" (kept, never deleted) and the good copy published.
//
// A Store holds only its root path: it is cheap to copy and safe to use from
// any number of threads and processes at once.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "fileutil/dir_handle.h"
#include "sessioncontent/ref.h"

namespace tw::sessioncontent {

// Block size of every integrity index.
inline constexpr int64_t kIntegrityBlockBytes = 1048576;
// The most one ReadRange returns.
inline constexpr int64_t kReadRangeBudget = 8388608;

// Descriptive fields copied into the Ref that Put returns; not part of the digest.
struct Metadata {
  std::string media_type;
  std::string name;
};

// A byte source for Put. Read returns the number of bytes placed in buf, 0 at
// the end of the input, or an error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A Reader over bytes that the caller keeps alive.
class BytesReader : public Reader {
 public:
  explicit BytesReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
};

// What a Probe saw of a stored object, so that a holder of a derived result
// can tell later that the object is unchanged without hashing it again.
struct ObjectWitness {
  bool present = false;  // the file information was taken
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t bytes = 0;
  int64_t mod_time_nano = 0;
  std::string index_digest;

  bool Valid() const { return present; }
  // Both valid, same size, time and index digest, and the same file.
  bool Same(const ObjectWitness& other) const;
};

// Checks the shape of a reference (sizes and digests); the first step of every read.
// "session content byte size must be non-negative", "invalid session content
// digest %q", "invalid session content integrity index for %q", "invalid
// session content index digest %q".
Error ValidateRef(const Ref& ref);

class Store {
 public:
  // An absent store: every operation fails with "session content store unavailable".
  Store() = default;
  // A store at `root` (made absolute against the current directory).
  explicit Store(std::string_view root);
  // A store under a private directory that its owner publishes later as a
  // whole (a bundle being built): Put flushes neither the objects nor their
  // directories, and the owner must flush the tree before publishing it.
  static Store Unflushed(std::string_view root);

  const std::string& Root() const { return root_; }

  // Stores everything `source` yields and returns its reference (with an
  // integrity index). Storing bytes that are already there is cheap and
  // returns an equal reference.
  Result<Ref> Put(const Context& ctx, Reader* source, const Metadata& meta) const;
  Result<Ref> PutBytes(const Context& ctx, std::string_view data, const Metadata& meta) const;
  // As PutBytes, for a holder of the reference that is itself disposable (a
  // cache rebuilt when an object it names is missing or short): a new object
  // is published without a flush, marked by mode 0400, and the first Put or
  // PutBytes of the same bytes flushes it (and its directory entry) and sets
  // mode 0600, so a durable reference never rests on unflushed bytes.
  Result<Ref> PutCacheBytes(const Context& ctx, std::string_view data, const Metadata& meta) const;

  // The object opened read-only at offset 0, after full verification.
  Result<fileutil::UniqueFd> Open(const Context& ctx, const Ref& ref) const;
  // The object opened read-only at offset 0 after checking only that it is
  // a regular file of the reference's size: for a caller that checks the
  // bytes as it reads them (a Put of them computes their digests).
  Result<fileutil::UniqueFd> OpenUnverified(const Context& ctx, const Ref& ref) const;
  // Success when the object exists and matches the reference.
  Error Verify(const Context& ctx, const Ref& ref) const;
  // The reference unchanged, after Verify succeeded.
  Result<Ref> Stat(const Context& ctx, const Ref& ref) const;
  // Cheap checks only (kind, size, index); the content is not hashed.
  Result<ObjectWitness> Probe(const Context& ctx, const Ref& ref) const;
  // Exactly `length` bytes at `offset`, after verifying the blocks under them.
  Result<std::string> ReadRange(const Context& ctx, int64_t offset, int64_t length, const Ref& ref) const;

  // Paths of the layout, absolute.
  std::string ObjectPath(std::string_view digest) const;
  std::string IndexPath(std::string_view digest) const;

 private:
  std::string root_;
  bool flush_ = true;
};

// PutCacheBytes for many objects stored together (the bodies of a snapshot):
// the store's root is opened once for the batch, and each new object is
// written into a file without a name in its directory and given its name by
// one link, which never replaces one: a kill at any point leaves the object
// whole under its name or not there, and no staging file behind. Its
// integrity index is not written: the first read that needs it rebuilds it
// from the object and stores it (as for an index lost in a crash). Nothing
// is flushed, as for PutCacheBytes (a durable Put of the same bytes flushes
// them). An object found stored, a damaged one, or a file system without
// unnamed files takes the path of PutCacheBytes. Not thread-safe; the
// store's other users may run beside it.
class CacheBatch {
 public:
  explicit CacheBatch(Store store) : store_(std::move(store)) {}
  CacheBatch(const CacheBatch&) = delete;
  CacheBatch& operator=(const CacheBatch&) = delete;

  const Store& store() const { return store_; }
  // As Store::PutCacheBytes.
  Result<Ref> PutCacheBytes(const Context& ctx, std::string_view data, const Metadata& meta);

 private:
  // Writes data as the unflushed object `name` in rel_dir (beneath the
  // root): 0, or the errno of the step that failed, when the caller takes
  // the path of PutCacheBytes.
  int linkNew(const std::string& rel_dir, const std::string& name, std::string_view data);

  Store store_;
  fileutil::DirHandle root_;
  bool opened_ = false;
  bool unnamed_ = true;  // the file system makes unnamed files
};

namespace internal {
// Called by CacheBatch at "staged" (an object's bytes written, no name yet)
// and "object" (the object named); tests kill the process there.
extern void (*cacheBatchKillPointHook)(const char* phase);
}  // namespace internal

}  // namespace tw::sessioncontent
