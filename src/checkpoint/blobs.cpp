/*
 * Keeps blobs as files named by the SHA-256 of their content. Put writes a blob unless an intact
 * copy exists, Get checks the content against the name on each read, and Prune removes blobs
 * outside a keep set. Put and Prune share a mutex and a count of writes, which tells Prune whether
 * its last pass still holds. With an empty directory Put and Get fail, while Remove, Prune and
 * Size succeed and do nothing.
 */
#include "checkpoint/blobs.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/path.h"
#include "checkpoint/confined.h"
#include "fileutil/atomic_write.h"

namespace tw::checkpoint {
namespace {

const char kUnavailable[] = "blob store unavailable";

Result<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ErrnoError("open", path, errno == 0 ? ENOENT : errno);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return ErrnoError("read", path, EIO);
  return data;
}

Error mkdirAll(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return ErrnoError("mkdir", dir, ec.value());
  return Error();
}

}  // namespace

std::string Digest(std::string_view data) {
  return Sha256Hex(data);
}

// Only lowercase hex passes, so a valid ref can hold no slash or dot when it becomes part of a
// path.
bool validBlobRef(std::string_view ref) {
  if (ref.size() != 64) return false;
  for (char c : ref)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Spreads the blobs over two levels of folders: "ab12…" lies at ab/12/ab12….
std::string BlobStore::pathOf(std::string_view ref) const {
  return JoinPath(dir_, ref.substr(0, 2), ref.substr(2, 2), ref);
}

Result<std::string> BlobStore::Put(std::string_view data, FlushBatch* batch) {
  if (dir_.empty()) return Error::New(kUnavailable);
  std::string ref = Digest(data);
  std::string path = pathOf(ref);
  std::lock_guard l(mu_);
  struct stat st;
  // The size is compared first to spare a read; the digest then catches a damaged file of the same
  // size, which is written anew.
  if (::stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == data.size()) {
    auto have = readWhole(path);
    if (have.ok() && Digest(*have) == ref) {
      // An earlier unflushed write of the same blob may not be durable yet.
      if (batch) batch->Add(path);
      return ref;
    }
  }
  TW_TRY(mkdirAll(dir_));
  // Raised before the write, so even a failed one makes the next Prune walk again.
  puts_++;
  Error e =
      batch ? fileutil::ReplaceDisposableFile(path, data, 0644) : fileutil::AtomicWriteFileStrict(path, data, 0644);
  if (e) return Errorf("write blob %s: %w", ref, e);
  if (batch) batch->Add(path);
  return ref;
}

Result<std::string> BlobStore::Get(std::string_view ref) const {
  if (dir_.empty()) return Error::New(kUnavailable);
  if (!validBlobRef(ref)) return Errorf("invalid blob ref %q", ref);
  TW_ASSIGN_OR_RETURN(std::string data, readWhole(pathOf(ref)));
  std::string got = Digest(data);
  if (got != ref) return Errorf("blob %s failed content-address verification: got %s", ref, got);
  return data;
}

// Reads and verifies the whole blob, so a damaged one counts as absent.
bool BlobStore::Has(std::string_view ref) const {
  return validBlobRef(ref) && Get(ref).ok();
}

Error BlobStore::Remove(std::string_view ref) const {
  if (dir_.empty() || !validBlobRef(ref)) return Error();
  std::string path = pathOf(ref);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove", path, errno);
  return Error();
}

Error BlobStore::Prune(const std::set<std::string>& keep) {
  if (dir_.empty()) return Error();
  std::lock_guard l(mu_);
  // Skips the walk when nothing was put since the last one and keep holds all that was kept then.
  // After {a, b}, the set {a, b, c} removes nothing more, but {a} needs a walk.
  if (pruned_ && pruned_puts_ == puts_ &&
      std::includes(keep.begin(), keep.end(), pruned_keep_.begin(), pruned_keep_.end()))
    return Error();
  const uint64_t puts = puts_;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(dir_, ec), end;
  if (ec) return ec == std::errc::no_such_file_or_directory ? Error() : ErrnoError("walk", dir_, ec.value());
  for (; it != end; it.increment(ec)) {
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) continue;
      return ErrnoError("walk", dir_, ec.value());
    }
    std::error_code tec;
    if (it->is_directory(tec)) continue;
    std::string name = it->path().filename().string();
    if (!validBlobRef(name) || keep.count(name)) continue;
    std::string p = it->path().string();
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove", p, errno);
  }
  // A failed increment turns the iterator into the end, so the error is seen only after the loop.
  if (ec && ec != std::errc::no_such_file_or_directory) return ErrnoError("walk", dir_, ec.value());
  // Recorded only after a complete walk, so a failed one is not taken as done.
  pruned_ = true;
  pruned_puts_ = puts;
  pruned_keep_ = keep;
  return Error();
}

Result<int64_t> BlobStore::Size() const {
  if (dir_.empty()) return int64_t{0};
  int64_t sum = 0;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(dir_, ec), end;
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return int64_t{0};
    return ErrnoError("walk", dir_, ec.value());
  }
  for (; it != end; it.increment(ec)) {
    if (ec) return ErrnoError("walk", dir_, ec.value());
    std::error_code tec;
    if (it->is_directory(tec)) continue;
    auto sz = it->file_size(tec);
    // A file whose size cannot be read is left out of the sum.
    if (!tec) sum += static_cast<int64_t>(sz);
  }
  if (ec) return ErrnoError("walk", dir_, ec.value());
  return sum;
}

}  // namespace tw::checkpoint
