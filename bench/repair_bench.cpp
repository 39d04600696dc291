// Repair work's two costs that a user waits for: the digest of an
// application bundle (both its payload and its full digest from one walk;
// the aim is at least 800 MB/s warm over 300 MB in 10,000 files, under
// 50 MB resident), and an uncontended repair mutation lock taken and
// released (the aim is under 200 microseconds).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "repair/identity.h"
#include "repair/locks.h"

namespace {

namespace fs = std::filesystem;

std::string makeTree(size_t files, size_t bytes_each) {
  char tmpl[] = "/tmp/tw-repair-bench-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  std::string block(bytes_each, 'x');
  for (size_t i = 0; i < files; ++i) {
    const std::string dir = root + "/App.app/Contents/Resources/d" + std::to_string(i / 100);
    fs::create_directories(dir);
    block[0] = static_cast<char>('a' + i % 26);
    std::ofstream(dir + "/f" + std::to_string(i)) << block;
  }
  return root;
}

void BM_BundleDigestsOneWalk(benchmark::State& state) {
  const size_t files = 10000;
  const size_t each = 30000;
  const std::string root = makeTree(files, each);
  const std::string app = root + "/App.app";
  for (auto _ : state) {
    benchmark::DoNotOptimize(tw::repair::repairPlanTreeHandoffAppMatches(app, "no such digest"));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * files * each));
  struct rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["max_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  fs::remove_all(root);
}
BENCHMARK(BM_BundleDigestsOneWalk)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_UncontendedLock(benchmark::State& state) {
  char tmpl[] = "/tmp/tw-repair-lock-bench-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);
  ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  const std::string target = home + "/config.toml";
  for (auto _ : state) {
    auto release = tw::repair::lockRepairMutations({target});
    if (!release.ok()) {
      state.SkipWithError(release.error().Message().c_str());
      break;
    }
    (*release)();
  }
  fs::remove_all(home);
}
BENCHMARK(BM_UncontendedLock)->Unit(benchmark::kMicrosecond);

}  // namespace
