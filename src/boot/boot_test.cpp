#include "boot/boot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "config/config.h"
#include "control/controller.h"
#include "jobs/jobs.h"
#include "testing/temp_home.h"

namespace tw::boot {
namespace {

namespace fs = std::filesystem;

class BootTest : public ::testing::Test {
 protected:
  Options options(std::shared_ptr<config::Config> cfg) {
    Options o;
    o.workspace_root = fs::canonical(ws_.path()).string();
    o.require_credentials = false;
    o.config = std::move(cfg);
    o.err = &err_;
    return o;
  }

  tw::testing::TempHome home_;
  tw::testing::TempDir ws_;
  std::ostringstream err_;
};

// A runtime holds one reference of a background scope it is given and
// gives it back when it closes; a build that fails after taking it gives it
// back at once, leaving no job manager open on its behalf.
TEST_F(BootTest, TheBackgroundScopeIsReleasedExactlyOnce) {
  auto cfg = std::make_shared<config::Config>(config::Default());
  // A prompt file that cannot be read (it is a directory) ends the build
  // after the scope was taken.
  auto broken = std::make_shared<config::Config>(config::Default());
  broken->agent.system_prompt_file = ws_.path();
  broken->system_prompt_file_source = config::PromptFileSource::kUser;

  for (bool fail : {false, true}) {
    auto scope = std::make_shared<jobs::SessionBackgroundScope>(jobs::NewManager(nullptr));
    Options o = options(fail ? broken : cfg);
    o.background_scope = scope;
    Result<BuildResult> built = BuildRuntime(Background(), o);
    ASSERT_EQ(built.ok(), !fail) << (built.ok() ? "" : built.error().Message());
    if (built.ok()) {
      built->controller->Close();
      // Closing again releases nothing more.
      built->controller->Close();
    }
    // Only the creator's reference is left: one more and two releases close
    // the scope, after which no reference can be taken.
    ASSERT_FALSE(scope->Acquire()) << "fail=" << fail;
    scope->Release(false);
    scope->Release(false);
    EXPECT_TRUE(scope->Acquire()) << "fail=" << fail << ": a reference leaked";
  }
}

}  // namespace
}  // namespace tw::boot
