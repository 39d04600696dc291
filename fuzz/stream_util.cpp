/*
 * Feeds a response body to the stream scanner in randomly sized reads, and records decoded chunks
 * while checking each one it accepts.
 */
#include "stream_util.h"

#include <cstring>

#include "provider/stream_interrupt.h"

namespace tw::fuzz {

std::vector<std::string> BodyLines(Rng& rng, std::string_view body) {
  size_t at = 0;
  provider::StreamScanner scanner([&](char* buf, size_t n) -> Result<size_t> {
    // The 1 + keeps a read from coming back empty while body bytes remain and n is not zero; at
    // the end it gives 0.
    const size_t want = std::min({n, body.size() - at, 1 + rng.Below(64)});
    std::memcpy(buf, body.data() + at, want);
    at += want;
    return want;
  });
  std::vector<std::string> lines;
  while (scanner.Scan()) lines.emplace_back(scanner.line());
  return lines;
}

bool ChunkLog::Emit(provider::Chunk chunk) {
  // As the chunk writer of a real stream: nothing after the terminal chunk.
  if (terminated_) return false;
  TW_FUZZ_CHECK(ValidUTF8(chunk.text), "chunk text is not valid UTF-8: " + Show(chunk.text));
  if (chunk.tool_call) {
    TW_FUZZ_CHECK(ValidUTF8(chunk.tool_call->name), "tool name is not valid UTF-8");
    TW_FUZZ_CHECK(ValidUTF8(chunk.tool_call->arguments.view()), "tool arguments are not valid UTF-8");
  }
  // The terminal chunk is itself stored and answered with true; only later ones get false,
  // unchecked.
  if (provider::IsTerminal(chunk)) terminated_ = true;
  if (chunk.type == provider::ChunkError) TW_FUZZ_CHECK(static_cast<bool>(chunk.err), "an error chunk without error");
  chunks_.push_back(std::move(chunk));
  return true;
}

}  // namespace tw::fuzz
