// The Markdown renderer: a typical 1 KB answer (aim: at most 50 µs), a
// long document (aim: at least 20 MB/s) and 64 KB answers of any nesting of
// quotes, lists and emphasis (aim: at most 20 ms each). The diff view: a
// 40-line diff with highlighted code once the highlighter module is loaded
// (aim: at most 1 ms).

#include <benchmark/benchmark.h>

#include <string>

#include "cli/render/diffview.h"
#include "cli/render/highlight.h"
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

// 64 KB answers nested as deep as their size allows, one shape per
// argument: quotes and lists alternating, quotes, lists on one line, lists
// nested by indentation, numbered lists in quotes, emphasis, a plain
// answer of the same size for comparison, and a long paragraph inside 32
// quotes (every few words a line with all 32 gutters).
std::string nested64K(int shape) {
  constexpr size_t kSize = 64 * 1024;
  std::string in;
  switch (shape) {
    case 0:
      while (in.size() < kSize) in += "> - ";
      break;
    case 1:
      while (in.size() < kSize) in += "> ";
      break;
    case 2:
      while (in.size() < kSize) in += "- ";
      break;
    case 3:
      for (size_t i = 0; in.size() < kSize; ++i) in += std::string(2 * i, ' ') + "- item\n";
      break;
    case 4:
      while (in.size() < kSize) in += "> 1. ";
      break;
    case 5:
      while (in.size() < kSize / 2) in += "*a **b ";
      in += "text";
      while (in.size() < kSize) in += "** c*";
      break;
    case 6:
      while (in.size() < kSize) in += answer1K();
      break;
    default:
      for (int i = 0; i < 32; ++i) in += "> ";
      while (in.size() < kSize) in += "word and more ";
  }
  return in + "text\n";
}

void BM_MarkdownNested64K(benchmark::State& state) {
  tw::cli::render::setColorProfile(tw::termtext::Profile::kTrueColor);
  const std::string in = nested64K(static_cast<int>(state.range(0)));
  size_t out_bytes = 0;
  for (auto _ : state) {
    tw::cli::render::mdRenderer r(100);
    const std::string out = r.Render(in);
    out_bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["out_bytes"] = static_cast<double>(out_bytes);
}
BENCHMARK(BM_MarkdownNested64K)->DenseRange(0, 7)->Unit(benchmark::kMillisecond);

// A diff of 40 body lines of Go: two hunks of context, removed and added
// lines.
std::string diff40() {
  std::string d = "--- a/store.go\n+++ b/store.go\n@@ -10,20 +10,20 @@ func (s *Store) Close() error {\n";
  for (int i = 0; i < 19; ++i) {
    switch (i % 4) {
      case 0:
        d += " \tif err := s.flush(ctx, batch); err != nil { // flush the batch\n";
        break;
      case 1:
        d += "-\treturn fmt.Errorf(\"close %s: %w\", s.path, err)\n";
        break;
      case 2:
        d += "+\treturn errors.Join(err, s.file.Close(), s.index.Close())\n";
        break;
      default:
        d += " \ts.mu.Lock(); defer s.mu.Unlock(); n := len(s.pending) * 2\n";
    }
  }
  d += "@@ -200,20 +200,20 @@\n";
  for (int i = 0; i < 20; ++i) d += i % 2 ? "+\tvar total int64 = 0x1f // counted\n" : " \tfor _, r := range rows {\n";
  return d;
}

void BM_HighlightedDiff40(benchmark::State& state) {
  tw::cli::render::setColorProfile(tw::termtext::Profile::kTrueColor);
  if (!tw::cli::render::highlighterAvailable()) {
    state.SkipWithError("the highlighter module is not built");
    return;
  }
  const std::string d = diff40();
  (void)tw::cli::render::diffBlock("edit_file", R"({"path":"store.go"})", d, 20, 5, 100, 0);  // warm the caches
  for (auto _ : state) {
    benchmark::DoNotOptimize(tw::cli::render::diffBlock("edit_file", R"({"path":"store.go"})", d, 20, 5, 100, 0));
  }
}
BENCHMARK(BM_HighlightedDiff40)->Unit(benchmark::kMicrosecond);

}  // namespace
