// Credential redaction of 1 MiB of log text (aim: Redact <= 20 ms).

#include <string>

#include "benchmark/benchmark.h"
#include "secrets/redact.h"

namespace {

std::string LogText() {
  const char* lines[] = {
      "time=2026-12-17T18:48:57.120Z level=INFO msg=\"agent: round finished\" turn=3 tokens=1834\n",
      "GET https://api.example.com/v1/models?limit=20 -> 200 in 182ms\n",
      "level=WARN msg=\"mcp: reconnect\" server=files url=https://user:pa55word@mcp.example.com/sse\n",
      "Authorization: Bearer abcdefghijklmnopqrstuvwxyz012345\n",
      "config: api_key=sk-proj-abcdefghijklmnopqrstuvwx loaded from env\n",
      "tool bash exited 0: compiled 12 files, 0 warnings, build/obj/main.o\n",
      "{\"event\":\"usage\",\"prompt_tokens\":1200,\"completion_tokens\":80,\"cookie\":\"sid=abc\"}\n",
  };
  std::string text;
  for (size_t i = 0; text.size() < (1u << 20); ++i) text += lines[i % 7];
  return text;
}

void BM_Redact1MiB(benchmark::State& state) {
  std::string text = LogText();
  for (auto _ : state) benchmark::DoNotOptimize(tw::secrets::Redact(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Redact1MiB)->Unit(benchmark::kMillisecond);

void BM_RedactCredentials1MiB(benchmark::State& state) {
  std::string text = LogText();
  for (auto _ : state) benchmark::DoNotOptimize(tw::secrets::RedactCredentials(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactCredentials1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
