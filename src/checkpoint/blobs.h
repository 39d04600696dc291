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
  // Stores data under its digest; an intact copy is not written again.
  Result<std::string> Put(std::string_view data);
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
};

}  // namespace tw::checkpoint
