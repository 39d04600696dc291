// Rebuilds that keep the controller: nothing changed, or only what the
// sidecars contribute, against real fake sidecars.

#include "boot/rebuild_subgraph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "config/config.h"
#include "control/controller.h"
#include "extension/builder.h"
#include "extension/dispatch/dispatcher.h"
#include "extension/receipts.h"
#include "extension/runtime.h"
#include "extension/uihub/hub.h"
#include "pluginpkg/installed.h"
#include "sidecar/manager.h"
#include "testing/child_process.h"
#include "testing/fake_sidecar/fake_sidecar_package.h"
#include "testing/temp_home.h"
#include "testing/wait.h"

namespace tw::boot {
namespace {

namespace fs = std::filesystem;
using njson = nlohmann::json;

// Whether the process runs (a zombie has ended).
bool alive(int64_t pid) {
  return !tw::testing::ProcessGone(static_cast<pid_t>(pid));
}

// The pids the sidecar of a package started with, in order.
std::vector<int64_t> starts(const testing::FakeSidecarPackage& pkg) {
  std::vector<int64_t> out;
  for (const njson& e : pkg.Log()) {
    if (e.contains("start")) out.push_back(e["start"]["pid"].get<int64_t>());
  }
  return out;
}

// Whether the set tracks an effect of that id: tracking another one under
// it is refused.
bool hasEffect(extension::RuntimeSet& set, const std::string& id) {
  extension::Effect probe;
  probe.id = id;
  probe.owner = "test";
  probe.dispose = [](const Context&) { return Error(); };
  Error err = set.Track(std::move(probe));
  return err && err.Message().find("duplicate effect id") != std::string::npos;
}

// A scenario whose sidecar, asked to intercept a tool call named
// "ui-probe", first publishes a status under the session and generation
// it was started with, as an extension knows them.
njson publishesOnProbe() {
  njson status = {{"surfaceId", "st"}, {"kind", "status"}, {"payload", {{"label", "busy"}}}};
  return {{"answers",
           {{"extension/intercept:tool.before",
             {{"whenContains", "ui-probe"}, {"hostRequest", {{"method", "host/ui/publish"}, {"params", status}}}}}}}};
}

// The host's answers to the sidecar's publishes, in order: accepted or not.
std::vector<bool> publishAnswers(const testing::FakeSidecarPackage& pkg) {
  std::vector<std::string> ids;
  for (const std::string& f : pkg.OutFrames()) {
    njson j = njson::parse(f, nullptr, false);
    if (j.is_object() && j.value("method", "") == "host/ui/publish") ids.push_back(j["id"].get<std::string>());
  }
  std::vector<bool> out;
  for (const std::string& f : pkg.InFrames()) {
    njson j = njson::parse(f, nullptr, false);
    if (!j.is_object() || j.contains("method") || !j.contains("id") || !j["id"].is_string()) continue;
    if (std::find(ids.begin(), ids.end(), j["id"].get<std::string>()) == ids.end()) continue;
    out.push_back(j.contains("result") && j["result"].value("accepted", false));
  }
  return out;
}

// Has the sidecars intercept a tool call named "ui-probe".
void probe(const std::shared_ptr<control::Controller>& c) {
  std::shared_ptr<controllerExtensions> live = controllerExtensionsOf(*c);
  ASSERT_TRUE(live);
  extension::dispatch::Payload payload = extension::dispatch::ToolBeforePayload{"ui-probe", "{}"};
  extension::dispatch::Result out;
  Error err = live->Intercept(Background(), "tool.before", payload, out);
  ASSERT_FALSE(err) << err.Message();
}

class SubgraphRebuildTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = testing::ServeInstalledFakePackages(pkgs_); }
  void TearDown() override {
    for (const std::shared_ptr<control::Controller>& c : controllers_) c->Close();
    pluginpkg::SetLoadInstalledForTest(previous_);
  }
  // A package whose sidecar intercepts "tool.before".
  testing::FakeSidecarPackage& add(const std::string& name, bool required = false) {
    pkgs_.push_back(std::make_unique<testing::FakeSidecarPackage>(name, home_.data_home() + "/plugins-"));
    pkgs_.back()->Runtime().intercepts = {"tool.before"};
    pkgs_.back()->Runtime().required = required;
    return *pkgs_.back();
  }
  Options options() {
    Options o;
    o.workspace_root = fs::canonical(ws_.path()).string();
    o.require_credentials = false;
    o.config = std::make_shared<config::Config>(config::Default());
    o.err = &err_;
    o.skill_watch = false;
    return o;
  }
  BuildResult build() {
    Result<BuildResult> r = BuildRuntime(Background(), options());
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (!r.ok()) return {};
    controllers_.push_back(r->controller);
    return *r;
  }
  void keep(const Result<BuildResult>& r) {
    if (r.ok() && r->controller != controllers_.back()) controllers_.push_back(r->controller);
  }

  tw::testing::TempHome home_;
  tw::testing::TempDir ws_;
  std::ostringstream err_;
  std::vector<std::unique_ptr<testing::FakeSidecarPackage>> pkgs_;
  std::vector<std::shared_ptr<control::Controller>> controllers_;
  pluginpkg::LoadInstalledFunc previous_;
};

// Nothing changed: the controller and its sidecar stay, the session moves
// to a new generation that is published at once, and the old one drains.
TEST_F(SubgraphRebuildTest, ANoOpRebuildKeepsTheControllerUnderANewGeneration) {
  testing::FakeSidecarPackage& acme = add("acme");
  acme.Scenario(publishesOnProbe());
  BuildResult first = build();
  ASSERT_TRUE(first.extensions && first.extensions->Get("acme"));
  const uint64_t g1 = first.snapshot->Generation();
  const extension::LifecycleMetricsSnapshot before = extension::Metrics().Snapshot();

  Result<BuildResult> next = RebuildFrom(Background(), &first, options());
  ASSERT_TRUE(next.ok()) << next.error().Message();
  keep(next);
  EXPECT_TRUE(next->reused_controller);
  EXPECT_EQ(next->controller, first.controller);
  ASSERT_TRUE(next->snapshot);
  const uint64_t g2 = next->snapshot->Generation();
  EXPECT_GT(g2, g1);
  EXPECT_EQ(next->owner->gate->Published(), g2);
  EXPECT_EQ(first.controller->RuntimeGeneration(), g2);
  EXPECT_EQ(next->owner->gate->DrainingGenerations(), std::vector<uint64_t>{g1});
  EXPECT_TRUE(hasEffect(*next->runtime, "sidecar-manager-adopted"));
  EXPECT_TRUE(hasEffect(*next->runtime, "rebuild-publish-" + std::to_string(g2)));
  const extension::LifecycleMetricsSnapshot after = extension::Metrics().Snapshot();
  EXPECT_EQ(after.noop_rebuilds, before.noop_rebuilds + 1);
  EXPECT_EQ(after.subgraph_rebuilds, before.subgraph_rebuilds);
  EXPECT_EQ(after.full_rebuilds, before.full_rebuilds);
  EXPECT_EQ(starts(acme).size(), 1u);
  EXPECT_EQ(next->extensions->Get("acme"), first.extensions->Get("acme"));

  // The kept sidecar still claims the generation it started under; its UI
  // reaches the hub, now bound to the new one, all the same.
  const std::shared_ptr<extension::uihub::Hub> hub = first.controller->ExtensionUI();
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->Generation(), g2);
  EXPECT_EQ(next->extensions->Get("acme")->Generation(), g2);
  probe(first.controller);
  EXPECT_EQ(publishAnswers(acme), std::vector<bool>{true});
  const std::vector<std::string> out = acme.OutFrames();
  EXPECT_TRUE(std::any_of(out.begin(), out.end(), [&](const std::string& f) {
    return f.find("host/ui/publish") != std::string::npos &&
           f.find("\"generation\":" + std::to_string(g1)) != std::string::npos;
  }));
}

// Only one sidecar's interceptors changed: the controller stays, a new
// dispatcher serves it, that sidecar alone runs anew and its old process
// ends; the other keeps its process.
TEST_F(SubgraphRebuildTest, AnInterceptorChangeRestartsOnlyThatSidecar) {
  testing::FakeSidecarPackage& acme = add("acme");
  testing::FakeSidecarPackage& beta = add("beta");
  beta.Scenario(publishesOnProbe());
  BuildResult first = build();
  ASSERT_TRUE(first.extensions && first.extensions->Get("acme") && first.extensions->Get("beta"));
  std::shared_ptr<controllerExtensions> live = controllerExtensionsOf(*first.controller);
  ASSERT_TRUE(live);
  const std::shared_ptr<extension::dispatch::Dispatcher> old_dispatcher = live->Current();
  ASSERT_EQ(starts(acme).size(), 1u);
  const int64_t acme_pid = starts(acme)[0];
  const int64_t beta_pid = starts(beta)[0];
  const std::shared_ptr<sidecar::Client> old_beta = first.extensions->Get("beta");
  const std::shared_ptr<sidecar::Client> old_acme = first.extensions->Get("acme");
  const extension::LifecycleMetricsSnapshot before = extension::Metrics().Snapshot();

  acme.Runtime().intercepts = {"tool.before", "tool.after"};
  Result<BuildResult> next = RebuildFrom(Background(), &first, options());
  ASSERT_TRUE(next.ok()) << next.error().Message();
  keep(next);
  EXPECT_TRUE(next->reused_controller);
  EXPECT_EQ(next->controller, first.controller);
  ASSERT_TRUE(next->plan);
  EXPECT_EQ(next->plan->kind, extension::SubgraphKind::kInterceptors);
  EXPECT_NE(live->Current(), old_dispatcher);
  EXPECT_EQ(live->Current(), next->dispatcher);
  EXPECT_EQ(live->Manager(), next->extensions);
  EXPECT_TRUE(next->snapshot->InterceptorChain().contains("tool.after"));
  const extension::LifecycleMetricsSnapshot after = extension::Metrics().Snapshot();
  EXPECT_EQ(after.subgraph_rebuilds, before.subgraph_rebuilds + 1);
  EXPECT_EQ(after.full_rebuilds, before.full_rebuilds);

  const std::vector<int64_t> acme_starts = starts(acme);
  ASSERT_EQ(acme_starts.size(), 2u);
  EXPECT_NE(acme_starts[1], acme_pid);
  EXPECT_TRUE(alive(acme_starts[1]));
  EXPECT_TRUE(tw::testing::Eventually([&] { return !alive(acme_pid); }));
  EXPECT_EQ(starts(beta), std::vector<int64_t>{beta_pid});
  EXPECT_TRUE(alive(beta_pid));
  // The unchanged client moved over; the old manager keeps none.
  EXPECT_EQ(next->extensions->Get("beta"), old_beta);
  EXPECT_TRUE(first.extensions->Clients().empty());
  EXPECT_EQ(next->owner->gate->Published(), next->snapshot->Generation());

  // The agent's binding now reaches the restarted sidecar at the point it
  // added.
  extension::dispatch::Payload payload = extension::dispatch::ToolAfterPayload{"bash", "{}", "ok", false};
  extension::dispatch::Result out;
  Error intercepted = live->Intercept(Background(), "tool.after", payload, out);
  ASSERT_FALSE(intercepted) << intercepted.Message();
  const std::vector<std::string> frames = acme.InFrames();
  EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const std::string& f) {
    return f.find("extension/intercept") != std::string::npos && f.find("tool.after") != std::string::npos;
  }));

  // The kept sidecar's UI serves the new generation; the reloaded one's
  // old client stays under the old generation, whose calls the hub drops.
  const uint64_t g2 = next->snapshot->Generation();
  const std::shared_ptr<extension::uihub::Hub> hub = first.controller->ExtensionUI();
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->Generation(), g2);
  EXPECT_EQ(old_beta->Generation(), g2);
  EXPECT_EQ(next->extensions->Get("acme")->Generation(), g2);
  EXPECT_EQ(old_acme->Generation(), first.snapshot->Generation());
  probe(first.controller);
  EXPECT_EQ(publishAnswers(beta), std::vector<bool>{true});
  extension::protocol::UIPublishParams stale;
  stale.surface_id = "st";
  stale.session_id = old_acme->SessionID();
  stale.generation = old_acme->Generation();
  stale.kind = "status";
  stale.payload = tw::json::RawMessage(R"({"label":"busy"})");
  Result<extension::protocol::UIPublishResult> dropped = hub->PublishFrom("acme", Background(), stale);
  ASSERT_TRUE(dropped.ok()) << dropped.error().Message();
  EXPECT_FALSE(dropped->accepted);

  // The controller's close ends the sidecars of the generation in force.
  first.controller->Close();
  EXPECT_TRUE(tw::testing::Eventually([&] { return !alive(acme_starts[1]) && !alive(beta_pid); }));
}

// A change of both the models and the UI a sidecar provides cannot be
// patched in place: a full rebuild follows, counted once.
TEST_F(SubgraphRebuildTest, AProviderAndUIChangeRebuildsInFull) {
  testing::FakeSidecarPackage& acme = add("acme");
  BuildResult first = build();
  const extension::LifecycleMetricsSnapshot before = extension::Metrics().Snapshot();

  pluginpkg::CapabilityRef model{"acme", "provider", "llm", "1.0.0", "", "", false};
  pluginpkg::CapabilityRef panel{"acme", "ui", "panel", "1.0.0", "", "", false};
  acme.package.manifest.provides = {model, panel};
  acme.Runtime().intercepts.clear();
  Result<BuildResult> next = RebuildFrom(Background(), &first, options());
  ASSERT_TRUE(next.ok()) << next.error().Message();
  keep(next);
  EXPECT_FALSE(next->reused_controller);
  EXPECT_NE(next->controller, first.controller);
  const extension::LifecycleMetricsSnapshot after = extension::Metrics().Snapshot();
  EXPECT_EQ(after.full_rebuilds, before.full_rebuilds + 1);
  EXPECT_EQ(after.subgraph_rebuilds, before.subgraph_rebuilds);
  EXPECT_EQ(after.noop_rebuilds, before.noop_rebuilds);
}

// A required sidecar that does not start again leaves the previous
// dispatcher, sidecars and UI binding in service and fails the rebuild; so
// does a context that ends while the restaged sidecars are awaited.
TEST_F(SubgraphRebuildTest, AFailureHalfWayRestoresThePreviousBindings) {
  struct Case {
    const char* name;
    bool required;
    bool cancelled;
  };
  for (const Case& c : {Case{"required start fails", true, false}, Case{"context ends", false, true}}) {
    SCOPED_TRACE(c.name);
    pkgs_.clear();
    testing::FakeSidecarPackage& acme = add("acme", c.required);
    add("beta");
    BuildResult first = build();
    ASSERT_TRUE(first.extensions);
    std::shared_ptr<controllerExtensions> live = controllerExtensionsOf(*first.controller);
    ASSERT_TRUE(live);
    const std::shared_ptr<extension::dispatch::Dispatcher> old_dispatcher = live->Current();
    const std::shared_ptr<sidecar::Client> old_acme = first.extensions->Get("acme");
    const std::shared_ptr<sidecar::Client> old_beta = first.extensions->Get("beta");
    const std::shared_ptr<extension::uihub::Hub> hub = first.controller->ExtensionUI();
    ASSERT_TRUE(hub);
    const uint64_t hub_generation = hub->Generation();
    const uint64_t g1 = first.snapshot->Generation();

    acme.Runtime().intercepts = {"tool.before", "tool.after"};
    if (c.required) acme.Scenario({{"exitAtStart", 3}});
    auto [ctx, cancel] = WithCancel(Background());
    if (c.cancelled) cancel();
    Result<BuildResult> next = RebuildFrom(ctx, &first, options());
    cancel();
    ASSERT_FALSE(next.ok());
    if (c.required) {
      EXPECT_TRUE(next.error().Message().starts_with("boot: ") ||
                  next.error().Message().starts_with("required extension runtime \"acme\" failed to start: "))
          << next.error().Message();
      EXPECT_TRUE(As<sidecar::RequiredStartError>(next.error())) << next.error().Message();
    } else {
      EXPECT_TRUE(Is(next.error(), kErrCanceled)) << next.error().Message();
    }
    EXPECT_EQ(live->Current(), old_dispatcher);
    EXPECT_EQ(live->Manager(), first.extensions);
    EXPECT_EQ(first.extensions->Get("acme"), old_acme);
    EXPECT_EQ(first.extensions->Get("beta"), old_beta);
    EXPECT_FALSE(old_acme->Crashed());
    EXPECT_EQ(hub->Generation(), hub_generation);
    EXPECT_EQ(old_beta->Generation(), hub_generation);
    EXPECT_EQ(first.owner->gate->Published(), g1);
    EXPECT_EQ(first.controller->RuntimeGeneration(), g1);
    first.controller->Close();
    controllers_.clear();
  }
}

}  // namespace
}  // namespace tw::boot
