// File checkpoints: capture cost as a turn grows, large captures, and
// freezing a turn's change summary.
// Aims: capture of the k-th 4 KiB file of a turn <= 5 ms median up to k = 10
// and <= 20 ms at k = 500 (before-files already on disk with their digest
// are not written again); ten 1 MiB files <= 20 ms each; FreezeTurnChanges
// of 100 changed 10 KB files (one line edited in each) <= 100 ms.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "checkpoint/store.h"

namespace {

using namespace tw;
using namespace tw::checkpoint;
namespace fs = std::filesystem;

std::string TempDir() {
  char dir[] = "/tmp/checkpoint-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "";
  return dir;
}

void Write(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string Text(size_t n, int seed) {
  std::string s;
  s.reserve(n);
  while (s.size() < n) s += "line " + std::to_string(seed) + " " + std::to_string(s.size()) + "\n";
  s.resize(n);
  return s;
}

// Capture of the k-th file of a turn whose first k-1 files are captured.
void BM_CaptureKth(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  std::string root = TempDir();
  std::string ws = root + "/ws";
  fs::create_directories(ws);
  for (int i = 0; i < k; i++) Write(ws + "/f" + std::to_string(i), Text(4096, i));
  int64_t turn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = New(root + "/cp", ws);
    s->Begin(turn++, "p", 0, "");
    for (int i = 0; i + 1 < k; i++) s->CaptureBefore("f" + std::to_string(i), {});
    state.ResumeTiming();
    s->CaptureBefore("f" + std::to_string(k - 1), {});
  }
  fs::remove_all(root);
}
BENCHMARK(BM_CaptureKth)->Arg(1)->Arg(10)->Arg(100)->Arg(500)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_Capture1MiB(benchmark::State& state) {
  std::string root = TempDir();
  std::string ws = root + "/ws";
  fs::create_directories(ws);
  for (int i = 0; i < 10; i++) Write(ws + "/big" + std::to_string(i), Text(1 << 20, i));
  int64_t turn = 0;
  for (auto _ : state) {
    auto s = New(root + "/cp", ws);
    s->Begin(turn++, "p", 0, "");
    for (int i = 0; i < 10; i++) s->CaptureBefore("big" + std::to_string(i), {});
  }
  state.counters["per_file_ms"] = benchmark::Counter(static_cast<double>(state.iterations()) * 10,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  fs::remove_all(root);
}
BENCHMARK(BM_Capture1MiB)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_FreezeTurnChanges(benchmark::State& state) {
  std::string root = TempDir();
  std::string ws = root + "/ws";
  fs::create_directories(ws);
  auto s = New(root + "/cp", ws);
  int64_t turn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s->Begin(turn, "p", 0, "");
    for (int i = 0; i < 100; i++) {
      std::string name = "f" + std::to_string(i);
      Write(ws + "/" + name, Text(10000, i + static_cast<int>(turn)));
      s->CaptureBefore(name, {});
      std::string after = Text(10000, i + static_cast<int>(turn));
      after.replace(5000, 10, "edited....");  // one changed line in the middle
      Write(ws + "/" + name, after);
      s->CaptureAfter(name, {});
    }
    state.ResumeTiming();
    auto tc = s->FreezeTurnChanges(turn++);
    benchmark::DoNotOptimize(tc);
  }
  fs::remove_all(root);
}
BENCHMARK(BM_FreezeTurnChanges)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
