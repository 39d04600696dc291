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

// A captured write (before and after) in a turn of 50 after n finished turns
// of 50 files each: the cost does not grow with the run.
void BM_CaptureAfterTurns(benchmark::State& state) {
  const int turns = static_cast<int>(state.range(0));
  std::string root = TempDir();
  std::string ws = root + "/ws";
  fs::create_directories(ws);
  for (int i = 0; i < 50; i++) Write(ws + "/f" + std::to_string(i), Text(4096, i));
  auto s = New(root + "/cp", ws);
  for (int t = 0; t < turns; t++) {
    s->Begin(t, "p", 0, "");
    for (int i = 0; i < 50; i++) s->CaptureBefore("f" + std::to_string(i), {});
  }
  int64_t turn = turns;
  int i = 0;
  for (auto _ : state) {
    if (i % 50 == 0) {
      state.PauseTiming();
      s->Begin(turn++, "p", 0, "");
      state.ResumeTiming();
    }
    const std::string name = "f" + std::to_string(i++ % 50);
    s->CaptureBefore(name, {});
    s->CaptureAfter(name, {});
  }
  fs::remove_all(root);
}
BENCHMARK(BM_CaptureAfterTurns)->Arg(1)->Arg(100)->Iterations(200)->Unit(benchmark::kMillisecond);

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

// ---------------------------------------------------------------------------
// Rewind transactions: commit of n files of 4 KiB (four manifest writes
// after the preparation), undo of 100 files, recovery of a 100-target
// "committing" manifest when the store opens, and previews over 100 turns.
// Aims: commit of 100 files <= 1 s; undo of 100 files <= 1 s; New recovering
// 100 targets <= 1 s; PrepareRewind over 100 turns of 10 files <= 50 ms.
// The counter "manifest_bytes" is the size of the committed manifest.

// A store whose turn 0 rewrote n files of 4 KiB.
std::shared_ptr<Store> Setup(const std::string& root, int n) {
  std::string ws = root + "/ws";
  fs::create_directories(ws);
  for (int i = 0; i < n; i++) Write(ws + "/f" + std::to_string(i), std::string(4096, 'a' + i % 26));
  auto s = New(root + "/cp", ws);
  s->Begin(0, "p", 0, "");
  for (int i = 0; i < n; i++) {
    std::string rel = "f" + std::to_string(i);
    s->CaptureBefore(rel, {});
    Write(ws + "/" + rel, std::string(4096, 'A' + i % 26));
    s->CaptureAfter(rel, {});
  }
  return s;
}

void BM_Commit(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string root = TempDir();
    auto s = Setup(root, n);
    auto plan = s->PrepareRewind(0, kScopeCode, 0, 0, false);
    state.ResumeTiming();
    auto [res, err] = s->CommitRewind(plan->plan_id, nullptr);
    state.PauseTiming();
    if (!res.ok) state.SkipWithError(res.error.c_str());
    bytes = static_cast<int64_t>(fs::file_size(s->txManifestPath(res.transaction_id)));
    fs::remove_all(root);
    state.ResumeTiming();
  }
  state.counters["manifest_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Commit)->Arg(10)->Arg(100)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Undo100(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string root = TempDir();
    auto s = Setup(root, 100);
    auto plan = s->PrepareRewind(0, kScopeCode, 0, 0, false);
    auto [res, err] = s->CommitRewind(plan->plan_id, nullptr);
    state.ResumeTiming();
    auto [u, uerr] = s->UndoRewind(res.transaction_id, nullptr);
    state.PauseTiming();
    if (!u.ok) state.SkipWithError(u.error.c_str());
    fs::remove_all(root);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Undo100)->Iterations(3)->Unit(benchmark::kMillisecond);

// A commit stopped after every target was published: the manifest is
// rewritten as "committing" with all targets marked, then the store reopens.
void BM_RecoverCommitting100(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string root = TempDir();
    TransactionManifest m;
    {
      auto s = Setup(root, 100);
      auto plan = s->PrepareRewind(0, kScopeCode, 0, 0, false);
      auto [res, err] = s->CommitRewind(plan->plan_id, nullptr);
      std::ifstream in(s->txManifestPath(res.transaction_id));
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      (void)json::UnmarshalInto(text, m);
      m.state = "committing";
      (void)s->persistTransaction(m);
    }
    state.ResumeTiming();
    auto s = New(root + "/cp", root + "/ws");
    state.PauseTiming();
    fs::remove_all(root);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RecoverCommitting100)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Prepare100Turns(benchmark::State& state) {
  std::string root = TempDir();
  std::string ws = root + "/ws";
  fs::create_directories(ws);
  auto s = New(root + "/cp", ws);
  for (int t = 0; t < 100; t++) {
    s->Begin(t, "p", 0, "");
    for (int i = 0; i < 10; i++) {
      std::string rel = "t" + std::to_string(t) + "f" + std::to_string(i);
      s->CaptureBefore(rel, {});
      Write(ws + "/" + rel, std::string(4096, 'x'));
      s->CaptureAfter(rel, {});
    }
  }
  for (auto _ : state) {
    auto plan = s->PrepareRewind(0, kScopeCode, 0, 0, false);
    benchmark::DoNotOptimize(plan);
    (void)s->DiscardPlan(plan->plan_id);
  }
  fs::remove_all(root);
}
BENCHMARK(BM_Prepare100Turns)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
