#include "sessioncontent/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "fileutil/dir_handle.h"
#include "identitylock/identitylock.h"

namespace tw::sessioncontent {
namespace {

constexpr size_t kBufferBytes = 1048576;
// Bytes put from memory from which on the whole object is hashed beside its
// blocks.
constexpr size_t kDigestBesideBytes = 2097152;
// The modes of a published object: flushed, and published without a flush.
constexpr mode_t kObjectMode = 0600;
constexpr mode_t kUnflushedObjectMode = 0400;

const Error& Unavailable() {
  static const Error err = Error::New("session content store unavailable");
  return err;
}

// Marks a verification failure that proves the stored bytes wrong (as
// opposed to an I/O failure while checking them).
const Error kErrMismatch = Error::Sentinel("session content mismatch");
Error Mismatch(std::string message) {
  return Error::WithCauses(std::move(message), {kErrMismatch});
}

Error ShortWrite() {
  return Error::New("short write");
}

bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string ObjectRelativePath(std::string_view d) {
  return JoinPath("objects", d.substr(0, 2), d.substr(2, 2), d);
}
std::string IndexRelativePath(std::string_view d) {
  return JoinPath("indexes", d.substr(0, 2), d.substr(2, 2), std::string(d) + ".json");
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", "", errno);
    }
    if (n == 0) return ShortWrite();
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> ReadSome(int fd, char* buf, size_t n) {
  while (true) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return ErrnoError("read", "", errno);
  }
}

Result<size_t> PreadFull(int fd, char* buf, size_t n, int64_t off) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, buf + done, n - done, off + static_cast<int64_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", "", errno);
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

// Hashes the whole stream and each 1 MiB block in the same pass; with
// !digest (the caller has the digests of the bytes already) it only writes.
class BlockDigestWriter {
 public:
  explicit BlockDigestWriter(int fd, bool digest = true) : fd_(fd), digest_(digest) {}

  // Writes all of data; the count written so far and an error on failure.
  Error Write(std::string_view data) {
    while (!data.empty()) {
      const size_t room = static_cast<size_t>(kIntegrityBlockBytes) - block_count_;
      const size_t chunk = std::min(room, data.size());
      ssize_t n;
      do {
        n = ::write(fd_, data.data(), chunk);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return ErrnoError("write", "", errno);
      const std::string_view accepted = data.substr(0, static_cast<size_t>(n));
      if (digest_) {
        whole_.Update(accepted);
        block_.Update(accepted);
      }
      block_count_ += accepted.size();
      total_ += static_cast<int64_t>(accepted.size());
      if (block_count_ == static_cast<size_t>(kIntegrityBlockBytes)) {
        if (digest_) blocks_.push_back(HexEncode(block_.Finish()));
        block_count_ = 0;
      }
      // A short count is no failure yet: the write of the rest says why
      // (a full disk answers ENOSPC there).
      if (n == 0) return ShortWrite();
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  std::vector<std::string> Finish() {
    if (block_count_ > 0) {
      if (digest_) blocks_.push_back(HexEncode(block_.Finish()));
      block_count_ = 0;
    }
    return blocks_;
  }
  std::string Digest() { return HexEncode(whole_.Finish()); }
  int64_t total() const { return total_; }

 private:
  int fd_;
  bool digest_;
  Sha256Hasher whole_;
  Sha256Hasher block_;
  size_t block_count_ = 0;
  int64_t total_ = 0;
  std::vector<std::string> blocks_;
};

std::string EncodeIndex(std::string_view digest, int64_t bytes, const std::vector<std::string>& blocks) {
  json::Writer w;
  w.BeginObject();
  w.Key("version").Int(1);
  w.Key("object").String(digest);
  w.Key("bytes").Int(bytes);
  w.Key("blockBytes").Int(kIntegrityBlockBytes);
  w.Key("blocks");
  if (blocks.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& b : blocks) w.String(b);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

Error MkdirAll(const std::string& path) {
  struct stat st;
  // The common case: the directory is there already.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  // Only the missing levels below the deepest existing one are made.
  std::vector<size_t> missing;
  for (size_t end = path.size(); end > 0;) {
    if (::stat(path.substr(0, end).c_str(), &st) == 0) break;
    missing.push_back(end);
    const size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos || slash == 0) break;
    end = slash;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string cur = path.substr(0, *it);
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("mkdir", cur, errno);
  }
  if (::stat(path.c_str(), &st) != 0) return ErrnoError("mkdir", path, errno);
  if (!S_ISDIR(st.st_mode)) return ErrnoError("mkdir", path, ENOTDIR);
  return {};
}

// A staging file created by mkostemps; removes its name when destroyed.
struct Staging {
  std::string path;
  fileutil::UniqueFd fd;
  ~Staging() {
    fd.Reset();
    if (!path.empty()) ::unlink(path.c_str());
  }
};

Result<std::unique_ptr<Staging>> CreateStaging(const std::string& dir, std::string_view prefix) {
  std::string tmpl = JoinPath(dir, std::string(prefix) + "XXXXXX.tmp");
  const int fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", tmpl, errno);
  auto s = std::make_unique<Staging>();
  s->path = tmpl;
  s->fd = fileutil::UniqueFd(fd);
  return s;
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<size_t> BytesReader::Read(char* buf, size_t n) {
  const size_t k = std::min(n, data_.size());
  std::memcpy(buf, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

bool ObjectWitness::Same(const ObjectWitness& other) const {
  return Valid() && other.Valid() && bytes == other.bytes && mod_time_nano == other.mod_time_nano &&
         index_digest == other.index_digest && dev == other.dev && ino == other.ino;
}

Error ValidateRef(const Ref& ref) {
  if (ref.bytes < 0) return Error::New("session content byte size must be non-negative");
  if (ref.digest.size() != 64 || !IsLowerHex(ref.digest))
    return Errorf("invalid session content digest %q", ref.digest);
  if (ref.index_digest.empty()) return {};
  if (ref.index_digest.size() != 64 || ref.integrity_block != kIntegrityBlockBytes) {
    return Errorf("invalid session content integrity index for %q", ref.digest);
  }
  if (!IsLowerHex(ref.index_digest)) return Errorf("invalid session content index digest %q", ref.index_digest);
  return {};
}

namespace {

// The steps shared by the operations; `root` is never empty here.
class Ops {
 public:
  // `flush`: false for a store whose owner flushes the whole tree before
  // publishing it; objects are then never flushed one by one.
  explicit Ops(const std::string& root, bool flush = true) : root_(root), flush_(flush) {}

  Result<fileutil::UniqueFd> OpenRaw(const Ref& ref, struct stat* st_out) const {
    auto dir = fileutil::DirHandle::Open(root_);
    if (!dir.ok()) return Errorf("open session content root: %w", dir.error());
    auto fd = dir->OpenFile(ObjectRelativePath(ref.digest), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (!fd.ok()) return Errorf("open session content %s: %w", ref.digest, fd.error());
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) {
      return Errorf("stat session content %s: %w", ref.digest, ErrnoError("stat", "", errno));
    }
    if (!S_ISREG(st.st_mode)) return Mismatch(Sprintf("session content %s is not a regular file", ref.digest));
    if (st.st_size != ref.bytes) {
      return Mismatch(Sprintf("session content %s size is %d, expected %d", ref.digest,
                              static_cast<int64_t>(st.st_size), ref.bytes));
    }
    // O_NONBLOCK only kept a FIFO from blocking the open.
    ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);
    if (st_out) *st_out = st;
    return std::move(*fd);
  }

  // The block digests of the integrity index of an object opened as fd. The
  // index is derived from the object and stored without a flush, so one that
  // is missing or does not match the reference is rebuilt from the object
  // (which must then match the reference whole) and stored again.
  Result<std::vector<std::string>> ReadIndex(const Context& ctx, int fd, const Ref& ref) const {
    TW_TRY(ctx.Err());
    TW_TRY(ValidateRef(ref));
    auto dir = fileutil::DirHandle::Open(root_);
    if (!dir.ok()) return Errorf("open session content root: %w", dir.error());
    auto raw = dir->ReadFile(IndexRelativePath(ref.digest));
    if (!raw.ok() && !Is(raw.error(), kErrNotExist)) {
      return Errorf("read session content %s integrity index: %w", ref.digest, raw.error());
    }
    if (!raw.ok() || Sha256Hex(*raw) != ref.index_digest) return RebuildIndex(ctx, fd, ref);
    TW_ASSIGN_OR_RETURN(json::Value v, json::Value::Parse(*raw));
    const Error meta = Mismatch(Sprintf("session content %s integrity index metadata mismatch", ref.digest));
    if (!v.IsObject()) return meta;
    auto num = [&](std::string_view key) -> std::optional<int64_t> {
      auto f = v.Find(key);
      if (!f) return std::nullopt;
      auto n = f->AsInt64();
      if (!n.ok()) return std::nullopt;
      return *n;
    };
    auto object = v.Find("object");
    if (num("version") != 1 || !object || object->AsString() != ref.digest || num("bytes") != ref.bytes ||
        num("blockBytes") != kIntegrityBlockBytes) {
      return meta;
    }
    std::vector<std::string> blocks;
    if (auto b = v.Find("blocks"); b && b->IsArray()) {
      for (const auto& e : b->Elements()) blocks.emplace_back(e.AsString());
    } else if (b && !b->IsNull()) {
      return meta;
    }
    const int64_t want = (ref.bytes + kIntegrityBlockBytes - 1) / kIntegrityBlockBytes;
    if (static_cast<int64_t>(blocks.size()) != want) return meta;
    return blocks;
  }

  Result<std::vector<std::string>> RebuildIndex(const Context& ctx, int fd, const Ref& ref) const {
    std::vector<std::string> blocks;
    Sha256Hasher whole;
    std::string buf(kBufferBytes, '\0');
    int64_t off = 0;
    while (off < ref.bytes) {
      if (Error e = ctx.Err()) return Errorf("rebuild session content %s integrity index: %w", ref.digest, e);
      const size_t n = static_cast<size_t>(std::min(kIntegrityBlockBytes, ref.bytes - off));
      TW_ASSIGN_OR_RETURN(size_t got, PreadFull(fd, buf.data(), n, off));
      if (got != n) return Mismatch(Sprintf("session content %s is shorter than its reference", ref.digest));
      const std::string_view block(buf.data(), n);
      whole.Update(block);
      blocks.push_back(Sha256Hex(block));
      off += static_cast<int64_t>(n);
    }
    const std::string got = HexEncode(whole.Finish());
    if (got != ref.digest) {
      return Mismatch(Sprintf("session content %s failed SHA-256 verification: got %s", ref.digest, got));
    }
    const std::string index = EncodeIndex(ref.digest, ref.bytes, blocks);
    if (Sha256Hex(index) != ref.index_digest) {
      return Mismatch(Sprintf("session content %s integrity index failed SHA-256 verification", ref.digest));
    }
    // Best effort: a later read rebuilds it again.
    (void)PublishIndex(ctx, index, ref);
    return blocks;
  }

  Error VerifyOpenFile(const Context& ctx, int fd, const Ref& ref) const {
    if (!ref.index_digest.empty()) TW_TRY(ReadIndex(ctx, fd, ref));
    if (::lseek(fd, 0, SEEK_SET) < 0) return ErrnoError("seek", "", errno);
    Sha256Hasher h;
    std::string buf(kBufferBytes, '\0');
    while (true) {
      if (Error e = ctx.Err()) return Errorf("verify session content %s: %w", ref.digest, e);
      auto n = ReadSome(fd, buf.data(), buf.size());
      if (!n.ok()) return Errorf("verify session content %s: %w", ref.digest, n.error());
      if (*n == 0) break;
      h.Update(std::string_view(buf.data(), *n));
    }
    const std::string got = HexEncode(h.Finish());
    if (got != ref.digest) {
      return Mismatch(Sprintf("session content %s failed SHA-256 verification: got %s", ref.digest, got));
    }
    return {};
  }

  Error VerifyRange(const Context& ctx, int fd, int64_t offset, int64_t length, const Ref& ref) const {
    TW_ASSIGN_OR_RETURN(std::vector<std::string> blocks, ReadIndex(ctx, fd, ref));
    if (length == 0) return {};
    std::string buf(kBufferBytes, '\0');
    for (int64_t i = offset / kIntegrityBlockBytes; i <= (offset + length - 1) / kIntegrityBlockBytes; ++i) {
      TW_TRY(ctx.Err());
      const int64_t start = i * kIntegrityBlockBytes;
      const size_t n = static_cast<size_t>(std::min(kIntegrityBlockBytes, ref.bytes - start));
      TW_ASSIGN_OR_RETURN(size_t got, PreadFull(fd, buf.data(), n, start));
      if (got != n) return Error::New("unexpected EOF");
      if (Sha256Hex(std::string_view(buf.data(), n)) != blocks[static_cast<size_t>(i)]) {
        return Mismatch(Sprintf("session content %s block %d failed SHA-256 verification", ref.digest, i));
      }
    }
    return {};
  }

  Error Verify(const Context& ctx, const Ref& ref) const {
    TW_TRY(ValidateRef(ref));
    TW_ASSIGN_OR_RETURN(fileutil::UniqueFd fd, OpenRaw(ref, nullptr));
    return VerifyOpenFile(ctx, fd.get(), ref);
  }

  // Moves a damaged object aside (under its publication lock) and publishes
  // the verified staging copy in its place.
  Error ReplaceDamaged(const Context& ctx, const std::string& staging, const std::string& object, const Ref& bare,
                       bool durable) const {
    auto lock = identitylock::AcquireMode(ctx, object + ".publish.lock", identitylock::Mode::kExclusive);
    if (!lock.ok()) return Errorf("lock session content %s publication: %w", bare.digest, lock.error());
    struct Unlock {
      identitylock::Release r;
      ~Unlock() { r(); }
    } unlock{*lock};
    Error again = Verify(ctx, bare);
    if (!again) return durable ? EnsureFlushed(object) : Error();  // repaired meanwhile
    if (!Is(again, kErrNotExist)) {
      if (!Is(again, kErrMismatch)) return Errorf("existing session content %s is invalid: %w", bare.digest, again);
      const std::string aside = object + ".damaged-" + std::to_string(NowNanos());
      if (Error e = fileutil::RenameNoReplace(object, aside)) {
        return Errorf("existing session content %s is invalid: %w", bare.digest, Join({again, e}));
      }
    }
    if (::link(staging.c_str(), object.c_str()) != 0) {
      const int code = errno;
      if (code != EEXIST)
        return Errorf("publish session content %s: %w", bare.digest, ErrnoError("link", object, code));
      if (Error e = Verify(ctx, bare)) return Errorf("existing session content %s is invalid: %w", bare.digest, e);
      return durable ? EnsureFlushed(object) : Error();
    }
    return durable ? EnsureFlushed(object) : Error();
  }

  // Flushes an object published without a flush (its bytes, then its
  // directory entry) and marks it flushed; nothing for a flushed object. A
  // mark lost in a crash after the flush only costs a second flush.
  Error EnsureFlushed(const std::string& object) const {
    fileutil::UniqueFd fd(::open(object.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return Errorf("flush session content: %w", ErrnoError("open", object, errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return Errorf("flush session content: %w", ErrnoError("stat", object, errno));
    if ((st.st_mode & 0777) != kUnflushedObjectMode) return {};
    if (flush_) {
      if (::fsync(fd.get()) != 0) return Errorf("fsync session content: %w", ErrnoError("sync", object, errno));
      TW_TRY(fileutil::SyncParentDir(object));
    }
    if (::fchmod(fd.get(), kObjectMode) != 0) {
      return Errorf("protect session content: %w", ErrnoError("chmod", object, errno));
    }
    return {};
  }

  // Publishes the staging file (unflushed, and in the unflushed mode unless
  // the store never flushes objects) as the object and, for a durable
  // holder, flushes it under its name; with !durable, without any flush.
  Error PublishObject(const Context& ctx, const std::string& staging, const std::string& object, const Ref& ref,
                      bool durable) const {
    const Ref bare{ref.digest, ref.bytes, "", "", "", 0};
    int rc;
    do {
      rc = ::link(staging.c_str(), object.c_str());
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      if (!durable) return {};
      Error flushed = EnsureFlushed(object);
      // Bytes that may not have reached the disk do not keep the name this
      // Put gave them (unless another Put has flushed them meanwhile): a
      // later Put stages them again rather than trusting a second flush.
      struct stat st;
      if (flushed && ::lstat(object.c_str(), &st) == 0 && (st.st_mode & 0777) == kUnflushedObjectMode) {
        (void)::unlink(object.c_str());
      }
      return flushed;
    }
    const int code = errno;
    if (code == EEXIST) {
      Error e = Verify(ctx, bare);
      if (!e) return durable ? EnsureFlushed(object) : Error();
      if (!Is(e, kErrMismatch)) return Errorf("existing session content %s is invalid: %w", ref.digest, e);
      return ReplaceDamaged(ctx, staging, object, bare, durable);
    }
    // No hard links here: publish by rename under the per-path lock.
    auto lock = identitylock::AcquireMode(ctx, object + ".publish.lock", identitylock::Mode::kExclusive);
    if (!lock.ok()) return Errorf("lock session content %s publication: %w", ref.digest, lock.error());
    struct Unlock {
      identitylock::Release r;
      ~Unlock() { r(); }
    } unlock{*lock};
    struct stat st;
    if (::lstat(object.c_str(), &st) == 0) {
      Error e = Verify(ctx, bare);
      if (!e) return durable ? EnsureFlushed(object) : Error();
      if (!Is(e, kErrMismatch)) return e;
      const std::string aside = object + ".damaged-" + std::to_string(NowNanos());
      TW_TRY(fileutil::RenameNoReplace(object, aside));
    } else if (errno != ENOENT) {
      return ErrnoError("lstat", object, errno);
    }
    if (::rename(staging.c_str(), object.c_str()) != 0) {
      return Errorf("publish session content %s: %w", ref.digest, ErrnoError2("rename", staging, object, errno));
    }
    return durable ? EnsureFlushed(object) : Error();
  }

  // Stores the integrity index (bytes derived from the object alone) by
  // rename, without a flush: one that is lost or torn by a crash is rebuilt
  // from the object by the next read, and one that differs is damaged and
  // replaced.
  Error PublishIndex(const Context& ctx, const std::string& bytes, const Ref& ref) const {
    const std::string index = JoinPath(root_, IndexRelativePath(ref.digest));
    TW_TRY(MkdirAll(Dir(index)));
    TW_TRY(MkdirAll(JoinPath(root_, ".tmp")));
    TW_ASSIGN_OR_RETURN(auto staging, CreateStaging(JoinPath(root_, ".tmp"), "index-"));
    TW_TRY(WriteAll(staging->fd.get(), bytes));
    if (int code = staging->fd.Close()) return ErrnoError("close", staging->path, code);
    TW_ASSIGN_OR_RETURN(identitylock::Release release,
                        identitylock::AcquireMode(ctx, index + ".publish.lock", identitylock::Mode::kExclusive));
    struct Unlock {
      identitylock::Release r;
      ~Unlock() { r(); }
    } unlock{release};
    auto dir = fileutil::DirHandle::Open(root_);
    if (!dir.ok()) return dir.error();
    auto existing = dir->ReadFile(IndexRelativePath(ref.digest));
    if (existing.ok() && *existing == bytes) return {};
    if (!existing.ok() && !Is(existing.error(), kErrNotExist)) return existing.error();
    if (::rename(staging->path.c_str(), index.c_str()) != 0) {
      return ErrnoError2("rename", staging->path, index, errno);
    }
    staging->path.clear();
    return {};
  }

 private:
  const std::string& root_;
  bool flush_;
};

}  // namespace

Store::Store(std::string_view root) {
  if (root.empty()) return;
  if (IsAbs(root)) {
    root_ = CleanPath(root);
  } else {
    char buf[4096];
    root_ = CleanPath(JoinPath(::getcwd(buf, sizeof buf) ? buf : "/", root));
  }
}

Store Store::Unflushed(std::string_view root) {
  Store s(root);
  s.flush_ = false;
  return s;
}

std::string Store::ObjectPath(std::string_view digest) const {
  return JoinPath(root_, ObjectRelativePath(digest));
}
std::string Store::IndexPath(std::string_view digest) const {
  return JoinPath(root_, IndexRelativePath(digest));
}

namespace {

// The digests of bytes about to be stored, computed by the caller: the
// whole object's and each integrity block's.
struct knownDigests {
  std::string digest;
  std::vector<std::string> blocks;
};

// Bytes written to a staging file (given their mode, closed, not flushed:
// publishing flushes them under their name), with their count and, when the
// writer hashed them, their digests.
struct stagedBytes {
  std::unique_ptr<Staging> staging;
  int64_t total = 0;
  std::string digest;
  std::vector<std::string> blocks;
};

// Hashes each integrity block of data into blocks and, with whole, the
// whole object too, each block for both while it is in the cache.
void hashBlocks(std::string_view data, Sha256Hasher* whole, std::vector<std::string>& blocks) {
  for (size_t off = 0; off < data.size(); off += static_cast<size_t>(kIntegrityBlockBytes)) {
    const std::string_view piece = data.substr(off, static_cast<size_t>(kIntegrityBlockBytes));
    if (whole) whole->Update(piece);
    blocks.push_back(Sha256Hex(piece));
  }
}

// The reference of `bytes` bytes with the digests `known`; with index, also
// the text of its integrity index.
Ref refOf(const knownDigests& known, int64_t bytes, const Metadata& meta, std::string* index = nullptr) {
  Ref ref;
  ref.digest = known.digest;
  ref.bytes = bytes;
  ref.media_type = meta.media_type;
  ref.name = meta.name;
  ref.integrity_block = kIntegrityBlockBytes;
  std::string text = EncodeIndex(ref.digest, ref.bytes, known.blocks);
  ref.index_digest = Sha256Hex(text);
  if (index) *index = std::move(text);
  return ref;
}

// Stages what source gives, or with source == nullptr the bytes `data`,
// written from where they are. With !digest the caller has the digests.
Result<stagedBytes> Stage(const std::string& root, const Context& ctx, Reader* source, std::string_view data,
                          bool durable, bool flush, bool digest) {
  const std::string tmp_dir = JoinPath(root, ".tmp");
  if (Error e = MkdirAll(tmp_dir)) return Errorf("create session content temp directory: %w", e);
  auto staging = CreateStaging(tmp_dir, "content-");
  if (!staging.ok()) return Errorf("create session content temporary file: %w", staging.error());
  Staging& st = **staging;

  BlockDigestWriter writer(st.fd.get(), digest);
  if (source == nullptr) {
    for (size_t off = 0; off < data.size(); off += kBufferBytes) {
      if (Error e = ctx.Err()) return Errorf("stage session content: %w", e);
      if (Error e = writer.Write(data.substr(off, kBufferBytes))) return Errorf("stage session content: %w", e);
    }
  } else {
    // Released before publishing, which verifies through a buffer of its own.
    std::string buf(kBufferBytes, '\0');
    while (true) {
      if (Error e = ctx.Err()) return Errorf("stage session content: %w", e);
      auto n = source->Read(buf.data(), buf.size());
      if (!n.ok()) return Errorf("stage session content: %w", n.error());
      if (*n == 0) break;
      if (Error e = writer.Write(std::string_view(buf.data(), *n))) return Errorf("stage session content: %w", e);
    }
  }
  // Bytes for a store that flushes are flushed once they have their name
  // (one journal commit then carries the bytes and the name, and bytes
  // found stored meanwhile are dropped unflushed): until then they carry the
  // unflushed mode, which makes any other Put of them flush them first.
  if (::fchmod(st.fd.get(), durable && !flush ? kObjectMode : kUnflushedObjectMode) != 0) {
    return Errorf("protect session content: %w", ErrnoError("chmod", st.path, errno));
  }
  if (int code = st.fd.Close()) return Errorf("close session content: %w", ErrnoError("close", st.path, code));
  stagedBytes out;
  out.total = writer.total();
  if (digest) out.digest = writer.Digest();
  out.blocks = writer.Finish();
  out.staging = std::move(*staging);
  return out;
}

// Publishes staged bytes as their object and its integrity index. With
// `known` (the digests of exactly the staged bytes) those are used.
Result<Ref> PublishStaged(const std::string& root, const Context& ctx, const stagedBytes& staged, const Metadata& meta,
                          bool durable, bool flush, const knownDigests* known) {
  std::string index;
  const Ref ref = refOf(known ? *known : knownDigests{staged.digest, staged.blocks}, staged.total, meta, &index);

  const std::string object = JoinPath(root, ObjectRelativePath(ref.digest));
  if (Error e = MkdirAll(Dir(object))) return Errorf("create session content object directory: %w", e);
  Ops ops(root, flush);
  TW_TRY(ops.PublishObject(ctx, staged.staging->path, object, ref, durable));
  TW_TRY(ops.PublishIndex(ctx, index, ref));
  return ref;
}

// Put and PutBytes; with !durable the object is neither flushed nor synced
// into its directory and carries the unflushed mode. `flush` is the store's
// (false: its owner flushes the whole tree before publishing it). With
// `known` (the digests of exactly the bytes source gives) the bytes are
// staged without hashing them again.
Result<Ref> PutFrom(const std::string& root, const Context& ctx, Reader* source, const Metadata& meta, bool durable,
                    bool flush, const knownDigests* known = nullptr) {
  if (root.empty()) return Unavailable();
  if (source == nullptr) return Error::New("session content reader is nil");
  TW_TRY(ctx.Err());
  TW_ASSIGN_OR_RETURN(stagedBytes staged, Stage(root, ctx, source, {}, durable, flush, known == nullptr));
  return PublishStaged(root, ctx, staged, meta, durable, flush, known);
}

Result<Ref> PutBytesFrom(const std::string& root, const Context& ctx, std::string_view data, const Metadata& meta,
                         bool durable, bool flush) {
  if (!root.empty()) {
    // Bytes that are stored already (object and index verified) need no
    // staging: their reference is computed in memory, and only an object
    // published without a flush is flushed for a durable holder. New bytes
    // are staged with the digests computed here, written from where they
    // are. Megabytes are staged while the whole and the blocks are hashed
    // on threads of their own and the object's directories made (bytes
    // found stored then drop their staging copy); fewer are hashed first,
    // each block for both while it is in the cache.
    knownDigests known;
    std::optional<Result<stagedBytes>> staged;
    if (data.size() >= kDigestBesideBytes) {
      std::thread digest([&] {
        Sha256Hasher whole;
        whole.Update(data);
        known.digest = HexEncode(whole.Finish());
        // The directories of the object and its index are made meanwhile
        // (publishing checks them again and reports what failed).
        (void)MkdirAll(Dir(JoinPath(root, ObjectRelativePath(known.digest))));
        (void)MkdirAll(Dir(JoinPath(root, IndexRelativePath(known.digest))));
      });
      std::thread blocks([&] { hashBlocks(data, nullptr, known.blocks); });
      staged = Stage(root, ctx, nullptr, data, durable, flush, false);
      blocks.join();
      digest.join();
    } else {
      Sha256Hasher whole;
      hashBlocks(data, &whole, known.blocks);
      known.digest = HexEncode(whole.Finish());
    }
    const Ref ref = refOf(known, static_cast<int64_t>(data.size()), meta);
    const std::string object = JoinPath(root, ObjectRelativePath(ref.digest));
    struct stat st;
    Ops ops(root, flush);
    if (::stat(object.c_str(), &st) == 0 && !ops.Verify(ctx, ref)) {
      if (durable) TW_TRY(ops.EnsureFlushed(object));
      return ref;
    }
    if (!staged) {
      TW_TRY(ctx.Err());
      // The object's and its index's directories are made by publishing:
      // staging flushes nothing, so a thread making them meanwhile would
      // cost more than it saves.
      staged = Stage(root, ctx, nullptr, data, durable, flush, false);
    }
    if (!staged->ok()) return staged->error();
    return PublishStaged(root, ctx, **staged, meta, durable, flush, &known);
  }
  BytesReader r(data);
  return PutFrom(root, ctx, &r, meta, durable, flush);
}

}  // namespace

Result<Ref> Store::Put(const Context& ctx, Reader* source, const Metadata& meta) const {
  return PutFrom(root_, ctx, source, meta, true, flush_);
}

Result<Ref> Store::PutBytes(const Context& ctx, std::string_view data, const Metadata& meta) const {
  return PutBytesFrom(root_, ctx, data, meta, true, flush_);
}

Result<Ref> Store::PutCacheBytes(const Context& ctx, std::string_view data, const Metadata& meta) const {
  return PutBytesFrom(root_, ctx, data, meta, false, flush_);
}

namespace internal {
void (*cacheBatchKillPointHook)(const char* phase) = nullptr;
}  // namespace internal

namespace {

void cacheBatchKillPoint(const char* phase) {
  if (internal::cacheBatchKillPointHook) internal::cacheBatchKillPointHook(phase);
}

// Where unnamed files cannot be made or linked by descriptor.
bool UnnamedUnsupported(int code) {
  return code == EOPNOTSUPP || code == EISDIR || code == EINVAL || code == ENOSYS || code == EPERM || code == EACCES;
}

}  // namespace

int CacheBatch::linkNew(const std::string& rel_dir, const std::string& name, std::string_view data) {
  auto open_unnamed = [&] {
    int raw;
    do {
      raw = ::openat(root_.fd(), rel_dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    } while (raw < 0 && errno == EINTR);
    return raw;
  };
  int raw = open_unnamed();
  if (raw < 0 && errno == ENOENT) {
    if (Result<fileutil::DirHandle> made = root_.MakeDirs(rel_dir, 0700); !made.ok()) return ENOENT;
    raw = open_unnamed();
  }
  if (raw < 0) return errno;
  fileutil::UniqueFd fd(raw);
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fchmod(fd.get(), kUnflushedObjectMode) != 0) return errno;
  cacheBatchKillPoint("staged");
  // By its /proc path: linking by descriptor alone (AT_EMPTY_PATH) needs a
  // privilege.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
  const std::string rel = rel_dir + "/" + name;
  int rc;
  do {
    rc = ::linkat(AT_FDCWD, proc.c_str(), root_.fd(), rel.c_str(), AT_SYMLINK_FOLLOW);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

Result<Ref> CacheBatch::PutCacheBytes(const Context& ctx, std::string_view data, const Metadata& meta) {
  const std::string& root = store_.Root();
  // Megabytes are hashed beside their staging by PutCacheBytes itself.
  if (root.empty() || data.size() >= kDigestBesideBytes) return store_.PutCacheBytes(ctx, data, meta);
  TW_TRY(ctx.Err());
  if (!opened_) {
    opened_ = true;
    if (!MkdirAll(root)) {
      if (Result<fileutil::DirHandle> dir = fileutil::DirHandle::Open(root); dir.ok()) root_ = std::move(*dir);
    }
    // PutCacheBytes says why it cannot store there.
    if (!root_.valid()) unnamed_ = false;
  }
  if (!unnamed_) return store_.PutCacheBytes(ctx, data, meta);
  knownDigests known;
  Sha256Hasher whole;
  hashBlocks(data, &whole, known.blocks);
  known.digest = HexEncode(whole.Finish());
  const Ref ref = refOf(known, static_cast<int64_t>(data.size()), meta);
  const std::string object = ObjectRelativePath(ref.digest);
  struct stat st;
  // Stored already (or damaged): checked, and repaired, as PutCacheBytes does.
  if (::fstatat(root_.fd(), object.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    return store_.PutCacheBytes(ctx, data, meta);
  }
  if (int code = linkNew(Dir(object), ref.digest, data)) {
    if (UnnamedUnsupported(code)) unnamed_ = false;
    // Linked by another writer meanwhile, or failed: PutCacheBytes checks
    // what is there, or says why it cannot store the bytes.
    return store_.PutCacheBytes(ctx, data, meta);
  }
  // The integrity index, derived from the object, is left to the first
  // read that needs it (which rebuilds a missing one and stores it).
  cacheBatchKillPoint("object");
  return ref;
}

Result<fileutil::UniqueFd> Store::Open(const Context& ctx, const Ref& ref) const {
  TW_TRY(ValidateRef(ref));
  if (root_.empty()) return Unavailable();
  Ops ops(root_);
  TW_ASSIGN_OR_RETURN(fileutil::UniqueFd fd, ops.OpenRaw(ref, nullptr));
  TW_TRY(ops.VerifyOpenFile(ctx, fd.get(), ref));
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) {
    return Errorf("rewind session content %s: %w", ref.digest, ErrnoError("seek", "", errno));
  }
  return fd;
}

Result<fileutil::UniqueFd> Store::OpenUnverified(const Context& ctx, const Ref& ref) const {
  TW_TRY(ValidateRef(ref));
  TW_TRY(ctx.Err());
  if (root_.empty()) return Unavailable();
  return Ops(root_).OpenRaw(ref, nullptr);
}

Error Store::Verify(const Context& ctx, const Ref& ref) const {
  TW_TRY(ValidateRef(ref));
  if (root_.empty()) return Unavailable();
  return Ops(root_).Verify(ctx, ref);
}

Result<Ref> Store::Stat(const Context& ctx, const Ref& ref) const {
  TW_TRY(Verify(ctx, ref));
  return ref;
}

Result<ObjectWitness> Store::Probe(const Context& ctx, const Ref& ref) const {
  TW_TRY(ValidateRef(ref));
  TW_TRY(ctx.Err());
  if (root_.empty()) return Unavailable();
  Ops ops(root_);
  struct stat st;
  TW_ASSIGN_OR_RETURN(fileutil::UniqueFd fd, ops.OpenRaw(ref, &st));
  if (!ref.index_digest.empty()) TW_TRY(ops.ReadIndex(ctx, fd.get(), ref));
  ObjectWitness w;
  w.present = true;
  w.dev = st.st_dev;
  w.ino = st.st_ino;
  w.bytes = st.st_size;
  w.mod_time_nano = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  w.index_digest = ref.index_digest;
  return w;
}

Result<std::string> Store::ReadRange(const Context& ctx, int64_t offset, int64_t length, const Ref& ref) const {
  if (offset < 0 || length < 0) return Error::New("session content range must be non-negative");
  if (length > kReadRangeBudget) {
    return Errorf("session content range %d exceeds per-read budget %d", length, kReadRangeBudget);
  }
  if (offset > ref.bytes || ref.bytes - offset < length) {
    return Errorf("session content range [%d,%d) exceeds object size %d", offset, offset + length, ref.bytes);
  }
  TW_TRY(ValidateRef(ref));
  if (root_.empty()) return Unavailable();
  Ops ops(root_);
  TW_ASSIGN_OR_RETURN(fileutil::UniqueFd fd, ops.OpenRaw(ref, nullptr));
  if (!ref.index_digest.empty()) {
    TW_TRY(ops.VerifyRange(ctx, fd.get(), offset, length, ref));
  } else {
    TW_TRY(ops.VerifyOpenFile(ctx, fd.get(), ref));
  }
  if (length == 0) return std::string();
  std::string out(static_cast<size_t>(length), '\0');
  auto got = PreadFull(fd.get(), out.data(), out.size(), offset);
  if (!got.ok()) return Errorf("read session content %s range: %w", ref.digest, got.error());
  if (*got != out.size()) return Errorf("read session content %s range: %w", ref.digest, Error::New("unexpected EOF"));
  return out;
}

}  // namespace tw::sessioncontent
