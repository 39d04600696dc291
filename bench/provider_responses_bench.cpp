// Parsing speed of a responses-interface event stream held in memory: the
// line scanner and the decoder, as the reading task runs them, without the
// network. Reports bytes/s of SSE and chunks/s.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "provider/responses/stream.h"
#include "provider/stream_interrupt.h"

namespace {

using tw::provider::Chunk;
using tw::provider::StreamScanner;
using tw::provider::responses::DecoderOptions;
using tw::provider::responses::StreamDecoder;

// About `target` bytes of a realistic response: reasoning summary deltas,
// text deltas and function calls whose arguments arrive as deltas.
std::string MakeStream(size_t target) {
  std::string s;
  int item = 0;
  // The size is checked only between whole rounds, so the text overshoots `target` by up to one
  // round plus the closing event. A target of 0 gives the closing event alone.
  while (s.size() < target) {
    const std::string rs = "rs_" + std::to_string(item);
    for (int i = 0; i < 20; ++i) {
      // These events and the text deltas carry an `event:` line before `data:`, while the function
      // call events have `data:` alone, so the parse meets both forms.
      s += "event: response.reasoning_summary_text.delta\ndata: {\"type\":\"response.reasoning_summary_text.delta\","
           "\"item_id\":\"" +
           rs + "\",\"content_index\":0,\"delta\":\"considering the next step of the plan \"}\n\n";
    }
    const std::string msg = "msg_" + std::to_string(item);
    for (int i = 0; i < 40; ++i) {
      s += "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"item_id\":\"" + msg +
           "\",\"content_index\":0,\"delta\":\"Some answer text with \\\"quotes\\\" and more words. \"}\n\n";
    }
    // One id ties the added event, the argument deltas and the done event together. `item` grows
    // each round, so ids don't repeat between calls.
    const std::string fc = "fc_" + std::to_string(item);
    s += "data: {\"type\":\"response.output_item.added\",\"item\":{\"id\":\"" + fc +
         "\",\"type\":\"function_call\",\"call_id\":\"call_" + std::to_string(item) + "\",\"name\":\"edit_file\"}}\n\n";
    for (int i = 0; i < 30; ++i) {
      s += "data: {\"type\":\"response.function_call_arguments.delta\",\"item_id\":\"" + fc +
           "\",\"delta\":\"{\\\"old\\\": \\\"line of code\\\", \"}\n\n";
    }
    s += "data: {\"type\":\"response.function_call_arguments.done\",\"item_id\":\"" + fc +
         "\",\"arguments\":\"{}\"}\n\n";
    ++item;
  }
  // Appended after the loop, so the stream holds a single terminal event, at its end.
  s += "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_1\",\"output\":[],\"usage\":"
       "{\"input_tokens\":1000,\"output_tokens\":900,\"total_tokens\":1900}}}\n\n";
  return s;
}

void BM_ResponsesStreamParse(benchmark::State& state) {
  // The argument is in MiB: 50 becomes 50 << 20 = 52,428,800 bytes. Building the text here keeps
  // it out of the timing.
  const std::string stream = MakeStream(static_cast<size_t>(state.range(0)) << 20);
  int64_t chunks = 0;
  for (auto _ : state) {
    size_t pos = 0;
    StreamScanner scanner(
        [&](char* buf, size_t n) -> tw::Result<size_t> {
          // With 100 bytes left and room for 4096, 100 are copied, and the next call returns 0 as
          // the end of input.
          size_t take = std::min(n, stream.size() - pos);
          std::memcpy(buf, stream.data() + pos, take);
          pos += take;
          return take;
        },
        StreamScanner::kResponsesMaxLine);
    // Scanner, decoder and `pos` are new in each iteration, so no pass starts from the state of
    // the one before.
    StreamDecoder decoder(tw::Background(), DecoderOptions{});
    // `chunks` adds up over all iterations, which the rate counter needs, since it divides by the
    // total time.
    const tw::provider::responses::Emit emit = [&chunks](Chunk) {
      ++chunks;
      return true;
    };
    while (scanner.Scan()) {
      if (decoder.Line(scanner.line(), emit) != StreamDecoder::Next::kRead) break;
    }
    // Ending the stream is part of the timed work, and chunks emitted here count too.
    decoder.EndTerminal(emit, [](const std::string&, const tw::provider::Message&) {}, [] {});
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
  state.counters["chunks/s"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResponsesStreamParse)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
