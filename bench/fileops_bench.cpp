// File-version observations: DiskSnapshot of a stat'ed file plus a Store
// lookup (aim: <= 5 µs).

#include <sys/stat.h>

#include "benchmark/benchmark.h"
#include "fileops/fileops.h"

namespace {

void BM_DiskSnapshotAndGet(benchmark::State& state) {
  struct stat st;
  if (stat("/etc/hostname", &st) != 0) state.SkipWithError("stat");
  tw::fileops::Store store;
  auto [target, version] = tw::fileops::DiskSnapshot("/etc/hostname", &st);
  store.ObservePresent(target, version);
  for (auto _ : state) {
    auto [t, v] = tw::fileops::DiskSnapshot("/etc/hostname", &st);
    benchmark::DoNotOptimize(store.Get(t).version == v);
  }
}
BENCHMARK(BM_DiskSnapshotAndGet)->Unit(benchmark::kMicrosecond);

}  // namespace
