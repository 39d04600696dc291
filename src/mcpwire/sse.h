#pragma once

// The reader of a server-sent event stream (text/event-stream), as MCP's
// streamable HTTP transport answers a request or streams the server's own
// messages: bytes in, complete events out, whatever the sizes of the reads.
// Lines end with CRLF, LF or a lone CR; a byte-order mark at the start is
// skipped; "data" lines of one event are joined with "\n"; comments and
// unknown fields are ignored; an event without data is not dispatched.
// An "id" line takes effect when its event ends (at the blank line that
// dispatches it, with or without data), so a stream cut inside an event
// leaves the last event id at the event before it, which a resumption then
// asks to be sent again; the last event id stays in force across events and
// across a reconnection. A "retry" line of digits only sets the
// reconnection time at once. Not thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tw::mcpwire {

struct SSEEvent {
  std::string type;  // the "event" field; "message" when the event named none
  std::string data;  // the "data" lines joined with "\n"
  std::string id;    // the last event id in force when it was dispatched
};

class SSEReader {
 public:
  // At most this many bytes in one line and in one event's data.
  static constexpr size_t kDefaultLimit = size_t{16} << 20;
  explicit SSEReader(size_t limit = kDefaultLimit) : limit_(limit) {}

  // Reads the next bytes of the stream and appends the events they
  // complete to out. Fails once a line or an event's data exceeds the
  // limit ("MCP event stream: event exceeds %d bytes"); every later Feed
  // fails with the same error.
  Error Feed(std::string_view bytes, std::vector<SSEEvent>& out);
  // A new connection of the same stream: what was not complete is dropped,
  // the last event id is kept.
  void StartOver();
  // The id of the last event that ended, as a resumption names it.
  const std::string& LastEventID() const { return last_id_; }
  // The reconnection time the stream set, in milliseconds (a larger value
  // counts as kMaxRetryMillis); -1 while it set none. Kept across a
  // reconnection.
  static constexpr int64_t kMaxRetryMillis = int64_t{1} << 31;
  int64_t RetryMillis() const { return retry_ms_; }

 private:
  Error Line(std::string_view line, std::vector<SSEEvent>& out);

  size_t limit_;
  std::string line_;  // the current line, not yet ended
  std::string data_;
  std::string type_;
  std::string id_buffer_;  // the id lines of the event being read
  std::string last_id_;
  int64_t retry_ms_ = -1;
  bool started_ = false;    // past the optional byte-order mark
  bool after_cr_ = false;   // the last byte was a CR: an LF right after it ends nothing
  bool have_data_ = false;  // a "data" field was seen in this event
  Error failed_;
};

}  // namespace tw::mcpwire
