// Shell completion: every Tab starts one `tarnwick completion __complete`
// process, so the aim is the whole process: at most 10 ms for a command
// word, at most 60 ms when the answer lists session identifiers (a store of
// 2000 sessions, the most the catalogue read looks at). The in-process
// engine is measured too.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "boot/boot.h"
#include "cli/complete/command.h"
#include "session/persistence.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace {

using tw::cli::complete::cliCompletionCandidates;
using tw::cli::complete::CompletionSources;

void BM_CompleteInProcess(benchmark::State& state) {
  const CompletionSources sources{};
  const std::vector<std::string> words = {"tarnwick", "task", "monitor", "events", "--"};
  for (auto _ : state) benchmark::DoNotOptimize(cliCompletionCandidates(4, words, sources));
}
BENCHMARK(BM_CompleteInProcess);

void runComplete(benchmark::State& state, const std::vector<std::string>& words, const std::string& dir) {
  std::vector<std::string> argv = {TARNWICK_BIN, "completion", "__complete", std::to_string(words.size() - 1)};
  argv.insert(argv.end(), words.begin(), words.end());
  for (auto _ : state) {
    tw::testing::CommandResult r = tw::testing::RunCommand(argv, "", dir);
    if (r.exit_code() != 0) state.SkipWithError("completion failed");
    benchmark::DoNotOptimize(r.out);
  }
}

void BM_CompleteProcessCommandWord(benchmark::State& state) {
  tw::testing::TempHome home;
  runComplete(state, {"tarnwick", "ru"}, home.path());
}
BENCHMARK(BM_CompleteProcessCommandWord)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CompleteProcessSessionIDs(benchmark::State& state) {
  tw::testing::TempHome home;
  tw::testing::TempDir ws;
  tw::session::FilesystemPersistence store(tw::boot::SessionStoreRoot(ws.path()));
  for (int i = 0; i < 2000; ++i) {
    tw::session::CreateOptions o;
    o.cwd = ws.path();
    if (!store.Create(o).ok()) {
      state.SkipWithError("cannot create sessions");
      return;
    }
  }
  runComplete(state, {"tarnwick", "run", "--resume", ""}, ws.path());
}
BENCHMARK(BM_CompleteProcessSessionIDs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
