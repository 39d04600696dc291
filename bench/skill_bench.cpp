// The skill store: discovery runs once per catalog generation, lookups read
// the cached catalog, and the catalog block goes into every turn.
// Aims: cold discovery of 500 / 1,000 skill files in 3 roots <= 50 / <= 100
// ms; a cached Snapshot of 100 skills <= 50 us; the catalog block of 1,000
// skills <= 2 ms; Inspect of 500 skill files <= 60 ms.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "benchmark/benchmark.h"
#include "skill/catalog.h"
#include "skill/inspect.h"
#include "skill/store.h"

namespace {

namespace fs = std::filesystem;

// A workspace with `count` folder skills spread over three roots: the
// project's .tarnwick/skills, a custom path and the data home's skills.
struct Tree {
  std::string root;
  tw::skill::Options options;

  explicit Tree(int count) {
    std::string tmpl = "/tmp/skill-bench-XXXXXX";
    root = mkdtemp(tmpl.data());
    const std::string roots[3] = {root + "/ws/.tarnwick/skills", root + "/team", root + "/home/.tarnwick/skills"};
    for (int i = 0; i < count; ++i) {
      const std::string dir = roots[i % 3] + "/skill-" + std::to_string(i);
      fs::create_directories(dir);
      std::ofstream(dir + "/SKILL.md") << "---\nname: skill-" << i << "\ndescription: Does the work of number " << i
                                       << " with care and a long enough description to be realistic.\n"
                                       << "allowed-tools: read_file, grep, bash\n---\n\n"
                                       << std::string(1500, 'b') << "\n";
    }
    options.HomeDir = root + "/home";
    options.DataHome = root + "/home/.tarnwick";
    options.ProjectRoot = root + "/ws";
    options.CustomPaths = {root + "/team"};
    options.Stderr = [](std::string_view) {};
  }
  ~Tree() { fs::remove_all(root); }
};

void BM_ColdDiscovery(benchmark::State& state) {
  Tree tree(static_cast<int>(state.range(0)));
  ::setenv("TARNWICK_HOME", tree.options.DataHome.c_str(), 1);
  for (auto _ : state) {
    auto store = tw::skill::Store::New(tree.options);
    tw::Result<tw::skill::CatalogSnapshot> snap = store->Snapshot(tw::Background());
    if (!snap.ok() || snap->Candidates.size() != static_cast<size_t>(state.range(0)) + 8) {
      state.SkipWithError("wrong catalog");
    }
  }
}
BENCHMARK(BM_ColdDiscovery)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_CachedSnapshot(benchmark::State& state) {
  Tree tree(92);  // with the 8 built-ins, 100 skills
  ::setenv("TARNWICK_HOME", tree.options.DataHome.c_str(), 1);
  auto store = tw::skill::Store::New(tree.options);
  (void)store->Snapshot(tw::Background());
  for (auto _ : state) {
    tw::Result<tw::skill::CatalogSnapshot> snap = store->Snapshot(tw::Background());
    if (!snap.ok() || snap->Candidates.size() != 100) state.SkipWithError("wrong catalog");
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_CachedSnapshot)->Unit(benchmark::kMicrosecond);

void BM_CatalogBlock(benchmark::State& state) {
  std::vector<tw::skill::Skill> skills;
  for (int i = 0; i < 1000; ++i) {
    tw::skill::Skill s;
    s.Name = "skill-" + std::to_string(i);
    s.Description = "Does the work of number " + std::to_string(i) + " with care and a long enough description.";
    s.RunAs = i % 4 == 0 ? "subagent" : "inline";
    skills.push_back(std::move(s));
  }
  for (auto _ : state) benchmark::DoNotOptimize(tw::skill::catalogBlock(skills));
}
BENCHMARK(BM_CatalogBlock)->Unit(benchmark::kMicrosecond);

// The diagnostics' view of the same tree: every file, the built-ins, each
// classified.
void BM_Inspect(benchmark::State& state) {
  Tree tree(500);
  ::setenv("TARNWICK_HOME", tree.options.DataHome.c_str(), 1);
  auto store = tw::skill::Store::New(tree.options);
  for (auto _ : state) {
    tw::skill::Inspection in = store->Inspect();
    if (in.Candidates.size() != 508) state.SkipWithError("wrong candidates");
    benchmark::DoNotOptimize(in);
  }
}
BENCHMARK(BM_Inspect)->Unit(benchmark::kMillisecond);

}  // namespace
