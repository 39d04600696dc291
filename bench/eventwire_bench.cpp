// The event hot path, from secret masking to wire bytes.
//   BM_MaskString64KiB     Mask::String over 64 KiB with 20 values and their
//                          spellings (aim: >= 500 MB/s).
//   BM_StreamWrite20B      Stream::Write of 20-byte deltas (aim: <= 5 us each).
//   BM_HotPathTextDeltas   100,000 text deltas through coalescer -> secret
//                          sink -> ToWire and JSON (aim: <= 20 us per delta).

#include <atomic>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "event/coalesce.h"
#include "event/secret_sink.h"
#include "eventwire/wire.h"
#include "secrets/mask.h"
#include "secrets/stream.h"

namespace {

using namespace tw;

// 20 secret values, several with bytes that give them extra spellings
// (JSON, query and path escaping).
std::vector<secrets::Labeled> Values() {
  // The index decides which characters a value carries: a space when it divides by 3, a slash and
  // quotes when it divides by 4. Values 0 and 12 get both, so value 12 is sk-1012-Zq8xWv3Lm9Pt
  // with space/"quoted".
  std::vector<secrets::Labeled> v;
  for (int i = 0; i < 20; ++i) {
    std::string value = "sk-" + std::to_string(1000 + i) + "-Zq8xWv3Lm9Pt";
    if (i % 3 == 0) value += " with space";
    if (i % 4 == 0) value += "/\"quoted\"";
    v.push_back({"key" + std::to_string(i), value});
  }
  return v;
}

// Repeats the five lines until the text is long enough, then cuts it to exactly size bytes, so the
// last line may be partial. The sk-0000 in the fifth line is a near miss: the values run from
// sk-1000 to sk-1019.
std::string Text(size_t size) {
  const char* lines[] = {
      "func (s *Server) handle(w http.ResponseWriter, r *http.Request) {\n",
      "  if err := s.store.Put(ctx, key, value); err != nil { return err }\n",
      "time=2026-12-17T18:48:57Z level=INFO msg=\"agent: round finished\" turn=3\n",
      "{\"event\":\"usage\",\"prompt_tokens\":1200,\"completion_tokens\":80}\n",
      "The quick brown fox jumps over the lazy dog; sk-0000 is not a key.\n",
  };
  std::string text;
  for (size_t i = 0; text.size() < size; ++i) text += lines[i % 5];
  text.resize(size);
  return text;
}

void BM_MaskString64KiB(benchmark::State& state) {
  const secrets::Mask mask = secrets::BuildMaskForTesting(Values());
  std::string text = Text(64 * 1024);
  if (state.range(0) == 1) {
    // A few secrets in the text.
    for (size_t at = 1000; at + 64 < text.size(); at += 16000) text.replace(at, 30, Values()[at % 20].value);
  }
  for (auto _ : state) benchmark::DoNotOptimize(mask.String(std::string_view(text)));
  // Uses the text's final size, so the bytes added by the inserted secrets count towards the
  // throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MaskString64KiB)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_StreamWrite20B(benchmark::State& state) {
  secrets::ResetForTesting();
  // The stream below is handed only a callback, so the values have to be registered with the
  // secrets module beforehand.
  secrets::RememberValues(Values());
  size_t written = 0;
  secrets::Stream stream([&written](std::string_view piece) {
    written += piece.size();
    return Error();
  });
  const std::string text = Text(1 << 16);
  size_t at = 0;
  for (auto _ : state) {
    // Starts over before a piece would run past the end. 65,536 bytes give 3,276 full pieces, and
    // the 16 bytes left at the end are skipped, so each write is exactly 20 bytes.
    if (at + 20 > text.size()) at = 0;
    benchmark::DoNotOptimize(stream.Write(std::string_view(text).substr(at, 20)));
    at += 20;
  }
  benchmark::DoNotOptimize(written);
  secrets::ResetForTesting();
}
BENCHMARK(BM_StreamWrite20B);

void BM_HotPathTextDeltas(benchmark::State& state) {
  secrets::ResetForTesting();
  secrets::RememberValues(Values());
  // Atomic, so the count stays right whichever thread the chain delivers on.
  std::atomic<size_t> bytes{0};
  auto front = std::make_shared<event::FuncSink>([&bytes](event::Event e) {
    Result<std::string> text = json::Marshal(eventwire::ToWire(e));
    bytes += text.ok() ? text->size() : 0;
  });
  // The chain is built from its far end: Emit enters the coalescer, which passes events to the
  // secret sink, which passes them to front for conversion and JSON.
  event::SinkPtr chain = event::Coalesce(event::NewSecretSink(front), std::chrono::milliseconds(16));
  const std::string text = Text(1 << 16);
  constexpr int kDeltas = 100'000;
  for (auto _ : state) {
    size_t at = 0;
    for (int i = 0; i < kDeltas; ++i) {
      if (at + 20 > text.size()) at = 0;
      event::Event e;
      e.kind = event::Kind::kText;
      e.message_id = "m1";
      e.attempt_id = "a1";
      e.text = text.substr(at, 20);
      chain->Emit(std::move(e));
      at += 20;
    }
    // The closing message event goes through the same chain inside the timed region, so its cost
    // is spread over the deltas.
    event::Event done;
    done.kind = event::Kind::kMessage;
    done.message_id = "m1";
    benchmark::DoNotOptimize(event::EmitChecked(chain, done));
  }
  // Items are text deltas, while the reported time is for a whole iteration of 100,000: 20 us per
  // delta corresponds to 2,000 ms.
  state.SetItemsProcessed(state.iterations() * kDeltas);
  benchmark::DoNotOptimize(bytes.load());
  // The remembered values outlive this function, so they are dropped before another benchmark runs
  // in the same process.
  secrets::ResetForTesting();
}
BENCHMARK(BM_HotPathTextDeltas)->Unit(benchmark::kMillisecond);

}  // namespace
