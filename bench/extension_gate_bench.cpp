// The publish gate and the sidecar manager:
//   - AdmitNewWork, and a drain cancel registered and unregistered, on an
//     uncontended gate (aim: <= 200 ns each);
//   - eight fake-sidecar packages started on the manager's four workers
//     (aim: <= 2x one package);
//   - Close of a manager holding eight clean sidecars (aim: <= 100 ms).
//
// The start and close figures are wall time (the calling thread mostly
// waits on the sidecars), so iterations are counted by it: by the calling
// thread's CPU time a run took minutes. A start launches all eight sidecars
// before shaking hands with any, so their exec and loading run at once:
// eight starts cost about as much as one only while eight cores are free,
// and the start ratio is read on a quiet machine (note the load).
//
// Run from a Release or RelWithDebInfo tree: bench/extension_gate_bench.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "extension/runtime.h"
#include "pluginpkg/installed.h"
#include "sidecar/manager.h"
#include "testing/fake_sidecar/fake_sidecar_package.h"

namespace tw {
namespace {

void BM_AdmitNewWork(benchmark::State& state) {
  auto gate = std::make_shared<extension::PublishGate>();
  gate->Publish(5);
  for (auto _ : state) benchmark::DoNotOptimize(gate->AdmitNewWork(5));
}
BENCHMARK(BM_AdmitNewWork);

void BM_RegisterAndUnregisterDrainCancel(benchmark::State& state) {
  auto gate = std::make_shared<extension::PublishGate>();
  gate->Publish(5);
  for (auto _ : state) gate->RegisterDrainCancel(5, [] {})();
}
BENCHMARK(BM_RegisterAndUnregisterDrainCancel);

// n packages for the loader to hand out.
struct Packages {
  explicit Packages(int n) {
    for (int i = 0; i < n; ++i) {
      pkgs.push_back(std::make_unique<testing::FakeSidecarPackage>("p" + std::to_string(i)));
      pkgs.back()->Scenario(nlohmann::json::object(), false);
    }
    previous = pluginpkg::SetLoadInstalledForTest([this](std::string_view) {
      pluginpkg::LoadResult r;
      for (const auto& p : pkgs) r.packages.push_back({p->installed, p->package, {}});
      return r;
    });
  }
  ~Packages() { pluginpkg::SetLoadInstalledForTest(previous); }
  std::vector<std::unique_ptr<testing::FakeSidecarPackage>> pkgs;
  pluginpkg::LoadInstalledFunc previous;
};

extension::protocol::SessionContext benchSession() {
  extension::protocol::SessionContext s;
  s.session_id = "bench";
  s.workspace_root = "/tmp";
  return s;
}

void BM_StartPackages(benchmark::State& state) {
  Packages pkgs(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    sidecar::StartResult r =
        sidecar::StartPackagesWithPlan(Background(), "/bench", nullptr, nullptr, nullptr, benchSession());
    if (!r.manager) {
      state.SkipWithError(r.err.Message().c_str());
      return;
    }
    state.PauseTiming();
    (void)r.manager->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartPackages)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CloseEight(benchmark::State& state) {
  Packages pkgs(8);
  for (auto _ : state) {
    state.PauseTiming();
    sidecar::StartResult r =
        sidecar::StartPackagesWithPlan(Background(), "/bench", nullptr, nullptr, nullptr, benchSession());
    if (!r.manager) {
      state.SkipWithError(r.err.Message().c_str());
      return;
    }
    state.ResumeTiming();
    (void)r.manager->Close();
  }
}
BENCHMARK(BM_CloseEight)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tw
