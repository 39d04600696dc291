#pragma once

// A small owner of the Zstandard contexts that the session log uses. One
// compressor or decompressor per encode or scan call, or one kept by a
// writer across its appends; neither is thread-safe.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::session {

// Fastest level, 1 MiB window (log 20), content checksum on, no workers.
// Its context's large buffers are mapped on their own (base/mapped_memory.h).
class Compressor {
 public:
  static Result<Compressor> New();
  Compressor(Compressor&&) noexcept;
  Compressor& operator=(Compressor&&) noexcept;
  ~Compressor();

  // One complete Zstandard frame holding `data`.
  Result<std::string> Compress(std::string_view data);

 private:
  struct State;
  explicit Compressor(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

// Decoding limited to a 1 MiB window and to 8 MiB of output.
class Decompressor {
 public:
  static Result<Decompressor> New();
  Decompressor(Decompressor&&) noexcept;
  Decompressor& operator=(Decompressor&&) noexcept;
  ~Decompressor();

  // The content of the one frame `data`, at most `max_out` bytes: a frame
  // that would produce more fails without allocating for it, as do trailing
  // bytes and a truncated frame. `max_out` itself is capped at 8 MiB.
  // With `checksum_mismatch`, a frame that decodes whole but whose content
  // checksum differs is returned all the same, and the checksum error is put
  // there (it is left alone otherwise).
  Result<std::string> Decompress(std::string_view data, size_t max_out, Error* checksum_mismatch = nullptr);

 private:
  struct State;
  explicit Decompressor(std::unique_ptr<State> s);
  // Fails with the library's error; `code` then holds its code.
  Result<std::string> DecodeFrame(std::string_view data, size_t max_out, size_t* code);
  std::unique_ptr<State> state_;
};

}  // namespace tw::session
