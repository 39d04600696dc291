#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "boot/boot.h"
#include "boot/rebuild_live_settings.h"
#include "boot/runtime_doctor.h"
#include "config/config.h"
#include "control/controller.h"
#include "extension/builder.h"
#include "extension/receipts.h"
#include "extension/runtime.h"
#include "session/layout.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace tw::boot {
namespace {

namespace fs = std::filesystem;

class RebuildTest : public ::testing::Test {
 protected:
  Options options() {
    Options o;
    o.workspace_root = fs::canonical(ws_.path()).string();
    o.require_credentials = false;
    o.config = std::make_shared<config::Config>(config::Default());
    o.err = &err_;
    return o;
  }
  tw::testing::TempHome home_;
  tw::testing::TempDir ws_;
  std::ostringstream err_;
};

TEST_F(RebuildTest, MissingInputsAreRefused) {
  Result<BuildResult> r = Rebuild(Background(), nullptr, options());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "boot: Rebuild requires the controller being replaced");
  Result<BuildResult> f = RebuildFrom(Background(), nullptr, options());
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), "boot: RebuildFrom requires the BuildResult being replaced");
  BuildResult empty;
  f = RebuildFrom(Background(), &empty, options());
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), "boot: RebuildFrom requires the BuildResult being replaced");
}

// The new runtime takes over the session, the background scope and the
// approval mode; the replacement is accepted, and both controllers close.
// Two rebuilds in a row each hand the same session on.
TEST_F(RebuildTest, TheSessionMovesToTheNewController) {
  Result<BuildResult> first = BuildRuntime(Background(), options());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  std::shared_ptr<control::Controller> current = first->controller;
  ASSERT_TRUE(current->EnsureSession(Background(), session::CreateOptions{}).ok());
  current->ApplyToolApprovalMode("danger-full-access");
  current->SetPlanMode(true);
  const auto [ref, bound] = current->SessionRef();
  ASSERT_TRUE(bound);

  std::vector<std::shared_ptr<control::Controller>> replaced;
  for (int i = 0; i < 2; ++i) {
    Result<BuildResult> next = Rebuild(Background(), current, options());
    ASSERT_TRUE(next.ok()) << next.error().Message();
    ASSERT_NE(next->controller, current);
    EXPECT_EQ(next->controller->SessionRef().first, ref);
    EXPECT_TRUE(next->controller->SessionRef().second);
    EXPECT_EQ(next->controller->BackgroundScope(), current->BackgroundScope());
    EXPECT_EQ(next->controller->ToolApprovalMode(), "danger-full-access");
    EXPECT_TRUE(next->controller->PlanMode());
    Error activated = control::ActivateControllerReplacement(current, next->controller);
    ASSERT_FALSE(activated) << activated.Message();
    replaced.push_back(current);
    current = next->controller;
  }
  // The new controller can persist the session it took over.
  EXPECT_FALSE(current->Snapshot());
  for (const auto& c : replaced) c->Close();
  current->Close();
}

// A rebuild that only changes the compact ratio keeps the runtime and applies
// the ratio in place; another change builds a new runtime under the same
// owner, whose generation is published once it has taken over.
TEST_F(RebuildTest, OnlyTheCompactRatioChangedKeepsTheRuntime) {
  Result<BuildResult> first = BuildRuntime(Background(), options());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->config_fingerprint.size(), 64u);
  ASSERT_TRUE(first->owner);
  ASSERT_TRUE(first->snapshot);
  EXPECT_EQ(first->owner->gate->Published(), first->snapshot->Generation());
  ASSERT_TRUE(first->status);

  const extension::LifecycleMetricsSnapshot before = extension::Metrics().Snapshot();
  Options ratio = options();
  auto cfg = std::make_shared<config::Config>(config::Default());
  cfg->agent.compact_ratio = 0.5;
  ratio.config = cfg;
  Result<BuildResult> kept = RebuildFrom(Background(), &*first, ratio);
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  EXPECT_TRUE(kept->reused_controller);
  EXPECT_EQ(kept->controller, first->controller);
  EXPECT_GT(kept->snapshot->Generation(), first->snapshot->Generation());
  EXPECT_EQ(kept->live_settings->compactRatio(), 0.5);
  EXPECT_EQ(extension::Metrics().Snapshot().noop_rebuilds, before.noop_rebuilds + 1);

  Options other = options();
  auto changed = std::make_shared<config::Config>(config::Default());
  changed->permissions.deny = {"bash(rm -rf *)"};
  other.config = changed;
  Result<BuildResult> fresh = RebuildFrom(Background(), &*kept, other);
  ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
  EXPECT_FALSE(fresh->reused_controller);
  EXPECT_NE(fresh->controller, first->controller);
  EXPECT_EQ(fresh->owner, first->owner);
  EXPECT_EQ(extension::Metrics().Snapshot().full_rebuilds, before.full_rebuilds + 1);
  ASSERT_TRUE(fresh->snapshot);
  EXPECT_EQ(fresh->owner->gate->Published(), fresh->snapshot->Generation());
  // The kept runtime served a generation of its own, which drains too.
  EXPECT_EQ(fresh->owner->gate->DrainingGenerations(),
            (std::vector<uint64_t>{first->snapshot->Generation(), kept->snapshot->Generation()}));
  fresh->controller->Close();
  first->controller->Close();
}

// What the write tool writes is recorded with the prior content under the
// published generation, so a drained generation's writes can be undone.
TEST_F(RebuildTest, TheWriteToolRecordsItsWritesOnTheOwner) {
  Result<BuildResult> built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built.ok()) << built.error().Message();
  const std::string path = fs::canonical(ws_.path()).string() + "/new.txt";
  tool::ToolPtr write = built->tools->Get("write_file");
  ASSERT_TRUE(write);
  Result<std::string> out = write->Execute(Background(), R"({"path":")" + path + R"(","content":"written"})");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  ASSERT_TRUE(fs::exists(path));
  const std::string id = "file-write:" + std::to_string(built->owner->gate->Published()) + ":1";
  ASSERT_TRUE(built->owner->receipts->Get(id)) << id;
  // The doctor reads the build's generation.
  const RuntimeDoctorReport report = CollectRuntimeDoctor(&*built);
  EXPECT_EQ(report.published_generation, built->snapshot->Generation());
  EXPECT_TRUE(RenderRuntimeDoctorText(report).starts_with(
      "published generation: " + std::to_string(built->snapshot->Generation()) + "\n"))
      << RenderRuntimeDoctorText(report);
  Error undone = built->owner->ApplyFileWriteCompensation(id);
  EXPECT_FALSE(undone) << undone.Message();
  EXPECT_FALSE(fs::exists(path));
  built->controller->Close();
}

// A controller without a session hands its plan mode on as well.
TEST_F(RebuildTest, PlanModeGoesOnWithoutASession) {
  Result<BuildResult> first = BuildRuntime(Background(), options());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  first->controller->SetPlanMode(true);
  Result<BuildResult> next = Rebuild(Background(), first->controller, options());
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_TRUE(next->controller->PlanMode());
  next->controller->Close();
  first->controller->Close();
}

}  // namespace
}  // namespace tw::boot
