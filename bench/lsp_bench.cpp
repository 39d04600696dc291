// Language-server plumbing: framing and decoding of 1 MB messages (a whole
// file sent as a change, a large result read back), and the text of a
// references result of 1,000 entries in a 10,000-line file.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "base/json.h"
#include "lsp/conn.h"
#include "lsp/positions.h"

namespace {

using namespace tw;

std::string sourceText(size_t bytes) {
  std::string line = "    result = compute(value, \"text\", 42)  # a comment\n";
  std::string out;
  while (out.size() < bytes) out += line;
  out.resize(bytes);
  return out;
}

void BM_EncodeChangeFrame(benchmark::State& state) {
  const std::string text = sourceText(1 << 20);
  for (auto _ : state) {
    json::Writer w;
    w.Reserve(text.size() + 128);
    w.BeginObject();
    w.Key("contentChanges").BeginArray().BeginObject().Key("text").String(text).EndObject().EndArray();
    w.Key("textDocument").BeginObject().Key("uri").String("file:///w/a.go").Key("version").Int(2).EndObject();
    w.EndObject();
    lsp::OutMsg m;
    m.method = "textDocument/didChange";
    m.params = json::RawMessage(w.Take());
    std::string frame = lsp::EncodeFrame(*lsp::EncodeMessage(m));
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_EncodeChangeFrame);

class textReader : public lsp::ByteReader {
 public:
  explicit textReader(const std::string& text) : text_(text) {}
  tw::Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min(n, text_.size() - at_);
    std::memcpy(buf, text_.data() + at_, k);
    at_ += k;
    return k;
  }

 private:
  const std::string& text_;
  size_t at_ = 0;
};

void BM_DecodeResultFrame(benchmark::State& state) {
  const std::string body = R"({"jsonrpc":"2.0","id":7,"result":)" + json::Quote(sourceText(1 << 20)) + "}";
  const std::string frame = lsp::EncodeFrame(body);
  for (auto _ : state) {
    textReader src(frame);
    lsp::BufferedReader r(src);
    tw::Result<std::string> got = lsp::ReadFrame(r);
    tw::Result<lsp::InMsg> m = lsp::DecodeMessage(*got);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DecodeResultFrame);

void BM_FormatThousandReferences(benchmark::State& state) {
  char dir[] = "/tmp/tw-lsp-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string path = std::string(dir) + "/big.go";
  {
    std::ofstream f(path);
    for (int i = 0; i < 10000; ++i) f << "    call(value" << i << ", other)\n";
  }
  std::vector<lsp::Location> locs(1000);
  for (size_t i = 0; i < locs.size(); ++i) {
    locs[i].uri = lsp::PathToURI(path);
    locs[i].range.start.line = static_cast<int64_t>(i * 10);
  }
  for (auto _ : state) {
    std::string text = lsp::FormatLocations(dir, "reference", locs);
    benchmark::DoNotOptimize(text);
  }
  ::unlink(path.c_str());
  ::rmdir(dir);
}
BENCHMARK(BM_FormatThousandReferences)->Unit(benchmark::kMillisecond);

}  // namespace
