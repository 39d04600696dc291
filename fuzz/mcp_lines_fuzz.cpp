// The line reader under an MCP session's stdio stream: whatever the sizes
// of the reads, it returns exactly the complete lines of the stream, split
// at "\n" with a "\r" before it dropped, and keeps the unterminated rest.

#include <cstring>

#include "fuzz.h"
#include "mcpwire/conn.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(mcp_lines) {
  const std::string_view body = in.Text();
  Rng rng(body);

  std::vector<std::string> want;
  size_t rest = 0;
  for (size_t at = 0; at < body.size();) {
    const size_t nl = body.find('\n', at);
    if (nl == std::string_view::npos) {
      rest = body.size() - at;
      break;
    }
    std::string_view line = body.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    want.emplace_back(line);
    at = nl + 1;
  }

  mcpwire::LineReader reader;
  std::vector<std::string> got;
  for (size_t at = 0; at < body.size();) {
    const size_t n = std::min(body.size() - at, 1 + rng.Below(rng.Next() & 1 ? 8 : 4096));
    if (rng.Next() & 1) {
      reader.Feed(body.substr(at, n));
    } else {
      const size_t room = n + rng.Below(64);
      std::memcpy(reader.Space(room), body.data() + at, n);
      reader.Commit(n);
    }
    at += n;
    while (std::optional<std::string_view> line = reader.Next()) got.emplace_back(*line);
  }
  TW_FUZZ_CHECK_EQ(got.size(), want.size(), "number of lines");
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) TW_FUZZ_CHECK_EQ(got[i], want[i], "line text");
  TW_FUZZ_CHECK_EQ(reader.Pending(), rest, "bytes after the last line");
}

}  // namespace
}  // namespace tw::fuzz
