// The embedded documentation: one load of the catalog this build carries
// (aim: under 40 ms once, under 8 MB of heap), and one search over a corpus
// of about 3,000 sections (aim: p99 under 3 ms).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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

// 60 documents of 50 sections, each a few sentences over a vocabulary of
// 2,000 words whose use falls off with their rank, as in prose.
// A pseudo-word of 3 to 8 letters, one per rank.
std::string word(size_t rank) {
  uint64_t h = (rank + 1) * 0x9E3779B97F4A7C15ull;
  std::string w;
  for (size_t len = 3 + (h >> 60) % 6; w.size() < len; h /= 26) w += static_cast<char>('a' + h % 26);
  return w;
}

std::shared_ptr<const Catalog> largeCatalog() {
  std::vector<std::string> words;
  for (size_t i = 0; i < 2000; ++i) words.push_back(word(i));
  uint64_t state = 88172645463325252ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // A rank between 0 and the vocabulary's size, small ranks most often.
  auto pick = [&]() -> const std::string& {
    const double u = static_cast<double>(next() % 1000000) / 1000000.0;
    return words[static_cast<size_t>(u * u * u * static_cast<double>(words.size() - 1))];
  };
  std::vector<std::pair<std::string, std::string>> files;
  for (int d = 0; d < 60; ++d) {
    std::string text = "# Document " + std::to_string(d) + "\n\n";
    for (int s = 0; s < 50; ++s) {
      text += "## " + pick() + " " + pick() + "\n\n";
      for (int w = 0; w < 80; ++w) text += pick() + (w % 12 == 11 ? ".\n" : " ");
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
  // Common, middling and rare words: a common one occurs in most sections.
  const std::vector<std::string> queries = {word(3) + " " + word(40) + " " + word(300), word(1) + " " + word(2),
                                            "how do I " + word(10), "release v0.0.7 " + word(0),
                                            word(500) + " " + word(900)};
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
