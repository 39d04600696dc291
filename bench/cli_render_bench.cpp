// The Markdown renderer: a typical 1 KB answer (aim: at most 50 µs) and a
// long document (aim: at least 20 MB/s).

#include <benchmark/benchmark.h>

#include <string>

#include "cli/render/markdown.h"
#include "cli/render/theme.h"

namespace {

const std::string& answer1K() {
  static const std::string s =
      "## Summary\n\n"
      "The change moves the **session writer** behind a lock and adds a `Close` that waits for the "
      "last batch. Two tests cover the crash case; see [the guide](docs/guide.md).\n\n"
      "1. Read `store.go` and find where `Append` takes the lock.\n"
      "2. Move the fsync out of the loop, so a batch pays for one.\n"
      "3. Run `go test ./...` and check the timings.\n\n"
      "| file | change | lines |\n|---|---|---|\n| store.go | lock | +12 |\n| store_test.go | crash test | +40 |\n\n"
      "```go\nfunc (s *Store) Close() error {\n\ts.mu.Lock()\n\tdefer s.mu.Unlock()\n\treturn s.flush()\n}\n```\n\n"
      "> Note: the old path stays for one release.\n\n"
      "The cost is $O(n \\log n)$ per compaction, with $\\alpha \\leq 0.8$ of the window.\n\n"
      "- keep the *old* reader\n- drop the cache\n- measure again with `perf stat` and compare the fsync counts "
      "before and after the change, on the forty-round script\n\n"
      "Nothing else changes: the reader, the index and the export keep their formats.\n";
  return s;
}

void BM_MarkdownAnswer1K(benchmark::State& state) {
  tw::cli::render::setColorProfile(tw::termtext::Profile::kTrueColor);
  const std::string& in = answer1K();
  state.counters["bytes"] = static_cast<double>(in.size());
  for (auto _ : state) {
    tw::cli::render::mdRenderer r(100);
    benchmark::DoNotOptimize(r.Render(in));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_MarkdownAnswer1K);

void BM_MarkdownLongDocument(benchmark::State& state) {
  tw::cli::render::setColorProfile(tw::termtext::Profile::kTrueColor);
  std::string in;
  while (in.size() < (1 << 20)) in += answer1K();
  for (auto _ : state) {
    tw::cli::render::mdRenderer r(100);
    benchmark::DoNotOptimize(r.Render(in));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_MarkdownLongDocument)->Unit(benchmark::kMillisecond);

}  // namespace
