// The memory store reads every fact file on every listing and lookup.
// Aims: ListAll over 1,000 facts of 1 KB < 50 ms; one save (an update, with
// its revision snapshot and index rewrite) into that store < 250 ms.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "benchmark/benchmark.h"
#include "memory/memory.h"

namespace {

struct Fixture {
  std::string root;
  tw::memory::Store store;
  Fixture() {
    std::string tmpl = "/tmp/memory-bench-XXXXXX";
    root = mkdtemp(tmpl.data());
    store = tw::memory::StoreFor(root + "/state", root + "/work");
    const std::string body(1000, 'x');
    for (int i = 0; i < 1000; ++i) {
      tw::memory::Memory m;
      m.name = "fact " + std::to_string(i);
      m.description = "what fact " + std::to_string(i) + " says";
      m.body = body;
      (void)store.Save(m);
    }
  }
  ~Fixture() { std::filesystem::remove_all(root); }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_ListAll1000(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    std::vector<tw::memory::Memory> all = f.store.ListAll();
    if (all.size() != 1000) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_ListAll1000)->Unit(benchmark::kMillisecond);

void BM_SaveUpdateInto1000(benchmark::State& state) {
  Fixture& f = Shared();
  tw::memory::Memory m;
  m.name = "fact 500";
  m.description = "updated";
  int i = 0;
  for (auto _ : state) {
    m.body = "update " + std::to_string(i++);
    if (!f.store.Save(m).ok()) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveUpdateInto1000)->Unit(benchmark::kMillisecond);

void BM_SaveNewInto1000(benchmark::State& state) {
  Fixture& f = Shared();
  int i = 0;
  for (auto _ : state) {
    tw::memory::Memory m;
    m.name = "new fact " + std::to_string(i++);
    m.body = "b";
    if (!f.store.Save(m).ok()) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveNewInto1000)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
