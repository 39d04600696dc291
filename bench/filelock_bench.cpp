// Uncontended lock acquisition and release, which every store write pays.
// Aim: <= 50 microseconds per acquire/release pair.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "filelock/filelock.h"

namespace {

void BM_UncontendedAcquireRelease(benchmark::State& state) {
  char dir[] = "/tmp/filelock-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string lock = std::string(dir) + "/bench.lock";
  for (auto _ : state) {
    auto release = tw::filelock::Acquire(tw::Background(), lock);
    if (!release.ok()) {
      state.SkipWithError(release.error().Message().c_str());
      break;
    }
    (*release)();
  }
  unlink(lock.c_str());
  rmdir(dir);
}
BENCHMARK(BM_UncontendedAcquireRelease)->Unit(benchmark::kMicrosecond);

}  // namespace
