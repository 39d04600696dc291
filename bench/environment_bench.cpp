// Environment probes: a request answered from the process cache, and one
// answered from a fresh snapshot file.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>

#include "environment/environment.h"

namespace {

using namespace tw;

// Sets up what both benchmarks start from: a temporary directory that holds the snapshots, and one
// untimed probe run that fills the process cache. The benchmarks then repeat the same commands and
// options, so what differs is whether the process cache still holds the answer.
struct fixture {
  std::string dir;
  environment::ProbeOptions o;
  std::vector<std::string> commands = environment::DefaultProbeCommands();
  fixture() {
    char tmpl[] = "/tmp/tw-env-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    o.snapshot_dir = dir;
    o.deny_roots = {dir};
    (void)environment::RunProbesWithOptions(Background(), commands, o);
  }
  ~fixture() { (void)std::system(("rm -rf " + dir).c_str()); }
};

void BM_ProbeCacheHit(benchmark::State& state) {
  fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(environment::RunProbesWithOptions(Background(), f.commands, f.o));
}
BENCHMARK(BM_ProbeCacheHit)->Unit(benchmark::kMicrosecond);

void BM_ProbeFreshSnapshot(benchmark::State& state) {
  fixture f;
  for (auto _ : state) {
    // Empties the process cache on each pass, so the request has to turn to the snapshot file. The
    // reset itself is inside the timed loop.
    environment::internal::ResetProbeCache();
    benchmark::DoNotOptimize(environment::RunProbesWithOptions(Background(), f.commands, f.o));
  }
}
BENCHMARK(BM_ProbeFreshSnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace
