// The memory store reads every fact file on every listing and lookup.
// Aims: ListAll over 1,000 facts of 1 KB < 50 ms; one save (an update, with
// its revision snapshot and index rewrite) into that store < 250 ms.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "benchmark/benchmark.h"
#include "memory/memory.h"

namespace {

// Times a store of facts in two ways. The listing and saving benchmarks share one store of 1,000
// facts, filled through Save on first use and kept until the process exits, so their order
// matters: the listing expects exactly 1,000 facts, and the benchmark registered after both others
// adds new names. The recall and load benchmarks instead build a store of their own by writing
// rendered files straight into its directory, then read it back through Load.
struct Fixture {
  std::string root;
  tw::memory::Store store;
  Fixture() {
    // mkdtemp overwrites the six X's in place, so the template has to be a writable string and not
    // a literal.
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

// The static is built by the first caller, before that caller's timing loop starts, so the 1,000
// saves are not timed. Its destructor removes the directory at exit.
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
    // The number changes the body on each pass, so no save in the loop repeats the text of the one
    // before.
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
// The fixed count bounds the growth: 20 new names take the shared store from 1,000 facts to 1,020,
// so the last save still meets about the same store as the first.
BENCHMARK(BM_SaveNewInto1000)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

// Automatic recall runs on every user message and Load on every memory
// change. Aims: AutoRecall p99 < 3 ms over 100 facts and < 25 ms over 1,000;
// Load < 100 ms with 1,000 facts.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>

#include "memory/internal.h"
#include "memory/set.h"

namespace {

// A store of n facts of a few hundred bytes of varied words, written as
// fact files directly (the store's own saves would take minutes to fill it).
struct RecallFixture {
  std::string root;
  std::string work;
  std::string state;
  explicit RecallFixture(int n) {
    std::string tmpl = "/tmp/memory-recall-bench-XXXXXX";
    root = mkdtemp(tmpl.data());
    work = root + "/work";
    state = root + "/state";
    std::filesystem::create_directories(work);
    const tw::memory::Store store = tw::memory::StoreFor(state, work);
    // An ofstream does not create directories, so the store's own must exist before the first fact
    // file is written.
    std::filesystem::create_directories(store.dir);
    static const char* kWords[] = {"deploy", "staging", "release", "branch", "cache",   "build", "test",
                                   "lint",   "docker",  "image",   "region", "billing", "token", "review",
                                   "merge",  "python",  "pnpm",    "node",   "rust",    "go",    "部署"};
    // A fixed seed gives the same words on every run, which keeps timings comparable. Adding a
    // word to the list changes the whole sequence.
    std::mt19937 rng(11);
    auto word = [&] { return std::string(kWords[rng() % (sizeof kWords / sizeof *kWords)]); };
    for (int i = 0; i < n; ++i) {
      tw::memory::Memory m;
      char id[40];
      // Four characters of prefix, 32 hex digits and the terminator take 37 of the 40 bytes.
      // Counting from i + 1 makes the first id end in 1.
      std::snprintf(id, sizeof id, "mem-%032x", i + 1);
      m.id = id;
      m.revision = 1;
      // The index keeps file names unique although the words repeat; without it two facts could
      // overwrite each other and the store would hold fewer than n.
      m.name = "fact-" + std::to_string(i) + "-" + word();
      m.title = word() + " " + word();
      m.description = word() + " " + word() + " " + word() + " for " + word();
      m.type = "project";
      m.scope = "project";
      for (int k = 0; k < 50; ++k) m.body += word() + (k % 10 == 9 ? ".\n" : " ");
      std::ofstream(store.dir + "/" + m.name + ".md") << tw::memory::internal::render(m.name, m);
    }
  }
  ~RecallFixture() { std::filesystem::remove_all(root); }
};

void recallP99(benchmark::State& state, int n) {
  RecallFixture f(n);
  // Load takes the work directory first, StoreFor the state directory first. Both are strings, so
  // a swap would still compile.
  std::shared_ptr<const tw::memory::Set> set = tw::memory::Load(f.work, f.state, std::nullopt);
  const char* kMessages[] = {"how do we deploy to staging?", "fix the docker image build for the release branch",
                             "which region does billing use", "ok", "run the pnpm lint before merge review"};
  std::vector<double> ms;
  size_t i = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    tw::memory::RecallResult r = set->AutoRecall(kMessages[i++ % 5]);
    benchmark::DoNotOptimize(r);
    // Each call is timed on its own because the library's average would hide the slow calls that a
    // p99 is about.
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // With 1,000 samples this reads index 990 of the sorted times, with one sample index 0; no
  // samples give 0.
  state.counters["p99_ms"] = ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_AutoRecall100(benchmark::State& state) {
  recallP99(state, 100);
}
BENCHMARK(BM_AutoRecall100)->Unit(benchmark::kMicrosecond);

void BM_AutoRecall1000(benchmark::State& state) {
  recallP99(state, 1000);
}
BENCHMARK(BM_AutoRecall1000)->Unit(benchmark::kMicrosecond);

void BM_Load1000(benchmark::State& state) {
  RecallFixture f(1000);
  for (auto _ : state) benchmark::DoNotOptimize(tw::memory::Load(f.work, f.state, std::nullopt));
}
BENCHMARK(BM_Load1000)->Unit(benchmark::kMillisecond);

}  // namespace
