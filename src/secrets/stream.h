#pragma once

// Stream: a writer that masks secrets in text that arrives in pieces (a
// child's standard error, job output, streamed model text), so that a secret
// split across two writes is still found.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "secrets/mask.h"

namespace tw::secrets {

class Stream {
 public:
  // Receives masked text. Called with the stream's lock held.
  using Writer = std::function<Error(std::string_view)>;

  explicit Stream(Writer out) : out_(std::move(out)) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Masks and writes everything that can be decided now and holds back the
  // rest: a possible beginning of a secret at the end, a complete short
  // secret at the end (its right boundary is still open) or right before a
  // possible longer secret (whose placeholder would give it a boundary), and
  // any complete occurrence that the cut would split. The written pieces
  // together read as the whole text masked at once. Returns data.size() on success, also
  // when bytes are held. When the writer fails the error is returned and
  // this call's bytes are dropped (what was held before stays held).
  // Asks Masker() for the current mask at every call.
  Result<size_t> Write(std::string_view data);
  // Masks and writes everything held, treating the end as a word boundary.
  // The held bytes are gone afterwards even when the writer fails.
  Error Flush();

  // As Write and Flush with a mask the caller already holds.
  Result<size_t> WriteWith(const Mask& mask, std::string_view data);
  Error FlushWith(const Mask& mask);

  // Bytes currently held back (for tests).
  std::string Held() const;

 private:
  mutable std::mutex mu_;  // serialises writes; guards held_ and left_
  Writer out_;
  std::string held_;
  // The last byte passed to out_ (before masking), as the next piece's
  // short values see it.
  Mask::Edge left_;
};

}  // namespace tw::secrets
