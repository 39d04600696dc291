#pragma once

// A small streaming ZIP writer: entries are Deflate-compressed as their
// bytes arrive and go straight to the sink, so memory stays bounded by the
// compressor's window whatever the size of an entry. Each entry carries a
// data descriptor after its data (sizes and CRC-32 are known only then);
// the central directory is written by Close. No ZIP64: an archive or entry
// beyond 4 GiB, or more than 65535 entries, is an error.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tw::ziputil {

// How one entry is stamped: with the writer's time and as a regular file
// with permission 0600, or without either (zero DOS time, no attributes).
struct EntryOptions {
  bool stamp_time = true;
  bool unix_mode = true;
};

class Writer {
 public:
  // The sink receives the archive's bytes in order; an error from it ends
  // the archive (every later call fails with it).
  using Sink = std::function<Error(std::string_view)>;
  // mtime: the Unix time stamped on every entry (as local DOS time in UTC).
  Writer(Sink sink, int64_t mtime_unix);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Starts an entry (finishing the one before). name: a relative path with
  // "/" separators, not empty, no ".." element, no leading "/".
  Error Begin(std::string_view name, EntryOptions options = {});
  // Appends bytes to the current entry.
  Error Write(std::string_view data);
  // Finishes the last entry and writes the central directory. Idempotent.
  Error Close();

 private:
  struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint64_t compressed = 0, size = 0, offset = 0;
    EntryOptions options;
  };
  Error emit(std::string_view bytes);
  Error deflateSome(std::string_view data, bool finish);
  Error finishEntry();

  Sink sink_;
  uint16_t dos_time_ = 0, dos_date_ = 0;
  uint64_t offset_ = 0;
  std::vector<Entry> entries_;
  bool open_ = false, closed_ = false;
  Error err_;
  struct Deflater;
  std::unique_ptr<Deflater> z_;
};

}  // namespace tw::ziputil
