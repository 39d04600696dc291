// Child processes: spawn and reap of `true` (aim: <= 2 ms), and the time from
// a cancellation to the death of the whole process group (aim: <= 50 ms).

#include <unistd.h>

#include <chrono>

#include "base/context.h"
#include "benchmark/benchmark.h"
#include "proc/command.h"
#include "proc/group.h"

namespace {

void BM_SpawnAndReapTrue(benchmark::State& state) {
  for (auto _ : state) {
    tw::proc::Cmd cmd = tw::proc::Command("true", {});
    tw::proc::SetProcessGroupKill(cmd);
    if (tw::Error e = cmd.Run()) state.SkipWithError(e.Message().c_str());
  }
}
BENCHMARK(BM_SpawnAndReapTrue)->Unit(benchmark::kMillisecond);

void BM_CancelToGroupDeath(benchmark::State& state) {
  for (auto _ : state) {
    auto [ctx, cancel] = tw::WithCancel(tw::Background());
    tw::proc::Cmd cmd = tw::proc::CommandContext(ctx, "sh", {"-c", "sleep 100 & echo ready; sleep 100"});
    tw::proc::SetCancelKillsTree(cmd);
    auto out = cmd.StdoutPipe();
    if (!out.ok() || cmd.Start()) {
      state.SkipWithError("start failed");
      break;
    }
    char buf[6];
    if (read(out->get(), buf, sizeof buf) != 6) {
      state.SkipWithError("no ready line");
      break;
    }
    auto start = std::chrono::steady_clock::now();
    cancel();
    (void)cmd.Wait();
    // The pipe closes once the last member of the group has died.
    while (read(out->get(), buf, sizeof buf) > 0) {
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_CancelToGroupDeath)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
