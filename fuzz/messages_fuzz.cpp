// The messages stream decoder: any body gives valid chunks; a data line
// whose payload is not JSON is skipped without a chunk, or, when it may have
// carried the answer's end, ends the stream with a decode failure that keeps
// the payload; an error event ends it with an error; otherwise the finish
// ends with one done chunk.

#include "base/json.h"
#include "base/strings.h"
#include "fuzz.h"
#include "provider/anthropic/stream.h"
#include "stream_util.h"

namespace tw::fuzz {
namespace {

using provider::anthropic::StreamDecoder;

TW_FUZZ_TARGET(messages) {
  const std::string_view body = in.Text();
  Rng rng(body);
  const std::vector<std::string> lines = BodyLines(rng, body);
  ChunkLog log;
  StreamDecoder decoder("fuzz", (rng.Next() & 1) != 0);
  StreamDecoder::Next last = StreamDecoder::Next::kRead;
  for (const std::string& line : lines) {
    const std::string_view trimmed = TrimSpace(line);
    std::string_view payload;
    const bool data = HasPrefix(trimmed, "data:");
    if (data) payload = TrimSpace(trimmed.substr(5));
    const size_t before = log.chunks().size();
    last = decoder.Line(line, log.Emitter());
    if (data && !payload.empty() && !json::Valid(payload)) {
      TW_FUZZ_CHECK(last == StreamDecoder::Next::kRead || last == StreamDecoder::Next::kDecodeFailed,
                    "a payload that is not JSON was accepted");
      TW_FUZZ_CHECK_EQ(log.chunks().size(), before, "a payload that is not JSON gave chunks");
    }
    if (last == StreamDecoder::Next::kDecodeFailed) {
      TW_FUZZ_CHECK(static_cast<bool>(decoder.decode_error()), "a decode failure without an error");
      TW_FUZZ_CHECK_EQ(decoder.failed_payload(), std::string(payload), "the failed payload");
    }
    if (last == StreamDecoder::Next::kFailed) TW_FUZZ_CHECK(static_cast<bool>(decoder.failure()), "no failure");
    if (last != StreamDecoder::Next::kRead) break;
  }
  TW_FUZZ_CHECK(!log.terminated(), "a terminal chunk before the finish");
  if (last == StreamDecoder::Next::kRead || last == StreamDecoder::Next::kFinish) {
    TW_FUZZ_CHECK(decoder.Finish(log.Emitter(), 1), "Finish could not deliver to a consumer that takes everything");
    TW_FUZZ_CHECK(log.terminated() && log.chunks().back().type == provider::ChunkDone, "no done chunk at the end");
    const provider::Usage usage = decoder.UsageRecord();
    (void)usage;
  }
}

}  // namespace
}  // namespace tw::fuzz
