// The @-completion search walks a workspace for every typed fragment.
// Aim: Search over a tree of 10,000 entries < 30 ms warm.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "benchmark/benchmark.h"
#include "fileref/fileref.h"

namespace {

void BM_SearchTenThousandEntries(benchmark::State& state) {
  std::string tmpl = "/tmp/fileref-bench-XXXXXX";
  const std::string root = mkdtemp(tmpl.data());
  // 100 folders of 99 files: 10,000 entries with the folders.
  for (int d = 0; d < 100; ++d) {
    const std::string dir = root + "/pkg" + std::to_string(d);
    std::filesystem::create_directories(dir);
    for (int f = 0; f < 99; ++f) std::ofstream(dir + "/file" + std::to_string(f) + ".txt") << "";
  }
  for (auto _ : state) {
    std::vector<tw::fileref::SearchResult> r = tw::fileref::Search(root, "file42", 20);
    if (r.empty()) state.SkipWithError("nothing found");
    benchmark::DoNotOptimize(r);
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_SearchTenThousandEntries)->Unit(benchmark::kMillisecond);

}  // namespace
