// /reload's rebuild with an unchanged configuration: a new runtime over the
// session of the one it replaces, the replacement activated and the old
// runtime closed. Aim: under 50 ms a rebuild, and nothing of the old
// runtime left open (the bench fails when a replaced controller is still
// referenced after it was closed). A rebuild after one plug-in's
// interceptors changed, with two fake sidecars: the controller is kept and
// only that plug-in's sidecar restarts. Aim: under 30 ms.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <sstream>

#include "boot/boot.h"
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

}  // namespace
