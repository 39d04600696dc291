#include "boot/authentication.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "testing/temp_home.h"

namespace tw::boot {
namespace {

TEST(AuthenticationTest, ProvidersWithoutTheirKeyAreNotReady) {
  tw::testing::TempHome home;
  config::ProviderEntry keyed;
  keyed.name = "keyed";
  keyed.kind = "openai";
  keyed.base_url = "https://api.openai.com/v1";
  keyed.model = "m";
  keyed.api_key_env = "TW_TEST_MISSING_KEY";
  config::Config cfg;
  cfg.providers = {keyed};

  EXPECT_EQ(authenticationStateForModelEntry(nullptr, "x").status, "ready");
  const control::AuthenticationState s = authenticationStateForModelEntry(&keyed, "keyed/m");
  EXPECT_EQ(s.status, "missing_credential");
  EXPECT_EQ(s.code, "missing_credential");
  EXPECT_EQ(s.provider_name, "keyed");
  EXPECT_EQ(s.model_ref, "keyed/m");
  EXPECT_EQ(s.key_env, "TW_TEST_MISSING_KEY");

  auto reader = authenticationReader(cfg);
  const control::AuthenticationState looked = reader("keyed/m");
  EXPECT_EQ(looked.status, "missing_credential");
  EXPECT_EQ(looked.model_ref, "keyed/m");
  const control::AuthenticationState other = reader("elsewhere/z");
  EXPECT_EQ(other.status, "ready");
  EXPECT_EQ(other.model_ref, "elsewhere/z");

  // With its key set the provider is ready.
  cfg.providers[0].resolved_api_key = "k";
  cfg.providers[0].credentials_frozen = true;
  EXPECT_EQ(authenticationReader(cfg)("keyed").status, "ready");
}

}  // namespace
}  // namespace tw::boot
