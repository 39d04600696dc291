// The responses stream decoder: any body gives valid chunks; a data line
// whose payload is not JSON is skipped without a chunk; a terminal event or
// "[DONE]" leads to the end phase, which rebuilds the assistant message or
// resets, and ends with a done chunk; a failed response ends with its error
// chunk.

#include "base/context.h"
#include "base/json.h"
#include "base/strings.h"
#include "fuzz.h"
#include "provider/responses/stream.h"
#include "stream_util.h"

namespace tw::fuzz {
namespace {

using provider::responses::StreamDecoder;

TW_FUZZ_TARGET(responses) {
  const std::string_view body = in.Text();
  Rng rng(body);
  const std::vector<std::string> lines = BodyLines(rng, body);
  ChunkLog log;
  provider::responses::DecoderOptions options;
  options.native_search = (rng.Next() & 1) != 0;
  options.has_key = true;
  StreamDecoder decoder(Background(), options);
  StreamDecoder::Next last = StreamDecoder::Next::kRead;
  for (const std::string& line : lines) {
    const size_t before = log.chunks().size();
    last = decoder.Line(line, log.Emitter());
    if (HasPrefix(line, "data:")) {
      const std::string_view payload = TrimSpace(std::string_view(line).substr(5));
      if (payload != "[DONE]" && !json::Valid(payload)) {
        TW_FUZZ_CHECK(last == StreamDecoder::Next::kRead, "a payload that is not JSON ended the stream");
        TW_FUZZ_CHECK_EQ(log.chunks().size(), before, "a payload that is not JSON gave chunks");
      }
    }
    if (last == StreamDecoder::Next::kEnd) {
      TW_FUZZ_CHECK(log.terminated(), "the decoder ended without a terminal chunk");
    } else if (last == StreamDecoder::Next::kRead || !decoder.failed()) {
      TW_FUZZ_CHECK(!log.terminated(), "a terminal chunk while the stream goes on");
    } else {
      TW_FUZZ_CHECK(log.terminated() && log.chunks().back().type == provider::ChunkError, "a failure without error");
    }
    if (last != StreamDecoder::Next::kRead) break;
  }
  if (last != StreamDecoder::Next::kTerminal) return;
  int outcomes = 0;
  const bool delivered = decoder.EndTerminal(
      log.Emitter(), [&](const std::string&, const provider::Message&) { ++outcomes; }, [&] { ++outcomes; });
  if (decoder.failed()) return;
  TW_FUZZ_CHECK(delivered, "EndTerminal could not deliver to a consumer that takes everything");
  TW_FUZZ_CHECK_EQ(outcomes, 1, "the end phase must either record the response or reset");
  TW_FUZZ_CHECK(log.terminated() && log.chunks().back().type == provider::ChunkDone, "no done chunk at the end");
}

}  // namespace
}  // namespace tw::fuzz
