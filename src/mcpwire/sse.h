#pragma once

// The reader of a server-sent event stream (text/event-stream), as MCP's
// streamable HTTP transport answers a request or streams the server's own
// messages: bytes in, complete events out, whatever the sizes of the reads.
// Lines end with CRLF, LF or a lone CR; a byte-order mark at the start is
// skipped; "data" lines of one event are joined with "\n"; comments and
// unknown fields are ignored; an event without data is not dispatched; the
// last event id stays in force across events and across a reconnection.
// Not thread-safe.

#include <cstddef>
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
  const std::string& LastEventID() const { return last_id_; }

 private:
  Error Line(std::string_view line, std::vector<SSEEvent>& out);

  size_t limit_;
  std::string line_;  // the current line, not yet ended
  std::string data_;
  std::string type_;
  std::string last_id_;
  bool started_ = false;    // past the optional byte-order mark
  bool after_cr_ = false;   // the last byte was a CR: an LF right after it ends nothing
  bool have_data_ = false;  // a "data" field was seen in this event
  Error failed_;
};

}  // namespace tw::mcpwire
