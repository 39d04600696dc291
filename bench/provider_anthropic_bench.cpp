// Parsing speed of a messages-interface event stream held in memory: the
// line scanner and the decoder, as the reading task runs them, without the
// network. Reports bytes/s of SSE and chunks/s.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "provider/anthropic/stream.h"
#include "provider/stream_interrupt.h"

namespace {

using tw::provider::Chunk;
using tw::provider::StreamScanner;
using tw::provider::anthropic::StreamDecoder;

// About `target` bytes of a realistic response: text deltas, a thinking
// block, and tool calls whose arguments arrive as JSON fragments.
std::string MakeStream(size_t target) {
  // The blank line made by the two newlines is what ends a server-sent event, so every event built
  // here finishes with one.
  std::string s =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":1200,"
      "\"cache_read_input_tokens\":800,\"output_tokens\":1}}}\n\n";
  int index = 0;
  // The size is tested only between rounds, so a round is never cut short and the result runs past
  // `target` by up to one round and the closing events.
  while (s.size() < target) {
    s += "data: {\"type\":\"content_block_start\",\"index\":" + std::to_string(index) +
         ",\"content_block\":{\"type\":\"thinking\",\"thinking\":\"\"}}\n\n";
    for (int i = 0; i < 20; ++i) {
      s += "data: {\"type\":\"content_block_delta\",\"index\":" + std::to_string(index) +
           ",\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"considering the next step of the plan \"}}\n\n";
    }
    s += "data: {\"type\":\"content_block_stop\",\"index\":" + std::to_string(index++) + "}\n\n";
    for (int i = 0; i < 40; ++i) {
      s +=
          "data: {\"type\":\"content_block_delta\",\"index\":" + std::to_string(index) +
          ",\"delta\":{\"type\":\"text_delta\",\"text\":\"Some answer text with \\\"quotes\\\" and more words. \"}}\n\n";
    }
    // The text deltas have no stop event to carry the increment, so the index moves on here. The
    // first round uses 0 for thinking, 1 for text and 2 for the tool call, and the next starts at
    // 3.
    ++index;
    s += "data: {\"type\":\"content_block_start\",\"index\":" + std::to_string(index) +
         ",\"content_block\":{\"type\":\"tool_use\",\"id\":\"toolu_1\",\"name\":\"edit_file\"}}\n\n";
    for (int i = 0; i < 30; ++i) {
      s += "data: {\"type\":\"content_block_delta\",\"index\":" + std::to_string(index) +
           ",\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"old\\\": \\\"line of code\\\", \"}}\n\n";
    }
    s += "data: {\"type\":\"content_block_stop\",\"index\":" + std::to_string(index++) + "}\n\n";
  }
  s +=
      "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":900}}\n\n";
  s += "data: {\"type\":\"message_stop\"}\n\n";
  return s;
}

void BM_AnthropicStreamParse(benchmark::State& state) {
  // The shift turns MiB into bytes: 50 becomes 52,428,800. The text is built once, outside the
  // timing, and only read by the iterations.
  const std::string stream = MakeStream(static_cast<size_t>(state.range(0)) << 20);
  int64_t chunks = 0;
  for (auto _ : state) {
    size_t pos = 0;
    // Stands in for the network read: hands out at most n bytes from `pos` on, and 0 once the text
    // is used up. It holds `pos` by reference, so `pos` must be declared before the scanner and
    // start at 0 for each pass.
    StreamScanner scanner([&](char* buf, size_t n) -> tw::Result<size_t> {
      size_t take = std::min(n, stream.size() - pos);
      std::memcpy(buf, stream.data() + pos, take);
      pos += take;
      return take;
    });
    StreamDecoder decoder("claude", true);
    const tw::provider::anthropic::Emit emit = [&chunks](Chunk) {
      ++chunks;
      return true;
    };
    while (scanner.Scan()) {
      if (decoder.Line(scanner.line(), emit) != StreamDecoder::Next::kRead) break;
    }
    decoder.Finish(emit, 0);
  }
  // Counts the whole stream for each iteration, which holds as long as the decoder does not stop
  // before the last event.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
  // `chunks` adds up over all iterations, and kIsRate divides that total by the measured time.
  state.counters["chunks/s"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AnthropicStreamParse)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
