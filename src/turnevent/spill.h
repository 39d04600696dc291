#pragma once

// A file without a name that holds texts the ledger keeps off its heap
// (large envelopes: a tool's whole output, a large diff): a file in memory
// where the system has them, else one in the cache directory. Texts are
// appended and read back by offset; a released text's space goes back,
// and the file starts again at zero once nothing is held.
// Not thread-safe (but for WriteAt): the ledger calls it under its lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tw::turnevent {

class SpillFile {
 public:
  // A file in memory, or failing that in dir; dir is made (mode 0700) when
  // it is missing and its parent exists. Null when dir is not a usable
  // directory or no file can be made.
  static std::unique_ptr<SpillFile> Open(const std::string& dir);
  ~SpillFile();

  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  // Writes text (the pieces joined) at the file's end; its offset, or
  // nothing when the write failed (nothing is then held for it).
  std::optional<uint64_t> Put(std::string_view text);
  std::optional<uint64_t> Put(std::span<const std::string_view> pieces);
  // Room for a text of size bytes at the file's end, held as Put holds a
  // text, for WriteAt to fill later; its offset.
  uint64_t Reserve(size_t size);
  // Writes the pieces joined at offset, into room from Reserve; false when
  // the write failed. Safe beside the other calls (it only writes inside
  // that room), unlike them.
  bool WriteAt(uint64_t offset, std::span<const std::string_view> pieces) const;
  // The size bytes at offset, or nothing when they cannot be read whole.
  std::optional<std::string> Get(uint64_t offset, size_t size) const;
  // Gives back the space of a text that Put wrote. Texts are released in
  // the order they were put.
  void Release(uint64_t offset, size_t size);

  // Bytes of texts held, and the file's allocated bytes.
  uint64_t HeldBytes() const { return held_; }
  uint64_t AllocatedBytes() const;

 private:
  explicit SpillFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  uint64_t end_ = 0;      // where the next text goes
  uint64_t punched_ = 0;  // the file's space before this has gone back
  uint64_t held_ = 0;     // bytes of texts not released
  size_t texts_ = 0;      // texts not released
};

}  // namespace tw::turnevent
