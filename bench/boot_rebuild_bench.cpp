// /reload's rebuild with an unchanged configuration: a new runtime over the
// session of the one it replaces, the replacement activated and the old
// runtime closed. Aim: under 50 ms a rebuild, and nothing of the old
// runtime left open (the bench fails when a replaced controller is still
// referenced after it was closed). A rebuild after one plug-in's
// interceptors changed, with two fake sidecars: the controller is kept and
// only that plug-in's sidecar restarts. Aim: under 30 ms. A no-op rebuild
// from the previous result (configuration and extension components
// unchanged: the controller is kept under a new generation), with no
// plug-in and with one fake sidecar. Aim: at most 2 ms. The configuration
// fingerprint of a default configuration. Aim: at most 2 ms. A build with
// four fake sidecars installed against one with none. Aim: at most twice
// the time without.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "boot/rebuild_config.h"
#include "config/config.h"
#include "control/controller.h"
#include "pluginpkg/installed.h"
#include "session/layout.h"
#include "testing/fake_sidecar/fake_sidecar_package.h"
#include "testing/temp_home.h"

namespace {

using namespace tw;

void BM_ReloadUnchangedConfiguration(benchmark::State& state) {
  tw::testing::TempHome home;
  tw::testing::TempDir ws;
  std::ostringstream err;
  boot::Options o;
  o.workspace_root = std::filesystem::canonical(ws.path()).string();
  o.require_credentials = false;
  o.config = std::make_shared<config::Config>(config::Default());
  o.err = &err;
  Result<boot::BuildResult> first = boot::BuildRuntime(Background(), o);
  if (!first.ok()) {
    state.SkipWithError(first.error().Message().c_str());
    return;
  }
  std::shared_ptr<control::Controller> current = first->controller;
  first = Error();
  if (!current->EnsureSession(Background(), session::CreateOptions{}).ok()) {
    state.SkipWithError("no session");
    return;
  }
  for (auto _ : state) {
    Result<boot::BuildResult> next = boot::Rebuild(Background(), current, o);
    if (!next.ok()) {
      state.SkipWithError(next.error().Message().c_str());
      break;
    }
    if (Error e = control::ActivateControllerReplacement(current, next->controller)) {
      state.SkipWithError(e.Message().c_str());
      break;
    }
    std::weak_ptr<control::Controller> old = current;
    current->Close();
    current = next->controller;
    next = Error();
    if (!old.expired()) {
      state.SkipWithError("the replaced controller is still referenced after it was closed");
      break;
    }
  }
  current->Close();
}
BENCHMARK(BM_ReloadUnchangedConfiguration)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_SubgraphRebuildOnePlugin(benchmark::State& state) {
  tw::testing::TempHome home;
  tw::testing::TempDir ws;
  std::ostringstream err;
  tw::testing::FakeSidecarPackage acme("acme", home.data_home() + "/plugins-");
  tw::testing::FakeSidecarPackage beta("beta", home.data_home() + "/plugins-");
  for (tw::testing::FakeSidecarPackage* p : {&acme, &beta}) {
    p->Scenario(nlohmann::json::object(), false);
    p->Runtime().intercepts = {"tool.before"};
  }
  pluginpkg::LoadInstalledFunc previous = pluginpkg::SetLoadInstalledForTest([&](std::string_view) {
    pluginpkg::LoadResult r;
    r.packages.push_back({acme.installed, acme.package, {}});
    r.packages.push_back({beta.installed, beta.package, {}});
    return r;
  });
  boot::Options o;
  o.workspace_root = std::filesystem::canonical(ws.path()).string();
  o.require_credentials = false;
  o.config = std::make_shared<config::Config>(config::Default());
  o.err = &err;
  o.skill_watch = false;
  Result<boot::BuildResult> current = boot::BuildRuntime(Background(), o);
  if (!current.ok()) {
    state.SkipWithError(current.error().Message().c_str());
    pluginpkg::SetLoadInstalledForTest(previous);
    return;
  }
  std::shared_ptr<control::Controller> controller = current->controller;
  bool after = false;
  for (auto _ : state) {
    after = !after;
    acme.Runtime().intercepts =
        after ? std::vector<std::string>{"tool.before", "tool.after"} : std::vector<std::string>{"tool.before"};
    Result<boot::BuildResult> next = boot::RebuildFrom(Background(), &*current, o);
    if (!next.ok()) {
      state.SkipWithError(next.error().Message().c_str());
      break;
    }
    if (next->controller != controller) {
      state.SkipWithError("the rebuild did not keep the controller");
      break;
    }
    current = std::move(next);
  }
  controller->Close();
  pluginpkg::SetLoadInstalledForTest(previous);
}
BENCHMARK(BM_SubgraphRebuildOnePlugin)->Unit(benchmark::kMillisecond)->Iterations(20);

// Installs the packages for the lifetime of the object.
class InstalledPackages {
 public:
  explicit InstalledPackages(const std::vector<tw::testing::FakeSidecarPackage*>& pkgs) {
    previous_ = pluginpkg::SetLoadInstalledForTest([pkgs](std::string_view) {
      pluginpkg::LoadResult r;
      for (tw::testing::FakeSidecarPackage* p : pkgs) r.packages.push_back({p->installed, p->package, {}});
      return r;
    });
  }
  ~InstalledPackages() { pluginpkg::SetLoadInstalledForTest(previous_); }
  InstalledPackages(const InstalledPackages&) = delete;
  InstalledPackages& operator=(const InstalledPackages&) = delete;

 private:
  pluginpkg::LoadInstalledFunc previous_;
};

boot::Options BenchOptions(const tw::testing::TempDir& ws, std::ostringstream& err) {
  boot::Options o;
  o.workspace_root = std::filesystem::canonical(ws.path()).string();
  o.require_credentials = false;
  o.config = std::make_shared<config::Config>(config::Default());
  o.err = &err;
  o.skill_watch = false;
  return o;
}

// n fake sidecar packages in home's data home, each intercepting tool.before.
struct InterceptingPackages {
  InterceptingPackages(int64_t n, const tw::testing::TempHome& home) {
    for (int64_t i = 0; i < n; ++i) {
      owned.push_back(
          std::make_unique<tw::testing::FakeSidecarPackage>("p" + std::to_string(i), home.data_home() + "/plugins-"));
      owned.back()->Scenario(nlohmann::json::object(), false);
      owned.back()->Runtime().intercepts = {"tool.before"};
      pkgs.push_back(owned.back().get());
    }
  }
  std::vector<std::unique_ptr<tw::testing::FakeSidecarPackage>> owned;
  std::vector<tw::testing::FakeSidecarPackage*> pkgs;
};

// state.range(0): the number of fake sidecar packages installed (0 or 1).
void BM_NoopRebuildFrom(benchmark::State& state) {
  tw::testing::TempHome home;
  tw::testing::TempDir ws;
  std::ostringstream err;
  InterceptingPackages packages(state.range(0), home);
  InstalledPackages installed(packages.pkgs);
  boot::Options o = BenchOptions(ws, err);
  Result<boot::BuildResult> current = boot::BuildRuntime(Background(), o);
  if (!current.ok()) {
    state.SkipWithError(current.error().Message().c_str());
    return;
  }
  std::shared_ptr<control::Controller> controller = current->controller;
  for (auto _ : state) {
    Result<boot::BuildResult> next = boot::RebuildFrom(Background(), &*current, o);
    if (!next.ok()) {
      state.SkipWithError(next.error().Message().c_str());
      break;
    }
    if (next->controller != controller || !next->reused_controller) {
      state.SkipWithError("the no-op rebuild did not keep the controller");
      break;
    }
    current = std::move(next);
  }
  controller->Close();
}
BENCHMARK(BM_NoopRebuildFrom)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_RuntimeConfigFingerprint(benchmark::State& state) {
  tw::testing::TempHome home;
  tw::testing::TempDir ws;
  config::Config cfg = config::Default();
  std::vector<std::string> roots{std::filesystem::canonical(ws.path()).string()};
  for (auto _ : state) {
    std::string fp = boot::runtimeConfigFingerprint(&cfg, roots);
    if (fp.empty()) {
      state.SkipWithError("no fingerprint for the default configuration");
      break;
    }
    benchmark::DoNotOptimize(fp);
  }
}
BENCHMARK(BM_RuntimeConfigFingerprint)->Unit(benchmark::kMillisecond)->Iterations(200);

// state.range(0): the number of fake sidecar packages installed (0 or 4).
void BM_BuildRuntimeSidecars(benchmark::State& state) {
  tw::testing::TempHome home;
  tw::testing::TempDir ws;
  std::ostringstream err;
  InterceptingPackages packages(state.range(0), home);
  InstalledPackages installed(packages.pkgs);
  boot::Options o = BenchOptions(ws, err);
  for (auto _ : state) {
    Result<boot::BuildResult> built = boot::BuildRuntime(Background(), o);
    if (!built.ok()) {
      state.SkipWithError(built.error().Message().c_str());
      break;
    }
    state.PauseTiming();
    built->controller->Close();
    built = Error();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BuildRuntimeSidecars)->Arg(0)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
