#pragma once

// Bounding a tool's output before the model sees it: over 32,768 bytes a
// head and a tail are kept around a recovery marker that names the stored
// complete result. Pure functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/crypto.h"

namespace tw::agent {

inline constexpr int64_t kToolOutputLimit = 32768;

// "tr-" + 24 hex digits: the first 12 bytes of SHA-256(call id, 0, result).
std::string toolResultRef(std::string_view call_id, std::string_view result);

// The same reference worked out piece by piece, as a result is produced:
// Update with the result's bytes in order; Ref then equals toolResultRef of
// the call id and all of them, and the hasher starts over for the same id.
class toolResultHasher {
 public:
  explicit toolResultHasher(std::string_view call_id);
  void Update(std::string_view piece) { h_.Update(piece); }
  std::string Ref();

 private:
  void start();
  std::string call_id_;
  Sha256Hasher h_;
};
// The marker between the kept head and tail of a cut output.
std::string toolOutputRecoveryMarker(std::string_view tool, std::string_view call_id, std::string_view ref,
                                     int64_t original_bytes, int64_t kept_bytes);
// The marker after the kept prefix of a cut read, with the next offset.
std::string toolOutputRecoveryMarkerAt(std::string_view tool, std::string_view call_id, std::string_view ref,
                                       int64_t original_bytes, int64_t kept_bytes, int64_t next_offset);
// (text for the model, note); the note is empty when nothing was cut. The
// marker names the output by toolResultRef(call id, output).
std::pair<std::string, std::string> truncateReadFileOutput(std::string_view output, std::string_view tool,
                                                           std::string_view call_id);
std::pair<std::string, std::string> truncateToolOutputFor(std::string_view output, std::string_view tool,
                                                          std::string_view call_id);
// The same with the marker's reference given: the reference of the stored
// complete result, kept from when it was produced, so that a large output is
// not hashed again here.
std::pair<std::string, std::string> truncateReadFileOutput(std::string_view output, std::string_view tool,
                                                           std::string_view call_id, std::string_view ref);
std::pair<std::string, std::string> truncateToolOutputFor(std::string_view output, std::string_view tool,
                                                          std::string_view call_id, std::string_view ref);

}  // namespace tw::agent
