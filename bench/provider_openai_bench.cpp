// Reading a chat completions event stream from memory: the line scanner and
// the event reader together, as a response body is read. Aim: at least
// 200 MB/s of server-sent events. Reports bytes/s and chunks/s.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "provider/openai/stream.h"
#include "provider/stream_interrupt.h"

namespace {

using tw::provider::Chunk;
using tw::provider::StreamScanner;
using tw::provider::openai::chatEventReader;

// About 50 MB of a typical answer: reasoning deltas, text deltas of a few
// words, a tool call whose arguments arrive in pieces, usage and [DONE],
// repeated as one long stream.
const std::string& Stream50MB() {
  static const std::string stream = [] {
    std::string one;
    auto event = [&](const std::string& json) { one += "data: " + json + "\n\n"; };
    for (int i = 0; i < 20; ++i) {
      event(
          R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"reasoning_content":"thinking about step )" +
          std::to_string(i) + R"("},"finish_reason":null}]})");
    }
    for (int i = 0; i < 60; ++i) {
      event(
          R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"content":"word )" +
          std::to_string(i) + R"( of the answer, "},"finish_reason":null}]})");
    }
    event(
        R"({"id":"chatcmpl-1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"write_file","arguments":""}}]}}]})");
    for (int i = 0; i < 20; ++i) {
      event(
          R"({"id":"chatcmpl-1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"path\":\"src/file.cc\",\"n\":1}"}}]}}]})");
    }
    event(R"({"id":"chatcmpl-1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})");
    event(
        R"({"id":"chatcmpl-1","choices":[],"usage":{"prompt_tokens":1200,"completion_tokens":300,"total_tokens":1500,"prompt_tokens_details":{"cached_tokens":1000}}})");
    std::string all;
    all.reserve(50u << 20);
    while (all.size() + one.size() <= (50u << 20)) all += one;
    all += "data: [DONE]\n\n";
    return all;
  }();
  return stream;
}

void BM_ReadChatStream(benchmark::State& state) {
  const std::string& body = Stream50MB();
  int64_t chunks = 0;
  for (auto _ : state) {
    size_t pos = 0;
    StreamScanner scanner([&](char* buf, size_t n) -> tw::Result<size_t> {
      const size_t k = std::min(n, body.size() - pos);
      std::memcpy(buf, body.data() + pos, k);
      pos += k;
      return k;
    });
    chatEventReader reader("bench", [&](Chunk) {
      ++chunks;
      return true;
    });
    auto decode_error = [&](std::string_view payload, const tw::Error& err) {
      return scanner.DecodeError("bench", payload, err);
    };
    while (scanner.Scan()) {
      if (reader.Line(scanner.line(), decode_error) != chatEventReader::Step::kContinue) break;
    }
    if (!reader.complete() || !reader.Finish()) state.SkipWithError("stream did not complete");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  state.counters["chunks/s"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadChatStream)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
