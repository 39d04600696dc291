// The event-stream reader under MCP's streamable HTTP transport: whatever
// the sizes of the reads, it gives the same events (and the same failure)
// as one read of the whole stream; an event's data holds no line-ending
// byte but the "\n" that joins its lines, and every event has a type; and
// the events, the last event id and the reconnection time are those of the
// event-stream interpretation written plainly below (ids take effect when
// their event ends, "retry" takes digits only).

#include <algorithm>

#include "fuzz.h"
#include "mcpwire/sse.h"

namespace tw::fuzz {
namespace {

struct plainStream {
  std::vector<mcpwire::SSEEvent> events;
  std::string last_id;
  int64_t retry = -1;
};

plainStream interpret(std::string_view body) {
  plainStream out;
  if (body.starts_with("\xef\xbb\xbf")) body.remove_prefix(3);
  std::string data, type, id_buffer;
  bool have_data = false;
  while (true) {
    const size_t end = body.find_first_of("\r\n");
    if (end == std::string_view::npos) break;  // a line never ended is dropped
    const std::string_view line = body.substr(0, end);
    body.remove_prefix(end + (body.substr(end, 2) == "\r\n" ? 2 : 1));
    if (line.empty()) {
      out.last_id = id_buffer;
      if (have_data) {
        if (!data.empty() && data.back() == '\n') data.pop_back();
        out.events.push_back({type.empty() ? "message" : type, data, out.last_id});
      }
      data.clear();
      type.clear();
      have_data = false;
      continue;
    }
    if (line.front() == ':') continue;
    const size_t colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (field == "data") {
      data.append(value);
      data += '\n';
      have_data = true;
    } else if (field == "event") {
      type = std::string(value);
    } else if (field == "id" && value.find('\0') == std::string_view::npos) {
      id_buffer = std::string(value);
    } else if (field == "retry" && !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos) {
      int64_t ms = 0;
      for (char c : value) ms = std::min<int64_t>(ms * 10 + (c - '0'), mcpwire::SSEReader::kMaxRetryMillis);
      out.retry = ms;
    }
  }
  return out;
}

TW_FUZZ_TARGET(mcp_sse) {
  const std::string_view body = in.Text();
  Rng rng(body);
  const size_t limit = 64 + rng.Below(4096);

  mcpwire::SSEReader whole(limit);
  std::vector<mcpwire::SSEEvent> want;
  const Error want_err = whole.Feed(body, want);

  mcpwire::SSEReader pieces(limit);
  std::vector<mcpwire::SSEEvent> got;
  Error got_err;
  for (size_t at = 0; at < body.size() && !got_err;) {
    const size_t n = std::min(body.size() - at, 1 + rng.Below(rng.Next() & 1 ? 4 : 512));
    got_err = pieces.Feed(body.substr(at, n), got);
    at += n;
  }
  TW_FUZZ_CHECK_EQ(static_cast<bool>(got_err), static_cast<bool>(want_err), "failure depends on the reads");
  if (want_err) return;
  TW_FUZZ_CHECK_EQ(got.size(), want.size(), "number of events");
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    TW_FUZZ_CHECK_EQ(got[i].type, want[i].type, "event type");
    TW_FUZZ_CHECK_EQ(got[i].data, want[i].data, "event data");
    TW_FUZZ_CHECK_EQ(got[i].id, want[i].id, "event id");
    TW_FUZZ_CHECK(!got[i].type.empty(), "event without a type");
    TW_FUZZ_CHECK(got[i].data.find('\r') == std::string::npos, "carriage return in data");
    TW_FUZZ_CHECK(got[i].data.size() <= limit, "data beyond the limit");
  }
  TW_FUZZ_CHECK_EQ(pieces.LastEventID(), whole.LastEventID(), "last event id");
  TW_FUZZ_CHECK_EQ(pieces.RetryMillis(), whole.RetryMillis(), "reconnection time");

  const plainStream plain = interpret(body);
  TW_FUZZ_CHECK_EQ(want.size(), plain.events.size(), "number of events against the plain reading");
  for (size_t i = 0; i < std::min(want.size(), plain.events.size()); ++i) {
    TW_FUZZ_CHECK_EQ(want[i].type, plain.events[i].type, "event type against the plain reading");
    TW_FUZZ_CHECK_EQ(want[i].data, plain.events[i].data, "event data against the plain reading");
    TW_FUZZ_CHECK_EQ(want[i].id, plain.events[i].id, "event id against the plain reading");
  }
  TW_FUZZ_CHECK_EQ(whole.LastEventID(), plain.last_id, "last event id against the plain reading");
  TW_FUZZ_CHECK_EQ(whole.RetryMillis(), plain.retry, "reconnection time against the plain reading");
}

}  // namespace
}  // namespace tw::fuzz
