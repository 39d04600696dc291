// Confinement costs per command: the plan and profile of a plain repository
// (aim: 1 ms or less) and of a repository with 129 linked worktrees and a
// 4,096-directory modules tree (aim: 50 ms or less), the walk for
// repositories below a workspace of 10,000 directories, which stops at its
// bound (aim: 10 ms or less), and `true` run through bubblewrap (aim: 10 ms
// or less; with the network on it also passes tarnwick-sandbox-exec).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "proc/command.h"
#include "sandbox/bwrap.h"
#include "sandbox/git_metadata.h"
#include "sandbox/profile.h"
#include "sandbox/wrap.h"

namespace {

namespace fs = std::filesystem;
using tw::sandbox::Confinement;

// A temporary directory removed at the end of the benchmark.
struct Scratch {
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "tw-sandbox-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~Scratch() { fs::remove_all(path); }
  std::string path;
};

void MakeRepository(const std::string& w) {
  for (const char* d : {"/.git/hooks", "/.git/objects", "/.git/refs/heads", "/src"}) fs::create_directories(w + d);
  std::ofstream(w + "/.git/HEAD") << "ref: refs/heads/main\n";
  std::ofstream(w + "/.git/config") << "[core]\n";
}

Confinement WorkspaceSpec(const std::string& w) {
  return Confinement{.mode = "enforce", .write_roots = {w}, .network = false, .minimal_writes = true};
}

void BM_PlainRepositoryProfile(benchmark::State& state) {
  Scratch s;
  MakeRepository(s.path + "/w");
  Confinement confinement = WorkspaceSpec(s.path + "/w");
  for (auto _ : state) benchmark::DoNotOptimize(tw::sandbox::seatbeltProfile(confinement));
}
BENCHMARK(BM_PlainRepositoryProfile)->Unit(benchmark::kMicrosecond);

void BM_LargeRepositoryProfile(benchmark::State& state) {
  Scratch s;
  std::string w = s.path + "/w";
  MakeRepository(w);
  for (int i = 0; i < 129; ++i) fs::create_directories(w + "/.git/worktrees/t" + std::to_string(i));
  // 16 x 16 x 16 directories below modules, 64 of them submodule git directories.
  for (int a = 0; a < 16; ++a) {
    for (int b = 0; b < 16; ++b) {
      for (int c = 0; c < 15; ++c) {
        fs::create_directories(w + "/.git/modules/a" + std::to_string(a) + "/b" + std::to_string(b) + "/c" +
                               std::to_string(c));
      }
      if (b % 4 == 0) std::ofstream(w + "/.git/modules/a" + std::to_string(a) + "/b" + std::to_string(b) + "/HEAD");
    }
  }
  Confinement confinement = WorkspaceSpec(w);
  for (auto _ : state) {
    tw::sandbox::ConfinementPlan plan = tw::sandbox::planConfinement(confinement);
    benchmark::DoNotOptimize(tw::sandbox::seatbeltProfile(plan));
    benchmark::DoNotOptimize(tw::sandbox::bwrapArgs(plan, "3"));
  }
}
BENCHMARK(BM_LargeRepositoryProfile)->Unit(benchmark::kMillisecond);

void BM_RepositoryWalk(benchmark::State& state) {
  Scratch s;
  std::string w = s.path + "/w";
  MakeRepository(w);
  // 10 x 10 x 10 x 10 directories, a repository in a few of them.
  for (int a = 0; a < 10; ++a) {
    for (int b = 0; b < 10; ++b) {
      for (int c = 0; c < 10; ++c) {
        for (int d = 0; d < 10; ++d) {
          fs::create_directories(w + "/a" + std::to_string(a) + "/b" + std::to_string(b) + "/c" + std::to_string(c) +
                                 "/d" + std::to_string(d));
        }
      }
      MakeRepository(w + "/a" + std::to_string(a) + "/b" + std::to_string(b) + "/repo");
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(tw::sandbox::findRepositoriesBelow({w}));
}
BENCHMARK(BM_RepositoryWalk)->Unit(benchmark::kMillisecond);

void BM_TrueThroughBubblewrap(benchmark::State& state) {
  if (!tw::sandbox::Available()) {
    state.SkipWithError("bubblewrap cannot confine on this machine");
    return;
  }
  Scratch s;
  MakeRepository(s.path + "/w");
  Confinement confinement = WorkspaceSpec(s.path + "/w");
  confinement.network = state.range(0) != 0;
  for (auto _ : state) {
    tw::sandbox::WrappedArgs w = tw::sandbox::CommandArgs({"/usr/bin/true"}, confinement);
    std::vector<std::string> rest(w.args.begin() + 1, w.args.end());
    tw::proc::Cmd cmd = tw::proc::Command(w.args[0], rest);
    // As the shell tool starts it.
    cmd.inherit_fd = tw::sandbox::InheritFdNumber(w.inherit_fd);
    cmd.new_session = true;
    cmd.parent_death_signal = SIGKILL;
    if (cmd.Run()) state.SkipWithError("confined true failed");
  }
}
BENCHMARK(BM_TrueThroughBubblewrap)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
