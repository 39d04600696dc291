// The event-stream reader under MCP's streamable HTTP transport: whatever
// the sizes of the reads, it gives the same events (and the same failure)
// as one read of the whole stream; an event's data holds no line-ending
// byte but the "\n" that joins its lines, and every event has a type.

#include "fuzz.h"
#include "mcpwire/sse.h"

namespace tw::fuzz {
namespace {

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
}

}  // namespace
}  // namespace tw::fuzz
