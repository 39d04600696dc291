// The editor-facing server's input: whatever the sizes of the reads, the
// line reader returns exactly the lines of the stream, without their line
// terminators and the blanks around them (the unterminated rest at the
// end), and stops with the size error at the first line whose bytes so far
// pass the limit. Each line then decodes as a message or fails as a parse
// error, never both; a decoded message is a request, a notification, a
// response or an invalid request, and its id, params and result are each
// empty or one valid JSON value.

#include <algorithm>
#include <cstring>

#include "acp/conn.h"
#include "base/json.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

std::string trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  return std::string(line);
}

TW_FUZZ_TARGET(acp_inbound) {
  const std::string_view body = in.Text();
  Rng rng(body);
  const size_t limit = 1 + rng.Below(rng.Next() & 1 ? 64 : 4096);
  const size_t buffer = 1 + rng.Below(rng.Next() & 1 ? 16 : 70000);

  // What a plain split sees, up to the first line over the limit.
  std::vector<std::string> want;
  bool too_large = false;
  for (size_t at = 0; at < body.size();) {
    const size_t nl = body.find('\n', at);
    const size_t stop = nl == std::string_view::npos ? body.size() : nl + 1;
    const std::string_view line = body.substr(at, stop - at);
    if (line.size() > limit) {
      too_large = true;
      break;
    }
    want.push_back(trimmed(line));
    at = stop;
  }

  size_t at = 0;
  acp::internal::LineReader reader(
      [&](char* buf, size_t cap, size_t* got) {
        const size_t n = std::min({body.size() - at, cap, 1 + rng.Below(rng.Next() & 1 ? 8 : 70000)});
        std::memcpy(buf, body.data() + at, n);
        at += n;
        *got = n;
        return Error();
      },
      buffer, limit);
  std::vector<std::string> got;
  bool stopped = false;
  for (;;) {
    std::string line;
    const Error err = reader.ReadLine(line);
    if (Is(err, acp::kErrMessageTooLarge)) {
      stopped = true;
      break;
    }
    got.push_back(line);
    if (err) {
      TW_FUZZ_CHECK(Is(err, acp::internal::kErrEOF), "only the end of input or the size error");
      break;
    }
  }
  TW_FUZZ_CHECK(stopped == too_large, "the size error exactly when a line passes the limit");
  if (!stopped) {
    // The end of input comes with the unterminated rest, empty after a
    // final line feed.
    if (body.empty() || body.back() == '\n') {
      TW_FUZZ_CHECK(!got.empty() && got.back().empty(), "an empty rest after the last line feed");
      if (!got.empty()) got.pop_back();
    }
    TW_FUZZ_CHECK(got == want, "the lines of the stream");
  }

  for (const std::string& line : got) {
    if (line.empty()) continue;
    Result<acp::internal::Inbound> msg = acp::internal::DecodeInbound(line);
    TW_FUZZ_CHECK(msg.ok() || !msg.error().Message().empty(), "a parse failure without a text");
    if (!msg.ok()) continue;
    for (const std::string* raw : {&msg->id, &msg->params, &msg->result}) {
      TW_FUZZ_CHECK(raw->empty() || json::Valid(*raw), "raw members are valid JSON");
    }
  }
}

}  // namespace
}  // namespace tw::fuzz
