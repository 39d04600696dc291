#pragma once

// Single fields of a stored message read as raw JSON text in byte ranges, so
// that a front end can show a long body piece by piece. A range never ends
// inside a UTF-8 character or between a backslash and the character it
// escapes, and every range with data advances.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace tw::session {

extern const Error ErrMessageNoSuchField;  // "session: message has no such field"

inline constexpr int64_t kMessageFieldRangeBytes = 262144;
inline constexpr int64_t kMessageFieldBodyBudget = 8388608;

// The JSON text of one top-level member of a message record, exactly as
// stored (a string keeps its quotes and escapes); "canonicalMessage" is the
// whole record. Fails with "session: canonical message is not a JSON object"
// and ErrMessageNoSuchField (matched case-sensitively).
Result<std::string> extractMessageField(std::string_view record, std::string_view field);

// The byte range [offset, end) of a field's text of `total` bytes that one
// read returns for a limit (capped at 262144 bytes). An offset at or past
// the end gives an empty range. When the limit is smaller than the character
// or escape pair at the offset, the range is widened to hold it whole.
struct FieldRange {
  int64_t begin = 0;
  int64_t end = 0;
};
FieldRange messageFieldRange(std::string_view text, int64_t offset, int64_t limit);

struct MessageFieldPage {
  std::string status;  // "ready", "preparing" or "not_found"
  std::string message_id;
  int version = 0;
  std::string field;
  int64_t total_bytes = 0;
  int64_t offset = 0;
  std::string data;  // raw bytes; base64 (standard, padded) in JSON
  int64_t next_offset = 0;
  std::string encoding;
};
void WriteJson(json::Writer& w, const MessageFieldPage& p);

// Fills total_bytes, data and next_offset of page from the field's text.
void fillMessageFieldPage(MessageFieldPage& page, std::string_view text, int64_t offset, int64_t limit);

}  // namespace tw::session
