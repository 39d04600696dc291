#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "boot/boot.h"
#include "config/config.h"
#include "control/controller.h"
#include "session/layout.h"
#include "testing/temp_home.h"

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
