// Workspace write leases: an uncontended HoldWrite (aim: <= 1 ms), a re-used
// hold (aim: no system call, well under 1 µs), HoldWriteForPaths of 20 files
// (aim: <= 5 ms) and the hand-off of a hold between two processes (aim:
// <= 30 ms).

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "benchmark/benchmark.h"
#include "workspacelease/workspacelease.h"

extern char** environ;

namespace {

// The other process of the hand-off: this binary started again with
// TW_LEASE_BENCH_CHILD=<root>:<lease dir>, running only this "benchmark"
// (registered only then). It reports "r" when it starts waiting and "g" once
// the hold is granted, on its standard output.
void HandOffChild(benchmark::State& state) {
  std::string s = std::getenv("TW_LEASE_BENCH_CHILD");
  size_t colon = s.find(':');
  auto owner = *tw::workspacelease::New(s.substr(0, colon), s.substr(colon + 1), nullptr);
  (void)!write(1, "r", 1);
  auto got = owner->HoldWrite(tw::Background());
  (void)!write(1, got.ok() ? "g" : "e", 1);
  if (got.ok()) (*got)();
  _exit(0);
  for (auto _ : state) {
  }
}
[[maybe_unused]] const bool kChildRegistered = [] {
  if (std::getenv("TW_LEASE_BENCH_CHILD") == nullptr) return false;
  benchmark::RegisterBenchmark("HandOffChild", HandOffChild);
  return true;
}();

struct Dirs {
  std::string root;
  std::string leases;
  Dirs() {
    char tmpl[] = "/tmp/tw-lease-bench-XXXXXX";
    root = mkdtemp(tmpl);
    leases = root + "/leases";
    mkdir((root + "/w").c_str(), 0755);
  }
  ~Dirs() {
    std::string cmd = "rm -rf '" + root + "'";
    (void)std::system(cmd.c_str());
  }
};

void BM_HoldWriteUncontended(benchmark::State& state) {
  Dirs d;
  auto owner = *tw::workspacelease::New(d.root + "/w", d.leases, nullptr);
  for (auto _ : state) {
    auto release = owner->HoldWrite(tw::Background());
    if (!release.ok()) state.SkipWithError(release.error().Message().c_str());
    (*release)();
  }
}
BENCHMARK(BM_HoldWriteUncontended)->Unit(benchmark::kMicrosecond);

void BM_HoldWriteReused(benchmark::State& state) {
  Dirs d;
  auto owner = *tw::workspacelease::New(d.root + "/w", d.leases, nullptr);
  auto first = owner->HoldWrite(tw::Background());
  for (auto _ : state) {
    auto release = owner->HoldWrite(tw::Background());
    (*release)();
  }
  (*first)();
}
BENCHMARK(BM_HoldWriteReused)->Unit(benchmark::kNanosecond);

void BM_HoldWriteForTwentyPaths(benchmark::State& state) {
  Dirs d;
  auto owner = *tw::workspacelease::New(d.root + "/w", d.leases, nullptr);
  std::vector<std::string> paths;
  for (int i = 0; i < 20; ++i) paths.push_back(d.root + "/w/dir" + std::to_string(i % 4) + "/f" + std::to_string(i));
  for (auto _ : state) {
    auto release = owner->HoldWriteForPaths(tw::Background(), paths);
    if (!release.ok()) state.SkipWithError(release.error().Message().c_str());
    (*release)();
  }
}
BENCHMARK(BM_HoldWriteForTwentyPaths)->Unit(benchmark::kMillisecond);

// A child process takes the hold as soon as this process lets go; the time
// from the release to the child's grant is the hand-off.
void BM_HandOffBetweenProcesses(benchmark::State& state) {
  Dirs d;
  std::string root = d.root + "/w";
  std::string env_entry = "TW_LEASE_BENCH_CHILD=" + root + ":" + d.leases;
  for (auto _ : state) {
    auto owner = *tw::workspacelease::New(root, d.leases, nullptr);
    auto held = owner->HoldWrite(tw::Background());
    int out[2];
    if (pipe(out) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(env_entry.data());
    envp.push_back(nullptr);
    char exe[] = "/proc/self/exe";
    char filter[] = "--benchmark_filter=^HandOffChild$";
    char* argv[] = {exe, filter, nullptr};
    pid_t pid = 0;
    posix_spawn(&pid, exe, &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    char c;
    (void)!read(out[0], &c, 1);
    usleep(30000);  // let the child start waiting
    auto start = std::chrono::steady_clock::now();
    (*held)();
    if (read(out[0], &c, 1) != 1 || c != 'g') state.SkipWithError("the other process got no hold");
    auto took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    waitpid(pid, nullptr, 0);
    close(out[0]);
  }
}
BENCHMARK(BM_HandOffBetweenProcesses)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
