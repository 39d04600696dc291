// The embedded documentation: one load of the catalog this build carries
// (aim: under 40 ms once, under 8 MB of heap), and one search over a corpus
// of about 3,000 sections (aim: p99 under 3 ms).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "productdocs/catalog.h"
#include "productdocs/search.h"

namespace tw::productdocs {
namespace {

size_t heapInUse() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

void BM_EmbeddedCatalogLoad(benchmark::State& state) {
  double bytes = 0;
  for (auto _ : state) {
    const size_t before = heapInUse();
    auto c = LoadCatalogWithReleaseNotes(EmbeddedDocs(), &EmbeddedReleaseNotes());
    if (!c.ok()) state.SkipWithError(c.error().Message().c_str());
    bytes = static_cast<double>(heapInUse() - before);
    benchmark::DoNotOptimize(c);
  }
  state.counters["heap_MB"] = bytes / (1024.0 * 1024.0);
}
BENCHMARK(BM_EmbeddedCatalogLoad)->Unit(benchmark::kMillisecond);

// 60 documents of 50 sections, each a few sentences from a small vocabulary.
std::shared_ptr<const Catalog> largeCatalog() {
  static const std::vector<std::string> words = {
      "session", "model",   "provider", "sandbox", "permission", "shell",   "config", "memory", "search",
      "docs",    "release", "tool",     "approve", "checkpoint", "rewind",  "fork",   "skill",  "hook",
      "token",   "stream",  "reason",   "image",   "terminal",   "command", "plugin", "server", "cache"};
  std::vector<std::pair<std::string, std::string>> files;
  size_t n = 0;
  for (int d = 0; d < 60; ++d) {
    std::string text = "# Document " + std::to_string(d) + "\n\n";
    for (int s = 0; s < 50; ++s) {
      text += "## " + words[n++ % words.size()] + " " + std::to_string(s) + "\n\n";
      for (int w = 0; w < 60; ++w) text += words[(n += 7) % words.size()] + (w % 12 == 11 ? ".\n" : " ");
      text += "\n\n";
    }
    files.emplace_back("DOC" + std::to_string(d) + ".md", std::move(text));
  }
  auto fs = MemoryFileSystem(std::move(files));
  auto c = LoadCatalogWithReleaseNotes(*fs, nullptr);
  return c.ok() ? *c : nullptr;
}

void BM_SearchThreeThousandSections(benchmark::State& state) {
  std::shared_ptr<const Catalog> c = largeCatalog();
  if (!c) {
    state.SkipWithError("no catalog");
    return;
  }
  const std::vector<std::string> queries = {"sandbox permission shell", "how do I rewind a checkpoint",
                                            "provider model stream", "release v0.0.7", "memory search cache"};
  std::vector<double> ms;
  size_t i = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto out = Search(Background(), *c, queries[i++ % queries.size()], "auto", "all", 5);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(out);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["sections"] = static_cast<double>(c->sections().size());
  state.counters["p99_ms"] = ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(BM_SearchThreeThousandSections)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw::productdocs
