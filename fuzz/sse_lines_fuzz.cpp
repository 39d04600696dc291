// The line scanner the adapters read server-sent events with: whatever the
// sizes of the reads, it returns the lines of the body split at "\n" with a
// "\r" before it dropped, the last line also without "\n", and it ends with
// "stream line too long" exactly at the first line longer than its limit.

#include <cstring>

#include "fuzz.h"
#include "provider/stream_interrupt.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(sse_lines) {
  const std::string_view body = in.Text();
  Rng rng(body);
  const size_t max_line = (rng.Next() & 1) ? provider::StreamScanner::kDefaultMaxLine : 1 + rng.Below(80);

  std::vector<std::string> want;
  bool want_too_long = false;
  for (size_t at = 0; at < body.size();) {
    const size_t nl = body.find('\n', at);
    const size_t end = nl == std::string_view::npos ? body.size() : nl;
    if (end - at > max_line) {
      want_too_long = true;
      break;
    }
    std::string_view line = body.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    want.emplace_back(line);
    at = nl == std::string_view::npos ? body.size() : nl + 1;
  }

  size_t at = 0;
  provider::StreamScanner scanner(
      [&](char* buf, size_t n) -> Result<size_t> {
        const size_t got = std::min({n, body.size() - at, 1 + rng.Below(rng.Next() & 1 ? 8 : 4096)});
        std::memcpy(buf, body.data() + at, got);
        at += got;
        return got;
      },
      max_line);
  std::vector<std::string> got;
  while (scanner.Scan()) {
    got.emplace_back(scanner.line());
    const bool last = !want_too_long && at == body.size() && got.size() == want.size();
    if (last) TW_FUZZ_CHECK_EQ(scanner.unterminated(), !body.empty() && body.back() != '\n', "unterminated flag");
  }
  TW_FUZZ_CHECK_EQ(got.size(), want.size(), "number of lines");
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) TW_FUZZ_CHECK_EQ(got[i], want[i], "line text");
  TW_FUZZ_CHECK_EQ(static_cast<bool>(scanner.err()), want_too_long, "end of scan: " + scanner.err().Message());
  if (want_too_long) TW_FUZZ_CHECK_EQ(scanner.err().Message(), std::string("stream line too long"), "error text");
}

}  // namespace
}  // namespace tw::fuzz
