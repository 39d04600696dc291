// A model request body of a 4 MB history (2,000 texts of about 2 KB and a
// few of 200 KB, as tool results are), written and read out the way the
// transport sends it, in 64 KiB reads:
//   - whole: the text encoded into one string, then copied out;
//   - pieces: the skeleton encoded with the long texts referred to, each
//     quoted as it is read (from 256 bytes, 1 KiB and 4 KiB on).
// Counters: "held" is the bytes the body keeps besides the history itself
// (the whole text, or the skeleton); bytes/s counts the body sent.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_pieces.h"

namespace {

std::vector<std::string> History() {
  std::vector<std::string> texts;
  for (int i = 0; i < 2000; ++i) {
    std::string t;
    while (t.size() < 2000) t += "line " + std::to_string(i) + " of \"quoted\" text\twith <tags> & \xC3\xA9\n";
    texts.push_back(std::move(t));
  }
  for (int i = 0; i < 5; ++i) texts[static_cast<size_t>(i) * 400] = std::string(200 << 10, 'x') + "\n";
  return texts;
}

void WriteBody(tw::json::Writer& w, const std::vector<std::string>& texts) {
  w.BeginObject().Key("model").String("m").Key("messages").BeginArray();
  for (const std::string& t : texts) w.BeginObject().Key("role").String("tool").Key("content").StringRef(t).EndObject();
  w.EndArray().Key("stream").Bool(true).EndObject();
}

void BM_BodyWhole(benchmark::State& state) {
  const std::vector<std::string> texts = History();
  std::vector<char> buf(64 << 10);
  size_t sent = 0;
  size_t held = 0;
  for (auto _ : state) {
    tw::json::Writer w(tw::json::WriteOptions{.trailing_newline = true});
    WriteBody(w, texts);
    const std::string body = w.Take();
    for (size_t at = 0; at < body.size(); at += buf.size()) {
      const size_t n = std::min(buf.size(), body.size() - at);
      std::memcpy(buf.data(), body.data() + at, n);
      benchmark::DoNotOptimize(buf.data());
    }
    sent += body.size();
    held = body.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(sent));
  state.counters["held"] = static_cast<double>(held);
}
BENCHMARK(BM_BodyWhole)->Unit(benchmark::kMillisecond);

void BM_BodyPieces(benchmark::State& state) {
  const std::vector<std::string> texts = History();
  std::vector<char> buf(64 << 10);
  size_t sent = 0;
  size_t held = 0;
  for (auto _ : state) {
    tw::json::Writer w(
        tw::json::WriteOptions{.trailing_newline = true, .refer_strings_from = static_cast<size_t>(state.range(0))});
    WriteBody(w, texts);
    const tw::json::PiecedText body = w.TakePieces();
    tw::json::PiecedText::Reader r(body);
    while (size_t n = r.Read(buf.data(), buf.size())) {
      benchmark::DoNotOptimize(buf.data());
      sent += n;
    }
    held = body.skeleton().size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(sent));
  state.counters["held"] = static_cast<double>(held);
}
// The argument: the length from which texts are referred to.
BENCHMARK(BM_BodyPieces)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace
