// Skill discovery as a fresh store does it for "/skills paths", a toggle or
// a new session: 500 skills in three roots (the project's .tarnwick/skills,
// one configured path, the data home's skills), each a folder with a
// SKILL.md. Aim: the whole catalog in under 50 ms.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "skill/store.h"

namespace {

void WriteSkills(const std::string& root, const std::string& prefix, int n) {
  for (int i = 0; i < n; ++i) {
    const std::string name = prefix + "-" + std::to_string(i);
    std::filesystem::create_directories(root + "/" + name);
    std::ofstream(root + "/" + name + "/SKILL.md")
        << "---\nname: " << name << "\ndescription: Does " << name << " the careful way, step by step.\n---\n# " << name
        << "\n\n1. Read the code.\n2. Make the change.\n3. Run the tests.\n";
  }
}

void BM_SkillDiscovery500In3Roots(benchmark::State& state) {
  char tmpl[] = "/tmp/tw-skill-discovery-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  WriteSkills(dir + "/proj/.tarnwick/skills", "project", 200);
  WriteSkills(dir + "/custom", "custom", 150);
  WriteSkills(dir + "/home/.tarnwick/skills", "global", 150);
  tw::skill::Options o;
  o.HomeDir = dir + "/home";
  o.DataHome = dir + "/home/.tarnwick";
  o.ProjectRoot = dir + "/proj";
  o.CustomPaths = {dir + "/custom"};
  o.DisableBuiltins = true;
  o.Stderr = [](std::string_view) {};
  size_t found = 0;
  for (auto _ : state) {
    std::shared_ptr<tw::skill::Store> store = tw::skill::Store::New(o);
    found = store->List().size();
    benchmark::DoNotOptimize(found);
    store->Close();
  }
  if (found != 500) state.SkipWithError("discovery did not find the 500 skills");
  state.counters["skills"] = static_cast<double>(found);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SkillDiscovery500In3Roots)->Unit(benchmark::kMillisecond);

}  // namespace
