#pragma once

// Content-addressed file images of rewind transactions: each image is stored
// once under the SHA-256 of its bytes at "<ab>/<cd>/<digest>" beneath the
// blob directory, and every read verifies the bytes against their name.

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::checkpoint {

class FlushBatch;

// Lower-case hex SHA-256 of data (64 characters).
std::string Digest(std::string_view data);
// Exactly 64 characters of 0-9 and a-f.
bool validBlobRef(std::string_view ref);

class BlobStore {
 public:
  // Nothing is created on disk until the first Put. An empty dir is a store
  // that has nothing and accepts nothing.
  explicit BlobStore(std::string dir) : dir_(std::move(dir)) {}

  const std::string& Dir() const { return dir_; }
  // Stores data under its digest; an intact copy is not written again. With
  // a batch the blob is not flushed but added to it, to be flushed by the
  // caller before anything refers to it.
  Result<std::string> Put(std::string_view data, FlushBatch* batch = nullptr);
  // The verified bytes of a blob.
  Result<std::string> Get(std::string_view ref) const;
  bool Has(std::string_view ref) const;
  // Removes a blob; an invalid or missing one is no error.
  Error Remove(std::string_view ref) const;
  // Removes every blob not in keep; directories and foreign files stay.
  Error Prune(const std::set<std::string>& keep);
  // Total bytes of all files beneath the blob directory.
  Result<int64_t> Size() const;

 private:
  std::string pathOf(std::string_view ref) const;

  std::string dir_;
  std::mutex mu_;  // serialises Put and Prune
  // Blobs written so far, and the count and keep set of the last complete
  // prune: a prune that keeps at least as much with no blob written since
  // has nothing to remove and skips the walk.
  uint64_t puts_ = 0;
  uint64_t pruned_puts_ = 0;
  bool pruned_ = false;
  std::set<std::string> pruned_keep_;
};

}  // namespace tw::checkpoint
