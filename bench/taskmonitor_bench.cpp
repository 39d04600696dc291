// The task file store: a save with its fsync, an append to a log of 1,000
// events, listing 500 tasks, and the cost of the heartbeats of 100 running
// jobs (one lease renewal each every 5 seconds).
//
// Aims: SaveTask < 5 ms; AppendAuditEvent on 1,000 events < 3 ms;
// ListTasks of 500 < 50 ms; 100 heartbeating jobs < 1% of a core.
// Measured (Release, this machine, load 7-12): 1.1 ms a save (0.4 ms CPU),
// 1.3 ms an append, 7.3 ms a listing; the heartbeats 0.87-1.04% of a core
// back to back and 1.9-2.0% paced. A renewal reads and replaces the snapshot
// once under the task's lock; what is left is kernel time (93%): allocating
// the flushed temporary file the save rule asks for (ext4's scan past
// recently deleted inodes) and the virtual disk's doorbell writes of its
// fsync.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "taskmonitor/store.h"

namespace tw::taskmonitor {
namespace {

struct TempRoot {
  std::string path;
  TempRoot() {
    char tmpl[] = "/tmp/tw-taskmonitor-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempRoot() { std::filesystem::remove_all(path); }
};

TaskSnapshot snapshot(const std::string& id, uint64_t version) {
  TaskSnapshot s;
  s.SchemaVersion = 1;
  s.TaskID = id;
  s.JobID = "bash-1";
  s.SessionID = "session";
  s.State = "running";
  s.Runtime = "alive";
  s.RuntimeOwnerID = "0123456789abcdef0123456789abcdef";
  s.Version = version;
  s.CreatedAt = Now();
  s.UpdatedAt = s.CreatedAt;
  s.RuntimeLeaseUntil = s.CreatedAt.Add(std::chrono::hours(1));
  return s;
}

TaskEvent event(const std::string& id) {
  TaskEvent e;
  e.Timestamp = Now();
  e.EventType = "state_change";
  e.TaskID = id;
  e.JobID = "bash-1";
  e.SessionID = "session";
  e.State = "running";
  e.Runtime = "alive";
  return e;
}

void BM_SaveTask(benchmark::State& state) {
  TempRoot root;
  FileStore store{std::string(kDefaultBaseDir)};
  uint64_t v = 0;
  for (auto _ : state) {
    Error err = store.SaveTask(Background(), root.path, snapshot("t1", ++v));
    if (err) state.SkipWithError(err.Message().c_str());
  }
}
BENCHMARK(BM_SaveTask)->Unit(benchmark::kMillisecond);

void BM_AppendAuditEvent(benchmark::State& state) {
  TempRoot root;
  FileStore store{std::string(kDefaultBaseDir)};
  for (int i = 0; i < 1000; ++i) (void)store.AppendAuditEvent(Background(), root.path, event("t1"));
  for (auto _ : state) {
    Error err = store.AppendAuditEvent(Background(), root.path, event("t1"));
    if (err) state.SkipWithError(err.Message().c_str());
  }
}
BENCHMARK(BM_AppendAuditEvent)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_ListTasks(benchmark::State& state) {
  TempRoot root;
  FileStore store{std::string(kDefaultBaseDir)};
  for (int i = 0; i < 500; ++i) (void)store.SaveTask(Background(), root.path, snapshot("t" + std::to_string(i), 1));
  for (auto _ : state) {
    Result<std::vector<TaskSnapshot>> list = store.ListTasks(Background(), root.path);
    if (!list.ok() || list->size() != 500) state.SkipWithError("listing failed");
  }
}
BENCHMARK(BM_ListTasks)->Unit(benchmark::kMillisecond);

// One renewal of each of 100 jobs: the work their heartbeats do every 5
// seconds. "core_share" is that work's share of one core.
void BM_Heartbeats100(benchmark::State& state) {
  TempRoot root;
  FileStore store{std::string(kDefaultBaseDir)};
  const std::string owner = "0123456789abcdef0123456789abcdef";
  for (int i = 0; i < 100; ++i) (void)store.SaveTask(Background(), root.path, snapshot("t" + std::to_string(i), 1));
  double cpu_seconds = 0;
  for (auto _ : state) {
    const auto start = std::clock();
    for (int i = 0; i < 100; ++i) {
      auto [ok, err] = store.RenewRuntimeLease(Background(), root.path, "t" + std::to_string(i), owner,
                                               Now().Add(std::chrono::seconds(30)));
      if (!ok) state.SkipWithError("renewal refused");
    }
    cpu_seconds += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  }
  state.counters["core_share"] = cpu_seconds / static_cast<double>(state.iterations()) / 5.0;
}
BENCHMARK(BM_Heartbeats100)->Unit(benchmark::kMillisecond);

// The same 100 jobs at the pace they really renew: every job once per
// 5-second period, spread over the period as independent tickers would be,
// for three periods; the share is the process's CPU time (user and kernel)
// over the wall time. Back-to-back renewals above overstate the kernel's
// cost of allocating the replacement files, which grows with the number of
// files deleted in the last seconds.
void BM_Heartbeats100Paced(benchmark::State& state) {
  TempRoot root;
  FileStore store{std::string(kDefaultBaseDir)};
  const std::string owner = "0123456789abcdef0123456789abcdef";
  for (int i = 0; i < 100; ++i) (void)store.SaveTask(Background(), root.path, snapshot("t" + std::to_string(i), 1));
  constexpr int kPeriods = 3;
  constexpr auto kPeriod = std::chrono::seconds(5);
  double share = 0;
  for (auto _ : state) {
    const auto wall_start = std::chrono::steady_clock::now();
    const auto cpu_start = std::clock();
    for (int p = 0; p < kPeriods; ++p) {
      for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_until(wall_start + p * kPeriod + i * kPeriod / 100);
        auto [ok, err] = store.RenewRuntimeLease(Background(), root.path, "t" + std::to_string(i), owner,
                                                 Now().Add(std::chrono::seconds(30)));
        if (!ok) state.SkipWithError("renewal refused");
      }
    }
    std::this_thread::sleep_until(wall_start + kPeriods * kPeriod);
    const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    share = cpu / wall;
  }
  state.counters["core_share"] = share;
}
BENCHMARK(BM_Heartbeats100Paced)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tw::taskmonitor
