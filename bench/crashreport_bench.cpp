// The crash capture's share of every start: looking for the fatal-output
// logs of earlier processes when there are none.
// Aim: < 1 ms.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "crashreport/fatal.h"

namespace {

std::string tempHome() {
  char tmpl[] = "/tmp/tw-crash-bench-XXXXXX";
  return ::mkdtemp(tmpl);
}

void BM_CaptureFatalDumpsNoLogs(benchmark::State& state) {
  const std::string home = tempHome();
  if (state.range(0) == 1) ::mkdir((home + "/cli-crash-fatal").c_str(), 0700);
  for (auto _ : state) {
    tw::crashreport::CaptureFatalDumps(home, "1.0.0");
    if (state.range(0) == 1) {
      state.PauseTiming();
      ::mkdir((home + "/cli-crash-fatal").c_str(), 0700);
      state.ResumeTiming();
    }
  }
  std::filesystem::remove_all(home);
}
// 0: no log directory; 1: an empty one (removed by the capture).
BENCHMARK(BM_CaptureFatalDumpsNoLogs)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
