// Child processes: spawn and reap of `true` (aim: <= 2 ms), the time Start
// takes for a command that ends with this process (the start a shell tool
// makes), alone and four at once, the time from a cancellation to the death
// of the whole process group (aim: <= 50 ms), and the start of a shell on a
// pseudo-terminal.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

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

tw::proc::Cmd endingWithProcess() {
  tw::proc::Cmd cmd = tw::proc::Command("true", {});
  cmd.new_session = true;
  cmd.parent_death_signal = SIGKILL;
  return cmd;
}

// Asks for n starts at once and returns the time until the last of them has
// returned from Start (the reaps not counted); nullopt if one failed.
std::optional<double> startAtOnce(int n) {
  std::vector<tw::proc::Cmd> cmds(n);
  std::barrier sync(n + 1);
  std::vector<std::chrono::steady_clock::time_point> ends(n);
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      cmds[i] = endingWithProcess();
      sync.arrive_and_wait();
      if (cmds[i].Start()) failed = true;
      ends[i] = std::chrono::steady_clock::now();
    });
  }
  sync.arrive_and_wait();
  auto start = std::chrono::steady_clock::now();
  for (auto& t : threads) t.join();
  auto last = start;
  for (auto& end : ends) last = std::max(last, end);
  for (auto& c : cmds) {
    if (c.started() && c.Wait()) failed = true;
  }
  if (failed) return std::nullopt;
  return std::chrono::duration<double>(last - start).count();
}

// The start of a command that ends with this process (a shell tool's), from
// Start to its return, the reap not counted; after range(0) starts asked for
// at once (a batch of sidecars or servers at the run's start), so that with
// 4 it meets every starting thread there is.
void BM_StartEndingWithProcess(benchmark::State& state) {
  if (state.range(0) > 0 && !startAtOnce(static_cast<int>(state.range(0)))) {
    state.SkipWithError("start failed");
    return;
  }
  for (auto _ : state) {
    tw::proc::Cmd cmd = endingWithProcess();
    auto start = std::chrono::steady_clock::now();
    tw::Error e = cmd.Start();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (e || cmd.Wait()) state.SkipWithError("run failed");
  }
}
// Registered in this order: the starting threads, once there, stay.
BENCHMARK(BM_StartEndingWithProcess)->Arg(0)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond);

// Four starts asked for at once: the time until the last has returned.
void BM_FourStartsAtOnce(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<double> took = startAtOnce(4);
    if (!took) {
      state.SkipWithError("start failed");
      break;
    }
    state.SetIterationTime(*took);
  }
}
BENCHMARK(BM_FourStartsAtOnce)->UseManualTime()->Unit(benchmark::kMillisecond);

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

// The start of a shell on a pseudo-terminal (a persistent shell's), from
// StartPty to its return, in a process holding range(0) MiB of written
// memory besides (a run holds tens): registered last, since the memory
// stays.
void BM_StartOnTerminal(benchmark::State& state) {
  static std::vector<char> held;
  held.assign(static_cast<size_t>(state.range(0)) << 20, 1);
  for (auto _ : state) {
    tw::proc::PtyOptions opts;
    opts.argv = {"true"};
    opts.parent_death_signal = SIGKILL;
    auto start = std::chrono::steady_clock::now();
    auto started = tw::proc::StartPty(opts);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!started.ok()) {
      state.SkipWithError(started.error().Message().c_str());
      break;
    }
    char buf[256];
    while (read(started->master.get(), buf, sizeof buf) > 0) {
    }
    (void)started->process.Wait();
  }
}
BENCHMARK(BM_StartOnTerminal)->Arg(0)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
