/*
 * Runs the fingerprint and continuation readers against a configuration file written into a
 * temporary home, with a separate empty directory as the workspace root. The build's state is
 * captured first, then the same closures are called again, so a difference can only come from what
 * they reload.
 */
#include "boot/model_settings.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/model_runtime.h"
#include "testing/temp_home.h"

namespace tw::boot {
namespace {

TEST(ModelSettingsTest, TheReadersLoadTheSettingsAsTheyAreNow) {
  tw::testing::TempHome home;
  tw::testing::TempDir ws;
  const std::string provider =
      "default_model = \"acme/m\"\n[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = "
      "\"http://127.0.0.1:9/v1\"\nmodels = [\"m\"]\n";
  home.WriteFile("home/.tarnwick/config.toml", provider);
  Result<std::unique_ptr<config::Config>> built = config::LoadModelRuntimeSnapshot(ws.path());
  ASSERT_TRUE(built.ok()) << built.error().Message();
  // Taken before the move below, which leaves *built null.
  const std::string applied = config::ModelRuntimeFingerprint(**built, "acme/m");
  std::shared_ptr<const config::Config> running = std::move(*built);

  auto settings = runtimeModelSettingsReader(ws.path(), "acme/m");
  auto continuation = runtimeModelContinuationReader(ws.path(), running);
  Result<std::string> now = settings();
  ASSERT_TRUE(now.ok()) << now.error().Message();
  EXPECT_EQ(*now, applied);
  // An Error that tests false means success: the session may go on.
  EXPECT_FALSE(continuation());

  // A changed endpoint is a different revision, read on the next call.
  home.WriteFile("home/.tarnwick/config.toml",
                 "default_model = \"acme/m\"\n[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = "
                 "\"http://127.0.0.1:10/v1\"\nmodels = [\"m\"]\n");
  // The same closure is called again, not a new one. Only the port went from 9 to 10, and that
  // alone must change the fingerprint.
  now = settings();
  ASSERT_TRUE(now.ok()) << now.error().Message();
  EXPECT_NE(*now, applied);
}

TEST(ModelSettingsTest, ExternalModelRoutesCannotVouchForContinuedAccess) {
  tw::testing::TempHome home;
  tw::testing::TempDir ws;
  home.WriteFile("home/.tarnwick/config.toml",
                 "default_model = \"acme/m\"\n[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = "
                 "\"http://127.0.0.1:9/v1\"\nmodels = [\"m\"]\n");
  Result<std::unique_ptr<config::Config>> built = config::LoadModelRuntimeSnapshot(ws.path());
  ASSERT_TRUE(built.ok()) << built.error().Message();
  std::shared_ptr<const config::Config> running = std::move(*built);
  // The file is unchanged since the build, so the refusal comes from the final `true` alone.
  auto continuation = runtimeModelContinuationReader(ws.path(), running, true);
  Error err = continuation();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "external model routes cannot verify continued credential access; apply the new settings first");
}

}  // namespace
}  // namespace tw::boot
