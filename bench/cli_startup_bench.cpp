// Start-up of the program as scripts meet it: `tarnwick --version` should
// finish within 10 ms and `tarnwick --help` within 15 ms, the whole process
// from exec to exit.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace {

void runProgram(benchmark::State& state, const std::vector<std::string>& args) {
  tw::testing::TempHome home;
  std::vector<std::string> argv = {TARNWICK_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  for (auto _ : state) {
    tw::testing::CommandResult r = tw::testing::RunCommand(argv, "", home.path());
    if (r.exit_code() != 0) state.SkipWithError("the program failed");
    benchmark::DoNotOptimize(r.out);
  }
}

void BM_Version(benchmark::State& state) {
  runProgram(state, {"--version"});
}
BENCHMARK(BM_Version)->Unit(benchmark::kMillisecond);

void BM_Help(benchmark::State& state) {
  runProgram(state, {"--help"});
}
BENCHMARK(BM_Help)->Unit(benchmark::kMillisecond);

void BM_VersionJSON(benchmark::State& state) {
  runProgram(state, {"version", "--json"});
}
BENCHMARK(BM_VersionJSON)->Unit(benchmark::kMillisecond);

}  // namespace
