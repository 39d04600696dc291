#pragma once

// The binary frame of the Feishu/Lark event connection: a protocol-buffers
// message of nine fields carried in each WebSocket binary message, encoded
// and decoded here by hand (varints, length-delimited fields), with no
// protocol-buffers library.
//
//   1 SeqID uint64, 2 LogID uint64, 3 service int32, 4 method int32,
//   5 headers (repeated {1 key, 2 value}), 6 payload_encoding,
//   7 payload_type, 8 payload (bytes), 9 LogIDNew

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tw::desktop::botchannels {

// Frame methods.
inline constexpr int32_t kFrameControl = 0;
inline constexpr int32_t kFrameData = 1;

struct Frame {
  uint64_t seq_id = 0;
  uint64_t log_id = 0;
  int32_t service = 0;
  int32_t method = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_encoding;
  std::string payload_type;
  std::string payload;
  std::string log_id_new;

  // The value of the last header named key, or "".
  std::string Header(std::string_view key) const;
  // Replaces every header named key with one of this value.
  void SetHeader(std::string_view key, std::string_view value);

  friend bool operator==(const Frame&, const Frame&) = default;
};

std::string EncodeFrame(const Frame& f);
// Fails with "invalid event frame" for anything that is not such a message
// (a truncated varint or field, a wire type it does not use, a header that
// is not a message of text fields). Unknown fields are skipped.
Result<Frame> DecodeFrame(std::string_view data);

}  // namespace tw::desktop::botchannels
