// The tokenisers run over every fact on every load and over every message.
// Aim: at least 50 MB/s on ASCII prose and code for Tokens and TokensV2.

#include <random>
#include <string>

#include "benchmark/benchmark.h"
#include "retrieval/retrieval.h"

namespace {

// The fixed seed gives the same text on every run, so results can be compared. The text may pass
// `bytes` by up to 15: the longest word has 15 characters and a separator follows it.
std::string asciiText(size_t bytes) {
  static const char* kWords[] = {"deploy", "staging",   "getUserID", "snake_case_name", "the",
                                 "build",  "v2api",     "release",   "README.md",       "XMLParser",
                                 "cache",  "port=8080", "a",         "(x, y)"};
  std::mt19937 rng(7);
  std::string out;
  while (out.size() < bytes) {
    out += kWords[rng() % (sizeof kWords / sizeof *kWords)];
    // About one separator in nine is a newline, the others are spaces.
    out += (rng() % 9 == 0) ? "\n" : " ";
  }
  return out;
}

void BM_Tokens(benchmark::State& state) {
  const std::string text = asciiText(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(tw::retrieval::Tokens(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Tokens)->Unit(benchmark::kMillisecond);

void BM_TokensV2(benchmark::State& state) {
  // Same size and seed as in BM_Tokens, hence identical input, and the two speeds compare
  // directly.
  const std::string text = asciiText(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(tw::retrieval::TokensV2(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TokensV2)->Unit(benchmark::kMillisecond);

void BM_TokensCJK(benchmark::State& state) {
  // The limit counts UTF-8 bytes, not characters. Most characters here take three bytes, so a
  // given MB/s means far fewer characters than in the ASCII runs.
  std::string text;
  while (text.size() < (1 << 20)) text += "部署到预发布环境，然后运行测试。スーパー 한국어 ";
  for (auto _ : state) benchmark::DoNotOptimize(tw::retrieval::Tokens(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TokensCJK)->Unit(benchmark::kMillisecond);

}  // namespace
